#pragma once

#include <algorithm>
#include <cstdint>

#include "Tensor/Kernels.h"

// The loop every many-frame product shares, whatever the instruction set:
// groups of `width` frames (a whole strip of kGemmFrames, or half of one)
// against the panel's rows, kTileRows at a time, each tile written (or added)
// into y[t * ldy + r]. The tile functions do the multiplying; `tiles[m - 1]`
// takes m rows: tile(w, ldw, frames, steps, out), out holding m x width.
namespace tensor::kernels::detail {

constexpr int kTileRows = 6;

template <typename Weight, typename Frame>
using TileFn = void (*)(const Weight* w, int64_t ldw, const Frame* frames, int64_t steps, float* out);

// How a tile's sums reach y: out holds m rows of `width` frames; frame f of
// them goes to (or is added into) y[f * ldy .. + m]. The plain form here
// moves them one by one; the wider instruction sets move whole frames.
using TileStoreFn = void (*)(const float* out, int64_t width, int m, int64_t nf, float* y, int64_t ldy, bool accumulate);

inline void storeTile(const float* out, int64_t width, int m, int64_t nf, float* y, int64_t ldy, bool accumulate) {
  for (int64_t f = 0; f < nf; ++f) {
    float* yr = y + f * ldy;
    if (accumulate)
      for (int i = 0; i < m; ++i) yr[i] += out[i * width + f];
    else
      for (int i = 0; i < m; ++i) yr[i] = out[i * width + f];
  }
}

// The loop itself: `tile(r, m, strip, h, out)` fills out (m x Width) with rows
// [r, r + m) against frames [h, h + Width) of the strip, m at most Rows.
template <int64_t Width, typename Tile, int Rows = kTileRows, TileStoreFn Store = storeTile>
void tilesOverFramesWith(const Tile& tile, int64_t rn, int64_t T, float* y, int64_t ldy, bool accumulate) {
  alignas(64) float out[Rows * Width];
  const int64_t strips = (T + kGemmFrames - 1) / kGemmFrames;
  for (int64_t s = 0; s < strips; ++s)
    for (int64_t h = 0; h < kGemmFrames && s * kGemmFrames + h < T; h += Width) {
      const int64_t t0 = s * kGemmFrames + h, nf = std::min<int64_t>(Width, T - t0);
      for (int64_t r = 0; r < rn; r += Rows) {
        const int m = static_cast<int>(std::min<int64_t>(Rows, rn - r));
        tile(r, m, s, h, out);
        Store(out, Width, m, nf, y + t0 * ldy + r, ldy, accumulate);
      }
    }
}

// `packed` points at column `first` of strip 0; `stripSize` elements lie between strips.
template <int64_t Width, typename Weight, typename Frame, int Rows = kTileRows, TileStoreFn Store = storeTile>
void tilesOverFrames(const TileFn<Weight, Frame> (&tiles)[Rows], const Weight* panel, int64_t ldp, int64_t rn, int64_t steps,
                     const Frame* packed, int64_t stripSize, int64_t T, float* y, int64_t ldy, bool accumulate) {
  auto one = [&](int64_t r, int m, int64_t s, int64_t h, float* out) { tiles[m - 1](panel + r * ldp, ldp, packed + s * stripSize + h, steps, out); };
  tilesOverFramesWith<Width, decltype(one), Rows, Store>(one, rn, T, y, ldy, accumulate);
}

}  // namespace tensor::kernels::detail
