#include "Modes.h"

#include <algorithm>

namespace murmelo {

std::optional<Mode> scanModes(const std::vector<std::string>& args) {
  const auto first = [&](const char* flag) -> std::ptrdiff_t {
    auto it = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), flag);
    return it == args.end() ? -1 : it - args.begin();
  };
  const auto after = [&](std::ptrdiff_t at, size_t n) { return at >= 0 && static_cast<size_t>(at) + n < args.size(); };
  if (auto at = first("--seed"); after(at, 1)) return Mode{Mode::seed, {args[static_cast<size_t>(at) + 1]}};
  if (auto at = first("--download"); after(at, 1)) return Mode{Mode::download, {args[static_cast<size_t>(at) + 1]}};
  if (auto at = first("--play"); after(at, 2)) {
    const size_t i = static_cast<size_t>(at);
    Mode m{Mode::play, {args[i + 1], args[i + 2]}};
    m.paused = i + 3 < args.size() && args[i + 3] == "paused";
    return m;
  }
  return std::nullopt;
}

}  // namespace murmelo
