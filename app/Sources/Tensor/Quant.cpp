/*
 * Packs float matrices into small codes with one scale per group (and a bias for affine), decodes
 * them again, and splits a matrix into its even and odd columns. checkQuantParams guards the
 * packing paths, because the word arithmetic and the divisions by bits and group size rely on the
 * combinations it accepts. quantize measures a group, picks its scale, writes codes with putCode
 * and wraps the result through QuantWeight::packed; dequantizeRows walks the same layout with
 * codeAt. A matrix without `quant` is plain float and takes a separate branch throughout. Wrapping
 * does not check the companion tensors: validate does that, and prepare then makes the f32 copies
 * of affine scales and biases.
 */
#include "Tensor/Quant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Tensor/ThreadPool.h"

namespace tensor {

// The match is exact and case-sensitive. An unknown name gives nothing rather than an error, so
// the caller decides how to report it.
std::optional<QuantMode> parseQuantMode(const std::string& text) {
  if (text == "affine") return QuantMode::Affine;
  if (text == "mxfp4") return QuantMode::MxFp4;
  if (text == "mxfp8") return QuantMode::MxFp8;
  if (text == "nvfp4") return QuantMode::NvFp4;
  return std::nullopt;
}

// The inverse of parseQuantMode for the four modes; "?" is reached only by a value outside the
// enum.
const char* quantModeName(QuantMode mode) {
  switch (mode) {
    case QuantMode::Affine: return "affine";
    case QuantMode::MxFp4: return "mxfp4";
    case QuantMode::MxFp8: return "mxfp8";
    case QuantMode::NvFp4: return "nvfp4";
  }
  return "?";
}

// In each accepted combination a group fills whole 32-bit words: 32 codes of 3 bits are 96 bits,
// three words, and 16 codes of 4 bits are two. Row widths computed as cols * bits / 32 are exact
// because of this, so a new combination must keep it.
void checkQuantParams(const QuantParams& p) {
  auto bad = [&](const std::string& why) {
    return Error(std::string("unsupported quantization (mode ") + quantModeName(p.mode) + ", bits " + std::to_string(p.bits) + ", group_size " + std::to_string(p.groupSize) + "): " + why);
  };
  switch (p.mode) {
    case QuantMode::Affine:
      if (p.bits != 2 && p.bits != 3 && p.bits != 4 && p.bits != 5 && p.bits != 6 && p.bits != 8) throw bad("bits must be 2, 3, 4, 5, 6 or 8");
      if (p.groupSize != 32 && p.groupSize != 64 && p.groupSize != 128) throw bad("group size must be 32, 64 or 128");
      break;
    case QuantMode::MxFp4:
      if (p.bits != 4 || p.groupSize != 32) throw bad("mxfp4 takes 4 bits in groups of 32");
      break;
    case QuantMode::MxFp8:
      if (p.bits != 8 || p.groupSize != 32) throw bad("mxfp8 takes 8 bits in groups of 32");
      break;
    case QuantMode::NvFp4:
      if (p.bits != 4 || p.groupSize != 16) throw bad("nvfp4 takes 4 bits in groups of 16");
      break;
  }
}

// The magnitudes are 0, 0.5, 1, 1.5, 2, 3, 4 and 6. Code 0x7 has e = 3 and m = 1, so 1.5 * 2^2 =
// 6, the largest. Bits above the low four are ignored.
float e2m1Value(uint8_t code) {
  const float sign = (code & 0x8) ? -1.0f : 1.0f;
  const int e = (code >> 1) & 3, m = code & 1;
  // Exponent 0 has no implicit leading one, which is what makes zero representable.
  if (e == 0) return sign * 0.5f * static_cast<float>(m);
  return sign * std::ldexp(1.0f + 0.5f * static_cast<float>(m), e - 1);
}

// 0x38 has e = 7 and m = 0, so it is 1.0; 0x7e has e = 15 and m = 6, so 1.75 * 2^8 = 448, the
// largest finite value; 0x01 is the smallest positive one, 2^-9.
float e4m3Value(uint8_t code) {
  const float sign = (code & 0x80) ? -1.0f : 1.0f;
  const int e = (code >> 3) & 15, m = code & 7;
  if (e == 15 && m == 7) return std::numeric_limits<float>::quiet_NaN();
  if (e == 0) return sign * std::ldexp(static_cast<float>(m) / 8.0f, -6);
  return sign * std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
}

// Powers of two only: 0x7f is 1.0 and 0x80 is 2.0. There is no code for zero or for a sign.
float e8m0Value(uint8_t code) {
  if (code == 0xff) return std::numeric_limits<float>::quiet_NaN();
  return std::ldexp(1.0f, static_cast<int>(code) - 127);
}

namespace {

float readFloat(const Tensor& t, int64_t i) {
  switch (t.dtype()) {
    case DType::F32: return t.data<float>()[i];
    case DType::F16: return halfToFloat(t.data<uint16_t>()[i]);
    case DType::BF16: return bf16ToFloat(t.data<uint16_t>()[i]);
    default: return 0.0f;
  }
}

void writeFloat(Tensor& t, int64_t i, float v) {
  switch (t.dtype()) {
    case DType::F32: t.data<float>()[i] = v; break;
    case DType::F16: t.data<uint16_t>()[i] = floatToHalf(v); break;
    case DType::BF16: t.data<uint16_t>()[i] = floatToBf16(v); break;
    default: break;
  }
}

// The value as it will read back after being stored in `type`. quantize computes codes against
// this rounded scale and bias, so they match what the decoder will multiply by and add.
float roundTo(DType type, float v) {
  switch (type) {
    case DType::F16: return halfToFloat(floatToHalf(v));
    case DType::BF16: return bf16ToFloat(floatToBf16(v));
    default: return v;
  }
}

struct CodeTables {
  float e2m1[16];
  float e4m3[256];
  float e8m0[256];
  CodeTables() {
    for (int i = 0; i < 16; ++i) e2m1[i] = e2m1Value(static_cast<uint8_t>(i));
    for (int i = 0; i < 256; ++i) {
      e4m3[i] = e4m3Value(static_cast<uint8_t>(i));
      e8m0[i] = e8m0Value(static_cast<uint8_t>(i));
    }
  }
};
// Built on the first call; a function-local static is initialised once even when several threads
// arrive together.
const CodeTables& tables() {
  static const CodeTables t;
  return t;
}

uint8_t nearestCode(const float* table, int n, float v) {
  int best = 0;
  float bestErr = std::numeric_limits<float>::infinity();
  for (int c = 0; c < n; ++c) {
    if (std::isnan(table[c])) continue;
    float err = std::fabs(table[c] - v);
    if (err < bestErr) { bestErr = err; best = c; }
  }
  return static_cast<uint8_t>(best);
}

// Code j may straddle two words. With 5 bits and j = 6 the position is 30, so two bits come from
// word 0 and three from the bottom of word 1. The second word is read only in that case, so the
// last code of a row does not reach past its end.
inline uint32_t codeAt(const uint32_t* words, int64_t j, int bits) {
  const uint64_t pos = static_cast<uint64_t>(j) * static_cast<uint64_t>(bits);
  const uint64_t w = pos >> 5;
  const unsigned off = static_cast<unsigned>(pos & 31);
  uint64_t v = words[w] >> off;
  if (off + static_cast<unsigned>(bits) > 32) v |= static_cast<uint64_t>(words[w + 1]) << (32 - off);
  return static_cast<uint32_t>(v & ((1u << bits) - 1));
}

// Only ORs bits in, so the destination must start as zeros and a slot can be written once. `code`
// must fit in `bits`, or it would spill into the next slot. The right shift is never by 32, since
// crossing a word with at most 8 bits needs a non-zero offset.
void putCode(uint32_t* words, int64_t j, int bits, uint32_t code) {
  const uint64_t pos = static_cast<uint64_t>(j) * static_cast<uint64_t>(bits);
  const uint64_t w = pos >> 5;
  const unsigned off = static_cast<unsigned>(pos & 31);
  words[w] |= code << off;
  if (off + static_cast<unsigned>(bits) > 32) words[w + 1] |= code >> (32 - off);
}

}  // namespace

// Leaves `quant` empty, which is how the rest of the code recognises a float matrix.
QuantWeight QuantWeight::dense(Tensor w) {
  if (w.ndim() != 2) throw Error("a dense matrix needs two dimensions, got " + shapeText(w.shape()));
  if (!isFloat(w.dtype())) throw Error(std::string("a dense matrix needs a float type, got ") + dtypeName(w.dtype()));
  QuantWeight q;
  q.rows = w.dim(0);
  q.cols = w.dim(1);
  q.weight = std::move(w);
  return q;
}

// Stores the parts without comparing the companions' shapes or types with the weight; that is left
// to validate.
QuantWeight QuantWeight::packed(Tensor w, Tensor scales, Tensor biases, QuantParams params) {
  checkQuantParams(params);
  if (w.ndim() != 2) throw Error("packed weights need two dimensions, got " + shapeText(w.shape()));
  QuantWeight q;
  q.rows = w.dim(0);
  // The unpacked width is derived from the words: 128 words of 4-bit codes are 128 * 32 / 4 = 1024
  // columns. The division rounds down, so validate tests the remainder separately.
  q.cols = w.dim(1) * 32 / params.bits;
  q.weight = std::move(w);
  q.scales = std::move(scales);
  q.biases = std::move(biases);
  q.quant = params;
  return q;
}

void QuantWeight::validate(const std::string& name) const {
  if (!quant) {
    if (!isFloat(weight.dtype())) throw Error(name + ": weight must be F16, BF16 or F32, got " + dtypeName(weight.dtype()));
    return;
  }
  const QuantParams& p = *quant;
  // Must come before the remainders below, which divide by bits and group size.
  checkQuantParams(p);
  if (weight.dtype() != DType::U32) throw Error(name + ": packed weight must be U32, got " + dtypeName(weight.dtype()));
  // Seven words at 3 bits would be 224 bits, which leaves 2 over after 74 codes, so such a width
  // is refused.
  if ((weight.dim(1) * 32) % p.bits != 0 || cols % p.groupSize != 0)
    throw Error(name + ": packed width " + std::to_string(weight.dim(1)) + " does not fit " + std::to_string(p.bits) + "-bit groups of " + std::to_string(p.groupSize));
  const Shape groups{rows, cols / p.groupSize};
  if (scales.shape() != groups) throw Error(name + ": scales must have shape " + shapeText(groups) + ", got " + shapeText(scales.shape()));
  if (p.mode == QuantMode::Affine) {
    if (!isFloat(scales.dtype())) throw Error(name + ": scales must be F16, BF16 or F32, got " + dtypeName(scales.dtype()));
    if (!biases.defined()) throw Error(name + ": affine weights need biases");
    if (biases.shape() != groups) throw Error(name + ": biases must have shape " + shapeText(groups) + ", got " + shapeText(biases.shape()));
    if (!isFloat(biases.dtype())) throw Error(name + ": biases must be F16, BF16 or F32, got " + dtypeName(biases.dtype()));
  } else {
    // Biases are not looked at for the mx and nv modes, as decoding them uses none.
    if (scales.dtype() != DType::U8) throw Error(name + ": " + quantModeName(p.mode) + " scales must be U8, got " + dtypeName(scales.dtype()));
  }
}

namespace {
// Float16 group values as floats on all threads: a checkpoint's first read
// of its pages and the first writes to the copies' fresh pages (a hundred
// megabytes for Whisper Turbo) were a third of a second of its load on one.
Tensor floatCopy(const Tensor& t) {
  constexpr int64_t kSlice = 1 << 15;
  if (t.dtype() == DType::F32) return t;
  // Below 65536 values, or for a type other than F16, the plain conversion is used instead of the
  // pool.
  if (t.dtype() != DType::F16 || t.size() < 2 * kSlice) return t.toF32();
  Tensor out = Tensor::uninitialized(t.shape(), DType::F32);
  const uint16_t* in = t.data<uint16_t>();
  float* o = out.f32();
  // Each thread writes only its own range [b, e) of the output, so no locking is needed.
  ThreadPool::shared().parallelFor(t.size(), kSlice, [&](int64_t b, int64_t e) { halvesToFloats(in + b, e - b, o + b); });
  return out;
}
}  // namespace

// Float matrices and mx or nv codes need nothing here. If only one of scales and biases is BF16,
// both go through floatCopy, so the f32 pair is set together or not at all.
void QuantWeight::prepare() {
  // The kernels read bf16 scales and biases where they lie; other types get f32 copies.
  if (quant && quant->mode == QuantMode::Affine && !(scales.dtype() == DType::BF16 && biases.dtype() == DType::BF16)) {
    scales32 = floatCopy(scales);
    biases32 = floatCopy(biases);
  }
}

// Handles one group at a time: find its range, choose and store a scale, then write its codes. The
// width must be a multiple of the group size, since a partial group has no place in the layout.
QuantWeight quantize(const Tensor& w, const QuantParams& p, DType scaleType) {
  checkQuantParams(p);
  if (w.ndim() != 2 || !isFloat(w.dtype())) throw Error("quantize needs a float matrix, got " + shapeText(w.shape()));
  const int64_t rows = w.dim(0), cols = w.dim(1);
  if (cols % p.groupSize != 0) throw Error("quantize: width " + std::to_string(cols) + " is not a multiple of the group size " + std::to_string(p.groupSize));
  const int64_t groups = cols / p.groupSize;
  // putCode relies on this starting as zeros.
  Tensor packed({rows, cols * p.bits / 32}, DType::U32);
  const bool affine = p.mode == QuantMode::Affine;
  Tensor scales({rows, groups}, affine ? scaleType : DType::U8);
  Tensor biases;
  if (affine) biases = Tensor({rows, groups}, scaleType);
  const Tensor src = w.dtype() == DType::F32 ? w : w.toF32();
  const float* x = src.f32();
  const auto& tb = tables();
  for (int64_t r = 0; r < rows; ++r) {
    uint32_t* words = packed.data<uint32_t>() + r * packed.dim(1);
    for (int64_t g = 0; g < groups; ++g) {
      const float* v = x + r * cols + g * p.groupSize;
      float lo = v[0], hi = v[0], amax = 0;
      for (int i = 0; i < p.groupSize; ++i) {
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
        amax = std::max(amax, std::fabs(v[i]));
      }
      const int64_t base = g * p.groupSize;
      if (affine) {
        const float levels = static_cast<float>((1 << p.bits) - 1);
        // With 4 bits, lo = -1 and hi = 2.75, the scale is 3.75 / 15 = 0.25 and the bias -1. The
        // value 0.5 becomes code 1.5 / 0.25 = 6, which decodes to 0.25 * 6 - 1 = 0.5.
        float scale = roundTo(scaleType, (hi - lo) / levels);
        // A constant group has no range, and a tiny one can round to zero in a half type. Scale 1
        // avoids dividing by zero; a constant group then gets code 0 throughout and decodes to its
        // bias.
        if (scale == 0.0f) scale = 1.0f;
        float bias = roundTo(scaleType, lo);
        writeFloat(scales, r * groups + g, scale);
        writeFloat(biases, r * groups + g, bias);
        for (int i = 0; i < p.groupSize; ++i) {
          float q = std::nearbyint((v[i] - bias) / scale);
          // Rounding the scale and bias to the stored type can push an end value just outside the
          // code range, and an oversized code would corrupt its neighbour.
          q = std::clamp(q, 0.0f, levels);
          putCode(words, base + i, p.bits, static_cast<uint32_t>(q));
        }
      } else {
        const bool fp4 = p.mode != QuantMode::MxFp8;
        // The largest finite magnitudes of E2M1 and E4M3; the scale is chosen to bring the group's
        // largest value near this.
        const float maxCode = fp4 ? 6.0f : 448.0f;
        float scale;
        uint8_t scaleCode;
        if (p.mode == QuantMode::NvFp4) {
          // Only the first 128 codes are searched, the ones without the sign bit, so the scale is
          // never negative. For amax = 12 the target is 12 / 6 = 2, code 0x40. As the nearest
          // scale may lie below the target, the largest values can saturate.
          scaleCode = amax > 0 ? nearestCode(tb.e4m3, 128, amax / maxCode) : 0x38;  // 0x38 = 1.0
          // A very small group can land on code 0, whose value is zero and would be divided by;
          // code 1 is the smallest positive scale.
          if (tb.e4m3[scaleCode] == 0.0f) scaleCode = 1;
          scale = tb.e4m3[scaleCode];
        } else {
          // Rounding the exponent up keeps the largest value within range: for amax = 10 in mxfp4,
          // log2(10 / 6) is about 0.74, so e = 1, the scale is 2 and the value becomes 5, below 6.
          int e = amax > 0 ? static_cast<int>(std::ceil(std::log2(amax / maxCode))) : 0;
          // Keeps the stored code within 0..254, off 255, which is NaN.
          e = std::clamp(e, -127, 127);
          scaleCode = static_cast<uint8_t>(e + 127);
          scale = tb.e8m0[scaleCode];
        }
        scales.data<uint8_t>()[r * groups + g] = scaleCode;
        for (int i = 0; i < p.groupSize; ++i) {
          uint8_t c = fp4 ? nearestCode(tb.e2m1, 16, v[i] / scale) : nearestCode(tb.e4m3, 256, v[i] / scale);
          putCode(words, base + i, p.bits, c);
        }
      }
    }
  }
  QuantWeight q = QuantWeight::packed(std::move(packed), std::move(scales), std::move(biases), p);
  q.prepare();
  return q;
}

// Copies the codes or float elements without decoding them, so no precision is lost. An odd width
// or an undefined weight also gives nothing.
std::optional<std::pair<QuantWeight, QuantWeight>> evenAndOddColumns(const QuantWeight& w) {
  const int64_t rows = w.rows, half = w.cols / 2;
  if (w.cols % 2 != 0 || !w.weight.defined()) return std::nullopt;
  if (!w.quant) {
    const size_t size = dtypeSize(w.weight.dtype());
    Tensor even = Tensor::uninitialized({rows, half}, w.weight.dtype()), odd = Tensor::uninitialized({rows, half}, w.weight.dtype());
    const auto* from = static_cast<const unsigned char*>(w.weight.raw());
    auto* e = static_cast<unsigned char*>(even.mutableRaw());
    auto* o = static_cast<unsigned char*>(odd.mutableRaw());
    ThreadPool::shared().parallelFor(rows, 16, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r)
        for (int64_t j = 0; j < half; ++j) {
          // Elements are moved as raw bytes of the dtype's size, so one loop serves the three
          // float types.
          const unsigned char* v = from + static_cast<size_t>(r * w.cols + 2 * j) * size;
          std::memcpy(e + static_cast<size_t>(r * half + j) * size, v, size);
          std::memcpy(o + static_cast<size_t>(r * half + j) * size, v + size, size);
        }
    });
    QuantWeight a = QuantWeight::dense(std::move(even)), b = QuantWeight::dense(std::move(odd));
    return std::make_pair(std::move(a), std::move(b));
  }
  QuantParams p = *w.quant;
  // Each half's row must end on a word boundary, because packed derives the width from whole
  // words.
  if (p.mode != QuantMode::Affine || (half * p.bits) % 32 != 0) return std::nullopt;
  p.groupSize /= 2;
  try {
    // Used as a test of the halved group size: 128 to 64 and 64 to 32 pass, while 32 to 16 is
    // refused and becomes an empty result.
    checkQuantParams(p);
  } catch (const Error&) {
    return std::nullopt;
  }
  const int64_t wordsIn = w.weight.dim(1), wordsOut = half * p.bits / 32;
  // Written by the pool's threads, row by row, which also fault their pages in.
  Tensor even = Tensor::uninitialized({rows, wordsOut}, DType::U32), odd = Tensor::uninitialized({rows, wordsOut}, DType::U32);
  const uint32_t* in = w.weight.data<uint32_t>();
  uint32_t* e = even.data<uint32_t>();
  uint32_t* o = odd.data<uint32_t>();
  ThreadPool::shared().parallelFor(rows, 16, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const uint32_t* row = in + r * wordsIn;
      uint32_t* er = e + r * wordsOut;
      uint32_t* od = o + r * wordsOut;
      if (p.bits == 4) {
        // Byte b holds codes 2b (low nibble) and 2b + 1: the even codes are the
        // low nibbles, the odd ones the high nibbles, two bytes to one.
        const auto* bytes = reinterpret_cast<const uint8_t*>(row);
        auto* eb = reinterpret_cast<uint8_t*>(er);
        auto* ob = reinterpret_cast<uint8_t*>(od);
        // Bytes 0x21 0x43 hold codes 1, 2, 3, 4; the even half gets 0x31 (codes 1, 3) and the odd
        // half 0x42 (codes 2, 4). The cast drops the bits that hi << 4 moves past the byte.
        for (int64_t b = 0; b < wordsOut * 4; ++b) {
          const uint8_t lo = bytes[2 * b], hi = bytes[2 * b + 1];
          eb[b] = static_cast<uint8_t>((lo & 0x0f) | (hi << 4));
          ob[b] = static_cast<uint8_t>((lo >> 4) | (hi & 0xf0));
        }
      } else if (p.bits == 8) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(row);
        auto* eb = reinterpret_cast<uint8_t*>(er);
        auto* ob = reinterpret_cast<uint8_t*>(od);
        for (int64_t j = 0; j < half; ++j) eb[j] = bytes[2 * j], ob[j] = bytes[2 * j + 1];
      } else {
        // The tensors are uninitialised and putCode only ORs, so these rows must be cleared first.
        // The byte paths above assign whole bytes and need no clearing.
        std::fill(er, er + wordsOut, 0u);
        std::fill(od, od + wordsOut, 0u);
        for (int64_t j = 0; j < half; ++j) {
          putCode(er, j, p.bits, codeAt(row, 2 * j, p.bits));
          putCode(od, j, p.bits, codeAt(row, 2 * j + 1, p.bits));
        }
      }
    }
  });
  // A group of the halves is half of one of w's groups: the same scales and biases, [out, in / group] still.
  QuantWeight a = QuantWeight::packed(std::move(even), w.scales, w.biases, p), b = QuantWeight::packed(std::move(odd), w.scales, w.biases, p);
  a.prepare();
  b.prepare();
  return std::make_pair(std::move(a), std::move(b));
}

// The row range is not checked: the caller keeps row0 + count within the matrix and gives `out`
// room for count * cols floats. Reads the stored scales and biases, not the f32 copies, so it
// works before prepare has run.
void dequantizeRows(const QuantWeight& w, int64_t row0, int64_t count, float* out) {
  const int64_t cols = w.cols;
  if (!w.quant) {
    const int64_t n = count * cols;
    const int64_t start = row0 * cols;
    switch (w.weight.dtype()) {
      case DType::F32: std::memcpy(out, w.weight.data<float>() + start, static_cast<size_t>(n) * 4); break;
      case DType::F16: { auto p = w.weight.data<uint16_t>() + start; for (int64_t i = 0; i < n; ++i) out[i] = halfToFloat(p[i]); break; }
      case DType::BF16: { auto p = w.weight.data<uint16_t>() + start; for (int64_t i = 0; i < n; ++i) out[i] = bf16ToFloat(p[i]); break; }
      default: break;
    }
    return;
  }
  const QuantParams& p = *w.quant;
  const int64_t groups = cols / p.groupSize;
  const int64_t wordsPerRow = w.weight.dim(1);
  const auto& tb = tables();
  for (int64_t r = 0; r < count; ++r) {
    const int64_t row = row0 + r;
    const uint32_t* words = w.weight.data<uint32_t>() + row * wordsPerRow;
    float* o = out + r * cols;
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t base = g * p.groupSize;
      switch (p.mode) {
        case QuantMode::Affine: {
          const float s = readFloat(w.scales, row * groups + g), b = readFloat(w.biases, row * groups + g);
          for (int i = 0; i < p.groupSize; ++i) o[base + i] = s * static_cast<float>(codeAt(words, base + i, p.bits)) + b;
          break;
        }
        case QuantMode::MxFp4: case QuantMode::NvFp4: {
          const uint8_t sc = w.scales.data<uint8_t>()[row * groups + g];
          // The two modes share E2M1 codes and differ only in how the scale byte is read: 0x40 is
          // 2.0 as E4M3 but 2^-63 as E8M0.
          const float s = p.mode == QuantMode::MxFp4 ? tb.e8m0[sc] : tb.e4m3[sc];
          for (int i = 0; i < p.groupSize; ++i) o[base + i] = s * tb.e2m1[codeAt(words, base + i, 4)];
          break;
        }
        case QuantMode::MxFp8: {
          const float s = tb.e8m0[w.scales.data<uint8_t>()[row * groups + g]];
          for (int i = 0; i < p.groupSize; ++i) o[base + i] = s * tb.e4m3[codeAt(words, base + i, 8)];
          break;
        }
      }
    }
  }
}

Tensor dequantize(const QuantWeight& w) {
  Tensor out({w.rows, w.cols});
  dequantizeRows(w, 0, w.rows, out.f32());
  return out;
}

}  // namespace tensor
