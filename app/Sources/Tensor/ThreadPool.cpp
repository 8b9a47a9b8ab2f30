#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <memory>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#include <pmmintrin.h>
#endif

namespace tensor {

void flushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

ThreadPool::ThreadPool(int threads) {
  threads = std::max(1, threads);
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { run(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::run(int) {
  flushDenormals();
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    while (next_ < pieces_) {
      int64_t piece = next_++;
      const auto* job = job_;
      int64_t b = piece * chunk_, e = std::min(n_, b + chunk_);
      lock.unlock();
      (*job)(b, e);
      lock.lock();
      if (++finished_ == pieces_) done_.notify_all();
    }
  }
}

void ThreadPool::parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  const int64_t maxPieces = static_cast<int64_t>(threads()) * 4;
  int64_t pieces = std::min(maxPieces, (n + grain - 1) / grain);
  if (pieces <= 1 || workers_.empty()) {
    fn(0, n);
    return;
  }
  std::lock_guard<std::mutex> call(callMutex_);
  int64_t chunk = (n + pieces - 1) / pieces;
  pieces = (n + chunk - 1) / chunk;
  std::unique_lock<std::mutex> lock(mutex_);
  job_ = &fn;
  n_ = n;
  chunk_ = chunk;
  pieces_ = pieces;
  next_ = 0;
  finished_ = 0;
  ++generation_;
  wake_.notify_all();
  while (next_ < pieces_) {
    int64_t piece = next_++;
    int64_t b = piece * chunk_, e = std::min(n_, b + chunk_);
    lock.unlock();
    fn(b, e);
    lock.lock();
    ++finished_;
  }
  done_.wait(lock, [&] { return finished_ == pieces_; });
  job_ = nullptr;
  pieces_ = 0;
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
