#pragma once

// The schedule of the static regularisation over one run of the iteration,
// in multiples of the settings' value (the scale): where a run starts, how
// an attempt that fails moves to a stronger scale, and where the next
// iteration starts from the scale that served a step.

#include <algorithm>

namespace vantrel::conisol {

class RegularisationSchedule {
 public:
  // The first run starts from this fraction of the settings' value. Long
  // chains of equality rows (integrator chains sampled finely, with their
  // ends pinned) leave the scaled KKT matrix with many eigenvalues at or
  // below the settings' value; its error in the directions then exceeds what
  // the refinement removes, the steps fall short of the boundary by little
  // and the iteration crawls. Where the factorisation cannot do with the
  // smaller scale (the iteration judges that: LeaveStart), the run returns to
  // the settings' value for the rest of its run, once.
  static constexpr double kStartingScale = 0.03;
  // Attempts at factorising and solving go up to this multiple of the
  // settings' value.
  static constexpr double kStrongestScale = 1e6;
  // A scale lowered where the refinement falls short stops at this fraction
  // of the settings' value.
  static constexpr double kLowestScale = 1e-6;

  // Starts a run at `scale`; with allow_lowering, the run may lower the
  // scale where the refinement falls short (Served).
  void Start(double scale, bool allow_lowering) {
    scale_ = scale;
    allow_lowering_ = allow_lowering;
    at_start_ = scale < 1.0;
    lowered_ = false;
    apart_ = false;
  }

  // The scale the next iteration's first attempt uses.
  double scale() const { return scale_; }

  // The next attempt after one at `scale` failed: a hundred times stronger,
  // except that a scale below the settings' value steps up to that value,
  // never past it. The settings' value is the strongest regularisation of
  // the normal course (the stronger ones rescue factorisations that fail);
  // from the starting scale, a hundredfold step would take three times that
  // at once where the settings' value serves, and on badly scaled problems
  // its error in the directions leaves the iteration short of full
  // accuracy.
  static double Stronger(double scale) { return scale < 1.0 ? std::min(1.0, scale * 100.0) : scale * 100.0; }

  // Whether an attempt at `scale` is still made.
  static bool Within(double scale) { return scale <= kStrongestScale; }

  // Whether the run still uses its starting scale below the settings' value.
  bool at_start() const { return at_start_; }

  // The factorisation cannot do with the starting scale (tried at `scale`,
  // which the checks of the start may reach after a failed attempt below the
  // settings' value): the run leaves it for good.
  void LeaveStart(double scale) {
    at_start_ = false;
    if (scale >= 1.0) apart_ = true;
  }

  // `scale` served a step. The next iteration starts from it, capped at the
  // settings' value; where the run may lower the scale and the refinement
  // fell short of its tolerance while a long step left the residuals where
  // they were (refinement_fell_short), the regularisation's own error
  // dominates the directions (on degenerate problems with many active
  // constraints, whose true KKT matrix is nearly singular, the refinement
  // cannot remove it), and the next iteration starts a hundredfold lower,
  // down to kLowestScale.
  void Served(double scale, bool refinement_fell_short) {
    if (scale < 1.0) lowered_ = true;
    if (at_start_ && scale < 1.0) apart_ = true;
    scale_ = std::min(1.0, scale);
    if (scale >= 1.0) at_start_ = false;
    if (allow_lowering_ && refinement_fell_short) {
      scale_ = std::max(kLowestScale, scale_ * 0.01);
      at_start_ = false;
    }
  }

  // Whether a scale below the settings' value served a step of the run: only
  // then does the run differ from one at the settings' value throughout.
  bool lowered() const { return lowered_; }

  // Whether the run went apart from one started at the settings' value: a
  // step served at its starting scale, or the start left at an attempt at
  // the settings' value or above (where a run started there would not have
  // checked it). A run that did neither left its starting scale before
  // serving a step and ran from then on, step for step, as one started at
  // the settings' value.
  bool apart() const { return apart_; }

 private:
  double scale_ = 1.0;
  bool allow_lowering_ = true;
  bool at_start_ = false;
  bool lowered_ = false;
  bool apart_ = false;
};

}  // namespace vantrel::conisol
