#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <chrono>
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

// Pause first, then give the core away: on a busy machine a spinning thread
// would only take time from the one still working.
inline void backOff(int spins) {
  if (spins < 256) pause();
  else std::this_thread::yield();
}

// A slot's word: the job's number, then the end and the next of its pieces, 16 bits each.
constexpr int kPieceBits = 16;
constexpr uint64_t kPieceMask = (uint64_t{1} << kPieceBits) - 1;
// A job's number is its sequence number halved: the slots' words before any
// job (number 0, no pieces) match none that claims.
uint32_t jobNumber(uint64_t sequence) { return static_cast<uint32_t>(sequence >> 1); }
uint64_t slotWord(uint32_t number, uint64_t end, uint64_t next) {
  return (static_cast<uint64_t>(number) << 32) | (end << kPieceBits) | next;
}
}  // namespace

ThreadPool::ThreadPool(int threads) {
  threads = std::max(1, threads);
  slots_ = std::make_unique<Slot[]>(static_cast<size_t>(threads));
  finished_ = std::make_unique<Finished[]>(static_cast<size_t>(threads));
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

void ThreadPool::work(int slot, uint32_t number, const std::function<void(int64_t, int64_t)>& fn, int64_t n, int64_t chunk) {
  auto has = [number](uint64_t v) {
    return static_cast<uint32_t>(v >> 32) == number && (v & kPieceMask) < ((v >> kPieceBits) & kPieceMask);
  };
  // Runs what is left in slot s from its word v on.
  auto drain = [&](int s, uint64_t v) {
    Slot& from = slots_[static_cast<size_t>(s)];
    uint64_t ran = 0;
    while (has(v)) {
      if (!from.next.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      const int64_t b = static_cast<int64_t>(v & kPieceMask) * chunk, e = std::min(n, b + chunk);
      fn(b, e);
      ++ran;
      v = from.next.load(std::memory_order_acquire);
    }
    // Counted slot by slot, so that the caller sees a thread's own pieces done before it looks elsewhere.
    if (ran) finished_[static_cast<size_t>(slot)].pieces.fetch_add(ran, std::memory_order_release);
  };
  // Its own slot first, then the others' leftovers.
  const int count = threads();
  for (int k = 0; k < count; ++k) {
    const int s = (slot + k) % count;
    drain(s, slots_[static_cast<size_t>(s)].next.load(std::memory_order_acquire));
  }
}

void ThreadPool::run(int slot) {
  flushDenormals();
  uint64_t seen = 0;
  for (;;) {
    // Spin a little for the next job, then sleep. The clock is read only now
    // and then: reading it costs more than the pause between two looks.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    uint64_t s;
    for (int spins = 0; ((s = sequence_.load(std::memory_order_acquire)) & 1) || s == seen; ++spins) {
      if (stop_.load(std::memory_order_relaxed)) return;
      backOff(spins);
      if ((spins & 63) == 63 && std::chrono::steady_clock::now() > spinUntil) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.fetch_add(1, std::memory_order_acq_rel);
        wake_.wait(lock, [&] { return stop_.load() || sequence_.load() != seen; });
        sleeping_.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    if (stop_.load()) return;
    const auto* fn = job_.fn.load(std::memory_order_relaxed);
    const int64_t n = job_.n.load(std::memory_order_relaxed), chunk = job_.chunk.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // The next job was being set while this one was read: read it again.
    if (sequence_.load(std::memory_order_relaxed) != s) continue;
    seen = s;
    const auto number = jobNumber(s);
    // The job may be over already; then its slots hold nothing of its number and fn is never called.
    if (fn) work(slot, number, *fn, n, chunk);
  }
}

void ThreadPool::parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn, int piecesPerThread) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  // Several pieces per thread: a thread that shares its core with another
  // program (or a virtual machine's core with its host's) then takes fewer.
  const int count = threads();
  const int64_t maxPieces = std::min<int64_t>(static_cast<int64_t>(count) * std::max(1, piecesPerThread), kPieceMask);
  int64_t pieces = std::min(maxPieces, (n + grain - 1) / grain);
  if (pieces <= 1 || workers_.empty()) {
    fn(0, n);
    return;
  }
  std::lock_guard<std::mutex> call(callMutex_);
  const int64_t chunk = (n + pieces - 1) / pieces;
  pieces = (n + chunk - 1) / chunk;
  const uint64_t s = sequence_.load(std::memory_order_relaxed);
  const uint32_t number = jobNumber(s + 2);
  sequence_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < count; ++i) {
    const auto begin = static_cast<uint64_t>(pieces * i / count), end = static_cast<uint64_t>(pieces * (i + 1) / count);
    slots_[static_cast<size_t>(i)].next.store(slotWord(number, end, begin), std::memory_order_relaxed);
  }
  job_.fn.store(&fn, std::memory_order_relaxed);
  job_.n.store(n, std::memory_order_relaxed);
  job_.chunk.store(chunk, std::memory_order_relaxed);
  expected_ += static_cast<uint64_t>(pieces);
  bool wake;
  {
    // A worker counts itself asleep under the mutex and looks at the
    // sequence there, so either it sees this job or it is counted here.
    std::lock_guard<std::mutex> lock(mutex_);
    sequence_.store(s + 2, std::memory_order_release);
    wake = sleeping_.load(std::memory_order_acquire) > 0;
  }
  // Waking sleepers is a system call; spinning workers need none.
  if (wake) wake_.notify_all();
  work(0, number, fn, n, chunk);
  for (int spins = 0;; ++spins) {
    uint64_t done = 0;
    for (int i = 0; i < count; ++i) done += finished_[static_cast<size_t>(i)].pieces.load(std::memory_order_acquire);
    if (done == expected_) break;
    backOff(spins);
  }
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
