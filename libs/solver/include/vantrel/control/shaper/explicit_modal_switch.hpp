#pragma once

// Explicit modal switch: plans the command over a switch window so that the
// modeled joints stop vibrating after it. One sparse convex QP over the
// positions, velocities and accelerations of every window sample and the
// discrete modal states of every modeled axis penalises (and optionally
// bounds) the modal output error over a terminal horizon after the switch.
//
// Both functions throw std::invalid_argument for a malformed request and
// std::runtime_error when the solve fails. A null workspace builds and frees
// a solver for the call; a workspace reuses its cached solver while the
// problem keeps its shape.

#include "vantrel/control/shaper/explicit_modal_switch_records.hpp"
#include "vantrel/control/shaper/modal_switch_workspace.hpp"

namespace vantrel::control::shaper {

// Optimises at the request's own sample rate.
ExplicitModalSwitchOptimizationResult SolveExplicitModalSwitchTrajectory(const ExplicitModalSwitchRequest& request,
                                                                         ModalSwitchWorkspace* workspace);

// Optimises on a grid of about `optimization_frequency_hz` (never finer than
// the native one), rebuilds the switch at the native sample times with quintic
// Hermite segments and checks it there against the limits and residual bounds.
ResampledExplicitModalSwitchOptimizationResult SolveResampledExplicitModalSwitchTrajectory(
    const ExplicitModalSwitchRequest& request, double optimization_frequency_hz, ModalSwitchWorkspace* workspace);

}  // namespace vantrel::control::shaper
