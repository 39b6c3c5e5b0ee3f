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
// Last, the convexity check alone on one block of 1500 to 3000 positions
// that couples positions far apart in index: a random sparse pattern (about
// six couplings a position, random weights, at two scales) and a full block,
// clearly positive definite, exactly semidefinite or indefinite.
//
// Run: build/bin/bench_trajectory_qp_position_cost [--repeat K] [--sizes n ...]
//
// Each plan is a whole PlanTrajectoryQp call without a workspace (checks,
// assembly, solver set-up and solve), the median of K calls. One line per
// plan: its time and its ratio to the same plan without the cost. Each check
// is the median of K checks; its peer is one dense self-adjoint eigen-solve
// of the same block (eigenvalues only), the check's cost without a sparse
// or exact shortcut.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>

#include "../common/figures.hpp"
#include "trajectory_qp_problem.hpp"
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

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1e9;
}

using CostMatrix = trajopt::TrajectoryQpPositionCost::SparseMatrix;

// One block to check, and the seconds of a dense eigen-solve of it.
struct CheckedBlock {
  CostMatrix quadratic;
  double eigen_solve_s = 0.0;
};

// A random pattern over n positions (a path through them in random order,
// so that they form one block, and about two more couplings a position)
// with weights uniform in [-weight, weight], its diagonal shifted so that
// its smallest eigenvalue is `smallest`; the shift comes from the dense
// eigen-solve that is the peer.
CheckedBlock RandomGraph(int n, double weight, double smallest) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> position(0, n - 1);
  std::uniform_real_distribution<double> value(-weight, weight);
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  Triplets entries;
  auto couple = [&](int a, int b) {
    const double v = value(random);
    entries.emplace_back(a, b, v);
    entries.emplace_back(b, a, v);
  };
  for (int i = 0; i + 1 < n; ++i) couple(order[i], order[i + 1]);
  for (int e = 0; e < 2 * n; ++e) {
    const int a = position(random);
    const int b = position(random);
    if (a != b) couple(a, b);
  }
  CheckedBlock block;
  block.quadratic.resize(n, n);
  block.quadratic.setFromTriplets(entries.begin(), entries.end());
  const Eigen::MatrixXd dense(block.quadratic);
  const auto start = std::chrono::steady_clock::now();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(dense, Eigen::EigenvaluesOnly);
  block.eigen_solve_s = SecondsSince(start);
  const double shift = smallest - eigen.eigenvalues().minCoeff();
  for (int e = 0; e < n; ++e) block.quadratic.coeffRef(e, e) += shift;
  block.quadratic.makeCompressed();
  return block;
}

// B'B / n + shift I for a dense B of n / 2 rows with entries uniform in
// [-1, 1]: every position coupled to every other, smallest eigenvalue
// `shift` (B'B is singular).
CheckedBlock FullBlock(int n, double shift) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  Eigen::MatrixXd b(n / 2, n);
  for (Eigen::Index i = 0; i < b.size(); ++i) b.data()[i] = value(random);
  Eigen::MatrixXd dense = b.transpose() * b / n;
  dense.diagonal().array() += shift;
  CheckedBlock block;
  block.quadratic = dense.sparseView();
  const auto start = std::chrono::steady_clock::now();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(dense, Eigen::EigenvaluesOnly);
  block.eigen_solve_s = SecondsSince(start);
  return block;
}

// `decided` turns false when a check does not decide as `refused` says.
double MedianCheckSeconds(const CostMatrix& quadratic, bool refused, int repeat, bool& decided) {
  std::vector<double> seconds;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    bool refused_here = false;
    try {
      trajopt::detail::CheckPositionCostMatrix(quadratic, quadratic.rows());
    } catch (const std::invalid_argument&) {
      refused_here = true;
    }
    seconds.push_back(SecondsSince(start));
    decided = decided && refused_here == refused;
  }
  return bench::Median(seconds);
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
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--sizes") == 0) {
      while (i + 1 < argc && argv[i + 1][0] != '-') sizes.push_back(std::max(4, std::atoi(argv[++i])));
    }
  }
  if (sizes.empty()) sizes = {1500, 2000, 2500, 3000};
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
  std::printf("convexity check alone, one block, median of %d checks; peer: one dense eigen-solve of the block\n",
              repeat);
  bool decided = true;
  for (const int n : sizes) {
    // The indefinite ones keep a positive diagonal, so that only the
    // eigen-solve refuses them, after a factorisation that fails.
    const std::tuple<std::string, CheckedBlock, bool> blocks[] = {
        {"random sparse pattern, weights +-1, smallest eigenvalue 1", RandomGraph(n, 1.0, 1.0), false},
        {"random sparse pattern, weights +-1e-3, smallest eigenvalue 1e-3", RandomGraph(n, 1e-3, 1e-3), false},
        {"random sparse pattern, weights +-1, smallest eigenvalue -1", RandomGraph(n, 1.0, -1.0), true},
        {"full block, smallest eigenvalue 1", FullBlock(n, 1.0), false},
        {"full block, semidefinite", FullBlock(n, 0.0), false},
        {"full block, smallest eigenvalue -0.01", FullBlock(n, -0.01), true},
    };
    for (const auto& [name, block, refused] : blocks) {
      const double check_s = MedianCheckSeconds(block.quadratic, refused, repeat, decided);
      std::printf("%d positions, %s: %.4f s per check, eigen-solve %.4f s (%.3fx the eigen-solve)\n", n,
                  name.c_str(), check_s, block.eigen_solve_s, check_s / block.eigen_solve_s);
    }
  }
  if (!solved) {
    std::printf("NOT EVERY PLAN WAS SOLVED\n");
  }
  if (!decided) {
    std::printf("NOT EVERY BLOCK WAS DECIDED AS BUILT\n");
  }
  return solved && decided ? 0 : 1;
}
