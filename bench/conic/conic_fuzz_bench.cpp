// Random small QPs through the conic solver, default settings: counts the
// outcomes and lists every problem that ends otherwise than its family
// should (strictly convex: Solved; unbounded: DualInfeasible), by seed, so
// that a failure can be replayed alone with its progress printed
// (bench_conic_fuzz 1 SEED --verbose). The problems are those of
// tests/cpp/conic/random_convex_qp.hpp.
//
// With --objective-scale S, P and q are multiplied by S, with --row-scale
// R, A and b by R (the same problems in other units of the objective or of
// the rows).
//
// Run: build/bin/bench_conic_fuzz [COUNT (default 100000)] [FIRST_SEED (default 1)] [--verbose]
//      [--objective-scale S] [--row-scale R] [--family {convex,unbounded}]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "random_convex_qp.hpp"
#include "vantrel/conisol/conisol.hpp"

namespace cs = vantrel::conisol;
using cs::testing::Problem;

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  cs::Settings settings = cs::DefaultSettings();
  double objective_scale = 1.0;
  double row_scale = 1.0;
  bool unbounded = false;
  for (int k = 3; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--verbose") settings.verbose = true;
    if (arg == "--objective-scale" && k + 1 < argc) objective_scale = std::strtod(argv[++k], nullptr);
    if (arg == "--row-scale" && k + 1 < argc) row_scale = std::strtod(argv[++k], nullptr);
    if (arg == "--family" && k + 1 < argc) unbounded = std::string(argv[++k]) == "unbounded";
  }
  const cs::Status expected = unbounded ? cs::Status::kDualInfeasible : cs::Status::kSolved;
  std::map<std::string, std::uint64_t> outcomes;
  std::vector<std::pair<std::uint64_t, std::string>> failures;
  std::uint64_t total_iterations = 0;
  std::uint32_t most_iterations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    Problem problem = unbounded ? cs::testing::RandomUnboundedProblem(seed) : cs::testing::RandomProblem(seed);
    for (double& v : problem.p_val) v *= objective_scale;
    for (double& v : problem.q) v *= objective_scale;
    for (double& v : problem.a_val) v *= row_scale;
    for (double& v : problem.b) v *= row_scale;
    cs::SolverHandle solver = cs::testing::CreateSolverOf(problem, settings);
    if (!solver) {
      ++outcomes["CreateFailed"];
      failures.emplace_back(seed, "CreateFailed");
      continue;
    }
    cs::Solve(*solver);
    const cs::Solution solution = cs::ReadSolution(*solver);
    const std::string name = cs::StatusName(solution.status);
    ++outcomes[name];
    total_iterations += solution.iterations;
    most_iterations = std::max(most_iterations, solution.iterations);
    if (solution.status != expected) failures.emplace_back(seed, name);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("random %s QPs: %llu (seeds %llu..%llu, objective times %g, rows times %g), %.2f s, "
              "mean iterations %.2f, most %u\n",
              unbounded ? "unbounded" : "strictly convex", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + count - 1),
              objective_scale, row_scale, seconds,
              count ? static_cast<double>(total_iterations) / static_cast<double>(count) : 0.0, most_iterations);
  for (const auto& [name, number] : outcomes) std::printf("  %s: %llu\n", name.c_str(), static_cast<unsigned long long>(number));
  for (const auto& [seed, name] : failures) std::printf("  seed %llu: %s\n", static_cast<unsigned long long>(seed), name.c_str());
  return 0;
}
