#pragma once

// Starts the test media player as a child process and reads its log.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Support/Environment.h"
#include "Support/TempDir.h"

extern char** environ;

namespace testing_support {

class Player {
 public:
  // Starts `<program> <log> <seconds> [paused]` (voxaro-test-player), or
  // `<program> --play <log> <seconds> [paused]` when `mode` is set (the program itself).
  Player(const std::filesystem::path& log, const std::string& seconds, bool paused = false,
         std::string program = (std::filesystem::path(programDir()) / "voxaro-test-player").string(),
         bool mode = false)
      : log_(log) {
    std::vector<std::string> args{program};
    if (mode) args.emplace_back("--play");
    args.insert(args.end(), {log.string(), seconds});
    if (paused) args.emplace_back("paused");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Player() { stop(); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  pid_t pid() const { return pid_; }
  std::string busName() const { return "org.mpris.MediaPlayer2.voxaro_check.instance" + std::to_string(pid_); }
  std::string log() const { return readText(log_); }

  // Waits (in real time, bounded) until the log holds `text`.
  bool waitForLog(const std::string& text, double seconds = 10) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return log().find(text) != std::string::npos;
  }

  // Waits for the player to end by itself; its exit status, or -1.
  int wait(double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = 0;
};

}  // namespace testing_support
