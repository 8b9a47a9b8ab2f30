#pragma once

#include <chrono>

namespace platform {

using Date = std::chrono::system_clock::time_point;

// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch: the reference time
// that phase stamps, film time and delays are measured from.
inline constexpr double kReferenceEpoch = 978307200.0;

double toReference(Date date);
Date fromReference(double seconds);

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the reference time, on a steady base: it never jumps back
  // when the wall clock is set.
  virtual double now() const = 0;
  // Wall time, for dates that are stored or shown.
  virtual Date wall() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemClock();
  double now() const override;
  Date wall() const override;

 private:
  double base_;
  std::chrono::steady_clock::time_point start_;
};

// The process-wide clock; a system clock unless a test replaced it.
Clock& clock();
void setClock(Clock* clock);

}  // namespace platform
