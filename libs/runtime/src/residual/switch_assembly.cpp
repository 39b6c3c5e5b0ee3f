/*
 * Builds the output command on the raw time axis. It copies raw rows 0 to stop - 1, overwrites
 * rows start to attach with the switch trajectory, and blends the rows after attach with the
 * shaped branch sampled at raw time plus the advance. SampleClampedToEnd provides that shaped
 * sampling for query times that run past the branch's end. LimitMargins measures, per joint, how
 * far a derivative matrix stays inside its box.
 */
#include "residual/switch_assembly.hpp"

#include <algorithm>
#include <limits>

#include <Eigen/Core>

#include "runtime_checks.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace vantrel::control::shaper::detail {

using util::timing::JointTrajectory;
using util::timing::RowMajorMatrix;

JointTrajectory AssembleSwitchOutput(const JointTrajectory& raw, const JointTrajectory& shaped,
                                     std::uint64_t start, const JointTrajectory& switch_trajectory,
                                     std::uint64_t attach, std::uint64_t stop, double advance_s,
                                     double shaping_weight) {
  using runtime::checks::RequireArgument;
  const auto raw_rows = static_cast<std::uint64_t>(raw.positions.rows());
  // All checks run before anything is copied, so a failing call allocates no output.
  RequireArgument(stop <= raw_rows, "output_stop_index cannot exceed raw trajectory length");
  // The switch rows run up to the attach sample, so an output that ends at or
  // before it would be written past its last row.
  RequireArgument(attach < stop, "output_stop_index must be greater than attach_index");
  const auto switch_rows = static_cast<std::uint64_t>(switch_trajectory.positions.rows());
  RequireArgument(start <= attach && switch_rows == attach - start + 1,
                  "switch trajectory length does not match source indices");

  const auto rows = static_cast<Eigen::Index>(stop);
  const auto first = static_cast<Eigen::Index>(start);
  const auto count = static_cast<Eigen::Index>(switch_rows);
  // topRows copies into new matrices, so the raw trajectory is left unchanged.
  RowMajorMatrix positions = raw.positions.topRows(rows);
  RowMajorMatrix velocities = raw.velocities().topRows(rows);
  RowMajorMatrix accelerations = raw.accelerations().topRows(rows);
  Eigen::VectorXd time = raw.time.head(rows);

  positions.middleRows(first, count) = switch_trajectory.positions;
  velocities.middleRows(first, count) = switch_trajectory.velocities();
  accelerations.middleRows(first, count) = switch_trajectory.accelerations();

  // Because attach < stop, tail_first never exceeds rows, and the tail is empty when stop is
  // attach + 1.
  const auto tail_first = static_cast<Eigen::Index>(attach + 1);
  if (tail_first < rows) {
    const Eigen::Index tail_rows = rows - tail_first;
    const SampledStates sampled =
        SampleClampedToEnd(shaped, time.tail(tail_rows).array() + advance_s);
    positions.bottomRows(tail_rows) =
        BlendArrays(positions.bottomRows(tail_rows), sampled.positions, shaping_weight);
    velocities.bottomRows(tail_rows) =
        BlendArrays(velocities.bottomRows(tail_rows), sampled.velocities, shaping_weight);
    accelerations.bottomRows(tail_rows) =
        BlendArrays(accelerations.bottomRows(tail_rows), sampled.accelerations, shaping_weight);
  }
  return JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations),
                         std::move(time));
}

SampledStates SampleClampedToEnd(const JointTrajectory& shaped, const Eigen::VectorXd& query_time_s) {
  const double last_time = shaped.time(shaped.time.size() - 1);
  const Eigen::Index rows = query_time_s.size();
  // Queries before the end, then at most one at the end itself.
  Eigen::Index distinct = 0;
  // The count stops at the first query at or past the end, which relies on the queries being
  // nondecreasing. For example, with an end time of 2.0, queries 1.8, 1.9, 2.0 and 2.1 give
  // distinct 2 and the query list {1.8, 1.9, 2.0}.
  while (distinct < rows && query_time_s(distinct) < last_time) {
    ++distinct;
  }
  const bool reaches_end = distinct < rows;
  Eigen::VectorXd query(distinct + (reaches_end ? 1 : 0));
  query.head(distinct) = query_time_s.head(distinct);
  if (reaches_end) {
    query(distinct) = last_time;
  }
  SampledStates states{RowMajorMatrix(rows, shaped.positions.cols()),
                       RowMajorMatrix(rows, shaped.positions.cols()),
                       RowMajorMatrix(rows, shaped.positions.cols())};
  // Only zero queries reach this, and they return zero-row matrices without calling the sampler.
  if (query.size() == 0) {
    return states;
  }
  const JointTrajectory sampled = util::timing::SampleTrajectoryAtTimes(shaped, query, true);
  const Eigen::Index last = query.size() - 1;
  for (Eigen::Index k = 0; k < rows; ++k) {
    // Every row past the last distinct query copies the sampled end state.
    const Eigen::Index source = std::min(k, last);
    states.positions.row(k) = sampled.positions.row(source);
    states.velocities.row(k) = sampled.velocities().row(source);
    states.accelerations.row(k) = sampled.accelerations().row(source);
  }
  return states;
}

std::optional<std::vector<double>> LimitMargins(const RowMajorMatrix& values,
                                                const std::optional<util::timing::JointStateBox>& box) {
  if (!box.has_value()) {
    return std::nullopt;
  }
  // Margins start at +infinity, so a matrix without rows leaves every joint at infinity.
  std::vector<double> margins(static_cast<std::size_t>(values.cols()),
                              std::numeric_limits<double>::infinity());
  for (Eigen::Index row = 0; row < values.rows(); ++row) {
    for (Eigen::Index column = 0; column < values.cols(); ++column) {
      const double x = values(row, column);
      // The margin is the distance to the nearer bound, and it is negative once x lies outside
      // either one. For example, with bounds [-1, 2] and x 2.5, the margin is min(-0.5, 3.5) =
      // -0.5.
      const double margin = std::min(box->upper(column) - x, x - box->lower(column));
      double& least = margins[static_cast<std::size_t>(column)];
      least = std::min(least, margin);
    }
  }
  return margins;
}

}  // namespace vantrel::control::shaper::detail
