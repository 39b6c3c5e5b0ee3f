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

#include <Eigen/Core>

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

// The most `count` roundings move values no larger in magnitude than the
// largest of `instants_s`. Every test of instants in the toolkit widens its
// tolerance by this, with the count of roundings that produced the values it
// compares; the counts several tests share are named below.
inline double RoundingsS(int count, std::initializer_list<double> instants_s) {
  return static_cast<double>(count) * InstantRoundingS(LargestMagnitude(instants_s));
}

// A step between two instants, t[k] - t[k - 1]: each instant is the rounding
// of an ideal one. (The subtraction of neighbouring instants is exact; that of
// distant ones rounds within the fixed part of the tolerances.)
inline constexpr int kRoundingsOfAStep = 2;

// Two given instants and a third computed from one of them by one rounded
// operation (an instant plus a duration, or t0 + k dt as one fused
// multiply-add), compared with each other.
inline constexpr int kRoundingsOfTwoInstantsAndAComputedOne = 3;

// One step compared with another: the four instants they are differences of.
inline constexpr int kRoundingsOfTwoSteps = 4;

// Whether every step of `time` is its first one, t[1] - t[0], within
// 1e-8 s plus 1e-5 of that period (the rule the libraries match periods by)
// and the rounding of the four instants each comparison involves (the
// subtraction of neighbouring instants rounds within the 1e-8 s). True for
// fewer than three instants; a step that is not a number never matches.
inline bool StepsMatchFirstStep(const Eigen::Ref<const Eigen::VectorXd>& time) {
  if (time.size() < 3) {
    return true;
  }
  const double period = time[1] - time[0];
  const double tolerance = 1e-8 + 1e-5 * std::abs(period);
  for (Eigen::Index k = 2; k < time.size(); ++k) {
    const double rounding = RoundingsS(kRoundingsOfTwoSteps, {time[0], time[1], time[k - 1], time[k]});
    if (!(std::abs((time[k] - time[k - 1]) - period) <= tolerance + rounding)) {
      return false;
    }
  }
  return true;
}

}  // namespace vantrel::util::timing
