#pragma once

#include <functional>
#include <memory>

namespace platform {

using Task = std::function<void()>;

// The main thread's work queue. Everything that touches the application state
// runs here; work that finishes elsewhere comes back with post().
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs the task on the main thread on a later turn. Callable from any thread.
  virtual void post(Task task) = 0;
  // Runs the task on the main thread once `seconds` have passed (negative counts as 0).
  virtual void after(double seconds, Task task) = 0;
  // Whether the caller runs on the main thread.
  virtual bool onMain() const = 0;
};

// The queue of the running program; set once at start-up (or by a test).
MainQueue& mainQueue();
void setMainQueue(MainQueue* queue);
// The queue when one is set, else none (for work that may come before it or after it).
MainQueue* mainQueueIfSet();

// Runs a task, keeping any exception from escaping into the event loop.
void runGuarded(const Task& task, const char* where) noexcept;

// A token that callbacks hold weakly so they become no-ops once the owner is gone.
class Lifetime {
 public:
  Lifetime() : alive_(std::make_shared<char>(0)) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  std::weak_ptr<void> token() const { return alive_; }

 private:
  std::shared_ptr<char> alive_;
};

}  // namespace platform
