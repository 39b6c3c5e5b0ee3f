/*
 * Shapes a row-major joint command stream. The constructor splits the columns into shaped ones and
 * trailing unshaped ones. The shaped columns go through one shared session or one single-column
 * session per axis, and DifferenceTracker differences the unshaped ones. Shape pushes each call's
 * rows through every session and the tracker and keeps the last input row. Finalize then repeats
 * that row, so the sessions run out their tails while the tracker keeps differencing it, and
 * TailDelaySamples reports what each column still owes. Sessions, tracker and held row carry state
 * across calls until Reset clears them together; BlendDerivativeTerms keeps its own two-sample
 * history of differences and weights.
 */
#include "joint_stream.hpp"

#include <algorithm>

#include "backend_checks.hpp"

namespace vantrel::control::shaper::backend {

// The zero vectors only size the history; the first Push after construction or Reset overwrites
// both before any difference reads them.
DifferenceTracker::DifferenceTracker(Eigen::Index columns, double sample_time_s)
    : sample_time_s_(sample_time_s),
      previous_(Eigen::VectorXd::Zero(columns)),
      before_previous_(Eigen::VectorXd::Zero(columns)) {}

// Only the flag is cleared: the stored rows stay, and the next Push overwrites both of them with
// its row as a new first sample.
void DifferenceTracker::Reset() { started_ = false; }

void DifferenceTracker::Push(const double* row, double* velocity, double* acceleration) {
  const Eigen::Index columns = previous_.size();
  // On a first sample both history rows become that sample and both derivatives are zero, so
  // y[k-1] and y[k-2] count as the first sample on the next two pushes.
  if (!started_) {
    previous_ = Eigen::Map<const Eigen::VectorXd>(row, columns);
    before_previous_ = previous_;
    std::fill(velocity, velocity + columns, 0.0);
    std::fill(acceleration, acceleration + columns, 0.0);
    started_ = true;
    return;
  }
  const double ts = sample_time_s_;
  for (Eigen::Index j = 0; j < columns; ++j) {
    const double v = (row[j] - previous_[j]) / ts;
    velocity[j] = v;
    // With Ts = 1 and a first row 0, a second row 1 gives v = 1 and a = (1 - 1/2) / 1 = 0.5,
    // because y[k-2] is still the first row; a third row 2 then gives v = 1 and a = 1 - 2/2 = 0.
    acceleration[j] = (v - (row[j] - before_previous_[j]) / (2.0 * ts)) / ts;
  }
  // Swapping moves y[k-1] into the k-2 slot without allocating; the vector that now holds the
  // stale k-2 values is then overwritten with this row.
  before_previous_.swap(previous_);
  previous_ = Eigen::Map<const Eigen::VectorXd>(row, columns);
}

BlendDerivativeTerms::BlendDerivativeTerms(Eigen::Index columns, double sample_time_s)
    : sample_time_s_(sample_time_s),
      difference_(Eigen::VectorXd::Zero(columns)),
      before_difference_(Eigen::VectorXd::Zero(columns)) {}

// As for DifferenceTracker, only the flag is cleared; the next Push overwrites the stored
// differences and weights.
void BlendDerivativeTerms::Reset() { started_ = false; }

void BlendDerivativeTerms::Push(double weight, const double* raw, const double* shaped,
                                double* velocity, double* acceleration) {
  const Eigen::Index columns = difference_.size();
  // The first sample stores d and w as both the k-1 and the k-2 values and leaves the outputs
  // untouched, so dw is zero at the next sample.
  if (!started_) {
    for (Eigen::Index j = 0; j < columns; ++j) {
      difference_[j] = shaped[j] - raw[j];
    }
    before_difference_ = difference_;
    weight_ = weight;
    before_weight_ = weight;
    started_ = true;
    return;
  }
  // With weights 0, 0, 1 and Ts = 1, the third sample has change 1 and previous_change 0, so v
  // gains d[k-1] and a gains (2 (d[k-1] - d[k-2]) + d[k-2]) / 2.
  const double change = weight - weight_;
  const double previous_change = weight_ - before_weight_;
  // A weight that stays as it was adds nothing, bit for bit.
  if ((change != 0.0 || previous_change != 0.0) && velocity != nullptr) {
    const double ts = sample_time_s_;
    for (Eigen::Index j = 0; j < columns; ++j) {
      velocity[j] += change * difference_[j] / ts;
      acceleration[j] += (2.0 * change * (difference_[j] - before_difference_[j]) +
                          (change - previous_change) * before_difference_[j]) /
                         (2.0 * ts * ts);
    }
  }
  before_difference_.swap(difference_);
  for (Eigen::Index j = 0; j < columns; ++j) {
    difference_[j] = shaped[j] - raw[j];
  }
  before_weight_ = weight_;
  weight_ = weight;
}

// The passthrough width reads num_joints_ and shaped_columns_, so it relies on those fields being
// declared, and so initialized, before passthrough_; with 6 joints and 3 axes, columns 3 to 5 pass
// through.
JointStream::JointStream(std::uint64_t num_joints, std::uint64_t num_axes, double sample_time_s,
                         bool per_axis, bool shapes_all_joints)
    : num_joints_(static_cast<Eigen::Index>(num_joints)),
      sample_time_s_(sample_time_s),
      per_axis_(per_axis),
      shaped_columns_(static_cast<Eigen::Index>(
          !per_axis && shapes_all_joints ? num_joints : num_axes)),
      passthrough_(num_joints_ - shaped_columns_, sample_time_s) {
  // Per axis, session s is one column wide and shapes column s; otherwise one session covers the
  // first shaped_columns_ columns.
  if (per_axis_) {
    for (Eigen::Index axis = 0; axis < shaped_columns_; ++axis) {
      sessions_.emplace_back(1, sample_time_s, std::nullopt);
    }
  } else {
    sessions_.emplace_back(shaped_columns_, sample_time_s, std::nullopt);
  }
  // One input buffer per session, filled only when a session covers fewer columns than the
  // command.
  session_inputs_.resize(sessions_.size());
}

void JointStream::Reset() {
  for (auto& session : sessions_) {
    session.ResetState();
  }
  passthrough_.Reset();
  // Clearing the held row makes Finalize return empty rows and TailDelaySamples return zeros until
  // a non-empty Shape.
  held_input_.reset();
}

ShapedRows JointStream::Shape(const RowMajorMatrix& rows, const ShapingParams& params) {
  const Eigen::Index count = rows.rows();
  // Both checks come before any output is built, so a refused call changes no stream state.
  checks::RequireShape(rows.cols() == num_joints_, "command must have num_joints columns",
                       "command");
  checks::RequireShape(params.size() == sessions_.size(), "shaping parameters must cover every session");
  ShapedRows out{RowMajorMatrix(count, num_joints_), RowMajorMatrix(count, num_joints_),
                 RowMajorMatrix(count, num_joints_)};
  // Empty input returns empty matrices without touching the sessions, the tracker or the held row.
  if (count == 0) {
    return out;
  }
  for (std::size_t s = 0; s < sessions_.size(); ++s) {
    const Eigen::Index first = per_axis_ ? static_cast<Eigen::Index>(s) : 0;
    const Eigen::Index width = sessions_[s].axis_count();
    // A session spanning every column gets the command itself and skips the copy into its buffer.
    const bool whole_rows = first == 0 && width == rows.cols();
    if (!whole_rows) {
      session_inputs_[s] = rows.middleCols(first, width);
    }
    const runtime::SharedAxisShapedSequence shaped =
        sessions_[s].ShapeTrajectory(whole_rows ? rows : session_inputs_[s], params[s]);
    out.positions.middleCols(first, width) = shaped.values;
    out.velocities.middleCols(first, width) = shaped.velocities;
    out.accelerations.middleCols(first, width) = shaped.accelerations;
  }
  const Eigen::Index rest = num_joints_ - shaped_columns_;
  // The passthrough goes row by row in order, so its history continues from the previous call's
  // last rows.
  if (rest > 0) {
    Eigen::VectorXd row(rest), velocity(rest), acceleration(rest);
    for (Eigen::Index i = 0; i < count; ++i) {
      row = rows.row(i).tail(rest).transpose();
      passthrough_.Push(row.data(), velocity.data(), acceleration.data());
      out.positions.row(i).tail(rest) = row.transpose();
      out.velocities.row(i).tail(rest) = velocity.transpose();
      out.accelerations.row(i).tail(rest) = acceleration.transpose();
    }
  }
  // Only the last row of this call is kept, as the row Finalize repeats.
  held_input_ = rows.row(count - 1).transpose();
  return out;
}

ShapedRows JointStream::Finalize(std::uint64_t count) {
  // Without a held row no session has shaped anything since the last reset, so zero-row matrices
  // come back.
  if (!held_input_.has_value() || count == 0) {
    return ShapedRows{RowMajorMatrix(0, num_joints_), RowMajorMatrix(0, num_joints_),
                      RowMajorMatrix(0, num_joints_)};
  }
  const auto rows = static_cast<Eigen::Index>(count);
  const Eigen::VectorXd held = *held_input_;
  // Velocities and accelerations start at zero so that a session that returns no tail rows leaves
  // its columns at rest.
  ShapedRows out{RowMajorMatrix(rows, num_joints_), RowMajorMatrix::Zero(rows, num_joints_),
                 RowMajorMatrix::Zero(rows, num_joints_)};
  for (std::size_t s = 0; s < sessions_.size(); ++s) {
    const Eigen::Index first = per_axis_ ? static_cast<Eigen::Index>(s) : 0;
    const Eigen::Index width = sessions_[s].axis_count();
    const runtime::SharedAxisShapedSequence tail =
        sessions_[s].Finalize(static_cast<std::int64_t>(count));
    // A session with no delay returns fewer rows than asked for; its columns then hold the input
    // row.
    if (tail.values.rows() == rows) {
      out.positions.middleCols(first, width) = tail.values;
      out.velocities.middleCols(first, width) = tail.velocities;
      out.accelerations.middleCols(first, width) = tail.accelerations;
    } else {
      // A session without delay has nothing left to emit: it rests on its input.
      out.positions.middleCols(first, width).rowwise() = held.segment(first, width).transpose();
    }
  }
  const Eigen::Index rest = num_joints_ - shaped_columns_;
  if (rest > 0) {
    Eigen::VectorXd velocity(rest), acceleration(rest);
    const Eigen::VectorXd row = held.tail(rest);
    for (Eigen::Index i = 0; i < rows; ++i) {
      // After Shape ended on rows y[n-2] = 0 and y[n-1] = 1 with Ts = 1, the first repeat gives v
      // = 0 and a = (0 - 1/2) / 1 = -0.5; later repeats give zeros.
      passthrough_.Push(row.data(), velocity.data(), acceleration.data());
      out.positions.row(i).tail(rest) = row.transpose();
      out.velocities.row(i).tail(rest) = velocity.transpose();
      out.accelerations.row(i).tail(rest) = acceleration.transpose();
    }
  }
  return out;
}

std::vector<std::uint64_t> JointStream::TailDelaySamples() const {
  std::vector<std::uint64_t> delays(static_cast<std::size_t>(num_joints_), 0);
  if (!held_input_.has_value()) {
    return delays;
  }
  for (std::size_t s = 0; s < sessions_.size(); ++s) {
    const Eigen::Index first = per_axis_ ? static_cast<Eigen::Index>(s) : 0;
    const runtime::DelayVector session_delays = sessions_[s].delay_samples_by_axis();
    for (Eigen::Index c = 0; c < session_delays.size(); ++c) {
      // Negative session delays are clamped to zero; unshaped columns keep the zero set above.
      delays[static_cast<std::size_t>(first + c)] =
          static_cast<std::uint64_t>(std::max<std::int64_t>(session_delays[c], 0));
    }
  }
  return delays;
}

runtime::BaseShaperDiagnostics JointStream::diagnostics() const {
  runtime::BaseShaperDiagnostics total;
  // Only the sessions are summed; the passthrough tracker adds nothing to these counts.
  for (const auto& session : sessions_) {
    const runtime::BaseShaperDiagnostics d = session.diagnostics();
    total.impulse_computations += d.impulse_computations;
    total.impulse_reuse_hits += d.impulse_reuse_hits;
    total.shaped_samples += d.shaped_samples;
    total.tail_samples += d.tail_samples;
    total.impulse_computation_time_s += d.impulse_computation_time_s;
    total.convolution_time_s += d.convolution_time_s;
    total.derivative_update_time_s += d.derivative_update_time_s;
    total.tail_finalization_time_s += d.tail_finalization_time_s;
  }
  return total;
}

}  // namespace vantrel::control::shaper::backend
