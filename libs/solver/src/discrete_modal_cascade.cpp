// Zero-order-hold discretisation of one or two modes and the state helpers of
// the resulting cascade. The matrix exponential header is heavy, so it stays
// in this one source.

#include "vantrel/control/shaper/discrete_modal_cascade.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <unsupported/Eigen/MatrixFunctions>

#include "modal_switch_checks.hpp"

namespace vantrel::control::shaper {
namespace {

using detail::Require;

// A continuous mode (2 zeta wn s + wn^2) / (s^2 + 2 zeta wn s + wn^2) held at
// the sample period: A and B from the exponential of the augmented matrix
// Ts [[A_c, B_c], [0, 0]]; C and D stay the continuous ones.
struct DiscreteMode {
  Eigen::Matrix2d a;
  Eigen::Vector2d b;
  Eigen::RowVector2d c;
};

DiscreteMode DiscretiseMode(double wn, double zeta, double sample_period_s) {
  Require(wn > 0.0, "modal natural frequencies must be positive");
  Require(zeta > 0.0 && zeta < 1.0, "modal damping ratios must be between zero and one");
  Eigen::Matrix3d augmented = Eigen::Matrix3d::Zero();
  augmented(0, 1) = 1.0;
  augmented(1, 0) = -wn * wn;
  augmented(1, 1) = -2.0 * zeta * wn;
  augmented(1, 2) = wn * wn;
  const Eigen::Matrix3d held = (sample_period_s * augmented).exp();
  DiscreteMode mode;
  mode.a = held.topLeftCorner<2, 2>();
  mode.b = held.topRightCorner<2, 1>();
  mode.c << 1.0, 2.0 * zeta / wn;
  return mode;
}

Eigen::VectorXd SteadyStateDirection(const DiscreteModalCascade& cascade) {
  const Eigen::Index k = cascade.a_matrix.rows();
  const Eigen::MatrixXd lhs = Eigen::MatrixXd::Identity(k, k) - Eigen::MatrixXd(cascade.a_matrix);
  return Eigen::PartialPivLU<Eigen::MatrixXd>(lhs).solve(Eigen::MatrixXd(cascade.b_matrix));
}

void CheckDiscretisation(const DiscreteModalCascade& cascade) {
  Require(cascade.a_matrix.allFinite() && cascade.b_matrix.allFinite() && cascade.c_matrix.allFinite() &&
              cascade.d_matrix.allFinite(),
          "discrete modal matrices must contain only finite values");
  const Eigen::VectorXcd eigenvalues =
      Eigen::EigenSolver<Eigen::MatrixXd>(Eigen::MatrixXd(cascade.a_matrix), false).eigenvalues();
  double radius = 0.0;
  for (Eigen::Index i = 0; i < eigenvalues.size(); ++i) {
    radius = std::max(radius, std::hypot(eigenvalues[i].real(), eigenvalues[i].imag()));
  }
  Require(radius < 1.0000000001, "discrete modal cascade must be stable");
  const double gain = (cascade.c_matrix * SteadyStateDirection(cascade))(0, 0) + cascade.d_matrix(0, 0);
  // Written so that a gain that is not a number (a singular I - A) fails too.
  Require(std::abs(gain - 1.0) <= 1e-8, "discrete modal cascade must have unity DC gain");
}

}  // namespace

DiscreteModalCascade BuildDiscreteModalCascade(const ModalMatrix& modes_rad_s, double sample_period_s) {
  Require(modes_rad_s.cols() == 2 && (modes_rad_s.rows() == 1 || modes_rad_s.rows() == 2),
          "modes_rad_s must contain one or two [wn, zeta] rows");
  Require(modes_rad_s.allFinite(), "modes_rad_s must contain only finite values");
  Require(std::isfinite(sample_period_s) && sample_period_s > 0.0, "sample_period_s must be finite and positive");

  const DiscreteMode first = DiscretiseMode(modes_rad_s(0, 0), modes_rad_s(0, 1), sample_period_s);
  DiscreteModalCascade cascade;
  if (modes_rad_s.rows() == 1) {
    cascade.a_matrix = first.a;
    cascade.b_matrix = first.b;
    cascade.c_matrix = first.c;
  } else {
    // Mode row 0 drives mode row 1: its output is the second mode's input.
    const DiscreteMode second = DiscretiseMode(modes_rad_s(1, 0), modes_rad_s(1, 1), sample_period_s);
    cascade.a_matrix = ModalMatrix::Zero(4, 4);
    cascade.a_matrix.topLeftCorner<2, 2>() = first.a;
    cascade.a_matrix.bottomLeftCorner<2, 2>() = second.b * first.c;
    cascade.a_matrix.bottomRightCorner<2, 2>() = second.a;
    cascade.b_matrix = ModalMatrix::Zero(4, 1);
    cascade.b_matrix.topRows<2>() = first.b;
    cascade.c_matrix = ModalMatrix::Zero(1, 4);
    cascade.c_matrix.rightCols<2>() = second.c;
  }
  cascade.d_matrix = ModalMatrix::Zero(1, 1);
  CheckDiscretisation(cascade);
  cascade.modes_rad_s = modes_rad_s;
  cascade.sample_period_s = sample_period_s;
  return cascade;
}

Eigen::VectorXd SteadyStateModalCascadeState(const DiscreteModalCascade& cascade, double command_rad) {
  Require(std::isfinite(command_rad), "command_rad must be finite");
  return SteadyStateDirection(cascade) * command_rad;
}

Eigen::VectorXd ModalCascadeStateFromCommandHistory(const DiscreteModalCascade& cascade,
                                                    const Eigen::VectorXd& command_history_rad) {
  Require(command_history_rad.size() > 0 && command_history_rad.allFinite(),
          "command_history_rad must be a nonempty finite vector");
  // The first command is applied once more from its own steady state, which
  // leaves the state where it is.
  Eigen::VectorXd state = SteadyStateModalCascadeState(cascade, command_history_rad[0]);
  Eigen::VectorXd next(state.size());
  for (Eigen::Index j = 0; j < command_history_rad.size(); ++j) {
    next.noalias() = cascade.a_matrix * state;
    next += cascade.b_matrix.col(0) * command_history_rad[j];
    state.swap(next);
  }
  return state;
}

Eigen::VectorXd PredictModalCascadeResponse(const DiscreteModalCascade& cascade, const Eigen::VectorXd& command_rad,
                                            const Eigen::VectorXd& initial_state) {
  Require(command_rad.size() > 0 && command_rad.allFinite(), "command_rad must be a nonempty finite vector");
  Require(initial_state.size() == cascade.a_matrix.rows() && initial_state.allFinite(),
          "initial_state has the wrong shape or contains non-finite values");
  Eigen::VectorXd state = initial_state;
  Eigen::VectorXd next(state.size());
  Eigen::VectorXd response(command_rad.size());
  for (Eigen::Index i = 0; i < command_rad.size(); ++i) {
    next.noalias() = cascade.a_matrix * state;
    next += cascade.b_matrix.col(0) * command_rad[i];
    state.swap(next);
    response[i] = cascade.c_matrix.row(0).dot(state);
  }
  return response;
}

}  // namespace vantrel::control::shaper
