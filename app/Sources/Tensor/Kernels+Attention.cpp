#include "Tensor/Kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Tensor/Kernels+Paths.h"
#include "Tensor/ThreadPool.h"

namespace tensor::kernels {

// ---------------------------------------------------------------- softmax, attention

void softmaxRows(float* x, int64_t rows, int64_t n) {
  for (int64_t r = 0; r < rows; ++r) {
    float* p = x + r * n;
    if (simd()) {
      detail::softmaxRowAvx2(p, n);
      continue;
    }
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) m = std::max(m, p[i]);
    float s = 0;
    for (int64_t i = 0; i < n; ++i) { p[i] = std::exp(p[i] - m); s += p[i]; }
    const float inv = 1.0f / s;
    for (int64_t i = 0; i < n; ++i) p[i] *= inv;
  }
}

void attention(const float* q, int64_t ldq, const float* k, int64_t ldk, const float* v, int64_t ldv,
               int64_t Tq, int64_t Tk, int64_t heads, int64_t hd, float scale, const float* mask,
               float* out, int64_t ldo) {
  attention(q, ldq, k, ldk, hd, v, ldv, hd, Tq, Tk, heads, hd, scale, mask, out, ldo);
}

void attention(const float* q, int64_t ldq, const float* k, int64_t ldk, int64_t kHead, const float* v, int64_t ldv, int64_t vHead,
               int64_t Tq, int64_t Tk, int64_t heads, int64_t hd, float scale, const float* mask, float* out, int64_t ldo) {
  if (Tq == 1 && simd()) {
    // A decoding step: its keys and values come from memory (the weights
    // streamed between two steps push them out of the caches), so even a
    // short memory is read by all threads at once, a head each.
    auto row = [&](int64_t hb, int64_t he) {
      thread_local std::vector<float> scores;
      scores.resize(static_cast<size_t>(Tk));
      const bool wide = avx512();
      for (int64_t h = hb; h < he; ++h)
        if (!wide || !detail::attendRowAvx512(q + h * hd, k + h * kHead, ldk, v + h * vHead, ldv, Tk, hd, scale, mask, scores.data(), out + h * hd))
          detail::attendRowAvx2(q + h * hd, k + h * kHead, ldk, v + h * vHead, ldv, Tk, hd, scale, mask, scores.data(), out + h * hd);
    };
    if (Tk * hd * heads >= (1 << 14)) pool().parallelFor(heads, 1, row);
    else row(0, heads);
    return;
  }
  auto head = [&](int64_t hb, int64_t he) {
    std::vector<float> s(static_cast<size_t>(Tq * Tk));
    for (int64_t h = hb; h < he; ++h) {
      matmulNT(q + h * hd, ldq, k + h * kHead, ldk, s.data(), Tk, Tq, Tk, hd);
      for (int64_t i = 0; i < Tq * Tk; ++i) s[static_cast<size_t>(i)] = s[static_cast<size_t>(i)] * scale + (mask ? mask[i] : 0.0f);
      softmaxRows(s.data(), Tq, Tk);
      matmulNN(s.data(), Tk, v + h * vHead, ldv, out + h * hd, ldo, Tq, hd, Tk);
    }
  };
  // One query row (decoding) is too little work to hand out.
  if (fast() && Tq * Tk * hd * heads >= (1 << 18)) pool().parallelFor(heads, 1, head);
  else head(0, heads);
}

}  // namespace tensor::kernels
