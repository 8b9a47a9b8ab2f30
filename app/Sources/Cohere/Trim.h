#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cohere {

// The voice check's verdict.
struct Heard {
  bool voice = false;
  std::string why;
  float loudest = 0;   // dBFS
  float quietest = 0;  // dBFS
  bool operator==(const Heard&) const = default;
};

// Judges a whole take on 20 ms frames. Pure; any thread; sample rate >= 50.
Heard listen(std::span<const float> samples, int sampleRate);

// The take without its quiet ends (a quarter second kept on each side), or an
// empty array when it holds no voice. Runs listen() itself when `heard` is absent.
std::vector<float> trimSilence(std::span<const float> samples, int sampleRate,
                               const std::optional<Heard>& heard = std::nullopt);

}  // namespace cohere
