#pragma once

#include <cstdint>

#include "Tensor/Kernels.h"

// Many-frame products of packed affine weights on AVX2 without AVX-512: the
// frames rounded to the one 8-bit code a value of roundsToInt8Blocks, held
// as 16 bits, and the weights' own 4- or 8-bit codes widened to 16 bits.
// _mm256_madd_epi16 multiplies them exactly with 32-bit sums.
namespace tensor::kernels::detail {

// Group sizes the packing takes: multiples of kInt8Block, whole groups in every 256 columns.
bool avx2Int8Groups(int groupSize);
// Words of `packed` for T frames of K columns: per strip of kGemmFrames, for
// each half of its frames, one word per column pair and frame (two 16-bit
// codes, the lower column in the low half), then per strip the scale of
// every block and frame, and the sum of the rounded values of every group and frame.
int64_t int16FrameWords(int64_t T, int64_t K, int groupSize);
// Rounds whole groups of columns [k0, k1) of one strip into `packed`.
void packFramesInt16Avx2(const float* x, int64_t T, int64_t K, int groupSize, int64_t strip, int64_t k0, int64_t k1,
                         uint32_t* packed);
// `count` packed affine rows' codes (4 or 8 bits), `cols` each, as 16-bit values into out [count, cols].
void affineCodesRows16Avx2(const uint32_t* words, int64_t wordsPerRow, int bits, int64_t cols, int64_t count, uint16_t* out,
                           int64_t prefetchWords);
// Whether the processor has AVX-VNNI (AVX2's multiply-and-add in one instruction).
bool cpuHasAvxVnni();
// y[t * ldy + r] (+)= the product of frame t with the panel's row r (rn rows of
// codes, row stride ldp, columns [k0, k0 + kc) of whole groups) and their group
// scales and biases (row stride groupsPerRow, from group k0 / groupSize on).
// Only without AVX-VNNI: with it 8-bit codes take the frames' bytes.
void panelTimesFramesInt16Avx2(const uint16_t* panel, int64_t ldp, int64_t rn, int64_t kc, Groups sb, int64_t groupsPerRow,
                               int groupSize, const uint32_t* packed, int64_t K, int64_t k0, int64_t T, float* y, int64_t ldy,
                               bool accumulate);

// The same against frames in one byte a code, as packFramesInt8 lays them
// out (packFramesInt8Avx2 rounds them alike), and a panel of the weights'
// codes as bytes (packFramesInt8's panel): 4-bit codes with maddubs, whose
// pairs stay within 16 bits, and with `vnni` (only where cpuHasAvxVnni) 4-
// and 8-bit codes with AVX-VNNI's byte products.
void packFramesInt8Avx2(const float* x, int64_t T, int64_t K, int groupSize, int64_t strip, int64_t k0, int64_t k1, uint32_t* packed);
void panelTimesFramesInt8Avx2(const uint8_t* panel, int64_t ldp, int64_t rn, int64_t kc, Groups sb, int64_t groupsPerRow, int groupSize,
                              const uint32_t* packed, int64_t K, int64_t k0, int64_t T, float* y, int64_t ldy, bool accumulate, bool vnni);

// Decoding's one input on AVX2 (group sizes a multiple of 64): as
// roundRowInt8, with the same codes, scales and sums, but for 4-bit rows
// every 64 codes as their 32 even ones, then their 32 odd ones; then the dot
// products of `rows` packed rows with it, as affineRowsDotInt8. `vnni` (only
// where cpuHasAvxVnni) multiplies with AVX-VNNI, with the same float steps
// after the integer sums as without it; without it, 4-bit rows in
// groups of 64 or 128 only.
void roundRowInt8Avx2(const float* x, int64_t cols, int groupSize, bool nibbleOrder, int8_t* coarse, int8_t* fine, float* fineScales,
                      float* sums);
void affineRowsDotInt8Avx2(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow, int64_t rows, int bits,
                           int groupSize, int64_t cols, const int8_t* coarse, const int8_t* fine, const float* fineScales,
                           const float* sums, float* out, bool vnni);

// Decoding's one input against 8-bit rows on AVX2 without AVX-VNNI (groups of
// 64 or 128): the input rounded as roundRowInt8 does, each value held as the
// one 16-bit code 254 a + b, with the same fine scales and sums; then the dot
// products of `rows` packed rows with it, as affineRowsDotInt8.
void roundRowInt16Avx2(const float* x, int64_t cols, int groupSize, int16_t* codes, float* fineScales, float* sums);
void affine8RowsDotInt16Avx2(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow, int64_t rows, int groupSize,
                             int64_t cols, const int16_t* codes, const float* fineScales, const float* sums, float* out);

}  // namespace tensor::kernels::detail
