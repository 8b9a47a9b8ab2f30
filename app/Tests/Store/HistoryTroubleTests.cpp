// The history when its file misbehaves: damaged at start, held by another
// program, or on a disk that refuses writes. Nothing given to it is lost.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "Murmelo/Store.h"
#include "Support/FullDisk.h"
#include "Support/TempDir.h"

using namespace murmelo;
using testing_support::TempDir;

namespace {

// The rows share one date, so the text is what tells them apart.
Dictation row(const std::string& text) {
  Dictation d;
  d.at = *parseStoredDate("2026-03-04 09:05:07.250");
  d.text = text;
  d.app = "Mail";
  d.talk = 2;
  d.wait = 0.5;
  return d;
}

// What the history says, as its owner hears it (on the history's queue).
struct Notes {
  // Guards said, which the history's queue fills while the test reads it.
  std::mutex mutex;
  std::condition_variable changed;
  // Kept in order of arrival; an empty optional is the note that trouble is over.
  std::vector<std::optional<std::string>> said;

  // The returned function holds this object's address, so Notes must outlive the History. The
  // tests declare it first, which makes it the last of the two to be destroyed.
  History::Note sink() {
    return [this](std::optional<std::string> note) {
      std::lock_guard lock(mutex);
      said.push_back(std::move(note));
      changed.notify_all();
    };
  }
  // Waits for a note that holds `part`: an event of the history, not a time.
  std::string awaitContaining(const std::string& part) {
    std::unique_lock lock(mutex);
    std::string found;
    // The condition is checked before sleeping, so a note that came earlier counts too. Of several
    // that match, the latest is returned.
    changed.wait(lock, [&] {
      for (const auto& n : said)
        if (n && n->find(part) != std::string::npos) found = *n;
      return !found.empty();
    });
    return found;
  }
  // Gives the same empty result when nothing was said yet and when the last note was the
  // all-clear.
  std::optional<std::string> last() {
    std::lock_guard lock(mutex);
    return said.empty() ? std::nullopt : said.back();
  }
};

// A second connection to the real file, as a backup or sync tool holds it.
class Holder {
 public:
  // The begin statement sets the strength of the lock: BEGIN IMMEDIATE keeps other writers out and
  // lets readers in, BEGIN EXCLUSIVE stops the readers of this file as well.
  Holder(const fs::path& file, const char* begin) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, begin, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  // May be called twice: the null handle makes the destructor's call do nothing after an early
  // release. The rollback leaves the file's content as it was.
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  ~Holder() { release(); }

 private:
  sqlite3* db_ = nullptr;
};

// Shortens the wait for a locked file so that refusals come quickly. busyWait is shared by the
// whole program, so TearDown must set it back for the tests that follow.
class HistoryTrouble : public ::testing::Test {
 protected:
  void SetUp() override { History::busyWait = 0.05; }
  void TearDown() override { History::busyWait = 5; }
  // Must stay above file, whose initial value is built from it.
  TempDir tmp;
  fs::path file = tmp / "history.sqlite";
};

// Lists the entries whose names start with prefix; rfind from position 0 can match nowhere else.
std::vector<fs::path> besides(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

TEST_F(HistoryTrouble, ADamagedHistoryIsMovedAsideAndANewOneStarted) {
  std::string good;
  {
    History h(tmp / "good.sqlite");
    // Sixty rows of more than 200 characters make over 12,000 bytes, enough for several pages.
    // Cutting the file in half then leaves a whole header with pages missing behind it.
    for (int i = 0; i < 60; ++i) h.add(row("row number " + std::to_string(i) + std::string(200, 'x')));
  }
  {
    std::ifstream in(tmp / "good.sqlite", std::ios::binary);
    // Read after the history above is closed, so the copy is a complete database.
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"garbage", [&] { testing_support::writeText(file, std::string(5000, 'g')); }},
      {"cut in its header", [&] { testing_support::writeText(file, good.substr(0, 60)); }},
      {"cut in its pages", [&] { testing_support::writeText(file, good.substr(0, good.size() / 2)); }},
      {"a folder", [&] { fs::create_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    Notes notes;
    {
      History h(file, notes.sink());
      // Waits until the queue has dealt with the damaged file; the state and the notes are settled
      // after that.
      h.drain();
      ASSERT_TRUE(h.isOpen());
      const std::string note = notes.last().value_or("");
      const auto moved = besides(tmp.path(), "history.sqlite.damaged-");
      ASSERT_EQ(moved.size(), 1u) << note;
      EXPECT_NE(note.find(moved[0].string()), std::string::npos) << "the user is told where the old one is: " << note;
      EXPECT_EQ(h.count(), 0);
      h.add(row("a new start"));
      EXPECT_EQ(h.count(), 1);
    }
    // The old one is kept as it was, under its dated name.
    const auto moved = besides(tmp.path(), "history.sqlite.damaged-");
    // A folder has no file size to check, so that case asks for its type instead.
    EXPECT_TRUE(std::string(c.name) == "a folder" ? fs::is_directory(moved.at(0)) : fs::file_size(moved.at(0)) > 0);
    // Both are removed so that the next case starts with an empty place and again finds exactly
    // one moved file.
    fs::remove_all(moved.at(0));
    fs::remove(file);
  }
}

TEST_F(HistoryTrouble, AHistoryLockedAtStartIsWaitedForWithoutHoldingTheCaller) {
  { History h(file); }
  Holder tool(file, "BEGIN EXCLUSIVE");
  Notes notes;
  History h(file, notes.sink());  // returns although the file is held
  // Both phrases must stand in the same note: the cause and what the history does about it.
  EXPECT_NE(notes.awaitContaining("locked by another program").find("waits for it"), std::string::npos);
  std::mutex m;
  // Differs from the empty string that reports success, so a callback that never runs fails the
  // test.
  std::string written = "not yet";
  h.add(row("said while it was locked"), [&](std::string error) {
    std::lock_guard lock(m);
    written = error;
  });
  // No retry() follows: once the lock is gone, the history opens by itself and then writes the row
  // it was given.
  tool.release();
  h.drain();
  EXPECT_EQ(written, "");
  EXPECT_EQ(h.count(), 1);
  EXPECT_EQ(notes.last(), std::nullopt) << "all is well again";
  EXPECT_TRUE(besides(tmp.path(), "history.sqlite.damaged-").empty()) << "a locked file is no damaged one";
}

TEST_F(HistoryTrouble, RowsTheLockedFileRefusesAreKeptAndWrittenOnceItIsFree) {
  Notes notes;
  History h(file, notes.sink());
  // Lets the file and its schema be made before the lock is taken, so it is the rows that are
  // refused and not the opening.
  h.drain();
  Holder tool(file, "BEGIN IMMEDIATE");
  // Filled on the history's queue and read after drain(), which is why it needs no lock.
  std::vector<std::string> errors;
  h.add(row("first"), [&](std::string e) { errors.push_back(e); });
  h.add(row("second"), [&](std::string e) { errors.push_back(e); });
  h.drain();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0], "");
  // An error given to the callback does not mean the row is lost: both are still queued.
  EXPECT_EQ(h.waiting(), 2u);
  const std::string note = notes.last().value_or("");
  EXPECT_NE(note.find("2 dictations wait"), std::string::npos) << note;
  EXPECT_NE(note.find("another program holds the history"), std::string::npos) << note;
  // Reads go on beside a writer's lock.
  std::optional<History::Listing> listed;
  h.list("", 10, std::nullopt, [&](History::Listing l) { listed = std::move(l); });
  h.drain();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->error, "");

  tool.release();
  // Asks for a new attempt now that the lock is gone; drain() then waits for its outcome.
  h.retry();
  h.drain();
  EXPECT_EQ(h.waiting(), 0u);
  const auto rows = h.search("", 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(notes.last(), std::nullopt);
  // An exclusive lock stops the reads too: the listing says why.
  Holder reader(file, "BEGIN EXCLUSIVE");
  // Cleared so that the earlier answer cannot pass for this one.
  listed.reset();
  h.list("", 10, std::nullopt, [&](History::Listing l) { listed = std::move(l); });
  h.drain();
  EXPECT_NE(listed->error.find("locked"), std::string::npos) << listed->error;
}

TEST_F(HistoryTrouble, ADiskThatRefusesWritesKeepsTheRowsUntilItTakesThem) {
  Notes notes;
  History h(file, notes.sink());
  // Gives the file a stored row, so the count below can tell it from the refused one.
  h.add(row("before"), nullptr);
  h.drain();
  // The kernel refuses any write past the first byte of a file, as a full disk does.
  testing_support::FullDisk full;
  ASSERT_TRUE(full.ok());
  std::string error;
  h.add(row("on a full disk"), [&](std::string e) { error = e; });
  h.drain();
  // Room must be back before retry(), or the second attempt would fail like the first.
  full.end();
  EXPECT_NE(error, "");
  EXPECT_EQ(h.waiting(), 1u);
  const std::string note = notes.last().value_or("");
  EXPECT_NE(note.find("1 dictation waits"), std::string::npos) << note;
  EXPECT_NE(note.find("the disk refused the write"), std::string::npos) << note;
  // The waiting row is not counted until it is in the file.
  EXPECT_EQ(h.count(), 1);
  h.retry();
  h.drain();
  EXPECT_EQ(h.count(), 2);
  EXPECT_EQ(notes.last(), std::nullopt);
}

}  // namespace
