#pragma once

#include <cstdint>
#include <vector>

#include "vantrel/joint_tracker/detail/window_optimization.hpp"

namespace vantrel::joint_tracker::detail {

struct WindowSolution {
  std::uint64_t start = 0;       // index of the window's first sample
  std::vector<double> commands;  // all L lifted commands, before any blending
};

// Replaces each command covered by a window with the weighted average of the
// windows covering it: a window weighs its first `overlap` samples in and its
// samples past apply_samples - overlap out, over apply_samples + overlap
// samples. An overlap below 1 counts as 1.
void BlendWindowSolutions(std::vector<double>& command, const std::vector<WindowSolution>& windows,
                          std::int32_t apply_samples, std::int32_t overlap);

// Smooths the increments with a normalised Hann window of
// window_samples | 1 samples (at most the largest odd count of increments),
// reflected at the ends, and sums them back from the first command.
void SmoothCommandIncrements(std::vector<double>& command, std::int32_t window_samples);

// Pre-compensates a whole reference: each modelled axis is optimised window
// by window along the trajectory with a command bound fixed from the whole
// reference; overlapping window solutions are optionally averaged and the
// command increments optionally smoothed. Keeps nothing between calls.
OptimizationResult OptimizeFullTrajectory(const JointTrajectory& reference,
                                          const std::vector<JointAxisRuntimeModel>& models,
                                          const JointTrackerOptimizerOptions& options, double sample_time_s);

}  // namespace vantrel::joint_tracker::detail
