#pragma once

#include <optional>

#include <pybind11/pybind11.h>

namespace vantrel::control::window {
class TrajectoryWindowHandle;
}  // namespace vantrel::control::window

// The binding units of _korrin_shaper. The module root runs them in a fixed
// order: later units extend submodules that earlier units created.
namespace vantrel::python {

void BindControlShaper(pybind11::module_& root);
void BindRuntimeShaper(pybind11::module_& root);
void BindRuntimeWeighting(pybind11::module_& root);
void BindModelModule(pybind11::module_& root);
void BindModel(pybind11::module_& root);
void BindUtil(pybind11::module_& root);
void BindUtilTiming(pybind11::module_& root);
void BindUtilTrajopt(pybind11::module_& root);
void BindResidualSwitch(pybind11::module_& root);
void BindBackend(pybind11::module_& root);
void BindDynamics(pybind11::module_& root);
void BindControlWindow(pybind11::module_& root);

// The shaped-trajectory class and the vibration-weight and blending functions
// of control.shaper; the last step of BindControlShaper.
void BindShapedTrajectoryMembers(pybind11::module_& shaper);

// The AlignedTailFallbackWarning of the module root: created by BindBackend.
// Each call that may generate an aligned tail discards the note of an
// earlier one first (DiscardAlignedTailFallbackNote, with the interpreter
// lock or without) and, with the lock held after the work, warns once when
// its tail emitted the raw command, saying what the call could pass instead:
// which arguments it takes and the margin it passed decide the advice.
enum class AlignedTailCall {
  kProcessTrajectory,  // and the windowed buffers: margin and switch limits
  kShapeTrajectory,    // neither: they are process_trajectory's
  kTaskSpace,          // a margin, no switch limits
  kWindowHandle,       // the fill of a joint-space handle that no create_windowed_buffer made
};
struct AlignedTailCallContext {
  AlignedTailCall call = AlignedTailCall::kProcessTrajectory;
  std::optional<double> transition_margin_s;
  bool per_axis = false;
};
void DiscardAlignedTailFallbackNote();
void WarnOfAlignedTailFallback(const AlignedTailCallContext& context);
// The context of a joint-space handle's fill: that of the
// create_windowed_buffer call that made it, so that its first fill advises
// what qualify_windowed_buffer advises for the same arguments.
AlignedTailCallContext WindowFillContext(const control::window::TrajectoryWindowHandle& handle);

// SharedImpulsePolicy and ModalInferenceService of control.runtime; the last
// step of BindRuntimeWeighting.
void BindRuntimeModalInference(pybind11::module_& runtime);

// The modal-cascade and explicit modal-switch classes and functions of
// control.shaper; the last step of BindUtilTrajopt.
void BindModalSwitchMembers(pybind11::module_& shaper);

}  // namespace vantrel::python
