#pragma once

#include "vantrel/control/window/task_space_window.hpp"
#include "vantrel/control/window/trajectory_window.hpp"
#include "vantrel/control/window/window_api.hpp"
#include "vantrel/control/window/window_payload.hpp"

// Record checks: each returns only when the record is consistent (row counts
// that match the sample range, finite numbers, time that never runs
// backwards) and otherwise throws std::invalid_argument naming the record and
// field. Every window that enters or leaves a buffer of this library passes
// through one of them.
namespace vantrel::control::window {

VANTREL_WINDOW_API void ValidateWindowSlice(const WindowSlice& slice);
VANTREL_WINDOW_API void ValidateWindowPayload(const WindowPayload& payload);
VANTREL_WINDOW_API void ValidateTrajectoryWindow(const TrajectoryWindow& window);
VANTREL_WINDOW_API void ValidateShapedTrajectoryWindow(const ShapedTrajectoryWindow& window);
VANTREL_WINDOW_API void ValidateTaskSpaceShapedTrajectory(
    const TaskSpaceShapedTrajectory& trajectory);
VANTREL_WINDOW_API void ValidateTaskSpaceShapedWindow(const TaskSpaceShapedWindow& window);

}  // namespace vantrel::control::window
