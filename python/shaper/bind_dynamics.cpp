// Python bindings of the dynamics library: the root-level constants, the
// InverseKinematicsReport record and the Dynamics class. Every kinematics and
// dynamics call converts its arguments with the GIL held, runs on a workspace
// that no other running call uses with the GIL released and converts the
// result back with it held.

#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "vantrel/native/error.hpp"
#include "vantrel/util/dynamics.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

using util::Dynamics;
using util::DynamicsWorkspace;
using util::InverseKinematicsReport;

// Used only for the CONTINUOUS_JOINT_LIMIT pair, which becomes (-kTwoPi, kTwoPi).
constexpr double kTwoPi = 6.283185307179586;

// Workspaces of finished calls, kept for the next ones: building one costs a
// pinocchio data (and, once a gravity call has run on it, a model copy),
// several times the kinematics themselves. A call takes a workspace before it
// releases the GIL and gives it back after it has the GIL again, so the GIL
// is what keeps two running calls off one workspace; a call that finds none
// idle builds a new one. Every operation overwrites what it reads of a
// workspace, so no result depends on which workspace a call gets.
class WorkspacePool {
 public:
  // Enough for the threads that usually share one robot; more concurrent
  // calls still get workspaces of their own, which are dropped on return.
  static constexpr std::size_t kMaxIdle = 8;

  // Return never lets the size exceed kMaxIdle, so reserving exactly that much once is enough for
  // every later push_back.
  WorkspacePool() { idle_.reserve(kMaxIdle); }

  // Idle workspaces are reused last-in, first-out. They all come from this pool's own object, so
  // each was built from the same model that is passed here.
  DynamicsWorkspace Take(const util::DynamicsModel& model) {
    if (idle_.empty()) {
      // An empty pool is the first-call or high-concurrency case: a new workspace is built from
      // the model.
      return DynamicsWorkspace(model);
    }
    // The back element is moved out before pop_back destroys the moved-from slot.
    DynamicsWorkspace workspace = std::move(idle_.back());
    idle_.pop_back();
    return workspace;
  }

  // Within the reserved capacity, so returning never allocates or throws.
  void Return(DynamicsWorkspace&& workspace) noexcept {
    // Once kMaxIdle workspaces are idle, an extra returned workspace is not kept and is destroyed
    // with its lease.
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(workspace));
    }
  }

 private:
  // Touched only with the GIL held: by Take before the release and by Return after the GIL is
  // back.
  std::vector<DynamicsWorkspace> idle_;
};

// The facade plus an arbitrary Python object that callers attach to it.
class BoundDynamics : public Dynamics {
 public:
  // The facade is moved into the base, so the object that MakeDynamics built is not copied.
  BoundDynamics(Dynamics dynamics, py::object robot_object)
      : Dynamics(std::move(dynamics)), robot_object(std::move(robot_object)) {}

  // Holds a reference to whatever object the caller passed, None by default, and hands that same
  // object back through the property.
  py::object robot_object;
  // Scratch only, never part of what the object is: const methods lend it.
  mutable WorkspacePool workspaces;
};

// A workspace of the object's pool for the span of one call; returned to the
// pool on destruction, which must happen with the GIL held.
class WorkspaceLease {
 public:
  // pool_ is declared before workspace_, so it is already bound when workspace_ is initialized
  // from pool_.Take.
  explicit WorkspaceLease(const BoundDynamics& dynamics)
      : pool_(dynamics.workspaces), workspace_(pool_.Take(dynamics.model())) {}
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;
  // Return is noexcept, so a destructor that runs during exception unwinding cannot throw a second
  // time.
  ~WorkspaceLease() { pool_.Return(std::move(workspace_)); }

  DynamicsWorkspace& workspace() { return workspace_; }

 private:
  WorkspacePool& pool_;
  DynamicsWorkspace workspace_;
};

// numpy's array-from-any conversion (float64, forced cast, row-major, and
// aligned: a view at an odd offset into a byte buffer is copied, never read
// as doubles in place) and the dimension count of the argument; a failed
// conversion raises numpy's own exception. The shared conversion's own
// dimension checks do not fit: these arguments name themselves in the error
// field, so a scalar passes through here to be refused below.
MatrixWithShape ToFloat64Rows(const py::handle& object, const std::string& name) {
  return ObjectToMatrixWithShape(object, name, /*allow_scalar=*/true);
}

// Accepts only one dimension. A scalar has zero dimensions and a shape such as (3, 1) has two, so
// both are refused with the argument's name attached.
Vector ArgumentToVector(const py::handle& object, const std::string& name) {
  const MatrixWithShape converted = ToFloat64Rows(object, name);
  if (converted.shape.size() != 1) {
    throw native::InvalidArgumentError(name + " must be one-dimensional", name);
  }
  // The map reads the converted rows as a flat vector, and building the returned Vector copies
  // them out of the temporary.
  return Eigen::Map<const Vector>(converted.matrix.data(), converted.matrix.rows());
}

// The length is checked after the dimension check. For example, a 4-element g_world passes the
// first check and fails here.
Dynamics::Vector3 ArgumentToVector3(const py::handle& object, const std::string& name) {
  const Vector vector = ArgumentToVector(object, name);
  if (vector.size() != 3) {
    throw native::InvalidArgumentError(name + " must be a 3-vector", name);
  }
  // The dynamic vector converts to the fixed three-element type only after its size is known to be
  // three.
  return vector;
}

// Scalars and one-dimensional input are refused; any two-dimensional shape passes on to the native
// batch call.
RowMajorMatrix ArgumentToBatchMatrix(const py::handle& object) {
  MatrixWithShape converted = ToFloat64Rows(object, "joint_angles_batch");
  if (converted.shape.size() != 2) {
    throw native::InvalidArgumentError("joint_angles_batch must be two-dimensional",
                                       "joint_angles_batch");
  }
  // Two dimensions: the rows are the first extent, the columns the second.
  return std::move(converted.matrix);
}

// rows and cols are the fallback shape for an empty list, so an empty batch gives an array of
// shape (0, rows, cols), for example (0, 6, n) for Jacobians. Otherwise the first matrix sets the
// shape, and any later mismatch throws.
py::array MatrixStackToArray(const std::vector<Dynamics::Matrix>& matrices, py::ssize_t rows,
                             py::ssize_t cols) {
  if (!matrices.empty()) {
    rows = matrices.front().rows();
    cols = matrices.front().cols();
  }
  // A new C-contiguous array of depth matrices.size(). Slice k starts at k * rows * cols doubles,
  // which is how target advances below.
  py::array_t<double> stack({static_cast<py::ssize_t>(matrices.size()), rows, cols});
  double* target = stack.mutable_data();
  for (const Dynamics::Matrix& matrix : matrices) {
    if (matrix.rows() != rows || matrix.cols() != cols) {
      throw std::logic_error("native matrix stack has mixed shapes");
    }
    // Zero-size matrices are skipped, so memcpy never receives a data pointer of an empty matrix.
    if (matrix.size() > 0) {
      std::memcpy(target, matrix.data(), static_cast<std::size_t>(matrix.size()) * sizeof(double));
    }
    target += matrix.size();
  }
  return stack;
}

// Each vector becomes its own length-3 array inside a Python list, not one stacked array.
py::list VectorsToArrayList(const std::vector<Dynamics::Vector3>& vectors) {
  py::list list;
  for (const Dynamics::Vector3& vector : vectors) {
    list.append(VectorToArray(Vector(vector)));
  }
  return list;
}

py::array ToArray(const Dynamics::Matrix& matrix) { return MatrixToArray(matrix); }

// Joint counts are cast to the signed size type that numpy shapes use.
py::ssize_t JointCount(const Dynamics& dynamics) {
  return static_cast<py::ssize_t>(dynamics.joint_count());
}

// Runs `call` on a workspace that no other running call uses, with the GIL
// released. The release guard is declared after the lease, so the GIL is
// back before the workspace returns to the pool, also when the call throws.
template <typename Call>
auto Released(const BoundDynamics& dynamics, Call&& call) {
  WorkspaceLease lease(dynamics);
  const ReleasedGil released;
  // The call's result is produced while the GIL is released, so each call lambda captures only
  // native values that were converted beforehand.
  return call(lease.workspace());
}

// Like ArgumentToVector, but None yields an empty optional instead of an error.
std::optional<Vector> OptionalVector(const py::object& object, const std::string& name) {
  if (object.is_none()) {
    return std::nullopt;
  }
  return ArgumentToVector(object, name);
}

Dynamics::Vector3 GravityArgument(const py::object& g_world) {
  if (g_world.is_none()) {
    // With no g_world given, gravity points along the world frame's negative z axis at 9.81.
    return Dynamics::Vector3(0.0, 0.0, -9.81);
  }
  return ArgumentToVector3(g_world, "g_world");
}

// Only negative indices are refused here; an index that is too large is left to the native call.
// Without this check, -1 would become 2^64 - 1 in the unsigned cast that follows.
void RequireNonNegativeIndex(std::int64_t index) {
  if (index < 0) {
    throw native::Error(native::ErrorCode::OutOfRange,
                        "Joint index " + std::to_string(index) + " out of range", "index",
                        std::nullopt);
  }
}

std::unique_ptr<BoundDynamics> MakeDynamics(const py::object& urdf_file, bool /*initialize*/,
                                            const py::object& initial_angles,
                                            const py::object& robot_object,
                                            const py::object& tcp_payload,
                                            const py::object& tcp_payload_com) {
  // A None payload means zero kilograms; anything else must convert to a double.
  const double payload_kg = tcp_payload.is_none() ? 0.0 : ObjectToDouble(tcp_payload);
  // os.fspath gives a str or bytes, which the shared path conversion takes.
  const py::object path_object = py::module_::import("os").attr("fspath")(urdf_file);
  // Only the byte form of the path is kept, so a name that is not UTF-8 survives until urdf_file
  // decodes it again.
  std::string path = path_object.cast<FileSystemPath>().bytes;
  std::optional<Vector> angles = OptionalVector(initial_angles, "initial_angles");
  // reinterpret_borrow takes a new owning reference to the caller's object, which is None when the
  // argument is omitted.
  py::object robot = py::reinterpret_borrow<py::object>(robot_object);
  // With no center of mass given, the payload sits at the origin of the frame the native model
  // uses.
  const Dynamics::Vector3 payload_com = tcp_payload_com.is_none()
                                            ? Dynamics::Vector3::Zero()
                                            : ArgumentToVector3(tcp_payload_com, "tcp_payload_com");
  // The model is built while the GIL is still held, before the object has any workspace.
  Dynamics dynamics(std::move(path), std::move(angles), payload_kg, payload_com);
  return std::make_unique<BoundDynamics>(std::move(dynamics), std::move(robot));
}

py::object InverseKinematics(const BoundDynamics& self, const py::object& target_pose,
                             const py::object& initial_angles, const py::object& joint_limits,
                             std::int64_t max_iters, double tol, double step_limit, double damping,
                             const std::optional<std::string>& link_name, bool get_report) {
  // Refused before the unsigned cast further down; zero iterations is allowed.
  if (max_iters < 0) {
    throw native::InvalidArgumentError("max_iters must be nonnegative", "max_iters");
  }
  const Vector pose = ArgumentToVector(target_pose, "target_pose");
  const Vector seed = ArgumentToVector(initial_angles, "initial_angles");
  // The table must have exactly one row per joint. For 6 joints, a (6, 2) table passes, while (2,
  // 6) or (6, 3) is refused.
  const py::ssize_t joint_count = JointCount(self);
  std::optional<Dynamics::JointLimits> limits;
  if (!joint_limits.is_none()) {
    // Copied by the shared conversion, which also realigns a view that numpy
    // hands back at an odd offset; any dimension count passes to the check.
    const MatrixWithShape table = ObjectToMatrixWithShape(joint_limits, "joint_limits", true);
    if (table.shape.size() != 2 || table.shape[0] != joint_count || table.shape[1] != 2) {
      throw native::InvalidArgumentError(
          "joint_limits must provide one (lower, upper) pair per public joint", "joint_limits");
    }
    // Column 0 holds the lower bounds and column 1 the upper bounds.
    limits.emplace(table.matrix.col(0), table.matrix.col(1));
  }
  const util::InverseKinematicsResult result = Released(self, [&](DynamicsWorkspace& workspace) {
    return self.GetInverseKinematics(pose, seed, workspace, limits,
                                     static_cast<std::uint64_t>(max_iters), tol, step_limit,
                                     damping, link_name);
  });
  py::array angles = VectorToArray(Vector(result.joint_angles));
  // Non-convergence only prints a warning, with the GIL held; the last angles are still returned.
  if (!result.report.converged) {
    PythonPrint("Warning: IK did not converge within the maximum iterations (" +
                std::to_string(result.report.num_iterations) + " iters).");
  }
  // get_report changes the return type: it is an (angles, report) tuple when set and a bare array
  // otherwise.
  if (get_report) {
    return py::make_tuple(angles, py::cast(result.report));
  }
  return angles;
}

}  // namespace

void BindDynamics(py::module_& root) {
  // Module-level constants, set on the root module rather than on the Dynamics class.
  root.attr("CONTINUOUS_JOINT_LIMIT") = py::make_tuple(-kTwoPi, kTwoPi);
  root.attr("PINOCCHIO_UNIVERSE_JOINT_INDEX") = py::int_(std::uint64_t{0});

  // No constructor is bound, so reports come only from get_inverse_kinematics; the two error
  // vectors are copied into new arrays on every read.
  py::class_<InverseKinematicsReport>(root, "InverseKinematicsReport")
      .def_property_readonly("position_error",
                             [](const InverseKinematicsReport& report) {
                               return VectorToArray(Vector(report.position_error));
                             })
      .def_property_readonly("rotation_error",
                             [](const InverseKinematicsReport& report) {
                               return VectorToArray(Vector(report.rotation_error));
                             })
      .def_readonly("position_error_mag", &InverseKinematicsReport::position_error_mag)
      .def_readonly("rotation_error_mag", &InverseKinematicsReport::rotation_error_mag)
      .def_readonly("num_iterations", &InverseKinematicsReport::num_iterations)
      .def_readonly("converged", &InverseKinematicsReport::converged);

  // Every method is bound on the subclass, so each call can reach both the workspace pool and
  // robot_object.
  py::class_<BoundDynamics> dynamics(root, "Dynamics");
  dynamics
      .def(py::init(&MakeDynamics), py::arg("urdf_file"), py::arg("initialize") = false,
           py::arg("initial_angles") = py::none(), py::arg("robot_object") = py::none(),
           py::arg("tcp_payload") = py::none(), py::arg("tcp_payload_com") = py::none())
      .def_property_readonly("urdf_file",
                             [](const BoundDynamics& self) {
                               // A name that is not UTF-8 reads back as the file it names.
                               return py::module_::import("pathlib").attr("Path")(
                                   DecodedFileSystemPath(self.model().urdf_path()));
                             })
      .def_property_readonly("robot_object",
                             [](const BoundDynamics& self) { return self.robot_object; })
      .def_property_readonly(
          "tcp_payload", [](const BoundDynamics& self) { return self.model().tcp_payload_mass_kg(); })
      .def_property_readonly("tcp_payload_com",
                             [](const BoundDynamics& self) {
                               return VectorToArray(Vector(self.model().tcp_payload_com_m()));
                             })
      .def_property_readonly("num_joints", [](const BoundDynamics& self) { return self.joint_count(); })
      .def_property_readonly("joint_names",
                             [](const BoundDynamics& self) { return py::cast(self.joint_names()); })
      .def_property_readonly("link_names",
                             [](const BoundDynamics& self) { return py::cast(self.link_names()); })
      .def_property_readonly("joint_limits",
                             [](const BoundDynamics& self) {
                               // Lower and upper bounds come back as a two-element tuple of
                               // separate arrays.
                               const Dynamics::JointLimits limits = self.joint_limits();
                               return py::make_tuple(VectorToArray(Vector(limits.first)),
                                                     VectorToArray(Vector(limits.second)));
                             })
      .def("compute_params", [](const BoundDynamics& self) { self.ComputeParams(); })
      .def("initialize_model", [](const BoundDynamics& self) { self.InitializeModel(); });

  dynamics
      .def(
          "get_mass_matrix",
          [](const BoundDynamics& self, const py::object& joint_angles) {
            // The argument is converted with the GIL held and before a workspace is leased, so a
            // bad argument never takes a workspace.
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            return ToArray(Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetMassMatrix(angles, workspace);
            }));
          },
          py::arg("joint_angles"))
      .def(
          "get_mass_matrices_batch",
          [](const BoundDynamics& self, const py::object& joint_angles_batch) {
            const RowMajorMatrix batch = ArgumentToBatchMatrix(joint_angles_batch);
            const auto matrices = Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetMassMatricesBatch(batch, workspace);
            });
            // The n × n fallback shape applies only when the batch returns no matrices.
            const py::ssize_t n = JointCount(self);
            return MatrixStackToArray(matrices, n, n);
          },
          py::arg("joint_angles_batch"))
      .def(
          "get_jacobian_matrix",
          [](const BoundDynamics& self, const py::object& joint_angles,
             const std::optional<std::string>& link_name) {
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            return ToArray(Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetJacobianMatrix(angles, workspace, link_name);
            }));
          },
          py::arg("joint_angles"), py::arg("link_name") = py::none())
      .def(
          "get_jacobian_matrices_batch",
          [](const BoundDynamics& self, const py::object& joint_angles_batch) {
            const RowMajorMatrix batch = ArgumentToBatchMatrix(joint_angles_batch);
            const auto matrices = Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetJacobianMatricesBatch(batch, workspace);
            });
            // Six rows per Jacobian, one column per joint.
            return MatrixStackToArray(matrices, 6, JointCount(self));
          },
          py::arg("joint_angles_batch"))
      .def(
          "get_transformation_matrix",
          [](const BoundDynamics& self, const py::object& joint_angles,
             const std::optional<std::string>& link_name) {
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            return ToArray(Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetTransformationMatrix(angles, workspace, link_name);
            }));
          },
          py::arg("joint_angles"), py::arg("link_name") = py::none())
      .def(
          "get_transformation_matrices_batch",
          [](const BoundDynamics& self, const py::object& joint_angles_batch) {
            const RowMajorMatrix batch = ArgumentToBatchMatrix(joint_angles_batch);
            const auto matrices = Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetTransformationMatricesBatch(batch, workspace);
            });
            return MatrixStackToArray(matrices, 4, 4);
          },
          py::arg("joint_angles_batch"))
      .def(
          "get_individual_transformation_matrix",
          [](const BoundDynamics& self, std::int64_t index, const py::object& joint_angles) {
            // The index is checked before the angles are converted, so a negative index is
            // reported first.
            RequireNonNegativeIndex(index);
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            return ToArray(Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetIndividualTransformationMatrix(static_cast<std::uint64_t>(index),
                                                            angles, workspace);
            }));
          },
          py::arg("index"), py::arg("joint_angles"))
      .def(
          "get_rotation_matrix",
          [](const BoundDynamics& self, const py::object& joint_angles) {
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            return ToArray(Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetRotationMatrix(angles, workspace);
            }));
          },
          py::arg("joint_angles"))
      .def(
          "get_rotation_matrices_batch",
          [](const BoundDynamics& self, const py::object& joint_angles_batch) {
            const RowMajorMatrix batch = ArgumentToBatchMatrix(joint_angles_batch);
            const auto matrices = Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetRotationMatricesBatch(batch, workspace);
            });
            return MatrixStackToArray(matrices, 3, 3);
          },
          py::arg("joint_angles_batch"))
      .def(
          "get_individual_rotation_matrix",
          [](const BoundDynamics& self, std::int64_t index, const py::object& joint_angles) {
            RequireNonNegativeIndex(index);
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            return ToArray(Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetIndividualRotationMatrix(static_cast<std::uint64_t>(index), angles,
                                                      workspace);
            }));
          },
          py::arg("index"), py::arg("joint_angles"))
      .def(
          "get_position_vectors",
          [](const BoundDynamics& self, const py::object& joint_angles) {
            // Only this method accepts None for the angles; an empty optional is passed on to the
            // native call.
            const std::optional<Vector> angles = OptionalVector(joint_angles, "joint_angles");
            return VectorsToArrayList(Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetPositionVectors(workspace, angles);
            }));
          },
          py::arg("joint_angles") = py::none())
      .def(
          "get_forward_kinematics",
          [](const BoundDynamics& self, const py::object& joint_angles) {
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            const auto pose = Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetForwardKinematics(angles, workspace);
            });
            // The first element of the pose is the position and the second is the quaternion, each
            // copied into its own array.
            py::array position = VectorToArray(pose.first);
            py::array quaternion = VectorToArray(pose.second);
            return py::make_tuple(position, quaternion);
          },
          py::arg("joint_angles"))
      .def(
          "get_forward_kinematics_batch",
          [](const BoundDynamics& self, const py::object& joint_angles_batch) {
            const RowMajorMatrix batch = ArgumentToBatchMatrix(joint_angles_batch);
            const auto poses = Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetForwardKinematicsBatch(batch, workspace);
            });
            // The batch form returns two matrices: all positions in one and all quaternions in the
            // other.
            py::array positions = ToArray(poses.first);
            py::array quaternions = ToArray(poses.second);
            return py::make_tuple(positions, quaternions);
          },
          py::arg("joint_angles_batch"))
      .def(
          "get_link_transforms",
          [](const BoundDynamics& self, const py::object& joint_angles) {
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            const auto transforms = Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetLinkTransforms(angles, workspace);
            });
            return MatrixStackToArray(transforms, 4, 4);
          },
          py::arg("joint_angles"))
      .def(
          "get_link_transform_dict",
          [](const BoundDynamics& self, const py::object& joint_angles) {
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            const auto entries = Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetLinkTransformEntries(angles, workspace);
            });
            py::dict transforms;
            // Each link name becomes a dict key; a repeated name would keep the last transform
            // assigned to it.
            for (const auto& [name, transform] : entries) {
              transforms[py::str(name)] = ToArray(transform);
            }
            return transforms;
          },
          py::arg("joint_angles"))
      .def("get_inverse_kinematics", &InverseKinematics, py::arg("target_pose"),
           py::arg("initial_angles"), py::arg("joint_limits") = py::none(),
           py::arg("max_iters") = std::int64_t{200}, py::arg("tol") = 1e-8,
           py::arg("step_limit") = 0.1, py::arg("damping") = 1e-3,
           py::arg("link_name") = py::none(), py::arg("get_report") = false)
      .def(
          "get_gravity_torque",
          [](const BoundDynamics& self, const py::object& joint_angles, const py::object& g_world) {
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            // The gravity vector is resolved before the workspace lease, like the angles.
            const Dynamics::Vector3 gravity = GravityArgument(g_world);
            const Vector torque = Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetGravityTorque(angles, workspace, gravity);
            });
            return VectorToArray(torque);
          },
          py::arg("joint_angles"), py::arg("g_world") = py::none())
      .def(
          "get_gravity_torques_batch",
          [](const BoundDynamics& self, const py::object& joint_angles_batch,
             const py::object& g_world) {
            // The same default gravity as the single-configuration call, applied to the whole
            // batch.
            const RowMajorMatrix batch = ArgumentToBatchMatrix(joint_angles_batch);
            const Dynamics::Vector3 gravity = GravityArgument(g_world);
            return ToArray(Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetGravityTorquesBatch(batch, workspace, gravity);
            }));
          },
          py::arg("joint_angles_batch"), py::arg("g_world") = py::none())
      .def(
          "get_joint_axes",
          [](const BoundDynamics& self, const py::object& joint_angles) {
            // Returned as a list of length-3 arrays, like get_position_vectors.
            const Vector angles = ArgumentToVector(joint_angles, "joint_angles");
            return VectorsToArrayList(Released(self, [&](DynamicsWorkspace& workspace) {
              return self.GetJointAxes(angles, workspace);
            }));
          },
          py::arg("joint_angles"));
}

}  // namespace vantrel::python
