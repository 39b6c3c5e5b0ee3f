// Loading a URDF robot into the immutable DynamicsModel. The only translation
// unit that compiles pinocchio's URDF parser.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <pthread.h>

#include "dynamics_internal.hpp"
#include "urdf_parser_messages.hpp"
#include "urdf_values.hpp"
#include "vantrel/native/received_matrix.hpp"
#include "vantrel/native/regular_file.hpp"

namespace vantrel::util {
namespace {

// A continuous joint turns without bound; callers still get finite limits.
constexpr double kContinuousJointLimit = 6.283185307179586;

// An axis pinocchio normalised is of unit length up to its rounding.
constexpr double kUnitAxisTolerance = 1e-9;

// The largest value that the bound on the mass matrix's arithmetic may reach
// (2^1000): below the largest double (about 2^1024) by a factor of 2^24,
// far more than the constant factors (a few thousand at most) by which the
// values that pinocchio's composite-inertia steps form can exceed the bound.
const double kLargestBoundedValue = std::ldexp(1.0, 1000);

// An eigenvalue of the mass matrix below zero by less than this fraction of
// its largest diagonal entry is rounding, of the arithmetic or of the file's
// values: exported robots carry link inertias slightly outside the physical
// set (TIAGo's antennas: a product of inertia of 6e-8 kg m^2 beside moments
// of 2e-8 to 4e-8, on a robot whose joints see 19 kg m^2).
constexpr double kIndefiniteMassMatrixTolerance = 1e-6;

// The configurations besides the neutral one at which the mass matrix is
// checked (see CheckedAngles). On UR5, Panda and the test chain
// mixed_chain.urdf with one moving link made indefinite by a product of
// inertia (smallest principal moment -1e-8 to -1 kg m^2; seed 3, 3000 files,
// bench/mass_check_coverage.py), 322 have a mass matrix indefinite at some
// of 300 random configurations: the neutral configuration alone shows 99 of
// them, with 8 more 282, with 16 303. (The steps of sqrt(j + 2) it replaced
// show as many in all, 296 with 8, but keep UR5's elbow at its lower limit,
// where a forearm indefinite only with the elbow off its limits never shows.)
constexpr int kSpreadConfigurations = 16;

constexpr const char* kUrdfField = "urdf_path";

// Every refusal of a file names the file and then says why, so that a caller
// (and a log) that sees only the exception sees the reason.
std::string RefusalText(const std::string& urdf_path, const std::string& reason) {
  // The reason quotes the file's names and values, whose bytes need not be
  // UTF-8; the text written so far is, and stays as it is.
  return "Failed to load URDF model at " + MessageText(urdf_path) + ": " + MessageText(reason);
}

[[noreturn]] void ThrowUrdfArgument(const DynamicsModel::Impl& impl, const std::string& reason) {
  throw native::InvalidArgumentError(RefusalText(impl.urdf_path, reason), kUrdfField);
}

[[noreturn]] void ThrowUrdfInternal(const DynamicsModel::Impl& impl, const std::string& reason) {
  throw native::Error(native::ErrorCode::Internal, RefusalText(impl.urdf_path, reason), kUrdfField,
                      std::nullopt);
}

// A file the parser reads that describes no physical robot fails to load as
// a file the parser cannot read does, saying why.
[[noreturn]] void ThrowUrdfMalformed(const std::string& urdf_path, const std::string& reason) {
  throw native::Error(native::ErrorCode::Internal, RefusalText(urdf_path, reason), kUrdfField,
                      MessageText(reason));
}

// A number this library derived (an eigenvalue, a reach), to three digits.
std::string DerivedNumberText(double value) {
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.3g", value);
  return buffer.data();
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

void CollectPublicJoints(DynamicsModel::Impl& impl, const UrdfValues& values) {
  const pinocchio::Model& model = impl.model;
  std::unordered_set<std::string> seen;
  for (pinocchio::JointIndex i = 1; i < static_cast<pinocchio::JointIndex>(model.njoints); ++i) {
    const auto& joint = model.joints[i];
    const std::string& name = model.names[i];
    const std::string type = joint.shortname();
    // A joint of a kind callers cannot move by one number is named with the
    // type the file gives it, which is what its author wrote.
    const auto unsupported = [&](const std::string& what) {
      const auto written = values.type_by_joint.find(name);
      ThrowUrdfArgument(impl, "joint " + name + " is of type \"" +
                                  (written != values.type_by_joint.end() ? written->second : "") +
                                  "\" (" + what + "): only revolute, continuous, prismatic and "
                                  "fixed URDF joints are supported");
    };
    PublicJointKind kind;
    if (StartsWith(type, "JointModelP")) {
      kind = PublicJointKind::Prismatic;
    } else if (StartsWith(type, "JointModelR")) {
      kind = PublicJointKind::Revolute;
    } else {
      unsupported(type);
    }
    if (joint.nv() != 1) {
      unsupported(type + " with nv=" + std::to_string(joint.nv()));
    }
    if (joint.nq() != 1 && joint.nq() != 2) {
      ThrowUrdfArgument(impl, "Unsupported Pinocchio joint configuration size nq=" +
                                  std::to_string(joint.nq()) + " for " + name);
    }
    if (kind == PublicJointKind::Prismatic && joint.nq() != 1) {
      ThrowUrdfArgument(impl, "Prismatic joint must use one configuration scalar for " + name);
    }
    if (!seen.insert(name).second) {
      ThrowUrdfArgument(impl, "Duplicate public joint name " + name);
    }
    impl.public_joints.push_back(PublicJoint{static_cast<std::uint64_t>(i),
                                             static_cast<std::int64_t>(joint.idx_q()),
                                             static_cast<std::int32_t>(joint.nq()),
                                             static_cast<std::int32_t>(joint.nv()), name, kind});
  }
  long nv_sum = 0;
  for (const PublicJoint& joint : impl.public_joints) {
    nv_sum += joint.nv;
  }
  if (nv_sum != model.nv) {
    ThrowUrdfArgument(impl,
                      "Public scalar joint mapping does not cover the Pinocchio velocity dimension");
  }
  impl.joint_names.reserve(impl.public_joints.size());
  for (const PublicJoint& joint : impl.public_joints) {
    impl.joint_names.push_back(joint.name);
  }
}

// Each public joint turns or slides about a unit axis. The parser takes any
// axis and pinocchio normalises it; an axis of no length, or one whose length
// over- or underflows, normalises to no axis at all, and the joint would move
// nothing.
void CheckJointAxes(const DynamicsModel::Impl& impl, const UrdfValues& values) {
  const pinocchio::Model& model = impl.model;
  pinocchio::Data data(model);
  pinocchio::computeJointJacobians(model, data, pinocchio::neutral(model));
  pinocchio::Data::Matrix6x jacobian = pinocchio::Data::Matrix6x::Zero(6, model.nv);
  for (std::size_t j = 0; j < impl.public_joints.size(); ++j) {
    const PublicJoint& joint = impl.public_joints[j];
    jacobian.setZero();
    pinocchio::getJointJacobian(model, data, joint.joint_id, pinocchio::LOCAL, jacobian);
    // Column j belongs to public joint j; its linear part moves a prismatic
    // joint, its angular part a revolute one.
    const auto column = jacobian.col(static_cast<Eigen::Index>(j));
    const double length = joint.kind == PublicJointKind::Prismatic ? column.head<3>().norm()
                                                                   : column.tail<3>().norm();
    if (!(std::abs(length - 1.0) <= kUnitAxisTolerance)) {
      const auto text = values.axis_text_by_joint.find(joint.name);
      ThrowUrdfMalformed(impl.urdf_path,
                         "joint " + joint.name +
                             "'s axis must be a direction of finite nonzero length; received \"" +
                             (text != values.axis_text_by_joint.end() ? text->second : "") + "\"");
    }
  }
}

// The reach of the moving bodies and a bound on the mass matrix's
// arithmetic, from the model's values alone.
struct InertialBound {
  // No body's centre of mass and no joint origin lies farther than this from
  // any joint origin, at any configuration within the limits: the sum of the
  // joint offsets and prismatic travels, plus the farthest centre of mass
  // from its joint.
  double reach_m = 0.0;
  // Sum of the moving bodies' masses.
  double total_mass = 0.0;
  // Sum of the bodies' rotational inertias (each entry's magnitude) plus
  // (1 + total mass) (1 + reach)^2.
  double bound = 0.0;
};

// Bounds what pinocchio forms when it computes the mass matrix (and the
// gravity torque under the model's own gravity), at every configuration
// within the joint limits. Composite inertias carry a subtree's rotational
// inertia about its centre of mass, which stays within the sum of the bodies'
// inertias and m d^2 terms with d below twice the reach; the forces of the
// motion subspaces are m (1 + reach) and their moments that times the reach,
// carried up the chain over offsets within the reach. So every value formed
// stays below a small multiple of `bound` (rotating a symmetric matrix in
// pinocchio's factored form grows its largest entry at most 30 times, and a
// product with an axis at most 3 times). Combining
// two bodies multiplies their masses, and the squared distance between their
// centres is formed before it is weighted: both stay below the total mass
// squared and `bound`.
InertialBound BoundInertials(const DynamicsModel::Impl& impl) {
  const pinocchio::Model& model = impl.model;
  InertialBound result;
  double offsets = 0.0;
  double farthest_centre = 0.0;
  double inertias = 0.0;
  for (pinocchio::JointIndex i = 1; i < static_cast<pinocchio::JointIndex>(model.njoints); ++i) {
    const pinocchio::Inertia& inertia = model.inertias[i];
    offsets += model.jointPlacements[i].translation().stableNorm();
    farthest_centre = std::max(farthest_centre, inertia.lever().stableNorm());
    result.total_mass += inertia.mass();
    // The off-diagonal entries count twice, as in the full matrix.
    const auto& entries = inertia.inertia().data();
    inertias += entries.cwiseAbs().sum() + std::abs(entries[1]) + std::abs(entries[3]) +
                std::abs(entries[4]);
  }
  for (std::size_t j = 0; j < impl.public_joints.size(); ++j) {
    if (impl.public_joints[j].kind == PublicJointKind::Prismatic) {
      const auto index = static_cast<Eigen::Index>(j);
      offsets += std::max(std::abs(impl.lower_joint_limits[index]),
                          std::abs(impl.upper_joint_limits[index]));
    }
  }
  result.reach_m = offsets + farthest_centre;
  const double lever = 1.0 + result.reach_m;
  result.bound = inertias + (1.0 + result.total_mass) * lever * lever;
  return result;
}

// Whether the mass matrix stays finite at every configuration within the
// limits. A non-finite value anywhere (an inertia that overflowed while the
// parser merged fixed links, say) fails the comparisons.
bool MassMatrixStaysFinite(const InertialBound& bound) {
  return bound.total_mass <= std::sqrt(kLargestBoundedValue) &&
         bound.bound <= kLargestBoundedValue;
}

void RequireFiniteMassMatrix(const DynamicsModel::Impl& impl, const UrdfValues& values) {
  const InertialBound bound = BoundInertials(impl);
  if (!MassMatrixStaysFinite(bound)) {
    ThrowUrdfMalformed(impl.urdf_path,
                       "the inertials must leave the mass matrix finite at every configuration "
                       "within the joint limits; received " +
                           values.largest_inertial_value +
                           ", the largest of them, on bodies within " +
                           DerivedNumberText(bound.reach_m) + " m of the joints");
  }
}

// The smallest principal moment of a link's inertia as the file writes it.
double SmallestPrincipalMoment(const LinkInertia& inertia) {
  const auto& v = inertia.values;
  Eigen::Matrix3d matrix;
  matrix << v[0], v[1], v[2], v[1], v[3], v[4], v[2], v[4], v[5];
  return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(matrix, Eigen::EigenvaluesOnly)
      .eigenvalues()[0];
}

// The configurations at which the mass matrix is checked: the neutral one
// (every angle 0) and kSpreadConfigurations more, spread over the limits by
// the additive sequence R_n of the n public joints (configuration k puts joint
// j at the fraction frac(1/2 + k phi^-(j + 1)) of its range, phi the root
// above 1 of x^(n + 1) = x + 1), the same for every load. Its steps are
// independent over the rationals: every joint moves, and none in step with
// another (steps of sqrt(j + 2) would leave joints 2 and 7 at their lower
// limits, and tie joint 6 to joint 0).
Eigen::VectorXd CheckedAngles(const DynamicsModel::Impl& impl, int k) {
  const Eigen::VectorXd& lower = impl.lower_joint_limits;
  const Eigen::VectorXd& upper = impl.upper_joint_limits;
  Eigen::VectorXd angles = Eigen::VectorXd::Zero(lower.size());
  if (k == 0) {
    return angles;
  }
  // x = (1 + x)^(1/(n + 1)) contracts by less than a third from x = 1 on.
  const double exponent = 1.0 / (static_cast<double>(angles.size()) + 1.0);
  double phi = 1.0;
  for (int iteration = 0; iteration < 100; ++iteration) {
    phi = std::pow(1.0 + phi, exponent);
  }
  double step = 1.0;
  for (Eigen::Index j = 0; j < angles.size(); ++j) {
    step /= phi;
    const double position = 0.5 + k * step;
    angles[j] = lower[j] + (upper[j] - lower[j]) * (position - std::floor(position));
  }
  return angles;
}

// pinocchio's configuration for public joint angles: a continuous joint
// takes the cosine and sine of its angle.
Eigen::VectorXd Configuration(const DynamicsModel::Impl& impl, const Eigen::VectorXd& angles) {
  Eigen::VectorXd q = pinocchio::neutral(impl.model);
  for (std::size_t j = 0; j < impl.public_joints.size(); ++j) {
    const PublicJoint& joint = impl.public_joints[j];
    const double angle = angles[static_cast<Eigen::Index>(j)];
    if (joint.nq == 1) {
      q[joint.q_index] = angle;
    } else {
      q[joint.q_index] = std::cos(angle);
      q[joint.q_index + 1] = std::sin(angle);
    }
  }
  return q;
}

std::string AnglesText(const Eigen::VectorXd& angles) {
  std::string text = "[";
  for (Eigen::Index j = 0; j < angles.size(); ++j) {
    text += (j == 0 ? "" : ", ") + DerivedNumberText(angles[j]);
  }
  return text + "]";
}

// The link most to blame for the mass matrix's negative eigenvalue along
// `direction` at `q`: of the body whose share of the eigenvalue (its inertia
// along the motion the eigenvector gives it) is most negative, the link
// merged into it whose inertia, as the file writes it, has the smallest
// principal moment. Returns "<link>'s inertia ...; received <its values>".
std::string BlamedLink(const DynamicsModel::Impl& impl, const UrdfValues& values,
                       const Eigen::VectorXd& q, const Eigen::VectorXd& direction) {
  const pinocchio::Model& model = impl.model;
  pinocchio::Data data(model);
  pinocchio::computeJointJacobians(model, data, q);
  pinocchio::JointIndex culprit = 1;
  double smallest_share = std::numeric_limits<double>::infinity();
  pinocchio::Data::Matrix6x jacobian = pinocchio::Data::Matrix6x::Zero(6, model.nv);
  for (pinocchio::JointIndex i = 1; i < static_cast<pinocchio::JointIndex>(model.njoints); ++i) {
    jacobian.setZero();
    pinocchio::getJointJacobian(model, data, i, pinocchio::LOCAL, jacobian);
    const pinocchio::Motion motion(Eigen::Matrix<double, 6, 1>(jacobian * direction));
    const double share = model.inertias[i].vtiv(motion);
    if (share < smallest_share) {
      smallest_share = share;
      culprit = i;
    }
  }
  // The body's links: the joint's child link first, then the links fixed to it.
  std::string link;
  std::string received = "none";
  double smallest_moment = std::numeric_limits<double>::infinity();
  for (const auto& frame : model.frames) {
    if (frame.type != pinocchio::BODY || frame.parentJoint != culprit) {
      continue;
    }
    if (link.empty()) {
      link = frame.name;
    }
    const auto inertia = values.inertia_by_link.find(frame.name);
    if (inertia == values.inertia_by_link.end()) {
      continue;
    }
    const double moment = SmallestPrincipalMoment(inertia->second);
    if (moment < smallest_moment) {
      smallest_moment = moment;
      link = frame.name;
      received = inertia->second.text + ", whose smallest principal moment is " +
                 DerivedNumberText(moment);
    }
  }
  return link + "'s inertia must leave the mass matrix positive semidefinite; received " + received;
}

// A rigid body's inertia about its centre of mass is positive semidefinite,
// and with it every mass matrix. Exported robots carry link inertias outside
// that set, by rounding and by more (a moving link of example-robot-data's
// Romeo has a principal moment of -0.0027 kg m^2 beside moments of 0.04)
// while their mass matrices stay positive semidefinite. A file whose mass
// matrix has an eigenvalue clearly below zero, at the neutral configuration
// or at one of the spread configurations, describes no robot: it is refused,
// naming the link most to blame. Which configurations show an indefinite
// link depends on the joint axes it turns about, so the neutral one alone
// misses most such files. Shifting the matrix by the tolerance lets one
// Cholesky factorisation per configuration settle the usual case.
void RequirePositiveSemidefiniteMassMatrix(const DynamicsModel::Impl& impl,
                                           const UrdfValues& values) {
  const pinocchio::Model& model = impl.model;
  if (model.nv == 0) {
    return;
  }
  pinocchio::Data data(model);
  for (int k = 0; k <= kSpreadConfigurations; ++k) {
    const Eigen::VectorXd angles = CheckedAngles(impl, k);
    const Eigen::VectorXd q = Configuration(impl, angles);
    pinocchio::crba(model, data, q);
    data.M.triangularView<Eigen::StrictlyLower>() =
        data.M.transpose().triangularView<Eigen::StrictlyLower>();
    const double tolerance =
        kIndefiniteMassMatrixTolerance * data.M.diagonal().cwiseAbs().maxCoeff();
    Eigen::MatrixXd shifted = data.M;
    shifted.diagonal().array() += tolerance;
    if (Eigen::LLT<Eigen::MatrixXd>(shifted).info() == Eigen::Success) {
      continue;
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(data.M);
    const double eigenvalue = eigen.eigenvalues()[0];
    if (!(eigenvalue < -tolerance)) {
      continue;  // singular, or indefinite within the tolerance
    }
    ThrowUrdfMalformed(impl.urdf_path,
                       "link " + BlamedLink(impl, values, q, eigen.eigenvectors().col(0)) +
                           ", and the mass matrix at the " +
                           (k == 0 ? std::string("neutral configuration")
                                   : "joint angles " + AnglesText(angles)) +
                           " has the eigenvalue " + DerivedNumberText(eigenvalue));
  }
}

void CollectLinks(DynamicsModel::Impl& impl) {
  const pinocchio::Model& model = impl.model;
  for (std::size_t f = 0; f < model.frames.size(); ++f) {
    const auto& frame = model.frames[f];
    if (frame.type != pinocchio::BODY) {
      continue;
    }
    if (!impl.link_frame_by_name.emplace(frame.name, f).second) {
      ThrowUrdfArgument(impl, "Duplicate URDF BODY frame name " + frame.name);
    }
    impl.link_frame_ids.push_back(f);
    impl.link_names.push_back(frame.name);
  }
}

// The link a joint moves is the first BODY frame after the joint's own frame;
// pinocchio's parser appends a joint frame and then its child body frame.
void CollectChildLinks(DynamicsModel::Impl& impl) {
  const pinocchio::Model& model = impl.model;
  const std::size_t frame_count = model.frames.size();
  for (const PublicJoint& joint : impl.public_joints) {
    const std::size_t joint_frame = model.getFrameId(joint.name, pinocchio::JOINT);
    if (joint_frame >= frame_count) {
      ThrowUrdfInternal(impl, "Could not find joint frame for " + joint.name);
    }
    std::optional<std::size_t> child;
    for (std::size_t f = joint_frame + 1; f < frame_count; ++f) {
      const auto type = model.frames[f].type;
      if (type == pinocchio::BODY) {
        child = f;
        break;
      }
      if (type == pinocchio::JOINT) {
        break;
      }
    }
    if (!child) {
      ThrowUrdfInternal(impl, "Could not find child link frame for joint " + joint.name);
    }
    impl.child_link_frame_ids.push_back(*child);
  }
}

void SelectTcpFrame(DynamicsModel::Impl& impl) {
  const auto tool = impl.link_frame_by_name.find("tool0");
  if (tool != impl.link_frame_by_name.end()) {
    impl.tcp_frame_id = tool->second;
  } else if (!impl.child_link_frame_ids.empty()) {
    impl.tcp_frame_id = impl.child_link_frame_ids.back();
  } else {
    ThrowUrdfInternal(impl,
                      "Cannot select TCP frame without moving links: the robot has no revolute, "
                      "continuous or prismatic joint and no link named tool0");
  }
}

void CollectLimits(DynamicsModel::Impl& impl) {
  const pinocchio::Model& model = impl.model;
  const auto count = static_cast<Eigen::Index>(impl.public_joints.size());
  impl.lower_joint_limits.resize(count);
  impl.upper_joint_limits.resize(count);
  for (Eigen::Index j = 0; j < count; ++j) {
    const PublicJoint& joint = impl.public_joints[static_cast<std::size_t>(j)];
    if (joint.nq == 1) {
      impl.lower_joint_limits[j] = model.lowerPositionLimit[joint.q_index];
      impl.upper_joint_limits[j] = model.upperPositionLimit[joint.q_index];
    } else {
      impl.lower_joint_limits[j] = -kContinuousJointLimit;
      impl.upper_joint_limits[j] = kContinuousJointLimit;
    }
  }
  for (Eigen::Index j = 0; j < count; ++j) {
    const double lower = impl.lower_joint_limits[j];
    const double upper = impl.upper_joint_limits[j];
    if (!std::isfinite(lower) || !std::isfinite(upper) || upper < lower) {
      // The parser takes 0 for a bound the file does not give.
      ThrowUrdfArgument(impl, "URDF public joint limits must be finite and ordered; joint " +
                                  impl.public_joints[static_cast<std::size_t>(j)].name +
                                  " has lower " + native::ReceivedNumberText(lower) +
                                  " and upper " + native::ReceivedNumberText(upper));
    }
  }
}

// Merges a point mass, given in the TCP frame, into the inertia of the last
// public joint (whose body carries the TCP's fixed children as well).
void MergePayload(DynamicsModel::Impl& impl) {
  if (impl.public_joints.empty()) {
    throw native::InvalidArgumentError("Cannot apply payload: model has no movable joints",
                                       "tcp_payload");
  }
  pinocchio::Model& model = impl.model;
  pinocchio::Data data(model);
  const Eigen::VectorXd q = pinocchio::neutral(model);
  pinocchio::forwardKinematics(model, data, Eigen::Ref<const Eigen::VectorXd>(q));
  for (std::size_t f = 1; f < model.frames.size(); ++f) {
    const auto& frame = model.frames[f];
    data.oMf[f] = data.oMi[frame.parentJoint] * frame.placement;
  }
  const pinocchio::SE3& link = data.oMf[impl.child_link_frame_ids.back()];
  const pinocchio::SE3& tcp = data.oMf[impl.tcp_frame_id];
  const Eigen::Vector3d& c = impl.tcp_payload_com_m;
  const Eigen::Vector3d p = link.rotation().transpose() *
                            (tcp.rotation() * c + tcp.translation() - link.translation());

  const pinocchio::JointIndex joint_id = impl.public_joints.back().joint_id;
  const pinocchio::Inertia& inertia = model.inertias[joint_id];
  const double m_l = inertia.mass();
  const Eigen::Vector3d c_l = inertia.lever();
  const double m_p = impl.tcp_payload_mass_kg;
  const double m = m_l + m_p;
  if (!(m > 0.0) || !std::isfinite(m)) {
    throw native::InvalidArgumentError(
        "payload and terminal-link mass must have a positive finite sum", "tcp_payload");
  }
  const Eigen::Vector3d c_new = (m_l * c_l + m_p * p) / m;
  const Eigen::Vector3d d1 = c_l - c_new;
  const Eigen::Vector3d d2 = p - c_new;
  const double d1_sq = d1.squaredNorm();
  const double d2_sq = d2.squaredNorm();
  // Symmetric storage order of pinocchio: xx, xy, yy, xz, yz, zz. Each term is
  // the parallel-axis shift of one mass to the new centre of mass.
  pinocchio::Symmetric3::Vector6 entries = inertia.inertia().data();
  entries[0] += m_l * (d1_sq - d1.x() * d1.x()) + m_p * (d2_sq - d2.x() * d2.x());
  entries[1] += -m_l * d1.x() * d1.y() - m_p * d2.x() * d2.y();
  entries[2] += m_l * (d1_sq - d1.y() * d1.y()) + m_p * (d2_sq - d2.y() * d2.y());
  entries[3] += -m_l * d1.x() * d1.z() - m_p * d2.x() * d2.z();
  entries[4] += -m_l * d1.y() * d1.z() - m_p * d2.y() * d2.z();
  entries[5] += m_l * (d1_sq - d1.z() * d1.z()) + m_p * (d2_sq - d2.z() * d2.z());
  model.inertias[joint_id] = pinocchio::Inertia(m, c_new, pinocchio::Symmetric3(entries));
}

// The bytes of the calling thread's stack below this frame, or nothing when
// the thread's stack cannot be told (a sanitizer may run a frame elsewhere).
std::optional<std::size_t> StackLeft() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
    return std::nullopt;
  }
  void* lowest = nullptr;
  std::size_t size = 0;
  const int failed = pthread_attr_getstack(&attributes, &lowest, &size);
  pthread_attr_destroy(&attributes);
  const char here = 0;
  const auto position = reinterpret_cast<std::uintptr_t>(&here);
  const auto low = reinterpret_cast<std::uintptr_t>(lowest);
  if (failed != 0 || position < low || position - low > size) {
    return std::nullopt;
  }
  return position - low;
}

// The parser descends one call per joint between the root link and the
// deepest link, on the calling thread's stack. A thread whose stack cannot
// hold that (a thread started with a small stack) is refused before the
// parser starts, rather than overflowing its stack.
void RequireParserStack(const DynamicsModel::Impl& impl, const UrdfValues& values) {
  const std::optional<std::size_t> left = StackLeft();
  if (!left) {
    return;
  }
  const std::size_t needed = kParserStackReserve + values.joint_depth * kParserStackPerJoint;
  if (needed > *left) {
    const std::size_t holds =
        *left > kParserStackReserve ? (*left - kParserStackReserve) / kParserStackPerJoint : 0;
    ThrowUrdfMalformed(impl.urdf_path,
                       "link " + values.deepest_link + " lies " +
                           std::to_string(values.joint_depth) + " joints below the root link " +
                           values.root_link + ", more than the " + std::to_string(holds) +
                           " the calling thread's stack holds while the URDF parser descends them");
  }
}

// The parser's messages that say why it refused the file: the errors that
// ended the parse come last (each step that gives up logs its own line after
// the one that made it give up), and errors it logged and went on from
// (a visual it could not read) come before them.
std::string ParserReason(const std::vector<std::string>& errors) {
  constexpr std::size_t kKept = 3;
  std::string reason;
  const std::size_t first = errors.size() > kKept ? errors.size() - kKept : 0;
  for (std::size_t k = first; k < errors.size(); ++k) {
    reason += (reason.empty() ? "" : "; ") + errors[k];
  }
  return reason;
}

// Builds the model from the text with pinocchio's URDF parser, with no root
// joint and without mimic handling. The parser logs why it refuses a file,
// and logs on when it goes on (a visual it cannot read): every such message
// is kept from the standard error stream, and those of a refusal make its
// reason.
void ParseUrdf(const std::string& text, DynamicsModel::Impl& impl) {
  ParserMessages messages;
  try {
    pinocchio::urdf::buildModelFromXML(text, impl.model, /*verbose=*/false, /*mimic=*/false);
  } catch (const std::exception& parse_error) {
    const std::string reason =
        messages.errors().empty() ? std::string(parse_error.what()) : ParserReason(messages.errors());
    throw native::Error(native::ErrorCode::Internal, RefusalText(impl.urdf_path, reason), kUrdfField,
                        MessageText(parse_error.what()));
  }
}

}  // namespace

void ValidateJointAngles(const Eigen::VectorXd& joint_angles, std::uint64_t joint_count) {
  if (static_cast<std::uint64_t>(joint_angles.size()) != joint_count) {
    throw native::InvalidArgumentError("Expected " + std::to_string(joint_count) +
                                           " joint angles, received shape (" +
                                           std::to_string(joint_angles.size()) + ",)",
                                       "joint_angles");
  }
  if (!joint_angles.allFinite()) {
    throw native::InvalidArgumentError("joint angles must contain only finite values",
                                       "joint_angles");
  }
}

DynamicsModel::DynamicsModel(std::string urdf_path, std::optional<Eigen::VectorXd> initial_angles,
                             double tcp_payload_mass_kg, Eigen::Vector3d tcp_payload_com_m) {
  RequireArgument(std::isfinite(tcp_payload_mass_kg) && tcp_payload_mass_kg >= 0.0,
                  "tcp_payload must be a finite value greater than or equal to 0", "tcp_payload");
  RequireArgument(tcp_payload_com_m.allFinite(), "tcp_payload_com must be a finite 3-vector",
                  "tcp_payload_com");

  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(urdf_path, error);
  std::filesystem::path normalised;
  using Outcome = native::RegularFileContents::Outcome;
  native::RegularFileContents file;
  // A path with a NUL names no file, although the system would open the one
  // named by its part before the NUL.
  const bool named = !error && urdf_path.find('\0') == std::string::npos;
  if (named) {
    normalised = absolute.lexically_normal();
    // Read once, regular files only, and parsed from the text read: opened
    // again by name, the path could meanwhile name a named pipe, which would
    // block the load, or another file.
    file = native::ReadRegularFile(normalised);
  }
  if (file.outcome != Outcome::kRead) {
    // Why the path leads to nothing to read: a loop of symbolic links or a
    // directory that cannot be searched is named as the model files name it.
    std::error_code failure;
    const bool nothing = !named || native::NamesNothing(normalised, &failure);
    const auto kind = nothing || failure ? std::filesystem::file_type::none
                                         : std::filesystem::status(normalised, error).type();
    if (file.outcome == Outcome::kNotOpened && kind == std::filesystem::file_type::regular) {
      // A file there that could not be opened or read is one the parser
      // could not load.
      throw native::Error(native::ErrorCode::Internal,
                          RefusalText(normalised.string(), "the file could not be opened or read"),
                          kUrdfField, std::string("the file could not be opened or read"));
    }
    // Something that is there but is no file to parse (a directory, a named
    // pipe, a device, a socket) is said to be so, as the model files are;
    // the message still begins as for a missing file.
    std::string why;
    if (failure) {
      why = ": " + failure.message();
    } else if (!nothing) {
      why = ": the path is not a regular file";
    }
    throw native::Error(native::ErrorCode::NotFound,
                        "URDF file not found at " + MessageText(urdf_path) + why, kUrdfField,
                        std::nullopt);
  }

  auto impl = std::make_shared<Impl>();
  impl->urdf_path = normalised.string();
  impl->tcp_payload_mass_kg = tcp_payload_mass_kg;
  impl->tcp_payload_com_m = tcp_payload_com_m;

  // Checked before the parser sees the text: it would drop an inertial it
  // cannot read, with a message on the standard error stream, and load the
  // link massless; it would walk a loop until the stack overflows.
  const UrdfValues values = ReadUrdfValues(file.bytes);
  if (values.refusal) {
    ThrowUrdfMalformed(impl->urdf_path, *values.refusal);
  }
  RequireParserStack(*impl, values);
  ParseUrdf(file.bytes, *impl);

  CollectPublicJoints(*impl, values);
  CheckJointAxes(*impl, values);
  CollectLinks(*impl);
  CollectChildLinks(*impl);
  SelectTcpFrame(*impl);
  CollectLimits(*impl);
  RequireFiniteMassMatrix(*impl, values);
  RequirePositiveSemidefiniteMassMatrix(*impl, values);
  if (initial_angles) {
    ValidateJointAngles(*initial_angles, impl->public_joints.size());
  }
  if (tcp_payload_mass_kg != 0.0) {
    MergePayload(*impl);
    if (!MassMatrixStaysFinite(BoundInertials(*impl))) {
      // A modest mass far out overflows as a huge one does: a centre of mass
      // off the tool frame's origin is named with the mass.
      const std::string where =
          tcp_payload_com_m.isZero(0.0)
              ? std::string()
              : " with its centre of mass at [" + native::ReceivedNumberText(tcp_payload_com_m.x()) +
                    ", " + native::ReceivedNumberText(tcp_payload_com_m.y()) + ", " +
                    native::ReceivedNumberText(tcp_payload_com_m.z()) + "] m";
      throw native::InvalidArgumentError("tcp_payload must leave the mass matrix finite; received " +
                                             native::ReceivedNumberText(tcp_payload_mass_kg) + " kg" +
                                             where,
                                         "tcp_payload");
    }
  }
  impl_ = std::move(impl);
}

DynamicsModel::DynamicsModel(DynamicsModel&& other) noexcept = default;
DynamicsModel& DynamicsModel::operator=(DynamicsModel&& other) noexcept = default;
DynamicsModel::~DynamicsModel() = default;

const std::string& DynamicsModel::urdf_path() const { return impl_->urdf_path; }
std::uint64_t DynamicsModel::joint_count() const { return impl_->public_joints.size(); }
const std::vector<std::string>& DynamicsModel::joint_names() const { return impl_->joint_names; }
const std::vector<std::string>& DynamicsModel::link_names() const { return impl_->link_names; }
const Eigen::VectorXd& DynamicsModel::lower_joint_limits() const {
  return impl_->lower_joint_limits;
}
const Eigen::VectorXd& DynamicsModel::upper_joint_limits() const {
  return impl_->upper_joint_limits;
}
double DynamicsModel::tcp_payload_mass_kg() const { return impl_->tcp_payload_mass_kg; }
const Eigen::Vector3d& DynamicsModel::tcp_payload_com_m() const {
  return impl_->tcp_payload_com_m;
}

}  // namespace vantrel::util
