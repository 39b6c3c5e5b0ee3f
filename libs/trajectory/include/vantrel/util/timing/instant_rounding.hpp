#pragma once

// What rounding alone moves an instant by. Instants are doubles in seconds, so
// the spacing of representable instants grows with their size: half a unit in
// the last place is 1.8e-12 s at 3e4 s (8 h of uptime) and 1.2e-7 s at 1.7e9 s
// (an epoch time), beyond any fixed tolerance in seconds. A test of instants
// or spacings therefore adds, for every rounding that produced the values it
// compares, the most that rounding can have moved them, so that an exactly
// uniform grid t0 + k Ts passes at any t0, while a deviation larger than the
// rounding is still told apart.

#include <cmath>
#include <initializer_list>
#include <limits>

namespace vantrel::util::timing {

// The most one rounding moves a value whose magnitude is at most
// |largest_instant_s|: half a unit in the last place of that magnitude. Zero
// where nothing is rounded away (zero, subnormal magnitudes) and for a
// magnitude that is not finite, which the callers' own checks refuse.
inline double InstantRoundingS(double largest_instant_s) {
  const double magnitude = std::abs(largest_instant_s);
  if (!(magnitude >= std::numeric_limits<double>::min()) || !std::isfinite(magnitude)) {
    return 0.0;
  }
  return std::ldexp(1.0, std::ilogb(magnitude) - std::numeric_limits<double>::digits);
}

// The largest magnitude among the given instants (0 for none; NaN is skipped).
inline double LargestMagnitude(std::initializer_list<double> instants_s) {
  double largest = 0.0;
  for (const double instant : instants_s) {
    largest = std::fmax(largest, std::abs(instant));
  }
  return largest;
}

}  // namespace vantrel::util::timing
