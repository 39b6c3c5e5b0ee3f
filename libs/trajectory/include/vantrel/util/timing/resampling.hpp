#pragma once

// The time-axis toolbox: aligned first differences, sampling a trajectory at
// given instants, and resampling it onto a regular grid.

#include <string_view>

#include <Eigen/Core>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::util::timing {

enum class ResamplingMethod {
  Linear = 0,
  Cubic = 1,
};

enum class ResamplingTimeGridMode {
  // Steps of exactly the sample time; the last instant is snapped to, or
  // followed by, the trajectory's end.
  ExactDtAppendEndpoint = 0,
  // Steps of exactly the sample time, stopping at or before the end.
  ExactDtTrim = 1,
  // A whole number of equal steps spanning exactly the duration.
  ExactDurationAdjustDt = 2,
  // Steps of exactly the sample time, continuing to or past the end; the end
  // state is held beyond it.
  ExactDtExtendEndpoint = 3,
};

// "linear" or "cubic", matched exactly.
ResamplingMethod ParseResamplingMethod(std::string_view text);
// "exact_dt_append_endpoint", "exact_dt_trim", "exact_duration_adjust_dt" or
// "exact_dt_extend_endpoint", matched exactly.
ResamplingTimeGridMode ParseResamplingTimeGridMode(std::string_view text);

// Row k = (row k+1 - row k) / spacing; the last row repeats the one before.
RowMajorMatrix SampleAlignedFirstDifference(const RowMajorMatrix& signal_values,
                                            double sample_spacing);
// The same with the interval between consecutive sample instants.
RowMajorMatrix SampleAlignedFirstDifference(const RowMajorMatrix& signal_values,
                                            const Eigen::VectorXd& sample_spacing);

// The instants of `rows` samples `sample_time_s` apart whose leading samples
// carry `labels`: those labels, then the last one advanced by whole periods
// (label + j sample_time_s, one rounding each), so that rows past the labels
// continue them exactly as rows past k sample_time_s continue that grid.
// Fewer rows than labels take the leading labels; rows past them need a label.
Eigen::VectorXd ContinuedInstants(const Eigen::VectorXd& labels, Eigen::Index rows,
                                  double sample_time_s);

// Linear interpolation of the positions (and, on request, of the velocities
// and accelerations) at the query instants, which become the result's time.
JointTrajectory SampleTrajectoryAtTimes(const JointTrajectory& trajectory,
                                        const Eigen::VectorXd& query_time_s,
                                        bool include_derivatives);

// Resamples onto the grid of `time_grid_mode`. A failing cubic resampling is
// rethrown when `strict`, and otherwise replaced by the linear one.
JointTrajectory ResampleTrajectory(const JointTrajectory& trajectory, double sample_time_s,
                                   ResamplingMethod method, ResamplingTimeGridMode time_grid_mode,
                                   bool strict);

}  // namespace vantrel::util::timing
