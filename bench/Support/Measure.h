#pragma once

// What the benchmarks measure with: a clock, the median of a few runs, the
// process's peak resident memory and the machine's load beside the figures.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock; only differences mean anything.
inline double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Other programs on the machine make single runs noisy; 0 for no runs.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Starts the peak resident memory (VmHWM) over from what is resident now.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The one- and five-minute load averages, "0.52 0.48".
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five;
  f >> one >> five;
  return one + " " + five;
}

}  // namespace bench
