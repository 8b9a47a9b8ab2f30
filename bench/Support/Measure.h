#pragma once

// What the benchmarks measure with: a clock, the median of a few runs, the
// process's peak resident memory and the machine's load beside the figures.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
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

// Named parts of a run timed one by one on `clock`: each part's seconds and
// work (multiply-adds, bytes) summed over its calls, the names in the order
// they first ran.
struct Parts {
  std::function<double()> clock = now;
  std::vector<std::string> order;
  std::map<std::string, double> spent, work;
  template <class F>
  void time(const std::string& name, double amount, F&& f) {
    const double t0 = clock();
    f();
    if (!spent.count(name)) order.push_back(name);
    spent[name] += clock() - t0;
    work[name] += amount;
  }
};

// Starts the peak resident memory (VmHWM) over from what is resident now.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The one- and five-minute load averages, "0.52 0.48".
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five;
  f >> one >> five;
  return one + " " + five;
}

// The machine's processor time so far in the system's ticks: all of it, and
// the part a virtual machine's host gave to other work (its "steal"), which
// slows every thread of a run without showing in the load.
struct ProcessorTicks {
  uint64_t all = 0, stolen = 0;
};
inline ProcessorTicks processorTicks() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  f >> cpu;
  ProcessorTicks t;
  uint64_t v = 0;
  // user, nice, system, idle, iowait, irq, softirq, steal
  for (int i = 0; i < 8 && f >> v; ++i) {
    t.all += v;
    if (i == 7) t.stolen = v;
  }
  return t;
}
// The share of the machine's processor time the host took since `from`.
inline double stolenSince(const ProcessorTicks& from) {
  const ProcessorTicks to = processorTicks();
  return to.all > from.all ? static_cast<double>(to.stolen - from.stolen) / static_cast<double>(to.all - from.all) : 0;
}

}  // namespace bench
