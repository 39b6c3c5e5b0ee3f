// The tracker, stream and sample adapter classes of _korrin_joint_tracker.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

#include "binding_units.hpp"
#include "bound_class_guards.hpp"
#include "file_system_path.hpp"
#include "vantrel/joint_tracker/sample_adapter.hpp"
#include "vantrel/joint_tracker/stream.hpp"
#include "vantrel/joint_tracker/tracker.hpp"

namespace py = pybind11;

namespace vantrel::python::joint_tracker {
namespace {

using vantrel::joint_tracker::JointSample;
using vantrel::joint_tracker::JointTracker;
using vantrel::joint_tracker::JointTrackerConfig;
using vantrel::joint_tracker::JointTrackerOptimizerOptions;
using vantrel::joint_tracker::JointTrackerSampleAdapter;
using vantrel::joint_tracker::JointTrackerSampleAdapterStatus;
using vantrel::joint_tracker::JointTrackerStream;
using vantrel::joint_tracker::JointTrackerWindow;
using vantrel::joint_tracker::JointTrajectory;
using vantrel::joint_tracker::TrajectoryOptimization;

// A new Python object owning the value, or None.
template <typename T>
py::object ValueOrNone(std::optional<T> value) {
  // An empty optional becomes None, so Python callers of the pop and push methods test for None
  // instead of catching an error when no sample or window is ready.
  if (!value) return py::none();
  // The contained value is moved into the cast, so the returned Python object owns its own
  // instance and does not point into the stream's or the adapter's storage.
  return py::cast(std::move(*value));
}

// No constructor is bound, so Python code gets a stream only from JointTracker.create_stream.
void BindStream(py::module_& root) {
  py::class_<JointTrackerStream>(root, "JointTrackerStream")
      .def("append_reference", &JointTrackerStream::AppendReference)
      .def("append_reference_sample",
           [](JointTrackerStream& stream, const JointSample& sample) { stream.AppendReferenceSample(sample); })
      .def("finish", &JointTrackerStream::Finish)
      .def_property_readonly("finished", &JointTrackerStream::finished)
      .def_property_readonly("pending_sample_count", &JointTrackerStream::pending_sample_count)
      .def_property_readonly("reference_sample_count", &JointTrackerStream::reference_sample_count)
      .def_property_readonly("hold_samples_added", &JointTrackerStream::hold_samples_added)
      .def("pop_sample", [](JointTrackerStream& stream) { return ValueOrNone(stream.PopSample()); })
      .def(
          "pop_window",
          [](JointTrackerStream& stream, std::uint64_t max_samples) {
            // When Python omits max_samples, the default 0 is passed unchanged, and PopWindow
            // alone decides what a zero limit means.
            return ValueOrNone(stream.PopWindow(max_samples));
          },
          py::arg("max_samples") = 0);
}

// The status record and the adapter that returns it are registered together.
void BindAdapter(py::module_& root) {
  using Status = JointTrackerSampleAdapterStatus;
  // Without a bound constructor and with read-only fields, Python can only inspect the snapshots
  // that the adapter's status() returns.
  py::class_<Status>(root, "JointTrackerSampleAdapterStatus")
      .def_readonly("desired_samples_appended", &Status::desired_samples_appended)
      .def_readonly("command_samples_emitted", &Status::command_samples_emitted)
      .def_readonly("pending_reference_samples", &Status::pending_reference_samples)
      .def_readonly("buffered_command_samples", &Status::buffered_command_samples)
      .def_readonly("committed_reference_samples", &Status::committed_reference_samples)
      .def_readonly("hold_samples_added", &Status::hold_samples_added)
      .def_readonly("finished", &Status::finished);

  // Both constructor arguments are required and can be passed by keyword; the tracker is taken by
  // const reference.
  py::class_<JointTrackerSampleAdapter>(root, "JointTrackerSampleAdapter")
      .def(py::init<const JointTracker&, std::uint64_t>(), py::arg("tracker"), py::arg("readiness_samples"))
      .def("push_desired_sample",
           [](JointTrackerSampleAdapter& adapter, const JointSample& sample) {
             // None means this push produced no command sample.
             return ValueOrNone(adapter.PushDesiredSample(sample));
           })
      .def("pop_command_sample",
           [](JointTrackerSampleAdapter& adapter) { return ValueOrNone(adapter.PopCommandSample()); })
      .def("finish", &JointTrackerSampleAdapter::Finish)
      .def_property_readonly("finished", &JointTrackerSampleAdapter::finished)
      .def("status", &JointTrackerSampleAdapter::status);
}

// The tracker class is registered after the stream and adapter classes inside BindTracker.
void BindJointTracker(py::module_& root) {
  // Holds the config, the loaded models, and the factory for streams.
  py::class_<JointTracker>(root, "JointTracker")
      .def(py::init<JointTrackerConfig>(), py::arg("config"))
      .def_property_readonly(
          "config", [](JointTracker& tracker) -> JointTrackerConfig& { return tracker.config(); },
          py::return_value_policy::reference_internal)
      .def(
          "load_models",
          [](JointTracker& tracker, FileSystemPath model_directory) {
            // Only the path's bytes reach LoadModels, and they are moved, so the Python-side
            // argument object is not kept.
            tracker.LoadModels(std::move(model_directory.bytes));
          },
          py::arg("model_directory"))
      .def_property_readonly("has_loaded_models", &JointTracker::has_loaded_models)
      .def_property_readonly("loaded_model_count", &JointTracker::loaded_model_count)
      .def(
          "optimize_trajectory",
          [](const JointTracker& tracker, const JointTrajectory& reference,
             const std::optional<JointTrackerOptimizerOptions>& optimizer_options) {
            // Copied with the interpreter lock held: once it is released,
            // another thread may change the tracker's configuration or load
            // new models.
            const TrajectoryOptimization prepared = optimizer_options
                                                        ? tracker.PrepareTrajectoryOptimization(*optimizer_options)
                                                        : tracker.PrepareTrajectoryOptimization();
            // ReleasedGil is scoped: the lock is released only for Run and taken back when the
            // lambda returns, before pybind11 converts the result to a Python object.
            const ReleasedGil released;
            // Run works from the prepared copy and the reference, so it does not read the tracker
            // while other threads hold the lock.
            return prepared.Run(reference);
          },
          py::arg("reference"), py::arg("optimizer_options") = py::none())
      .def("create_stream", &JointTracker::CreateStream);
}

}  // namespace

// The record classes must already be bound by BindRecords, since these classes take and return
// them.
void BindTracker(py::module_& root) {
  BindStream(root);
  BindAdapter(root);
  BindJointTracker(root);
}

}  // namespace vantrel::python::joint_tracker
