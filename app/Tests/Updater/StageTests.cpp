// The whole staged-build cycle as a person who builds from source meets it:
// scripts/install into a home of its own, the installed program running,
// scripts/stage of a newer build, and the program installing it while idle
// and starting the new version. The build folder's program is staged as it
// is (with the newer version stage gives it), so nothing is built here.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "Murmelo/Updater.h"
#include "Support/Environment.h"
#include "Support/Log.h"
#include "Support/TempDir.h"

namespace fs = std::filesystem;
using namespace murmelo;
using testing_support::readLog;
using testing_support::readText;
using testing_support::TempDir;

namespace {

using Line = testing_support::LogLine;

// The processes whose program is `exe`, found by what their /proc entry runs.
std::vector<pid_t> running(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e;
    if (fs::read_symlink(entry.path() / "exe", e) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

struct Home {
  TempDir dir;
  fs::path build = fs::path(testing_support::voxaroProgram()).parent_path().parent_path().parent_path();
  fs::path app = dir / ".local" / "lib" / "voxaro" / "Voxaro.app";
  fs::path staged = dir / "cache" / "murmelo" / "next" / "Voxaro.app";
  std::vector<std::string> env;
  pid_t first = -1;

  Home() {
    fs::create_directories(dir / "config" / "Voxaro");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    // A computer that dictates to a Studio installs staged builds; nothing answers there.
    testing_support::writeText(dir / "config" / "Voxaro" / "Voxaro.conf",
                               "[General]\nsetupDone=true\nreader=http://127.0.0.1:1/\n");
    // The program needs no display here: nothing on the shared one is touched.
    env = {"HOME=" + dir.path().string(),
           "PATH=/usr/bin:/bin",
           "XDG_CONFIG_HOME=" + (dir / "config").string(),
           "XDG_DATA_HOME=" + (dir / "data").string(),
           "XDG_CACHE_HOME=" + (dir / "cache").string(),
           "XDG_RUNTIME_DIR=" + (dir / "run").string(),
           "MURMELO_HOME=" + (dir / "home").string(),
           "MURMELO_MODELS=" + (dir / "models").string(),
           "QT_QPA_PLATFORM=offscreen",
           "BUILD_DIR=" + build.string()};
  }
  ~Home() {
    if (first > 0) {
      ::kill(first, SIGTERM);
      ::waitpid(first, nullptr, 0);
    }
    for (int round = 0; round < 50; ++round) {
      const auto left = running(app / "bin" / "voxaro");
      if (left.empty()) break;
      for (pid_t p : left) ::kill(p, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string script(const std::string& name, int* status) const {
    std::string command = "env -i";
    for (const auto& e : env) command += " '" + e + "'";
    return testing_support::run(command + " '" + (fs::path(VOXARO_SOURCE_DIR) / "scripts" / name).string() +
                                    "' --no-build 2>&1",
                                status);
  }

  void start() {
    const std::string program = (app / "bin" / "voxaro").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr}, envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&first, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  }

  std::vector<Line> log() const { return readLog(dir / "home" / "log.jsonl"); }
  size_t count(const std::function<bool(const Line&)>& match) const {
    size_t n = 0;
    for (const auto& l : log()) n += match(l);
    return n;
  }
  bool waitUntil(const std::function<bool()>& done, double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
};

bool isLaunch(const Line& l) { return l.count("event") && l.at("event") == "launch"; }
bool isInstalling(const Line& l) {
  return l.count("state") && l.at("state") == "installing the staged build while idle";
}

}  // namespace

TEST(Stage, TheInstalledProgramInstallsAStagedBuildWhileIdleAndStartsIt) {
  Home h;
  int status = -1;
  std::string out = h.script("install", &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path key = h.dir / "config" / "murmelo" / "staging-key.pem";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0) << "install makes the key when there is none";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto installedInfo = readText(h.app / "share" / "voxaro" / "info.json");
  const std::string publicKey = updatePublicKey(installedInfo);
  ASSERT_FALSE(publicKey.empty()) << installedInfo;
  const std::string oldVersion = bundleVersion(installedInfo);

  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.count(isLaunch) == 1; }, 30)) << "the installed program did not start";

  out = h.script("stage", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string newVersion = bundleVersion(readText(h.staged / "share" / "voxaro" / "info.json"));
  EXPECT_EQ(compareVersions(newVersion, oldVersion), 1) << newVersion << " over " << oldVersion;
  EXPECT_EQ(updatePublicKey(readText(h.staged / "share" / "voxaro" / "info.json")), publicKey)
      << "the staged build trusts the same key, for the next one";
  EXPECT_EQ(verifyBundle(h.staged, publicKey), std::nullopt);
  EXPECT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The staged-build timer fires once a minute; the program is idle throughout.
  ASSERT_TRUE(h.waitUntil([&] { return h.count(isInstalling) == 1; }, 90)) << readText(h.dir / "home" / "log.jsonl");
  int exit = -1;
  ASSERT_EQ(::waitpid(h.first, &exit, 0), h.first);
  h.first = -1;
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
  ASSERT_TRUE(h.waitUntil([&] { return h.count(isLaunch) == 2; }, 30)) << readText(h.dir / "home" / "log.jsonl");

  EXPECT_EQ(bundleVersion(readText(h.app / "share" / "voxaro" / "info.json")), newVersion);
  EXPECT_EQ(verifyBundle(h.app, publicKey), std::nullopt);
  EXPECT_FALSE(fs::exists(h.staged));
  EXPECT_EQ(running(h.app / "bin" / "voxaro").size(), 1u) << "the new build runs";
  const auto lines = h.log();
  EXPECT_EQ(lines.back().count("reason"), 0u);
}
