#pragma once

#include "Platform/Clock.h"

namespace testing_support {

// A clock that only moves when told to. `now` and `wall` move together.
class ManualClock final : public platform::Clock {
 public:
  // Starts at 2026-03-04 09:05:07 UTC unless told otherwise.
  explicit ManualClock(double reference = 794307907.0) : now_(reference) {}
  double now() const override { return now_; }
  platform::Date wall() const override { return platform::fromReference(now_); }
  void advance(double seconds) { now_ += seconds; }
  void set(double reference) { now_ = reference; }
  void setWall(platform::Date date) { now_ = platform::toReference(date); }

 private:
  double now_;
};

}  // namespace testing_support
