// What an extra position cost adds to a fixed-grid trajectory QP: a 6-joint
// rest-to-rest move at 4 ms over N = 100, 250 and 500 samples, without and
// with a velocity box, planned without a cost, with one diagonal cost (a pull
// towards a posture) and with one per-joint tridiagonal cost (a smoothness
// term on the positions of each joint, coupling neighbouring samples).
// Then, at N = 500 and 1000 without a box, the costs whose convexity is
// decided per coupled block: a Cartesian via point (a 6x6 block coupling the
// joints of one sample), the same block at every sample, and a per-joint
// chain whose smallest eigenvalue lies within a few tau of the threshold -tau
// (at -0.75 tau: accepted, and close enough to need more than a glance).
//
// Run: build/bin/bench_trajectory_qp_position_cost [--repeat K]
//
// Each plan is a whole PlanTrajectoryQp call without a workspace (checks,
// assembly, solver set-up and solve), the median of K calls. One line per
// plan: its time and its ratio to the same plan without the cost.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../common/figures.hpp"
#include "vantrel/util/trajopt/trajectory_qp.hpp"

namespace trajopt = vantrel::util::trajopt;
namespace timing = vantrel::util::timing;

namespace {

constexpr int kJoints = 6;
constexpr double kDt = 0.004;

using Triplets = std::vector<Eigen::Triplet<double, int>>;

trajopt::TrajectoryQpRequest RestToRest(int samples, bool velocity_box) {
  trajopt::TrajectoryQpRequest request;
  request.N = static_cast<std::uint64_t>(samples);
  request.dt = kDt;
  request.q0 = Eigen::VectorXd::LinSpaced(kJoints, -0.4, 0.3);
  request.q1 = Eigen::VectorXd::LinSpaced(kJoints, 0.8, -0.5);
  request.qd0 = Eigen::VectorXd::Zero(kJoints);
  request.qd1 = Eigen::VectorXd::Zero(kJoints);
  if (velocity_box) {
    // Tight enough to be active on the shortest grid.
    request.limits = timing::JointStateLimits(
        std::nullopt,
        timing::JointStateBox(Eigen::VectorXd::Constant(kJoints, -4.0), Eigen::VectorXd::Constant(kJoints, 4.0)),
        std::nullopt, std::nullopt);
  }
  return request;
}

trajopt::TrajectoryQpPositionCost CostFrom(const Triplets& entries, int positions, Eigen::VectorXd linear,
                                           const char* name) {
  trajopt::TrajectoryQpPositionCost cost;
  cost.quadratic_matrix.resize(positions, positions);
  cost.quadratic_matrix.setFromTriplets(entries.begin(), entries.end());
  cost.linear_vector = std::move(linear);
  cost.name = name;
  return cost;
}

// w (p - posture)^2 summed over every sample and joint.
trajopt::TrajectoryQpPositionCost PostureCost(int samples) {
  const int positions = samples * kJoints;
  Triplets entries;
  Eigen::VectorXd linear(positions);
  for (int k = 0; k < samples; ++k) {
    for (int j = 0; j < kJoints; ++j) {
      const int e = k * kJoints + j;
      const double weight = 0.5 + 0.1 * j;
      entries.emplace_back(e, e, 2.0 * weight);
      linear[e] = -2.0 * weight * 0.1 * (j - 2.5);
    }
  }
  return CostFrom(entries, positions, linear, "posture");
}

// w (p[k+1][j] - p[k][j])^2 summed over the samples of every joint: a
// tridiagonal block per joint once the positions are ordered joint by joint.
trajopt::TrajectoryQpPositionCost SmoothnessCost(int samples) {
  const int positions = samples * kJoints;
  Triplets entries;
  for (int k = 0; k + 1 < samples; ++k) {
    for (int j = 0; j < kJoints; ++j) {
      const int a = k * kJoints + j;
      const int b = (k + 1) * kJoints + j;
      const double weight = 2.0 * (1.0 + 0.2 * j);
      entries.emplace_back(a, a, weight);
      entries.emplace_back(b, b, weight);
      entries.emplace_back(a, b, -weight);
      entries.emplace_back(b, a, -weight);
    }
  }
  return CostFrom(entries, positions, Eigen::VectorXd::Zero(positions), "smoothness");
}

// w |J (p[k] - target)|^2 at sample k, J a 3x6 position Jacobian: the 6x6
// block 2 w J'J coupling the joints of one sample, semidefinite of rank 3.
void AddViaPoint(Triplets& entries, int sample) {
  Eigen::Matrix<double, 3, kJoints> jacobian;
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < kJoints; ++j) {
      jacobian(r, j) = 0.3 * std::cos(1.0 + r + 2.0 * j) + (r == j % 3 ? 0.5 : 0.0);
    }
  }
  const Eigen::Matrix<double, kJoints, kJoints> block = 2.0 * 40.0 * jacobian.transpose() * jacobian;
  for (int a = 0; a < kJoints; ++a) {
    for (int b = 0; b < kJoints; ++b) {
      entries.emplace_back(sample * kJoints + a, sample * kJoints + b, block(a, b));
    }
  }
}

trajopt::TrajectoryQpPositionCost ViaPointCost(int samples, bool every_sample) {
  const int positions = samples * kJoints;
  Triplets entries;
  for (int k = every_sample ? 0 : samples / 2; k <= (every_sample ? samples - 1 : samples / 2); ++k) {
    AddViaPoint(entries, k);
  }
  return CostFrom(entries, positions, Eigen::VectorXd::Zero(positions), every_sample ? "via every sample" : "via");
}

// The smoothness cost with every diagonal entry lowered by 0.75 tau: each
// joint's chain has its smallest eigenvalue at about -0.75 tau.
trajopt::TrajectoryQpPositionCost GuardBandChainCost(int samples) {
  trajopt::TrajectoryQpPositionCost cost = SmoothnessCost(samples);
  double largest = 0.0;
  for (int k = 0; k < cost.quadratic_matrix.nonZeros(); ++k) {
    largest = std::max(largest, std::abs(cost.quadratic_matrix.valuePtr()[k]));
  }
  const double tau = std::max(cost.quadratic_matrix.rows() * std::ldexp(1.0, -52) * largest, 1e-9);
  for (int e = 0; e < cost.quadratic_matrix.rows(); ++e) {
    cost.quadratic_matrix.coeffRef(e, e) -= 0.75 * tau;
  }
  cost.name = "guard band chain";
  return cost;
}

double MedianPlanSeconds(const trajopt::TrajectoryQpRequest& request, int repeat, bool& solved) {
  std::vector<double> seconds;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto [trajectory, report] = trajopt::PlanTrajectoryQp(request, nullptr);
    seconds.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        1e9);
    solved = solved && (report.is_optimal || report.is_optimal_inaccurate);
  }
  return bench::Median(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  bool solved = true;
  // One untimed plan first, so that no figure carries the process's first
  // touches of the allocator and the code.
  MedianPlanSeconds(RestToRest(100, false), 1, solved);
  std::printf("trajectory QP with an extra position cost, 6 joints at 4 ms, median of %d plans without a "
              "workspace\n",
              repeat);
  for (const bool velocity_box : {false, true}) {
    for (const int samples : {100, 250, 500}) {
      const trajopt::TrajectoryQpRequest plain = RestToRest(samples, velocity_box);
      const double plain_s = MedianPlanSeconds(plain, repeat, solved);
      const std::string label =
          "N=" + std::to_string(samples) + (velocity_box ? ", velocity box" : ", no box");
      std::printf("%s, no cost: %.3f ms per plan (1.00x)\n", label.c_str(), plain_s * 1e3);
      for (const bool tridiagonal : {false, true}) {
        trajopt::TrajectoryQpRequest request = plain;
        request.additional_position_costs.push_back(tridiagonal ? SmoothnessCost(samples) : PostureCost(samples));
        const double cost_s = MedianPlanSeconds(request, repeat, solved);
        std::printf("%s, %s cost: %.3f ms per plan (%.2fx the plan without the cost)\n", label.c_str(),
                    tridiagonal ? "per-joint tridiagonal" : "diagonal", cost_s * 1e3, cost_s / plain_s);
      }
    }
  }
  std::printf("costs decided per coupled block, no box\n");
  for (const int samples : {500, 1000}) {
    const trajopt::TrajectoryQpRequest plain = RestToRest(samples, false);
    const double plain_s = MedianPlanSeconds(plain, repeat, solved);
    const std::string label = "N=" + std::to_string(samples);
    std::printf("%s, no cost: %.3f ms per plan (1.00x)\n", label.c_str(), plain_s * 1e3);
    const std::pair<const char*, trajopt::TrajectoryQpPositionCost> costs[] = {
        {"6x6 via-point block at one sample", ViaPointCost(samples, false)},
        {"6x6 block at every sample", ViaPointCost(samples, true)},
        {"per-joint chain at -0.75 tau", GuardBandChainCost(samples)},
    };
    for (const auto& [name, cost] : costs) {
      trajopt::TrajectoryQpRequest request = plain;
      request.additional_position_costs.push_back(cost);
      const double cost_s = MedianPlanSeconds(request, repeat, solved);
      std::printf("%s, %s: %.3f ms per plan (%.2fx the plan without the cost)\n", label.c_str(), name,
                  cost_s * 1e3, cost_s / plain_s);
    }
  }
  if (!solved) {
    std::printf("NOT EVERY PLAN WAS SOLVED\n");
  }
  return solved ? 0 : 1;
}
