// The "--play" test player as a program of its own, for the tests of the
// pauser and the now-playing library: voxaro-test-player <log> <seconds> ["paused"].
#include <cstdio>
#include <string>
#include <vector>

#include "Murmelo/Sound.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::fputs("usage: voxaro-test-player <log> <seconds> [paused]\n", stderr);
    return 2;
  }
  murmelo::Music::fixture({args[0], args[1]}, args.size() > 2 && args[2] == "paused");
}
