#pragma once

// Two numerical services of the residual-switch planner: splicing a switch
// trajectory into the raw command (continued by the aligned blend of raw and
// shaped command up to an output stop), and the per-joint distance of one
// derivative of a trajectory to its limit box. Private to the runtime library.

#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper::detail {

// The output rows 0 to stop - 1 on the raw time axis: raw rows before `start`,
// the switch trajectory's rows for raw samples start to attach (it must have
// attach - start + 1 rows and the raw joint count), then, up to stop, the blend
// (1 - w) * raw + w * shaped with the shaped branch sampled at raw time +
// advance_s (clamped to its last sample). Positions, velocities and
// accelerations are all given; jerks are left to be derived.
//
// Throws InvalidArgumentError when stop exceeds the raw sample count, when
// stop does not reach past attach, or when the switch length does not match
// the indexes; nothing is written before these checks pass.
util::timing::JointTrajectory AssembleSwitchOutput(
    const util::timing::JointTrajectory& raw, const util::timing::JointTrajectory& shaped,
    std::uint64_t start, const util::timing::JointTrajectory& switch_trajectory,
    std::uint64_t attach, std::uint64_t stop, double advance_s, double shaping_weight);

// Positions, velocities and accelerations of one shaped stretch.
struct SampledStates {
  util::timing::RowMajorMatrix positions;
  util::timing::RowMajorMatrix velocities;
  util::timing::RowMajorMatrix accelerations;
};

// The shaped trajectory (with its derivatives) at nondecreasing query times,
// each clamped to at most its last time: every query at or past the end reads
// the final state. Clamping turns several late queries into one repeated
// instant, which the trajectory sampler refuses, so the end is read once and
// repeated.
SampledStates SampleClampedToEnd(const util::timing::JointTrajectory& shaped,
                                 const Eigen::VectorXd& query_time_s);

// Per column j, the least over rows of min(upper_j - x, x - lower_j): negative
// where the box is violated, +infinity for a trajectory without rows. Absent
// without a box. The box must have at least as many entries as `values` has
// columns.
std::optional<std::vector<double>> LimitMargins(const util::timing::RowMajorMatrix& values,
                                                const std::optional<util::timing::JointStateBox>& box);

}  // namespace vantrel::control::shaper::detail
