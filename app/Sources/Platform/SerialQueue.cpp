/*
 * Runs tasks in order on one worker thread: async appends under the mutex and wakes loop, which
 * takes from the front. sync is async plus a wait.
 */
#include "SerialQueue.h"

#include <pthread.h>

namespace platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    if (onQueue())
      worker_.detach();
    else
      worker_.join();
  }
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::sync(const Task& task) {
  // Queueing from the worker and waiting would never end, as the worker could not reach the new
  // task.
  if (onQueue()) {
    runGuarded(task, label_.c_str());
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  async([&] {
    runGuarded(task, label_.c_str());
    // Signal under the lock: these locals are on the waiter's stack and may be gone once it sees
    // done.
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::loop() {
  // Thread names are limited to 15 bytes.
  pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // Stopping ends the loop only when no task is left.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    runGuarded(task, label_.c_str());
  }
}

}  // namespace platform
