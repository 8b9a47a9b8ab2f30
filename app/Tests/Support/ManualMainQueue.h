#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "ManualClock.h"
#include "Platform/MainQueue.h"

namespace testing_support {

// A main queue for tests: nothing runs until the test says so, and delays run
// against a manual clock, so no test ever sleeps. Tasks due at the same time
// run in the order they were posted.
class ManualMainQueue final : public platform::MainQueue {
 public:
  explicit ManualMainQueue(ManualClock& clock) : clock_(clock), thread_(std::this_thread::get_id()) {}

  void post(platform::Task task) override { after(0, std::move(task)); }
  void after(double seconds, platform::Task task) override {
    std::lock_guard lock(mutex_);
    const double due = clock_.now() + (seconds > 0 ? seconds : 0);
    tasks_.emplace(std::make_pair(due, next_++), std::move(task));
  }
  bool onMain() const override { return std::this_thread::get_id() == thread_; }

  // Runs every task that is due now, including those they post for now.
  // Returns how many ran.
  int runReady() {
    int ran = 0;
    while (auto task = take(clock_.now())) {
      platform::runGuarded(*task, "the manual main queue");
      ++ran;
    }
    return ran;
  }

  // Moves the clock forward, stopping at each due task so tasks see the time
  // they were scheduled for.
  void advance(double seconds) {
    const double end = clock_.now() + seconds;
    for (;;) {
      double due;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty() || tasks_.begin()->first.first > end) break;
        due = tasks_.begin()->first.first;
      }
      if (due > clock_.now()) clock_.set(due);
      runReady();
    }
    if (end > clock_.now()) clock_.set(end);
    runReady();
  }

  size_t pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

  // Seconds until the next task, or a negative number when none is queued.
  double nextDelay() const {
    std::lock_guard lock(mutex_);
    return tasks_.empty() ? -1 : tasks_.begin()->first.first - clock_.now();
  }

 private:
  std::optional<platform::Task> take(double now) {
    std::lock_guard lock(mutex_);
    if (tasks_.empty() || tasks_.begin()->first.first > now) return std::nullopt;
    auto node = tasks_.extract(tasks_.begin());
    return std::move(node.mapped());
  }

  ManualClock& clock_;
  std::thread::id thread_;
  mutable std::mutex mutex_;
  std::map<std::pair<double, uint64_t>, platform::Task> tasks_;
  uint64_t next_ = 0;
};

}  // namespace testing_support
