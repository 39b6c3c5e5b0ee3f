#pragma once

// The throwing checks of the backend; not part of its interface.

#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include <Eigen/Core>

#include "vantrel/control/runtime/zvd_impulse.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/native/received_matrix.hpp"
#include "vantrel/util/timing/instant_rounding.hpp"

namespace vantrel::control::shaper::backend::checks {

inline void Require(bool condition, const char* message, const char* field = nullptr) {
  if (!condition) {
    throw native::InvalidArgumentError(
        message, field == nullptr ? std::nullopt : std::optional<std::string>(field));
  }
}

inline void RequireShape(bool condition, const char* message, const char* field = nullptr) {
  if (!condition) {
    throw native::InvalidShapeError(
        message, field == nullptr ? std::nullopt : std::optional<std::string>(field),
        std::nullopt);
  }
}

// How many rows a joint-space command may have: a whole command needs at
// least one sample to shape, while a windowed buffer of no rows is a buffer
// without windows (and its qualification measures none).
enum class CommandRows { kAtLeastOne, kAny };

// A joint-space command: num_joints finite values per row. Every entry that
// takes one refuses it alike, before anything else is read.
template <typename Derived>
void RequireJointCommand(const Eigen::DenseBase<Derived>& command, std::uint64_t num_joints,
                         CommandRows rows) {
  const bool needs_a_row = rows == CommandRows::kAtLeastOne;
  const bool shape_fits = (!needs_a_row || command.rows() >= 1) &&
                          static_cast<std::uint64_t>(command.cols()) == num_joints;
  if (!shape_fits || !command.allFinite()) {
    throw native::InvalidArgumentError(
        std::string("command must be finite and shaped [N, num_joints]") +
            (needs_a_row ? " with N >= 1" : "") + "; received " +
            native::ReceivedMatrixText(command, "command", shape_fits,
                                       " for num_joints " + std::to_string(num_joints)),
        std::string("command"));
  }
}

// One joint vector (a sample of a command or of its derivatives, a seed):
// num_joints finite values, refused with what was received, as a command is.
inline void RequireJointVector(const Eigen::VectorXd& values, std::uint64_t num_joints,
                               const char* name) {
  const bool size_fits = static_cast<std::uint64_t>(values.size()) == num_joints;
  if (!size_fits || !values.allFinite()) {
    throw native::InvalidArgumentError(
        std::string(name) + " must hold num_joints finite values; received " +
            native::ReceivedMatrixText(values, name, size_fits,
                                       " for num_joints " + std::to_string(num_joints)),
        std::string(name));
  }
}

inline bool FiniteNonnegative(double value) { return std::isfinite(value) && value >= 0.0; }
inline bool FinitePositive(double value) { return std::isfinite(value) && value > 0.0; }

inline bool StrictlyIncreasing(const Eigen::VectorXd& time) {
  for (Eigen::Index k = 1; k < time.size(); ++k) {
    if (!(time[k] > time[k - 1])) {
      return false;
    }
  }
  return true;
}

// Whether the step from `earlier` to `later` is one period: within 1e-8 s plus
// 1e-5 of the period, as the solver library matches instants, widened by the
// rounding of the two instants themselves (half an ulp of the larger each). An exactly
// uniform grid t0 + k Ts therefore passes for any t0 from 0 to epoch times,
// where the instants alone are rounded to about 2.4e-7 s.
inline bool StepIsOnePeriod(double earlier, double later, double period_s) {
  const double rounding = util::timing::RoundingsS(util::timing::kRoundingsOfAStep, {earlier, later});
  return std::abs((later - earlier) - period_s) <= 1e-8 + 1e-5 * std::abs(period_s) + rounding;
}

// The shaping runs on the configured sample grid: a time vector that labels
// its samples with another spacing would bend the impulses' delays (built for
// sample_time_s) to a different time base.
inline void RequireSampleSpacing(const Eigen::VectorXd& time, double sample_time_s,
                                 const char* field = "time_vector") {
  for (Eigen::Index k = 1; k < time.size(); ++k) {
    if (!StepIsOnePeriod(time[k - 1], time[k], sample_time_s)) {
      std::ostringstream message;
      message.precision(12);
      message << field << " must advance by sample_time_s (" << sample_time_s
              << " s) from sample to sample, but samples " << k - 1 << " and " << k << " are "
              << time[k] - time[k - 1] << " s apart";
      throw native::InvalidArgumentError(message.str(), std::string(field));
    }
  }
}

// Longest ZVD impulse, in samples of delay, the backend builds. An impulse is
// as long as the damped periods of its modes together; this bound lasts
// 4.4 min at 1 kHz (17 min at 250 Hz), far beyond any mode worth shaping, and
// keeps a mistyped frequency from allocating gigabytes and running for minutes.
// It is the runtime shapers' own bound, checked here first to name the axis.
inline constexpr std::int64_t kMaxImpulseDelaySamples = runtime::kMaxZvdDelaySamples;

using ModalParams =
    Eigen::Ref<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Refuses, before anything is allocated, modal parameters of more modes than
// a shaper combines or whose ZVD impulse would be longer than
// kMaxImpulseDelaySamples. `owner` says whose modes they are ("axis 2", "the
// shared impulse").
inline void RequireImpulseWithinBound(const ModalParams& params, double sample_time_s,
                                      const std::string& owner) {
  if (params.rows() > runtime::kMaxZvdModes) {
    throw native::InvalidArgumentError("the modes of " + owner + " number " +
                                           std::to_string(params.rows()) + ", more than the " +
                                           std::to_string(runtime::kMaxZvdModes) +
                                           " modes a shaper combines",
                                       std::string("modal_parameters"));
  }
  const std::string refusal = runtime::ZvdDelayBeyondBound(params, sample_time_s, owner);
  if (!refusal.empty()) {
    throw native::InvalidArgumentError(refusal, std::string("modal_parameters"));
  }
}

}  // namespace vantrel::control::shaper::backend::checks
