/*
 * Converts between system-clock dates and seconds counted from kReferenceEpoch, and hands out the
 * process-wide clock. SystemClock reads wall time once, at construction, and adds steady elapsed
 * time to it.
 */
#include "Clock.h"

#include <atomic>
#include <cmath>

namespace platform {

double toReference(Date date) {
  using namespace std::chrono;
  return duration<double>(date.time_since_epoch()).count() - kReferenceEpoch;
}

Date fromReference(double seconds) {
  using namespace std::chrono;
  // Split into whole seconds and the rest so no precision is lost on the way to nanoseconds.
  const double whole = std::floor(seconds);
  // The floor keeps this remainder from going negative: -0.25 splits into -1 and 750000000 ns.
  const auto ns = nanoseconds(std::llround((seconds - whole) * 1e9));
  return Date(std::chrono::seconds(static_cast<long long>(whole) + static_cast<long long>(kReferenceEpoch))) + ns;
}

SystemClock::SystemClock()
    : base_(toReference(std::chrono::system_clock::now())), start_(std::chrono::steady_clock::now()) {}

double SystemClock::now() const {
  return base_ + std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

Date SystemClock::wall() const { return std::chrono::system_clock::now(); }

namespace {
std::atomic<Clock*> shared{nullptr};
}

Clock& clock() {
  static SystemClock system;
  Clock* c = shared.load();
  return c ? *c : system;
}

// Null brings the system clock back; otherwise the object must outlive its use.
void setClock(Clock* c) { shared.store(c); }

}  // namespace platform
