#include "vantrel/util/smootherstep.hpp"

#include <algorithm>
#include <cmath>

#include "require.hpp"

namespace vantrel::util {

double Smootherstep(double unit_progress) {
  if (!std::isfinite(unit_progress)) {
    trajectory_detail::Reject("unit_progress must be finite", "unit_progress");
  }
  const double x = std::clamp(unit_progress, 0.0, 1.0);
  // Horner form with fused steps, so the curve is bit-identical wherever it is
  // evaluated.
  return (x * (x * x)) * std::fma(x, std::fma(6.0, x, -15.0), 10.0);
}

}  // namespace vantrel::util
