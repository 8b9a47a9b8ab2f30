#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <memory>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tensor {

void flushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

namespace {
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}
}  // namespace

ThreadPool::ThreadPool(int threads) {
  threads = std::max(1, threads);
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::work() {
  const auto* job = job_.load(std::memory_order_acquire);
  const int64_t pieces = pieces_.load(std::memory_order_acquire), chunk = chunk_.load(), n = n_.load();
  int64_t done = 0;
  for (;;) {
    const int64_t piece = next_.fetch_add(1, std::memory_order_acq_rel);
    if (piece >= pieces) break;
    const int64_t b = piece * chunk, e = std::min(n, b + chunk);
    (*job)(b, e);
    ++done;
  }
  // One count per thread and job, not per piece: the caller waits on this line.
  if (done) finished_.fetch_add(done, std::memory_order_acq_rel);
}

void ThreadPool::run() {
  flushDenormals();
  uint64_t seen = 0;
  for (;;) {
    // Spin a little for the next job, then sleep. The clock is read only now
    // and then: reading it costs more than the pause between two looks.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (int spins = 0; generation_.load(std::memory_order_acquire) == seen && !stop_.load(std::memory_order_relaxed); ++spins) {
      // Pause first, then give the core away: on a busy machine a spinning
      // worker would only take time from the one still working.
      if (spins < 256) pause();
      else std::this_thread::yield();
      if ((spins & 63) == 63 && std::chrono::steady_clock::now() > spinUntil) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.fetch_add(1, std::memory_order_acq_rel);
        wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
        sleeping_.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    if (stop_.load()) return;
    seen = generation_.load(std::memory_order_acquire);
    busy_.fetch_add(1, std::memory_order_acq_rel);
    // The job may already be over (and a new one not yet set): then there is nothing left to claim.
    if (job_.load(std::memory_order_acquire)) work();
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ThreadPool::parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  // Several pieces per thread: a thread that shares its core with another program then takes fewer.
  const int64_t maxPieces = static_cast<int64_t>(threads()) * 4;
  int64_t pieces = std::min(maxPieces, (n + grain - 1) / grain);
  if (pieces <= 1 || workers_.empty()) {
    fn(0, n);
    return;
  }
  std::lock_guard<std::mutex> call(callMutex_);
  const int64_t chunk = (n + pieces - 1) / pieces;
  pieces = (n + chunk - 1) / chunk;
  // Workers still leaving the previous job must not claim pieces of this one with its old sizes.
  for (int spins = 0; busy_.load(std::memory_order_acquire) != 0; ++spins) {
    if (spins < 256) pause();
    else std::this_thread::yield();
  }
  n_.store(n);
  chunk_.store(chunk);
  pieces_.store(pieces);
  finished_.store(0);
  next_.store(0);
  job_.store(&fn, std::memory_order_release);
  bool wake;
  {
    // A worker counts itself asleep under the mutex and looks at the
    // generation there, so either it sees this job or it is counted here.
    std::lock_guard<std::mutex> lock(mutex_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    wake = sleeping_.load(std::memory_order_acquire) > 0;
  }
  // Waking sleepers is a system call; spinning workers need none.
  if (wake) wake_.notify_all();
  work();
  for (int spins = 0; finished_.load(std::memory_order_acquire) < pieces; ++spins) {
    if (spins < 256) pause();
    else std::this_thread::yield();
  }
  job_.store(nullptr, std::memory_order_release);
  pieces_.store(0);
}

namespace {
std::mutex sharedMutex;
std::unique_ptr<ThreadPool>& sharedPool() {
  static std::unique_ptr<ThreadPool> pool;
  return pool;
}
int sharedThreads = 0;
}  // namespace

ThreadPool& ThreadPool::shared() {
  std::lock_guard<std::mutex> lock(sharedMutex);
  auto& pool = sharedPool();
  if (!pool) {
    int n = sharedThreads > 0 ? sharedThreads : static_cast<int>(std::thread::hardware_concurrency());
    pool = std::make_unique<ThreadPool>(std::max(1, n));
  }
  return *pool;
}

void ThreadPool::setThreads(int threads) {
  std::lock_guard<std::mutex> lock(sharedMutex);
  sharedThreads = threads;
  sharedPool().reset();
}

}  // namespace tensor
