// Per-configuration cost of our batch kinematics and dynamics calls next to
// pinocchio called directly on the same model and configurations.
//
//   build/bin/bench_dynamics [urdf path] [tcp frame name]
//
// Defaults to the UR5 of example-robot-data and its "tool0" frame. Each figure
// is the best of several rounds over the same random configurations.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include "vantrel/util/dynamics.hpp"

namespace {

using vantrel::util::Dynamics;
using vantrel::util::DynamicsWorkspace;
using ConfigRef = Eigen::Ref<const Eigen::VectorXd>;

constexpr int kConfigurations = 2000;
constexpr int kRounds = 40;

// Keeps results alive so the optimiser cannot drop the work.
volatile double sink = 0.0;

double NanosecondsPerConfiguration(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count() / kConfigurations;
}

// Best of several rounds, ours and the peer alternating round by round, so
// that load from other processes on the machine hits both alike.
template <typename Ours, typename Peer>
std::pair<double, double> BestOfRounds(const Ours& ours, const Peer& peer) {
  double best_ours = std::numeric_limits<double>::infinity();
  double best_peer = std::numeric_limits<double>::infinity();
  for (int round = 0; round < kRounds; ++round) {
    best_ours = std::min(best_ours, NanosecondsPerConfiguration(ours));
    best_peer = std::min(best_peer, NanosecondsPerConfiguration(peer));
  }
  return {best_ours, best_peer};
}

void Report(const std::string& robot, const char* what, std::pair<double, double> figures) {
  const auto [ours_ns, peer_ns] = figures;
  std::printf("%s %s per configuration: ours %.1f ns, pinocchio direct %.1f ns, ratio %.3f\n",
              robot.c_str(), what, ours_ns, peer_ns, ours_ns / peer_ns);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string urdf =
      argc > 1 ? argv[1] : std::string(VANTREL_BENCH_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
  const std::string tcp_name = argc > 2 ? argv[2] : "tool0";

  const Dynamics dynamics(urdf, std::nullopt, 0.0, Eigen::Vector3d::Zero());
  DynamicsWorkspace workspace(dynamics.model());
  const auto n = static_cast<Eigen::Index>(dynamics.joint_count());
  const std::string robot = "dynamics[" + std::to_string(n) + " joints]";

  pinocchio::Model model;
  pinocchio::urdf::buildModel(urdf, model);
  pinocchio::Data data(model);
  const auto tcp = model.getFrameId(tcp_name, pinocchio::BODY);
  if (model.nq != n) {
    std::fprintf(stderr, "bench needs a robot without continuous joints\n");
    return 1;
  }

  std::mt19937 random(1);
  std::uniform_real_distribution<double> angle(-2.5, 2.5);
  Dynamics::Matrix batch(kConfigurations, n);
  for (Eigen::Index i = 0; i < batch.size(); ++i) {
    batch.data()[i] = angle(random);
  }
  const Eigen::Vector3d g_world(0.0, 0.0, -9.81);

  // Peer outputs, allocated once: what a caller of pinocchio would keep.
  Dynamics::Matrix positions(kConfigurations, 3), quaternions(kConfigurations, 4);
  std::vector<pinocchio::Data::Matrix6x> jacobians(kConfigurations,
                                                   pinocchio::Data::Matrix6x::Zero(6, n));
  std::vector<Eigen::MatrixXd> masses(kConfigurations, Eigen::MatrixXd::Zero(n, n));
  Dynamics::Matrix torques(kConfigurations, n);
  Eigen::VectorXd q(n);

  const auto fk_ours = [&] {
    const auto result = dynamics.GetForwardKinematicsBatch(batch, workspace);
    sink = sink + result.first(0, 0);
  };
  const auto fk_peer = [&] {
    for (Eigen::Index i = 0; i < kConfigurations; ++i) {
      q = batch.row(i).transpose();
      pinocchio::forwardKinematics(model, data, ConfigRef(q));
      const pinocchio::SE3& pose = pinocchio::updateFramePlacement(model, data, tcp);
      const Eigen::Quaterniond rotation(pose.rotation());
      positions.row(i) = pose.translation().transpose();
      quaternions.row(i) << rotation.x(), rotation.y(), rotation.z(), rotation.w();
    }
    sink = sink + positions(0, 0);
  };
  Report(robot, "forward kinematics (TCP position + quaternion)", BestOfRounds(fk_ours, fk_peer));

  const auto jac_ours = [&] {
    const auto result = dynamics.GetJacobianMatricesBatch(batch, workspace);
    sink = sink + result[0](0, 0);
  };
  const auto jac_peer = [&] {
    for (Eigen::Index i = 0; i < kConfigurations; ++i) {
      q = batch.row(i).transpose();
      pinocchio::computeJointJacobians(model, data, ConfigRef(q));
      pinocchio::getFrameJacobian(model, data, tcp, pinocchio::LOCAL_WORLD_ALIGNED,
                                  jacobians[static_cast<std::size_t>(i)]);
    }
    sink = sink + jacobians[0](0, 0);
  };
  Report(robot, "TCP Jacobian (LOCAL_WORLD_ALIGNED)", BestOfRounds(jac_ours, jac_peer));

  const auto mass_ours = [&] {
    const auto result = dynamics.GetMassMatricesBatch(batch, workspace);
    sink = sink + result[0](0, 0);
  };
  const auto mass_peer = [&] {
    for (Eigen::Index i = 0; i < kConfigurations; ++i) {
      q = batch.row(i).transpose();
      pinocchio::crba(model, data, ConfigRef(q), pinocchio::Convention::LOCAL);
      Eigen::MatrixXd& mass = masses[static_cast<std::size_t>(i)];
      mass = data.M.selfadjointView<Eigen::Upper>();
    }
    sink = sink + masses[0](0, 0);
  };
  Report(robot, "mass matrix (CRBA, full symmetric)", BestOfRounds(mass_ours, mass_peer));
  // The batch returns S matrices by value, so it allocates S matrices every
  // call (and the allocator may hand their pages back when the caller frees
  // them); the same floor for pinocchio collecting fresh matrices.
  const auto mass_peer_fresh = [&] {
    std::vector<Dynamics::Matrix> fresh;
    fresh.reserve(kConfigurations);
    for (Eigen::Index i = 0; i < kConfigurations; ++i) {
      q = batch.row(i).transpose();
      pinocchio::crba(model, data, ConfigRef(q), pinocchio::Convention::LOCAL);
      fresh.emplace_back(data.M.selfadjointView<Eigen::Upper>());
    }
    sink = sink + fresh[0](0, 0);
  };
  const auto [mass_ns, fresh_ns] = BestOfRounds(mass_ours, mass_peer_fresh);
  std::printf("%s mass matrix per configuration: ours %.1f ns, pinocchio direct into fresh "
              "matrices %.1f ns, ratio %.3f\n",
              robot.c_str(), mass_ns, fresh_ns, mass_ns / fresh_ns);

  const auto gravity_ours = [&] {
    const auto result = dynamics.GetGravityTorquesBatch(batch, workspace, g_world);
    sink = sink + result(0, 0);
  };
  const auto gravity_peer = [&] {
    for (Eigen::Index i = 0; i < kConfigurations; ++i) {
      q = batch.row(i).transpose();
      torques.row(i) = pinocchio::computeGeneralizedGravity(model, data, ConfigRef(q)).transpose();
    }
    sink = sink + torques(0, 0);
  };
  Report(robot, "gravity torque", BestOfRounds(gravity_ours, gravity_peer));

  // What every Python call pays on top: a fresh workspace (pinocchio data, a
  // model copy for gravity, buffers), against one pinocchio::Data.
  const auto workspace_ours = [&] {
    for (int i = 0; i < kConfigurations; ++i) {
      DynamicsWorkspace fresh(dynamics.model());
      sink = sink + 1.0;
    }
  };
  const auto workspace_peer = [&] {
    for (int i = 0; i < kConfigurations; ++i) {
      pinocchio::Data fresh(model);
      sink = sink + fresh.oMi.size();
    }
  };
  const auto [workspace_ns, data_ns] = BestOfRounds(workspace_ours, workspace_peer);
  std::printf("%s workspace construction: ours %.1f ns, one pinocchio::Data %.1f ns, ratio %.3f\n",
              robot.c_str(), workspace_ns, data_ns, workspace_ns / data_ns);
  return 0;
}
