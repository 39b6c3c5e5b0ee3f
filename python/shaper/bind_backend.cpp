/*
 * Exposes the native shaper backend to Python. It binds a configuration class that is validated
 * when built, a capabilities record, the NativeShaper class with its state queries and processing
 * calls, and a UserWarning category for aligned tails that fall back to the raw command. Each
 * binding converts its Python arguments while it holds the interpreter lock, runs the backend
 * through WithoutGil or a ReleasedGil guard, and converts the result back once it holds the lock
 * again. A processing call first discards any leftover aligned-tail note, then runs, then takes
 * the note and warns with advice that AlignedTailAdvice fits to the call's context. Joint-space
 * windowed buffers are wrapped in AdvisedWindowHandle so that a later fill can recover that
 * context through WindowFillContext.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "file_system_path.hpp"
#include "vantrel/control/runtime/shared_impulse_policy.hpp"
#include "vantrel/control/runtime/task_space_ik.hpp"
#include "vantrel/control/shaper/aligned_tail.hpp"
#include "vantrel/control/shaper/backend/backend_configuration.hpp"
#include "vantrel/control/shaper/backend/native_shaper.hpp"
#include "vantrel/control/shaper/backend/process_requests.hpp"
#include "vantrel/control/shaper/window_requests.hpp"
#include "vantrel/control/window/task_space_window.hpp"
#include "vantrel/control/window/window_handles.hpp"
#include "vantrel/native/error.hpp"

namespace py = pybind11;

namespace vantrel::python {

namespace {

// The warning category, owned by the module root for the interpreter's life.
PyObject* aligned_tail_fallback_warning = nullptr;

}  // namespace

// Takes and drops the pending note, so the warning after a call reports only what that call left
// behind; each processing binding calls it right before its backend work.
void DiscardAlignedTailFallbackNote() { control::shaper::TakeAlignedTailFallbackNote(); }

namespace {

// Three significant digits plus the unit: 0.25 gives "0.25 s" and 1.23456 gives "1.23 s".
std::string Seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", value);
  return text;
}

// "a", "a and b", "a, b and c"; `last` joins the last two.
std::string Listed(const std::vector<std::string>& items, const char* last = " and ") {
  // An empty list gives an empty string and a single item stands alone.
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator before item i is nothing for the first item, last before the final one, and a
    // comma for all others.
    text += i == 0 ? "" : i + 1 == items.size() ? last : ", ";
    text += items[i];
  }
  return text;
}

// The limits a failed switch search points to: bounds of the caller's own
// where the switch was held to the command's envelope (wider ones where the
// caller gave them), and only where the search's record shows them to bind,
// more attempts, a longer search or a larger tolerance.
std::string SearchAdvice(const control::shaper::AlignedTailSwitchFacts& facts) {
  // Each of the three bounds goes into exactly one of missing or given, so at least one advice
  // item is produced and the result is never empty.
  std::vector<std::string> missing;
  std::vector<std::string> given;
  (facts.velocity_bound ? given : missing).emplace_back("max_velocity_rad_s");
  (facts.acceleration_bound ? given : missing).emplace_back("max_acceleration_rad_s2");
  (facts.jerk_bound ? given : missing).emplace_back("max_jerk_rad_s3");
  std::vector<std::string> items;
  // Missing bounds are named together with the envelope the switch keeps without them; e.g. with
  // no velocity or jerk bound the text reads "max_velocity_rad_s and max_jerk_rad_s3 of your own
  // (without them ... peak velocity and jerk)".
  if (!missing.empty()) {
    items.push_back(
        Listed(missing) + " of your own (without " + (missing.size() == 1 ? "it" : "them") +
        " the switch stays within 1.5 times the larger of the raw and the plain-shaped "
        "command's peak " +
        Listed([&] {
          // Maps each missing bound name to the peak it stands in for, in the same order, so the
          // two lists line up word for word.
          std::vector<std::string> peaks;
          for (const std::string& name : missing) {
            peaks.push_back(name == "max_velocity_rad_s"        ? "velocity"
                            : name == "max_acceleration_rad_s2" ? "acceleration"
                                                                : "jerk");
          }
          return peaks;
        }()) +
        ")");
  }
  if (!given.empty()) {
    // Bounds the caller already gave can only be widened; "or" joins the last two, so any one of
    // them is offered.
    items.push_back("a wider " + Listed(given, " or "));
  }
  // Each of the remaining items is added only when the search's record flags that limit as
  // binding.
  if (facts.extra_duration_refused) {
    items.push_back("a larger max_extra_duration_fraction");
  }
  if (facts.residual_refused) {
    items.push_back("a larger max_terminal_residual_rad in modal_config");
  }
  if (facts.attempts_spent) {
    items.push_back("more max_qp_attempts");
  }
  if (facts.search_horizon_reached) {
    items.push_back("a longer max_search_s");
  }
  // Joined as "A, B, or C", because the last separator is ", or " and the others are ", ".
  return Listed(items, ", or ");
}

// What lets a windowed buffer's switch be solved before its first sample is
// due: a search that ends sooner, or a switch that starts later; the whole
// call has no deadline. A switch from the command's first sample is due at
// once, so no machine is fast enough for it.
std::string DeadlineAdvice(const control::shaper::AlignedTailSwitchFacts& facts) {
  // Begins with ", or" because it is appended straight after the opening sentence built by
  // AlignedTailAdvice.
  std::string text = ", or let the switch be solved before its first sample is due";
  // A switch that is due at once gets its explanation in parentheses before the colon.
  text += facts.due_at_once ? " (it starts on the command's first sample, due before any plan "
                              "can be solved): "
                            : ": ";
  // Under RESIDUAL_OPTIMAL the advice is to shorten the search; in every other case it is to let
  // the switch start later.
  text += facts.residual_optimal
              ? "a search_policy other than RESIDUAL_OPTIMAL, which solves a switch for about "
                "every duration max_qp_attempts allows, or a max_search_s equal to the "
                "residual_transition_margin_s"
              : "rest before the move lets it start later";
  // The remark about machine load is left out for a switch due at once, since no solve time could
  // meet that deadline.
  if (!facts.due_at_once) {
    text += "; how long the solve takes depends on the machine and its load";
  }
  // Both branches end by naming process_trajectory, which has no deadline.
  return text + "; process_trajectory, which returns nothing before its switch is planned, "
                "has no deadline.";
}

// What the call could pass instead, fitted to why its tail fell back, to the
// arguments it takes, to the margin it passed and to what its switch search
// did.
std::string AlignedTailAdvice(const control::shaper::AlignedTailFallbackNote& note,
                              const AlignedTailCallContext& context) {
  using control::shaper::AlignedTailRemedy;
  const control::shaper::AlignedTailSwitchFacts& facts = note.switch_facts;
  // Only shape_trajectory takes no transition margin; the task-space calls take a margin but no
  // switch limits.
  const bool takes_margin = context.call != AlignedTailCall::kShapeTrajectory;
  const bool takes_limits = context.call == AlignedTailCall::kProcessTrajectory ||
                            context.call == AlignedTailCall::kWindowHandle;
  // A call that takes no margin is pointed to process_trajectory, which does take one.
  const std::string margin_call =
      takes_margin ? "hand over with a residual_transition_margin_s"
                   : "call process_trajectory with a residual_transition_margin_s";
  // Every remedy appends to this opening except the two inverse-kinematics ones, which replace it.
  std::string text = "Pass residual_shaping_strategy=None to shape the whole command";
  switch (note.remedy) {
    case AlignedTailRemedy::NONE:
      text += "; no transition margin or switch gives this command room to hand over.";
      // With no remedy left, the sentence closes here.
      break;
    case AlignedTailRemedy::TRANSITION_MARGIN:
      // A margin of at least 0.1 s is quoted back as the one to exceed, e.g. 0.25 gives "longer
      // than the 0.25 s passed."; a smaller or absent margin gets 0.1 s as the example.
      text += ", or " + margin_call +
              (context.transition_margin_s && *context.transition_margin_s >= 0.1
                   ? " longer than the " + Seconds(*context.transition_margin_s) + " passed."
                   : " that spans the hand-over, such as 0.1 s.");
      break;
    case AlignedTailRemedy::SWITCH_LIMITS:
      // Calls that take limits are told to use them; a call that takes a margin but no limits has
      // nothing more to offer; shape_trajectory is pointed to process_trajectory.
      text += takes_limits ? ", or plan the hand-over as a switch with residual_switch_limits."
              : takes_margin
                  ? "; a task-space call has no other hand-over to offer."
                  : ", or call process_trajectory with residual_switch_limits to plan the "
                    "hand-over as a switch.";
      break;
    case AlignedTailRemedy::SWITCH_SETTINGS:
      text += ", or plan the switch with other residual_switch_limits.";
      break;
    case AlignedTailRemedy::SWITCH_SEARCH:
      // E.g. with all three bounds given and the attempts spent, this reads "a wider
      // max_velocity_rad_s, max_acceleration_rad_s2 or max_jerk_rad_s3, or more max_qp_attempts".
      text += ", or plan the switch with residual_switch_limits that give " +
              SearchAdvice(facts) + ".";
      break;
    case AlignedTailRemedy::SWITCH_BOUNDS: {
      std::vector<std::string> bounds;
      std::vector<std::string> figures;
      // Each bound the switch steps against is paired with the output figure it would replace, so
      // bounds and figures stay in the same order.
      if (facts.steps_velocity) {
        bounds.emplace_back("a max_velocity_rad_s");
        figures.emplace_back("largest one-sample change");
      }
      if (facts.steps_acceleration) {
        bounds.emplace_back("a max_acceleration_rad_s2");
        figures.emplace_back("peak second difference");
      }
      text += ", or give residual_switch_limits " + Listed(bounds) +
              " of your own, which holds the switch instead of the hand-over rule's bound on "
              "the output's " +
              Listed(figures) + ".";
      break;
    }
    case AlignedTailRemedy::SWITCH_DEADLINE:
      // The deadline advice brings its own ", or" and closing period.
      text += DeadlineAdvice(facts);
      break;
    case AlignedTailRemedy::FINAL_TAIL:
      text += ", or pass finalize_tail=True, so that the shaped branch reaches the goal.";
      break;
    case AlignedTailRemedy::RAMP:
      text += ", or hand over along a ramp: pass no residual_switch_limits.";
      break;
    case AlignedTailRemedy::SEARCH_HORIZON:
      text += ", or pass residual_switch_limits whose max_search_s spans the transition margin "
              "and the switch (or no max_search_s).";
      break;
    case AlignedTailRemedy::INVERSE_KINEMATICS:
      // Replaces the opening, because here the failure lies in the tool path that the IK solver
      // must solve.
      text = "Pass residual_shaping_strategy=None to shape the whole path, or an ik_solver that "
             "solves the hand-over's tool path.";
      break;
    case AlignedTailRemedy::PLAIN_PATH_INVERSE_KINEMATICS:
      // Plain shaping would have to solve the very path that failed.
      text = "Pass an ik_solver that solves the plain-shaped tool path: with the built-in "
             "inverse kinematics, residual_shaping_strategy=None raises this error.";
      break;
    case AlignedTailRemedy::PLAIN_SHAPING:
      // Only plain shaping is offered, so the opening sentence just ends.
      text += ".";
      break;
  }
  // Longer ramps and switches are what per_axis needs more often.
  if (context.per_axis &&
      (note.remedy == AlignedTailRemedy::SWITCH_LIMITS ||
       note.remedy == AlignedTailRemedy::SWITCH_SETTINGS ||
       note.remedy == AlignedTailRemedy::SWITCH_SEARCH ||
       note.remedy == AlignedTailRemedy::SWITCH_BOUNDS)) {
    text += " Under per_axis each joint lags by its own impulse's delay, which the one advance "
            "of an aligned tail cannot take out for all joints at once, so its hand-overs need "
            "longer ramps; residual_shaping_strategy=None or a shared-impulse policy avoids this.";
  }
  return text;
}

}  // namespace

namespace {

// A joint-space handle that remembers the call that made it: the fill that
// decides its aligned tail warns long after that call returned, with advice
// fitted to what it passed.
class AdvisedWindowHandle final : public control::window::TrajectoryWindowHandle {
 public:
  // Takes sole ownership of the backend's handle and keeps its own copy of the call's context.
  AdvisedWindowHandle(std::unique_ptr<TrajectoryWindowHandle> handle,
                      const AlignedTailCallContext& context)
      : handle_(std::move(handle)), context_(context) {}

  // Every override forwards to the wrapped handle unchanged; the wrapper adds nothing but
  // context().
  std::uint64_t Prefill() override { return handle_->Prefill(); }
  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override {
    return handle_->FillAvailable(max_windows);
  }
  std::optional<control::window::ShapedTrajectoryWindow> PopWindow() override {
    return handle_->PopWindow();
  }
  bool HasNext() override { return handle_->HasNext(); }
  std::optional<control::window::ShapedTrajectoryWindow> FinalizeTail() override {
    return handle_->FinalizeTail();
  }
  void Close() override { handle_->Close(); }

  // Read by WindowFillContext when a later fill has to warn.
  const AlignedTailCallContext& context() const { return context_; }

 private:
  // The handle the backend returned; it is freed together with the wrapper.
  std::unique_ptr<TrajectoryWindowHandle> handle_;
  AlignedTailCallContext context_;
};

}  // namespace

// Recovers the context a joint-space buffer was created with. Any handle that is not an
// AdvisedWindowHandle, such as a task-space buffer, which is returned unwrapped, gets the
// window-handle call with no margin and per_axis off, so margin advice falls back to the 0.1 s
// example.
AlignedTailCallContext WindowFillContext(const control::window::TrajectoryWindowHandle& handle) {
  if (const auto* advised = dynamic_cast<const AdvisedWindowHandle*>(&handle)) {
    return advised->context();
  }
  return AlignedTailCallContext{AlignedTailCall::kWindowHandle, std::nullopt, false};
}

// Takes the note before it checks the category, so the note is consumed even before BindBackend
// has created the warning.
void WarnOfAlignedTailFallback(const AlignedTailCallContext& context) {
  const std::optional<control::shaper::AlignedTailFallbackNote> note =
      control::shaper::TakeAlignedTailFallbackNote();
  // No note means this call's aligned tail did not fall back, and nothing is issued.
  if (!note || aligned_tail_fallback_warning == nullptr) {
    return;
  }
  // The text joins the backend's reason to the advice: "the aligned tail returned the raw command,
  // unshaped: <reason>. Pass residual_shaping_strategy=None ...".
  const std::string text = "the aligned tail returned the raw command, unshaped: " + note->reason +
                           ". " + AlignedTailAdvice(*note, context);
  // A nonzero result is rethrown as the pending Python error, so the caller sees that error
  // instead of the call's result.
  if (WarnInPython(aligned_tail_fallback_warning, text.c_str(), 1) != 0) {
    throw py::error_already_set();
  }
}

namespace {

using control::runtime::FittedAxisModes;
using control::runtime::RobotState;
using control::shaper::ModalInferenceStrategy;
using control::shaper::ResidualPathScope;
using control::shaper::ResidualShapingStrategy;
using control::shaper::ResidualSwitchLimits;
using control::shaper::ShaperWindowQualificationResult;
using control::shaper::ShaperWindowRequest;
using control::shaper::TaskSpaceWindowRequest;
using control::shaper::backend::BackendCapabilities;
using control::shaper::backend::BackendConfiguration;
using control::shaper::backend::NativeShaper;
using control::shaper::backend::ProcessSampleRequest;
using control::shaper::backend::ProcessTrajectoryRequest;
using control::shaper::backend::ShapedSample;

// The context of a NativeShaper call's fallback warning.
AlignedTailCallContext CallContext(const NativeShaper& shaper, AlignedTailCall call,
                                   std::optional<double> transition_margin_s) {
  // per_axis is on only when the shaper's own configuration uses the PER_AXIS shared-impulse
  // policy.
  return AlignedTailCallContext{call, transition_margin_s,
                                shaper.Configuration().shared_impulse_policy ==
                                    control::runtime::SharedImpulsePolicy::PER_AXIS};
}

// None matches a record or enumeration argument but cannot be cast to it: the
// binding layer's cast error (RuntimeError), raised before anything else is
// converted. (A reference-cast error thrown from the body would make the
// dispatcher try the next overload and end in a TypeError instead.)
template <typename T>
const T& Required(const T* value, const char* type_name) {
  // The returned reference aliases the Python-owned argument and is valid only for the duration of
  // the call.
  if (value == nullptr) {
    throw py::cast_error(std::string("Unable to cast Python instance of type <class 'NoneType'> to "
                                     "C++ type '") +
                         type_name + "'");
  }
  return *value;
}

// None stays absent; anything else must convert to a one-dimensional vector, and the error names
// the argument.
std::optional<Vector> ObjectToOptionalVector(const py::object& object, const std::string& name) {
  if (object.is_none()) {
    return std::nullopt;
  }
  return ObjectToVector(object, name + " must be one-dimensional");
}

std::optional<RowMajorMatrix> ObjectToOptionalMatrix(const py::object& object,
                                                     const std::string& name) {
  if (object.is_none()) {
    return std::nullopt;
  }
  return ObjectToRowMajorMatrix(object, name);
}

// None turns aligned-tail handling off. The only string accepted is "aligned_tail", and a
// non-string fails in the cast before the comparison is reached.
std::optional<ResidualShapingStrategy> ParseResidualShapingStrategy(const py::object& object) {
  if (object.is_none()) {
    return std::nullopt;
  }
  if (py::cast<std::string>(object) != "aligned_tail") {
    throw native::InvalidArgumentError("residual_shaping_strategy must be 'aligned_tail' or None",
                                       "residual_shaping_strategy");
  }
  return ResidualShapingStrategy::ALIGNED_TAIL;
}

// Copies the limits into the request, so the request holds no pointer into the Python object after
// the call.
std::optional<ResidualSwitchLimits> LimitsCopy(const ResidualSwitchLimits* limits) {
  if (limits == nullptr) {
    return std::nullopt;
  }
  return *limits;
}

// Reads the joint_angles and tcp_position attributes of any object that has them; a tcp_position
// of None leaves the state's default in place.
RobotState RobotStateFromObject(const py::handle& object) {
  RobotState state;
  state.joint_angles =
      ObjectToVector(object.attr("joint_angles"), "state.joint_angles must be one-dimensional");
  const py::object tcp_position = object.attr("tcp_position");
  if (!tcp_position.is_none()) {
    state.tcp_position = ObjectToVector(tcp_position, "state.tcp_position must be one-dimensional");
  }
  return state;
}

std::vector<RobotState> RobotStatesFromSequence(const py::sequence& states) {
  // Converts the states in sequence order, one RobotState per element.
  const std::size_t count = py::len(states);
  std::vector<RobotState> converted;
  converted.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    converted.push_back(RobotStateFromObject(states[i]));
  }
  return converted;
}

// Builds ((axis_index, ((frequency, damping), ...)), ...) with one outer entry per axis; e.g. axis
// 2 with one mode gives (2, ((w, z),)).
py::tuple FittedModesToTuple(const std::vector<FittedAxisModes>& axes) {
  py::tuple result(axes.size());
  for (std::size_t a = 0; a < axes.size(); ++a) {
    py::tuple modes(axes[a].modes.size());
    for (std::size_t m = 0; m < axes[a].modes.size(); ++m) {
      modes[m] = py::make_tuple(axes[a].modes[m].natural_frequency_rad_s,
                                axes[a].modes[m].damping_ratio);
    }
    result[a] = py::make_tuple(py::int_(axes[a].axis_index), modes);
  }
  return result;
}

// Slice i of the (N, r, c) float32 result is feature matrix i.
py::array StackFeatureMatrices(const std::vector<RowMajorMatrixF>& matrices) {
  if (matrices.empty()) {
    // An empty list still gives a three-dimensional array, of shape (0, 0, 0).
    return py::array_t<float>(std::vector<py::ssize_t>{0, 0, 0});
  }
  // The first matrix fixes the shape; any later matrix that differs raises before it is copied.
  const auto rows = static_cast<py::ssize_t>(matrices.front().rows());
  const auto cols = static_cast<py::ssize_t>(matrices.front().cols());
  py::array_t<float> stacked(
      std::vector<py::ssize_t>{static_cast<py::ssize_t>(matrices.size()), rows, cols});
  float* target = stacked.mutable_data();
  for (const RowMajorMatrixF& matrix : matrices) {
    if (matrix.rows() != rows || matrix.cols() != cols) {
      throw native::InvalidArgumentError("native feature matrices have inconsistent shapes",
                                         std::nullopt);
    }
    // The rows*cols floats of each matrix are copied in storage order, and target then moves on by
    // that count, so slice i follows slice i-1 directly.
    std::copy(matrix.data(), matrix.data() + matrix.size(), target);
    target += matrix.size();
  }
  return stacked;
}

py::tuple SampleToTuple(const ShapedSample& sample) {
  // Positions, velocities and accelerations are converted together through ShapedVectorsToTuple.
  return ShapedVectorsToTuple(sample.positions, sample.velocities, sample.accelerations);
}

// A Python callable as the inverse-kinematics solver of one task-space call:
// ik_solver(target, seed) -> joint angles. Built and destroyed with the
// interpreter lock held; Solve takes the lock itself, from whichever thread
// the backend calls it on, through CallbackGil, which throws
// InterpreterExiting instead once the interpreter exits.
class PythonTaskSpaceIkSolver final : public control::runtime::TaskSpaceIkSolver {
 public:
  // Stores the callable and the joint count that every returned vector must match.
  PythonTaskSpaceIkSolver(py::object callable, std::uint64_t joint_count)
      : callable_(std::move(callable)), joint_count_(joint_count) {}
  // Copying would change the callable's reference count, which this class touches only with the
  // interpreter lock held; SolverFromObject therefore builds it in place.
  PythonTaskSpaceIkSolver(const PythonTaskSpaceIkSolver&) = delete;
  PythonTaskSpaceIkSolver& operator=(const PythonTaskSpaceIkSolver&) = delete;

  std::uint64_t JointCount() const override { return joint_count_; }

  control::runtime::TaskSpaceIkResult Solve(const Eigen::VectorXd& target,
                                            const Eigen::VectorXd& seed) override {
    // Holds the interpreter lock for the whole solve, including the conversion of the result
    // below.
    const CallbackGil held;
    // Declared outside the block so that the argument arrays and tuple are released at its end
    // while the result lives on.
    py::object result;
    {
      // Fresh copies: the callable may change them freely.
      const py::array target_array = VectorToArray(Vector(target));
      const py::array seed_array = VectorToArray(Vector(seed));
      const py::tuple arguments = py::make_tuple(target_array, seed_array);
      // CallPythonCode returns a new reference, which is stolen into result; null means the
      // callable raised, and that error is rethrown.
      result = py::reinterpret_steal<py::object>(CallPythonCode(callable_.ptr(), arguments.ptr()));
      if (!result) {
        throw py::error_already_set();
      }
    }
    // Anything that does not convert to a one-dimensional vector raises with the ik_solver
    // message.
    Vector joints = ObjectToVector(result, "ik_solver result must be one-dimensional");
    // The result must have exactly num_joints entries, e.g. six entries for a six-joint
    // configuration.
    if (joints.size() != static_cast<Eigen::Index>(joint_count_)) {
      throw native::InvalidArgumentError("ik_solver returned joint vector with wrong shape",
                                         "ik_solver");
    }
    // Each entry must be finite, so a NaN or an infinity raises before the backend sees it.
    for (Eigen::Index i = 0; i < joints.size(); ++i) {
      if (!std::isfinite(joints[i])) {
        throw native::InvalidArgumentError("ik_solver returned non-finite joint angles",
                                           "ik_solver");
      }
    }
    // Drops the reference to the returned object while the lock guard is still alive.
    result = py::object();
    // A successful solve carries no error.
    return control::runtime::TaskSpaceIkResult{std::move(joints), std::nullopt};
  }

 private:
  // Kept alive by this reference for as long as the solver exists.
  py::object callable_;
  // The shaper configuration's num_joints.
  std::uint64_t joint_count_;
};

// None, or a callable checked after the request was built.
std::optional<PythonTaskSpaceIkSolver> SolverFromObject(const py::object& ik_solver,
                                                        const NativeShaper& shaper) {
  // None selects the backend calls that take no solver.
  if (ik_solver.is_none()) {
    return std::nullopt;
  }
  // Anything that is not callable is rejected here; its arguments and results are checked only
  // when Solve runs.
  if (PyCallable_Check(ik_solver.ptr()) == 0) {
    throw native::InvalidArgumentError("ik_solver must be callable or None", "ik_solver");
  }
  // Built in place, since the solver cannot be copied.
  return std::optional<PythonTaskSpaceIkSolver>(std::in_place, ik_solver,
                                                shaper.Configuration().num_joints);
}

TaskSpaceWindowRequest TaskSpaceRequest(const py::object& command,
                                        const py::object& initial_joint_angles,
                                        const py::object& time_vector,
                                        double vibration_shaping_weight,
                                        const py::object& vibration_shaping_weight_profile,
                                        const py::object& residual_shaping_strategy,
                                        double residual_transition_margin_s, double window_s,
                                        std::uint64_t prefill_windows, bool finalize_tail,
                                        bool reset_on_start,
                                        ModalInferenceStrategy modal_inference_strategy) {
  // Converts the arguments in order, so a conversion error names the first bad one; the
  // whole-trajectory call passes window_s 0.0 and prefill_windows 0.
  TaskSpaceWindowRequest request;
  request.command = ObjectToRowMajorMatrix(command, "command");
  request.initial_joint_angles =
      ObjectToVector(initial_joint_angles, "initial_joint_angles must be one-dimensional");
  request.time_vector = ObjectToOptionalVector(time_vector, "time_vector");
  request.vibration_shaping_weight = vibration_shaping_weight;
  request.vibration_shaping_weight_profile =
      ObjectToOptionalVector(vibration_shaping_weight_profile, "vibration_shaping_weight_profile");
  request.residual_shaping_strategy = ParseResidualShapingStrategy(residual_shaping_strategy);
  request.residual_transition_margin_s = residual_transition_margin_s;
  request.window_s = window_s;
  request.prefill_windows = prefill_windows;
  request.finalize_tail = finalize_tail;
  request.reset_on_start = reset_on_start;
  request.modal_inference_strategy = modal_inference_strategy;
  return request;
}

void BindConfiguration(py::module_& root) {
  // The constructor converts every argument, fills one configuration, runs Validate on it and only
  // then moves it into the object Python receives.
  py::class_<BackendConfiguration>(root, "BackendConfiguration")
      .def(py::init([](double sample_time_s, const FileSystemPath& model_directory,
                       const FileSystemPath& urdf_filepath, std::uint64_t num_axes,
                       double side_length_m, double base_height_m, std::uint64_t num_joints,
                       double probability_threshold, const std::string& shared_impulse_policy,
                       bool shared_impulse_shapes_all_joints, const std::string& residual_path_scope,
                       bool aligned_tail_require_zero_acceleration_region,
                       const py::object& train_base_angles_rad,
                       const py::object& feature_frame_translation_m, double tcp_payload_mass_kg) {
             BackendConfiguration configuration;
             configuration.sample_time_s = sample_time_s;
             // Both paths arrive as raw bytes in FileSystemPath and are rebuilt as
             // std::filesystem::path.
             configuration.model_directory = std::filesystem::path(model_directory.bytes);
             configuration.urdf_filepath = std::filesystem::path(urdf_filepath.bytes);
             configuration.num_axes = num_axes;
             configuration.side_length_m = side_length_m;
             configuration.base_height_m = base_height_m;
             configuration.num_joints = num_joints;
             configuration.probability_threshold = probability_threshold;
             configuration.shared_impulse_policy =
                 control::runtime::ParseSharedImpulsePolicy(shared_impulse_policy);
             configuration.shared_impulse_shapes_all_joints = shared_impulse_shapes_all_joints;
             // Only the two scope spellings are accepted; anything else raises and names
             // residual_path_scope.
             if (residual_path_scope == "all_joints") {
               configuration.residual_path_scope = ResidualPathScope::ALL_JOINTS;
             } else if (residual_path_scope == "shaped_axes") {
               configuration.residual_path_scope = ResidualPathScope::SHAPED_AXES;
             } else {
               throw native::InvalidArgumentError(
                   "residual_path_scope must be 'shaped_axes' or 'all_joints'",
                   "residual_path_scope");
             }
             configuration.aligned_tail_require_zero_acceleration_region =
                 aligned_tail_require_zero_acceleration_region;
             configuration.train_base_angles_rad =
                 ObjectToVector(train_base_angles_rad, "train_base_angles_rad must be one-dimensional");
             // None leaves feature_frame_translation_m unset.
             configuration.feature_frame_translation_m =
                 ObjectToOptionalVector(feature_frame_translation_m, "feature_frame_translation_m");
             configuration.tcp_payload_mass_kg = tcp_payload_mass_kg;
             control::shaper::backend::Validate(configuration);
             return std::make_unique<BackendConfiguration>(std::move(configuration));
           }),
           py::arg("sample_time_s"), py::arg("model_directory"), py::arg("urdf_filepath"),
           py::arg("num_axes"), py::arg("side_length_m"), py::arg("base_height_m"),
           py::arg("num_joints"), py::arg("probability_threshold"),
           py::arg("shared_impulse_policy"), py::arg("shared_impulse_shapes_all_joints"),
           py::arg("residual_path_scope"), py::arg("aligned_tail_require_zero_acceleration_region"),
           py::arg("train_base_angles_rad"), py::arg("feature_frame_translation_m") = py::none(),
           py::arg("tcp_payload_mass_kg") = 0.0)
      .def_readonly("sample_time_s", &BackendConfiguration::sample_time_s)
      .def_property_readonly("model_directory",
                             [](const BackendConfiguration& self) {
                               // The properties convert each field back to its Python form: paths
                               // are decoded, the policy and the scope become strings, and vectors
                               // become arrays.
                               return DecodedFileSystemPath(self.model_directory.native());
                             })
      .def_property_readonly("urdf_filepath",
                             [](const BackendConfiguration& self) {
                               return DecodedFileSystemPath(self.urdf_filepath.native());
                             })
      .def_readonly("num_axes", &BackendConfiguration::num_axes)
      .def_readonly("side_length_m", &BackendConfiguration::side_length_m)
      .def_readonly("base_height_m", &BackendConfiguration::base_height_m)
      .def_readonly("num_joints", &BackendConfiguration::num_joints)
      .def_readonly("probability_threshold", &BackendConfiguration::probability_threshold)
      .def_property_readonly("shared_impulse_policy",
                             [](const BackendConfiguration& self) {
                               return std::string(
                                   control::runtime::ToString(self.shared_impulse_policy));
                             })
      .def_readonly("shared_impulse_shapes_all_joints",
                    &BackendConfiguration::shared_impulse_shapes_all_joints)
      .def_property_readonly("residual_path_scope",
                             [](const BackendConfiguration& self) {
                               // Any scope other than ALL_JOINTS reads back as "shaped_axes",
                               // which matches the two accepted inputs.
                               return self.residual_path_scope == ResidualPathScope::ALL_JOINTS
                                          ? "all_joints"
                                          : "shaped_axes";
                             })
      .def_readonly("aligned_tail_require_zero_acceleration_region",
                    &BackendConfiguration::aligned_tail_require_zero_acceleration_region)
      .def_property_readonly("train_base_angles_rad",
                             [](const BackendConfiguration& self) {
                               // Each read builds its array from a fresh copy of the field.
                               return VectorToArray(Vector(self.train_base_angles_rad));
                             })
      .def_property_readonly("feature_frame_translation_m",
                             [](const BackendConfiguration& self) -> py::object {
                               // An unset translation reads back as None.
                               if (!self.feature_frame_translation_m.has_value()) {
                                 return py::none();
                               }
                               return VectorToArray(Vector(*self.feature_frame_translation_m));
                             })
      // A shaper's own configuration follows set_tcp_payload_mass_kg, which
      // sets the atomic field without the interpreter lock.
      .def_property_readonly("tcp_payload_mass_kg", [](const BackendConfiguration& self) {
        return self.tcp_payload_mass_kg.load();
      });

  // Capabilities are read-only and have no Python constructor.
  py::class_<BackendCapabilities>(root, "BackendCapabilities")
      .def_readonly("native_backend_available", &BackendCapabilities::native_backend_available);
}

// Construction, the state properties and the queries.
void BindShaperState(py::class_<NativeShaper>& shaper) {
  shaper
      .def(py::init([](const BackendConfiguration* configuration) {
             // None raises the cast error first; the configuration is then copied with the
             // interpreter lock released, so the shaper owns a configuration of its own, apart
             // from the Python object.
             const BackendConfiguration& source = Required(configuration, "BackendConfiguration");
             const ReleasedGil released;
             return std::make_unique<NativeShaper>(BackendConfiguration(source));
           }),
           py::arg("configuration"))
      .def_property_readonly(
          "configuration",
          [](const NativeShaper& self) -> const BackendConfiguration& {
            // reference_internal ties the returned configuration to the shaper, keeping the shaper
            // alive for as long as the Python view exists.
            return self.Configuration();
          },
          py::return_value_policy::reference_internal)
      .def_property_readonly(
          "capabilities",
          [](const NativeShaper& self) -> const BackendCapabilities& {
            return self.Capabilities();
          },
          py::return_value_policy::reference_internal)
      // The three reads below wait for the shaper's lock, which a running
      // call may hold while a Python IK callback waits for the interpreter:
      // they never wait for it with the interpreter lock held.
      .def_property_readonly("current_vibration_shaping_weight",
                             [](const NativeShaper& self) {
                               const ReleasedGil released;
                               return self.CurrentVibrationShapingWeight();
                             })
      .def_property_readonly("last_residual_switch_diagnostics",
                             [](const NativeShaper& self) -> py::object {
                               // WithoutGil runs the backend read with the lock released and
                               // returns its value; the cast to Python happens only after the lock
                               // is taken again.
                               auto diagnostics = WithoutGil([&] { return self.LastResidualSwitchDiagnostics(); });
                               // A run that has produced no diagnostics yet reads as None.
                               if (!diagnostics.has_value()) {
                                 return py::none();
                               }
                               return py::cast(std::move(*diagnostics));
                             })
      .def_property_readonly("last_aligned_tail_outcome",
                             [](const NativeShaper& self) -> py::object {
                               auto outcome = WithoutGil([&] { return self.LastAlignedTailOutcome(); });
                               if (!outcome.has_value()) {
                                 return py::none();
                               }
                               // The outcome reaches Python as its string name.
                               return py::str(control::shaper::ToString(*outcome));
                             })
      .def_property_readonly("shaping_diagnostics",
                             [](const NativeShaper& self) {
                               auto diagnostics = WithoutGil([&] { return self.ShapingDiagnostics(); });
                               // Unlike the two reads above, this one always returns a value,
                               // never None.
                               return py::cast(std::move(diagnostics));
                             })
      .def("reset", &NativeShaper::Reset, py::call_guard<ReleasedGil>())
      .def("close", &NativeShaper::Close, py::call_guard<ReleasedGil>())
      .def("set_tcp_payload_mass_kg", &NativeShaper::SetTcpPayloadMassKg,
           py::arg("tcp_payload_mass_kg"), py::call_guard<ReleasedGil>())
      .def(
          "compute_forward_kinematics",
          [](NativeShaper& self, const py::object& joint_angles) {
            // Arguments are converted while the lock is held, since conversion reads Python
            // objects; only the backend work runs without the lock.
            const Vector angles = ObjectToVector(joint_angles, "joint_angles must be one-dimensional");
            auto position = WithoutGil([&] { return self.ComputeForwardKinematics(angles); });
            return VectorToArray(position);
          },
          py::arg("joint_angles"))
      .def(
          "compute_inertia",
          [](NativeShaper& self, const py::object& joint_angles) {
            const Vector angles = ObjectToVector(joint_angles, "joint_angles must be one-dimensional");
            auto inertia = WithoutGil([&] { return self.ComputeInertia(angles); });
            return VectorToArray(inertia);
          },
          py::arg("joint_angles"))
      .def(
          "cartesian_to_polar",
          [](const NativeShaper& self, const py::object& xyz) {
            const Vector point = ObjectToVector(xyz, "xyz must be one-dimensional");
            auto polar = WithoutGil([&] { return self.CartesianToPolar(point); });
            // The polar pair comes back as a two-element tuple.
            return py::make_tuple(polar.first, polar.second);
          },
          py::arg("xyz"))
      .def(
          "finite_difference_first",
          [](const NativeShaper& self, const py::object& samples) {
            const RowMajorMatrix values = ObjectToRowMajorMatrix(samples, "samples");
            auto difference = WithoutGil([&] { return self.FiniteDifferenceFirst(values); });
            // The result comes back as a new array; the input matrix is not changed.
            return MatrixToArray(difference);
          },
          py::arg("samples"))
      .def(
          "finite_difference_second",
          [](const NativeShaper& self, const py::object& first) {
            const RowMajorMatrix values = ObjectToRowMajorMatrix(first, "first");
            auto difference = WithoutGil([&] { return self.FiniteDifferenceSecond(values); });
            return MatrixToArray(difference);
          },
          py::arg("first"))
      .def(
          "compute_nn_inputs",
          [](NativeShaper& self, const py::object& state, const py::object& train_base_angles_rad) {
            const RobotState robot_state = RobotStateFromObject(state);
            const std::optional<Vector> base_angles =
                ObjectToOptionalVector(train_base_angles_rad, "train_base_angles_rad");
            auto inputs = WithoutGil([&] { return self.ComputeNnInputs(robot_state, base_angles); });
            // Returns (v_rad, r_m, inertia array); None for train_base_angles_rad leaves the base
            // angles unset.
            return py::make_tuple(inputs.v_rad, inputs.r_m, VectorToArray(inputs.inertia));
          },
          py::arg("state"), py::arg("train_base_angles_rad") = py::none())
      .def(
          "build_shaper_feature_tensor",
          [](NativeShaper& self, const py::sequence& states) {
            const std::vector<RobotState> robot_states = RobotStatesFromSequence(states);
            auto features = WithoutGil([&] { return self.BuildShaperFeatureTensor(robot_states); });
            // The per-state feature matrices come back stacked into one (N, r, c) float32 array.
            return StackFeatureMatrices(features);
          },
          py::arg("states"))
      .def(
          "infer_fitted_modes",
          [](NativeShaper& self, const py::object& state) {
            const RobotState robot_state = RobotStateFromObject(state);
            auto modes = WithoutGil([&] { return self.InferFittedModes(robot_state); });
            return FittedModesToTuple(modes);
          },
          py::arg("state"))
      .def(
          "infer_fitted_mode_sequence",
          [](NativeShaper& self, const py::sequence& states) {
            const std::vector<RobotState> robot_states = RobotStatesFromSequence(states);
            auto steps = WithoutGil([&] { return self.InferFittedModeSequence(robot_states); });
            // One FittedModesToTuple entry per step, in the order InferFittedModeSequence returns
            // them.
            py::tuple result(steps.size());
            for (std::size_t step = 0; step < steps.size(); ++step) {
              result[step] = FittedModesToTuple(steps[step]);
            }
            return result;
          },
          py::arg("states"));
}

ProcessTrajectoryRequest TrajectoryRequest(const py::object& command, const py::object& command_dot,
                                           const py::object& command_ddot,
                                           const py::object& time_vector) {
  // Shared by process_trajectory and shape_trajectory: the command is required, while the
  // derivatives and the time vector may be None.
  ProcessTrajectoryRequest request;
  request.command = ObjectToRowMajorMatrix(command, "command");
  request.command_dot = ObjectToOptionalMatrix(command_dot, "command_dot");
  request.command_ddot = ObjectToOptionalMatrix(command_ddot, "command_ddot");
  request.time_vector = ObjectToOptionalVector(time_vector, "time_vector");
  return request;
}

std::optional<std::vector<RowMajorMatrix>> ModalParamsByAxis(const py::object& object) {
  if (object.is_none()) {
    return std::nullopt;
  }
  const py::sequence sequence(object);  // pybind11's TypeError for a non-sequence
  const std::size_t count = py::len(sequence);
  std::vector<RowMajorMatrix> params;
  params.reserve(count);
  for (std::size_t axis = 0; axis < count; ++axis) {
    // Each element becomes one matrix, in element order, and a conversion error names
    // fixed_modal_params_by_axis.
    params.push_back(ObjectToRowMajorMatrix(sequence[axis], "fixed_modal_params_by_axis"));
  }
  return params;
}

// None gives 0.0; anything else must convert to float, or the cast error
// (RuntimeError) says what the argument takes and what it got.
double WindowLength(const py::object& window_s) {
  if (window_s.is_none()) {
    return 0.0;
  }
  try {
    // Any value pybind11 can convert to float is accepted, so an int such as 1 gives 1.0.
    return py::cast<double>(window_s);
  } catch (const py::cast_error&) {
    // The message names the type received, e.g. "received str" for a string.
    throw py::cast_error("window_s must be a number of seconds or None; received " +
                         py::type::of(window_s).attr("__name__").cast<std::string>());
  }
}

ShaperWindowRequest WindowRequest(const py::object& command, const py::object& command_dot,
                                  const py::object& command_ddot, const py::object& time_vector,
                                  double vibration_shaping_weight,
                                  const py::object& vibration_shaping_weight_profile,
                                  const py::object& residual_shaping_strategy,
                                  double residual_transition_margin_s,
                                  const ResidualSwitchLimits* residual_switch_limits,
                                  double window_s, std::uint64_t prefill_windows,
                                  bool finalize_tail, bool reset_on_start,
                                  ModalInferenceStrategy modal_inference_strategy) {
  // Same conversion order as TaskSpaceRequest, plus the two derivatives and a copy of the switch
  // limits.
  ShaperWindowRequest request;
  request.command = ObjectToRowMajorMatrix(command, "command");
  request.command_dot = ObjectToOptionalMatrix(command_dot, "command_dot");
  request.command_ddot = ObjectToOptionalMatrix(command_ddot, "command_ddot");
  request.time_vector = ObjectToOptionalVector(time_vector, "time_vector");
  request.vibration_shaping_weight = vibration_shaping_weight;
  request.vibration_shaping_weight_profile =
      ObjectToOptionalVector(vibration_shaping_weight_profile, "vibration_shaping_weight_profile");
  request.residual_shaping_strategy = ParseResidualShapingStrategy(residual_shaping_strategy);
  request.residual_transition_margin_s = residual_transition_margin_s;
  request.residual_switch_limits = LimitsCopy(residual_switch_limits);
  request.window_s = window_s;
  request.prefill_windows = prefill_windows;
  request.finalize_tail = finalize_tail;
  request.reset_on_start = reset_on_start;
  request.modal_inference_strategy = modal_inference_strategy;
  return request;
}

// The caller's object becomes the handle's only owner; no tie to the shaper.
template <typename Handle>
py::object HandleToPython(std::unique_ptr<Handle> handle) {
  // A null handle means the backend made no buffer, and Python gets None.
  if (!handle) {
    return py::none();
  }
  // Ownership moves into the Python object, which becomes the handle's only owner.
  return py::cast(std::move(handle));
}

py::object ShapedTrajectoryToPython(native::ShapedTrajectory&& trajectory) {
  return py::cast(std::move(trajectory));
}

// Sample and trajectory processing.
void BindShaperProcessing(py::class_<NativeShaper>& shaper) {
  shaper
      .def(
          "process_sample",
          [](NativeShaper& self, const py::object& command, const py::object& command_dot,
             const py::object& command_ddot, double vibration_shaping_weight,
             std::optional<double> vibration_weight_transition_s,
             double vibration_weight_rate_per_s, double max_transition_s,
             const ModalInferenceStrategy* modal_inference_strategy_argument) {
            // Every binding checks the strategy argument first, so None raises the cast error
            // before any other argument is converted.
            const ModalInferenceStrategy modal_inference_strategy = RequireModalInferenceStrategy(
                Required(modal_inference_strategy_argument, "ModalInferenceStrategy"));
            ProcessSampleRequest request;
            request.command = ObjectToVector(command, "command must be one-dimensional");
            request.command_dot = ObjectToOptionalVector(command_dot, "command_dot");
            request.command_ddot = ObjectToOptionalVector(command_ddot, "command_ddot");
            request.vibration_shaping_weight = vibration_shaping_weight;
            request.vibration_weight_transition_s = vibration_weight_transition_s;
            request.vibration_weight_rate_per_s = vibration_weight_rate_per_s;
            request.max_transition_s = max_transition_s;
            request.modal_inference_strategy = modal_inference_strategy;
            // The request is built with the lock held, and only ProcessSample runs without it.
            auto sample = WithoutGil([&] { return self.ProcessSample(request); });
            return SampleToTuple(sample);
          },
          py::arg("command"), py::arg("command_dot") = py::none(),
          py::arg("command_ddot") = py::none(), py::arg("vibration_shaping_weight") = 1.0,
          py::arg("vibration_weight_transition_s") = py::none(),
          py::arg("vibration_weight_rate_per_s") = 8.0, py::arg("max_transition_s") = 0.25,
          py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED)
      .def(
          "shape_sample",
          [](NativeShaper& self, const py::object& command, const py::object& command_dot,
             const py::object& command_ddot, const ModalInferenceStrategy* modal_inference_strategy_argument) {
            const ModalInferenceStrategy modal_inference_strategy = RequireModalInferenceStrategy(
                Required(modal_inference_strategy_argument, "ModalInferenceStrategy"));
            Vector sample_command = ObjectToVector(command, "command must be one-dimensional");
            std::optional<Vector> velocity = ObjectToOptionalVector(command_dot, "command_dot");
            std::optional<Vector> acceleration = ObjectToOptionalVector(command_ddot, "command_ddot");
            // The converted vectors are moved into the backend call, since nothing uses them
            // afterwards.
            auto sample = WithoutGil([&] {
              return self.ShapeSample(std::move(sample_command), std::move(velocity),
                                      std::move(acceleration), modal_inference_strategy);
            });
            return SampleToTuple(sample);
          },
          py::arg("command"), py::arg("command_dot") = py::none(),
          py::arg("command_ddot") = py::none(),
          py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED)
      .def(
          "process_task_space_trajectory",
          [](NativeShaper& self, const py::object& command, const py::object& initial_joint_angles,
             const py::object& ik_solver, const py::object& time_vector,
             double vibration_shaping_weight, const py::object& vibration_shaping_weight_profile,
             const py::object& residual_shaping_strategy, double residual_transition_margin_s,
             bool finalize_tail, bool reset_on_start,
             const ModalInferenceStrategy* modal_inference_strategy_argument) {
            const ModalInferenceStrategy modal_inference_strategy = RequireModalInferenceStrategy(
                Required(modal_inference_strategy_argument, "ModalInferenceStrategy"));
            // window_s 0.0 and prefill_windows 0, because this call shapes the whole path at once.
            const TaskSpaceWindowRequest request = TaskSpaceRequest(
                command, initial_joint_angles, time_vector, vibration_shaping_weight,
                vibration_shaping_weight_profile, residual_shaping_strategy,
                residual_transition_margin_s, 0.0, 0, finalize_tail, reset_on_start,
                modal_inference_strategy);
            // The solver is checked after the request is built, so a bad command is reported
            // before a bad ik_solver.
            std::optional<PythonTaskSpaceIkSolver> solver = SolverFromObject(ik_solver, self);
            // Clears any earlier note, so the warning after the call reports only this call's
            // fallback.
            DiscardAlignedTailFallbackNote();
            // The solver outlives the lambda, so the backend may call it by reference from any
            // thread, while each Solve takes the interpreter lock back for itself.
            auto trajectory = WithoutGil([&] {
              return solver.has_value()
                         ? self.ProcessTaskSpaceTrajectoryWithSolver(request, *solver)
                         : self.ProcessTaskSpaceTrajectory(request);
            });
            // Warns once the lock is held again; if the warning raises, the trajectory is dropped
            // and the error propagates.
            WarnOfAlignedTailFallback(
                CallContext(self, AlignedTailCall::kTaskSpace, residual_transition_margin_s));
            return py::cast(std::move(trajectory));
          },
          py::arg("command"), py::arg("initial_joint_angles"), py::arg("ik_solver") = py::none(),
          py::arg("time_vector") = py::none(), py::arg("vibration_shaping_weight") = 1.0,
          py::arg("vibration_shaping_weight_profile") = py::none(),
          py::arg("residual_shaping_strategy") = "aligned_tail",
          py::arg("residual_transition_margin_s") = 0.0, py::arg("finalize_tail") = true,
          py::arg("reset_on_start") = true,
          py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED)
      .def(
          "create_task_space_windowed_buffer",
          [](NativeShaper& self, const py::object& command, const py::object& initial_joint_angles,
             const py::object& ik_solver, const py::object& time_vector,
             double vibration_shaping_weight, const py::object& vibration_shaping_weight_profile,
             const py::object& residual_shaping_strategy, double residual_transition_margin_s,
             const py::object& window_s, std::uint64_t prefill_windows, bool finalize_tail,
             bool reset_on_start, const ModalInferenceStrategy* modal_inference_strategy_argument) {
            const ModalInferenceStrategy modal_inference_strategy = RequireModalInferenceStrategy(
                Required(modal_inference_strategy_argument, "ModalInferenceStrategy"));
            // None becomes 0.0 through WindowLength; any other value that is not a number raises a
            // cast error.
            const double window_length = WindowLength(window_s);
            const TaskSpaceWindowRequest request = TaskSpaceRequest(
                command, initial_joint_angles, time_vector, vibration_shaping_weight,
                vibration_shaping_weight_profile, residual_shaping_strategy,
                residual_transition_margin_s, window_length, prefill_windows, finalize_tail,
                reset_on_start, modal_inference_strategy);
            std::optional<PythonTaskSpaceIkSolver> solver = SolverFromObject(ik_solver, self);
            DiscardAlignedTailFallbackNote();
            // The same selection between the solver and solver-free calls as in
            // process_task_space_trajectory.
            auto handle = WithoutGil([&] {
              return solver.has_value()
                         ? self.CreateTaskSpaceWindowedBufferWithSolver(request, *solver)
                         : self.CreateTaskSpaceWindowedBuffer(request);
            });
            WarnOfAlignedTailFallback(
                CallContext(self, AlignedTailCall::kTaskSpace, residual_transition_margin_s));
            // Task-space handles are returned unwrapped, so their later fills get
            // WindowFillContext's default context.
            return HandleToPython(std::move(handle));
          },
          py::arg("command"), py::arg("initial_joint_angles"), py::arg("ik_solver") = py::none(),
          py::arg("time_vector") = py::none(), py::arg("vibration_shaping_weight") = 1.0,
          py::arg("vibration_shaping_weight_profile") = py::none(),
          py::arg("residual_shaping_strategy") = "aligned_tail",
          py::arg("residual_transition_margin_s") = 0.0, py::arg("window_s") = py::none(),
          py::arg("prefill_windows") = 1, py::arg("finalize_tail") = true,
          py::arg("reset_on_start") = true,
          py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED)
      .def(
          "process_trajectory",
          [](NativeShaper& self, const py::object& command, const py::object& command_dot,
             const py::object& command_ddot, const py::object& time_vector,
             double vibration_shaping_weight, const py::object& vibration_shaping_weight_profile,
             const py::object& residual_shaping_strategy,
             const ResidualSwitchLimits* residual_switch_limits,
             double residual_transition_margin_s, bool finalize_tail, bool reset_on_discontinuity,
             const py::object& fixed_modal_params_by_axis,
             const ModalInferenceStrategy* modal_inference_strategy_argument,
             std::optional<double> tcp_payload_mass_kg) {
            const ModalInferenceStrategy modal_inference_strategy = RequireModalInferenceStrategy(
                Required(modal_inference_strategy_argument, "ModalInferenceStrategy"));
            ProcessTrajectoryRequest request =
                TrajectoryRequest(command, command_dot, command_ddot, time_vector);
            // The remaining fields follow the command fields that TrajectoryRequest has already
            // converted.
            request.vibration_shaping_weight = vibration_shaping_weight;
            request.vibration_shaping_weight_profile = ObjectToOptionalVector(
                vibration_shaping_weight_profile, "vibration_shaping_weight_profile");
            request.residual_shaping_strategy =
                ParseResidualShapingStrategy(residual_shaping_strategy);
            // The limits are copied, so the request keeps nothing that is owned by Python.
            request.residual_switch_limits = LimitsCopy(residual_switch_limits);
            request.residual_transition_margin_s = residual_transition_margin_s;
            request.finalize_tail = finalize_tail;
            request.reset_on_discontinuity = reset_on_discontinuity;
            // None leaves fixed_modal_params_by_axis unset; a sequence gives one matrix per
            // element.
            request.fixed_modal_params_by_axis = ModalParamsByAxis(fixed_modal_params_by_axis);
            request.modal_inference_strategy = modal_inference_strategy;
            // None leaves the payload mass unset for this call.
            request.tcp_payload_mass_kg = tcp_payload_mass_kg;
            DiscardAlignedTailFallbackNote();
            // The only step that runs without the interpreter lock.
            auto shaped = WithoutGil([&] { return self.ProcessTrajectory(request); });
            WarnOfAlignedTailFallback(CallContext(self, AlignedTailCall::kProcessTrajectory,
                                                  residual_transition_margin_s));
            return ShapedTrajectoryToPython(std::move(shaped));
          },
          py::arg("command"), py::arg("command_dot") = py::none(),
          py::arg("command_ddot") = py::none(), py::arg("time_vector") = py::none(),
          py::arg("vibration_shaping_weight") = 1.0,
          py::arg("vibration_shaping_weight_profile") = py::none(),
          py::arg("residual_shaping_strategy") = "aligned_tail",
          py::arg("residual_switch_limits") = py::none(),
          py::arg("residual_transition_margin_s") = 0.0, py::arg("finalize_tail") = true,
          py::arg("reset_on_discontinuity") = true,
          py::arg("fixed_modal_params_by_axis") = py::none(),
          py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED,
          py::arg("tcp_payload_mass_kg") = py::none())
      .def(
          "qualify_windowed_buffer",
          [](NativeShaper& self, const py::object& command, const py::object& command_dot,
             const py::object& command_ddot, const py::object& time_vector,
             double vibration_shaping_weight, const py::object& residual_shaping_strategy,
             double residual_transition_margin_s,
             const ResidualSwitchLimits* residual_switch_limits, const py::object& window_s,
             std::uint64_t prefill_windows, double window_compute_fraction_limit,
             const py::object& window_candidates_s,
             const ModalInferenceStrategy* modal_inference_strategy_argument) {
            const ModalInferenceStrategy modal_inference_strategy = RequireModalInferenceStrategy(
                Required(modal_inference_strategy_argument, "ModalInferenceStrategy"));
            // Without window_s the call selects among window_candidates_s; with it, the call
            // qualifies that one window length.
            const bool select = window_s.is_none();
            // No weight profile is used, and finalize_tail and reset_on_start are fixed to true.
            const ShaperWindowRequest request = WindowRequest(
                command, command_dot, command_ddot, time_vector, vibration_shaping_weight,
                py::none(), residual_shaping_strategy, residual_transition_margin_s,
                residual_switch_limits, WindowLength(window_s), prefill_windows, true, true,
                modal_inference_strategy);
            std::vector<double> candidates;
            if (select) {
              // Selection needs candidates, so None here raises and names window_candidates_s.
              if (window_candidates_s.is_none()) {
                throw native::InvalidArgumentError(
                    "window_candidates_s must be provided when window_s is None",
                    "window_candidates_s");
              }
              const Vector values =
                  ObjectToVector(window_candidates_s, "window_candidates_s must be one-dimensional");
              // Copies the candidate lengths out of the array in their given order.
              candidates.assign(values.data(), values.data() + values.size());
            }
            DiscardAlignedTailFallbackNote();
            auto result = WithoutGil([&] {
              return select ? self.SelectQualifiedWindow(request, candidates,
                                                         window_compute_fraction_limit)
                            : self.QualifyWindowedBuffer(request, window_compute_fraction_limit);
            });
            // The measured buffer's aligned tail, as create_windowed_buffer's
            // first fill would warn of it.
            WarnOfAlignedTailFallback(CallContext(self, AlignedTailCall::kProcessTrajectory,
                                                  residual_transition_margin_s));
            // The result is a ShaperWindowQualificationResult from either branch, cast as it is.
            return py::cast(std::move(result));
          },
          py::arg("command"), py::arg("command_dot") = py::none(),
          py::arg("command_ddot") = py::none(), py::arg("time_vector") = py::none(),
          py::arg("vibration_shaping_weight") = 1.0,
          py::arg("residual_shaping_strategy") = "aligned_tail",
          py::arg("residual_transition_margin_s") = 0.0,
          py::arg("residual_switch_limits") = py::none(), py::arg("window_s") = py::none(),
          py::arg("prefill_windows") = 1, py::arg("window_compute_fraction_limit") = 0.5,
          py::arg("window_candidates_s") = py::none(),
          py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED)
      .def(
          "create_windowed_buffer",
          [](NativeShaper& self, const py::object& command, const py::object& command_dot,
             const py::object& command_ddot, const py::object& time_vector,
             double vibration_shaping_weight, const py::object& vibration_shaping_weight_profile,
             const py::object& residual_shaping_strategy, double residual_transition_margin_s,
             const ResidualSwitchLimits* residual_switch_limits, double window_s,
             std::uint64_t prefill_windows, bool finalize_tail, bool reset_on_start,
             const ModalInferenceStrategy* modal_inference_strategy_argument) {
            const ModalInferenceStrategy modal_inference_strategy = RequireModalInferenceStrategy(
                Required(modal_inference_strategy_argument, "ModalInferenceStrategy"));
            const ShaperWindowRequest request = WindowRequest(
                command, command_dot, command_ddot, time_vector, vibration_shaping_weight,
                vibration_shaping_weight_profile, residual_shaping_strategy,
                residual_transition_margin_s, residual_switch_limits, window_s, prefill_windows,
                finalize_tail, reset_on_start, modal_inference_strategy);
            // Built before the call, so the immediate warning and the handle's later fills use the
            // same context.
            const AlignedTailCallContext context =
                CallContext(self, AlignedTailCall::kProcessTrajectory, residual_transition_margin_s);
            DiscardAlignedTailFallbackNote();
            auto handle = WithoutGil([&] { return self.CreateWindowedBuffer(request); });
            // Warns even when the backend returned no handle.
            WarnOfAlignedTailFallback(context);
            if (!handle) {
              return py::object(py::none());
            }
            // Wrapped so that WindowFillContext can recover this call's context at a later fill.
            return HandleToPython(std::unique_ptr<control::window::TrajectoryWindowHandle>(
                std::make_unique<AdvisedWindowHandle>(std::move(handle), context)));
          },
          py::arg("command"), py::arg("command_dot") = py::none(),
          py::arg("command_ddot") = py::none(), py::arg("time_vector") = py::none(),
          py::arg("vibration_shaping_weight") = 1.0,
          py::arg("vibration_shaping_weight_profile") = py::none(),
          py::arg("residual_shaping_strategy") = "aligned_tail",
          py::arg("residual_transition_margin_s") = 0.0,
          py::arg("residual_switch_limits") = py::none(), py::arg("window_s"),
          py::arg("prefill_windows") = 1, py::arg("finalize_tail") = true,
          py::arg("reset_on_start") = true,
          py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED)
      .def(
          "shape_trajectory",
          [](NativeShaper& self, const py::object& command, const py::object& command_dot,
             const py::object& command_ddot, const py::object& time_vector,
             const py::object& residual_shaping_strategy,
             const ModalInferenceStrategy* modal_inference_strategy_argument) {
            const ModalInferenceStrategy modal_inference_strategy = RequireModalInferenceStrategy(
                Required(modal_inference_strategy_argument, "ModalInferenceStrategy"));
            ProcessTrajectoryRequest request =
                TrajectoryRequest(command, command_dot, command_ddot, time_vector);
            // Parsed separately, since ShapeTrajectory takes the strategy as an argument of its
            // own.
            const std::optional<ResidualShapingStrategy> strategy =
                ParseResidualShapingStrategy(residual_shaping_strategy);
            DiscardAlignedTailFallbackNote();
            auto shaped = WithoutGil([&] {
              // Moves the converted fields out of the request, which is not used afterwards.
              return self.ShapeTrajectory(std::move(request.command),
                                          std::move(request.command_dot),
                                          std::move(request.command_ddot),
                                          std::move(request.time_vector), strategy,
                                          modal_inference_strategy);
            });
            // No margin is passed, so any margin advice points to process_trajectory.
            WarnOfAlignedTailFallback(
                CallContext(self, AlignedTailCall::kShapeTrajectory, std::nullopt));
            return ShapedTrajectoryToPython(std::move(shaped));
          },
          py::arg("command"), py::arg("command_dot") = py::none(),
          py::arg("command_ddot") = py::none(), py::arg("time_vector") = py::none(),
          py::arg("residual_shaping_strategy") = "aligned_tail",
          py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED);
}

}  // namespace

void BindBackend(py::module_& root) {
  // Creates a UserWarning subclass named under the module; the global keeps this new reference for
  // the life of the interpreter.
  aligned_tail_fallback_warning = PyErr_NewExceptionWithDoc(
      "_korrin_shaper.AlignedTailFallbackWarning",
      "Issued once by a call whose aligned tail returned the raw command, unshaped, instead of "
      "handing over to the shaped command; the text says why and what to pass instead.",
      PyExc_UserWarning, nullptr);
  // On failure the Python error is rethrown and no class is bound.
  if (aligned_tail_fallback_warning == nullptr) {
    throw py::error_already_set();
  }
  // py::handle only borrows, so the module attribute takes a reference of its own while the global
  // keeps the first.
  root.attr("AlignedTailFallbackWarning") = py::handle(aligned_tail_fallback_warning);
  BindConfiguration(root);
  // One NativeShaper class object, extended first by the state bindings and then by the processing
  // bindings.
  py::class_<NativeShaper> shaper(root, "NativeShaper");
  BindShaperState(shaper);
  BindShaperProcessing(shaper);
}

}  // namespace vantrel::python
