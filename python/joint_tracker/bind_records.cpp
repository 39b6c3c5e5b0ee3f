// The record classes of _korrin_joint_tracker and their numpy conversions.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding_units.hpp"
#include "file_system_path.hpp"
#include "vantrel/joint_tracker/config.hpp"
#include "vantrel/joint_tracker/joint_trajectory.hpp"
#include "vantrel/joint_tracker/window.hpp"

namespace py = pybind11;

namespace vantrel::python::joint_tracker {
namespace {

using vantrel::joint_tracker::JointSample;
using vantrel::joint_tracker::JointTrackerConfig;
using vantrel::joint_tracker::JointTrackerOptimizerOptions;
using vantrel::joint_tracker::JointTrackerWindow;
using vantrel::joint_tracker::JointTrajectory;
using Options = JointTrackerOptimizerOptions;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// numpy's forced casting to a row-major float64 array; numpy's own exception
// propagates when it cannot convert.
DoubleArray AsDoubleArray(const py::handle& value) { return DoubleArray(py::reinterpret_borrow<py::object>(value)); }

// Copies every element in memory order; because DoubleArray is row-major and contiguous, a
// two-dimensional array comes out flattened row by row, which is what
// BuildJointTrajectoryFromArrays relies on when it slices rows out of the data.
std::vector<double> ToVector(const DoubleArray& array) { return std::vector<double>(array.data(), array.data() + array.size()); }

// An optional per-joint sequence of a sample: None leaves it empty.
std::vector<double> OptionalSampleValues(const py::object& value, const char* name, py::ssize_t joints) {
  // An empty vector is how a sample marks the values as absent, and DerivativeArray later reads an
  // empty field the same way.
  if (value.is_none()) return {};
  const DoubleArray array = AsDoubleArray(value);
  if (array.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional.");
  // The length must equal the sample's joint count; for example, three positions with two
  // velocities raise ValueError before any field of the sample is filled.
  if (array.shape(0) != joints) throw py::value_error(std::string(name) + " must match positions_rad length.");
  return ToVector(array);
}

// Builds a sample from array-likes: positions must be one-dimensional. Velocities and
// accelerations are each either None (left empty) or a sequence of the same length. Every value
// goes through numpy's forced float64 cast.
JointSample MakeSample(const py::object& positions_rad, const py::object& velocities_rad_s,
                       const py::object& accelerations_rad_s2, double time_s) {
  const DoubleArray positions = AsDoubleArray(positions_rad);
  if (positions.ndim() != 1) throw py::value_error("positions_rad must be one-dimensional.");
  JointSample sample;
  sample.positions_rad = ToVector(positions);
  sample.time_s = time_s;
  sample.velocities_rad_s = OptionalSampleValues(velocities_rad_s, "velocities_rad_s", positions.shape(0));
  sample.accelerations_rad_s2 = OptionalSampleValues(accelerations_rad_s2, "accelerations_rad_s2", positions.shape(0));
  return sample;
}

// A one-dimensional positions array of shape (N,) is read as N samples of one joint each; shape
// (N, J) gives N samples of J joints. An explicit time_s takes precedence, and sample_time_s is
// consulted only when time_s is None.
JointTrajectory BuildJointTrajectoryFromArrays(const py::object& positions_rad, const py::object& time_s,
                                               const py::object& sample_time_s) {
  const DoubleArray positions = AsDoubleArray(positions_rad);
  if (positions.ndim() != 1 && positions.ndim() != 2) {
    throw py::value_error("positions_rad must be one-dimensional or two-dimensional.");
  }
  const py::ssize_t samples = positions.shape(0);
  // For example, shape (4, 6) gives samples 4 and joints 6, while shape (4,) gives samples 4 and
  // joints 1.
  const py::ssize_t joints = positions.ndim() == 1 ? 1 : positions.shape(1);

  std::vector<double> times(static_cast<std::size_t>(samples));
  if (time_s.is_none()) {
    if (sample_time_s.is_none()) throw py::value_error("JointTrajectory requires time_s or sample_time_s.");
    // Times start at zero and step evenly: a step of 0.01 over three samples gives 0.0, 0.01 and
    // 0.02. A value that cannot become a float raises pybind11's cast error.
    const double step = sample_time_s.cast<double>();
    for (py::ssize_t i = 0; i < samples; ++i) times[i] = static_cast<double>(i) * step;
  } else {
    const DoubleArray given = AsDoubleArray(time_s);
    // Rejects a time array of another shape, so every sample gets exactly one time.
    if (given.ndim() != 1 || given.shape(0) != samples) {
      throw py::value_error("time_s must be one-dimensional and sample-aligned.");
    }
    times = ToVector(given);
  }

  std::vector<JointSample> trajectory_samples(static_cast<std::size_t>(samples));
  const double* data = positions.data();
  for (py::ssize_t i = 0; i < samples; ++i) {
    // Row i occupies data[i*joints, (i+1)*joints); with joints 6, sample 2 takes elements 12
    // through 17.
    trajectory_samples[i].positions_rad.assign(data + i * joints, data + (i + 1) * joints);
    trajectory_samples[i].time_s = times[i];
  }
  return JointTrajectory(std::move(trajectory_samples));
}

// Returns a new (samples, joint_count) float64 array. A sample with no positions becomes a row of
// zeros, and a sample whose width differs from joint_count raises std::runtime_error, which
// pybind11 turns into RuntimeError.
py::array_t<double> PositionsArray(const JointTrajectory& trajectory) {
  const auto rows = static_cast<py::ssize_t>(trajectory.sample_count());
  const auto cols = static_cast<py::ssize_t>(trajectory.joint_count());
  py::array_t<double> array({rows, cols});
  double* out = array.mutable_data();
  for (const JointSample& sample : trajectory.samples()) {
    const std::vector<double>& values = sample.positions_rad;
    if (values.empty()) {
      // Writes a zero row here instead of raising, so the array keeps one row per sample.
      std::fill(out, out + cols, 0.0);
    } else if (static_cast<py::ssize_t>(values.size()) != cols) {
      throw std::runtime_error("trajectory sample has inconsistent width.");
    } else {
      std::copy(values.begin(), values.end(), out);
    }
    // Moves one row on whatever branch ran; otherwise later samples would overwrite this row.
    out += cols;
  }
  return array;
}

// Velocities or accelerations: None when no sample carries them.
py::object DerivativeArray(const JointTrajectory& trajectory, std::vector<double> JointSample::*field,
                           const char* name) {
  // An empty trajectory has no values to report, so it gives None rather than a (0, joints) array.
  if (trajectory.sample_count() == 0) return py::none();
  std::size_t present = 0;
  for (const JointSample& sample : trajectory.samples()) present += (sample.*field).empty() ? 0 : 1;
  if (present == 0) return py::none();
  // Values must be present in all samples or in none; for example, velocities on two of three
  // samples raise RuntimeError naming the field.
  if (present != trajectory.sample_count()) {
    throw std::runtime_error(std::string("trajectory ") + name + " availability is inconsistent across samples.");
  }
  const auto rows = static_cast<py::ssize_t>(trajectory.sample_count());
  const auto cols = static_cast<py::ssize_t>(trajectory.joint_count());
  py::array_t<double> array({rows, cols});
  double* out = array.mutable_data();
  for (const JointSample& sample : trajectory.samples()) {
    const std::vector<double>& values = sample.*field;
    // Every row is non-empty by this point, but its width must still equal joint_count; unlike
    // positions, there is no zero-filled row.
    if (static_cast<py::ssize_t>(values.size()) != cols) {
      throw std::runtime_error("trajectory sample has inconsistent width.");
    }
    std::copy(values.begin(), values.end(), out);
    out += cols;
  }
  return array;
}

// A new one-dimensional array with one time per sample, in sample order; an empty trajectory gives
// a zero-length array.
py::array_t<double> TimeArray(const JointTrajectory& trajectory) {
  py::array_t<double> array(static_cast<py::ssize_t>(trajectory.sample_count()));
  double* out = array.mutable_data();
  for (const JointSample& sample : trajectory.samples()) *out++ = sample.time_s;
  return array;
}

void BindOptions(py::module_& root) {
  // A default-constructed instance whose members supply every keyword default, so Python's
  // defaults follow the C++ member initialisers.
  const Options d;
  py::class_<Options>(root, "JointTrackerOptimizerOptions")
      .def(py::init([](double lam_u, double input_bound_scale, double n_apply_scale, double n_apply_horizon_scale,
                       bool is_command_window_overlap_enabled, double window_overlap_scale,
                       std::int32_t output_du_smoothing_window_samples, std::int32_t moving_avg_window_samples,
                       double zero_tol_ratio, std::int32_t settle_consecutive_samples,
                       std::int32_t max_impulse_samples, std::string basis_mode, double basis_target_je,
                       bool basis_max_jc_enabled, double basis_max_jc, std::int32_t basis_min_count,
                       std::int32_t basis_max_count, double basis_lam_c, double basis_lam_du, double basis_lam_ddu) {
             // Positional brace initialisation: the values fill the members of Options in the
             // order it declares them, so adding or reordering members needs the same change to
             // this list and to the arguments above.
             return Options{lam_u,
                            input_bound_scale,
                            n_apply_scale,
                            n_apply_horizon_scale,
                            is_command_window_overlap_enabled,
                            window_overlap_scale,
                            output_du_smoothing_window_samples,
                            moving_avg_window_samples,
                            zero_tol_ratio,
                            settle_consecutive_samples,
                            max_impulse_samples,
                            std::move(basis_mode),
                            basis_target_je,
                            basis_max_jc_enabled,
                            basis_max_jc,
                            basis_min_count,
                            basis_max_count,
                            basis_lam_c,
                            basis_lam_du,
                            basis_lam_ddu};
           }),
           py::arg("lam_u") = d.lam_u, py::arg("input_bound_scale") = d.input_bound_scale,
           py::arg("n_apply_scale") = d.n_apply_scale, py::arg("n_apply_horizon_scale") = d.n_apply_horizon_scale,
           py::arg("is_command_window_overlap_enabled") = d.is_command_window_overlap_enabled,
           py::arg("window_overlap_scale") = d.window_overlap_scale,
           py::arg("output_du_smoothing_window_samples") = d.output_du_smoothing_window_samples,
           py::arg("moving_avg_window_samples") = d.moving_avg_window_samples,
           py::arg("zero_tol_ratio") = d.zero_tol_ratio,
           py::arg("settle_consecutive_samples") = d.settle_consecutive_samples,
           py::arg("max_impulse_samples") = d.max_impulse_samples, py::arg("basis_mode") = d.basis_mode,
           py::arg("basis_target_je") = d.basis_target_je, py::arg("basis_max_jc_enabled") = d.basis_max_jc_enabled,
           py::arg("basis_max_jc") = d.basis_max_jc, py::arg("basis_min_count") = d.basis_min_count,
           py::arg("basis_max_count") = d.basis_max_count, py::arg("basis_lam_c") = d.basis_lam_c,
           py::arg("basis_lam_du") = d.basis_lam_du, py::arg("basis_lam_ddu") = d.basis_lam_ddu)
      .def_readwrite("lam_u", &Options::lam_u)
      .def_readwrite("input_bound_scale", &Options::input_bound_scale)
      .def_readwrite("n_apply_scale", &Options::n_apply_scale)
      .def_readwrite("n_apply_horizon_scale", &Options::n_apply_horizon_scale)
      .def_readwrite("is_command_window_overlap_enabled", &Options::is_command_window_overlap_enabled)
      .def_readwrite("window_overlap_scale", &Options::window_overlap_scale)
      .def_readwrite("output_du_smoothing_window_samples", &Options::output_du_smoothing_window_samples)
      .def_readwrite("moving_avg_window_samples", &Options::moving_avg_window_samples)
      .def_readwrite("zero_tol_ratio", &Options::zero_tol_ratio)
      .def_readwrite("settle_consecutive_samples", &Options::settle_consecutive_samples)
      .def_readwrite("max_impulse_samples", &Options::max_impulse_samples)
      .def_readwrite("basis_mode", &Options::basis_mode)
      .def_readwrite("basis_target_je", &Options::basis_target_je)
      .def_readwrite("basis_max_jc_enabled", &Options::basis_max_jc_enabled)
      .def_readwrite("basis_max_jc", &Options::basis_max_jc)
      .def_readwrite("basis_min_count", &Options::basis_min_count)
      .def_readwrite("basis_max_count", &Options::basis_max_count)
      .def_readwrite("basis_lam_c", &Options::basis_lam_c)
      .def_readwrite("basis_lam_du", &Options::basis_lam_du)
      .def_readwrite("basis_lam_ddu", &Options::basis_lam_ddu);
}

// Registered after the options class, because the optimizer_options default below is converted to
// a Python object when this constructor is defined.
void BindConfig(py::module_& root) {
  py::class_<JointTrackerConfig>(root, "JointTrackerConfig")
      .def(py::init([](std::uint64_t num_joints, std::vector<std::int32_t> modeled_axis_indices, double sample_time_s,
                       FileSystemPath model_directory, const Options& optimizer_options) {
             // The model directory arrives as file system bytes: a str is encoded as os.fsencode
             // would, bytes or bytearray pass through, and the default "" gives an empty path.
             return JointTrackerConfig{num_joints, std::move(modeled_axis_indices), sample_time_s,
                                       std::move(model_directory.bytes), optimizer_options};
           }),
           py::arg("num_joints"), py::arg("modeled_axis_indices"), py::arg("sample_time_s"),
           py::arg("model_directory") = "",
           // One default instance, made here and copied into every
           // configuration built without options.
           py::arg("optimizer_options") = Options())
      .def_readwrite("num_joints", &JointTrackerConfig::num_joints)
      .def_readwrite("modeled_axis_indices", &JointTrackerConfig::modeled_axis_indices)
      .def_readwrite("sample_time_s", &JointTrackerConfig::sample_time_s)
      .def_property(
          "model_directory",
          [](const JointTrackerConfig& config) { return DecodedFileSystemPath(config.model_directory); },
          [](JointTrackerConfig& config, FileSystemPath model_directory) {
            // The setter takes the same str or bytes as the constructor, and the getter decodes
            // with os.fsdecode, so a value read back and assigned again keeps the same bytes.
            config.model_directory = std::move(model_directory.bytes);
          })
      .def_readwrite("optimizer_options", &JointTrackerConfig::optimizer_options);
}

// Only the constructor checks lengths; assigning a field afterwards stores whatever list is given.
// Reading a vector field returns a new list, so changing that list leaves the sample unchanged.
void BindSample(py::module_& root) {
  py::class_<JointSample>(root, "JointSample")
      .def(py::init(&MakeSample), py::arg("positions_rad"), py::arg("velocities_rad_s") = py::none(),
           py::arg("accelerations_rad_s2") = py::none(), py::arg("time_s") = 0.0)
      .def_readwrite("positions_rad", &JointSample::positions_rad)
      .def_readwrite("velocities_rad_s", &JointSample::velocities_rad_s)
      .def_readwrite("accelerations_rad_s2", &JointSample::accelerations_rad_s2)
      .def_readwrite("time_s", &JointSample::time_s);
}

// Both constructors go through BuildJointTrajectoryFromArrays, so they share its shape and time
// rules.
void BindTrajectory(py::module_& root) {
  py::class_<JointTrajectory>(root, "JointTrajectory")
      .def(py::init(&BuildJointTrajectoryFromArrays), py::arg("positions_rad"), py::arg("time_s") = py::none(),
           py::arg("sample_time_s") = py::none())
      .def_static(
          "from_positions",
          [](const py::object& positions_rad, double sample_time_s) {
            // Wraps the step as a Python float, so the builder takes its evenly spaced branch with
            // no time_s.
            return BuildJointTrajectoryFromArrays(positions_rad, py::none(), py::float_(sample_time_s));
          },
          py::arg("positions_rad"), py::arg("sample_time_s"))
      .def_property_readonly("positions_rad", &PositionsArray)
      .def_property_readonly("velocities_rad_s",
                             [](const JointTrajectory& trajectory) {
                               // These getters build new arrays on each access; writing to them
                               // leaves the trajectory unchanged.
                               return DerivativeArray(trajectory, &JointSample::velocities_rad_s, "velocities_rad_s");
                             })
      .def_property_readonly("accelerations_rad_s2",
                             [](const JointTrajectory& trajectory) {
                               return DerivativeArray(trajectory, &JointSample::accelerations_rad_s2,
                                                      "accelerations_rad_s2");
                             })
      .def_property_readonly("time_s", &TimeArray)
      .def_property_readonly("sample_count", &JointTrajectory::sample_count)
      .def_property_readonly("joint_count", &JointTrajectory::joint_count);
}

void BindWindow(py::module_& root) {
  // No constructor is bound, so Python only receives windows made by native code, and every field
  // is read-only. Reading trajectory uses pybind11's default reference_internal policy, which
  // keeps the window alive while the result exists.
  py::class_<JointTrackerWindow>(root, "JointTrackerWindow")
      .def_readonly("trajectory", &JointTrackerWindow::trajectory)
      .def_readonly("start_index", &JointTrackerWindow::start_index)
      .def_readonly("stop_index", &JointTrackerWindow::stop_index)
      .def_readonly("n_apply_samples", &JointTrackerWindow::n_apply_samples)
      .def_readonly("solve_index", &JointTrackerWindow::solve_index)
      .def_readonly("solve_start_index", &JointTrackerWindow::solve_start_index)
      .def_readonly("solve_stop_index", &JointTrackerWindow::solve_stop_index)
      .def_readonly("terminal_padding_samples", &JointTrackerWindow::terminal_padding_samples)
      .def_readonly("hold_samples_added", &JointTrackerWindow::hold_samples_added);
}

}  // namespace

// The options class must be registered before BindConfig, because the config constructor's default
// argument is an Options instance.
void BindRecords(py::module_& root) {
  BindOptions(root);
  BindConfig(root);
  BindSample(root);
  BindTrajectory(root);
  BindWindow(root);
}

}  // namespace vantrel::python::joint_tracker
