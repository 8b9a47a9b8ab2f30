#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "MainQueue.h"

namespace platform {

// One thread running tasks one at a time, first in first out. No exception a
// task throws escapes the queue. The destructor runs what is queued, then joins.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task);
  // Runs the task on the queue and waits for it; runs it at once when called
  // from the queue's own thread.
  void sync(const Task& task);
  bool onQueue() const { return std::this_thread::get_id() == worker_.get_id(); }
  const std::string& label() const { return label_; }

 private:
  void loop();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace platform
