#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "residual/switch_assembly.hpp"
#include "residual_test_support.hpp"

namespace {

using residual_test::ExpectInvalidArgument;
using vantrel::control::shaper::detail::AssembleSwitchOutput;
using vantrel::control::shaper::detail::LimitMargins;
using vantrel::util::timing::JointStateBox;
using vantrel::util::timing::JointTrajectory;
using vantrel::util::timing::RowMajorMatrix;

constexpr double kDt = 0.1;
constexpr std::uint64_t kRawRows = 10;

// q_j(t) = slope_j * t + offset_j on a uniform grid, with its exact
// derivatives given so that nothing is differenced.
JointTrajectory Ramp(std::uint64_t rows, double first_time_s, double offset, double slope0,
                     double slope1) {
  RowMajorMatrix positions(rows, 2);
  RowMajorMatrix velocities(rows, 2);
  Eigen::VectorXd time(rows);
  for (std::uint64_t k = 0; k < rows; ++k) {
    const double t = first_time_s + kDt * static_cast<double>(k);
    time(k) = t;
    positions.row(k) << offset + slope0 * t, offset + slope1 * t;
    velocities.row(k) << slope0, slope1;
  }
  return JointTrajectory(positions, velocities, RowMajorMatrix::Zero(rows, 2), time);
}

JointTrajectory Raw() { return Ramp(kRawRows, 0.0, 0.0, 1.0, -2.0); }

// Constant switch rows that are easy to tell from raw and shaped rows.
JointTrajectory Switch(std::uint64_t rows) {
  RowMajorMatrix positions = RowMajorMatrix::Constant(rows, 2, 7.0);
  return JointTrajectory(positions, RowMajorMatrix::Constant(rows, 2, 0.5),
                         RowMajorMatrix::Constant(rows, 2, -0.25), std::nullopt, kDt);
}

struct RejectedAssembly {
  std::uint64_t start;
  std::uint64_t switch_rows;
  std::uint64_t attach;
  std::uint64_t stop;
  std::string message;
};

class SwitchAssemblyRejectionTest : public ::testing::TestWithParam<RejectedAssembly> {};

// Each of these would otherwise write switch rows outside the output arrays
// or read raw rows that do not exist.
TEST_P(SwitchAssemblyRejectionTest, RejectsBeforeWriting) {
  const RejectedAssembly& c = GetParam();
  const JointTrajectory raw = Raw();
  const JointTrajectory shaped = Ramp(15, 0.0, 5.0, 2.0, 2.0);
  ExpectInvalidArgument(
      [&] { AssembleSwitchOutput(raw, shaped, c.start, Switch(c.switch_rows), c.attach, c.stop, 0.0, 1.0); },
      c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchAssemblyRejectionTest,
    ::testing::Values(
        RejectedAssembly{2, 4, 5, kRawRows + 1, "output_stop_index cannot exceed raw trajectory length"},
        // A stop at or before the attach sample: the switch rows run to the
        // attach sample, past the end of an output of `stop` rows.
        RejectedAssembly{2, 4, 5, 5, "output_stop_index must be greater than attach_index"},
        RejectedAssembly{6, 4, 9, 2, "output_stop_index must be greater than attach_index"},
        RejectedAssembly{2, 4, 5, 0, "output_stop_index must be greater than attach_index"},
        RejectedAssembly{2, 5, 5, 6, "switch trajectory length does not match source indices"},
        RejectedAssembly{2, 3, 5, 6, "switch trajectory length does not match source indices"},
        RejectedAssembly{6, 1, 5, 6, "switch trajectory length does not match source indices"}));

// Without an output stop beyond the attach sample the output ends with the
// switch and the shaped branch is never sampled: this one starts long after
// the raw command, so sampling it would throw.
TEST(SwitchAssemblyTest, StopAfterAttachEndsWithTheSwitch) {
  const JointTrajectory raw = Raw();
  const JointTrajectory unreachable = Ramp(3, 100.0, 0.0, 1.0, 1.0);
  const JointTrajectory out = AssembleSwitchOutput(raw, unreachable, 3, Switch(4), 6, 7, 0.0, 1.0);
  ASSERT_EQ(out.positions.rows(), 7);
  ASSERT_EQ(out.positions.cols(), 2);
  for (Eigen::Index k = 0; k < 7; ++k) {
    EXPECT_EQ(out.time(k), raw.time(k));
    if (k < 3) {
      EXPECT_EQ(out.positions.row(k), raw.positions.row(k)) << k;
      EXPECT_EQ(out.velocities().row(k), raw.velocities().row(k)) << k;
    } else {
      EXPECT_EQ(out.positions.row(k), Eigen::RowVector2d(7.0, 7.0)) << k;
      EXPECT_EQ(out.velocities().row(k), Eigen::RowVector2d(0.5, 0.5)) << k;
      EXPECT_EQ(out.accelerations().row(k), Eigen::RowVector2d(-0.25, -0.25)) << k;
    }
  }
}

// After the attach sample the output is (1 - w) raw + w shaped with the
// shaped branch read advance_s later; query times past its end hold its final
// state. Several rows read past the end here: clamped, they are one repeated
// instant, which the trajectory sampler would refuse if asked as such.
TEST(SwitchAssemblyTest, TailBlendsTheAdvancedShapedBranchAndHoldsItsEnd) {
  const JointTrajectory raw = Raw();
  const JointTrajectory shaped = Ramp(7, 0.0, 5.0, 2.0, 3.0);  // ends at 0.6 s
  const double advance_s = 0.15;
  const double w = 0.25;
  const JointTrajectory out =
      AssembleSwitchOutput(raw, shaped, 1, Switch(2), 2, kRawRows, advance_s, w);
  ASSERT_EQ(out.positions.rows(), static_cast<Eigen::Index>(kRawRows));
  for (Eigen::Index k = 3; k < static_cast<Eigen::Index>(kRawRows); ++k) {
    const double t = raw.time(k);
    const double shaped_time = std::min(t + advance_s, 0.6);
    const Eigen::RowVector2d shaped_position(5.0 + 2.0 * shaped_time, 5.0 + 3.0 * shaped_time);
    const Eigen::RowVector2d expected = (1.0 - w) * raw.positions.row(k) + w * shaped_position;
    EXPECT_NEAR((out.positions.row(k) - expected).cwiseAbs().maxCoeff(), 0.0, 1e-12) << k;
    const Eigen::RowVector2d expected_velocity =
        (1.0 - w) * raw.velocities().row(k) + w * Eigen::RowVector2d(2.0, 3.0);
    EXPECT_NEAR((out.velocities().row(k) - expected_velocity).cwiseAbs().maxCoeff(), 0.0, 1e-12)
        << k;
  }
  // Rows 7 to 9 read past the shaped end (0.6 s) and so all hold its final
  // position in the shaped share.
  for (Eigen::Index k = 7; k < static_cast<Eigen::Index>(kRawRows); ++k) {
    const Eigen::RowVector2d shaped_share = out.positions.row(k) - (1.0 - w) * raw.positions.row(k);
    EXPECT_NEAR((shaped_share - w * shaped.positions.row(6)).cwiseAbs().maxCoeff(), 0.0, 1e-12);
  }
  EXPECT_EQ(out.positions.row(0), raw.positions.row(0));
  EXPECT_EQ(out.positions.row(2), Eigen::RowVector2d(7.0, 7.0));
}

TEST(SwitchAssemblyTest, StopAtTheRawLengthIsAccepted) {
  const JointTrajectory raw = Raw();
  const JointTrajectory shaped = Ramp(15, 0.0, 5.0, 2.0, 2.0);
  EXPECT_EQ(AssembleSwitchOutput(raw, shaped, 0, Switch(kRawRows), kRawRows - 1, kRawRows, 0.0, 1.0)
                .positions.rows(),
            static_cast<Eigen::Index>(kRawRows));
}

TEST(LimitMarginsTest, LeastDistanceToTheBoxPerJoint) {
  RowMajorMatrix values(3, 3);
  values << 0.0, 0.5, -1.0,  //
      1.0, 0.0, -0.9,        //
      0.2, 2.1, -0.5;
  const JointStateBox box(Eigen::Vector3d(-1.0, -2.0, -1.0), Eigen::Vector3d(1.0, 2.0, 1.0));
  const auto margins = LimitMargins(values, box);
  ASSERT_TRUE(margins.has_value());
  ASSERT_EQ(margins->size(), 3u);
  EXPECT_EQ((*margins)[0], 0.0);             // touches the upper bound
  EXPECT_NEAR((*margins)[1], -0.1, 1e-15);  // 0.1 above it
  EXPECT_EQ((*margins)[2], 0.0);             // touches the lower bound

  EXPECT_FALSE(LimitMargins(values, std::nullopt).has_value());
  const auto empty = LimitMargins(RowMajorMatrix(0, 3), box);
  ASSERT_TRUE(empty.has_value());
  for (double margin : *empty) {
    EXPECT_EQ(margin, std::numeric_limits<double>::infinity());
  }
}

}  // namespace
