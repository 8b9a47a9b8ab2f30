#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <span>

#include "Tensor/Quant.h"

// The operations the speech models need, on contiguous f32 buffers, batch one.
// Each has a portable scalar reference; the default path uses the thread pool,
// our own AVX2/FMA or AVX-512 code where the processor has it (and, with
// AVX-512 VNNI, 8-bit integer products for packed weights, or with AVX-512
// BF16 bf16 products for them against many inputs, and on AMD's processors
// for bf16 weights too; with AMX, bf16 products on the tile unit for packed
// and bf16 weights against many inputs), and OpenBLAS for attention without
// AVX-512 and for everything on processors without AVX2.
// Tests switch between the paths and compare.
namespace tensor::kernels {

// Fast takes the best the processor has (AVX-512 and its 8-bit integer or
// bf16 products where present); Avx512Bf16 stops short of the integer
// products, Avx512 of the bf16 ones too, Avx2 at AVX2/FMA; Avx2Vnni is Avx2
// with AVX-VNNI's integer products where the processor has them. Avx512Vnni
// is Fast without the tile unit.
enum class Path { Reference, Fast, Avx2, Avx512, Avx512Bf16, Avx2Vnni, Avx512Vnni };
void setPath(Path path);
Path path();
bool cpuHasAvx2Fma();
bool cpuHasAvx512();
// Whether Fast multiplies many inputs against bf16 weights as bf16 pairs
// read where they lie rather than widened to floats: on AMD's processors with
// AVX-512 BF16 and VNNI (and no tile unit), whose bf16 products run at the
// rate of their byte products.
bool cpuPrefersBf16Products();

// Whether linear() with T inputs on the current path rounds the (dequantised)
// weights and the inputs to bf16 before multiplying, with f32 sums: many inputs
// against packed affine weights, on processors with AVX-512 BF16 where the
// 8-bit integer products are not taken (roundsToInt8Blocks); against
// bf16 weights with an even number of columns, on the bf16 path and where Fast
// prefers bf16 products (cpuPrefersBf16Products); or against bf16 or packed
// affine weights whose sides (and the slice's ends) are multiples of 32, on
// processors with AMX.
bool roundsToBf16(const QuantWeight& W, int64_t T);
// Whether it rounds the inputs to two signed 8-bit codes each instead (up to
// 8 inputs (a decoding step's one, a short prompt's few): with AVX-512 VNNI
// where the group size is a multiple of 64, with AVX2 alone decoding's one
// input), which the weights' own codes multiply: every input's every group of
// W's columns takes the scale s = m / 127 (m its largest magnitude, all in
// float), code a = the nearest integer (ties to even) of x * (127 / m), then
// code b the same of (x - a * s, with one rounding) * ((127 / m) * 254), and
// the value a * s + b * (s / 254).
bool roundsToInt8(const QuantWeight& W, int64_t T);
// Whether it rounds the inputs to one signed 8-bit code each instead, in
// blocks of kInt8Block columns: many inputs against packed affine weights
// with AVX-512 VNNI (where the tile unit does not take them) or AVX2, group
// sizes a multiple of 32 that divide 256. Each input's every block takes the
// scale s = m / 127 (m its largest magnitude, in float), code a = the nearest
// integer (ties to even) of x * (127 / m), and the value a * s. One code a
// value takes half the integer products of two.
constexpr int64_t kInt8Block = 32;
bool roundsToInt8Blocks(const QuantWeight& W, int64_t T);

// y[t, r] = sum_i x[t, i] * W[rowBegin + r, i] + bias[rowBegin + r] for r < rowEnd - rowBegin.
// x is [T, W.cols]; y is [T, rowEnd - rowBegin] (ldy = rowEnd - rowBegin). rowEnd < 0 means W.rows.
void linear(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y,
            int64_t rowBegin = 0, int64_t rowEnd = -1);
// y_i = x W_i^T + bias_i (each as linear gives it) for matrices of one input
// width: where all take few inputs the same way (one format), their rows go
// to the threads in one job, as one matrix's would (a decoding step's query,
// key and value were three hand-offs, each ending in a wait for the slowest).
struct Product {
  const QuantWeight* W;
  const float* bias;  // may be null
  float* y;           // [T, W->rows]
};
void linearSeveral(const float* x, int64_t T, std::span<const Product> products);
// y = silu(x W^T + bias), as linear then silu give it. For many inputs (on
// the tile unit or the AVX2 panels) each thread applies silu to the outputs
// it has just written, while they are in its cache, instead of a second pass
// over the whole of y.
void linearThenSilu(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y);

// out[i] = W row ids[i] (dequantised), out is [count, W.cols].
void embedding(const QuantWeight& W, const int32_t* ids, int64_t count, float* out);

// Row-wise layer normalisation over D with weight and bias (either may be null).
void layerNorm(const float* x, int64_t T, int64_t D, const float* weight, const float* bias, float eps, float* y);
// x += s * r, then y = layerNorm(x), row by row in one pass (y may be x): a
// residual sum and the normalisation after it, as addScaled and layerNorm give them.
void addScaledLayerNorm(float* x, const float* r, float s, int64_t T, int64_t D, const float* weight, const float* bias, float eps,
                        float* y);

// y = x * scale[c] + shift[c] over the channel axis (a folded batch normalisation).
void channelAffine(float* x, int64_t T, int64_t C, const float* scale, const float* shift);

// Channels-last 2-D convolution, batch one: x [H, W, Cin], w [Cout, kH, kW, Cin/groups], y [Ho, Wo, Cout].
void conv2d(const float* x, int64_t H, int64_t W, int64_t Cin, const float* w, const float* bias, int64_t Cout,
            int64_t kH, int64_t kW, int64_t sH, int64_t sW, int64_t pH, int64_t pW, int64_t groups, float* y);
int64_t convOutSize(int64_t n, int64_t k, int64_t stride, int64_t pad);

// Channels-last 1-D convolution, batch one: x [T, Cin], w [Cout, K, Cin/groups], y [To, Cout].
void conv1d(const float* x, int64_t T, int64_t Cin, const float* w, const float* bias, int64_t Cout, int64_t K,
            int64_t stride, int64_t pad, int64_t groups, float* y);

void softmaxRows(float* x, int64_t rows, int64_t n);

// Multi-head attention over row-major [T, heads*hd] layouts with row strides:
// out[t, h] = softmax(q_h k_h^T * scale + mask) v_h. mask (optional) is an additive [Tq, Tk].
void attention(const float* q, int64_t ldq, const float* k, int64_t ldk, const float* v, int64_t ldv,
               int64_t Tq, int64_t Tk, int64_t heads, int64_t hd, float scale, const float* mask,
               float* out, int64_t ldo);
// The same with each head's keys and values where they lie: key j of head h
// at k + h * kHead + j * ldk (value likewise), so heads may be stored one
// after another ([heads, Tk, hd]: kHead = Tk * hd, ldk = hd).
void attention(const float* q, int64_t ldq, const float* k, int64_t ldk, int64_t kHead, const float* v, int64_t ldv, int64_t vHead,
               int64_t Tq, int64_t Tk, int64_t heads, int64_t hd, float scale, const float* mask, float* out, int64_t ldo);

void relu(float* x, int64_t n);
void gelu(float* x, int64_t n);     // exact: 0.5 x (1 + erf(x / sqrt 2))
void silu(float* x, int64_t n);
void sigmoid(float* x, int64_t n);
// Gated linear unit over rows of 2D: y[t, c] = x[t, c] * sigmoid(x[t, D + c]).
void glu(const float* x, int64_t T, int64_t D, float* y);
void add(float* x, const float* y, int64_t n);                 // x += y
void addScaled(float* x, const float* y, float s, int64_t n);  // x += s * y

// Row-major matrix products: C[M,N] = A[M,K] * B^T (B is [N,K]) or A * B (B is [K,N]).
void matmulNT(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t M, int64_t N, int64_t K);
void matmulNN(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t M, int64_t N, int64_t K);

namespace detail {
// The rows of several matrices (counts[i] rows of matrix i) handed to the
// threads in one job, as one matrix's would be: rows(i, b, e) runs rows [b, e) of matrix i.
void forRowsOf(std::span<const int64_t> counts, const std::function<void(size_t, int64_t, int64_t)>& rows);
// A piece of a packed matrix's group scales and biases: those the checkpoint
// stores as bf16 are read where they lie, others from their f32 copies (or,
// for the kernels that take them, float16 ones where they lie as well).
struct Groups {
  const void* scales = nullptr;
  const void* biases = nullptr;
  bool bf16 = false;
  bool f16 = false;
  static float fromBf16(uint16_t b) {
    const uint32_t bits = static_cast<uint32_t>(b) << 16;
    float f;
    __builtin_memcpy(&f, &bits, sizeof f);
    return f;
  }
  float value(const void* values, int64_t g) const {
    if (f16) return halfToFloat(static_cast<const uint16_t*>(values)[g]);
    return bf16 ? fromBf16(static_cast<const uint16_t*>(values)[g]) : static_cast<const float*>(values)[g];
  }
  float scale(int64_t g) const { return value(scales, g); }
  float bias(int64_t g) const { return value(biases, g); }
  Groups operator+(int64_t offset) const {
    const int64_t bytes = offset * (bf16 || f16 ? 2 : 4);
    return {static_cast<const char*>(scales) + bytes, static_cast<const char*>(biases) + bytes, bf16, f16};
  }
};
// The whole matrix's groups (affine weights; prepared unless stored as bf16).
Groups groupsOf(const QuantWeight& W);
// The same with float16 scales and biases where they lie, as the AVX-512
// integer rows read them: a decoding step then streams two bytes a group's
// value, not the four of their f32 copies (for 4-bit rows in groups of 64,
// a tenth of all it reads).
Groups halfGroupsOf(const QuantWeight& W);
// Affine 4- or 8-bit weights whose groups the fast kernels can read.
bool affineFastPath(const QuantWeight& W);
// How many rows ahead of those it multiplies a thread fetches the rows a
// decoding step streams from memory (weight rows, a head's keys and values):
// one thread alone reaches about half of what a core can fetch otherwise,
// the processor's own fetching not running that far ahead of several rows.
constexpr int64_t kRowsAhead = 8;
// The 8-bit integer rows also ask for the rows this far ahead to come to the
// second-level cache: its queue holds several times the misses the first
// level's does, and with two or four threads each core's own fetching is
// what bounds a step (about a third faster then, measured).
constexpr int64_t kRowsFar = 4 * kRowsAhead;
// The line at `at` of the rows kRowsAhead (to the first-level cache) and
// kRowsFar (to the second-level one) rows of rowBytes further on.
inline void fetchRowsAhead(const void* at, int64_t rowBytes) {
  __builtin_prefetch(static_cast<const char*>(at) + kRowsAhead * rowBytes, 0, 3);
  __builtin_prefetch(static_cast<const char*>(at) + kRowsFar * rowBytes, 0, 2);
}

// AVX2/FMA pieces, defined only where the compiler can target them.
float dotAvx2(const float* a, const float* b, int64_t n);
// Dot products of one packed affine row against `T` inputs: out[t] = sum q*s+b times x[t].
void affineRowDotAvx2(const uint32_t* words, Groups sb, int bits, int groupSize,
                      int64_t cols, const float* x, int64_t ldx, int64_t T, float* out, int64_t ldo);
void expInPlaceAvx2(float* x, int64_t n);
void affine4RowDotPermutedAvx512(const uint32_t* words, Groups sb, int groupSize, int64_t cols,
                                 const float* xperm, const float* xsum, int64_t T, float* out, int64_t ldo);
void affine8RowDotAvx512(const uint32_t* words, Groups sb, int groupSize, int64_t cols,
                         const float* x, const float* xsum, int64_t T, float* out, int64_t ldo);
void bf16ToFloatAvx2(const uint16_t* in, int64_t n, float* out);
void halfToFloatF16c(const uint16_t* in, int64_t n, float* out);  // needs F16C as well
// 4-bit rows against inputs reordered by permuteForNibbles, with per-group input sums.
void permuteForNibbles(const float* x, int64_t cols, float* out);
void affine4RowDotPermutedAvx2(const uint32_t* words, Groups sb, int groupSize, int64_t cols,
                               const float* xperm, const float* xsum, int64_t T, float* out, int64_t ldo);
void affineDequantRowsAvx2(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow,
                           int bits, int groupSize, int64_t cols, int64_t count, float* out, int64_t prefetchWords);
void siluAvx2(float* x, int64_t n);
// As finishRowsAvx512 (below), eight sums at a time, each to the value siluAvx2 gives.
void finishRowsAvx2(const float* from, int64_t ldf, int64_t T, int64_t rn, const float* bias, bool silu, float* y, int64_t ldy);
void sigmoidAvx2(float* x, int64_t n);
void gluRowAvx2(const float* a, const float* gate, int64_t n, float* out);  // out = a * sigmoid(gate)
void layerNormRowAvx2(const float* r, int64_t n, const float* weight, const float* bias, float eps, float* o);
void softmaxRowAvx2(float* x, int64_t n);
// Output positions [begin, end) of a one-group channels-last 2-D convolution
// (as conv2d takes it), with the weights as [kH][kW][Cin][Cout] and Cout a
// multiple of 8: each position's output channels stay in registers, 64 at a
// time, over all its taps and input channels.
void convPositionsAvx2(const float* x, int64_t H, int64_t W, int64_t Cin, const float* wt, const float* bias, int64_t Cout, int64_t kH,
                       int64_t kW, int64_t sH, int64_t sW, int64_t pH, int64_t pW, int64_t Wo, int64_t begin, int64_t end, float* y);
// One query row against Tk keys of one head (key j at k + j * ldk, value at
// v + j * ldv, hd wide): out = softmax(q k^T * scale + mask) v, with `scores`
// room for Tk values.
void attendRowAvx2(const float* q, const float* k, int64_t ldk, const float* v, int64_t ldv, int64_t Tk, int64_t hd, float scale,
                   const float* mask, float* scores, float* out);
// The same on AVX-512, the query and the output row in registers: false
// (nothing done) for a head wider than 128 or no keys.
bool attendRowAvx512(const float* q, const float* k, int64_t ldk, const float* v, int64_t ldv, int64_t Tk, int64_t hd, float scale,
                     const float* mask, float* scores, float* out);
// Many-frame products on AVX-512: the frames x [T, K] reordered into strips of
// kGemmFrames (packFrames does one strip's columns [k0, k1), zero-padded), then, for the columns
// [k0, k0 + kc) held by a panel of rn rows (row stride ldp),
// y[t * ldy + r] (+)= sum_k x[t, k0 + k] * panel[r * ldp + k] for r < rn.
constexpr int64_t kGemmFrames = 32;
void packFrames(const float* x, int64_t T, int64_t K, int64_t strip, int64_t k0, int64_t k1, float* packed);
void panelTimesFramesAvx512(const float* panel, int64_t ldp, int64_t rn, int64_t kc, const float* packed, int64_t K, int64_t k0,
                            int64_t T, float* y, int64_t ldy, bool accumulate);
// C [M, N] = A [M, K] times B transposed (B [N, K]), and A times B (B [K, N]), on AVX-512's tiles.
void matmulNTAvx512(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t M, int64_t N, int64_t K);
void matmulNNAvx512(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t M, int64_t N, int64_t K);
// A tile's m x width sums into y frame by frame (see tilesOverFramesWith), on AVX2 and AVX-512.
void storeTileAvx512(const float* out, int64_t width, int m, int64_t nf, float* y, int64_t ldy, bool accumulate);
void storeTileAvx2(const float* out, int64_t width, int m, int64_t nf, float* y, int64_t ldy, bool accumulate);
// One strip's sums of the panel's rows (columns [0, kc)) against its frames
// (nf of them, packed [kc][kGemmFrames]), left as they come: sums [rn][kGemmFrames].
// The panel's rows lie ldp apart, or, with ldp kRowsInSixes, six at a time
// column by column: rows [r, r + m) (m = 6 but at the end) at panel + r * kc, [kc][m].
constexpr int64_t kRowsInSixes = 0;
void panelTimesStripSumsAvx2(const float* panel, int64_t ldp, int64_t rn, int64_t kc, const float* strip, int64_t nf, float* sums);
// As panelTimesFramesAvx512 for the frames of strips [s0, s1) alone.
void panelTimesStripsAvx2(const float* panel, int64_t ldp, int64_t rn, int64_t kc, const float* packed, int64_t K, int64_t k0, int64_t s0,
                          int64_t s1, int64_t T, float* y, int64_t ldy, bool accumulate);
// A block's staged sums [T, rn] (row stride ldf) into y (row stride ldy), with
// bias[r] added and silu applied where asked.
void finishRowsAvx512(const float* from, int64_t ldf, int64_t T, int64_t rn, const float* bias, bool silu, float* y, int64_t ldy);
// `count` packed affine rows, `cols` weights each, into out [count, cols]; the
// row `prefetchWords` words further on is fetched into cache on the way (0: none).
void affineDequantRowsAvx512(const uint32_t* words, int64_t wordsPerRow, Groups sb,
                             int64_t groupsPerRow, int bits, int groupSize, int64_t cols, int64_t count, float* out,
                             int64_t prefetchWords);
// The same with bf16 pairs (processors with AVX-512 BF16; K and kc even):
// frames as one word per frame and column pair (packFramesBf16 does pairs
// [p0, p1) of one strip, frame t's K values from x + t * ldx), dequantised
// rows as bf16.
bool cpuHasAvx512Bf16();
void packFramesBf16(const float* x, int64_t ldx, int64_t T, int64_t K, int64_t strip, int64_t p0, int64_t p1, uint32_t* packed);
void affineDequantRowsBf16(const uint32_t* words, int64_t wordsPerRow, Groups sb,
                           int64_t groupsPerRow, int bits, int groupSize, int64_t cols, int64_t count, uint16_t* out,
                           int64_t prefetchWords);
void panelTimesFramesBf16(const uint16_t* panel, int64_t ldp, int64_t rn, int64_t kc, const uint32_t* packed, int64_t K,
                          int64_t k0, int64_t T, float* y, int64_t ldy, bool accumulate);
// The panel's rn rows (pairs column pairs each) against one strip of
// kGemmFrames frames as packFramesBf16 lays them out, the sums row by row:
// out[r * kGemmFrames + f], not moved into frame order.
void panelTimesStripBf16(const uint16_t* panel, int64_t ldp, int64_t rn, int64_t pairs, const uint32_t* strip, float* out);
// The same in 8-bit integers (processors with AVX-512 VNNI; group sizes a
// multiple of 32 that divide 256): packFramesInt8 rounds whole groups of
// columns [k0, k1) of one strip (see roundsToInt8Blocks) into the `packed`
// words (int8FrameWords of them for all strips): per strip the code of every
// frame, one word per frame and four columns, then per strip the scale of
// every block and frame, and the sum of the rounded values of every group
// and frame. The panel holds the weights' codes as bytes (rn rows, row stride
// ldp, columns [k0, k0 + kc) of whole groups) with their group scales and
// biases (row stride groupsPerRow, from group k0 / groupSize on).
bool cpuHasAvx512Vnni();
int64_t int8FrameWords(int64_t T, int64_t K, int groupSize);
void packFramesInt8(const float* x, int64_t T, int64_t K, int groupSize, int64_t strip, int64_t k0, int64_t k1, uint32_t* packed);
// One input for the decoding rows (group sizes a multiple of 64): both codes of
// every value, in the weights' order (for 4-bit rows every 128 codes as their
// 64 even ones, then their 64 odd ones, and a last 64 as their 32 even ones,
// then their 32 odd ones), per group the finer scale (s / 254)
// and the sum of the rounded values; then the dot products of packed rows with it.
void roundRowInt8(const float* x, int64_t cols, int groupSize, bool nibbleOrder, int8_t* coarse, int8_t* fine, float* fineScales,
                  float* sums);
// `rows` consecutive packed rows (wordsPerRow words each, their groups
// groupsPerRow apart from `sb` on) against that input, into out[0, rows).
void affineRowsDotInt8(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow, int64_t rows, int bits,
                       int groupSize, int64_t cols, const int8_t* coarse, const int8_t* fine, const float* fineScales,
                       const float* sums, float* out);
// The same for several inputs, each rounded by roundRowInt8 (input i's codes
// i * cols on, its fine scales and sums i * groups on), into
// out[i * ldo + r] for r < rows.
void affineRowsDotInputsInt8(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow, int64_t rows, int bits,
                             int groupSize, int64_t cols, int64_t inputs, const int8_t* coarse, const int8_t* fine,
                             const float* fineScales, const float* sums, float* out, int64_t ldo);
// `count` rows of packed 4-bit codes, `cols` each, as one byte per code.
void affine4CodesRows(const uint32_t* words, int64_t wordsPerRow, int64_t cols, int64_t count, uint8_t* out, int64_t prefetchWords);
void panelTimesFramesInt8(const uint8_t* panel, int64_t ldp, int64_t rn, int64_t kc, Groups sb,
                          int64_t groupsPerRow, int groupSize, const uint32_t* packed, int64_t K, int64_t k0, int64_t T, float* y,
                          int64_t ldy, bool accumulate);
// Room for tiles' rows that start on a cache line: a tile load whose 64-byte
// rows straddle two lines takes about three times as long.
class LineAligned {
 public:
  LineAligned() = default;
  LineAligned(const LineAligned&) = delete;
  LineAligned& operator=(const LineAligned&) = delete;
  ~LineAligned() { std::free(data_); }
  uint16_t* reserve(size_t count) {
    if (count > size_) {
      std::free(data_);
      data_ = static_cast<uint16_t*>(std::aligned_alloc(64, (count * sizeof(uint16_t) + 63) / 64 * 64));
      size_ = data_ ? count : 0;
      if (!data_) throw std::bad_alloc();
    }
    return data_;
  }

 private:
  uint16_t* data_ = nullptr;
  size_t size_ = 0;
};
// The AMX tile unit (processors with AMX-BF16 whose kernel grants the tile
// state): amxUsable says whether it is there; configureTiles sets the calling
// thread's tiles to 16 rows of 64 bytes once. tileBlock multiplies the bf16
// frames xb [Tpad, K] (rows [t0, t0 + 32)) with a 32-feature panel that
// linearTiles packs, into y rows [t0, min(T, t0 + 32)) x features [j0, j0 + 32);
// with xb and the panel on 64-byte boundaries its loads run about three times faster.
// linearTiles: y [T, r1 - r0] = x W[r0, r1)^T + bias[r0, r1) for weights in
// bf16, float16 or packed affine codes, W.cols, r0 and r1 multiples of 32
// (r1 < 0: W.rows), rounding x and W to bf16.
bool amxUsable();
void configureTiles();
// Features [j0, j0 + 32) of W (bf16, float16 or packed affine codes, W.cols a
// multiple of 32) as the panel tileBlock takes, W.cols * 32 values:
// panel[half][p][j][s] = W[j0 + 16 half + j][2p + s] rounded to bf16.
void packFeatures(const QuantWeight& W, int64_t j0, uint16_t* panel);
void tileBlock(const uint16_t* xb, int64_t K, const uint16_t* panel, int64_t t0, int64_t T, float* y, int64_t ldy, int64_t j0);
void linearTiles(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y, int64_t r0 = 0, int64_t r1 = -1,
                 bool silu = false);
void halfToBf16(const uint16_t* in, int64_t n, uint16_t* out);
void floatToBf16Row(const float* in, int64_t n, uint16_t* out);
}  // namespace detail

}  // namespace tensor::kernels
