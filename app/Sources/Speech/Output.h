#pragma once

// What every model's run uses to fill a TranscriptionOutput: a clock for its
// times and the decoded text without its surrounding white space.

#include <chrono>
#include <string>

namespace speech {

// Seconds on the monotonic clock; only differences mean anything.
inline double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// `s` without leading and trailing white space.
inline std::string trimmed(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace speech
