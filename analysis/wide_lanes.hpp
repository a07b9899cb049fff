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

#if defined(TREVALLE_AVX2_COPY) && defined(_WIN32) && defined(__clang__)
// clang's runtime for MinGW-w64 targets has no __cpu_model, which
// __builtin_cpu_supports reads: the processor is asked directly.
#include <cpuid.h>
#define TREVALLE_AVX2_BY_CPUID 1
#endif

#include <atomic>

namespace trevalle::exact {

// Set through the module's _plain_copies(): every hot loop takes its plain
// copy, so that a test can check that both copies give the same figures.
inline std::atomic<bool> g_plain_copies_only{false};

#ifdef TREVALLE_AVX2_BY_CPUID
// AVX2 in the processor, and its registers saved by the system (OSXSAVE
// set and both SSE and AVX state enabled in XCR0).
inline bool avx2_by_cpuid() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (osxsave | avx)) != (osxsave | avx)) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 5)) != 0;
}
#endif

// Whether to take the AVX2 copy.
inline bool has_avx2() noexcept {
  if (g_plain_copies_only.load(std::memory_order_relaxed)) return false;
#if defined(TREVALLE_AVX2_BY_CPUID)
  static const bool avx2 = avx2_by_cpuid();
  return avx2;
#elif defined(TREVALLE_AVX2_COPY)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

}  // namespace trevalle::exact
