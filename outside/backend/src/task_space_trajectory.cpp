// Task-space commands: the tool path is shaped in task space (x, y, z share
// one impulse), orientations follow the shaped path, and the joint solution
// comes from inverse kinematics of the shaped path. The modes come from the
// robot's poses along the raw path, which a first inverse-kinematics pass
// finds.

#include <algorithm>
#include <string>
#include <variant>

#include "aligned_tail.hpp"
#include "backend_checks.hpp"
#include "backend_runtime.hpp"
#include "vantrel/control/runtime/task_space.hpp"
#include "vantrel/control/runtime/task_space_ik.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/control/window/validation.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/native/received_matrix.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace vantrel::control::shaper::backend {
namespace {

using checks::Require;
using runtime::RobotState;
using util::timing::SampleAlignedFirstDifference;

// The built-in solver: the damped least-squares inverse kinematics of the
// dynamics library with its usual settings, free of joint limits.
runtime::TaskSpaceIkOptions BuiltInIkOptions() {
  runtime::TaskSpaceIkOptions options;
  options.max_iterations = 200;
  options.tolerance = 1e-8;
  options.step_limit = 0.1;
  options.damping = 1e-3;
  return options;
}

bool Nondecreasing(const Eigen::VectorXd& values) {
  for (Eigen::Index k = 1; k < values.size(); ++k) {
    if (!(values[k] >= values[k - 1])) {
      return false;
    }
  }
  return true;
}

Eigen::VectorXd UniformTimes(Eigen::Index count, double sample_time_s) {
  Eigen::VectorXd time(count);
  for (Eigen::Index k = 0; k < count; ++k) {
    time[k] = static_cast<double>(k) * sample_time_s;
  }
  return time;
}

RowMajorMatrix StackRows(const RowMajorMatrix& base, const RowMajorMatrix& extra) {
  RowMajorMatrix stacked(base.rows() + extra.rows(), base.cols());
  stacked.topRows(base.rows()) = base;
  stacked.bottomRows(extra.rows()) = extra;
  return stacked;
}

// A row's forward difference reads the next row, its second difference the
// next two.
constexpr Eigen::Index kDifferencedRows = 2;

// The rows, the last one repeated until there are `rows` of them.
RowMajorMatrix HoldLastRow(const RowMajorMatrix& values, Eigen::Index rows) {
  RowMajorMatrix held(rows, values.cols());
  const Eigen::Index kept = std::min(rows, values.rows());
  held.topRows(kept) = values.topRows(kept);
  for (Eigen::Index k = kept; k < rows; ++k) {
    held.row(k) = values.row(values.rows() - 1);
  }
  return held;
}

// The built-in inverse kinematics stops on the first sample it cannot solve;
// a caller needs to know which path that was and what to change.
template <typename Solve>
auto SolvedOrNamed(const Solve& solve, const char* path, const char* advice) {
  try {
    return solve();
  } catch (const native::Error& error) {
    if (error.code != static_cast<std::int32_t>(native::ErrorCode::NotConverged)) {
      throw;
    }
    throw native::Error(native::ErrorCode::NotConverged,
                        std::string("the inverse kinematics cannot solve ") + path +
                            " into joints (" + error.what() + "): " + advice,
                        error.field, error.detail);
  }
}

void CheckTaskRequest(const TaskSpaceWindowRequest& request, std::uint64_t joints,
                      double sample_time_s) {
  const RowMajorMatrix& command = request.command;
  const bool shape_fits = command.rows() >= 1 && (command.cols() == 3 || command.cols() == 7);
  if (!shape_fits || !command.allFinite()) {
    throw native::InvalidArgumentError(
        "task command must be finite and shaped [N, 3] or [N, 7]; received " +
            native::ReceivedMatrixText(command, "command", shape_fits),
        std::string("command"));
  }
  checks::RequireJointVector(request.initial_joint_angles, joints, "initial_joint_angles");
  if (request.time_vector.has_value()) {
    Require(request.time_vector->size() == command.rows() && request.time_vector->allFinite() &&
                Nondecreasing(*request.time_vector),
            "task time_vector must hold one finite, nondecreasing time per sample", "time_vector");
    checks::RequireSampleSpacing(*request.time_vector, sample_time_s);
  }
  ValidateVibrationShapingWeight(request.vibration_shaping_weight);
  const auto& profile = request.vibration_shaping_weight_profile;
  if (profile.has_value()) {
    Require(profile->size() == command.rows() && profile->allFinite() &&
                profile->minCoeff() >= 0.0 && profile->maxCoeff() <= 1.0,
            "vibration_shaping_weight_profile must hold one weight in [0, 1] per sample",
            "vibration_shaping_weight_profile");
  }
  Require(checks::FiniteNonnegative(request.residual_transition_margin_s),
          "residual_transition_margin_s must be finite and nonnegative",
          "residual_transition_margin_s");
}

}  // namespace

window::TaskSpaceShapedTrajectory BackendRuntime::ProcessTaskSpaceTrajectory(
    const TaskSpaceWindowRequest& request) {
  runtime::BuiltInTaskSpaceIkSolver solver(context_->dynamics, context_->ik_workspace,
                                           BuiltInIkOptions());
  return TaskSpaceTrajectory(request, solver, true);
}

window::TaskSpaceShapedTrajectory BackendRuntime::ProcessTaskSpaceTrajectoryWithSolver(
    const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) {
  return TaskSpaceTrajectory(request, solver, true);
}

window::TaskSpaceShapedTrajectory BackendRuntime::TaskSpaceTrajectory(
    const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver,
    bool require_convergence) {
  CheckTaskRequest(request, configuration_.num_joints, configuration_.sample_time_s);
  if (request.reset_on_start) {
    Reset();
  }
  const double ts = configuration_.sample_time_s;
  const runtime::TaskSpaceCommand raw = runtime::NormalizeTaskSpaceCommand(request.command);
  const Eigen::Index samples = raw.positions_m.rows();
  // Shaping runs on the sample grid; the given instants only label the rows.
  const Eigen::VectorXd grid = UniformTimes(samples, ts);

  // The poses along the raw path carry the modes. Its joints are solved for
  // its orientations with rounding held, as the re-timed rows take them, so
  // that rounding on a held orientation moves neither the modes nor the
  // joints a hand-over is judged against.
  runtime::TaskSpaceCommand held = raw;
  if (held.orientations_xyzw.has_value()) {
    held.orientations_xyzw = runtime::HoldRoundingOrientationChanges(*held.orientations_xyzw);
  }
  const runtime::TaskSpaceIkPath raw_joints = SolvedOrNamed(
      [&] {
        return runtime::SolveTaskSpaceIkPath(held, request.initial_joint_angles, solver,
                                             require_convergence);
      },
      "the tool path",
      "pass a tool path the robot can reach, each sample solved from the joints of the one "
      "before and the first from initial_joint_angles, or an ik_solver that solves it");
  std::vector<RobotState> states;
  states.reserve(static_cast<std::size_t>(samples));
  for (Eigen::Index k = 0; k < samples; ++k) {
    states.push_back(RobotState{raw_joints.joint_positions_rad.row(k).transpose(), std::nullopt});
  }
  runtime::ModalInferenceService& modes = context_->task_space;
  modes.Reset();
  MatricesByAxis fixed;
  if (request.modal_inference_strategy == ModalInferenceStrategy::FIXED) {
    const RowMajorMatrix joint_velocity =
        SampleAlignedFirstDifference(raw_joints.joint_positions_rad, ts);
    fixed = FixedModalParams(
        modes, states, PathValues(joint_velocity),
        PathValues(SampleAlignedFirstDifference(joint_velocity, ts)));
  }
  const std::vector<std::vector<RowMajorMatrix>> axis_params =
      AxisParamsByRow(states, fixed, request.modal_inference_strategy, modes);
  // One impulse for the three task axes: the policy's shared modes, or for
  // per_axis every axis's operational modes together, bounded before the
  // impulse is built.
  std::vector<RowMajorMatrix> shared;
  shared.reserve(axis_params.size());
  const bool per_axis =
      configuration_.shared_impulse_policy == runtime::SharedImpulsePolicy::PER_AXIS;
  for (const auto& axes : axis_params) {
    shared.push_back(per_axis ? runtime::ModalInferenceService::CombineOperationalModes(axes).params
                              : modes.SharedParamsWithSourcesForAxes(axes).params);
    checks::RequireImpulseWithinBound(shared.back(), ts, "the shared impulse");
  }
  task_space_session_.ResetState();
  const runtime::SharedAxisShapedSequence shaped =
      task_space_session_.ShapeTrajectory(raw.positions_m, shared);
  const RowMajorMatrix raw_velocity = SampleAlignedFirstDifference(raw.positions_m, ts);
  const RowMajorMatrix raw_acceleration = SampleAlignedFirstDifference(raw_velocity, ts);

  ShapedRows path;
  Eigen::VectorXd path_grid;
  const double weight = request.vibration_shaping_weight;
  const auto& profile = request.vibration_shaping_weight_profile;
  std::optional<ResidualAlignmentTarget> target;
  const ResidualAlignmentOrchestrator orchestrator(
      ts, 3, 3, ResidualPathScope::ALL_JOINTS,
      configuration_.aligned_tail_require_zero_acceleration_region);
  if (request.residual_shaping_strategy.has_value() && !profile.has_value() && weight > 0.0) {
    target = orchestrator.DetectTarget(raw_velocity, raw_acceleration,
                                       request.residual_transition_margin_s, std::nullopt, true);
  }
  // The shaper's tail, also where the call leaves it out: its rows time the
  // tool's turns (execute, below), so that such a call returns the leading
  // rows of what the call with the tail returns. The session starts afresh
  // at every call, so finishing its stream here changes no later call.
  const runtime::SharedAxisShapedSequence tail =
      task_space_session_.Finalize(task_space_session_.delay_samples_by_axis()[0]);
  const Eigen::Index tail_rows = tail.values.rows();
  const Eigen::Index returned_tail_rows = request.finalize_tail ? tail_rows : 0;
  Eigen::VectorXd tail_grid(tail_rows);
  for (Eigen::Index k = 0; k < tail_rows; ++k) {
    tail_grid[k] = grid[samples - 1] + static_cast<double>(k + 1) * ts;
  }
  Eigen::VectorXd whole_grid(samples + returned_tail_rows);
  whole_grid << grid, tail_grid.head(returned_tail_rows);
  // The tool path with its orientations and the joints that execute it.
  // `past`: where the call leaves the shaper's tail out, the rows that tail
  // adds to `positions`, which time its turns; `arrive`: `positions` end at
  // rest on the goal, and the tool arrives at its last orientation there.
  struct Executed {
    std::optional<RowMajorMatrix> orientations;
    RowMajorMatrix joints;
  };
  const auto execute = [&](const RowMajorMatrix& positions, const Eigen::VectorXd& positions_grid,
                           const RowMajorMatrix& past, bool arrive) {
    const Eigen::Index rows = positions.rows();
    // The joints' differences on the last rows read the next two rows: where
    // the tail's rows go on past the rows returned, those two are solved as
    // well, as the call with the tail solves them, so that the rows returned
    // are its leading rows in their joint velocities and accelerations too.
    const Eigen::Index read = arrive ? 0 : std::min<Eigen::Index>(kDifferencedRows, past.rows());
    Executed executed;
    if (raw.orientations_xyzw.has_value()) {
      Eigen::VectorXd path_grid(rows + past.rows());
      path_grid.head(rows) = positions_grid;
      for (Eigen::Index k = 0; k < past.rows(); ++k) {
        path_grid[rows + k] = positions_grid[rows - 1] + static_cast<double>(k + 1) * ts;
      }
      executed.orientations = runtime::AlignOrientationsToTranslationPath(
          raw.positions_m, *raw.orientations_xyzw, grid, StackRows(positions, past), path_grid,
          runtime::ReturnedShapedRows{rows + read, arrive});
    }
    executed.joints = runtime::SolveTaskSpaceIkPath(
                          runtime::TaskSpaceCommand{StackRows(positions, past.topRows(read)),
                                                    executed.orientations},
                          request.initial_joint_angles, solver, require_convergence)
                          .joint_positions_rad;
    return executed;
  };
  // The plain-shaped path: the shaped path blended with the raw one along the
  // weights, the tail with the raw endpoint held; `past`, the positions of
  // the tail rows the call leaves out.
  struct PlainPath {
    ShapedRows rows;
    RowMajorMatrix past;
  };
  const auto plain_path = [&]() {
    std::variant<double, Eigen::VectorXd> weights = weight;
    double last_weight = weight;
    if (profile.has_value()) {
      weights = *profile;
      last_weight = (*profile)[samples - 1];
    }
    PlainPath path;
    ShapedRows& plain = path.rows;
    plain.positions = BlendArrays(raw.positions_m, shaped.values, weights);
    plain.velocities = BlendArrays(raw_velocity, shaped.velocities, weights);
    plain.accelerations = BlendArrays(raw_acceleration, shaped.accelerations, weights);
    if (profile.has_value()) {
      // A varying weight moves the blended path too.
      BlendDerivativeTerms terms(3, ts);
      for (Eigen::Index k = 0; k < samples; ++k) {
        terms.Push((*profile)[k], raw.positions_m.row(k).data(), shaped.values.row(k).data(),
                   plain.velocities.row(k).data(), plain.accelerations.row(k).data());
      }
    }
    path.past.resize(0, 3);
    if (tail_rows > 0) {
      const native::ShapedTrajectory held = BlendTailWithHeldRawEndpoint(
          raw.positions_m.row(samples - 1).transpose(),
          native::ShapedTrajectory{tail.values, tail.velocities, tail.accelerations, tail_grid},
          last_weight);
      const Eigen::Index left_out = tail_rows - returned_tail_rows;
      plain.positions = StackRows(plain.positions, held.positions.topRows(returned_tail_rows));
      plain.velocities = StackRows(plain.velocities, held.velocities.topRows(returned_tail_rows));
      plain.accelerations =
          StackRows(plain.accelerations, held.accelerations.topRows(returned_tail_rows));
      path.past = held.positions.bottomRows(left_out);
    }
    return path;
  };
  // A hand-over ends at rest on the goal, where the shaper's tail, left out,
  // would hold it: as many rows as the call with the tail returns past these.
  // That call's hand-over runs over the tail's rows, on a branch that has
  // arrived (without the tail a hand-over reaches the goal only where the
  // command rests at its end for the shaper's delay), so the row that holds
  // the last one here to end at rest is a row of that call's as well.
  const auto held_past = [&](const RowMajorMatrix& positions, bool held_one_more) {
    const Eigen::Index left_out = tail_rows - returned_tail_rows;
    RowMajorMatrix past(std::max<Eigen::Index>(left_out - (held_one_more ? 1 : 0), 0), 3);
    past.rowwise() = positions.row(positions.rows() - 1);
    return past;
  };

  std::optional<Executed> executed;
  RowMajorMatrix plain_past;
  std::optional<AlignedTailOutcome> outcome;
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
  if (target.has_value()) {
    ResidualAlignmentPlan plan;
    plan.raw_positions_rad = raw.positions_m;
    plan.raw_velocities_rad_s = raw_velocity;
    plan.raw_accelerations_rad_s2 = raw_acceleration;
    plan.time_s = grid;
    plan.raw_path_rad = JointPathCoordinate(raw.positions_m);
    plan.weight_profile = orchestrator.WeightProfile(
        static_cast<std::uint64_t>(samples), target->target_index, target->transition_start_index,
        weight);
    plan.transition_start_index = target->transition_start_index;
    plan.target_index = target->target_index;
    plan.shaping_weight = weight;
    plan.switch_earliest_start_index = target->switch_earliest_start_index;
    const ShapedRows whole{StackRows(shaped.values, tail.values.topRows(returned_tail_rows)),
                           StackRows(shaped.velocities, tail.velocities.topRows(returned_tail_rows)),
                           StackRows(shaped.accelerations,
                                     tail.accelerations.topRows(returned_tail_rows))};
    // The robot executes joints, not the tool path: a hand-over must keep the
    // rule on them as well, against the joints of the raw path and of the
    // plain-shaped one, solved once, when a candidate first keeps the rule on
    // the path. A path the inverse kinematics cannot solve cannot be judged,
    // so it cannot be handed over to: the raw path solved above stays, as for
    // any hand-over that fails.
    std::optional<RowMajorMatrix> plain_joints;
    std::optional<std::string> unsolved;
    AlignedTailRemedy unsolved_remedy = AlignedTailRemedy::INVERSE_KINEMATICS;
    const auto solved = [&](const RowMajorMatrix& positions, const Eigen::VectorXd& positions_grid,
                            const RowMajorMatrix& past, bool arrive, const char* what,
                            AlignedTailRemedy remedy) {
      try {
        return execute(positions, positions_grid, past, arrive);
      } catch (const native::Error& error) {
        if (error.code != static_cast<std::int32_t>(native::ErrorCode::NotConverged)) {
          throw;
        }
        unsolved = std::string("the inverse kinematics cannot solve ") + what +
                   " into joints (" + error.what() + ")";
        unsolved_remedy = remedy;
        throw;
      }
    };
    const AlignedTailExecutionRatios joint_ratios = [&](const RowMajorMatrix& positions,
                                                        const Eigen::VectorXd& positions_grid,
                                                        bool held_one_more) {
      if (!plain_joints) {
        const PlainPath plain = plain_path();
        plain_joints = solved(plain.rows.positions, whole_grid, plain.past, false,
                              "the plain-shaped tool path the hand-over is judged against",
                              AlignedTailRemedy::PLAIN_PATH_INVERSE_KINEMATICS)
                           .joints.topRows(plain.rows.positions.rows());
      }
      executed = solved(positions, positions_grid, held_past(positions, held_one_more), true,
                        "the hand-over's tool path", AlignedTailRemedy::INVERSE_KINEMATICS);
      return AlignedTailStepRatios(executed->joints, raw_joints.joint_positions_rad, *plain_joints,
                                   ts);
    };
    const ResidualAlignmentPlan raw_plan = plan;
    AlignedTail aligned;
    try {
      aligned = GenerateAlignedTail(
          std::move(plan), whole, whole_grid, ts,
          [](const RowMajorMatrix& values) { return values; },
          configuration_.aligned_tail_require_zero_acceleration_region, planner_, joint_ratios,
          "m");
    } catch (const native::Error&) {
      if (!unsolved) {
        throw;
      }
      executed.reset();
      aligned = RawAlignedTail(raw_plan, whole_grid, std::move(*unsolved), unsolved_remedy);
    }
    outcome = aligned.outcome;
    diagnostics = std::move(aligned.diagnostics);
    // The joints of the last candidate judged are those of the hand-over.
    if (outcome != AlignedTailOutcome::HANDED_OVER) {
      executed.reset();
    }
    path = std::move(aligned.rows);
    path_grid = std::move(aligned.time);
    if (outcome == AlignedTailOutcome::PLAIN_SHAPING) {
      // A hand-over whose rows are plain shaping's: plain shaping, with the
      // rows its tail leaves out timing the turns.
      PlainPath plain = plain_path();
      path = std::move(plain.rows);
      path_grid = whole_grid;
      plain_past = std::move(plain.past);
    }
  } else {
    if (request.residual_shaping_strategy.has_value()) {
      outcome = AlignedTailOutcome::PLAIN_SHAPING;
    }
    PlainPath plain = plain_path();
    path = std::move(plain.rows);
    path_grid = whole_grid;
    plain_past = std::move(plain.past);
  }

  window::TaskSpaceShapedTrajectory result;
  if (outcome == AlignedTailOutcome::RAW_COMMAND) {
    // The raw command comes back as it was sent: its own orientations and the
    // joints solved for them, the last pose held over the rows past the
    // command. Re-timing them by path length would turn the tool where the
    // command stands still.
    executed.emplace();
    if (raw.orientations_xyzw.has_value()) {
      executed->orientations = HoldLastRow(*raw.orientations_xyzw, path.positions.rows());
    }
    executed->joints = HoldLastRow(
        raw_joints.joint_positions_rad,
        path.positions.rows() + std::min<Eigen::Index>(kDifferencedRows,
                                                       tail_rows - returned_tail_rows));
  }
  if (!executed) {
    // Plain shaping: the shaped path can pass poses the raw one does not.
    executed = SolvedOrNamed(
        [&] { return execute(path.positions, path_grid, plain_past, false); },
        "the plain-shaped tool path",
        "shaping moved the tool through poses the command does not pass; pass an ik_solver "
        "that solves it, or a tool path further inside the robot's reach");
  }
  // Differenced over the rows solved past those returned, then cut to them.
  const Eigen::Index returned_rows = path.positions.rows();
  const RowMajorMatrix joint_velocities = SampleAlignedFirstDifference(executed->joints, ts);
  result.joint_accelerations =
      SampleAlignedFirstDifference(joint_velocities, ts).topRows(returned_rows);
  result.joint_velocities = joint_velocities.topRows(returned_rows);
  result.joint_positions = executed->joints.topRows(returned_rows);
  if (executed->orientations.has_value()) {
    result.orientations = executed->orientations->topRows(returned_rows);
  }
  result.positions = std::move(path.positions);
  result.velocities = std::move(path.velocities);
  result.accelerations = std::move(path.accelerations);
  // Row k keeps the caller's instant of sample k; rows past the command
  // follow its last instant at the sample time.
  result.time = util::timing::ContinuedInstants(
      request.time_vector.has_value() ? *request.time_vector : grid, path_grid.size(), ts);
  window::ValidateTaskSpaceShapedTrajectory(result);
  RecordWholeCall(outcome, std::move(diagnostics));
  return result;
}

}  // namespace vantrel::control::shaper::backend
