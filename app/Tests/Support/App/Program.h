#pragma once

// The built program as a child process of a test: a data home, settings and
// a runtime folder of its own under a fresh folder, started and stopped by
// the test, its event log read back line by line.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Json.h"
#include "Support/Environment.h"
#include "Support/Log.h"
#include "Support/TempDir.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

using Line = LogLine;

struct Program {
  TempDir dir;
  std::vector<std::string> env;
  pid_t pid = -1;

  Program() {
    fs::create_directories(dir / "config" / "Voxaro");
    fs::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
    testing_support::writeText(dir / "config" / "Voxaro" / "Voxaro.conf", "[General]\nlisten=true\nsetupDone=true\n");
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("MURMELO_", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0)
        continue;
      env.push_back(v);
    }
    env.push_back("MURMELO_HOME=" + (dir / "home").string());
    env.push_back("MURMELO_MODELS=" + (dir / "models").string());
    env.push_back("MURMELO_MIC=" + (dir / "speech.wav").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv, envp;
    const std::string program = testing_support::voxaroProgram();
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t child = -1;
    EXPECT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    return child;
  }
  void start() { pid = spawn({}); }
  // A second start's exit status.
  int again(const std::vector<std::string>& args) {
    const pid_t child = spawn(args);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The whole log, for failure messages.
  std::string text() const { return testing_support::readText(dir / "home" / "log.jsonl"); }

  std::vector<Line> log() const { return readLog(dir / "home" / "log.jsonl"); }
  // Waits for the real program (no clock of ours runs it) until a line passes.
  std::optional<Line> waitFor(const std::function<bool(const Line&)>& match, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& l : log())
        if (match(l)) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
};

}  // namespace testing_support
