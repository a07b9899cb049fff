// A hot loop compiled twice: plainly, and with GCC or Clang on x86 also for
// AVX2, that copy being taken on a processor that has it (four doubles to an
// instruction instead of two). AVX2 without FMA computes every product and
// sum exactly as the plain copy does, so the figures never depend on the
// processor. Other processors and compilers use the plain copy. The loop's
// body is a TREVALLE_INLINE function, called from a plain function and from
// a TREVALLE_AVX2 one; whatever it calls is inlined too (TREVALLE_INLINE),
// or it runs as the plain copy.
#pragma once

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define TREVALLE_AVX2_COPY 1
#define TREVALLE_INLINE [[gnu::always_inline]] inline
#define TREVALLE_AVX2 [[gnu::target("avx2")]]
#elif defined(_MSC_VER)
#define TREVALLE_INLINE __forceinline
#else
#define TREVALLE_INLINE inline
#endif

namespace trevalle::exact {

// Whether to take the AVX2 copy.
inline bool has_avx2() noexcept {
#ifdef TREVALLE_AVX2_COPY
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

}  // namespace trevalle::exact
