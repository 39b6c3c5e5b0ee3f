#pragma once

// The aligned residual tail of a whole command, for the backend's whole calls
// and the windowed buffers alike: the raw command is emitted for most of the
// move and, around the final deceleration, handed over to the shaped command
// shifted earlier by the lag it has along the path.
//
// Every hand-over runs on until every joint has arrived on the command's last
// sample and ends there at rest: until the advanced shaped branch has reached
// its end and, where the raw command still weighs in then (before the target,
// or below a full shaping weight), until the raw command has arrived too. Its
// last row is held one sample more where the output still moved into it, and
// a hand-over whose last row were not the command's last sample at rest
// (within 1e-9 rad) would be refused. A branch that stops short of the
// command's last sample (the shaper's final tail was not asked for, and the
// command rests at its end for less than the shaper's delay) cannot be handed
// over to.
//
// Without switch limits the hand-over is a blend along a smootherstep ramp,
// kept only where it adds no step: the peak second difference of the
// returned positions and their largest one-sample change must stay within
// kAlignedTailStepRatioLimit times the larger of the raw command's and the
// plain-shaped command's (and so must those of what the robot executes, where
// the caller measures that: the joints of a task-space path). A ramp that
// fails is lengthened (doubled, up to the start of the command, from calm
// samples only when the transition must start in a zero-acceleration
// region); when no ramp passes, or the margin leaves no ramp at all, the raw
// command is emitted whole, held at its endpoint.
//
// With switch limits a constrained switch leads from the raw command onto the
// shifted shaped branch; it needs a sample to start on between the earliest
// start max_search_s allows and the transition start, and an advance measured
// at the transition start to shift the branch by. A velocity, acceleration or jerk bound the limits
// leave out is not "unbounded": the switch is planned within the command's
// own envelope for it (kAlignedTailStepRatioLimit times the larger of the raw
// and the plain-shaped command's per-joint peaks), and without a velocity or
// an acceleration bound of the caller's the switched output must keep the
// matching figure of the rule above. When no switch can be planned that way
// the raw command stays.
//
// Every returned velocity and acceleration is the forward difference of the
// returned positions, except on the raw command, which keeps its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "vantrel/control/shaper/residual_alignment.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/control/shaper/residual_switch_planner.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper {

// Allowed growth of the peak second difference and of the largest one-sample
// change of the positions that a hand-over may bring; also the factor of the
// envelope a switch without bounds of the caller's is planned in.
inline constexpr double kAlignedTailStepRatioLimit = 1.5;

// What a call that asked for an aligned tail returned.
enum class AlignedTailOutcome : std::uint32_t {
  // The raw command handed over to the advanced shaped branch, along a ramp
  // or through a planned switch.
  HANDED_OVER = 0,
  // The raw command, held at its end while the shaper's tail runs.
  RAW_COMMAND = 1,
  // No alignment target (the path never moves, never decelerates, or has no
  // calm sample to start on), or a hand-over whose rows are plain shaping's,
  // bit for bit: the command shaped plainly.
  PLAIN_SHAPING = 2,
};

// "handed_over", "raw_command" or "plain_shaping".
const char* ToString(AlignedTailOutcome outcome);

// What a call whose aligned tail returned the raw command could change so
// that it hands over; plain shaping is always open to it.
enum class AlignedTailRemedy : std::uint32_t {
  // Nothing: the command decelerates from its first sample on (or, for a
  // switch, too soon after it for the shortest switch).
  NONE = 0,
  // The transition margin left no sample to hand over on: a margin that
  // spans the hand-over.
  TRANSITION_MARGIN = 1,
  // Every ramp the command leaves room for steps it: a planned switch.
  SWITCH_LIMITS = 2,
  // The planner refused the switch request before trying a candidate:
  // other switch limits.
  SWITCH_SETTINGS = 3,
  // The shaped branch stops short of the command's last sample: the
  // shaper's final tail.
  FINAL_TAIL = 4,
  // A switch has no lag to take out at the transition start, or nothing
  // left to attach to at the target: a ramp, without switch limits.
  RAMP = 5,
  // The switch's search horizon (max_search_s) leaves it no sample to start
  // on: a longer one.
  SEARCH_HORIZON = 6,
  // The inverse kinematics cannot solve a task-space hand-over's tool path:
  // an ik_solver that can, or plain shaping.
  INVERSE_KINEMATICS = 7,
  // The inverse kinematics cannot solve the plain-shaped tool path a
  // task-space hand-over is judged against: an ik_solver that can (plain
  // shaping would raise).
  PLAIN_PATH_INVERSE_KINEMATICS = 8,
  // Nothing the call could change but shaping the whole command.
  PLAIN_SHAPING = 9,
  // No switch the search tried met the limits: the limits the note's
  // switch facts name.
  SWITCH_SEARCH = 10,
  // A switch planned within the command's envelope steps the output: the
  // velocity or acceleration bound of the caller's own that the note's switch
  // facts name.
  SWITCH_BOUNDS = 11,
  // A windowed buffer's switch was solved after its first sample was due: a
  // switch that starts later, or a search that ends sooner.
  SWITCH_DEADLINE = 12,
};

// What a switch that was not planned, or not in time, says about the limits
// that could plan one: the facts the advice of a fallback is fitted to, so
// that it names only what could change the outcome.
struct AlignedTailSwitchFacts {
  // The limits give bounds of their own (the others are the command's
  // envelope).
  bool velocity_bound = false;
  bool acceleration_bound = false;
  bool jerk_bound = false;
  // The search spent max_qp_attempts before it tried the longest switch the
  // limits allow.
  bool attempts_spent = false;
  // The longest switch tried starts where max_search_s lets it start, after
  // the command's first sample.
  bool search_horizon_reached = false;
  // A switch tried was refused for the extra duration it adds.
  bool extra_duration_refused = false;
  // A switch tried was refused for its terminal residual.
  bool residual_refused = false;
  // A planned switch raises the output's one-sample change / peak second
  // difference past the hand-over rule, with no velocity / acceleration
  // bound of the caller's to waive it.
  bool steps_velocity = false;
  bool steps_acceleration = false;
  // The search policy is RESIDUAL_OPTIMAL, which solves a switch for about
  // every duration max_qp_attempts allows.
  bool residual_optimal = false;
  // A windowed switch starts on the command's first sample, which is due at
  // once, before any solve can end.
  bool due_at_once = false;
};

struct AlignedTailOutput {
  util::timing::RowMajorMatrix positions;
  util::timing::RowMajorMatrix velocities;
  util::timing::RowMajorMatrix accelerations;
  // One instant per row: the (extended) plan's, and for the row a hand-over
  // is held at rest one sample more, the instant before it plus the sample
  // period. The backend's calls and the windowed buffers plan on the sample
  // grid and return these rows at the caller's instants instead.
  Eigen::VectorXd time;
  AlignedTailOutcome outcome = AlignedTailOutcome::HANDED_OVER;
  // With switch limits the search's diagnostics; with the raw command emitted
  // they are always set, and their last fallback reason says why.
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
  // With a planned switch: its first sample and the planner's time.
  std::optional<std::uint64_t> switch_start_index;
  double switch_solve_time_s = 0.0;
};

// The path columns of a joint matrix.
using AlignedTailPathValues =
    std::function<util::timing::RowMajorMatrix(const util::timing::RowMajorMatrix&)>;

// For a caller whose rows are not themselves what the robot executes (a
// task-space path that inverse kinematics turns into joints): the two
// figures of the rule measured on what a candidate's rows (at the instants
// given) execute, each divided by the same figure of executing the raw and
// the plain-shaped command, whichever is larger. Empty: the rows are
// executed as they are. `held_one_more`: the last row repeats the one
// before it to end the hand-over at rest (the branch still moved into it), a
// row that the same hand-over over a longer shaped branch (the shaper's tail
// left in) would have had on that branch.
using AlignedTailExecutionRatios = std::function<Eigen::Vector2d(
    const util::timing::RowMajorMatrix& positions, const Eigen::VectorXd& time_s,
    bool held_one_more)>;

// The two figures of the rule (peak |second difference| / Ts², largest
// one-sample change) of `positions`, each divided by the larger of the same
// figure of `raw` and of `plain`; second difference first.
Eigen::Vector2d AlignedTailStepRatios(const util::timing::RowMajorMatrix& positions,
                                      const util::timing::RowMajorMatrix& raw,
                                      const util::timing::RowMajorMatrix& plain,
                                      double sample_time_s);

// Extends `plan` over a shaped branch that outlasts it: the raw endpoint is
// held still, at full shaping weight, on the shaped branch's instants.
void ExtendAlignmentPlan(ResidualAlignmentPlan& plan, const Eigen::VectorXd& shaped_time_s);

// `plan` (extended) and `shaped`, the whole command shaped at weight 1 with
// the shaper's tail when one was asked for. `require_calm_start`: a
// lengthened ramp starts only on a sample whose path accelerations are all
// near zero. Limits that make no joint-state box are refused (throw).
// `position_unit` names the unit of the rows in fallback reasons ("m" for a
// tool path).
AlignedTailOutput GenerateAlignedTailOutput(const ResidualAlignmentPlan& plan,
                                            const util::timing::JointTrajectory& shaped,
                                            double sample_time_s,
                                            const AlignedTailPathValues& path_values,
                                            bool require_calm_start,
                                            ResidualSwitchPlanner& planner,
                                            const AlignedTailExecutionRatios& execution = {},
                                            const char* position_unit = "rad");

// The whole raw command of `plan`, with `diagnostics` whose last fallback
// reason says why and what could let the call hand over instead.
AlignedTailOutput RawAlignedTailOutput(const ResidualAlignmentPlan& plan,
                                       ResidualSwitchSearchDiagnostics diagnostics,
                                       AlignedTailRemedy remedy,
                                       const AlignedTailSwitchFacts& switch_facts = {});

// The facts of `limits` alone: which bounds they give and their search
// policy.
AlignedTailSwitchFacts SwitchLimitFacts(const ResidualSwitchLimits& limits);

// Why the latest aligned tail generated on the calling thread emitted the raw
// command, and what could change that.
struct AlignedTailFallbackNote {
  std::string reason;
  AlignedTailRemedy remedy = AlignedTailRemedy::NONE;
  AlignedTailSwitchFacts switch_facts;
};

// The note of the latest aligned tail generated on the calling thread that
// emitted the raw command, taken once: the next call returns empty until
// another one falls back. The Python module turns it into a warning of the
// call that generated the tail.
std::optional<AlignedTailFallbackNote> TakeAlignedTailFallbackNote();

}  // namespace vantrel::control::shaper
