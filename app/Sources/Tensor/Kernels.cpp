/*
 * Detects the processor's vector features, holds the path in force and computes two row-major
 * matrix products by it. Each product tests the routes in order: AVX-512 tiles, then OpenBLAS,
 * then plain loops, with dot products put first for one or two rows of A times B transposed. The
 * path is shared by all threads and read anew at each test, while the feature answers are cached
 * on first use.
 */
#include "Tensor/Kernels.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "Tensor/Kernels+Paths.h"
#include "Tensor/ThreadPool.h"

namespace tensor::kernels {
namespace detail {

std::atomic<Path> currentPath{Path::Fast};

bool detectAvx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  // Fills the feature data the next line reads, which matters if this runs before the runtime's
  // own constructors have.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool detectF16c() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("f16c");
#else
  return false;
#endif
}

bool detectAvx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

void blasSingleThreaded() {
  // OpenBLAS's thread count is a process-wide setting, so one call serves all threads; later calls
  // return at once.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace detail

// A path never grants a missing feature: the helpers also require the processor's own support.
void setPath(Path p) { currentPath.store(p); }
Path path() { return currentPath.load(); }
bool cpuHasAvx2Fma() { static const bool has = detectAvx2(); return has; }
bool cpuHasAvx512() { static const bool has = detectAvx512(); return has; }
bool cpuPrefersBf16Products() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool prefers = [] {
    __builtin_cpu_init();
    return __builtin_cpu_is("amd") && detectAvx512() && detail::cpuHasAvx512Bf16() && detail::cpuHasAvx512Vnni() && !detail::amxUsable();
  }();
  return prefers;
#else
  return false;
#endif
}

// ---------------------------------------------------------------- matrix products

void matmulNT(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t M, int64_t N, int64_t K) {
  if (M <= 0 || N <= 0) return;
  // An empty sum is zero; only N values a row are written, leaving any gap up to ldc alone.
  if (K <= 0) {
    for (int64_t i = 0; i < M; ++i) std::fill(C + i * ldc, C + i * ldc + N, 0.0f);
    return;
  }
  if (fast() && M <= 2) {
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) C[i * ldc + j] = dot(A + i * lda, B + j * ldb, K);
    return;
  }
  if (avx512()) return detail::matmulNTAvx512(A, lda, B, ldb, C, ldc, M, N, K);
  if (fast()) {
    blasSingleThreaded();
    // Beta 0 overwrites C, so it may start uninitialised; sizes and strides must fit an int.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(N), static_cast<int>(K), 1.0f, A,
                static_cast<int>(lda), B, static_cast<int>(ldb), 0.0f, C, static_cast<int>(ldc));
    return;
  }
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < N; ++j) C[i * ldc + j] = dotScalar(A + i * lda, B + j * ldb, K);
}

void matmulNN(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t M, int64_t N, int64_t K) {
  if (M <= 0 || N <= 0) return;
  // K of zero or less skips both fast routes and reaches the loops below, which leave the rows
  // zeroed.
  if (avx512() && K > 0) return detail::matmulNNAvx512(A, lda, B, ldb, C, ldc, M, N, K);
  if (fast() && K > 0) {
    blasSingleThreaded();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(M), static_cast<int>(N), static_cast<int>(K), 1.0f, A,
                static_cast<int>(lda), B, static_cast<int>(ldb), 0.0f, C, static_cast<int>(ldc));
    return;
  }
  for (int64_t i = 0; i < M; ++i) {
    float* c = C + i * ldc;
    std::fill(c, c + N, 0.0f);
    // Adds whole rows of B scaled by A's values: [2, 3] times rows [1, 0] and [4, 5] gives [2, 0],
    // then [14, 15].
    for (int64_t k = 0; k < K; ++k) {
      const float a = A[i * lda + k];
      const float* b = B + k * ldb;
      for (int64_t j = 0; j < N; ++j) c[j] += a * b[j];
    }
  }
}

}  // namespace tensor::kernels
