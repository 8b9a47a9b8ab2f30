/*
 * Keeps the program's MainQueue in one atomic pointer, readable from any thread and not owned
 * here, and runs tasks so that what they throw ends up as a line on stderr.
 */
#include "MainQueue.h"

#include <atomic>
#include <cstdio>
#include <exception>

namespace platform {

namespace {
std::atomic<MainQueue*> shared{nullptr};
}

MainQueue& mainQueue() {
  MainQueue* queue = shared.load();
  if (!queue) {
    std::fputs("voxaro: the main queue is used before it was set\n", stderr);
    std::terminate();
  }
  return *queue;
}

void setMainQueue(MainQueue* queue) { shared.store(queue); }

MainQueue* mainQueueIfSet() { return shared.load(); }

void runGuarded(const Task& task, const char* where) noexcept {
  // Calling an empty std::function would throw std::bad_function_call.
  if (!task) return;
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voxaro: a task on %s threw: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "voxaro: a task on %s threw an unknown exception\n", where);
  }
}

}  // namespace platform
