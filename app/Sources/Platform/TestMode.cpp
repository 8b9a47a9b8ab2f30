/*
 * Puts the environment and the process's arguments through one rule and keeps the first answer in
 * a static.
 */
#include "TestMode.h"

#include <algorithm>
#include <cstdlib>

#include "Files.h"

namespace platform {

namespace {

std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  auto all = readFile("/proc/self/cmdline", 1 << 20);
  if (!all) return args;
  size_t start = 0;
  while (start < all->size()) {
    // The kernel ends each argument with a zero byte; an empty argument stays in the list as an
    // empty string.
    size_t end = all->find('\0', start);
    if (end == std::string::npos) end = all->size();
    args.push_back(all->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

bool testMode(bool micVariablePresent, const std::vector<std::string>& args) {
  return micVariablePresent || std::find(args.begin(), args.end(), "--shoot") != args.end();
}

bool testMode() {
  static const bool value = testMode(std::getenv("MURMELO_MIC") != nullptr, commandLine());
  return value;
}

}  // namespace platform
