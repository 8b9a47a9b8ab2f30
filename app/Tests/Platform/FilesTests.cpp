/*
 * Runs the file helpers against the real file system: atomic, exclusive and appending writes,
 * limited reads, private folders, folders taken from the environment, and the clearing or moving
 * aside of old files. Tests that touch files build what they need in a temporary folder of their
 * own, and modeOf checks that the results are closed to other users. The writers report
 * differently: writeAtomically, appendLine and writeDirectly return an error text that is empty on
 * success, writeExclusive an errno value that is 0 on success. Two tests change environment
 * variables of the whole process and put them back as their last step.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "Platform/Files.h"
#include "Support/TempDir.h"

using namespace platform;
using testing_support::readText;
using testing_support::TempDir;

namespace {
// Keeps the nine permission bits and drops the file type. The struct starts zeroed, so a path that
// can't be read gives 0, which matches none of the modes expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(Files, MakeDirectoriesCreatesPrivateFolders) {
  TempDir tmp;
  auto dir = tmp / "a/b/c";
  ASSERT_TRUE(makeDirectories(dir));
  // The folders made on the way must be private too, not just the last one.
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(makeDirectories(dir)) << "an existing folder is fine";
  testing_support::writeText(tmp / "file", "x");
  // A regular file stands where a parent folder is needed; this must come back as false, not as an
  // exception.
  EXPECT_FALSE(makeDirectories(tmp / "file" / "sub"));
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  auto file = tmp / "vocabulary.json";
  ASSERT_EQ(writeAtomically(file, "first"), "");
  ASSERT_EQ(writeAtomically(file, "second, longer"), "");
  EXPECT_EQ(readText(file), "second, longer");
  EXPECT_EQ(modeOf(file), 0600u);
  // Counts regular files: a temporary file left beside the target would make it two.
  int entries = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
  EXPECT_NE(writeAtomically(tmp / "missing/dir/file", "x"), "") << "a failure is reported, not swallowed";
}

TEST(Files, AppendLineKeepsLinesWholeAcrossWriters) {
  TempDir tmp;
  auto file = tmp / "log.jsonl";
  std::vector<std::thread> writers;
  // Each thread writes 200 lines made of its own single letter, so two writes that ran into each
  // other would show as a line with mixed letters or a wrong length.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) appendLine(file, std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& w : writers) w.join();
  std::string text = readText(file);
  size_t lines = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    // Comparing with 100 copies of the line's first character catches both mixed letters and a
    // wrong length; the total of 4 x 200 = 800 below catches lost lines.
    ASSERT_EQ(line, std::string(100, line[0]));
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, 800u);
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(Files, ReadFileHonoursItsLimit) {
  TempDir tmp;
  testing_support::writeText(tmp / "f", std::string(1000, 'x'));
  // The limit is inclusive: 1000 bytes pass at 1000. At 999 the read is refused as a whole, not
  // cut short.
  EXPECT_EQ(readFile(tmp / "f", 1000)->size(), 1000u);
  EXPECT_FALSE(readFile(tmp / "f", 999));
  EXPECT_FALSE(readFile(tmp / "none"));
  EXPECT_FALSE(readFile(tmp.path())) << "a folder is not a file";
}

TEST(Files, PrivateTempDirIsTheUsersAlone) {
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  // Afterwards old only tells whether the variable was set at all.
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto dir = privateTempDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.parent_path(), tmp.path());
  EXPECT_EQ(modeOf(dir), 0700u);
  // Opened up by someone: closed again.
  ::chmod(dir.c_str(), 0777);
  // The second call finds the folder of the first, so the name is stable and the mode is checked
  // again on a folder that already exists.
  EXPECT_EQ(privateTempDir(), dir);
  EXPECT_EQ(modeOf(dir), 0700u);
  // A link planted in its place is refused.
  fs::remove(dir);
  fs::create_directory(tmp / "elsewhere");
  // The link leads to a real folder, so following it would work; the empty path is how the refusal
  // is reported.
  fs::create_directory_symlink(tmp / "elsewhere", dir);
  EXPECT_TRUE(privateTempDir().empty());
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

TEST(Files, ProgramPathIsThisProgramsOwnFile) {
  const auto self = platform::programPath();
  EXPECT_TRUE(self.is_absolute()) << self;
  // This is the name of the test binary, so renaming the build target means changing it here.
  EXPECT_EQ(self.filename(), "PlatformTests");
  EXPECT_TRUE(std::filesystem::is_regular_file(self));
}

TEST(Files, XdgFoldersIgnoreRelativeValues) {
  const char* names[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  // The optional keeps "unset" apart from "set but empty", so each variable can be put back
  // exactly as it was.
  std::map<std::string, std::optional<std::string>> saved;
  for (auto n : names) saved[n] = std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt;
  setenv("HOME", "/home/ada", 1);
  // Unset, empty and relative values all fall back to the folder under HOME; the absolute
  // "/srv/data" is taken as it is.
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {{nullptr, "/home/ada/.local/share"}, {"", "/home/ada/.local/share"},
               {"relative/data", "/home/ada/.local/share"}, {"/srv/data", "/srv/data"}};
  for (const auto& c : cases) {
    if (c.value) setenv("XDG_DATA_HOME", c.value, 1); else unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(dataHome(), fs::path(c.expected)) << (c.value ? c.value : "(unset)");
  }
  // Whoever runs the tests may have these set, and the defaults under HOME show only without them.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(configHome(), fs::path("/home/ada/.config"));
  EXPECT_EQ(cacheHome(), fs::path("/home/ada/.cache"));
  for (auto& [n, v] : saved) {
    if (v) setenv(n.c_str(), v->c_str(), 1); else unsetenv(n.c_str());
  }
}

TEST(Files, ExclusiveWriteNeverReplacesNorFollows) {
  TempDir tmp;
  EXPECT_EQ(writeExclusive(tmp / "new", "abc"), 0);
  EXPECT_EQ(readText(tmp / "new"), "abc");
  EXPECT_EQ(modeOf(tmp / "new"), 0600u);
  EXPECT_EQ(writeExclusive(tmp / "new", "other"), EEXIST);
  EXPECT_EQ(readText(tmp / "new"), "abc") << "an existing file is left as it was";
  testing_support::writeText(tmp / "target", "kept");
  fs::create_symlink(tmp / "target", tmp / "link");
  // The link's target exists and could be written, so only a refusal to go through the link keeps
  // "kept" in place.
  EXPECT_NE(writeExclusive(tmp / "link", "x"), 0);
  EXPECT_EQ(readText(tmp / "target"), "kept") << "never written through a link";
  EXPECT_NE(writeExclusive(tmp / "missing" / "file", "x"), 0);
}

TEST(Files, LeftoversOfAKilledWriteAreRemovedAndNothingElse) {
  TempDir tmp;
  // A leftover is named "murmelo-", the file's name, a dash and exactly six letters or digits. The
  // names after the first each break one part of that pattern.
  const std::vector<std::string> names{"murmelo-vocabulary.json-a1B2c3",  // a leftover
                                       "murmelo-vocabulary.json-a1B2c",   // five characters
                                       "murmelo-vocabulary.json-a1B2c3d", // seven
                                       "murmelo-vocabulary.json-a1-2c3",  // not a mkstemp character
                                       "murmelo-history.sqlite-a1B2c3",   // another file's name
                                       "vocabulary.json",
                                       "xmurmelo-vocabulary.json-a1B2c3"};
  for (const auto& n : names) testing_support::writeText(tmp / n, "x");
  fs::create_directory(tmp / "murmelo-vocabulary.json-DIR123");
  // A write that started after the program did belongs to someone else.
  testing_support::writeText(tmp / "murmelo-vocabulary.json-NEWone", "x");
  // The listed files are set back one hour and start lies one minute back, so they count as older
  // than the program while NEWone, written just now, counts as newer.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& n : names) fs::last_write_time(tmp / n, old);
  const double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 60;

  EXPECT_EQ(removeLeftovers(tmp.path(), {"vocabulary.json"}, start), 1u);
  EXPECT_FALSE(fs::exists(tmp / names[0]));
  for (size_t i = 1; i < names.size(); ++i) EXPECT_TRUE(fs::exists(tmp / names[i])) << names[i];
  EXPECT_TRUE(fs::exists(tmp / "murmelo-vocabulary.json-NEWone"));
  EXPECT_TRUE(fs::is_directory(tmp / "murmelo-vocabulary.json-DIR123"));
  // A missing folder counts as nothing removed and is no error.
  EXPECT_EQ(removeLeftovers(tmp / "missing", {"vocabulary.json"}, start), 0u);
}

// A FIFO where a data file belongs (left by a tool, or made by hand) is
// refused at once by every opening: nothing waits for a writer or a reader.
TEST(Files, AFifoInPlaceOfAFileIsRefusedWithoutWaiting) {
  TempDir tmp;
  const auto fifo = tmp / "log.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readFile(fifo)) << "no writer: a blocking open would wait for good";
  EXPECT_NE(appendLine(fifo, "{}"), "") << "no reader: a blocking open would wait for good";
  EXPECT_NE(writeDirectly(fifo, "{}"), "");
  // With a reader at the other end, a line must still not go into the pipe.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string error = appendLine(fifo, "{\"event\":\"x\"}");
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  char buffer[64];
  // With nothing in the pipe, read gives 0 or -1; a positive count would be bytes that got
  // through.
  EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing was written into the pipe";
  ::close(reader);
  EXPECT_TRUE(isNotAFile(fifo));
  // A path where nothing exists is not reported: the question is whether something of the wrong
  // kind is there.
  EXPECT_FALSE(isNotAFile(tmp / "none"));
}

TEST(Files, MoveAsideKeepsTheOldOneUnderADatedName) {
  TempDir tmp;
  testing_support::writeText(tmp / "history.sqlite", "garbage");
  // The result holds the new path, or is empty when nothing was moved. The new name is the old one
  // plus the given word and a further suffix.
  auto moved = moveAside(tmp / "history.sqlite", "damaged");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(fs::exists(tmp / "history.sqlite"));
  EXPECT_EQ(readText(*moved), "garbage");
  EXPECT_EQ(moved->filename().string().rfind("history.sqlite.damaged-", 0), 0u) << *moved;
  // A second one within the same second gets its own name; a folder moves too.
  fs::create_directory(tmp / "history.sqlite");
  auto second = moveAside(tmp / "history.sqlite", "damaged");
  ASSERT_TRUE(second);
  // If both moves chose the same name, the first file kept aside could be lost, so its content is
  // read again below.
  EXPECT_NE(*second, *moved);
  EXPECT_TRUE(fs::is_directory(*second));
  EXPECT_EQ(readText(*moved), "garbage");
  // The reason for a failure comes through an optional last argument, which the calls above leave
  // out.
  std::string why;
  EXPECT_FALSE(moveAside(tmp / "none", "damaged", &why));
  EXPECT_NE(why, "");
}
