#include "Modes.h"

#include <algorithm>

#include "Platform/Format.h"

namespace murmelo {

namespace {

// Index of the flag's first occurrence after the program path, or -1.
std::ptrdiff_t first(const std::vector<std::string>& args, const char* flag) {
  auto it = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), flag);
  return it == args.end() ? -1 : it - args.begin();
}

// Whether `n` words follow index `at`.
bool after(const std::vector<std::string>& args, std::ptrdiff_t at, size_t n) {
  return at >= 0 && static_cast<size_t>(at) + n < args.size();
}

}  // namespace

std::optional<Mode> scanModes(const std::vector<std::string>& args) {
  if (auto at = first(args, "--seed"); after(args, at, 1)) return Mode{Mode::seed, {args[static_cast<size_t>(at) + 1]}};
  if (auto at = first(args, "--download"); after(args, at, 1))
    return Mode{Mode::download, {args[static_cast<size_t>(at) + 1]}};
  if (auto at = first(args, "--play"); after(args, at, 2)) {
    const size_t i = static_cast<size_t>(at);
    Mode m{Mode::play, {args[i + 1], args[i + 2]}};
    m.paused = i + 3 < args.size() && args[i + 3] == "paused";
    return m;
  }
  return std::nullopt;
}

std::string downloadProgressLine(double done, double received, double total) {
  const double p = total < 1 ? 0 : (done + received) / total * 100;
  return "download: " + platform::format::fixed(p, 0) + "%";
}

std::optional<FilmRun> filmRun(const std::vector<std::string>& args) {
  const auto at = first(args, "--film");
  if (!after(args, at, 2)) return std::nullopt;
  const size_t k = static_cast<size_t>(at);
  FilmRun run{args[k + 1], args[k + 2]};
  if (k + 3 < args.size())
    if (auto n = platform::format::decimalNumber(args[k + 3])) run.writing = *n;
  run.failed = k + 4 < args.size() && args[k + 4] == "failed";
  return run;
}

std::optional<std::string> shootRun(const std::vector<std::string>& args) {
  const auto at = first(args, "--shoot");
  if (!after(args, at, 1)) return std::nullopt;
  return args[static_cast<size_t>(at) + 1];
}

bool updatesAllowed(const std::vector<std::string>& args) { return first(args, "--shoot") < 0 && first(args, "--film") < 0; }

std::optional<std::string> urlArgument(const std::vector<std::string>& args) {
  const auto at = first(args, "--url");
  if (!after(args, at, 1)) return std::nullopt;
  return args[static_cast<size_t>(at) + 1];
}

bool toggleArgument(const std::vector<std::string>& args) { return first(args, "--toggle") >= 0; }

}  // namespace murmelo
