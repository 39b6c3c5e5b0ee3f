#pragma once

namespace vantrel::util {

// The quintic easing 6x^5 - 15x^4 + 10x^3 of the progress clamped to [0, 1]:
// zero slope and curvature at both ends. Throws for a non-finite progress.
double Smootherstep(double unit_progress);

}  // namespace vantrel::util
