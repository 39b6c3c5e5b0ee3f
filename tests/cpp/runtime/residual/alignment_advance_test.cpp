#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "residual_test_support.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"

namespace {

using residual_test::ExpectInvalidArgument;
using vantrel::control::shaper::FindAlignmentAdvance;

Eigen::VectorXd Grid(Eigen::Index count, double step) {
  return Eigen::VectorXd::LinSpaced(count, 0.0, step * static_cast<double>(count - 1));
}

// A path that moves at 2 rad/s; the shaped copy follows `lag_s` later and
// stops where the raw one stops.
Eigen::VectorXd LaggingPath(const Eigen::VectorXd& time, double lag_s, double end_s) {
  return time.unaryExpr([&](double t) { return 2.0 * std::clamp(t - lag_s, 0.0, end_s); });
}

TEST(AlignmentAdvanceTest, MeasuresTheLagAlongThePath) {
  const Eigen::VectorXd time = Grid(101, 0.01);
  const Eigen::VectorXd raw = LaggingPath(time, 0.0, 0.6);
  const Eigen::VectorXd shaped = LaggingPath(time, 0.037, 0.6);
  for (std::uint64_t index : {10u, 25u, 50u}) {
    const auto advance = FindAlignmentAdvance(raw, shaped, time, time, index);
    ASSERT_TRUE(advance.has_value()) << index;
    EXPECT_NEAR(*advance, 0.037, 1e-12) << index;
  }
}

TEST(AlignmentAdvanceTest, NoAdvanceCases) {
  const Eigen::VectorXd time = Grid(101, 0.01);
  const Eigen::VectorXd raw = LaggingPath(time, 0.0, 0.6);
  // The shaped path stops short of the raw position at the index.
  const Eigen::VectorXd short_path = LaggingPath(time, 0.037, 0.3);
  EXPECT_FALSE(FindAlignmentAdvance(raw, short_path, time, time, 50));
  // The shaped path gets there earlier than the raw one.
  const Eigen::VectorXd leading = LaggingPath(time, -0.02, 0.6);
  EXPECT_FALSE(FindAlignmentAdvance(raw, leading, time, time, 20));
  // The shaped path is shorter than the index.
  EXPECT_FALSE(FindAlignmentAdvance(raw, raw.head(30), time.head(30), time, 40));
  // A shaped path that never rises after the index has a one-entry envelope.
  const Eigen::VectorXd flat = Eigen::VectorXd::Constant(101, 0.5);
  EXPECT_FALSE(FindAlignmentAdvance(raw, flat, time, time, 10));
}

// A value that is not a number is refused, naming the argument and where it
// lies: compared with the envelope it would read as "no advance". Every
// vector is checked, also a value the search would not reach.
TEST(AlignmentAdvanceTest, RefusesValuesThatAreNotFinite) {
  const Eigen::VectorXd time = Grid(101, 0.01);
  const Eigen::VectorXd raw = LaggingPath(time, 0.0, 0.6);
  const Eigen::VectorXd shaped = LaggingPath(time, 0.037, 0.6);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto with = [](Eigen::VectorXd values, Eigen::Index index, double value) {
    values(index) = value;
    return values;
  };
  ExpectInvalidArgument([&] { FindAlignmentAdvance(with(raw, 20, kNaN), shaped, time, time, 20); },
                        "raw_path_rad must be finite; received nan at raw_path_rad[20]", "raw_path_rad");
  ExpectInvalidArgument([&] { FindAlignmentAdvance(raw, with(shaped, 30, kInf), time, time, 20); },
                        "shaped_path_rad must be finite; received inf at shaped_path_rad[30]",
                        "shaped_path_rad");
  ExpectInvalidArgument([&] { FindAlignmentAdvance(raw, shaped, with(time, 5, -kInf), time, 20); },
                        "shaped_time_s must be finite; received -inf at shaped_time_s[5]", "shaped_time_s");
  ExpectInvalidArgument([&] { FindAlignmentAdvance(raw, shaped, time, with(time, 20, kNaN), 20); },
                        "raw_time_s must be finite; received nan at raw_time_s[20]", "raw_time_s");
}

// The raw position equals the first envelope value: the crossing is the
// shaped sample at the index itself.
TEST(AlignmentAdvanceTest, CrossingOnTheFirstEnvelopeEntry) {
  const Eigen::VectorXd raw_time = Grid(5, 0.1);
  const Eigen::VectorXd shaped_time = raw_time.array() + 0.05;
  const Eigen::VectorXd path = (Eigen::VectorXd(5) << 0.0, 1.0, 2.0, 3.0, 4.0).finished();
  const auto advance = FindAlignmentAdvance(path, path, shaped_time, raw_time, 2);
  ASSERT_TRUE(advance.has_value());
  EXPECT_NEAR(*advance, 0.05, 1e-15);
}

TEST(AlignmentAdvanceTest, RejectsMismatchedLengthsAndAnIndexOutsideTheRawPath) {
  const Eigen::VectorXd time = Grid(10, 0.1);
  const Eigen::VectorXd path = time;
  const std::string lengths = "paths and times must have matching one-dimensional lengths";
  ExpectInvalidArgument([&] { FindAlignmentAdvance(path.head(9), path, time, time, 0); }, lengths);
  ExpectInvalidArgument([&] { FindAlignmentAdvance(path, path, time.head(9), time, 0); }, lengths);
  ExpectInvalidArgument([&] { FindAlignmentAdvance(path, path, time, time, 10); },
                        "transition_start_index is outside the raw path");
}

}  // namespace
