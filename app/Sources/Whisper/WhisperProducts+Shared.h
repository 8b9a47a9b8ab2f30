#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// What the products (WhisperProducts.cpp), the encoder's attention
// (+Attention) and the decoding's attention over frames (+Frames) share.
namespace whisper {

constexpr int64_t kRowInputs = 8;  // up to this many frames the rows are streamed once (kernels::linear)

// The calling thread's room for what one step of the encoder lays out: the
// frames' bf16 pairs for its products, the queries, keys and values for its attention.
// Kept from call to call (every word is written before it is read), and one
// room for both, as the steps never overlap: two rooms of their own kept
// the attention's 8 MB beside the products' 15 MB from then on.
uint16_t* stepRoom(size_t halves);

#if defined(__x86_64__) && defined(__GNUC__)
#define BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,f16c,avx2,fma")))
#define AVX2F16C __attribute__((target("avx2,fma,f16c")))
#define AVX512F16 __attribute__((target("avx512f,avx2,fma,f16c")))
#define AVX2FMA __attribute__((target("avx2,fma")))

// e^x for x <= 0 (down to where it is zero in floats): 2^(x log2 e) split into
// a power of two and a degree-6 polynomial of the fraction.
AVX512F16 inline __m512 expNegative(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
  const __m512 t = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f));
  const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_mul_ps(_mm512_sub_ps(t, n), _mm512_set1_ps(0.69314718055994531f));
  __m512 p = _mm512_set1_ps(1.0f / 720);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 120));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 24));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 6));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}
#endif

}  // namespace whisper
