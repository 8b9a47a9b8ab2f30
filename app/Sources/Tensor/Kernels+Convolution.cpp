/*
 * Convolves channels-last data, with weights given as [Cout][kH][kW][Cin / groups]. conv2d tries
 * the special cases first, pointwise and then depthwise, before it reorders the weights for the
 * AVX2 kernel or the general loop. Threads split the output by position, and each position is
 * written from start to end within one range, so they share no output. Padding is not stored:
 * kernel taps that fall outside the input are skipped.
 */
#include "Tensor/Kernels.h"

#include <vector>

#include "Tensor/Kernels+Paths.h"
#include "Tensor/ThreadPool.h"

namespace tensor::kernels {

// ---------------------------------------------------------------- convolutions

int64_t convOutSize(int64_t n, int64_t k, int64_t stride, int64_t pad) {
  // For n 10, k 3, stride 2 and pad 1 the span is 9, giving 9 / 2 + 1 = 5 positions. The negative
  // case needs its own test because integer division rounds towards zero: -1 / 2 + 1 would report
  // one position.
  const int64_t span = n + 2 * pad - k;
  return span < 0 ? 0 : span / stride + 1;
}

void conv2d(const float* x, int64_t H, int64_t W, int64_t Cin, const float* w, const float* bias, int64_t Cout,
            int64_t kH, int64_t kW, int64_t sH, int64_t sW, int64_t pH, int64_t pW, int64_t groups, float* y) {
  const int64_t Ho = convOutSize(H, kH, sH, pH), Wo = convOutSize(W, kW, sW, pW);
  // The groups must divide both Cin and Cout, as the remainder would be lost here.
  const int64_t cinG = Cin / groups, coutG = Cout / groups;
  if (Ho == 0 || Wo == 0) return;
  // Pointwise: one matrix product.
  if (fast() && kH == 1 && kW == 1 && sH == 1 && sW == 1 && pH == 0 && pW == 0 && groups == 1) {
    const int64_t P = H * W;
    pool().parallelFor(P, 64, [&](int64_t b, int64_t e) {
      // With a 1×1 kernel each row of w holds one output channel's Cin weights, so positions times
      // w transposed is the whole convolution.
      matmulNT(x + b * Cin, Cin, w, Cin, y + b * Cout, Cout, e - b, Cout, Cin);
      if (bias)
        for (int64_t p = b; p < e; ++p)
          for (int64_t c = 0; c < Cout; ++c) y[p * Cout + c] += bias[c];
    });
    return;
  }
  // Depthwise: one filter per channel, the inner loop over channels.
  if (cinG == 1 && coutG == 1) {
    const int64_t C = Cout, taps = kH * kW;
    // Reorders the weights from [channel][tap] to [tap][channel], so the innermost loop reads
    // input, weights and output contiguously across channels.
    std::vector<float> wd(static_cast<size_t>(taps * C));
    for (int64_t c = 0; c < C; ++c)
      for (int64_t t = 0; t < taps; ++t) wd[static_cast<size_t>(t * C + c)] = w[c * taps + t];
    auto rowsDw = [&](int64_t b, int64_t e) {
      for (int64_t pos = b; pos < e; ++pos) {
        const int64_t oy = pos / Wo, ox = pos % Wo;
        float* o = y + (oy * Wo + ox) * C;
        for (int64_t c = 0; c < C; ++c) o[c] = bias ? bias[c] : 0.0f;
        for (int64_t ky = 0; ky < kH; ++ky) {
          // Row of the input under this tap. With stride 2 and pad 1, output row 0 starts at -1,
          // which is zero padding and adds nothing, so it is skipped.
          const int64_t iy = oy * sH - pH + ky;
          if (iy < 0 || iy >= H) continue;
          for (int64_t kx = 0; kx < kW; ++kx) {
            const int64_t ix = ox * sW - pW + kx;
            if (ix < 0 || ix >= W) continue;
            const float* in = x + (iy * W + ix) * C;
            const float* wr = wd.data() + (ky * kW + kx) * C;
            for (int64_t c = 0; c < C; ++c) o[c] += in[c] * wr[c];
          }
        }
      }
    };
    // By output position, not row: a 1-D convolution has a single row.
    if (fast()) pool().parallelFor(Ho * Wo, 4, rowsDw);
    else rowsDw(0, Ho * Wo);
    return;
  }
  // Weights reordered to [group][ky][kx][ci][co-in-group] so the inner loop runs over output channels.
  std::vector<float> wt(static_cast<size_t>(Cout * kH * kW * cinG));
  for (int64_t co = 0; co < Cout; ++co) {
    // With Cout 4 and 2 groups, output channel 3 is channel 1 of group 1.
    const int64_t g = co / coutG, cog = co % coutG;
    for (int64_t ky = 0; ky < kH; ++ky)
      for (int64_t kx = 0; kx < kW; ++kx)
        for (int64_t ci = 0; ci < cinG; ++ci)
          wt[static_cast<size_t>((((g * kH + ky) * kW + kx) * cinG + ci) * coutG + cog)] = w[((co * kH + ky) * kW + kx) * cinG + ci];
  }
  // An AVX2 register holds eight floats, so this path takes channel counts that fill whole
  // registers, in a single group. Other shapes go to the loop below, which reads the same
  // reordered weights.
  if (simd() && groups == 1 && Cout % 8 == 0) {
    pool().parallelFor(Ho * Wo, 4, [&](int64_t b, int64_t e) {
      detail::convPositionsAvx2(x, H, W, Cin, wt.data(), bias, Cout, kH, kW, sH, sW, pH, pW, Wo, b, e, y);
    });
    return;
  }
  auto rows = [&](int64_t b, int64_t e) {
    for (int64_t pos = b; pos < e; ++pos) {
      // Splits the flat position into row and column: with Wo 5, position 7 is row 1, column 2.
      const int64_t oy = pos / Wo, ox = pos % Wo;
      float* o = y + (oy * Wo + ox) * Cout;
      for (int64_t c = 0; c < Cout; ++c) o[c] = bias ? bias[c] : 0.0f;
      for (int64_t ky = 0; ky < kH; ++ky) {
        const int64_t iy = oy * sH - pH + ky;
        if (iy < 0 || iy >= H) continue;
        for (int64_t kx = 0; kx < kW; ++kx) {
          const int64_t ix = ox * sW - pW + kx;
          if (ix < 0 || ix >= W) continue;
          const float* in = x + (iy * W + ix) * Cin;
          for (int64_t g = 0; g < groups; ++g) {
            float* og = o + g * coutG;
            for (int64_t ci = 0; ci < cinG; ++ci) {
              // One input value is spread over its group's output channels; a group reads only its
              // own cinG inputs and writes only its own coutG outputs.
              const float v = in[g * cinG + ci];
              const float* wr = wt.data() + (((g * kH + ky) * kW + kx) * cinG + ci) * coutG;
              for (int64_t c = 0; c < coutG; ++c) og[c] += v * wr[c];
            }
          }
        }
      }
    }
  };
  if (fast()) pool().parallelFor(Ho * Wo, 4, rows);
  else rows(0, Ho * Wo);
}

// Time takes the place of width, so x is [T, Cin] and w is [Cout][K][Cin / groups]. Stride and
// padding apply to time alone, and the output has a single row, so y is [time, Cout].
void conv1d(const float* x, int64_t T, int64_t Cin, const float* w, const float* bias, int64_t Cout, int64_t K,
            int64_t stride, int64_t pad, int64_t groups, float* y) {
  // A 1-D convolution is a 2-D one of height one.
  conv2d(x, 1, T, Cin, w, bias, Cout, 1, K, 1, stride, 0, pad, groups, y);
}

}  // namespace tensor::kernels
