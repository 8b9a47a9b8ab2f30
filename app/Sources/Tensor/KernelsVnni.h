#pragma once

#include <immintrin.h>

// The integer dot-product instructions of AVX-512 VNNI and AVX-VNNI, as the
// kernels take them. A test build (VOXARO_EMULATE_VNNI) compiles the same
// kernels with each instruction worked out exactly from AVX-512BW and AVX2
// ones instead, so that their code runs, and is checked, on processors
// without VNNI; the processor checks then ask only for what the emulation uses.
//
//   dpbusd:  acc + the four products of each lane's unsigned bytes of a and
//            signed bytes of b, in 32 bits without saturation.
#ifdef VOXARO_EMULATE_VNNI
#define VOXARO_AVX512VNNI_TARGET "avx512f,avx512bw,avx512vl,avx2,fma"
#define VOXARO_CPU_HAS_AVX512VNNI() __builtin_cpu_supports("avx512bw")
#define VOXARO_CPU_HAS_AVXVNNI() __builtin_cpu_supports("avx2")
#else
#define VOXARO_AVX512VNNI_TARGET "avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma"
#define VOXARO_CPU_HAS_AVX512VNNI() __builtin_cpu_supports("avx512vnni")
#define VOXARO_CPU_HAS_AVXVNNI() __builtin_cpu_supports("avxvnni")
#endif

namespace tensor::kernels::detail {

#ifdef VOXARO_EMULATE_VNNI
// Each byte widened to 16 bits (a's with zeros, b's with its sign): madd then
// multiplies the even bytes' pairs and the odd bytes' pairs of a lane and adds
// each two into 32 bits, exactly (at most 2 x 255 x 128), and the lane's two
// sums are its own four products. maddubs would saturate its pairs' sums.
__attribute__((target("avx512f,avx512bw"))) inline __m512i dpbusd512(__m512i acc, __m512i a, __m512i b) {
  const __m512i lowBytes = _mm512_set1_epi16(0x00ff);
  const __m512i even = _mm512_madd_epi16(_mm512_and_si512(a, lowBytes), _mm512_srai_epi16(_mm512_slli_epi16(b, 8), 8));
  const __m512i odd = _mm512_madd_epi16(_mm512_srli_epi16(a, 8), _mm512_srai_epi16(b, 8));
  return _mm512_add_epi32(acc, _mm512_add_epi32(even, odd));
}

__attribute__((target("avx2"))) inline void dpbusd256(__m256i& acc, __m256i a, __m256i b) {
  const __m256i lowBytes = _mm256_set1_epi16(0x00ff);
  const __m256i even = _mm256_madd_epi16(_mm256_and_si256(a, lowBytes), _mm256_srai_epi16(_mm256_slli_epi16(b, 8), 8));
  const __m256i odd = _mm256_madd_epi16(_mm256_srli_epi16(a, 8), _mm256_srai_epi16(b, 8));
  acc = _mm256_add_epi32(acc, _mm256_add_epi32(even, odd));
}
#else
// The intrinsic itself: through an inline function of its own GCC built tileInt8 with a larger stack frame.
#define dpbusd512(acc, a, b) _mm512_dpbusd_epi32(acc, a, b)

// AVX-VNNI written out by hand: GCC's own form of it copies every sum through the stack.
__attribute__((target("avx2"))) inline void dpbusd256(__m256i& acc, __m256i a, __m256i b) {
  __asm__("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(a), "x"(b));
}
#endif

}  // namespace tensor::kernels::detail
