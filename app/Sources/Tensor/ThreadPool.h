#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A persistent pool of workers for the kernels. `parallelFor` splits a range
// into contiguous pieces, runs them on the workers and the caller, and returns
// when all are done. Pieces are claimed with an atomic counter; idle workers
// spin briefly before they sleep, since decoding hands out many small jobs in
// a row. Workers flush denormals to zero: the models never need them and they
// are slow on x86.
namespace tensor {

class ThreadPool {
 public:
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  // fn(begin, end) over [0, n) in pieces of at least `grain`. Not reentrant:
  // a job must not call parallelFor on the same pool.
  void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

  // The pool the kernels use; its size follows setThreads (default: the processor count).
  static ThreadPool& shared();
  static void setThreads(int threads);

 private:
  void run();
  void work();
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // What the workers read of a job and what they write while on it lie on
  // lines of their own: a step of decoding hands out some fifty small jobs,
  // and eight threads bouncing one line between them cost more than the
  // smaller jobs themselves.
  alignas(64) std::atomic<const std::function<void(int64_t, int64_t)>*> job_{nullptr};
  std::atomic<int64_t> n_{0}, chunk_{0}, pieces_{0};
  alignas(64) std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<bool> stop_{false};
  alignas(64) std::atomic<int64_t> next_{0};
  alignas(64) std::atomic<int64_t> finished_{0};
  alignas(64) std::atomic<int> busy_{0};
  std::mutex callMutex_;
};

// Sets flush-to-zero and denormals-are-zero on the calling thread.
void flushDenormals();

}  // namespace tensor
