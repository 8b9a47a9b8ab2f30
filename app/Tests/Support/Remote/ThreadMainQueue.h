#pragma once

#include <functional>

#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

namespace testing_support {

// A main queue on a thread of its own, for tests whose test thread blocks on
// sockets while the code under test hops to the main queue. Delays are not
// waited for: a delayed task runs in turn like any other.
class ThreadMainQueue final : public platform::MainQueue {
 public:
  void post(platform::Task task) override { queue_.async(std::move(task)); }
  void after(double, platform::Task task) override { queue_.async(std::move(task)); }
  bool onMain() const override { return queue_.onQueue(); }
  // Runs `task` on the main thread and waits for it (reads of main-thread state).
  void sync(const platform::Task& task) { queue_.sync(task); }

 private:
  platform::SerialQueue queue_{"test main"};
};

}  // namespace testing_support
