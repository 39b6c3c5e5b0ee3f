#pragma once

// The windowing service's state, shared by the sources that implement its
// joint-space, qualification and task-space operations.

#include <memory>

#include "vantrel/control/shaper/windowing_service.hpp"
#include "windowing/residual_switch_diagnostics_slot.hpp"

namespace vantrel::control::shaper {

struct WindowingService::Impl {
  Impl(ShaperWindowRuntime& shaper_runtime, TaskSpaceWindowRuntime* task_space)
      : runtime(shaper_runtime),
        task_space_runtime(task_space),
        diagnostics(std::make_shared<detail::ResidualSwitchDiagnosticsSlot>()) {}

  // Not owned.
  ShaperWindowRuntime& runtime;
  // Not owned; null: task-space buffering is not configured.
  TaskSpaceWindowRuntime* task_space_runtime;
  // Shared with every joint-space buffer the service created.
  std::shared_ptr<detail::ResidualSwitchDiagnosticsSlot> diagnostics;
};

}  // namespace vantrel::control::shaper
