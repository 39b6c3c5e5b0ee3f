/*
 * Exposes the native shapers to Python in control.runtime: BaseShaper for one signal,
 * SharedAxisShaperSession for several axes at once, and their read-only diagnostics. Each call
 * converts and copies its inputs into Eigen storage while holding the interpreter lock. It then
 * allocates the result numpy arrays and runs the native shaping with the lock released, writing
 * straight into those arrays through Eigen maps. BaseShaper.shape_trajectory picks its path from
 * the form of varying_params: one (m, 2) array shapes the whole trajectory in a single native
 * call, while an (N, m, 2) array or a list shapes sample by sample. The session shapes one command
 * row per call, each with its own shared parameters.
 */
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "exclusive_use.hpp"
#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/control/runtime/shared_axis_shaper_session.hpp"
#include "vantrel/control/runtime/zvd_impulse.hpp"
#include "vantrel/native/error.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

using control::runtime::BaseShaper;
using control::runtime::BaseShaperDiagnostics;
using control::runtime::SharedAxisShapedSequence;
using control::runtime::SharedAxisShaperSession;
using control::runtime::ShapedSample;

// Neither class takes a lock, and their shaping calls release the interpreter
// lock: every call that reads or changes a shaper's state holds it
// (ExclusiveUse). The sample time, the capacity, the axis count and
// compute_zvd_shaper read only what the constructor fixed.
constexpr const char* kBaseShaper = "BaseShaper";
// Each constant is both the Python class name and the name passed to that class's ExclusiveUse and
// Exclusively guards.
constexpr const char* kSession = "SharedAxisShaperSession";

// Every modal-parameter argument of the shaper classes goes through here:
// a numpy array of shape (m, 2) with m >= 1, copied so that nothing refers
// back to Python once the interpreter lock is released.
RowMajorMatrix ModalParamsFromArray(const py::handle& object, const std::string& name) {
  // The numpy check comes first, so a nested list is refused even if it could be converted.
  if (!py::isinstance<py::array>(object)) {
    throw native::InvalidArgumentError(name + " must be a non-empty (m,2) numpy array", name);
  }
  const ContiguousArray<double> array = ToContiguousArray<double>(object);
  // A one-dimensional array or a (3, 3) array fails here.
  if (array.ndim() != 2 || array.shape(1) != 2) {
    throw native::InvalidShapeError(name + " must have shape (m, 2)", name, std::nullopt);
  }
  // A (0, 2) array has the right shape but no modes.
  if (array.shape(0) < 1) {
    throw native::InvalidArgumentError(name + " cannot be empty", name);
  }
  RowMajorMatrix matrix(array.shape(0), 2);
  // Copies rows × 2 doubles in order, matching the row-major layout; an (m, 2) array of 3 rows
  // copies 6 values.
  std::memcpy(matrix.data(), array.data(), static_cast<std::size_t>(matrix.size()) * sizeof(double));
  return matrix;
}

py::object SequenceItem(const py::handle& sequence, py::ssize_t index) {
  // PySequence_GetItem returns a new reference, hence reinterpret_steal; on failure the pending
  // Python error is rethrown.
  PyObject* item = PySequence_GetItem(sequence.ptr(), index);
  if (item == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(item);
}

py::ssize_t SequenceLength(const py::handle& sequence) {
  // PyObject_Length returns -1 with a Python error set when the object has no length.
  const py::ssize_t length = PyObject_Length(sequence.ptr());
  if (length < 0) {
    throw py::error_already_set();
  }
  return length;
}

py::tuple SampleToTuple(const ShapedSample& sample) {
  // Tuple order is value, velocity, acceleration, the same order ShapedArrays uses.
  return py::make_tuple(sample.value, sample.velocity, sample.acceleration);
}

// The result arrays of a shaping call, made before the native code runs so
// that it writes into them: new arrays that only the call holds until it
// returns them, so they may be filled with the interpreter lock released.
struct ShapedArrays {
  py::array_t<double> values;
  py::array_t<double> velocities;
  py::array_t<double> accelerations;

  // All three arrays take the same shape: (N,) for BaseShaper and (N, axes) for the session.
  explicit ShapedArrays(const std::vector<py::ssize_t>& shape)
      : values(shape), velocities(shape), accelerations(shape) {}

  // The tuple holds the arrays themselves, so the native writes made through the maps reach the
  // caller.
  py::tuple ToTuple() const { return py::make_tuple(values, velocities, accelerations); }
};

Eigen::Map<Vector> VectorOver(py::array_t<double>& array) {
  // A view, not a copy: writes through the map land in the numpy buffer, which must outlive the
  // map.
  return {array.mutable_data(), static_cast<Eigen::Index>(array.size())};
}

Eigen::Map<RowMajorMatrix> MatrixOver(py::array_t<double>& array) {
  // Interprets the buffer as row-major rows × columns, which matches the arrays created here from
  // a shape list.
  return {array.mutable_data(), static_cast<Eigen::Index>(array.shape(0)),
          static_cast<Eigen::Index>(array.shape(1))};
}

py::tuple ShapedTrajectoryToTuple(const SharedAxisShapedSequence& result) {
  // The delays come back as int64, alongside the three float matrices.
  return py::make_tuple(MatrixToArray<double>(result.values),
                        MatrixToArray<double>(result.velocities),
                        MatrixToArray<double>(result.accelerations),
                        VectorToArray<std::int64_t>(result.delay_samples));
}

Vector TrajectoryInput(const py::handle& x) {
  // One message covers every refusal: not a numpy array, not 1D, or empty.
  static const char* const kMessage = "x must be a non-empty 1D numpy array";
  if (!py::isinstance<py::array>(x)) {
    throw native::InvalidArgumentError(kMessage, "x");
  }
  const ContiguousArray<double> array = ToContiguousArray<double>(x);
  if (array.ndim() != 1 || array.shape(0) < 1) {
    throw native::InvalidArgumentError(kMessage, "x");
  }
  Vector vector(array.shape(0));
  // Copied so the native code never reads Python memory after the lock is released.
  std::memcpy(vector.data(), array.data(), static_cast<std::size_t>(vector.size()) * sizeof(double));
  return vector;
}

// One sample's matrix of varying_params. The sample is shaped by
// BaseShaper::ShapeSample, whose refusals name its own argument; the mode
// count and the impulse length, the refusals that name one, are checked here
// first so that they name the caller's.
RowMajorMatrix PerSampleParams(const py::handle& item, double sample_time_s) {
  static const char* const kName = "varying_params";
  RowMajorMatrix params = ModalParamsFromArray(item, kName);
  // Too many modes is refused here so the error names varying_params.
  if (params.rows() > control::runtime::kMaxZvdModes) {
    throw native::InvalidArgumentError(
        std::string(kName) + " must hold at most " + std::to_string(control::runtime::kMaxZvdModes) +
            " modes",
        kName);
  }
  // An empty result means the delay is within bounds; any other text becomes the error message
  // itself.
  const std::string refusal = control::runtime::ZvdDelayBeyondBound(params, sample_time_s, kName);
  if (!refusal.empty()) {
    throw native::InvalidArgumentError(refusal, kName);
  }
  return params;
}

// One parameter matrix per sample (a list, or the slices of an (N, m, 2)
// array), or a one-item list for all samples. Each sample's matrix is
// converted with the interpreter lock held and shaped with it released.
py::tuple ShapePerSample(BaseShaper& shaper, const Vector& x, const py::handle& varying_params,
                         bool reset) {
  const py::ssize_t n = x.size();
  const py::ssize_t length = SequenceLength(varying_params);
  // For N = 5, a length of 1 or 5 is accepted; a length of 3 raises.
  if (length != 1 && length != n) {
    throw native::InvalidArgumentError("varying_params list must have length 1 or N",
                                       "varying_params");
  }
  // A bad first item fails before the shaper is touched.
  (void)PerSampleParams(SequenceItem(varying_params, 0), shaper.sample_time_s());
  const ExclusiveUse use(shaper, kBaseShaper);
  if (reset) {
    shaper.ResetState();
  }
  ShapedArrays result({n});
  double* values = result.values.mutable_data();
  double* velocities = result.velocities.mutable_data();
  double* accelerations = result.accelerations.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    // With one item, item 0 is fetched and checked again for every sample. For an (N, m, 2)
    // ndarray, each fetch yields the (m, 2) slice for that sample.
    const RowMajorMatrix params =
        PerSampleParams(SequenceItem(varying_params, length == 1 ? 0 : i), shaper.sample_time_s());
    // The lock is released for one sample at a time, because fetching the next parameters needs
    // it.
    auto sample = WithoutGil([&] { return shaper.ShapeSample(x[i], params); });
    values[i] = sample.value;
    velocities[i] = sample.velocity;
    accelerations[i] = sample.acceleration;
  }
  return result.ToTuple();
}

py::tuple ShapeTrajectory(BaseShaper& shaper, const py::object& x_object,
                          const py::object& varying_params, bool reset) {
  const Vector x = TrajectoryInput(x_object);
  if (py::isinstance<py::array>(varying_params)) {
    const auto array = py::reinterpret_borrow<py::array>(varying_params);
    // One (m, 2) matrix applies to every sample, so the whole trajectory goes to the native code
    // in one call.
    if (array.ndim() == 2) {
      const RowMajorMatrix params = ModalParamsFromArray(varying_params, "varying_params");
      const ExclusiveUse use(shaper, kBaseShaper);
      ShapedArrays result({x.size()});
      Eigen::Map<Vector> values = VectorOver(result.values);
      Eigen::Map<Vector> velocities = VectorOver(result.velocities);
      Eigen::Map<Vector> accelerations = VectorOver(result.accelerations);
      // The native call fills the three result arrays directly through the maps.
      WithoutGil([&] { shaper.ShapeTrajectory(x, params, reset, values, velocities, accelerations); });
      return result.ToTuple();
    }
    // The first dimension must equal N: x of length 100 with a (100, 3, 2) array goes sample by
    // sample, while (50, 3, 2) is refused.
    if (array.ndim() == 3 && array.shape(0) == x.size() && array.shape(2) == 2) {
      return ShapePerSample(shaper, x, varying_params, reset);
    }
    throw native::InvalidArgumentError("varying_params must be (m,2) or (N,m,2) ndarray",
                                       "varying_params");
  }
  // Only a real list is accepted here; a tuple of arrays falls through to the error.
  if (PyList_Check(varying_params.ptr())) {
    return ShapePerSample(shaper, x, varying_params, reset);
  }
  throw native::InvalidArgumentError("varying_params must be a list or numpy array",
                                     "varying_params");
}

py::tuple SessionShapeTrajectory(SharedAxisShaperSession& session, const py::object& command,
                                 const py::object& shared_modal_parameters_by_sample) {
  static const char* const kCommandMessage = "command must be a two-dimensional numpy array";
  static const char* const kParamsName = "shared_modal_parameters_by_sample";
  if (!py::isinstance<py::array>(command)) {
    throw native::InvalidArgumentError(kCommandMessage, "command");
  }
  const ContiguousArray<double> array = ToContiguousArray<double>(command);
  if (array.ndim() != 2) {
    throw native::InvalidShapeError(kCommandMessage, "command", std::nullopt);
  }
  const std::int64_t axes = session.axis_count();
  // Each command row needs one column per axis the session was built with.
  if (array.shape(1) != axes) {
    throw native::InvalidShapeError("command axis count must match axis_count", "command",
                                    std::nullopt);
  }
  const py::ssize_t n = array.shape(0);
  // Copied before any Python code runs (the length query and the item
  // fetches below may run arbitrary __len__/__getitem__, which could resize or
  // free the caller's array), so no row is ever read from Python memory later.
  RowMajorMatrix commands(n, axes);
  // A (0, axes) command gives empty results, and the copy is skipped when there is nothing to
  // copy.
  if (commands.size() > 0) {
    std::memcpy(commands.data(), array.data(),
                static_cast<std::size_t>(commands.size()) * sizeof(double));
  }
  if (PySequence_Check(shared_modal_parameters_by_sample.ptr()) == 0) {
    throw native::InvalidArgumentError("shared_modal_parameters_by_sample must be a sequence",
                                       kParamsName);
  }
  // Exactly one parameter matrix is required per command row.
  if (SequenceLength(shared_modal_parameters_by_sample) != n) {
    throw native::InvalidArgumentError("shared modal parameter count must match command samples",
                                       kParamsName);
  }

  ShapedArrays result({n, static_cast<py::ssize_t>(axes)});
  // One delay per sample, written by the native call for that row.
  py::array_t<std::int64_t> delays(n);
  Eigen::Map<RowMajorMatrix> values = MatrixOver(result.values);
  Eigen::Map<RowMajorMatrix> velocities = MatrixOver(result.velocities);
  Eigen::Map<RowMajorMatrix> accelerations = MatrixOver(result.accelerations);
  Eigen::Map<VectorI64> delay_samples(delays.mutable_data(), n);
  // The row buffer and the one-item parameter list are reused for every sample to avoid allocating
  // per row.
  RowMajorMatrix row(1, axes);
  std::vector<RowMajorMatrix> params(1);
  // Exclusive use starts only after the whole-call checks, so those refusals leave the session
  // unchanged.
  const ExclusiveUse use(session, kSession);
  for (py::ssize_t i = 0; i < n; ++i) {
    row = commands.row(i);
    // Each sample's parameters are checked with the lock held. A bad item at index k raises after
    // rows 0 to k-1 have already advanced the session.
    params[0] = ModalParamsFromArray(SequenceItem(shared_modal_parameters_by_sample, i), kParamsName);
    // Each call shapes one row and writes into row i of each result and delay i.
    WithoutGil([&] {
      session.ShapeTrajectory(row, params, values.middleRows(i, 1), velocities.middleRows(i, 1),
                              accelerations.middleRows(i, 1), delay_samples.segment(i, 1));
    });
  }
  return py::make_tuple(result.values, result.velocities, result.accelerations, delays);
}

void BindDiagnostics(py::module_& runtime) {
  // No constructor is bound, so Python gets instances only from a diagnostics property.
  py::class_<BaseShaperDiagnostics>(runtime, "BaseShaperDiagnostics")
      .def_readonly("impulse_computations", &BaseShaperDiagnostics::impulse_computations)
      .def_readonly("impulse_reuse_hits", &BaseShaperDiagnostics::impulse_reuse_hits)
      .def_readonly("shaped_samples", &BaseShaperDiagnostics::shaped_samples)
      .def_readonly("tail_samples", &BaseShaperDiagnostics::tail_samples)
      .def_readonly("impulse_computation_time_s",
                    &BaseShaperDiagnostics::impulse_computation_time_s)
      .def_readonly("convolution_time_s", &BaseShaperDiagnostics::convolution_time_s)
      .def_readonly("derivative_update_time_s", &BaseShaperDiagnostics::derivative_update_time_s)
      .def_readonly("tail_finalization_time_s", &BaseShaperDiagnostics::tail_finalization_time_s);
}

void BindBaseShaper(py::module_& runtime) {
  // ExclusiveHolder is the holder type, which the ExclusiveUse guards in this file rely on.
  py::class_<BaseShaper, ExclusiveHolder<BaseShaper>>(runtime, kBaseShaper)
      .def(py::init<double, std::optional<std::int64_t>>(), py::arg("Ts"),
           py::arg("max_delay_samples") = py::none())
      .def_property_readonly("Ts", &BaseShaper::sample_time_s)
      .def_property_readonly("max_delay_samples", &BaseShaper::max_delay_samples)
      .def_property_readonly("M", Exclusively(&BaseShaper::delay_samples, kBaseShaper))
      .def_property_readonly("impulse",
                             [](const BaseShaper& self) {
                               // Held while the impulse is converted, so no other call can change
                               // it mid-read.
                               const ExclusiveUse use(self, kBaseShaper);
                               return VectorToArray<double>(self.impulse());
                             })
      .def_property_readonly("held_input", Exclusively(&BaseShaper::held_input, kBaseShaper))
      .def_property_readonly("diagnostics", Exclusively(&BaseShaper::diagnostics, kBaseShaper))
      .def(
          "shape_sample",
          [](BaseShaper& self, double x_i, const py::object& frf_params) {
            // Parameters are converted before taking exclusive use, so a bad array raises without
            // touching the shaper.
            const RowMajorMatrix params = ModalParamsFromArray(frf_params, "frf_params");
            const ExclusiveUse use(self, kBaseShaper);
            auto sample = WithoutGil([&] { return self.ShapeSample(x_i, params); });
            return SampleToTuple(sample);
          },
          py::arg("x_i"), py::arg("frf_params"))
      .def("shape_trajectory", &ShapeTrajectory, py::arg("x"), py::arg("varying_params"),
           py::arg("reset") = true)
      .def(
          "finalize",
          [](BaseShaper& self, std::optional<std::int64_t> sample_count) {
            const ExclusiveUse use(self, kBaseShaper);
            // The tail samples are produced with the lock released, then converted to a list of
            // (value, velocity, acceleration) tuples; an empty tail gives an empty list.
            auto tail = WithoutGil([&] { return self.Finalize(sample_count); });
            py::list samples;
            for (const ShapedSample& sample : tail) {
              samples.append(SampleToTuple(sample));
            }
            return samples;
          },
          py::arg("sample_count") = py::none())
      .def(
          "compute_zvd_shaper",
          [](const BaseShaper& self, const py::object& params_array) {
            // No exclusive use here: this call reads only what the constructor fixed. It returns
            // the impulse array and its delay in samples.
            const RowMajorMatrix params = ModalParamsFromArray(params_array, "params_array");
            auto impulse = WithoutGil([&] { return self.ComputeZvdShaper(params); });
            return py::make_tuple(VectorToArray<double>(impulse.impulse), impulse.delay_samples);
          },
          py::arg("params_array"))
      .def("reset_state", Exclusively(&BaseShaper::ResetState, kBaseShaper));
}

void BindSharedAxisShaperSession(py::module_& runtime) {
  py::class_<SharedAxisShaperSession, ExclusiveHolder<SharedAxisShaperSession>>(runtime, kSession)
      .def(py::init<std::int64_t, double, std::optional<std::int64_t>>(), py::arg("axis_count"),
           py::arg("Ts"), py::arg("max_delay_samples") = py::none())
      .def_property_readonly("axis_count", &SharedAxisShaperSession::axis_count)
      .def_property_readonly("delay_samples_by_axis",
                             [](const SharedAxisShaperSession& self) {
                               // Each read of session state holds exclusive use while its array is
                               // built.
                               const ExclusiveUse use(self, kSession);
                               return VectorToArray<std::int64_t>(self.delay_samples_by_axis());
                             })
      .def_property_readonly("held_inputs",
                             [](const SharedAxisShaperSession& self) {
                               const ExclusiveUse use(self, kSession);
                               return VectorToArray<double>(self.held_inputs());
                             })
      .def_property_readonly("diagnostics", Exclusively(&SharedAxisShaperSession::diagnostics, kSession))
      .def("shape_trajectory", &SessionShapeTrajectory, py::arg("command"),
           py::arg("shared_modal_parameters_by_sample"))
      .def(
          "finalize",
          [](SharedAxisShaperSession& self, std::optional<std::int64_t> sample_count) {
            const ExclusiveUse use(self, kSession);
            auto tail = WithoutGil([&] { return self.Finalize(sample_count); });
            // Returns values, velocities, accelerations and the int64 delay samples of the
            // finalized tail.
            return ShapedTrajectoryToTuple(tail);
          },
          py::arg("sample_count") = py::none())
      .def("reset_state", Exclusively(&SharedAxisShaperSession::ResetState, kSession));
}

}  // namespace

void BindRuntimeShaper(py::module_& root) {
  // Needs root to have a control attribute that casts to a module; otherwise the cast raises.
  py::module_ control = root.attr("control").cast<py::module_>();
  py::module_ runtime = control.def_submodule("runtime", "Native input-shaping runtime.");
  BindDiagnostics(runtime);
  BindBaseShaper(runtime);
  BindSharedAxisShaperSession(runtime);
  // Re-exports the same class objects at the root, so both names refer to one type.
  root.attr("BaseShaper") = runtime.attr("BaseShaper");
  root.attr("SharedAxisShaperSession") = runtime.attr("SharedAxisShaperSession");
}

}  // namespace vantrel::python
