/*
 * Provides test doubles for the shaper and task-space window runtimes, plus helpers that build
 * command matrices and check thrown argument errors. ScriptedRuntime answers each runtime query
 * from public fields the test sets beforehand. It also appends every ShapeWindow and
 * ShapeTailChunk call to a log before any scripted failure, so a test can see what the service
 * passed even when the call throws. SessionRuntime forwards shaping and tail finalisation to one
 * SharedAxisShaperSession member whose state lasts until Reset. Its WholeReference shapes a
 * command in one pass on a separate session for comparison. FakeTaskSpaceRuntime builds a
 * ramp-valued trajectory sized from the request, with switches for wrong row counts.
 */
#pragma once

// Window runtimes of the tests' own: the backend implements the real ones.
// ScriptedRuntime shapes transparently (shaped = command + shaped_offset) and
// records how it is called; SessionRuntime shapes for real through a
// shared-axis ZVD session, so windows must be shaped in order, each once.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/control/runtime/shared_axis_shaper_session.hpp"
#include "vantrel/control/shaper/window_runtime.hpp"
#include "vantrel/native/error.hpp"

namespace window_test {

using vantrel::control::shaper::ModalInferenceStrategy;
using vantrel::control::shaper::ShaperWindowRuntime;
using vantrel::control::shaper::TaskSpaceWindowRequest;
using vantrel::control::shaper::TaskSpaceWindowRuntime;
using vantrel::native::ShapedTrajectory;
using Matrix = vantrel::util::timing::RowMajorMatrix;
using MatricesByAxis = ShaperWindowRuntime::MatricesByAxis;

// Runs `call` and checks that it throws InvalidArgumentError with exactly
// `message` and no field.
inline void ExpectInvalidArgument(const std::function<void()>& call, const std::string& message) {
  // If the call returns normally, a failure is recorded and the helper returns; an exception of
  // any other type is not caught here and escapes to the running test.
  try {
    call();
    ADD_FAILURE() << "expected InvalidArgumentError: " << message;
  } catch (const vantrel::native::InvalidArgumentError& error) {
    EXPECT_EQ(std::string(error.what()), message);
    // The error must carry code 0 and no field name, so only the message tells the cases apart.
    EXPECT_EQ(error.code, 0);
    EXPECT_FALSE(error.field.has_value());
  }
}

// n samples of a joints-column ramp: row k holds k * 0.01 + j * 0.1.
inline Matrix Ramp(Eigen::Index n, Eigen::Index joints) {
  Matrix command(n, joints);
  for (Eigen::Index k = 0; k < n; ++k) {
    for (Eigen::Index j = 0; j < joints; ++j) {
      // Example: row 3, column 1 holds 0.03 + 0.1 = 0.13; rows step by 0.01 and columns by 0.1.
      command(k, j) = static_cast<double>(k) * 0.01 + static_cast<double>(j) * 0.1;
    }
  }
  return command;
}

// A smooth rest-to-rest move (smootherstep in time) over n samples, followed
// by `hold` samples at rest: it accelerates, cruises briefly and decelerates
// to a stop, so residual alignment finds its final deceleration.
inline Matrix RestToRestMove(Eigen::Index n, Eigen::Index hold, Eigen::Index joints) {
  Matrix command(n + hold, joints);
  for (Eigen::Index k = 0; k < n + hold; ++k) {
    // s runs from 0 at row 0 to 1 at row n - 1 and is clamped to 1 for the hold rows, which
    // therefore repeat the end position.
    const double s = std::min(1.0, static_cast<double>(k) / static_cast<double>(n - 1));
    // Smootherstep 10s^3 - 15s^4 + 6s^5 in Horner form; s = 0.5 gives 0.125 * (10 + 0.5 * (-15 +
    // 3)) = 0.5, and its first and second derivatives are zero at s = 0 and s = 1.
    const double profile = s * s * s * (10.0 + s * (-15.0 + 6.0 * s));
    for (Eigen::Index j = 0; j < joints; ++j) {
      // Joint j travels 0.5 + 0.25 j, so joints 0, 1 and 2 end at 0.5, 0.75 and 1.0 and stay in
      // proportion throughout.
      command(k, j) = (0.5 + 0.25 * static_cast<double>(j)) * profile;
    }
  }
  return command;
}

// Copy of the arguments of one ShapeWindow call, with the window reduced to its sample range.
struct ShapeWindowCall {
  std::uint64_t start_index = 0;
  std::uint64_t stop_index = 0;
  std::optional<Eigen::VectorXd> weight_profile;
  MatricesByAxis modal_params;
  ModalInferenceStrategy strategy = ModalInferenceStrategy::FIXED;
  double weight = 0.0;
};

// Copy of the arguments of one ShapeTailChunk call.
struct TailChunkCall {
  Eigen::VectorXd held_input;
  std::uint64_t start_index = 0;
  double last_time_s = 0.0;
  std::uint64_t sample_count = 0;
  std::vector<std::uint64_t> remaining;
};

class ScriptedRuntime : public ShaperWindowRuntime {
 public:
  double sample_time_s = 0.01;
  std::uint64_t joints = 2;
  // Added to the command to make the shaped positions, so shaped and raw
  // rows can be told apart.
  double shaped_offset = 0.0;
  // Rows of the final tail (ShapeTail): the shaped branch glides from the
  // offset back onto the held command, arriving on its last row as a real
  // shaper's tail does.
  Eigen::Index shaped_tail_samples = 0;
  // Returned by TailDelaySamples; the default is a single axis with zero delay.
  std::vector<std::uint64_t> tail_delays{0};
  // Rows ShapeTailChunk yields; absent: as many as asked.
  std::optional<std::uint64_t> tail_chunk_rows;
  double current_weight = 1.0;
  // GenerateStates returns this many rows when set.
  std::optional<Eigen::Index> state_rows;
  // ShapeWindow throws for the window starting here.
  std::optional<std::uint64_t> fail_window_start;
  // Makes ShapeTailChunk throw, after the call has been logged.
  bool fail_tail_chunk = false;
  // Once shaping has started (until the next Reset), SampleTimeS reads this:
  // a degenerate runtime whose windows then cover no time.
  std::optional<double> sample_time_once_shaping;
  // Set by ShapeWindow and cleared by Reset; it decides when sample_time_once_shaping takes
  // effect.
  bool shaping_started = false;

  // Call counters and argument logs the tests read afterwards; Reset bumps its counter but clears
  // none of them.
  int reset_calls = 0;
  int fixed_modal_calls = 0;
  int alignment_modal_calls = 0;
  int generate_states_calls = 0;
  int tail_delay_calls = 0;
  // Target index of the most recent AlignmentModalParamsByAxis call; stays empty if it was never
  // called.
  std::optional<std::uint64_t> alignment_target_index;
  std::vector<ShapeWindowCall> shape_calls;
  std::vector<TailChunkCall> tail_calls;

  double SampleTimeS() override {
    return (sample_time_once_shaping && shaping_started) ? *sample_time_once_shaping
                                                         : sample_time_s;
  }
  std::uint64_t JointCount() override { return joints; }
  bool RequireZeroAccelerationRegion() override { return false; }
  void Reset() override {
    ++reset_calls;
    shaping_started = false;
  }

  Matrix GenerateStates(const Matrix& command) override {
    ++generate_states_calls;
    // States get one column more than the command and the constant 0.5, so the runtime's state
    // layout is distinguishable from the command; state_rows lets a test return a wrong row count.
    Matrix states(state_rows.value_or(command.rows()), command.cols() + 1);
    states.setConstant(0.5);
    return states;
  }

  MatricesByAxis FixedModalParamsByAxis(const Matrix& states, const Matrix& path_velocities,
                                        const Matrix&) override {
    ++fixed_modal_calls;
    // Non-fatal check that the service passes states and path velocities with the same number of
    // rows.
    EXPECT_EQ(states.rows(), path_velocities.rows());
    // One modes matrix per path-velocity column; frequency 10 here against 20 in the alignment
    // variant shows which source the service used.
    return MatricesByAxis(static_cast<std::size_t>(path_velocities.cols()), Modes(10.0));
  }

  MatricesByAxis AlignmentModalParamsByAxis(const Matrix&, const Matrix& path_velocities,
                                            const Matrix&, std::uint64_t target_index,
                                            ModalInferenceStrategy, const MatricesByAxis&) override {
    ++alignment_modal_calls;
    alignment_target_index = target_index;
    return MatricesByAxis(static_cast<std::size_t>(path_velocities.cols()), Modes(20.0));
  }

  // Identity, so residual values reach the service unchanged.
  Matrix ResidualPathValues(const Matrix& values) override { return values; }

  ShapedTrajectory ShapeWindow(const vantrel::control::window::TrajectoryWindow& window,
                               const std::optional<Eigen::VectorXd>& weight_profile,
                               const MatricesByAxis& modal_params, ModalInferenceStrategy strategy,
                               double weight) override {
    // Shaping is marked as started and the call logged before the failure check, so a failing
    // window still appears in shape_calls.
    shaping_started = true;
    shape_calls.push_back(
        {window.start_index, window.stop_index, weight_profile, modal_params, strategy, weight});
    // An empty fail_window_start compares unequal to every index, so by default no window fails.
    if (fail_window_start == window.start_index) {
      throw std::runtime_error("shaping failed");
    }
    ShapedTrajectory shaped;
    // Positions are the command plus the offset; velocities, accelerations and time pass through
    // unchanged.
    shaped.positions = window.command.array() + shaped_offset;
    shaped.velocities = window.command_velocity;
    shaped.accelerations = window.command_acceleration;
    shaped.time = window.time;
    return shaped;
  }

  ShapedTrajectory ShapeTail(const Eigen::VectorXd& last_shaped_position, std::uint64_t,
                             double last_time_s) override {
    // Makes shaped_tail_samples rows that close the offset in equal steps; zero rows give an empty
    // tail.
    const Eigen::Index rows = shaped_tail_samples;
    ShapedTrajectory tail{Matrix(rows, static_cast<Eigen::Index>(joints)),
                          Matrix::Zero(rows, static_cast<Eigen::Index>(joints)),
                          Matrix::Zero(rows, static_cast<Eigen::Index>(joints)),
                          Eigen::VectorXd(rows)};
    for (Eigen::Index k = 0; k < rows; ++k) {
      const double left = 1.0 - static_cast<double>(k + 1) / static_cast<double>(rows);
      // Row k subtracts offset * (k + 1) / rows. With 4 rows and offset 0.2, the rows drop by
      // 0.05, 0.1, 0.15 and 0.2, so the last row is the given position minus the full offset.
      tail.positions.row(k) = (last_shaped_position.array() - shaped_offset * (1.0 - left)).matrix().transpose();
      // Each tail row lies one more sample_time_s after last_time_s, using the field even while
      // sample_time_once_shaping overrides SampleTimeS.
      tail.time[k] = last_time_s + static_cast<double>(k + 1) * sample_time_s;
    }
    return tail;
  }

  // Holds the input: every tail row is `held_input`.
  ShapedTrajectory ShapeTailChunk(const Eigen::VectorXd& held_input, std::uint64_t start_index,
                                  double last_time_s, std::uint64_t sample_count,
                                  const std::vector<std::uint64_t>& remaining) override {
    // Logged before the failure check, so a failing chunk is still recorded.
    tail_calls.push_back({held_input, start_index, last_time_s, sample_count, remaining});
    if (fail_tail_chunk) {
      throw std::runtime_error("tail failed");
    }
    // With tail_chunk_rows set, the chunk can be longer or shorter than the sample_count asked
    // for.
    const auto rows = static_cast<Eigen::Index>(tail_chunk_rows.value_or(sample_count));
    ShapedTrajectory tail;
    // Every row repeats the held input, with zero velocity and acceleration.
    tail.positions = held_input.transpose().replicate(rows, 1);
    tail.velocities = Matrix::Zero(rows, held_input.size());
    tail.accelerations = Matrix::Zero(rows, held_input.size());
    tail.time.resize(rows);
    for (Eigen::Index k = 0; k < rows; ++k) {
      tail.time[k] = last_time_s + static_cast<double>(k + 1) * sample_time_s;
    }
    return tail;
  }

  // The held input is the last shaped position itself, so the tail chunk keeps that position.
  Eigen::VectorXd HeldTailInput(const Eigen::VectorXd& last_shaped_position) override {
    return last_shaped_position;
  }
  std::vector<std::uint64_t> TailDelaySamples() override {
    ++tail_delay_calls;
    return tail_delays;
  }
  double CurrentVibrationShapingWeight() override { return current_weight; }

  // One mode per matrix: a single row of the given frequency and 0.1.
  static Matrix Modes(double frequency_rad_s) {
    Matrix modes(1, 2);
    modes << frequency_rad_s, 0.1;
    return modes;
  }
};

// Shapes for real: one shared ZVD impulse of fixed modes for every sample,
// through a session that carries its history from window to window.
class SessionRuntime : public ShaperWindowRuntime {
 public:
  SessionRuntime(std::int64_t joints, double sample_time_s, Matrix modes)
      : joints_(joints),
        sample_time_s_(sample_time_s),
        modes_(std::move(modes)),
        session_(joints, sample_time_s, std::nullopt) {}

  double SampleTimeS() override { return sample_time_s_; }
  std::uint64_t JointCount() override { return static_cast<std::uint64_t>(joints_); }
  bool RequireZeroAccelerationRegion() override { return false; }
  // Only the session's state is cleared; modes_ and the period are kept.
  void Reset() override { session_.ResetState(); }
  // The command serves as the states, so the states have the command's shape.
  Matrix GenerateStates(const Matrix& command) override { return command; }
  MatricesByAxis FixedModalParamsByAxis(const Matrix&, const Matrix& path_velocities,
                                        const Matrix&) override {
    // Both modal queries ignore their inputs and give every axis the same modes_, so fixed and
    // aligned windows shape alike.
    return MatricesByAxis(static_cast<std::size_t>(path_velocities.cols()), modes_);
  }
  MatricesByAxis AlignmentModalParamsByAxis(const Matrix&, const Matrix& path_velocities,
                                            const Matrix&, std::uint64_t, ModalInferenceStrategy,
                                            const MatricesByAxis&) override {
    return MatricesByAxis(static_cast<std::size_t>(path_velocities.cols()), modes_);
  }
  Matrix ResidualPathValues(const Matrix& values) override { return values; }

  ShapedTrajectory ShapeWindow(const vantrel::control::window::TrajectoryWindow& window,
                               const std::optional<Eigen::VectorXd>&, const MatricesByAxis&,
                               ModalInferenceStrategy, double) override {
    // Only the command rows feed the session; weight profile, modal parameters, strategy and
    // weight are ignored, and the window's own time is kept.
    return ToShaped(Shape(window.command), window.time);
  }

  ShapedTrajectory ShapeTail(const Eigen::VectorXd&, std::uint64_t,
                             double last_time_s) override {
    // ShapeTail finalises the session with no sample limit, while ShapeTailChunk passes
    // sample_count as the limit; both ignore the position arguments.
    return TailRows(session_.Finalize(std::nullopt), last_time_s);
  }

  ShapedTrajectory ShapeTailChunk(const Eigen::VectorXd&, std::uint64_t, double last_time_s,
                                  std::uint64_t sample_count,
                                  const std::vector<std::uint64_t>&) override {
    return TailRows(session_.Finalize(static_cast<std::int64_t>(sample_count)), last_time_s);
  }

  Eigen::VectorXd HeldTailInput(const Eigen::VectorXd&) override {
    // The held input comes from the session, not from the position passed in.
    return session_.held_inputs();
  }
  std::vector<std::uint64_t> TailDelaySamples() override {
    // Converts the session's per-axis delays one by one into unsigned sample counts.
    const auto delays = session_.delay_samples_by_axis();
    return std::vector<std::uint64_t>(delays.begin(), delays.end());
  }
  double CurrentVibrationShapingWeight() override { return 1.0; }

  // The whole command shaped at once by a fresh session, with its tail.
  ShapedTrajectory WholeReference(const Matrix& command) const {
    // A fresh local session keeps the reference apart from session_, so computing it leaves the
    // windowed stream's history untouched.
    vantrel::control::runtime::SharedAxisShaperSession session(joints_, sample_time_s_,
                                                               std::nullopt);
    const auto shaped = session.ShapeTrajectory(
        command, std::vector<Matrix>(static_cast<std::size_t>(command.rows()), modes_));
    const auto tail = session.Finalize(std::nullopt);
    ShapedTrajectory whole;
    // The result is the shaped rows followed by the tail rows; time stays empty, so only
    // positions, velocities and accelerations can be compared against it.
    whole.positions.resize(shaped.values.rows() + tail.values.rows(), joints_);
    whole.positions << shaped.values, tail.values;
    whole.velocities.resize(whole.positions.rows(), joints_);
    whole.velocities << shaped.velocities, tail.velocities;
    whole.accelerations.resize(whole.positions.rows(), joints_);
    whole.accelerations << shaped.accelerations, tail.accelerations;
    return whole;
  }

 private:
  vantrel::control::runtime::SharedAxisShapedSequence Shape(const Matrix& command) {
    return session_.ShapeTrajectory(
        command, std::vector<Matrix>(static_cast<std::size_t>(command.rows()), modes_));
  }

  static ShapedTrajectory ToShaped(const vantrel::control::runtime::SharedAxisShapedSequence& rows,
                                   const Eigen::VectorXd& time) {
    return ShapedTrajectory{rows.values, rows.velocities, rows.accelerations, time};
  }

  ShapedTrajectory TailRows(const vantrel::control::runtime::SharedAxisShapedSequence& rows,
                            double last_time_s) const {
    // Tail row k is stamped last_time_s + (k + 1) * period: with period 0.004 and last_time_s 1.0
    // the rows read 1.004, 1.008 and so on.
    Eigen::VectorXd time(rows.values.rows());
    for (Eigen::Index k = 0; k < time.size(); ++k) {
      time[k] = last_time_s + static_cast<double>(k + 1) * sample_time_s_;
    }
    return ToShaped(rows, time);
  }

  std::int64_t joints_;
  double sample_time_s_;
  Matrix modes_;
  vantrel::control::runtime::SharedAxisShaperSession session_;
};

// Computes the whole task-space trajectory as the backend would: here the
// command's own positions (and orientations) with a fixed joint solution.
class FakeTaskSpaceRuntime : public TaskSpaceWindowRuntime {
 public:
  double sample_time_s = 0.01;
  std::uint64_t joints = 3;
  // Rows of the returned trajectory; absent: one per command row.
  std::optional<Eigen::Index> trajectory_rows;
  // Returns joint velocities with a row missing.
  bool malformed = false;

  // Counters and the reset_on_start flag of the last request, read by the tests afterwards.
  int reset_calls = 0;
  int process_calls = 0;
  int solver_calls = 0;
  std::optional<bool> seen_reset_on_start;

  double SampleTimeS() override { return sample_time_s; }
  std::uint64_t JointCount() override { return joints; }
  void Reset() override { ++reset_calls; }

  vantrel::control::window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectory(
      const TaskSpaceWindowRequest& request) override {
    // The two entry points differ only in which counter they bump; the solver argument is never
    // used.
    ++process_calls;
    return Make(request);
  }
  vantrel::control::window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectoryWithSolver(
      const TaskSpaceWindowRequest& request, vantrel::control::runtime::TaskSpaceIkSolver&) override {
    ++solver_calls;
    return Make(request);
  }

 private:
  vantrel::control::window::TaskSpaceShapedTrajectory Make(const TaskSpaceWindowRequest& request) {
    seen_reset_on_start = request.reset_on_start;
    // The row count follows the command unless trajectory_rows overrides it.
    const Eigen::Index rows = trajectory_rows.value_or(request.command.rows());
    const auto joint_count = static_cast<Eigen::Index>(joints);
    vantrel::control::window::TaskSpaceShapedTrajectory trajectory;
    // Positions are a three-column ramp, whatever the command holds.
    trajectory.positions = Ramp(rows, 3);
    // Only a seven-column command gets orientations: four columns shifted by 5 so they differ from
    // the positions.
    if (request.command.cols() == 7) {
      trajectory.orientations = Ramp(rows, 4).array() + 5.0;
    }
    // Each field is the ramp scaled or shifted in its own way (times 2, times 3, minus 1), so a
    // misplaced field shows up in a comparison.
    trajectory.velocities = Ramp(rows, 3).array() * 2.0;
    trajectory.accelerations = Ramp(rows, 3).array() * 3.0;
    trajectory.joint_positions = Ramp(rows, joint_count).array() - 1.0;
    // malformed drops one joint-velocity row, so the trajectory's fields disagree in length.
    trajectory.joint_velocities = Ramp(malformed ? rows - 1 : rows, joint_count);
    trajectory.joint_accelerations = Ramp(rows, joint_count);
    // Even times from 0 in steps of sample_time_s: 5 rows at 0.01 give 0, 0.01, 0.02, 0.03 and
    // 0.04.
    trajectory.time = Eigen::VectorXd::LinSpaced(rows, 0.0, sample_time_s * static_cast<double>(rows - 1));
    return trajectory;
  }
};

}  // namespace window_test
