#pragma once

// Task-space commands (tool positions and optional orientations per sample):
// normalisation of commands and time stamps, spherical linear interpolation of
// quaternions, and re-timing of orientations along a shaped translation path.
// Quaternions are (x, y, z, w), scalar last.

#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "vantrel/control/runtime/zvd_impulse.hpp"

namespace vantrel::control::runtime {

struct TaskSpaceCommand {
  RowMajorMatrix positions_m;                       // N x 3
  std::optional<RowMajorMatrix> orientations_xyzw;  // N x 4, unit rows; absent: position only
};

// command: N x 3 (x, y, z) or N x 7 (x, y, z, qx, qy, qz, qw), N >= 1, finite.
TaskSpaceCommand NormalizeTaskSpaceCommand(const RowMajorMatrix& command);

// Every row divided by its Euclidean norm; signs are kept.
RowMajorMatrix NormalizeQuaternionSequence(const RowMajorMatrix& orientations);

// Unit quaternions with the rounding on the orientations the command holds
// left out (each row keeps its sign): a change below 1e-9 rad is rounding (a
// planner's renormalisation leaves 1e-16 to 1e-15, one that recomputes every
// sample more), not a turn, and whatever is computed from the held rows (the
// re-timed turns, the joints that execute the raw path) does not see it.
// A hold begins on the row where a turn ends and holds that row's
// orientation on every row after it within 1e-9 rad of it, up to the first
// row that has turned away by 1e-9 rad or more, whatever the rows in between:
// noise below 1e-9 rad from the row a hold begins on, on any number of its
// rows, changes nothing. A turn ends on the row after which it makes neither
// a step of 1e-9 rad or more nor a smaller one that goes on in its direction:
// the last steps of a turn that slows down below the threshold (a quintic's
// at 1 kHz) are the turn's, and the hold takes the orientation the turn comes
// to rest on. Where the row a hold begins on carries rounding of its own, the
// hold takes the orientation of a row within 1e-9 rad of it that the command
// writes again on the next row. The turn's own last rows within 1e-9 rad of
// the hold take its orientation too, and so do the last rows of the hold
// before it (but its first): a turn's last row turned back by rounding lies
// within the threshold of both. A slow drift, every step below the threshold
// in one direction, is a turn once it has left a hold by 1e-9 rad.
RowMajorMatrix HoldRoundingOrientationChanges(RowMajorMatrix orientations);

// The given times (checked), or k * sample_time_s for k < sample_count.
Eigen::VectorXd NormalizeTaskTimeVector(const std::optional<Eigen::VectorXd>& time_s,
                                        std::uint64_t sample_count, double sample_time_s);

// Shortest-path SLERP from q0 (fraction 0) to q1 (fraction 1); fractions
// outside [0, 1] extrapolate.
Eigen::VectorXd SlerpQuaternionPair(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1,
                                    double fraction);

// The orientation at each query time, held at the ends (no extrapolation).
RowMajorMatrix SlerpQuaternionSequence(const Eigen::VectorXd& sample_times_s,
                                       const RowMajorMatrix& quaternions_xyzw,
                                       const Eigen::VectorXd& query_times_s);

// For every shaped sample, the raw orientation at the moment the raw command
// had covered the same translation path length (a raw path that does not
// travel: at the sample's own time, clamped to the raw time span). Rounding
// on the raw orientations the command holds is held as
// HoldRoundingOrientationChanges holds it (the result's last orientation is
// the raw last one within 1e-9 rad). Three rules keep the tool on the
// command's turn; where none applies, as on a straight path that turns while
// its tool moves, the result is exactly the path-length orientation.
// - Where the shaped samples end after the raw ones (the tail that shaping's
//   delay adds), no turn ends later than the raw command ends it plus the
//   delay: how much later the shaped samples end than the raw ones (at least
//   how much later they start). Where the path length falls behind the raw
//   clock delayed so
//   (a turn the raw tool makes standing still, which the shaped tool reaches
//   only when its tail has run out; the part of a turn a shorter shaped path
//   never reaches), the sample takes the orientation of the delayed clock,
//   turning at the raw command's own speed. Where the path length does not
//   bring the last sample to the last orientation itself, the delay is one
//   sample shorter, so that the tool arrives at rest on the sample before.
// - The last shaped sample takes the raw command's last orientation. What
//   neither the path length nor the delayed clock reaches (on shaped samples
//   that end with the raw ones or before) is added along a quintic blend
//   that arrives, at rest, one sample before the last (on the last, where
//   arriving a sample sooner would turn faster than the third rule allows).
//   It lasts as long as the raw command took for that turn, leaving out the
//   time in which the raw orientation holds, or longer where it would turn
//   faster, or change its turning speed faster, than the raw command ever
//   does. Nothing is added within 1e-12 rad of the goal.
// - No step turns faster than 1.25 times the raw command's fastest turn,
//   measured along the SLERP path: a faster step starts its turn earlier,
//   from the last sample back. A turn the raw tool makes while it stands
//   still mid-path, which the shaped tool passes within a sample or two, is
//   spread out so. The first sample keeps its orientation: a turn that
//   would then have to start before it comes later instead, at the allowed
//   speed from the first sample (a path length that runs ahead of the raw
//   one on the way, a turn in place soon after the first sample); only
//   where a deadline leaves too little time from the first sample (the
//   first rule's delayed clock, the last orientation on the sample the tool
//   arrives on) does the allowed speed rise to fit.
// `returned`: only the leading `count` rows of the shaped path are wanted;
// the result has only those rows, and the rows past them time the turns just
// the same: the delay is measured at the path's end. Without `arrive` the
// result is the leading rows of the whole path's orientations, the
// last-orientation rule applied at the path's end; with it (leading rows that
// end at rest on the raw path's last position, the rows past them holding
// it) the tool arrives at the last orientation within the returned rows, the
// last two rules applied to them alone: where the delayed clock would still
// turn past the sample before their last, it catches up with the end of the
// last raw turn by that sample, smoothly, at most a tenth faster where the
// rows leave it the time (faster, over all of them, where they do not).
struct ReturnedShapedRows {
  Eigen::Index count = 0;  // 1 to the shaped sample count
  bool arrive = false;
};
RowMajorMatrix AlignOrientationsToTranslationPath(
    const RowMajorMatrix& raw_positions_m, const RowMajorMatrix& raw_orientations_xyzw,
    const Eigen::VectorXd& raw_time_s, const RowMajorMatrix& shaped_positions_m,
    const Eigen::VectorXd& shaped_time_s,
    const std::optional<ReturnedShapedRows>& returned = std::nullopt);

}  // namespace vantrel::control::runtime
