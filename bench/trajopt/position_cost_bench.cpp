// What an extra position cost adds to a fixed-grid trajectory QP: a 6-joint
// rest-to-rest move at 4 ms over N = 100, 250 and 500 samples, without and
// with a velocity box, planned without a cost, with one diagonal cost (a pull
// towards a posture) and with one per-joint tridiagonal cost (a smoothness
// term on the positions of each joint, coupling neighbouring samples).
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
  if (!solved) {
    std::printf("NOT EVERY PLAN WAS SOLVED\n");
  }
  return solved ? 0 : 1;
}
