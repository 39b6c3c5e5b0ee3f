/*
 * Solves one window's box-constrained quadratic program for joint commands and turns solved
 * command rows into a trajectory. SolveWindowQp builds the gradient as the transpose of an input
 * matrix times the residual. It then either solves for coefficients in a reduced basis and maps
 * them back through that basis, or solves for the commands directly with the identity-box solver.
 * In the first window it also passes an equality row to the solve. The other helpers slice one
 * axis out of a reference, pad a segment to a fixed length, and differentiate command rows twice,
 * taking each output sample's time from the reference.
 */
#include <cmath>
#include <stdexcept>
#include <utility>

#include "vantrel/joint_tracker/detail/box_qp.hpp"
#include "vantrel/joint_tracker/detail/window_optimization.hpp"

namespace vantrel::joint_tracker::detail {
namespace {

// M'e with each entry accumulated by fma over the rows in increasing order.
std::vector<double> TransposeTimes(const Matrix& matrix, const std::vector<double>& residual) {
  // One entry per column, zeroed to serve as the accumulator; residual must hold at least
  // matrix.rows entries, and both callers check that it holds exactly that many.
  std::vector<double> product(matrix.cols, 0.0);
  for (std::uint64_t j = 0; j < matrix.rows; ++j) {
    // Row-major storage: row j begins at offset j * cols.
    const double* row = matrix.data.data() + j * matrix.cols;
    for (std::uint64_t i = 0; i < matrix.cols; ++i) product[i] = std::fma(row[i], residual[j], product[i]);
  }
  return product;
}

}  // namespace

std::vector<double> SolveWindowQp(const Matrix& lifted_input, const InputBasis& input_basis,
                                  const std::vector<double>& residual, double* peak, bool first_window, double lower,
                                  double upper) {
  std::vector<double> equality;
  if (input_basis.reduced) {
    if (input_basis.reduced_input.rows != residual.size()) {
      throw std::invalid_argument("Reduced basis residual shape mismatch.");
    }
    if (first_window) {
      // The first row of the basis maps coefficients to the window's first command, so it is
      // passed as the equality row for the first window.
      equality.assign(input_basis.basis.data.begin(),
                      input_basis.basis.data.begin() + static_cast<std::ptrdiff_t>(input_basis.basis.cols));
    }
    const std::vector<double> gradient = TransposeTimes(input_basis.reduced_input, residual);
    std::vector<double> coefficients;
    SolveBoxConstrainedQp(coefficients, input_basis.hessian, gradient, input_basis.basis, peak,
                          first_window ? &equality : nullptr, lower, upper);
    // The commands are the basis times the solved coefficients, so the result has basis.rows
    // entries.
    return MultiplyVector(input_basis.basis, coefficients);
  }
  if (lifted_input.rows != residual.size()) throw std::invalid_argument("Lifted residual shape mismatch.");
  if (first_window) {
    // In command space the equality row is the unit vector that selects command 0, sized to the
    // Hessian; an empty Hessian leaves it empty with no entry set.
    equality.assign(input_basis.hessian.rows, 0.0);
    if (!equality.empty()) equality[0] = 1.0;
  }
  const std::vector<double> gradient = TransposeTimes(lifted_input, residual);
  std::vector<double> commands;
  SolveIdentityBoxConstrainedQp(commands, input_basis.hessian, gradient, peak, first_window ? &equality : nullptr,
                                lower, upper);
  return commands;
}

std::vector<double> ExtractAxisColumn(const JointTrajectory& trajectory, std::uint64_t axis) {
  std::vector<double> column;
  column.reserve(trajectory.sample_count());
  // at() throws std::out_of_range for a sample that has no position at axis.
  for (const JointSample& sample : trajectory.samples()) column.push_back(sample.positions_rad.at(axis));
  return column;
}

std::vector<double> ExtractReferenceSegment(const std::vector<double>& values, std::uint64_t start,
                                            std::uint64_t length) {
  if (start >= values.size()) throw std::invalid_argument("Reference segment start is out of range.");
  // Clamped to what remains after start; e.g. 5 values, start 3 and length 4 give taken 2.
  const std::uint64_t taken = std::min<std::uint64_t>(length, values.size() - start);
  // Because start is already in range, taken is zero only when length is zero.
  if (taken == 0) throw std::invalid_argument("Reference segment must not be empty.");
  std::vector<double> segment(values.begin() + static_cast<std::ptrdiff_t>(start),
                              values.begin() + static_cast<std::ptrdiff_t>(start + taken));
  // Pads with the last value taken, so the result always has exactly length entries; the example
  // above yields v3, v4, v4, v4.
  segment.resize(length, segment.back());
  return segment;
}

std::vector<std::vector<double>> FiniteDifferenceRows(const std::vector<std::vector<double>>& rows,
                                                      double sample_time_s) {
  if (rows.empty()) return {};
  const std::size_t width = rows.front().size();
  const std::size_t count = rows.size();
  std::vector<std::vector<double>> differences(count, std::vector<double>(width, 0.0));
  // A single row has no neighbour to difference against, so its derivative stays zero.
  if (count < 2) return differences;
  const double twice = sample_time_s + sample_time_s;
  for (std::size_t j = 0; j < width; ++j) {
    // The ends use one-sided differences and the interior uses central ones; a column 0, 1, 4 with
    // sample time 1 gives 1, 2, 3.
    differences[0][j] = (rows[1][j] - rows[0][j]) / sample_time_s;
    differences[count - 1][j] = (rows[count - 1][j] - rows[count - 2][j]) / sample_time_s;
    for (std::size_t k = 1; k + 1 < count; ++k) differences[k][j] = (rows[k + 1][j] - rows[k - 1][j]) / twice;
  }
  return differences;
}

JointTrajectory BuildOutputTrajectory(const JointTrajectory& reference,
                                      const std::vector<std::vector<double>>& command_rows, double sample_time_s) {
  std::vector<std::vector<double>> velocities = FiniteDifferenceRows(command_rows, sample_time_s);
  // Accelerations difference the differenced velocities, not the commands.
  std::vector<std::vector<double>> accelerations = FiniteDifferenceRows(velocities, sample_time_s);
  std::vector<JointSample> samples(command_rows.size());
  for (std::size_t k = 0; k < samples.size(); ++k) {
    samples[k].positions_rad = command_rows[k];
    samples[k].velocities_rad_s = std::move(velocities[k]);
    samples[k].accelerations_rad_s2 = std::move(accelerations[k]);
    // at() throws if the reference has fewer samples than there are command rows.
    samples[k].time_s = reference.samples().at(k).time_s;
  }
  return JointTrajectory(std::move(samples));
}

}  // namespace vantrel::joint_tracker::detail
