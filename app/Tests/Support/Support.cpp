/*
 * Gives the tests a throwaway folder, whole-file text reading and writing, shell commands with
 * their output, checks of the test environment and the paths of built programs. The environment
 * checks report through gtest assertions; the Pulse check goes through the command runner, while
 * the other two only look at variables.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Environment.h"
#include "TempDir.h"

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "murmelo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Gives the owner full rights on the top folder first, as a test that took them away would
// otherwise block the removal. Both calls report into ec, so a file system error does not throw
// out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int rc = pclose(p);
  // A command ended by a signal has no exit code and gives -1, like a pipe that could not be
  // opened.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

namespace {
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
}  // namespace

void requireDisplay() {
  ASSERT_TRUE(envSet("DISPLAY")) << "this test needs the X server of scripts/test (DISPLAY is not set)";
}

void requireSessionBus() {
  ASSERT_TRUE(envSet("DBUS_SESSION_BUS_ADDRESS"))
      << "this test needs the session bus of scripts/test (DBUS_SESSION_BUS_ADDRESS is not set)";
}

void requirePulse() {
  int status = 0;
  run("pactl info >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0) << "this test needs the PulseAudio server of scripts/test (pactl info fails)";
}

std::string programDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().string();
}

std::string voxaroProgram() {
  // With the test program in /b/tests this gives /b/Voxaro.app/bin/voxaro.
  return (std::filesystem::path(programDir()).parent_path() / "Voxaro.app" / "bin" / "voxaro").string();
}

}  // namespace testing_support
