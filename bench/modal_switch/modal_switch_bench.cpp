// Time per explicit modal-switch solve for a 1 s switch window of a 6-axis arm
// sampled at 1 kHz, two modes per axis, optimised on a 250 Hz grid and
// checked again at the native rate.
//
// Both forms carry joint-state boxes and a terminal residual bound. The
// residual-switch planner's form predicts the modal states after the window
// and reuses one workspace across solves; the Python functions' form keeps
// those states as variables and solves without a workspace.
//
// Run: build/bin/bench_modal_switch [--repeat K] [--export DIR]
//
// --export writes the conic program of each form (exactly as the solver gets
// it) to DIR/<form>.qp in the format of tests/cpp/conic/conic_qp_tool.cpp, so
// that bench/modal_switch_vs_clarabel.py can solve the same data with
// clarabel.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../common/conic_export.hpp"
#include "explicit_modal_switch_internals.hpp"
#include "vantrel/control/shaper/explicit_modal_switch.hpp"

namespace {

using vantrel::control::shaper::ExplicitModalSwitchRequest;
using vantrel::control::shaper::ModalMatrix;
using vantrel::control::shaper::ModalSwitchWorkspace;
using vantrel::control::shaper::ResampledExplicitModalSwitchOptimizationResult;
using vantrel::util::timing::JointStateBox;
using vantrel::util::timing::JointStateLimits;
using vantrel::util::timing::JointTrajectory;
using vantrel::util::timing::RowMajorMatrix;
using Clock = std::chrono::steady_clock;

constexpr int kAxes = 6;
constexpr double kNativePeriod = 0.001;
constexpr double kWindow = 1.0;
constexpr double kOptimizationHz = 250.0;

Eigen::VectorXd Instants(double first, int count) {
  Eigen::VectorXd time(count);
  for (int i = 0; i < count; ++i) time[i] = first + i * kNativePeriod;
  return time;
}

// The shaped command being handed over: each joint still moving at the start
// of the window, settling onto its target by the end, with a short tail.
ExplicitModalSwitchRequest BenchRequest(bool planner_form) {
  const int n = static_cast<int>(std::lround(kWindow / kNativePeriod)) + 1;
  const int history = 200;
  const int tail = 20;
  const double start = 12.5;
  RowMajorMatrix p(n, kAxes), v(n, kAxes), a(n, kAxes);
  for (int i = 0; i < n; ++i) {
    const double s = static_cast<double>(i) / (n - 1);
    for (int j = 0; j < kAxes; ++j) {
      const double amplitude = 0.4 + 0.1 * j;
      const double w = M_PI / 2 / kWindow;
      p(i, j) = amplitude * std::sin(w * kWindow * s);
      v(i, j) = amplitude * w * std::cos(w * kWindow * s);
      a(i, j) = -amplitude * w * w * std::sin(w * kWindow * s);
    }
  }
  RowMajorMatrix h(history, kAxes);
  for (int i = 0; i < history; ++i) {
    const double t = (i - history) * kNativePeriod;
    for (int j = 0; j < kAxes; ++j) h(i, j) = (0.4 + 0.1 * j) * (M_PI / 2) * t;
  }
  RowMajorMatrix tail_positions(tail, kAxes);
  tail_positions.rowwise() = p.row(n - 1);
  ExplicitModalSwitchRequest request{
      JointTrajectory(p, v, a, Instants(start, n)),
      JointTrajectory(h, std::nullopt, std::nullopt, Instants(start - history * kNativePeriod, history)),
      JointTrajectory(tail_positions, std::nullopt, std::nullopt, Instants(start + n * kNativePeriod, tail)),
      JointStateLimits(),
      {},
      0.5,
      1e5,
      1.0,
      0.01,
      0.0,
      std::nullopt,
      planner_form,
  };
  for (int j = 0; j < kAxes; ++j) {
    ModalMatrix modes(2, 2);
    modes << 2 * M_PI * (2.5 + 0.4 * j), 0.04, 2 * M_PI * (9.0 + j), 0.07;
    request.modes_rad_s_by_axis[static_cast<std::uint64_t>(j)] = modes;
  }
  const auto box = [](double bound) {
    return JointStateBox(Eigen::VectorXd::Constant(kAxes, -bound), Eigen::VectorXd::Constant(kAxes, bound));
  };
  request.limits = JointStateLimits(box(3.0), box(4.0), box(40.0), box(2000.0));
  request.max_terminal_residual_rad = std::vector<double>(kAxes, 1e-3);
  return request;
}

void Export(const ExplicitModalSwitchRequest& request, const std::string& path) {
  namespace detail = vantrel::control::shaper::detail;
  const detail::CoarseModalSwitchRequest coarse = detail::BuildCoarseModalSwitchRequest(request, kOptimizationHz);
  const detail::ModalSwitchConicProblem problem =
      detail::AssembleExplicitModalSwitchConicProblem(coarse.request, coarse.coarse_grid);
  std::ofstream out(path);
  bench::WriteConicProgram(out, problem.p_upper, problem.linear, problem.constraints, problem.rhs, problem.cones);
  bench::WriteSolverSettings(out, problem.settings);
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void Measure(const char* form, bool planner_form, int repeat) {
  const ExplicitModalSwitchRequest request = BenchRequest(planner_form);
  ModalSwitchWorkspace workspace;
  ModalSwitchWorkspace* used = planner_form ? &workspace : nullptr;
  double best_total = INFINITY;
  double best_qp = INFINITY;
  ResampledExplicitModalSwitchOptimizationResult result =
      vantrel::control::shaper::SolveResampledExplicitModalSwitchTrajectory(request, kOptimizationHz, used);
  for (int r = 0; r < repeat; ++r) {
    const Clock::time_point start = Clock::now();
    result = vantrel::control::shaper::SolveResampledExplicitModalSwitchTrajectory(request, kOptimizationHz, used);
    best_total = std::min(best_total, Seconds(start, Clock::now()));
    best_qp = std::min(best_qp, result.coarse_result.report.solve_time_s);
  }
  const auto& report = result.coarse_result.report;
  std::printf("%s: status %s, %llu variables, %llu rows, cache hit %s, max terminal residual %.3g rad, native "
              "constraints %s\n",
              form, report.status.c_str(), static_cast<unsigned long long>(report.variable_count),
              static_cast<unsigned long long>(report.constraint_count), report.solver_cache_hit ? "yes" : "no",
              result.max_terminal_residual_rad, result.NativeConstraintsSatisfied() ? "satisfied" : "violated");
  std::printf("%s: whole solve %.3f ms (best of %d)\n", form, best_total * 1e3, repeat);
  std::printf("%s: QP solve alone %.3f ms (best of %d)\n", form, best_qp * 1e3, repeat);
  std::printf("%s: assembly %.3f ms, conic conversion %.3f ms, reconstruction and validation %.3f ms\n", form,
              report.assembly_time_s * 1e3, report.conic_conversion_time_s * 1e3,
              result.reconstruction_and_validation_time_s * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  std::string export_dir;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--repeat" && k + 1 < argc) {
      repeat = std::max(1, std::stoi(argv[++k]));
    } else if (arg == "--export" && k + 1 < argc) {
      export_dir = argv[++k];
    }
  }
  if (!export_dir.empty()) {
    Export(BenchRequest(true), export_dir + "/planner.qp");
    Export(BenchRequest(false), export_dir + "/python.qp");
  }
  Measure("planner form (predicted post-switch states, workspace)", true, repeat);
  Measure("python form (post-switch states as variables, no workspace)", false, repeat);
  return 0;
}
