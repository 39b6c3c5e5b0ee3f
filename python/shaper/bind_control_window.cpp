/*
 * Registers the "window" submodule under the root's "control" module and exposes the native window
 * records, window handles and window buffers to Python. Each record constructor converts
 * array-like arguments into native matrices and vectors and runs the matching native validator
 * before the Python object exists. Record reads hand out fresh arrays. Handle and buffer calls
 * that produce, wait or close release the GIL around the native call, and their results are
 * converted back only after the lambda returns with the GIL held. BindControlWindow needs a
 * "control" attribute on the root module, and it binds the records before the handles and buffers
 * that pass them around.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "vantrel/control/shaper/shaper_window_qualification_result.hpp"
#include "vantrel/control/window/appendable_reference_buffer.hpp"
#include "vantrel/control/window/appendable_window_buffer.hpp"
#include "vantrel/control/window/async_window_buffer.hpp"
#include "vantrel/control/window/validation.hpp"
#include "vantrel/control/window/window_handles.hpp"
#include "window_timeout.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

using control::shaper::ShaperWindowQualificationResult;
using namespace control::window;

using Metadata = std::map<std::string, std::string>;

// Arguments -----------------------------------------------------------------

std::optional<Vector> OptionalVector(const py::object& object) {
  // None maps to an absent vector, not an empty one, so an optional field keeps "not given" apart
  // from a zero-length value.
  if (object.is_none()) {
    return std::nullopt;
  }
  // Any other object goes to the shared flat-vector conversion, so its errors, not this helper's,
  // reach the caller; unlike the dynamics file's helper of the same name, no argument name is
  // passed.
  return ObjectToFlatVector(object);
}

// Results: every read hands out a new copy -------------------------------------

py::object ToPython(const RowMajorMatrix& matrix) { return MatrixToArray<double>(matrix); }
// One overload per field type lets Copied serve every field kind through overload resolution
// inside a single template.
py::object ToPython(const Vector& vector) { return VectorToArray<double>(vector); }

// Covers the optional matrix and vector fields by forwarding the contained value to the plain
// overloads above.
template <typename Value>
py::object ToPython(const std::optional<Value>& value) {
  // An absent field reads back as None, mirroring how the constructors accept None for the same
  // field.
  return value ? ToPython(*value) : py::none();
}

// Keys and values were checked as UTF-8 when the record was validated.
py::object ToPython(const Metadata& metadata) {
  // A new dict is built on every read, so editing the returned dict in Python never changes the
  // record's metadata.
  py::dict dict;
  // std::map iterates in key order, so the dict's insertion order is sorted by key.
  for (const auto& [key, value] : metadata) {
    dict[py::str(key)] = py::str(value);
  }
  return dict;
}

// Record and Field are deduced from the member pointer. For example, &WindowSlice::positions gives
// Record = WindowSlice and Field = RowMajorMatrix, and the call inside then picks the matrix
// overload of ToPython.
template <typename Record, typename Field>
auto Copied(Field Record::*field) {
  // Only the member pointer is captured, by value, so the getter holds no record and pybind11 can
  // store it as a property for every instance.
  return [field](const Record& record) { return ToPython(record.*field); };
}

// Records -----------------------------------------------------------------

template <typename Record>
Record Validated(Record record, void (*validate)(const Record&)) {
  // The validator returns nothing, so it can only reject by throwing. pybind11 turns that into a
  // Python error before any object is made, which means an invalid record never reaches Python
  // through these constructors.
  validate(record);
  // The record taken by value is moved out again, so the converted matrices are not copied on the
  // way to the new object.
  return record;
}

// WindowSlice and WindowPayload share every field but the compute time.
template <typename Record>
void FillSliceFields(Record& record, const py::object& positions, const py::object& velocities,
                     const py::object& accelerations, const py::object& time,
                     std::uint64_t start_index, std::uint64_t stop_index, Metadata metadata) {
  // Positions are required. The field name is passed on so that a conversion error names the
  // argument; the two optional matrices below accept None.
  record.positions = ObjectToRowMajorMatrix(positions, "positions");
  record.velocities = OptionalMatrix(velocities, "velocities");
  record.accelerations = OptionalMatrix(accelerations, "accelerations");
  record.time = OptionalVector(time);
  record.start_index = start_index;
  record.stop_index = stop_index;
  // Metadata is taken by value and moved in, so the dict converted by pybind11 is not copied a
  // second time.
  record.metadata = std::move(metadata);
}

// Array fields are bound as getters that copy on every read; the two indices and compute_time_s
// are plain read-only numbers.
template <typename Record>
void DefSliceProperties(py::class_<Record>& cls) {
  cls.def_property_readonly("positions", Copied(&Record::positions))
      .def_property_readonly("velocities", Copied(&Record::velocities))
      .def_property_readonly("accelerations", Copied(&Record::accelerations))
      .def_property_readonly("time", Copied(&Record::time))
      .def_readonly("start_index", &Record::start_index)
      .def_readonly("stop_index", &Record::stop_index);
  // The requires-expression is checked at compile time, and the discarded branch is never
  // instantiated, so a record type without compute_time_s still compiles.
  if constexpr (requires { &Record::compute_time_s; }) {
    cls.def_readonly("compute_time_s", &Record::compute_time_s);
  }
  cls.def_property_readonly("metadata", Copied(&Record::metadata));
}

void BindSliceRecords(py::module_& window) {
  // Construction goes through a factory lambda in three steps (convert, fill, validate); pybind11
  // then moves the returned record into the new Python object.
  py::class_<WindowSlice> slice(window, "WindowSlice");
  slice.def(py::init([](const py::object& positions, const py::object& velocities,
                        const py::object& accelerations, const py::object& time,
                        std::uint64_t start_index, std::uint64_t stop_index, Metadata metadata) {
              WindowSlice record;
              FillSliceFields(record, positions, velocities, accelerations, time, start_index,
                              stop_index, std::move(metadata));
              return Validated(std::move(record), ValidateWindowSlice);
            }),
            py::arg("positions"), py::arg("velocities") = py::none(),
            py::arg("accelerations") = py::none(), py::arg("time") = py::none(),
            py::arg("start_index"), py::arg("stop_index"), py::arg("metadata") = Metadata{});
  // No setters are bound, so after validation a record's fields cannot be reassigned from Python.
  DefSliceProperties(slice);

  // Same shape as WindowSlice, with the extra compute_time_s argument between stop_index and
  // metadata, so a positional call must pass it in that place.
  py::class_<WindowPayload> payload(window, "WindowPayload");
  payload.def(py::init([](const py::object& positions, const py::object& velocities,
                          const py::object& accelerations, const py::object& time,
                          std::uint64_t start_index, std::uint64_t stop_index,
                          double compute_time_s, Metadata metadata) {
                WindowPayload record;
                FillSliceFields(record, positions, velocities, accelerations, time, start_index,
                                stop_index, std::move(metadata));
                // Set after the shared fill and before validation, so the payload validator sees
                // the compute time together with the other fields.
                record.compute_time_s = compute_time_s;
                return Validated(std::move(record), ValidateWindowPayload);
              }),
              py::arg("positions"), py::arg("velocities") = py::none(),
              py::arg("accelerations") = py::none(), py::arg("time") = py::none(),
              py::arg("start_index"), py::arg("stop_index"), py::arg("compute_time_s"),
              py::arg("metadata") = Metadata{});
  DefSliceProperties(payload);
}

// Both qualification result types are read through the same nine member names. No constructor is
// bound for either class, so Python can receive these results but cannot create them.
template <typename Record>
void DefQualificationFields(py::class_<Record>& cls) {
  cls.def_readonly("passed", &Record::passed)
      .def_readonly("compute_fraction_limit", &Record::compute_fraction_limit)
      .def_readonly("prefill_windows", &Record::prefill_windows)
      .def_readonly("max_window_s", &Record::max_window_s)
      .def_readonly("p99_window_s", &Record::p99_window_s)
      .def_readonly("min_buffer_margin_s", &Record::min_buffer_margin_s)
      .def_readonly("underruns", &Record::underruns)
      .def_readonly("measured_windows", &Record::measured_windows)
      .def_readonly("qualification_elapsed_s", &Record::qualification_elapsed_s);
}

void BindQualificationRecords(py::module_& window) {
  py::class_<WindowQualificationResult> window_result(window, "WindowQualificationResult");
  DefQualificationFields(window_result);
  py::class_<ShaperWindowQualificationResult> shaper_result(window, "ShaperWindowQualificationResult");
  // The shaper result adds window_s in front of the fields it shares with the plain window result.
  shaper_result.def_readonly("window_s", &ShaperWindowQualificationResult::window_s);
  DefQualificationFields(shaper_result);
}

void BindTrajectoryRecords(py::module_& window) {
  // Every array except the weight profile is required here, and should_shape defaults to true when
  // omitted.
  py::class_<TrajectoryWindow>(window, "TrajectoryWindow")
      .def(py::init([](const py::object& command, const py::object& states,
                       const py::object& command_velocity, const py::object& command_acceleration,
                       const py::object& time, std::uint64_t start_index,
                       std::uint64_t stop_index, const py::object& vibration_shaping_weight_profile,
                       bool should_shape) {
             TrajectoryWindow record;
             record.command = ObjectToRowMajorMatrix(command, "command");
             record.states = ObjectToRowMajorMatrix(states, "states");
             record.command_velocity = ObjectToRowMajorMatrix(command_velocity, "command_velocity");
             record.command_acceleration =
                 ObjectToRowMajorMatrix(command_acceleration, "command_acceleration");
             // Unlike the slice records, time is required here and is never None.
             record.time = ObjectToFlatVector(time);
             record.start_index = start_index;
             record.stop_index = stop_index;
             // The only optional field of this record: None leaves the weight profile absent, and
             // its getter then returns None.
             record.vibration_shaping_weight_profile =
                 OptionalVector(vibration_shaping_weight_profile);
             record.should_shape = should_shape;
             return Validated(std::move(record), ValidateTrajectoryWindow);
           }),
           py::arg("command"), py::arg("states"), py::arg("command_velocity"),
           py::arg("command_acceleration"), py::arg("time"), py::arg("start_index"),
           py::arg("stop_index"), py::arg("vibration_shaping_weight_profile") = py::none(),
           py::arg("should_shape") = true)
      .def_property_readonly("command", Copied(&TrajectoryWindow::command))
      .def_property_readonly("states", Copied(&TrajectoryWindow::states))
      .def_property_readonly("command_velocity", Copied(&TrajectoryWindow::command_velocity))
      .def_property_readonly("command_acceleration",
                             Copied(&TrajectoryWindow::command_acceleration))
      .def_property_readonly("time", Copied(&TrajectoryWindow::time))
      .def_readonly("start_index", &TrajectoryWindow::start_index)
      .def_readonly("stop_index", &TrajectoryWindow::stop_index)
      .def_property_readonly("vibration_shaping_weight_profile",
                             Copied(&TrajectoryWindow::vibration_shaping_weight_profile))
      .def_readonly("should_shape", &TrajectoryWindow::should_shape);

  // Every argument is required, with no defaults, and all three derivative matrices must be given.
  py::class_<ShapedTrajectoryWindow>(window, "ShapedTrajectoryWindow")
      .def(py::init([](const py::object& positions, const py::object& velocities,
                       const py::object& accelerations, const py::object& time,
                       std::uint64_t start_index, std::uint64_t stop_index, bool is_tail,
                       double compute_time_s) {
             ShapedTrajectoryWindow record;
             record.positions = ObjectToRowMajorMatrix(positions, "positions");
             record.velocities = ObjectToRowMajorMatrix(velocities, "velocities");
             record.accelerations = ObjectToRowMajorMatrix(accelerations, "accelerations");
             record.time = ObjectToFlatVector(time);
             record.start_index = start_index;
             record.stop_index = stop_index;
             record.is_tail = is_tail;
             record.compute_time_s = compute_time_s;
             // The window validator sees is_tail and compute_time_s together with the arrays, so
             // it can check them jointly.
             return Validated(std::move(record), ValidateShapedTrajectoryWindow);
           }),
           py::arg("positions"), py::arg("velocities"), py::arg("accelerations"), py::arg("time"),
           py::arg("start_index"), py::arg("stop_index"), py::arg("is_tail"),
           py::arg("compute_time_s"))
      .def_property_readonly("positions", Copied(&ShapedTrajectoryWindow::positions))
      .def_property_readonly("velocities", Copied(&ShapedTrajectoryWindow::velocities))
      .def_property_readonly("accelerations", Copied(&ShapedTrajectoryWindow::accelerations))
      .def_property_readonly("time", Copied(&ShapedTrajectoryWindow::time))
      .def_readonly("start_index", &ShapedTrajectoryWindow::start_index)
      .def_readonly("stop_index", &ShapedTrajectoryWindow::stop_index)
      .def_readonly("is_tail", &ShapedTrajectoryWindow::is_tail)
      .def_readonly("compute_time_s", &ShapedTrajectoryWindow::compute_time_s);
}

void BindTaskSpaceRecords(py::module_& window) {
  // Orientations is the only optional field. Positions, derivatives and joint-space arrays must
  // all be given, in the argument order shown.
  py::class_<TaskSpaceShapedTrajectory>(window, "TaskSpaceShapedTrajectory")
      .def(py::init([](const py::object& positions, const py::object& orientations,
                       const py::object& velocities, const py::object& accelerations,
                       const py::object& joint_positions, const py::object& joint_velocities,
                       const py::object& joint_accelerations, const py::object& time) {
             TaskSpaceShapedTrajectory record;
             record.positions = ObjectToRowMajorMatrix(positions, "positions");
             // When orientations is None the field stays empty and its getter returns None.
             record.orientations = OptionalMatrix(orientations, "orientations");
             record.velocities = ObjectToRowMajorMatrix(velocities, "velocities");
             record.accelerations = ObjectToRowMajorMatrix(accelerations, "accelerations");
             record.joint_positions = ObjectToRowMajorMatrix(joint_positions, "joint_positions");
             record.joint_velocities = ObjectToRowMajorMatrix(joint_velocities, "joint_velocities");
             record.joint_accelerations =
                 ObjectToRowMajorMatrix(joint_accelerations, "joint_accelerations");
             record.time = ObjectToFlatVector(time);
             return Validated(std::move(record), ValidateTaskSpaceShapedTrajectory);
           }),
           py::arg("positions"), py::arg("orientations") = py::none(), py::arg("velocities"),
           py::arg("accelerations"), py::arg("joint_positions"), py::arg("joint_velocities"),
           py::arg("joint_accelerations"), py::arg("time"))
      .def_property_readonly("positions", Copied(&TaskSpaceShapedTrajectory::positions))
      .def_property_readonly("orientations", Copied(&TaskSpaceShapedTrajectory::orientations))
      .def_property_readonly("velocities", Copied(&TaskSpaceShapedTrajectory::velocities))
      .def_property_readonly("accelerations", Copied(&TaskSpaceShapedTrajectory::accelerations))
      .def_property_readonly("joint_positions", Copied(&TaskSpaceShapedTrajectory::joint_positions))
      .def_property_readonly("joint_velocities",
                             Copied(&TaskSpaceShapedTrajectory::joint_velocities))
      .def_property_readonly("joint_accelerations",
                             Copied(&TaskSpaceShapedTrajectory::joint_accelerations))
      .def_property_readonly("time", Copied(&TaskSpaceShapedTrajectory::time));

  // Takes an already constructed trajectory object, which itself passed its own validator in its
  // constructor.
  py::class_<TaskSpaceShapedWindow>(window, "TaskSpaceShapedWindow")
      .def(py::init([](const TaskSpaceShapedTrajectory& trajectory, std::uint64_t start_index,
                       std::uint64_t stop_index, bool is_tail, double compute_time_s) {
             TaskSpaceShapedWindow record;
             record.trajectory = trajectory;  // a copy: the caller's object stays independent
             record.start_index = start_index;
             record.stop_index = stop_index;
             record.is_tail = is_tail;
             record.compute_time_s = compute_time_s;
             // The window validator runs on the copied trajectory together with the indices and
             // tail flag.
             return Validated(std::move(record), ValidateTaskSpaceShapedWindow);
           }),
           py::arg("trajectory"), py::arg("start_index"), py::arg("stop_index"),
           py::arg("is_tail"), py::arg("compute_time_s"))
      // A view into the window's own trajectory that keeps the window alive.
      .def_property_readonly(
          "trajectory",
          [](TaskSpaceShapedWindow& self) -> TaskSpaceShapedTrajectory& { return self.trajectory; },
          py::return_value_policy::reference_internal)
      .def_readonly("start_index", &TaskSpaceShapedWindow::start_index)
      .def_readonly("stop_index", &TaskSpaceShapedWindow::stop_index)
      .def_readonly("is_tail", &TaskSpaceShapedWindow::is_tail)
      .def_readonly("compute_time_s", &TaskSpaceShapedWindow::compute_time_s);
}

// Handles -----------------------------------------------------------------

// A buffer's aligned tail that fell back warns at the fill that decides it,
// with the advice of the call that made the handle; a task-space buffer
// decides at its creation and never warns here.
AlignedTailCallContext FillContext(const TrajectoryWindowHandle& handle) {
  // The context comes from the handle itself, so the warning can carry advice recorded when that
  // handle was made.
  return WindowFillContext(handle);
}
AlignedTailCallContext FillContext(const TaskSpaceWindowHandle& /*handle*/) {
  // A fixed context that never depends on the handle, since this overload ignores its argument.
  return AlignedTailCallContext{AlignedTailCall::kTaskSpace, std::nullopt, false};
}

// Window production and closing run without the interpreter lock; popping and
// the has-next query are quick and keep it. Both handles share all but
// prefill and the tail. A buffer decides on its aligned tail at its first
// fill: a fallback warns there, once.
template <typename Handle>
void DefHandleMethods(py::class_<Handle>& cls) {
  // The bracket order matters. Discarding first drops any note left by an earlier call, so the
  // warning after the fill reflects only this call. The warning runs after WithoutGil returns,
  // with the GIL held. If the fill throws, the warning step is skipped.
  cls.def(
         "fill_available",
         [](Handle& self, std::optional<std::uint64_t> max_windows) {
           DiscardAlignedTailFallbackNote();
           // WithoutGil passes the lambda's result through. A None max_windows arrives as an empty
           // optional and is forwarded unchanged.
           const std::uint64_t filled = WithoutGil([&] { return self.FillAvailable(max_windows); });
           WarnOfAlignedTailFallback(FillContext(self));
           return filled;
         },
         py::arg("max_windows") = py::none())
      .def("pop_window", [](Handle& self) { return self.PopWindow(); })
      .def("has_next", [](Handle& self) { return self.HasNext(); })
      .def("close", [](Handle& self) {
        // A scope guard: the GIL is taken back when the lambda ends, whether Close returns or
        // throws.
        const ReleasedGil released;
        self.Close();
      });
}

// The two handles differ in prefill: the trajectory handle prefills without a count and may warn
// about its tail, while the task-space handle takes an explicit window count.
void BindHandles(py::module_& window) {
  py::class_<TrajectoryWindowHandle> trajectory(window, "TrajectoryWindowHandle");
  // Uses the same discard, fill and warn bracket as fill_available, because a prefill can be the
  // first fill that decides the aligned tail.
  trajectory.def("prefill", [](TrajectoryWindowHandle& self) {
    DiscardAlignedTailFallbackNote();
    const std::uint64_t filled = WithoutGil([&] { return self.Prefill(); });
    WarnOfAlignedTailFallback(FillContext(self));
    return filled;
  });
  DefHandleMethods(trajectory);
  // Only the trajectory handle has this method. The native result is built without the GIL and
  // converted to Python after the guard has taken the GIL back.
  trajectory.def("finalize_tail", [](TrajectoryWindowHandle& self) {
    const ReleasedGil released;
    return self.FinalizeTail();
  });

  py::class_<TaskSpaceWindowHandle> task_space(window, "TaskSpaceWindowHandle");
  task_space.def(
      "prefill",
      [](TaskSpaceWindowHandle& self, std::uint64_t prefill_windows) {
        // No aligned-tail bracket here, because a task-space buffer never warns at a fill.
        const ReleasedGil released;
        return self.Prefill(prefill_windows);
      },
      py::arg("prefill_windows"));
  DefHandleMethods(task_space);
}

// Buffers -----------------------------------------------------------------

void BindReferenceBuffer(py::module_& window) {
  // The shared_ptr holder lets native code that takes this buffer by shared_ptr share ownership
  // with the Python object.
  py::class_<AppendableReferenceBuffer, std::shared_ptr<AppendableReferenceBuffer>>(
      window, "AppendableReferenceBuffer")
      .def(py::init<std::optional<std::uint64_t>>(), py::arg("num_joints") = py::none())
      .def(
          "append_reference",
          [](AppendableReferenceBuffer& self, const py::object& command) {
            // Both the conversion and the append run with the GIL held; only the waiting call
            // below releases it.
            return self.AppendReference(ObjectToRowMajorMatrix(command, "command"));
          },
          py::arg("command"))
      .def("finish", &AppendableReferenceBuffer::Finish)
      .def("available_samples", &AppendableReferenceBuffer::available_samples)
      .def("is_finished", &AppendableReferenceBuffer::is_finished)
      .def(
          "wait_until_samples",
          [](AppendableReferenceBuffer& self, std::uint64_t min_samples,
             std::optional<double> timeout_s) {
            // The timeout is converted before the release, so any error it raises still leaves
            // with the GIL held.
            const auto timeout = TimeoutFromSeconds(timeout_s);
            const ReleasedGil released;
            // Waiting without the GIL lets another Python thread call append_reference or finish
            // meanwhile, which this wait may depend on.
            return self.WaitUntilSamples(min_samples, timeout);
          },
          py::arg("min_samples"), py::arg("timeout_s") = py::none())
      .def("extend_hold_to", &AppendableReferenceBuffer::ExtendHoldTo, py::arg("min_samples"))
      .def("positions_copy",
           [](const AppendableReferenceBuffer& self) { return ToPython(self.PositionsCopy()); })
      .def(
          "window_with_terminal_padding",
          [](const AppendableReferenceBuffer& self, std::uint64_t start_index,
             std::uint64_t stop_index) {
            // The native call returns the rows and a flag; Python receives them as a (rows array,
            // flag) tuple.
            auto [rows, padded] = self.WindowWithTerminalPadding(start_index, stop_index);
            return py::make_tuple(ToPython(rows), padded);
          },
          py::arg("start_index"), py::arg("stop_index"));
}

void BindWindowBuffers(py::module_& window) {
  // No holder type is given, so pybind11 owns the buffer through its default unique_ptr, and the
  // factory's returned value is moved into it.
  py::class_<AsyncWindowBuffer>(window, "AsyncWindowBuffer")
      .def(py::init([](std::vector<WindowPayload> windows,
                       std::vector<WindowPayload> terminal_windows, std::uint64_t prefill_windows,
                       std::optional<std::uint64_t> max_buffered_windows) {
             // The finite producer takes ownership of both converted lists: the regular windows
             // and the terminal windows, which default to an empty list.
             std::unique_ptr<WindowProducerSession> producer =
                 std::make_unique<FiniteWindowProducer>(std::move(windows),
                                                        std::move(terminal_windows));
             // Built here and moved into the Python object's own storage.
             return AsyncWindowBuffer(std::move(producer), prefill_windows, max_buffered_windows);
           }),
           py::arg("windows"), py::arg("terminal_windows") = std::vector<WindowPayload>{},
           py::arg("prefill_windows") = 0, py::arg("max_buffered_windows") = py::none())
      .def("start", &AsyncWindowBuffer::Start)
      .def("stop", [](AsyncWindowBuffer& self) { self.Stop(); })
      .def(
          "join",
          [](AsyncWindowBuffer& self, std::optional<double> timeout_s) {
            // Same order as wait_until_samples: convert the timeout, then release the GIL, then
            // block in the join.
            const auto timeout = TimeoutFromSeconds(timeout_s);
            const ReleasedGil released;
            return self.Join(timeout);
          },
          py::arg("timeout_s") = py::none())
      .def("close",
           [](AsyncWindowBuffer& self) {
             const ReleasedGil released;
             self.Close();
           })
      .def(
          "pop",
          [](AsyncWindowBuffer& self, std::optional<double> timeout_s) {
            // A None timeout_s is forwarded as an empty optional; what that means for the wait is
            // left to TimeoutFromSeconds and Pop.
            const auto timeout = TimeoutFromSeconds(timeout_s);
            const ReleasedGil released;
            return self.Pop(timeout);
          },
          py::arg("timeout_s") = py::none())
      .def("pop_nowait", &AsyncWindowBuffer::PopNowait)
      .def("has_buffered_data", &AsyncWindowBuffer::HasBufferedData)
      .def("is_complete", &AsyncWindowBuffer::IsComplete)
      .def("last_error", &AsyncWindowBuffer::LastError)
      .def(
          "prefill",
          [](AsyncWindowBuffer& self, std::uint64_t count) {
            // A prefill can wait for windows to be produced, so the GIL is released for its
            // length.
            const ReleasedGil released;
            return self.Prefill(count);
          },
          py::arg("count"))
      .def("qualify", &AsyncWindowBuffer::Qualify, py::arg("compute_fraction_limit"));

  // Registered as a subclass, so start, pop, prefill and the other inherited methods apply to it.
  // No constructor is bound here, so Python cannot create one through this class directly.
  py::class_<AppendableWindowBuffer, AsyncWindowBuffer>(window, "AppendableWindowBuffer")
      .def(
          "append_reference",
          [](AppendableWindowBuffer& self, const py::object& command) {
            // The command is converted under the GIL and appended without releasing it, as in the
            // reference buffer.
            return self.AppendReference(ObjectToRowMajorMatrix(command, "command"));
          },
          py::arg("command"))
      .def("finish", &AppendableWindowBuffer::Finish)
      .def("reference_positions",
           [](const AppendableWindowBuffer& self) { return ToPython(self.ReferencePositions()); })
      .def("available_reference_samples", &AppendableWindowBuffer::AvailableReferenceSamples);
}

}  // namespace

void BindControlWindow(py::module_& root) {
  // reinterpret_borrow wraps the existing attribute without a type check, and def_submodule then
  // adds "window" beneath it.
  auto control = py::reinterpret_borrow<py::module_>(root.attr("control"));
  py::module_ window =
      control.def_submodule("window", "Native controller-independent window buffering.");
  // Records are bound first, because the handles and buffers take and return these types.
  BindSliceRecords(window);
  BindQualificationRecords(window);
  BindTrajectoryRecords(window);
  BindTaskSpaceRecords(window);
  BindHandles(window);
  BindReferenceBuffer(window);
  BindWindowBuffers(window);
}

}  // namespace vantrel::python
