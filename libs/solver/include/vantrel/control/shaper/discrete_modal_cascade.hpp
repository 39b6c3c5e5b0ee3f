#pragma once

// The sampled-data model of the vibration a joint command excites: one or two
// underdamped modes [wn rad/s, zeta], each held by a zero-order hold at the
// sample period and chained in series, as one SISO state-space model with
// unity DC gain. The state advances by x <- A x + B u and reads y = C x.

#include <Eigen/Core>

namespace vantrel::control::shaper {

using ModalMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct DiscreteModalCascade {
  ModalMatrix modes_rad_s;  // [m, 2] rows [wn, zeta], m = 1 or 2
  double sample_period_s = 0.0;
  ModalMatrix a_matrix;  // [k, k], k = 2 m; two states per mode in mode-row order
  ModalMatrix b_matrix;  // [k, 1]
  ModalMatrix c_matrix;  // [1, k]
  ModalMatrix d_matrix;  // [1, 1], always 0
};

// Throws std::invalid_argument for malformed or non-underdamped modes, a bad
// sample period, or a discretisation that is not finite, stable and of unity
// DC gain.
DiscreteModalCascade BuildDiscreteModalCascade(const ModalMatrix& modes_rad_s, double sample_period_s);

// The fixed point of x <- A x + B u under the constant command.
Eigen::VectorXd SteadyStateModalCascadeState(const DiscreteModalCascade& cascade, double command_rad);

// The state after the whole history, starting at rest at its first command.
Eigen::VectorXd ModalCascadeStateFromCommandHistory(const DiscreteModalCascade& cascade,
                                                    const Eigen::VectorXd& command_history_rad);

// Output after each command is applied: y[i] = C x[i], x[i] = A x[i-1] + B u[i],
// starting from x[-1] = initial_state.
Eigen::VectorXd PredictModalCascadeResponse(const DiscreteModalCascade& cascade, const Eigen::VectorXd& command_rad,
                                            const Eigen::VectorXd& initial_state);

}  // namespace vantrel::control::shaper
