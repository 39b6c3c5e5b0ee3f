#include "vantrel/util/timing/resampling.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include "cubic_spline.hpp"
#include "interval_search.hpp"
#include "require.hpp"
#include "vantrel/util/timing/instant_rounding.hpp"

namespace vantrel::util::timing {
namespace {

using trajectory_detail::Require;

// Rows of `values` (given at `time`) linearly interpolated at each query.
RowMajorMatrix InterpolateLinear(const RowMajorMatrix& values, const Eigen::VectorXd& time,
                                 const Eigen::VectorXd& queries) {
  const Eigen::Index n = time.size();
  const Eigen::Index columns = values.cols();
  RowMajorMatrix out(queries.size(), columns);
  Eigen::Index hint = 0;
  for (Eigen::Index q = 0; q < queries.size(); ++q) {
    const double instant = queries[q];
    if (n == 1) {
      out.row(q) = values.row(0);
    } else if (!std::isfinite(instant)) {
      out.row(q).setConstant(std::numeric_limits<double>::quiet_NaN());
    } else if (instant <= time[0]) {
      out.row(q) = values.row(0);
    } else if (instant >= time[n - 1]) {
      out.row(q) = values.row(n - 1);
    } else {
      const Eigen::Index k = trajectory_detail::UpperBoundFrom(time.data(), n, instant, hint);
      hint = k;
      const double alpha = (instant - time[k - 1]) / (time[k] - time[k - 1]);
      for (Eigen::Index c = 0; c < columns; ++c) {
        out(q, c) = (1.0 - alpha) * values(k - 1, c) + alpha * values(k, c);
      }
    }
  }
  return out;
}

struct TimeGrid {
  Eigen::VectorXd grid;       // the result's time
  Eigen::VectorXd instants;   // where the trajectory is evaluated
};

// Step counts beyond this cannot be held by any grid; refusing them here keeps
// the double-to-integer conversion defined (the allocation would fail anyway).
constexpr double kMaxGridSteps = 4611686018427387904.0;  // 2^62

Eigen::Index GridSteps(double steps) {
  if (!(steps < kMaxGridSteps)) {
    throw std::bad_alloc();
  }
  return static_cast<Eigen::Index>(steps);
}

TimeGrid BuildTimeGrid(const JointTrajectory& trajectory, double dt, ResamplingTimeGridMode mode) {
  Require(std::isfinite(dt) && dt > 0.0, "sample_time_s must be positive.");
  const double t0 = trajectory.time[0];
  const double t_end = trajectory.time[trajectory.time.size() - 1];
  Require(!(t_end < t0), "trajectory.time must be nondecreasing.");
  TimeGrid result;
  const double span = t_end - t0;
  if (span == 0.0) {
    result.grid = Eigen::VectorXd::Constant(1, t0);
    result.instants = result.grid;
    return result;
  }
  const double ratio = span / dt;
  const Eigen::Index k = GridSteps(std::floor(ratio));
  auto fill_exact_dt = [&](Eigen::Index last, Eigen::Index size) {
    result.grid.resize(size);
    for (Eigen::Index i = 0; i <= last; ++i) {
      result.grid[i] = std::fma(static_cast<double>(i), dt, t0);
    }
  };
  // How far a base instant and the end can lie apart by rounding alone: t0
  // and t_end are each the rounding of an ideal instant, and the base instant
  // rounds once more (dt is exact as given and the fused multiply-add rounds
  // once). At epoch times it exceeds any fixed fraction of a step, and the
  // ratio above can fall short of the whole number of steps the grid reaches.
  const auto end_rounding = [t0, t_end](double base_instant) {
    return RoundingsS(kRoundingsOfTwoInstantsAndAComputedOne, {t0, base_instant, t_end});
  };
  switch (mode) {
    case ResamplingTimeGridMode::ExactDtAppendEndpoint: {
      const double base_last = std::fma(static_cast<double>(k), dt, t0);
      // The end is already on the grid when it matches the last base instant
      // within a small fraction of the sample period, plus rounding. A
      // tolerance relative to the instant itself would pass a whole period
      // after a few minutes of uptime, and the last base instant would be
      // dropped for the end.
      const double tolerance = std::fma(dt, 1e-5, 1e-8);
      if (std::abs(base_last - t_end) <= tolerance + end_rounding(base_last)) {
        fill_exact_dt(k, k + 1);
        result.grid[k] = t_end;
      } else {
        fill_exact_dt(k, k + 2);
        result.grid[k + 1] = t_end;
      }
      break;
    }
    case ResamplingTimeGridMode::ExactDtTrim: {
      // The next base instant belongs to the grid when only rounding puts it
      // after the end; it then is the end, so that the grid still stops at or
      // before t_end and the last sample is the trajectory's own.
      const double next = std::fma(static_cast<double>(k + 1), dt, t0);
      if (next - t_end <= end_rounding(next)) {
        fill_exact_dt(k + 1, k + 2);
        result.grid[k + 1] = t_end;
      } else {
        fill_exact_dt(k, k + 1);
      }
      break;
    }
    case ResamplingTimeGridMode::ExactDurationAdjustDt: {
      // Default rounding mode: to nearest, ties to even.
      const Eigen::Index steps = std::max<Eigen::Index>(GridSteps(std::nearbyint(ratio)), 1);
      result.grid.resize(steps + 1);
      for (Eigen::Index i = 0; i <= steps; ++i) {
        result.grid[i] = (span * static_cast<double>(i)) / static_cast<double>(steps) + t0;
      }
      break;
    }
    case ResamplingTimeGridMode::ExactDtExtendEndpoint: {
      const Eigen::Index steps = std::max<Eigen::Index>(GridSteps(std::ceil(ratio)), 1);
      fill_exact_dt(steps, steps + 1);
      break;
    }
    default:
      trajectory_detail::Reject("Unsupported resampling time-grid mode.");
  }
  result.instants = result.grid;
  if (mode == ResamplingTimeGridMode::ExactDtExtendEndpoint) {
    result.instants = result.instants.cwiseMin(t_end);
  }
  return result;
}

JointTrajectory ResampleLinear(const JointTrajectory& trajectory, double dt,
                               ResamplingTimeGridMode mode) {
  TimeGrid grid = BuildTimeGrid(trajectory, dt, mode);
  RowMajorMatrix positions = InterpolateLinear(trajectory.positions, trajectory.time, grid.instants);
  return JointTrajectory(std::move(positions), std::nullopt, std::nullopt, std::move(grid.grid));
}

JointTrajectory ResampleCubic(const JointTrajectory& trajectory, double dt,
                              ResamplingTimeGridMode mode) {
  TimeGrid grid = BuildTimeGrid(trajectory, dt, mode);
  Require(trajectory.time.size() >= 2, "`x` must contain at least 2 elements.");
  const trajectory_detail::NotAKnotCubicSpline spline(trajectory.time, trajectory.positions);
  RowMajorMatrix positions;
  RowMajorMatrix velocities;
  RowMajorMatrix accelerations;
  spline.Evaluate(grid.instants, positions, velocities, accelerations);
  return JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations),
                         std::move(grid.grid));
}

}  // namespace

ResamplingMethod ParseResamplingMethod(std::string_view text) {
  if (text == "linear") {
    return ResamplingMethod::Linear;
  }
  if (text == "cubic") {
    return ResamplingMethod::Cubic;
  }
  trajectory_detail::Reject("Unsupported resampling method: '" + std::string(text) + "'.");
}

ResamplingTimeGridMode ParseResamplingTimeGridMode(std::string_view text) {
  if (text == "exact_dt_append_endpoint") {
    return ResamplingTimeGridMode::ExactDtAppendEndpoint;
  }
  if (text == "exact_dt_trim") {
    return ResamplingTimeGridMode::ExactDtTrim;
  }
  if (text == "exact_duration_adjust_dt") {
    return ResamplingTimeGridMode::ExactDurationAdjustDt;
  }
  if (text == "exact_dt_extend_endpoint") {
    return ResamplingTimeGridMode::ExactDtExtendEndpoint;
  }
  trajectory_detail::Reject("Unsupported resampling time-grid mode: '" + std::string(text) + "'.");
}

RowMajorMatrix SampleAlignedFirstDifference(const RowMajorMatrix& signal_values,
                                            double sample_spacing) {
  const Eigen::Index n = signal_values.rows();
  if (n == 1) {
    return RowMajorMatrix::Zero(1, signal_values.cols());
  }
  Require(std::isfinite(sample_spacing) && sample_spacing > 0.0,
          "sample_spacing must be finite and positive.");
  RowMajorMatrix out(n, signal_values.cols());
  if (n == 0) {
    return out;
  }
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    out.row(i) = (signal_values.row(i + 1) - signal_values.row(i)) / sample_spacing;
  }
  out.row(n - 1) = out.row(n - 2);
  return out;
}

RowMajorMatrix SampleAlignedFirstDifference(const RowMajorMatrix& signal_values,
                                            const Eigen::VectorXd& sample_spacing) {
  const Eigen::Index n = signal_values.rows();
  if (n == 1) {
    return RowMajorMatrix::Zero(1, signal_values.cols());
  }
  Require(sample_spacing.size() == n, "sample_spacing length must match signal samples.");
  RowMajorMatrix out(n, signal_values.cols());
  if (n == 0) {
    return out;
  }
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    const double delta = sample_spacing[i + 1] - sample_spacing[i];
    Require(std::isfinite(delta) && delta > 0.0, "sample_spacing times must be strictly increasing.");
    out.row(i) = (signal_values.row(i + 1) - signal_values.row(i)) / delta;
  }
  out.row(n - 1) = out.row(n - 2);
  return out;
}

Eigen::VectorXd ContinuedInstants(const Eigen::VectorXd& labels, Eigen::Index rows,
                                  double sample_time_s) {
  Require(rows >= 0 && (rows <= labels.size() || labels.size() > 0),
          "instants past the labels continue the last label, so they need one.");
  Eigen::VectorXd instants(rows);
  const Eigen::Index labelled = std::min(rows, labels.size());
  instants.head(labelled) = labels.head(labelled);
  for (Eigen::Index k = labelled; k < rows; ++k) {
    instants[k] = labels[labels.size() - 1] +
                  static_cast<double>(k - labels.size() + 1) * sample_time_s;
  }
  return instants;
}

JointTrajectory SampleTrajectoryAtTimes(const JointTrajectory& trajectory,
                                        const Eigen::VectorXd& query_time_s,
                                        bool include_derivatives) {
  if (query_time_s.size() == 0) {
    return trajectory.Copy();
  }
  const double t0 = trajectory.time[0];
  const double t_end = trajectory.time[trajectory.time.size() - 1];
  for (Eigen::Index q = 0; q < query_time_s.size(); ++q) {
    // NaN compares false both ways and passes; its row turns out NaN and the
    // result's constructor rejects it.
    Require(!(query_time_s[q] < t0) && !(query_time_s[q] > t_end),
            "query_time_s must lie inside trajectory.time.");
  }
  RowMajorMatrix positions = InterpolateLinear(trajectory.positions, trajectory.time, query_time_s);
  std::optional<RowMajorMatrix> velocities;
  std::optional<RowMajorMatrix> accelerations;
  if (include_derivatives) {
    velocities = InterpolateLinear(trajectory.velocities(), trajectory.time, query_time_s);
    accelerations = InterpolateLinear(trajectory.accelerations(), trajectory.time, query_time_s);
  }
  return JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations),
                         query_time_s);
}

JointTrajectory ResampleTrajectory(const JointTrajectory& trajectory, double sample_time_s,
                                   ResamplingMethod method, ResamplingTimeGridMode time_grid_mode,
                                   bool strict) {
  if (method == ResamplingMethod::Linear) {
    return ResampleLinear(trajectory, sample_time_s, time_grid_mode);
  }
  try {
    return ResampleCubic(trajectory, sample_time_s, time_grid_mode);
  } catch (const std::bad_alloc&) {
    // Running out of memory is no fault of the spline that linear samples
    // would mend; the caller learns of it as of any other allocation.
    throw;
  } catch (const std::exception&) {
    if (strict) {
      throw;
    }
  }
  return ResampleLinear(trajectory, sample_time_s, time_grid_mode);
}

}  // namespace vantrel::util::timing
