#include "cubic_spline.hpp"

#include <algorithm>

#include "banded_lu.hpp"
#include "interval_search.hpp"
#include "require.hpp"

namespace vantrel::trajectory_detail {
namespace {

using util::timing::RowMajorMatrix;

// Second derivatives M at the knots. The system is tridiagonal apart from the
// two not-a-knot rows, each reaching one column further; it is factorised in
// band form (two sub- and two super-diagonals) so that long trajectories cost
// O(N) time and memory, one factorisation serving every joint column.
RowMajorMatrix SecondDerivatives(const Eigen::VectorXd& t, const RowMajorMatrix& y) {
  const Eigen::Index n = t.size();
  const Eigen::Index columns = y.cols();
  RowMajorMatrix moments = RowMajorMatrix::Zero(n, columns);
  if (n == 2) {
    return moments;
  }
  BandedLu system(n, 2, 2);
  for (Eigen::Index i = 1; i + 1 < n; ++i) {
    const double h_before = t[i] - t[i - 1];
    const double h_after = t[i + 1] - t[i];
    system.at(i, i - 1) = h_before;
    system.at(i, i) = 2.0 * (h_before + h_after);
    system.at(i, i + 1) = h_after;
    for (Eigen::Index k = 0; k < columns; ++k) {
      moments(i, k) =
          6.0 * ((y(i + 1, k) - y(i, k)) / h_after - (y(i, k) - y(i - 1, k)) / h_before);
    }
  }
  if (n == 3) {
    // Equal second derivatives everywhere: one parabola.
    system.at(0, 0) = 1.0;
    system.at(0, 1) = -1.0;
    system.at(2, 1) = 1.0;
    system.at(2, 2) = -1.0;
  } else {
    // Third derivative continuous at t_1 and at t_(N-2).
    const double h0 = t[1] - t[0];
    const double h1 = t[2] - t[1];
    system.at(0, 0) = -h1;
    system.at(0, 1) = h0 + h1;
    system.at(0, 2) = -h0;
    const double h_last = t[n - 1] - t[n - 2];
    const double h_before_last = t[n - 2] - t[n - 3];
    system.at(n - 1, n - 3) = -h_last;
    system.at(n - 1, n - 2) = h_before_last + h_last;
    system.at(n - 1, n - 1) = -h_before_last;
  }
  system.Factorize();
  system.Solve(moments);
  Require(moments.allFinite(), "Cubic-spline construction produced non-finite coefficients.");
  return moments;
}

}  // namespace

NotAKnotCubicSpline::NotAKnotCubicSpline(const Eigen::VectorXd& knots,
                                         const RowMajorMatrix& values)
    : knots_(knots), values_(values), moments_(SecondDerivatives(knots, values)) {}

void NotAKnotCubicSpline::Evaluate(const Eigen::VectorXd& instants, RowMajorMatrix& positions,
                                   RowMajorMatrix& velocities,
                                   RowMajorMatrix& accelerations) const {
  const Eigen::Index n = knots_.size();
  const Eigen::Index columns = values_.cols();
  positions.resize(instants.size(), columns);
  velocities.resize(instants.size(), columns);
  accelerations.resize(instants.size(), columns);
  Eigen::Index hint = 0;
  for (Eigen::Index q = 0; q < instants.size(); ++q) {
    const double instant = instants[q];
    Eigen::Index interval = 0;
    if (instant >= knots_[n - 1]) {
      interval = n - 2;
    } else if (instant > knots_[0]) {
      hint = UpperBoundFrom(knots_.data(), n, instant, hint);
      interval = hint - 1;
    }
    const double h = knots_[interval + 1] - knots_[interval];
    const double s = instant - knots_[interval];
    for (Eigen::Index k = 0; k < columns; ++k) {
      // The interval's coefficients, formed where they are used rather than
      // stored for every interval: the same arithmetic, three fewer N x dof
      // arrays to allocate and fault in.
      const double m0 = moments_(interval, k);
      const double m1 = moments_(interval + 1, k);
      const double y0 = values_(interval, k);
      const double b = (values_(interval + 1, k) - y0) / h - h * (2.0 * m0 + m1) / 6.0;
      const double c = m0 * 0.5;
      const double d = (m1 - m0) / (6.0 * h);
      positions(q, k) = y0 + s * (b + s * (c + s * d));
      velocities(q, k) = b + (2.0 * s) * c + (3.0 * s * s) * d;
      accelerations(q, k) = 2.0 * c + (6.0 * s) * d;
    }
  }
}

}  // namespace vantrel::trajectory_detail
