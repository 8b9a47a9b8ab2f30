#include "Clock.h"

#include <atomic>

namespace platform {

double toReference(Date date) {
  using namespace std::chrono;
  return duration<double>(date.time_since_epoch()).count() - kReferenceEpoch;
}

Date fromReference(double seconds) {
  using namespace std::chrono;
  return Date(duration_cast<system_clock::duration>(duration<double>(seconds + kReferenceEpoch)));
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

void setClock(Clock* c) { shared.store(c); }

}  // namespace platform
