#include "vantrel/control/runtime/task_space.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "runtime_checks.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"

namespace vantrel::control::runtime {
namespace {

using checks::RequireArgument;

constexpr double kNearlyParallelDot = 0.9995;
constexpr double kNoProgressLengthM = 1e-12;

bool IsNondecreasing(const Eigen::VectorXd& values) {
  for (Eigen::Index i = 1; i < values.size(); ++i) {
    if (values[i] < values[i - 1]) {
      return false;
    }
  }
  return true;
}

void RequirePositionMatrix(const RowMajorMatrix& positions, const char* name) {
  RequireArgument(positions.rows() > 0 && positions.cols() == 3 && positions.allFinite(),
                  std::string(name) + " must be a nonempty finite matrix shaped (N, 3)", name);
}

// A rotation of the tool below 1e-9 rad is rounding (a planner's
// renormalisation leaves 1e-16 to 1e-15, one that recomputes every sample
// more), not a turn; in the SLERP angle of the quaternions, half the rotation
// angle, that is 5e-10 rad.
constexpr double kRoundingTurnRad = 0.5e-9;
// Two rows closer than this repeat one orientation: a planner's rounding
// (1e-16 to 1e-15), far below any noise the threshold above takes out.
constexpr double kHeldRoundingRad = 1e-12;
// A step below the threshold that goes on in the direction in which the turn
// before it left its last row, to within about 1e-3 rad, is that turn slowing
// down to its end (a quintic turn's last steps fall below 1e-9 rad at 1 kHz),
// not rounding. Along one arc the two directions agree to within the step
// itself, and rounding tilts a step of 1e-12 rad by some 2e-4 rad; rounding
// on a held row, in a direction of its own, comes that close to the turn's
// once in about 4 million holds.
constexpr double kContinuingTurnCos = 1.0 - 5e-7;
// A last orientation closer than this is reached: the path-length map leaves
// rounding behind (a shaped length a few ulps short of the raw one), not a turn.
constexpr double kReachedOrientationRad = 1e-12;
// How much faster than the raw command's fastest turn a step of the re-timed
// orientations may turn: a quarter more leaves room for the shaped path to
// outrun the raw one for a while where it catches up on its lag (a hand-over,
// a slowing raw path), while a turn the raw tool makes standing still, which
// the shaped tool passes within a sample or two, is spread out.
constexpr double kFastestTurnFactor = 1.25;
// How much faster than the raw command's own pace the delayed clock may run
// where rows that arrive within themselves catch up with the end of the raw
// turns: little, since the joints that execute the turn keep the hand-over
// rule against those of the plain-shaped path, which keeps the raw pace.
constexpr double kCatchUpSpeedUp = 0.1;
// What the catch-up's own change of pace may add to the turning speed's
// change: a third of the raw command's largest change of speed, which is
// this many times as large.
constexpr double kSpeedChangeOverCatchUp = 3.0;
// A quintic blend over T through an amount A peaks at 1.875 A / T in speed
// (at its middle) and at 10 / sqrt(3) A / T^2 in acceleration (a sixth of
// sqrt(3) T either side of the middle).
constexpr double kQuinticPeakSpeed = 1.875;
const double kQuinticPeakAcceleration = 10.0 / std::sqrt(3.0);

// The angle between two unit quaternions on the 4-sphere (the SLERP angle of
// the shorter arc), exact for equal rows and accurate near zero, where acos
// of the dot product is not.
double SlerpAngle(const Eigen::RowVector4d& a, Eigen::RowVector4d b) {
  if (a.dot(b) < 0.0) {
    b = -b;
  }
  return 2.0 * std::atan2((a - b).norm(), (a + b).norm());
}

// Whether the step from `current` to `next` goes on along the arc from
// `previous` through `current`, in its direction (within kContinuingTurnCos).
bool ContinuesTheTurn(const Eigen::RowVector4d& previous, const Eigen::RowVector4d& current,
                      Eigen::RowVector4d next) {
  const Eigen::RowVector4d from = previous.dot(current) < 0.0 ? -previous : previous;
  if (next.dot(current) < 0.0) {
    next = -next;
  }
  // The direction in which the arc from `from` leaves `current`.
  const Eigen::RowVector4d onward = from.dot(current) * current - from;
  const Eigen::RowVector4d step = next - current;
  const double norms = onward.norm() * step.norm();
  return norms > 0.0 && onward.dot(step) > kContinuingTurnCos * norms;
}

// How far the raw orientations have turned, as functions of the raw time, in
// the angle that SlerpQuaternionSequence actually sweeps: uniform in the
// fraction on its SLERP branch, and on its nearly-parallel branch the angle of
// the renormalised linear blend, which runs up to 1e-4 faster mid-interval.
// `clock` is the raw time with the intervals in which the orientation holds
// left out (a tool that rests, or translates without turning, adds nothing).
class RawTurning {
 public:
  RawTurning(const Eigen::VectorXd& time_s, const RowMajorMatrix& quaternions)
      : time_s_(time_s.data(), time_s.data() + time_s.size()),
        turn_(time_s_.size(), 0.0),
        blended_(time_s_.size(), false),
        angle_(time_s_.size(), 0.0),
        clock_(time_s_.size(), 0.0) {
    // Speeds per interval of nonzero length; the command starts and ends at
    // rest, so its first and last speeds count as changes from and to rest.
    double speed_rad_s = 0.0;
    double span_s = 0.0;
    for (std::size_t j = 1; j < time_s_.size(); ++j) {
      const auto row = static_cast<Eigen::Index>(j);
      const Eigen::RowVector4d a = quaternions.row(row - 1);
      const Eigen::RowVector4d b = quaternions.row(row);
      turn_[j] = SlerpAngle(a, b);
      blended_[j] = std::abs(a.dot(b)) > kNearlyParallelDot;
      const double span = time_s_[j] - time_s_[j - 1];
      angle_[j] = angle_[j - 1] + turn_[j];
      if (turn_[j] > 0.0) {
        last_turn_end_s_ = time_s_[j];
      }
      clock_[j] = clock_[j - 1] + (turn_[j] > 0.0 ? span : 0.0);
      if (span > 0.0) {
        const double speed = turn_[j] / span;
        fastest_rad_s_ = std::max(fastest_rad_s_, speed);
        const double between_s = span_s > 0.0 ? 0.5 * (span_s + span) : span;
        largest_speed_change_rad_s2_ =
            std::max(largest_speed_change_rad_s2_, std::abs(speed - speed_rad_s) / between_s);
        speed_rad_s = speed;
        span_s = span;
      }
    }
    if (span_s > 0.0) {
      largest_speed_change_rad_s2_ = std::max(largest_speed_change_rad_s2_, speed_rad_s / span_s);
    }
  }

  double total_angle() const { return angle_.back(); }
  // The raw time at which the last turn ends.
  double last_turn_end_s() const { return last_turn_end_s_; }
  double total_clock() const { return clock_.back(); }
  // The largest speed of a raw interval, and the largest change of speed
  // between neighbouring intervals per second.
  double fastest_rad_s() const { return fastest_rad_s_; }
  double largest_speed_change_rad_s2() const { return largest_speed_change_rad_s2_; }

  // The angle turned by raw time t.
  double AngleAtTime(double time_s) const {
    if (time_s <= time_s_.front()) {
      return 0.0;
    }
    if (time_s >= time_s_.back()) {
      return angle_.back();
    }
    // The interval SlerpQuaternionSequence interpolates in at this time.
    const std::size_t p = Upper(time_s_, time_s);
    const double fraction = (time_s - time_s_[p - 1]) / (time_s_[p] - time_s_[p - 1]);
    const double theta = turn_[p];
    const double swept = blended_[p] ? std::atan2(fraction * std::sin(theta),
                                                  1.0 - fraction * (1.0 - std::cos(theta)))
                                     : fraction * theta;
    return angle_[p - 1] + swept;
  }

  // The turning clock at raw time t.
  double ClockAtTime(double time_s) const {
    if (time_s <= time_s_.front()) {
      return 0.0;
    }
    if (time_s >= time_s_.back()) {
      return clock_.back();
    }
    const std::size_t p = Upper(time_s_, time_s);
    const double fraction = (time_s - time_s_[p - 1]) / (time_s_[p] - time_s_[p - 1]);
    return clock_[p - 1] + fraction * (clock_[p] - clock_[p - 1]);
  }

  // The latest raw time at which the orientation has turned `angle_rad`; the
  // whole angle maps to the last raw time, whose orientation is the last one.
  double TimeAtAngle(double angle_rad) const {
    const std::size_t p = Upper(angle_, angle_rad);
    if (p == angle_.size()) {
      return time_s_.back();
    }
    if (p == 0) {
      return time_s_.front();
    }
    const double theta = turn_[p];
    const double swept = std::min(angle_rad - angle_[p - 1], theta);
    double fraction = swept / theta;
    if (blended_[p]) {
      const double tangent = std::tan(swept);
      fraction = tangent / (std::sin(theta) + tangent * (1.0 - std::cos(theta)));
    }
    return time_s_[p - 1] + std::clamp(fraction, 0.0, 1.0) * (time_s_[p] - time_s_[p - 1]);
  }

 private:
  static std::size_t Upper(const std::vector<double>& values, double value) {
    return static_cast<std::size_t>(std::upper_bound(values.begin(), values.end(), value) -
                                    values.begin());
  }

  std::vector<double> time_s_;
  std::vector<double> turn_;
  std::vector<bool> blended_;
  std::vector<double> angle_;
  std::vector<double> clock_;
  double fastest_rad_s_ = 0.0;
  double largest_speed_change_rad_s2_ = 0.0;
  double last_turn_end_s_ = 0.0;
};

// Quintic blend from 0 to 1 over [0, 1]: no speed or acceleration at its ends.
double SmoothStep(double s) {
  s = std::clamp(s, 0.0, 1.0);
  return s * s * s * (10.0 - 15.0 * s + 6.0 * s * s);
}

// The row of `rows` on which a turn that ends at rest arrives: the one before
// the last, which the last holds, as a hand-over's last rows hold the goal;
// of two rows or fewer, the last.
Eigen::Index ArrivalRow(Eigen::Index rows) { return rows > 2 ? rows - 2 : rows - 1; }

// The first rule of AlignOrientationsToTranslationPath (its declaration
// says it): the raw clock, delayed, as a lower bound on the query times.
// Shaped samples that end with the raw ones or before tell no delay; the
// path length keeps timing them (where only leading rows are returned, the
// rows past them tell it), unless the returned rows arrive within themselves
// (at rest on the raw path's end by the raw command's last sample): no row
// of theirs lies past the command, so the raw clock itself, undelayed,
// bounds their turns and none ends later than the command ends it. A query
// time the path length puts behind the delayed clock by no more than
// rounding is kept, so that a straight path, whose shaped length is never
// behind, keeps its path-length timing to the bit.
// `arriving`: the leading rows that arrive within themselves
// (AlignOrientationsToTranslationPath's `arrive`). Where the delayed clock
// would still turn past the sample before their last, it catches up with
// the end of the last raw turn by that sample, running ahead by a share of
// what is left that rises along a quintic, never before the first sample.
// The raw turns so run at most a tenth faster (kCatchUpSpeedUp, at the
// quintic's peak speed), and change their turning speed up to 1.21 times as
// fast, plus what the catch-up's own change of pace adds (the quintic's peak
// acceleration times the turning speed), held to a third of the raw command's
// largest change of speed (kSpeedChangeOverCatchUp).
// `clock_angles`: for each sample, the angle the delayed clock holds it to
// where it does (0 elsewhere), a deadline the third rule must keep.
void KeepUpWithTheDelayedCommand(const RawTurning& turning, const Eigen::VectorXd& raw_time_s,
                                 const Eigen::VectorXd& shaped_time_s,
                                 std::optional<Eigen::Index> arriving,
                                 Eigen::VectorXd& query_times, std::vector<double>& clock_angles) {
  const Eigen::Index count = query_times.size();
  clock_angles.assign(static_cast<std::size_t>(count), 0.0);
  const double first_s = raw_time_s[0];
  const double last_s = raw_time_s[raw_time_s.size() - 1];
  if (!(shaped_time_s[count - 1] > last_s) && !arriving.has_value()) {
    return;
  }
  const auto behind = [&](double time_s, Eigen::Index k) {
    return turning.AngleAtTime(time_s) - turning.AngleAtTime(query_times[k]) > kRoundingTurnRad;
  };
  const Eigen::Index arrival = count > 1 && behind(last_s, count - 1) ? count - 2 : count - 1;
  const double delay_s =
      std::max({0.0, shaped_time_s[arrival] - last_s, shaped_time_s[0] - first_s});
  double left_behind_s = 0.0;
  double catch_up_s = 0.0;
  Eigen::Index arrived = count - 1;
  if (arriving.has_value()) {
    arrived = ArrivalRow(*arriving);
    left_behind_s = turning.last_turn_end_s() - (shaped_time_s[arrived] - delay_s);
    if (left_behind_s > 0.0) {
      const double within_speed_up_s = kQuinticPeakSpeed * left_behind_s / kCatchUpSpeedUp;
      const double within_speed_change_s =
          std::sqrt(kSpeedChangeOverCatchUp * kQuinticPeakAcceleration * left_behind_s *
                    turning.fastest_rad_s() / turning.largest_speed_change_rad_s2());
      catch_up_s = std::min(std::max(within_speed_up_s, within_speed_change_s),
                            shaped_time_s[arrived] - shaped_time_s[0]);
    }
  }
  for (Eigen::Index k = 0; k < count; ++k) {
    double delayed_s = shaped_time_s[k] - delay_s;
    if (left_behind_s > 0.0) {
      const double left_s = std::max(shaped_time_s[arrived] - shaped_time_s[k], 0.0);
      delayed_s += left_behind_s * (catch_up_s > 0.0 ? SmoothStep(1.0 - left_s / catch_up_s) : 1.0);
    }
    delayed_s = std::clamp(delayed_s, first_s, last_s);
    if (behind(delayed_s, k)) {
      query_times[k] = delayed_s;
      clock_angles[static_cast<std::size_t>(k)] = turning.AngleAtTime(delayed_s);
    }
  }
}

// The second rule of AlignOrientationsToTranslationPath on the angles the
// query times reach: what they leave of the turn is added along a quintic
// blend that arrives on row `arrival` and holds from there. It lasts as long
// as the raw command's turning clock has left after the last query time, or
// longer where it would turn faster, or change its turning speed faster, than
// the raw command ever does; never from before the first row. `step_s`: the
// time from each row to the next.
void BlendToTheLastAngle(const RawTurning& turning, const std::vector<double>& step_s,
                         double last_query_s, Eigen::Index arrival, std::vector<double>& reached) {
  std::vector<double> left_s(reached.size(), 0.0);
  for (Eigen::Index k = arrival - 1; k >= 0; --k) {
    const auto i = static_cast<std::size_t>(k);
    left_s[i] = left_s[i + 1] + step_s[i];
  }
  const double missing_rad = turning.total_angle() - reached.back();
  double blend_s = std::max(
      {turning.total_clock() - turning.ClockAtTime(last_query_s),
       kQuinticPeakSpeed * missing_rad / turning.fastest_rad_s(),
       std::sqrt(kQuinticPeakAcceleration * missing_rad / turning.largest_speed_change_rad_s2())});
  if (!(blend_s <= left_s[0])) {
    blend_s = left_s[0];
  }
  for (std::size_t i = 0; i < reached.size(); ++i) {
    reached[i] += missing_rad * (blend_s > 0.0 ? SmoothStep(1.0 - left_s[i] / blend_s) : 1.0);
  }
  for (auto i = static_cast<std::size_t>(arrival); i < reached.size(); ++i) {
    reached[i] = turning.total_angle();
  }
}

// The third rule of AlignOrientationsToTranslationPath on the angles the
// query times reach; returns the fastest turn it allowed. The first row keeps
// its angle. Only where a deadline, an angle in `deadlines` that a row must
// have reached (the delayed clock's, the last orientation's on the row the
// tool arrives on), lies further from the first row than the allowed speed
// takes it does that speed rise to fit. A turn the path length reaches
// sooner is no deadline (a turn in place mid-path, which the tool passes
// within a sample, or a path length that runs ahead of the raw one, as a
// weight that blends the raw path with its lagging shaped copy winds it at
// corners): where the allowed speed cannot start it early enough after the
// first row, it is turned later instead, at that speed from the first row.
double KeepToTheFastestTurn(const RawTurning& turning, const std::vector<double>& step_s,
                            const std::vector<double>& deadlines, std::vector<double>& reached) {
  double fastest_rad_s = kFastestTurnFactor * turning.fastest_rad_s();
  double elapsed_s = 0.0;
  for (std::size_t i = 1; i < reached.size(); ++i) {
    elapsed_s += step_s[i - 1];
    if (elapsed_s > 0.0 && deadlines[i] > reached[0]) {
      fastest_rad_s = std::max(fastest_rad_s, (deadlines[i] - reached[0]) / elapsed_s);
    }
  }
  const double first = reached[0];
  for (auto k = static_cast<std::ptrdiff_t>(reached.size()) - 2; k >= 0; --k) {
    const auto i = static_cast<std::size_t>(k);
    reached[i] = std::max(reached[i], reached[i + 1] - fastest_rad_s * step_s[i]);
  }
  reached[0] = first;
  for (std::size_t i = 1; i < reached.size(); ++i) {
    reached[i] = std::min(reached[i], reached[i - 1] + fastest_rad_s * step_s[i - 1]);
  }
  return fastest_rad_s;
}

// The last two rules of AlignOrientationsToTranslationPath (its declaration
// says them), applied to the query times: a query time moves only where a
// rule needs it, ahead but where the first sample keeps its orientation.
void ReachLastOrientation(const RawTurning& turning, const Eigen::VectorXd& raw_time_s,
                          const RowMajorMatrix& orientations, const Eigen::VectorXd& shaped_time_s,
                          const std::vector<double>& clock_angles, Eigen::VectorXd& query_times) {
  const Eigen::Index count = query_times.size();
  std::vector<double> mapped(static_cast<std::size_t>(count));
  for (Eigen::Index k = 0; k < count; ++k) {
    mapped[static_cast<std::size_t>(k)] = turning.AngleAtTime(query_times[k]);
  }
  // The time from each sample to the next; samples out of order add none.
  std::vector<double> step_s(static_cast<std::size_t>(count), 0.0);
  for (Eigen::Index k = 0; k + 1 < count; ++k) {
    step_s[static_cast<std::size_t>(k)] = std::max(shaped_time_s[k + 1] - shaped_time_s[k], 0.0);
  }
  const Eigen::RowVector4d last =
      SlerpQuaternionSequence(raw_time_s, orientations, query_times.tail(1)).row(0);
  const bool blended =
      SlerpAngle(last, orientations.row(orientations.rows() - 1)) > kReachedOrientationRad;
  // The angles reached with the blend arriving on row `arrival`, and the
  // fastest turn they then allow.
  const auto reach = [&](Eigen::Index arrival) {
    std::vector<double> reached = mapped;
    // The last orientation is due where the blend arrives, or without one
    // on the last row, which the path length brings there.
    std::vector<double> deadlines(clock_angles.begin(), clock_angles.begin() + count);
    if (blended) {
      BlendToTheLastAngle(turning, step_s, query_times[count - 1], arrival, reached);
    }
    for (auto i = static_cast<std::size_t>(blended ? arrival : count - 1); i < deadlines.size();
         ++i) {
      deadlines[i] = turning.total_angle();
    }
    const double fastest_rad_s = KeepToTheFastestTurn(turning, step_s, deadlines, reached);
    return std::pair{std::move(reached), fastest_rad_s};
  };
  // The tool ends at rest. Where arriving before the last row leaves too
  // little time to turn within the allowed speed (a command of a few
  // samples, all of them turning), it arrives on the last row instead, where
  // that turns slower.
  const Eigen::Index arrival = ArrivalRow(count);
  auto [reached, fastest_rad_s] = reach(arrival);
  if (blended && arrival < count - 1 && fastest_rad_s > kFastestTurnFactor * turning.fastest_rad_s()) {
    auto [on_last, on_last_fastest] = reach(count - 1);
    if (on_last_fastest < fastest_rad_s) {
      reached = std::move(on_last);
    }
  }
  for (Eigen::Index k = 0; k < count; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (reached[i] != mapped[i]) {
      query_times[k] = turning.TimeAtAngle(reached[i]);
    }
  }
}

}  // namespace

RowMajorMatrix HoldRoundingOrientationChanges(RowMajorMatrix orientations) {
  const Eigen::Index rows = orientations.rows();
  if (rows < 2) {
    return orientations;
  }
  const RowMajorMatrix raw = orientations;
  const auto within = [&](const Eigen::RowVector4d& held, Eigen::Index row) {
    return SlerpAngle(held, raw.row(row)) < kRoundingTurnRad;
  };
  // The orientation of a hold that begins on row `begin`: that row's where
  // the next row repeats it (to within a planner's rounding), or where no
  // row repeats; where the row carries rounding of its own and a row after it
  // within the threshold is written again on the next, as it was, that row's:
  // the orientation the command holds there. (Written again to the bit: the
  // first steps of a slow turn away from the hold can fall below rounding.)
  const auto held_from = [&](Eigen::Index begin) -> Eigen::RowVector4d {
    if (begin + 1 < rows && SlerpAngle(raw.row(begin), raw.row(begin + 1)) <= kHeldRoundingRad) {
      return raw.row(begin);
    }
    for (Eigen::Index row = begin + 1; row + 1 < rows && within(raw.row(begin), row); ++row) {
      if (raw.row(row) == raw.row(row + 1) || raw.row(row) == -raw.row(row + 1)) {
        return raw.row(row);
      }
    }
    return raw.row(begin);
  };
  // A hold begins where a turn ends and takes in every row within the
  // threshold of its orientation: after it up to the next turn, and before
  // it back over the turn's own last rows, so that the rows before the turn
  // reaches its end carry no rounding into the hold either; back over the
  // last rows of the hold before too, but its first: a row that lies within
  // the threshold of both (a turn's last row, turned by rounding of its own
  // towards the orientation the turn left) belongs to the orientation the
  // command goes on to hold. The first row begins a hold of its own, the
  // command starting at rest.
  Eigen::Index begin = 0;
  Eigen::Index previous_begin = -1;
  for (;;) {
    const Eigen::RowVector4d held = held_from(begin);
    for (Eigen::Index row = begin; row > previous_begin && within(held, row); --row) {
      orientations.row(row) = held.dot(raw.row(row)) < 0.0 ? -held : held;
    }
    Eigen::Index row = begin + 1;
    for (; row < rows && within(held, row); ++row) {
      orientations.row(row) = held.dot(raw.row(row)) < 0.0 ? -held : held;
    }
    if (row == rows) {
      return orientations;
    }
    // Row `row` turns away from the hold. The turn goes on over steps of the
    // threshold or more and over smaller steps in its own direction; it ends
    // on the row after which it does neither.
    previous_begin = begin;
    Eigen::RowVector4d from = held;
    while (row + 1 < rows && (!within(raw.row(row), row + 1) ||
                              ContinuesTheTurn(from, raw.row(row), raw.row(row + 1)))) {
      from = raw.row(row);
      ++row;
    }
    begin = row;
  }
}

TaskSpaceCommand NormalizeTaskSpaceCommand(const RowMajorMatrix& command) {
  RequireArgument(command.rows() > 0 && (command.cols() == 3 || command.cols() == 7),
                  "task command must be shaped (N, 3) or (N, 7)", "command");
  RequireArgument(command.allFinite(), "task command must contain only finite values", "command");
  TaskSpaceCommand normalized;
  normalized.positions_m = command.leftCols(3);
  if (command.cols() == 7) {
    normalized.orientations_xyzw = NormalizeQuaternionSequence(command.rightCols(4));
  }
  return normalized;
}

RowMajorMatrix NormalizeQuaternionSequence(const RowMajorMatrix& orientations) {
  RequireArgument(orientations.cols() == 4 && orientations.allFinite(),
                  "orientations must be a finite matrix shaped (N, 4)", "orientations_xyzw");
  RowMajorMatrix normalized(orientations.rows(), 4);
  for (Eigen::Index row = 0; row < orientations.rows(); ++row) {
    const double x = orientations(row, 0);
    const double y = orientations(row, 1);
    const double z = orientations(row, 2);
    const double w = orientations(row, 3);
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    RequireArgument(norm > 0.0 && std::isfinite(norm),
                    "orientation quaternions must have nonzero norm", "orientations_xyzw");
    normalized.row(row) = orientations.row(row) / norm;
  }
  return normalized;
}

Eigen::VectorXd NormalizeTaskTimeVector(const std::optional<Eigen::VectorXd>& time_s,
                                        std::uint64_t sample_count, double sample_time_s) {
  RequireArgument(std::isfinite(sample_time_s) && sample_time_s > 0.0,
                  "sample_time_s must be finite and positive", "sample_time_s");
  Eigen::VectorXd times;
  if (time_s.has_value()) {
    RequireArgument(static_cast<std::uint64_t>(time_s->size()) == sample_count,
                    "time_vector length mismatch", "time_s");
    times = *time_s;
  } else {
    times.resize(static_cast<Eigen::Index>(sample_count));
    for (Eigen::Index k = 0; k < times.size(); ++k) {
      times[k] = static_cast<double>(k) * sample_time_s;
    }
  }
  RequireArgument(times.allFinite(), "time_vector must be finite", "time_s");
  RequireArgument(IsNondecreasing(times), "time_vector must be nondecreasing", "time_s");
  return times;
}

Eigen::VectorXd SlerpQuaternionPair(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1,
                                    double fraction) {
  RequireArgument(q0.size() == 4 && q1.size() == 4 && q0.allFinite() && q1.allFinite() &&
                      std::isfinite(fraction),
                  "SLERP inputs must be finite quaternions and a finite fraction", "quaternion");
  RowMajorMatrix pair(2, 4);
  pair.row(0) = q0.transpose();
  pair.row(1) = q1.transpose();
  pair = NormalizeQuaternionSequence(pair);
  const Eigen::Vector4d a = pair.row(0).transpose();
  Eigen::Vector4d b = pair.row(1).transpose();
  double dot = a.dot(b);
  if (dot < 0.0) {
    // q and -q are one rotation: take the shorter arc.
    b = -b;
    dot = -dot;
  }
  dot = std::clamp(dot, -1.0, 1.0);
  if (dot > kNearlyParallelDot) {
    // sin(theta) is too small to divide by: interpolate linearly, renormalise.
    Eigen::Vector4d blended = (1.0 - fraction) * a + fraction * b;
    const double norm = blended.norm();
    RequireArgument(norm > 0.0 && std::isfinite(norm), "SLERP produced a zero quaternion",
                    "quaternion");
    return blended / norm;
  }
  const double theta = std::acos(dot);
  const double sin_theta = std::sin(theta);
  const Eigen::Vector4d result = (std::sin(theta - theta * fraction) / sin_theta) * a +
                                 (std::sin(theta * fraction) / sin_theta) * b;
  return result;
}

RowMajorMatrix SlerpQuaternionSequence(const Eigen::VectorXd& sample_times_s,
                                       const RowMajorMatrix& quaternions_xyzw,
                                       const Eigen::VectorXd& query_times_s) {
  const RowMajorMatrix quaternions = NormalizeQuaternionSequence(quaternions_xyzw);
  RequireArgument(sample_times_s.size() == quaternions.rows(), "sample_times length mismatch",
                  "sample_times_s");
  RequireArgument(quaternions.rows() >= 1, "quaternion sequence must contain at least one sample",
                  "quaternions_xyzw");
  RequireArgument(sample_times_s.allFinite() && query_times_s.allFinite(),
                  "SLERP times must be finite", "time_s");
  RequireArgument(IsNondecreasing(sample_times_s), "sample_times must be nondecreasing",
                  "sample_times_s");

  const Eigen::Index count = quaternions.rows();
  RowMajorMatrix result(query_times_s.size(), 4);
  if (count == 1) {
    for (Eigen::Index row = 0; row < result.rows(); ++row) {
      result.row(row) = quaternions.row(0);
    }
    return NormalizeQuaternionSequence(result);
  }
  const double* first = sample_times_s.data();
  const double* last = first + count;
  for (Eigen::Index row = 0; row < query_times_s.size(); ++row) {
    const double query = query_times_s[row];
    if (query <= sample_times_s[0]) {
      result.row(row) = quaternions.row(0);
      continue;
    }
    if (query >= sample_times_s[count - 1]) {
      result.row(row) = quaternions.row(count - 1);
      continue;
    }
    // On repeated times the later of the equal samples starts the next interval.
    const auto upper = static_cast<Eigen::Index>(std::upper_bound(first, last, query) - first);
    const double span = sample_times_s[upper] - sample_times_s[upper - 1];
    const double fraction = span > 0.0 ? (query - sample_times_s[upper - 1]) / span : 0.0;
    result.row(row) = SlerpQuaternionPair(quaternions.row(upper - 1).transpose(),
                                          quaternions.row(upper).transpose(), fraction)
                          .transpose();
  }
  return NormalizeQuaternionSequence(result);
}

RowMajorMatrix AlignOrientationsToTranslationPath(
    const RowMajorMatrix& raw_positions_m, const RowMajorMatrix& raw_orientations_xyzw,
    const Eigen::VectorXd& raw_time_s, const RowMajorMatrix& shaped_positions_m,
    const Eigen::VectorXd& shaped_time_s, const std::optional<ReturnedShapedRows>& returned) {
  RequirePositionMatrix(raw_positions_m, "raw_positions_m");
  RequirePositionMatrix(shaped_positions_m, "shaped_positions_m");
  RequireArgument(raw_time_s.size() == raw_positions_m.rows(), "raw_time length mismatch",
                  "raw_time_s");
  RequireArgument(shaped_time_s.size() == shaped_positions_m.rows(), "shaped_time length mismatch",
                  "shaped_time_s");
  RowMajorMatrix raw_orientations = NormalizeQuaternionSequence(raw_orientations_xyzw);
  RequireArgument(raw_orientations.rows() == raw_positions_m.rows(),
                  "raw orientation sample count mismatch", "raw_orientations_xyzw");
  RequireArgument(raw_time_s.allFinite() && shaped_time_s.allFinite(),
                  "task-space times must be finite", "time_s");
  RequireArgument(IsNondecreasing(raw_time_s), "raw_time must be nondecreasing", "raw_time_s");
  RequireArgument(!returned.has_value() ||
                      (returned->count >= 1 && returned->count <= shaped_positions_m.rows()),
                  "the returned rows must number 1 to the shaped sample count", "returned");

  const Eigen::VectorXd raw_path = shaper::JointPathCoordinate(raw_positions_m);
  const Eigen::VectorXd shaped_path = shaper::JointPathCoordinate(shaped_positions_m);
  const Eigen::Index raw_count = raw_positions_m.rows();
  const Eigen::Index shaped_count = shaped_positions_m.rows();
  Eigen::VectorXd query_times(shaped_count);

  if (raw_count < 2 || raw_path[raw_count - 1] <= kNoProgressLengthM) {
    // The raw tool does not travel: fall back to the clock.
    for (Eigen::Index k = 0; k < shaped_count; ++k) {
      query_times[k] = std::clamp(shaped_time_s[k], raw_time_s[0], raw_time_s[raw_count - 1]);
    }
  } else {
    // Keys: the first sample and every sample that made progress, so a path
    // length maps to the moment the raw command first reached it.
    std::vector<double> key_lengths{raw_path[0]};
    std::vector<double> key_times{raw_time_s[0]};
    for (Eigen::Index j = 1; j < raw_count; ++j) {
      if (raw_path[j] - raw_path[j - 1] > kNoProgressLengthM) {
        key_lengths.push_back(raw_path[j]);
        key_times.push_back(raw_time_s[j]);
      }
    }
    const double first_length = key_lengths.front();
    const double last_length = key_lengths.back();
    const auto time_at_length = [&](double length) {
      const double covered = std::clamp(length, first_length, last_length);
      if (covered <= first_length) {
        return key_times.front();
      }
      if (covered >= last_length) {
        return key_times.back();
      }
      const auto p = static_cast<std::size_t>(
          std::upper_bound(key_lengths.begin(), key_lengths.end(), covered) - key_lengths.begin());
      const double span = key_lengths[p] - key_lengths[p - 1];
      const double fraction = span > 0.0 ? (covered - key_lengths[p - 1]) / span : 0.0;
      // (1 - l) * T(p-1) fused onto l * T(p).
      return std::fma(1.0 - fraction, key_times[p - 1], fraction * key_times[p]);
    };
    for (Eigen::Index k = 0; k < shaped_count; ++k) {
      query_times[k] = time_at_length(shaped_path[k]);
    }
  }
  if (raw_count >= 2) {
    raw_orientations = HoldRoundingOrientationChanges(std::move(raw_orientations));
    const RawTurning turning(raw_time_s, raw_orientations);
    if (turning.total_angle() > 0.0) {
      std::vector<double> clock_angles;
      if (returned.has_value() && returned->arrive) {
        KeepUpWithTheDelayedCommand(turning, raw_time_s, shaped_time_s, returned->count,
                                    query_times, clock_angles);
        query_times.conservativeResize(returned->count);
        ReachLastOrientation(turning, raw_time_s, raw_orientations,
                             shaped_time_s.head(returned->count), clock_angles, query_times);
      } else {
        KeepUpWithTheDelayedCommand(turning, raw_time_s, shaped_time_s, std::nullopt, query_times,
                                    clock_angles);
        ReachLastOrientation(turning, raw_time_s, raw_orientations, shaped_time_s, clock_angles,
                             query_times);
      }
    }
  }
  return SlerpQuaternionSequence(raw_time_s, raw_orientations,
                                 query_times.head(returned ? returned->count : shaped_count));
}

}  // namespace vantrel::control::runtime
