// The emulated VNNI instructions (the test build's, see Tensor/KernelsVnni.h)
// against the instructions' definitions, lane by lane, so that the kernels
// they stand in for are checked against what the processors with VNNI do.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Tensor/Kernels.h"
#include "Tensor/KernelsVnni.h"

#ifndef VOXARO_EMULATE_VNNI
#error "these tests check the emulated instructions: build them with VOXARO_EMULATE_VNNI"
#endif

namespace {

using namespace tensor::kernels::detail;

// vpdpbusd: each 32-bit lane plus its four unsigned-by-signed byte products, wrapping, never saturating.
int32_t dpbusdLane(int32_t acc, const uint8_t* a, const int8_t* b) {
  int64_t sum = acc;
  for (int k = 0; k < 4; ++k) sum += int64_t{a[k]} * int64_t{b[k]};
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}

__attribute__((target("avx512f,avx512bw"))) void emulated512(const int32_t* acc, const void* a, const void* b, int32_t* out) {
  _mm512_storeu_si512(out, dpbusd512(_mm512_loadu_si512(acc), _mm512_loadu_si512(a), _mm512_loadu_si512(b)));
}

__attribute__((target("avx2"))) void emulated256(const int32_t* acc, const void* a, const void* b, int32_t* out) {
  __m256i sums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc));
  const __m256i va = _mm256_loadu_si256(static_cast<const __m256i*>(a)), vb = _mm256_loadu_si256(static_cast<const __m256i*>(b));
  dpbusd256(sums, va, vb);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sums);
}

// Lanes of random bytes and sums, then lanes at the extremes: all four
// products 255 x -128 or 255 x 127 (where maddubs's pairs would saturate),
// unsigned bytes with their top bit set against either sign, and sums next to
// the ends of 32 bits, where the additions must wrap.
struct Lanes {
  std::vector<int32_t> acc;
  std::vector<uint8_t> a;
  std::vector<int8_t> b;
};

Lanes bytesCases() {
  Lanes l;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int32_t> word(INT32_MIN, INT32_MAX);
  auto lane = [&](int32_t acc, std::array<int, 4> a, std::array<int, 4> b) {
    l.acc.push_back(acc);
    for (int k = 0; k < 4; ++k) l.a.push_back(static_cast<uint8_t>(a[static_cast<size_t>(k)])),
                                 l.b.push_back(static_cast<int8_t>(b[static_cast<size_t>(k)]));
  };
  const int32_t accs[] = {0, 1, -1, INT32_MAX, INT32_MIN, INT32_MAX - 65000, INT32_MIN + 65000};
  for (const int32_t acc : accs) {
    lane(acc, {255, 255, 255, 255}, {-128, -128, -128, -128});
    lane(acc, {255, 255, 255, 255}, {127, 127, 127, 127});
    lane(acc, {255, 0, 255, 0}, {-128, 127, -128, 127});
    lane(acc, {0, 255, 0, 255}, {127, -128, 127, -128});
    lane(acc, {128, 128, 128, 128}, {-128, -128, -128, -128});
    lane(acc, {128, 255, 1, 127}, {-1, -1, -1, -1});
    lane(acc, {255, 254, 253, 252}, {-128, 127, -127, 126});
  }
  while (l.acc.size() % 16) lane(0, {255, 255, 255, 255}, {-128, 127, -128, 127});
  for (int i = 0; i < 4096; ++i)
    lane(i % 3 ? word(gen) : 0, {byte(gen), byte(gen), byte(gen), byte(gen)},
         {byte(gen) - 128, byte(gen) - 128, byte(gen) - 128, byte(gen) - 128});
  return l;
}

TEST(VnniEmulation, Avx512BytesAreTheInstructionsSums) {
  if (!tensor::kernels::cpuHasAvx512() || !__builtin_cpu_supports("avx512bw")) GTEST_SKIP() << "no AVX-512BW here";
  const Lanes l = bytesCases();
  std::vector<int32_t> out(l.acc.size());
  for (size_t i = 0; i < l.acc.size(); i += 16) emulated512(&l.acc[i], &l.a[4 * i], &l.b[4 * i], &out[i]);
  for (size_t i = 0; i < l.acc.size(); ++i) ASSERT_EQ(out[i], dpbusdLane(l.acc[i], &l.a[4 * i], &l.b[4 * i])) << "lane " << i;
}

TEST(VnniEmulation, Avx2BytesAreTheInstructionsSums) {
  if (!tensor::kernels::cpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2 here";
  const Lanes l = bytesCases();
  std::vector<int32_t> out(l.acc.size());
  for (size_t i = 0; i < l.acc.size(); i += 8) emulated256(&l.acc[i], &l.a[4 * i], &l.b[4 * i], &out[i]);
  for (size_t i = 0; i < l.acc.size(); ++i) ASSERT_EQ(out[i], dpbusdLane(l.acc[i], &l.a[4 * i], &l.b[4 * i])) << "lane " << i;
}

}  // namespace
