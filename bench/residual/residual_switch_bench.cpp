// Plans the residual switch of a six-joint stop at 4 ms and prints one line
// per figure: the attempts, the time per plan (a new planner each time, cold:
// no sparsity analysis of an earlier plan left in the solver's cache; and one
// planner planning again, warm: its live solver updated in place), and how
// much of the move the plan leaves before the switch starts. Two settings:
// the default switch limits and budget ("default"), and velocity,
// acceleration and jerk boxes with a terminal residual bound of 1 mrad
// ("bounded").
//
// Usage: bench_residual_switch [--repeat K] [--write-conic DIR]
//
// --write-conic writes, for every candidate duration a plan solved, the conic
// data exactly as the planner hands it to the solver
// (DIR/<setting>_candidate_<duration>.txt) and the candidate's own timings
// (DIR/<setting>_ours.txt: duration, candidate time s, solver call time s,
// both nan for a solve that failed, median plan time s), so that a script can
// give the same programs to a peer solver
// (bench/residual_switch_vs_clarabel.py).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/conic_export.hpp"
#include "../common/figures.hpp"
#include "../common/solver_analyses.hpp"
#include "explicit_modal_switch_internals.hpp"
#include "residual/residual_switch_search.hpp"
#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"
#include "vantrel/control/shaper/residual_switch_planner.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"

namespace {

namespace shaper = vantrel::control::shaper;
using vantrel::util::timing::JointTrajectory;
using vantrel::util::timing::RowMajorMatrix;

constexpr double kTs = 0.004;
constexpr int kJoints = 6;
// Joint speeds of an arm cruising near its limits, and one lightly damped mode
// per joint.
const double kSpeedsRadS[kJoints] = {1.2, -0.9, 1.5, -2.0, 2.4, -3.0};
const double kModeHz[kJoints] = {3.0, 3.5, 4.0, 5.0, 6.0, 7.0};
constexpr double kDamping = 0.04;

// Rest, a raised-cosine speed-up (0.25 s), a cruise (0.3 s), a linear speed
// ramp down to rest (0.3 s), then rest (0.5 s).
RowMajorMatrix StopCommand() {
  std::vector<double> profile{0.0};
  for (int k = 1; k <= 62; ++k) profile.push_back(0.5 - 0.5 * std::cos(M_PI * k / 62.0));
  for (int k = 0; k < 75; ++k) profile.push_back(1.0);
  for (int k = 1; k <= 75; ++k) profile.push_back(1.0 - k / 75.0);
  for (int k = 0; k < 125; ++k) profile.push_back(0.0);
  RowMajorMatrix positions(static_cast<Eigen::Index>(profile.size()), kJoints);
  for (int j = 0; j < kJoints; ++j) {
    double position = 0.0;
    for (std::size_t k = 0; k < profile.size(); ++k) {
      position += profile[k] * kSpeedsRadS[j] * kTs;
      positions(static_cast<Eigen::Index>(k), j) = position;
    }
  }
  return positions;
}

RowMajorMatrix Mode(int joint) {
  RowMajorMatrix mode(1, 2);
  mode << 2.0 * M_PI * kModeHz[joint], kDamping;
  return mode;
}

double Seconds(std::chrono::steady_clock::duration duration) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()) / 1e9;
}

// The request the aligned-tail window generation builds for this stop. The
// weight of the shaped branch starts to rise `transition_margin_s` before the
// deceleration (with no margin there is no room for a switch at all).
shaper::ResidualSwitchRequest StopRequest(const shaper::ResidualSwitchLimits& limits,
                                          double transition_margin_s) {
  const RowMajorMatrix raw_positions = StopCommand();
  const Eigen::Index rows = raw_positions.rows();
  // Each joint shaped with its own mode; the shaped branch runs on while its
  // delay lasts.
  const Eigen::Index extra = 60;
  RowMajorMatrix shaped_positions(rows + extra, kJoints);
  for (int j = 0; j < kJoints; ++j) {
    Eigen::VectorXd input(rows + extra);
    input.head(rows) = raw_positions.col(j);
    input.tail(extra).setConstant(raw_positions(rows - 1, j));
    vantrel::control::runtime::BaseShaper shaper_axis(kTs, std::nullopt);
    shaped_positions.col(j) = shaper_axis.ShapeTrajectory(input, Mode(j), true).values;
  }
  const JointTrajectory raw(raw_positions, std::nullopt, std::nullopt, std::nullopt, kTs);
  const JointTrajectory shaped(shaped_positions, std::nullopt, std::nullopt, std::nullopt, kTs);

  const shaper::ResidualAlignmentOrchestrator orchestrator(kTs, kJoints, kJoints,
                                                           shaper::ResidualPathScope::ALL_JOINTS, false);
  const auto target =
      orchestrator.DetectTarget(raw.velocities(), raw.accelerations(), transition_margin_s, limits, true);
  const auto advance = shaper::FindAlignmentAdvance(
      shaper::JointPathCoordinate(raw.positions), shaper::JointPathCoordinate(shaped.positions), shaped.time,
      raw.time, target->transition_start_index);
  Eigen::Index stop = 0;
  while (stop < rows && raw.time(stop) <= raw.time(rows - 1) - *advance + 1e-12) ++stop;

  shaper::ResidualSwitchRequest request{
      .raw_trajectory = raw,
      .shaped_trajectory = shaped,
      .attach_index = target->target_index,
      .latest_start_index = target->transition_start_index,
      .earliest_start_index = target->switch_earliest_start_index,
      .advance_s = *advance,
      .shaping_weight = 1.0,
      .search_resolution_samples =
          std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(limits.search_resolution_s / kTs))),
      .max_qp_attempts = limits.max_qp_attempts,
      .tracking_weight = limits.tracking_weight,
      .acceleration_weight = limits.acceleration_weight,
      .jerk_weight = limits.jerk_weight,
      .max_extra_duration_fraction = limits.max_extra_duration_fraction,
      .raw_command_duration_s = raw.time(rows - 1) - raw.time(0),
      .output_stop_index = static_cast<std::uint64_t>(stop),
      .modal_config = limits.modal_config,
      .search_policy = limits.search_policy,
  };
  for (int j = 0; j < kJoints; ++j) request.modal_params_by_axis.push_back(Mode(j));
  auto box = [](const std::optional<std::vector<double>>& bound) -> std::optional<vantrel::util::timing::JointStateBox> {
    if (!bound) return std::nullopt;
    const Eigen::Map<const Eigen::VectorXd> upper(bound->data(), static_cast<Eigen::Index>(bound->size()));
    return vantrel::util::timing::JointStateBox(-upper, upper);
  };
  request.state_limits = vantrel::util::timing::JointStateLimits(
      std::nullopt, box(limits.max_velocity_rad_s), box(limits.max_acceleration_rad_s2), box(limits.max_jerk_rad_s3));
  // The planner only reads the trajectories; fill their derivatives once.
  static_cast<void>(request.raw_trajectory.accelerations());
  static_cast<void>(request.shaped_trajectory.accelerations());
  return request;
}

// The candidate's conic program exactly as the planner's solve assembles it,
// with the solver settings it uses.
void WriteCandidate(const shaper::ResidualSwitchRequest& request, std::uint64_t duration, const std::string& path) {
  const auto modal = shaper::detail::CandidateModalSwitchRequest(request, request.shaping_weight, kTs, duration);
  const double frequency_hz = request.modal_config->ResolveOptimizationFrequencyHz(kTs);
  const auto coarse = shaper::detail::BuildCoarseModalSwitchRequest(modal, frequency_hz);
  const auto problem = shaper::detail::AssembleExplicitModalSwitchConicProblem(coarse.request, coarse.coarse_grid);
  std::ofstream out(path);
  bench::WriteConicProgram(out, problem.p_upper, problem.linear, problem.constraints, problem.rhs, problem.cones);
  bench::WriteSolverSettings(out, problem.settings);
}

void Measure(const std::string& setting, const shaper::ResidualSwitchLimits& limits, double transition_margin_s,
             int repeat, const std::string& conic_dir) {
  const shaper::ResidualSwitchRequest request = StopRequest(limits, transition_margin_s);
  std::vector<double> cold_s;
  std::vector<double> warm_s;
  std::optional<shaper::ResidualSwitchPlanResult> result;
  for (int r = 0; r < repeat; ++r) {
    bench::ForgetSolverAnalyses();
    const auto start = std::chrono::steady_clock::now();
    shaper::ResidualSwitchPlanner planner(kTs);
    result.emplace(planner.Plan(request));
    cold_s.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  shaper::ResidualSwitchPlanner planner(kTs);
  planner.Plan(request);
  std::uint64_t hits = 0;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto again = planner.Plan(request);
    warm_s.push_back(Seconds(std::chrono::steady_clock::now() - start));
    hits = *again.diagnostics.selected_candidate->solver_cache_hits;
  }

  const auto& diagnostics = result->diagnostics;
  const auto& selected = *diagnostics.selected_candidate;
  std::string tried;
  for (std::uint64_t d : diagnostics.attempted_duration_samples) {
    if (!tried.empty()) tried += ',';
    tried += std::to_string(d);
  }
  const double deadline_s = kTs * static_cast<double>(result->solution.start_index);
  double peak_residual = 0.0;
  for (const auto& [axis, peak] : *selected.terminal_peak_residual_by_axis_rad) peak_residual = std::max(peak_residual, peak);
  const char* name = setting.c_str();
  std::printf("%s: six-joint stop at 4 ms, %lld samples, attach sample %llu, switch may start at samples %llu to %llu\n",
              name, static_cast<long long>(request.raw_trajectory.positions.rows()),
              static_cast<unsigned long long>(request.attach_index),
              static_cast<unsigned long long>(request.earliest_start_index),
              static_cast<unsigned long long>(request.latest_start_index));
  std::printf("%s: attempts per plan %llu (durations %s samples), selected %llu samples, QP %llu variables x %llu rows, "
              "peak terminal residual %.2e rad\n",
              name, static_cast<unsigned long long>(diagnostics.attempts), tried.c_str(),
              static_cast<unsigned long long>(selected.duration_samples),
              static_cast<unsigned long long>(*selected.qp_variable_count),
              static_cast<unsigned long long>(*selected.qp_constraint_count), peak_residual);
  std::printf("%s: time per plan, new planner, cold: median %.3f ms, best %.3f ms\n", name,
              bench::Median(cold_s) * 1e3, *std::min_element(cold_s.begin(), cold_s.end()) * 1e3);
  std::printf("%s: time per plan, same planner again, warm (solver cache hits %llu): median %.3f ms, best %.3f ms\n",
              name, static_cast<unsigned long long>(hits), bench::Median(warm_s) * 1e3,
              *std::min_element(warm_s.begin(), warm_s.end()) * 1e3);
  std::printf("%s: the switch starts at sample %llu, %.1f ms into the move; the median plan takes %.1f %% of that\n",
              name, static_cast<unsigned long long>(result->solution.start_index), deadline_s * 1e3,
              100.0 * bench::Median(cold_s) / deadline_s);

  if (!conic_dir.empty()) {
    std::ofstream ours(conic_dir + "/" + setting + "_ours.txt");
    ours.precision(17);
    // Every solved duration, also those whose solve failed (their times are
    // unknown: nan).
    for (std::uint64_t duration : diagnostics.attempted_duration_samples) {
      double candidate_s = std::nan("");
      double solver_s = std::nan("");
      for (const auto& candidate : diagnostics.candidates) {
        if (candidate.duration_samples == duration) {
          candidate_s = *candidate.planning_time_s;
          solver_s = *candidate.solve_time_s;
        }
      }
      ours << duration << " " << candidate_s << " " << solver_s << " " << bench::Median(cold_s) << "\n";
      WriteCandidate(request, duration,
                     conic_dir + "/" + setting + "_candidate_" + std::to_string(duration) + ".txt");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 20;
  std::string conic_dir;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--write-conic") == 0) conic_dir = argv[i + 1];
  }
  Measure("default", shaper::ResidualSwitchLimits{}, 0.1, repeat, conic_dir);
  shaper::ResidualSwitchLimits bounded;
  bounded.max_velocity_rad_s = std::vector<double>(kJoints, 3.2);
  bounded.max_acceleration_rad_s2 = std::vector<double>(kJoints, 25.0);
  bounded.max_jerk_rad_s3 = std::vector<double>(kJoints, 800.0);
  bounded.modal_config->max_terminal_residual_rad = 1e-3;
  Measure("bounded", bounded, 0.2, repeat, conic_dir);
  return 0;
}
