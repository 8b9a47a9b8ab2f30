// The built program's command line as a user types it in a terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "Support/Environment.h"
#include "Support/TempDir.h"

using testing_support::run;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Standard output and standard error are kept apart because the tests check which of the two a
// message went to.
struct Answer {
  int status;
  std::string out;
  std::string err;
};

// Runs the program in a home, settings and runtime folder of its own, with
// `env` before it (for example "env -u DISPLAY").
Answer voxaro(const TempDir& dir, const std::string& args, const std::string& env = "") {
  // A runtime folder is expected to be open to its owner alone, so the mode is replaced exactly
  // instead of being added to what the umask left.
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  const std::string err = (dir / "stderr").string();
  // Starts as a failure, so a status that was never filled in cannot pass for a clean exit.
  int status = -1;
  // The shell changes folder first, so a relative argument such as "out" lands in the temporary
  // folder. `env` stands before the assignments because options like -u must precede them. The
  // arguments are left unquoted so that the shell splits them into words.
  const std::string out = run("cd '" + dir.path().string() + "' && env " + env + " MURMELO_HOME='" +
                                  (dir / "home").string() + "' MURMELO_MODELS='" + (dir / "models").string() +
                                  "' XDG_CONFIG_HOME='" + (dir / "config").string() + "' XDG_RUNTIME_DIR='" +
                                  (dir / "run").string() + "' '" + testing_support::voxaroProgram() + "' " + args +
                                  " 2>'" + err + "'",
                              &status);
  std::string text = testing_support::readText(dir / "stderr");
  fs::remove(dir / "stderr");
  return {status, out, text};
}

// The error code makes a folder that does not exist list as empty instead of throwing.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(CommandLine, HelpAndVersionAnswerAndEnd) {
  TempDir dir;
  // Help wins even after a valid --url, which is then not acted on.
  for (const std::string help : {"--help", "-h", "--url voxaro://settings --help"}) {
    const auto a = voxaro(dir, help);
    EXPECT_EQ(a.status, 0) << help << a.err;
    EXPECT_EQ(a.out.rfind("Usage: voxaro", 0), 0u) << a.out;
    for (const char* word : {"--download MODEL", "--seed FOLDER", "--film", "--shoot", "--url URL",
                             "voxaro://settings?page=", "voxaro://file?path=", "voxaro://model?id=",
                             "voxaro://login?on="})
      EXPECT_NE(a.out.find(word), std::string::npos) << word;
    EXPECT_EQ(a.err, "");
  }
  const auto v = voxaro(dir, "--version");
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "voxaro 1.0\n");
  // Neither started a program nor left its socket or settings.
  EXPECT_EQ(entries(dir / "run"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "config"));
}

TEST(CommandLine, AnUnknownOptionShowsTheUsageAndExitsTwo) {
  TempDir dir;
  // Options are matched whole and with their case, so "--Help" and "--help-me" are both unknown,
  // and a valid --url in front does not rescue the line. The usage goes to standard error here,
  // leaving standard output empty.
  for (const std::string args : {"--verbose", "--url voxaro://settings --Help", "--help-me"}) {
    const auto a = voxaro(dir, args);
    EXPECT_EQ(a.status, 2) << args;
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err.rfind("voxaro: unknown option --", 0), 0u) << a.err;
    EXPECT_NE(a.err.find("Usage: voxaro"), std::string::npos);
  }
  EXPECT_EQ(entries(dir / "run"), std::vector<std::string>{});
}

TEST(CommandLine, WithoutADisplayItSaysSoInOneLineAndLeavesNothing) {
  TempDir dir;
  for (const std::string args : {"", "--url voxaro://settings", "--shoot out"}) {
    // The Qt platform variable is removed too, so a value inherited from the test environment
    // cannot affect the outcome.
    const auto a = voxaro(dir, args, "-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM");
    EXPECT_EQ(a.status, 1) << args << a.err;
    // Compared whole, so a single extra warning on standard error would fail the test.
    EXPECT_EQ(a.err, "voxaro: needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
    EXPECT_EQ(entries(dir / "run"), std::vector<std::string>{}) << args;
    // The display has to be checked before any folder is made: neither the home nor the output
    // folder of --shoot may exist afterwards.
    EXPECT_FALSE(fs::exists(dir / "home")) << args;
    EXPECT_FALSE(fs::exists(dir / "out")) << args;
  }
}
