#pragma once

#include <optional>
#include <string>
#include <vector>

namespace murmelo {

// The command-line modes that do one job and end the process, found in a fixed
// order ("--seed", "--download", "--play") whatever their places: only a
// flag's first occurrence counts, and a flag without enough words after it is
// skipped.
struct Mode {
  enum Kind { seed, download, play } kind;
  std::vector<std::string> values;  // the words the mode takes
  bool paused = false;              // "--play" only: "paused" follows the seconds
};

std::optional<Mode> scanModes(const std::vector<std::string>& args);

}  // namespace murmelo
