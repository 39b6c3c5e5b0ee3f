#pragma once

// Small explicit modal-switch problems for the tests: a rest-to-rest quintic
// move of a few joints at a fixed sample period, a history at rest before it
// and, on request, a tail at rest after it.

#include <cmath>
#include <limits>
#include <optional>

#include "vantrel/control/shaper/explicit_modal_switch.hpp"

namespace modal_switch_fixtures {

using vantrel::control::shaper::BuildDiscreteModalCascade;
using vantrel::control::shaper::DiscreteModalCascade;
using vantrel::control::shaper::ExplicitModalSwitchOptimizationResult;
using vantrel::control::shaper::ExplicitModalSwitchRequest;
using vantrel::control::shaper::ModalCascadeStateFromCommandHistory;
using vantrel::control::shaper::ModalMatrix;
using vantrel::control::shaper::PredictModalCascadeResponse;
using vantrel::control::shaper::ResampledExplicitModalSwitchOptimizationResult;
using vantrel::control::shaper::SolveExplicitModalSwitchTrajectory;
using vantrel::control::shaper::SolveResampledExplicitModalSwitchTrajectory;
using vantrel::util::timing::JointStateBox;
using vantrel::util::timing::JointStateLimits;
using vantrel::util::timing::JointTrajectory;
using vantrel::util::timing::RowMajorMatrix;

inline const double kNan = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

// The grid and end positions of a rest-to-rest quintic move, with the rows of
// the rest history before it and of the rest tail after it.
struct RestToRestMove {
  int samples = 41;          // N
  double dt = 0.004;         // native period
  double start_s = 0.0;      // time of the first switch sample
  int history_samples = 20;  // rows of the command history
  int tail_samples = 0;      // rows of the fixed tail, 0 for none
  Eigen::VectorXd from = Eigen::Vector2d(0.0, 0.2);
  Eigen::VectorXd to = Eigen::Vector2d(0.3, -0.1);
};

inline Eigen::VectorXd Instants(double first, double dt, int count) {
  Eigen::VectorXd time(count);
  for (int i = 0; i < count; ++i) {
    time[i] = first + static_cast<double>(i) * dt;
  }
  return time;
}

inline RowMajorMatrix Held(const Eigen::VectorXd& value, int count) {
  RowMajorMatrix rows(count, value.size());
  rows.rowwise() = value.transpose();
  return rows;
}

// A move long enough for the modes to be brought to rest: 0.24 s at 4 ms.
inline RestToRestMove SettlingMove() {
  RestToRestMove move;
  move.samples = 61;
  return move;
}

// Rest-to-rest quintic over the window with exact derivatives.
inline JointTrajectory QuinticMove(const RestToRestMove& move) {
  const int n = move.samples;
  const Eigen::Index dof = move.from.size();
  const double duration = move.dt * (n - 1);
  RowMajorMatrix p(n, dof), v(n, dof), a(n, dof);
  for (int i = 0; i < n; ++i) {
    const double s = static_cast<double>(i) / (n - 1);
    const double shape = s * s * s * (10.0 - 15.0 * s + 6.0 * s * s);
    const double rate = 30.0 * s * s * (1.0 - s) * (1.0 - s) / duration;
    const double curvature = 60.0 * s * (1.0 - s) * (1.0 - 2.0 * s) / (duration * duration);
    for (Eigen::Index j = 0; j < dof; ++j) {
      const double delta = move.to[j] - move.from[j];
      p(i, j) = move.from[j] + delta * shape;
      v(i, j) = delta * rate;
      a(i, j) = delta * curvature;
    }
  }
  return JointTrajectory(p, v, a, Instants(move.start_s, move.dt, n));
}

inline JointTrajectory RestHistory(const RestToRestMove& move) {
  const int k = move.history_samples;
  return JointTrajectory(Held(move.from, k), std::nullopt, std::nullopt,
                         Instants(move.start_s - k * move.dt, move.dt, k));
}

inline std::optional<JointTrajectory> RestTail(const RestToRestMove& move) {
  if (move.tail_samples == 0) {
    return std::nullopt;
  }
  return JointTrajectory(Held(move.to, move.tail_samples), std::nullopt, std::nullopt,
                         Instants(move.start_s + move.samples * move.dt, move.dt, move.tail_samples));
}

inline ModalMatrix OneMode(double hz, double zeta) {
  ModalMatrix modes(1, 2);
  modes << 2.0 * M_PI * hz, zeta;
  return modes;
}

inline ModalMatrix TwoModes(double hz0, double zeta0, double hz1, double zeta1) {
  ModalMatrix modes(2, 2);
  modes << 2.0 * M_PI * hz0, zeta0, 2.0 * M_PI * hz1, zeta1;
  return modes;
}

// Joint 0 with one mode, joint 1 with two.
inline ExplicitModalSwitchRequest MoveRequest(const RestToRestMove& move = {}) {
  return ExplicitModalSwitchRequest{
      QuinticMove(move),
      RestHistory(move),
      RestTail(move),
      JointStateLimits(),
      {{0, OneMode(4.0, 0.05)}, {1, TwoModes(3.0, 0.03, 9.0, 0.08)}},
      0.2,
      1e5,
      1.0,
      0.01,
      0.0,
      std::nullopt,
      false,
  };
}

inline JointStateBox Box(double lower, double upper, Eigen::Index dof = 2) {
  return JointStateBox(Eigen::VectorXd::Constant(dof, lower), Eigen::VectorXd::Constant(dof, upper));
}

}  // namespace modal_switch_fixtures
