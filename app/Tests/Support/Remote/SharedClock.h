#pragma once

#include <atomic>

#include "Platform/Clock.h"

namespace testing_support {

// A manual clock that other threads may read while the test moves it.
class SharedClock final : public platform::Clock {
 public:
  explicit SharedClock(double reference = 794307907.0) : now_(reference) {}
  double now() const override { return now_.load(); }
  platform::Date wall() const override { return platform::fromReference(now_.load()); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  std::atomic<double> now_;
};

}  // namespace testing_support
