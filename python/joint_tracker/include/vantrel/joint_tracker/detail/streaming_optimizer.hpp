#pragma once

// The streaming optimiser: per-axis prediction model, Hessian and plant
// state kept from window to window, one box-constrained QP per modelled axis
// and window.

#include <cstdint>
#include <vector>

#include "vantrel/joint_tracker/detail/window_optimization.hpp"
#include "vantrel/joint_tracker/detail/transfer_function.hpp"

namespace vantrel::joint_tracker::detail {

struct StreamingAxisState {
  std::int32_t axis = 0;
  bool has_model = false;
  StateSpaceModel model;  // zero-order hold at the sample time
  Matrix free_response;   // L x n
  Matrix lifted_input;    // L x L
  InputBasis input_basis;  // the QP Hessian (L x L, or r x r in a reduced basis) and the basis
  std::vector<double> state;             // model state after the commands applied so far
  std::vector<double> planned_commands;  // the previous window's L planned deviation commands
  // How many of planned_commands the previous window applied: the plan's
  // next unapplied command is planned_commands[planned_applied_samples].
  std::uint64_t planned_applied_samples = 0;
  double input_bound = 1e-4;  // never decreases
  std::int32_t horizon_samples = 0;
  std::int32_t n_apply_samples = 0;
  std::int32_t prediction_samples = 0;  // L
};

struct StreamingOptimizerState {
  std::vector<StreamingAxisState> axes;  // one per joint
  std::int32_t n_apply_samples = 1;      // common apply length; 1 without models
  std::uint64_t window_count = 0;
};

StreamingOptimizerState CreateStreamingOptimizerState(std::uint64_t joint_count,
                                                      const std::vector<JointAxisRuntimeModel>& models,
                                                      const JointTrackerOptimizerOptions& options,
                                                      double sample_time_s);

// Optimises the window that starts at the first unapplied reference sample
// and applies its first apply_samples commands. The state changes only when
// the whole window succeeds.
OptimizationResult OptimizeStreamingWindow(const JointTrajectory& reference_window, const std::vector<double>& origins,
                                           std::uint64_t apply_samples, StreamingOptimizerState* state,
                                           const JointTrackerOptimizerOptions& options, double sample_time_s);

}  // namespace vantrel::joint_tracker::detail
