#pragma once

#include <atomic>
#include <cstdint>

#include "Tensor/Kernels.h"
#include "Tensor/ThreadPool.h"

// What the dispatcher's files (Kernels.cpp, Kernels+*.cpp) share: the path
// in force, which of the processor's features it lets them take, and the
// helpers every operation falls back on. Inline, as the operations ask them
// row by row.
namespace tensor::kernels {
namespace detail {

extern std::atomic<Path> currentPath;

bool detectAvx2();
bool detectF16c();
bool detectAvx512();

inline bool fast() { return currentPath.load(std::memory_order_relaxed) != Path::Reference; }
inline bool simd() { static const bool has = detectAvx2(); return has && fast(); }
inline bool avx512() {
  static const bool has = detectAvx512() && __builtin_cpu_supports("avx512bw");
  const Path p = currentPath.load(std::memory_order_relaxed);
  return has && (p == Path::Fast || p == Path::Avx512 || p == Path::Avx512Bf16 || p == Path::Avx512Vnni);
}
inline bool f16c() { static const bool has = detectF16c(); return has && simd(); }
inline bool bf16Cpu() {
  static const bool has = detail::cpuHasAvx512Bf16();
  const Path p = currentPath.load(std::memory_order_relaxed);
  return has && (p == Path::Fast || p == Path::Avx512Bf16 || p == Path::Avx512Vnni);
}
inline bool vnniCpu() {
  static const bool has = detectAvx512() && detail::cpuHasAvx512Vnni();
  const Path p = currentPath.load(std::memory_order_relaxed);
  return has && (p == Path::Fast || p == Path::Avx512Vnni);
}

void blasSingleThreaded();

inline float dotScalar(const float* a, const float* b, int64_t n) {
  float s = 0;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

inline float dot(const float* a, const float* b, int64_t n) { return simd() ? detail::dotAvx2(a, b, n) : dotScalar(a, b, n); }

inline ThreadPool& pool() { return ThreadPool::shared(); }

}  // namespace detail

using detail::avx512;
using detail::bf16Cpu;
using detail::blasSingleThreaded;
using detail::currentPath;
using detail::detectAvx2;
using detail::detectAvx512;
using detail::detectF16c;
using detail::dot;
using detail::dotScalar;
using detail::f16c;
using detail::fast;
using detail::pool;
using detail::simd;
using detail::vnniCpu;

}  // namespace tensor::kernels
