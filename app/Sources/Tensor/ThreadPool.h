#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A persistent pool of workers for the kernels. `parallelFor` splits a range
// into contiguous pieces, runs them on the workers and the caller, and returns
// when all are done. Idle workers spin briefly before they sleep, since
// decoding hands out some sixty small jobs a step. Workers flush denormals to
// zero: the models never need them and they are slow on x86.
//
// Every thread (the caller too) has a slot on a cache line of its own: the
// pieces it claims first, and the count of pieces it has finished. A thread
// runs its own pieces, then takes what is left in the others' slots, so a
// worker that is late or shares its core with another program holds up
// little. With one shared claim counter and one shared count, every piece
// and every thread's arrival was a read-modify-write of the same line, one
// core after another: 3.5 us for an empty job on eight threads, half a
// millisecond of every decoding step.
namespace tensor {

class ThreadPool {
 public:
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  // fn(begin, end) over [0, n) in pieces of at least `grain`, at most
  // `piecesPerThread` a thread. Not reentrant: a job must not call
  // parallelFor on the same pool.
  void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn, int piecesPerThread = 4);

  // The pool the kernels use; its size follows setThreads (default: the processor count).
  static ThreadPool& shared();
  static void setThreads(int threads);

 private:
  struct alignas(64) Slot {
    // The job's number, the end of the slot's pieces and the next one to
    // claim, in one word: a thread still holding an earlier job's number
    // claims nothing, and none reads one job's end with another's next.
    std::atomic<uint64_t> next{0};
  };
  struct alignas(64) Finished {
    std::atomic<uint64_t> pieces{0};  // every piece this thread has finished, over all jobs
  };
  // What a job's workers read, written between two numbers of `sequence_`
  // (odd while it is written): a late worker that reads it while the next job
  // is being set reads again.
  struct Job {
    std::atomic<const std::function<void(int64_t, int64_t)>*> fn{nullptr};
    std::atomic<int64_t> n{0}, chunk{0};
  };

  void run(int slot);
  // Claims and runs pieces of job `number`, its own slot's first, and counts them in its own line.
  void work(int slot, uint32_t number, const std::function<void(int64_t, int64_t)>& fn, int64_t n, int64_t chunk);

  std::vector<std::thread> workers_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Finished[]> finished_;
  std::mutex mutex_;
  std::condition_variable wake_;
  alignas(64) Job job_;
  alignas(64) std::atomic<uint64_t> sequence_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<bool> stop_{false};
  // The caller's own: how many pieces all jobs so far had.
  alignas(64) uint64_t expected_ = 0;
  std::mutex callMutex_;
};

// Sets flush-to-zero and denormals-are-zero on the calling thread.
void flushDenormals();

}  // namespace tensor
