// round(x, 2) of the interpreter for a double, done in integer arithmetic on
// the double's exact value: no string formatting, no libm rounding modes.
//
// The interpreter's float.__round__ formats the exact stored value to two
// decimals (half-way cases to the even hundredth) and parses the text back,
// which gives the double nearest to k / 100 for the integer k nearest to
// 100 * x. Here k comes from the exact product 100 * m of the 53-bit
// significand m, shifted by the exponent with the remainder kept, and k / 100
// is rounded once, correctly: by the hardware division when k and 100 are
// both exact doubles, and in integer arithmetic when k is too large for that.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace trevalle::money {

namespace exact_detail {

// The double nearest to k / 100 for 2^53 < k < 100 * 2^52, ties to even.
inline double hundredth_of_large(uint64_t k) noexcept {
  const uint64_t q = k / 100;
  const uint64_t r = k % 100;
  // q lies in [2^46, 2^52): scale it to a 53-bit significand M with s extra
  // fraction bits; the quotient's remaining fraction is (r * 2^s mod 100) / 100.
  const int s = 53 - static_cast<int>(std::bit_width(q));
  const uint64_t scaled_r = r << s;
  uint64_t significand = (q << s) + scaled_r / 100;
  const uint64_t rest = scaled_r % 100;
  if (rest > 50 || (rest == 50 && (significand & 1) != 0)) ++significand;
  return std::ldexp(static_cast<double>(significand), -s);
}

}  // namespace exact_detail

// round(x, 2) as float.__round__ gives it: NaN and the infinities unchanged,
// the sign kept (round(-0.001, 2) is -0.0).
inline double round2_exact(double x) noexcept {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0x7ff) return x;  // NaN, infinity
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  // x = m * 2^e exactly.
  const uint64_t m = biased == 0 ? fraction : (fraction | (uint64_t{1} << 52));
  const int e = biased == 0 ? -1074 : biased - 1075;
  if (e >= 0) return x;  // a whole number: every double from 2^52 up is one
  const int s = -e;
  const uint64_t product = 100 * m;  // < 100 * 2^53 < 2^60: exact
  uint64_t k = 0;
  if (s <= 60) {
    const uint64_t q = product >> s;
    const uint64_t rest = product & ((uint64_t{1} << s) - 1);
    const uint64_t half = uint64_t{1} << (s - 1);
    k = q + ((rest > half || (rest == half && (q & 1) != 0)) ? 1 : 0);
  }  // otherwise 100 * |x| < 2^60 / 2^61, below one half: k = 0
  const double magnitude = k <= (uint64_t{1} << 53) ? static_cast<double>(k) / 100.0
                                                    : exact_detail::hundredth_of_large(k);
  return std::signbit(x) ? -magnitude : magnitude;
}

// Values below this size (2^36) are rounded by round2_cents, and any double
// of this size lies within 2^-17 of its exact hundredths.
constexpr double kCentsRange = 68719476736.0;

// round(x, 2) for a finite |x| < kCentsRange, given as the whole number of
// hundredths k (the result is the double nearest to k / 100, cents_value(k)).
inline int64_t round2_cents(double x) noexcept {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t m = biased == 0 ? fraction : (fraction | (uint64_t{1} << 52));
  const int s = biased == 0 ? 1074 : 1075 - biased;  // > 16 below kCentsRange
  uint64_t k = 0;
  if (s <= 60) {
    const uint64_t product = 100 * m;
    const uint64_t q = product >> s;
    const uint64_t rest = product & ((uint64_t{1} << s) - 1);
    const uint64_t half = uint64_t{1} << (s - 1);
    k = q + ((rest > half || (rest == half && (q & 1) != 0)) ? 1 : 0);
  }
  return std::signbit(x) ? -static_cast<int64_t>(k) : static_cast<int64_t>(k);
}

// The double nearest to k / 100: one correctly rounded division (|k| < 2^53).
inline double cents_value(int64_t k) noexcept {
  return static_cast<double>(k) / 100.0;
}

}  // namespace trevalle::money
