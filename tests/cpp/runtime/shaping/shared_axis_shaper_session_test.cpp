/*
 * Checks SharedAxisShaperSession, which shapes every column of a command with one shared schedule
 * of modal parameters, against one BaseShaper per axis and against DenseReferenceShaper. Random
 * commands and random schedules of parameter sets, block sizes, resets and tails drive the session
 * and the references in step, and each output row is compared axis by axis, to tolerances or bit
 * for bit. Further tests fix the order of argument checks, the memory bounds, the empty and reset
 * states, writing into caller storage, failure part way through a block, the default tail, history
 * growth after shrinking, and moves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "shaper_test_support.hpp"
#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/control/runtime/shared_axis_shaper_session.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::runtime {
namespace {

using test::CatchError;
using test::kDelay10;
using test::kDelay21;
using test::kDelay32;
using test::kPi;
using test::kTs;
using test::Modes;


// Each column is a random walk: it starts near 0.1 times its index and adds a normal step per row.
// The same seed always yields the same matrix. Because the columns start apart, results that were
// routed to the wrong axis would show up in the comparisons.
RowMajorMatrix RandomCommand(Eigen::Index rows, Eigen::Index axes, unsigned seed) {
  std::mt19937 generator(seed);
  // Steps have standard deviation 0.02, so neighbouring rows differ by only a few hundredths.
  std::normal_distribution<double> step(0.0, 0.02);
  RowMajorMatrix command(rows, axes);
  for (Eigen::Index j = 0; j < axes; ++j) {
    // The first step is added before row 0 is written, so row 0 already holds 0.1 j plus one step.
    double value = 0.1 * static_cast<double>(j);
    for (Eigen::Index i = 0; i < rows; ++i) {
      value += step(generator);
      command(i, j) = value;
    }
  }
  return command;
}

// One instance of a parameterised suite. The label names the instance, and the seed drives the
// schedule, while the command is drawn with seed + 1.
struct EquivalenceCase {
  const char* label;
  // nullopt gives a growing history. A number fixes the history capacity in samples of delay, for
  // example 21 for the "fixed_exact" case, whose largest delay, that of kDelay21, is 21.
  std::optional<std::int64_t> capacity;
  unsigned seed;
};

// Exists only to carry an EquivalenceCase into TEST_P.
class SessionMatchesSingleAxisShapers : public ::testing::TestWithParam<EquivalenceCase> {};

// One session over A axes against A single-axis shapers fed the columns: the
// same impulses, history rules (growth, shrinking, ring wrap-around),
// first-sample start, derivatives, resets and tails, under a random schedule
// of parameter changes and block sizes.
TEST_P(SessionMatchesSingleAxisShapers, UnderRandomParameterSchedules) {
  const EquivalenceCase c = GetParam();
  constexpr Eigen::Index kAxes = 7;  // one vector of four axes and three single ones
  // A fixed capacity draws from three parameter sets, and a growing history draws from all four.
  const std::vector<RowMajorMatrix> choices = test::ScheduleChoices(c.capacity);
  std::mt19937 generator(c.seed);
  // The seed is offset so the command and the schedule come from different random streams.
  const RowMajorMatrix command = RandomCommand(400, kAxes, c.seed + 1);

  SharedAxisShaperSession session(kAxes, kTs, c.capacity);
  // Shaper j only ever sees column j, so the session's column j must reproduce it.
  std::vector<BaseShaper> shapers;
  for (Eigen::Index j = 0; j < kAxes; ++j) {
    shapers.emplace_back(kTs, c.capacity);
  }

  // The tolerances widen from 1e-12 to 1e-9 to 1e-6 because each derivative divides a difference
  // of shaped values by ts = 0.01, which scales a rounding difference up by about a hundred per
  // derivative.
  auto compare_rows = [&](const SharedAxisShapedSequence& shaped, Eigen::Index row,
                          const std::vector<ShapedSample>& expected, std::int64_t delay) {
    for (Eigen::Index j = 0; j < kAxes; ++j) {
      const ShapedSample& e = expected[static_cast<std::size_t>(j)];
      EXPECT_NEAR(shaped.values(row, j), e.value, 1e-12);
      EXPECT_NEAR(shaped.velocities(row, j), e.velocity, 1e-9);
      EXPECT_NEAR(shaped.accelerations(row, j), e.acceleration, 1e-6);
    }
    // All axes share the parameters, so the delay of shaper 0 stands for every axis.
    EXPECT_EQ(shaped.delay_samples[row], delay);
  };

  Eigen::Index next = 0;
  std::size_t choice = 0;
  while (next < command.rows()) {
    // The block size is uniform in 1..40 and clipped to the rows left. For example, a draw of 33
    // with 10 rows left becomes 10.
    const Eigen::Index block =
        std::min<Eigen::Index>(std::uniform_int_distribution<int>(1, 40)(generator),
                               command.rows() - next);
    std::vector<RowMajorMatrix> params;
    for (Eigen::Index i = 0; i < block; ++i) {
      // Each row switches to a random set with chance 1 in 10, and the draw may repeat the current
      // set. Otherwise the row keeps the previous choice, also across block boundaries.
      if (std::uniform_int_distribution<int>(0, 9)(generator) == 0) {
        choice = std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(generator);
      }
      params.push_back(choices[choice]);
    }
    const SharedAxisShapedSequence shaped =
        session.ShapeTrajectory(command.middleRows(next, block), params);
    ASSERT_EQ(shaped.values.rows(), block);
    for (Eigen::Index i = 0; i < block; ++i) {
      std::vector<ShapedSample> expected;
      for (Eigen::Index j = 0; j < kAxes; ++j) {
        expected.push_back(shapers[static_cast<std::size_t>(j)].ShapeSample(
            command(next + i, j), params[static_cast<std::size_t>(i)]));
      }
      // The per-axis shapers are fed in row order after the session call. This is fine because
      // they are independent of the session.
      compare_rows(shaped, i, expected, shapers[0].delay_samples());
    }
    next += block;

    // Values 0 and 1 each have a 1 in 12 chance: 0 resets both sides and 1 draws a tail. Every
    // other value continues with the next block.
    const int event = std::uniform_int_distribution<int>(0, 11)(generator);
    if (event == 0) {
      session.ResetState();
      for (BaseShaper& shaper : shapers) {
        shaper.ResetState();
      }
    } else if (event == 1) {
      // A count of 0 is drawn too, so an empty tail is exercised.
      const std::int64_t count = std::uniform_int_distribution<int>(0, 30)(generator);
      const SharedAxisShapedSequence tail = session.Finalize(count);
      std::vector<std::vector<ShapedSample>> expected;
      for (BaseShaper& shaper : shapers) {
        expected.push_back(shaper.Finalize(count));
      }
      // All axes share one impulse, so each per-axis tail has the length of axis 0.
      ASSERT_EQ(static_cast<std::size_t>(tail.values.rows()), expected[0].size());
      for (Eigen::Index i = 0; i < tail.values.rows(); ++i) {
        std::vector<ShapedSample> row;
        for (const auto& axis : expected) {
          row.push_back(axis[static_cast<std::size_t>(i)]);
        }
        compare_rows(tail, i, row, shapers[0].delay_samples());
      }
    }
  }
  // The held inputs are empty when no sample has been shaped since the last reset, and then there
  // is nothing to compare.
  const Eigen::VectorXd held = session.held_inputs();
  if (held.size() > 0) {
    for (Eigen::Index j = 0; j < kAxes; ++j) {
      EXPECT_EQ(held[j], shapers[static_cast<std::size_t>(j)].held_input().value());
    }
  }
  const BaseShaperDiagnostics d = session.diagnostics();
  // Counters count axis-samples: 400 rows times 7 axes gives 2800. ResetState does not clear them,
  // as FreshAndResetStatesReadEmpty also shows.
  EXPECT_EQ(d.shaped_samples, command.rows() * kAxes);
  // Each row makes one impulse decision shared by all axes, either a computation or a reuse, so
  // the two counts add up to the 400 rows.
  EXPECT_EQ(d.impulse_computations + d.impulse_reuse_hits, command.rows());
  // Tail samples are counted per axis, like shaped samples.
  EXPECT_EQ(d.tail_samples, shapers[0].diagnostics().tail_samples * kAxes);
}

// Three growing cases with different seeds, a fixed capacity equal to the largest delay drawn
// (21), and a roomier fixed capacity of 40.
INSTANTIATE_TEST_SUITE_P(Cases, SessionMatchesSingleAxisShapers,
                         ::testing::Values(EquivalenceCase{"growing_a", std::nullopt, 1},
                                           EquivalenceCase{"growing_b", std::nullopt, 2},
                                           EquivalenceCase{"growing_c", std::nullopt, 3},
                                           EquivalenceCase{"fixed_exact", 21, 4},
                                           EquivalenceCase{"fixed_roomy", 40, 5}),
                         [](const ::testing::TestParamInfo<EquivalenceCase>& info) {
                           // The label becomes the suffix of the test name.
                           return info.param.label;
                         });

// Exists only to carry an EquivalenceCase into the bit-exact test.
class SessionExactness : public ::testing::TestWithParam<EquivalenceCase> {};

// The session convolves with the impulse's non-zero taps only; that must
// change no result. Under random parameter schedules, blocks, tails and
// resets, every axis gives the dense sum's results bit for bit, and where a
// zero tap meets an infinite or NaN input (in any axis of a row) the dense
// sum's NaN too. The axis counts take every way the session splits a row into
// groups of eight, four, two and one axes.
TEST_P(SessionExactness, MatchesTheDenseSumBitForBit) {
  const EquivalenceCase c = GetParam();
  // The counts cover every size from one to eight plus eleven, which needs a group of eight
  // together with smaller groups.
  for (const Eigen::Index axes : {1, 2, 3, 4, 5, 6, 7, 8, 11}) {
    SCOPED_TRACE(testing::Message() << axes << " axes");
    const std::vector<RowMajorMatrix> choices = test::ScheduleChoices(c.capacity);
    // The references convolve with the very taps BaseShaper computes, so a mismatch can only come
    // from how the session sums them.
    const std::vector<Eigen::VectorXd> impulses = test::ImpulsesOf(choices);
    std::mt19937 generator(c.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Quiet NaN and both infinities, placed at random in the command below.
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    RowMajorMatrix command = RandomCommand(600, axes, c.seed + 1);
    for (Eigen::Index i = 0; i < command.rows(); ++i) {
      // Each row has a 2% chance to get one special value, in a random column, so about 12 of the
      // 600 rows carry one.
      if (unit(generator) < 0.02) {
        command(i, static_cast<Eigen::Index>(generator() % axes)) = specials[generator() % 3];
      }
    }

    SharedAxisShaperSession session(axes, kTs, c.capacity);
    // Every element is a copy of one freshly reset prototype, so each axis starts with its own
    // empty state.
    std::vector<test::DenseReferenceShaper> references(static_cast<std::size_t>(axes),
                                                       test::DenseReferenceShaper(kTs, c.capacity));
    auto expect_row = [&](const SharedAxisShapedSequence& shaped, Eigen::Index row,
                          const std::vector<test::DenseReferenceShaper::Sample>& expected) {
      for (Eigen::Index j = 0; j < axes; ++j) {
        const auto& e = expected[static_cast<std::size_t>(j)];
        // SameDouble asks for identical bits, so a -0.0 against a +0.0 fails here, while any two
        // NaNs match.
        EXPECT_TRUE(test::SameDouble(shaped.values(row, j), e.value)) << row << "," << j;
        EXPECT_TRUE(test::SameDouble(shaped.velocities(row, j), e.velocity)) << row << "," << j;
        EXPECT_TRUE(test::SameDouble(shaped.accelerations(row, j), e.acceleration))
            << row << "," << j;
      }
    };

    Eigen::Index next = 0;
    std::size_t choice = 0;
    while (next < command.rows()) {
      const Eigen::Index block = std::min<Eigen::Index>(
          std::uniform_int_distribution<Eigen::Index>(1, 40)(generator), command.rows() - next);
      std::vector<RowMajorMatrix> params;
      std::vector<std::size_t> picks;
      for (Eigen::Index i = 0; i < block; ++i) {
        if (unit(generator) < 0.1) {
          choice = std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(generator);
        }
        params.push_back(choices[choice]);
        // The index of the chosen set is kept so that row i of the reference is shaped with
        // impulses[picks[i]], the impulse the session gets for that row.
        picks.push_back(choice);
      }
      const SharedAxisShapedSequence shaped =
          session.ShapeTrajectory(command.middleRows(next, block), params);
      for (Eigen::Index i = 0; i < block; ++i) {
        std::vector<test::DenseReferenceShaper::Sample> expected;
        for (Eigen::Index j = 0; j < axes; ++j) {
          expected.push_back(references[static_cast<std::size_t>(j)].Shape(
              command(next + i, j), impulses[picks[static_cast<std::size_t>(i)]]));
        }
        expect_row(shaped, i, expected);
      }
      next += block;

      // Values 0 and 1 of the ten trigger a reset or a tail, each with a chance of 1 in 10.
      const auto event = generator() % 10;
      if (event == 0) {
        session.ResetState();
        for (auto& reference : references) {
          reference.Reset();
        }
      } else if (event == 1) {
        // The count includes 0, which yields an empty tail.
        const auto count = std::uniform_int_distribution<std::int64_t>(0, 30)(generator);
        const SharedAxisShapedSequence tail = session.Finalize(count);
        std::vector<std::vector<test::DenseReferenceShaper::Sample>> expected;
        for (auto& reference : references) {
          expected.push_back(reference.Finalize(count));
        }
        ASSERT_EQ(static_cast<std::size_t>(tail.values.rows()), expected[0].size());
        for (Eigen::Index i = 0; i < tail.values.rows(); ++i) {
          std::vector<test::DenseReferenceShaper::Sample> row;
          for (const auto& axis : expected) {
            row.push_back(axis[static_cast<std::size_t>(i)]);
          }
          expect_row(tail, i, row);
        }
      }
    }
  }
}

// Where the row pushed last holds a NaN in one axis and infinities in others,
// a tail feeds that row again and again: every output of those axes is NaN
// or infinite, which the run of such inputs from the newest decides, while
// the finite axes keep their non-zero taps. An infinity with finite inputs
// after it takes the dense sum where it meets a non-zero tap. Either way each
// axis gives the dense sum's result.
TEST(SharedAxisShaperSession, TailsAfterInputsThatAreNotFiniteMatchTheDenseSum) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // kDelay32 gives 33 taps, so a value stays in the window for 33 consecutive shapes.
  const Eigen::VectorXd impulse = BaseShaper(kTs, std::nullopt).ComputeZvdShaper(kDelay32).impulse;
  RowMajorMatrix held(3, 4);  // the tail holds NaN and infinities
  // The last row, which the tail repeats, holds a NaN, +inf and -inf in axes 0 to 2 and the finite
  // 0.3 in axis 3.
  held << 0.0, 0.5, 1.0, -0.5, 0.25, 0.5, 1.0, -0.5, nan, inf, -inf, 0.3;
  RowMajorMatrix passing(3, 4);  // an infinity that passes every tap, finite inputs after it
  // The +inf sits in row 1 of axis 2 and is followed by a finite row, so during the tail it moves
  // through every tap and then leaves the window.
  passing << 0.0, 0.5, 1.0, -0.5, 0.1, 0.2, inf, 0.3, 0.1, 0.2, 0.3, 0.3;
  for (const RowMajorMatrix& rows : {held, passing}) {
    SharedAxisShaperSession session(4, kTs, std::nullopt);
    std::vector<test::DenseReferenceShaper> references(
        4, test::DenseReferenceShaper(kTs, std::nullopt));
    const SharedAxisShapedSequence shaped =
        session.ShapeTrajectory(rows, {kDelay32, kDelay32, kDelay32});
    for (Eigen::Index i = 0; i < rows.rows(); ++i) {
      for (Eigen::Index j = 0; j < 4; ++j) {
        const auto expected = references[static_cast<std::size_t>(j)].Shape(rows(i, j), impulse);
        EXPECT_TRUE(test::SameDouble(shaped.values(i, j), expected.value)) << i << "," << j;
      }
    }
    // 80 tail samples exceed the 33 taps, long enough for the infinity in the second matrix to
    // pass out of the window.
    const SharedAxisShapedSequence tail = session.Finalize(80);
    for (Eigen::Index j = 0; j < 4; ++j) {
      const auto expected = references[static_cast<std::size_t>(j)].Finalize(80);
      for (Eigen::Index i = 0; i < 80; ++i) {
        const auto& e = expected[static_cast<std::size_t>(i)];
        EXPECT_TRUE(test::SameDouble(tail.values(i, j), e.value)) << i << "," << j;
        EXPECT_TRUE(test::SameDouble(tail.velocities(i, j), e.velocity)) << i << "," << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionExactness,
                         ::testing::Values(EquivalenceCase{"growing_a", std::nullopt, 11},
                                           EquivalenceCase{"growing_b", std::nullopt, 12},
                                           EquivalenceCase{"fixed_exact", 21, 13},
                                           EquivalenceCase{"fixed_roomy", 40, 14}),
                         [](const ::testing::TestParamInfo<EquivalenceCase>& info) {
                           return info.param.label;
                         });

// The checks run in the order axis count, then sampling time, then capacity. Each case breaks one
// or more of them, and the first failing check names the error.
TEST(SharedAxisShaperSession, ConstructorChecksInOrder) {
  struct Case {
    std::int64_t axes;
    double ts;
    std::int64_t capacity;
    const char* message;
    const char* field;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first case breaks all three checks and still reports axis_count. The third case shows that
  // a NaN sampling time counts as not positive.
  for (const Case& c : {Case{0, 0.0, -1, "axis_count must be positive", "axis_count"},
                        Case{-2, 0.01, 1, "axis_count must be positive", "axis_count"},
                        Case{1, nan, -1, "Sampling time must be positive", "sample_time_s"},
                        Case{1, -0.01, -1, "Sampling time must be positive", "sample_time_s"},
                        Case{1, 0.01, -1, "max_delay_samples must be non-negative",
                             "max_delay_samples"},
                        Case{1, 0.01, kMaxZvdDelaySamples + 1,
                             "max_delay_samples must be at most 262144", "max_delay_samples"},
                        Case{8, 0.01, std::numeric_limits<std::int64_t>::max() / 4,
                             "max_delay_samples must be at most 262144",
                             "max_delay_samples"}}) {
    const native::Error error =
        CatchError([&] { SharedAxisShaperSession(c.axes, c.ts, c.capacity); });
    // All constructor refusals carry code 0, unlike the command-shape error below, which carries
    // code 1.
    EXPECT_EQ(error.code, 0);
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.field, std::optional<std::string>(c.field));
  }
}

// The history and shaped rows of a session stay within 2^26 values (512 MiB):
// counts beyond it are refused before anything is allocated (2^31 axes would
// take all the machine's memory).
TEST(SharedAxisShaperSession, RefusesHistoriesBeyondItsMemoryBound) {
  // 2^26 doubles take 8 x 2^26 bytes, which is 512 MiB.
  constexpr std::int64_t kValues = std::int64_t{1} << 26;
  EXPECT_EQ(SharedAxisShaperSession(6, 0.01, kMaxZvdDelaySamples).axis_count(), 6);
  // Even 2^24 axes with a growing history are refused with std::length_error, before any memory is
  // allocated.
  for (const std::int64_t axes : {kValues / 4, std::int64_t{1} << 31,
                                  std::numeric_limits<std::int64_t>::max()}) {
    try {
      SharedAxisShaperSession(axes, 0.01, std::nullopt);
      ADD_FAILURE() << axes << " axes were accepted";
    } catch (const std::length_error& error) {
      EXPECT_STREQ(error.what(), "axis_count is too large to allocate");
    }
  }
  // A fixed history of the longest impulse fits 255 axes, not 256.
  EXPECT_EQ(SharedAxisShaperSession(255, 0.01, kMaxZvdDelaySamples).axis_count(), 255);
  try {
    SharedAxisShaperSession(256, 0.01, kMaxZvdDelaySamples);
    ADD_FAILURE() << "a history of 256 x 262145 values was accepted";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "max_delay_samples is too large to allocate");
  }
  // A growing history stops at the same bound: one slot per sample of delay.
  SharedAxisShaperSession session(1024, 0.01, std::nullopt);
  // With damping of 1e-9 the damped period is almost 2 pi / wn, that is 0.01 x 70000.5 s, or
  // 70000.5 samples. The resulting history of 1024 x 70002 = 71,682,048 values exceeds 2^26.
  const RowMajorMatrix slow = Modes({{2.0 * kPi / (0.01 * 70000.5), 1e-9}});
  try {
    (void)session.ShapeTrajectory(RowMajorMatrix::Zero(1, 1024), {slow});
    ADD_FAILURE() << "a history of 1024 x 70002 values was accepted";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "ZVD delay is too long for the session history");
  }
  // The refused row leaves the delays at their fresh value of zero.
  EXPECT_EQ(session.delay_samples_by_axis()[0], 0);
}

TEST(SharedAxisShaperSession, FreshAndResetStatesReadEmpty) {
  SharedAxisShaperSession session(4, kTs, std::nullopt);
  EXPECT_EQ(session.axis_count(), 4);
  // A fresh session reports zero delay on every axis and no held inputs. Its default tail has zero
  // rows but keeps the four columns.
  EXPECT_EQ(session.delay_samples_by_axis(), DelayVector::Zero(4));
  EXPECT_EQ(session.held_inputs().size(), 0);
  const SharedAxisShapedSequence nothing = session.Finalize(std::nullopt);
  EXPECT_EQ(nothing.values.rows(), 0);
  EXPECT_EQ(nothing.values.cols(), 4);
  EXPECT_EQ(nothing.delay_samples.size(), 0);

  const RowMajorMatrix command = RandomCommand(5, 4, 21);
  (void)session.ShapeTrajectory(command, std::vector<RowMajorMatrix>(5, kDelay21));
  // After five rows of kDelay21 every axis reports delay 21 and holds the last row.
  EXPECT_EQ(session.delay_samples_by_axis(), DelayVector::Constant(4, 21));
  EXPECT_EQ(Eigen::VectorXd(session.held_inputs()), Eigen::VectorXd(command.row(4).transpose()));

  session.ResetState();
  EXPECT_EQ(session.held_inputs().size(), 0);
  EXPECT_EQ(session.delay_samples_by_axis(), DelayVector::Zero(4));
  // Reset clears the state but not the counters: 5 rows x 4 axes = 20 shaped samples.
  EXPECT_EQ(session.diagnostics().shaped_samples, 20);
}

TEST(SharedAxisShaperSession, EmptyBlockChangesNothing) {
  SharedAxisShaperSession session(3, kTs, std::nullopt);
  // A zero-row block with an empty parameter list is accepted. It returns empty outputs that keep
  // the axis count as their width.
  const SharedAxisShapedSequence shaped = session.ShapeTrajectory(RowMajorMatrix(0, 3), {});
  EXPECT_EQ(shaped.values.rows(), 0);
  EXPECT_EQ(shaped.accelerations.cols(), 3);
  EXPECT_EQ(shaped.delay_samples.size(), 0);
  // No row was shaped, so no impulse was computed.
  EXPECT_EQ(session.diagnostics().impulse_computations, 0);
}

TEST(SharedAxisShaperSession, BlockErrorsComeBeforeAnyChange) {
  SharedAxisShaperSession session(3, kTs, std::nullopt);
  // The column count is checked before the parameter list is looked at.
  native::Error error = CatchError([&] {
    (void)session.ShapeTrajectory(RowMajorMatrix::Ones(2, 4), std::vector<RowMajorMatrix>{});
  });
  // A wrong axis count carries code 1, names "command" and has no detail.
  EXPECT_EQ(error.code, 1);
  EXPECT_STREQ(error.what(), "command axis count must match axis_count");
  EXPECT_EQ(error.field, std::optional<std::string>("command"));
  EXPECT_FALSE(error.detail.has_value());

  error = CatchError([&] {
    (void)session.ShapeTrajectory(RowMajorMatrix::Ones(2, 3), std::vector<RowMajorMatrix>{kDelay21});
  });
  // One parameter set for two rows is refused with code 0.
  EXPECT_EQ(error.code, 0);
  EXPECT_STREQ(error.what(), "shared modal parameter count must match command samples");
  EXPECT_EQ(error.field, std::optional<std::string>("shared_modal_parameters_by_sample"));

  error = CatchError([&] {
    (void)session.ShapeTrajectory(RowMajorMatrix::Ones(1, 3), std::vector<RowMajorMatrix>{RowMajorMatrix(0, 2)});
  });
  // A parameter matrix with no modes is refused as well.
  EXPECT_STREQ(error.what(), "shared_modal_parameters_by_sample cannot be empty");
  EXPECT_EQ(error.field, std::optional<std::string>("shared_modal_parameters_by_sample"));
  // None of the three refusals shaped a sample or stored an input.
  EXPECT_EQ(session.diagnostics().shaped_samples, 0);
  EXPECT_EQ(session.held_inputs().size(), 0);
}

// The caller-storage call is the allocating one writing elsewhere: row by
// row into strided storage (two spare columns per row), the same values bit
// for bit, the same state and counters, and nothing written outside.
TEST(SharedAxisShaperSession, CallerStorageGetsTheAllocatingCallsResults) {
  // The same 120 rows go once through the allocating call and once, row by row, into caller
  // storage, and the two results are compared.
  const Eigen::Index rows = 120;
  const Eigen::Index axes = 3;
  RowMajorMatrix command = RandomCommand(rows, axes, 12);
  // The infinity falls in the kDelay10 stretch, so non-finite results also go through the
  // caller-storage path.
  command(70, 1) = std::numeric_limits<double>::infinity();
  std::vector<RowMajorMatrix> params(rows, kDelay21);
  // Rows 40 to 89 use delay 10 instead of 21, which shrinks the history at row 40 and grows it
  // back at row 90.
  for (Eigen::Index i = 40; i < 90; ++i) params[static_cast<std::size_t>(i)] = kDelay10;

  SharedAxisShaperSession allocating(axes, kTs, std::nullopt);
  const SharedAxisShapedSequence expected = allocating.ShapeTrajectory(command, params);

  SharedAxisShaperSession writing(axes, kTs, std::nullopt);
  const double sentinel = -12345.0;
  RowMajorMatrix storage[3];
  // Each buffer is two columns wider than the command and filled with the sentinel. The shaped
  // values go into columns 1..axes, so columns 0 and axes + 1 must keep the sentinel.
  for (RowMajorMatrix& buffer : storage) buffer = RowMajorMatrix::Constant(rows, axes + 2, sentinel);
  // The delay vector is one entry longer than the rows, and its last entry must keep the -1.
  DelayVector delays = DelayVector::Constant(rows + 1, -1);
  for (Eigen::Index i = 0; i < rows; ++i) {
    // One row per call, each writing into a one-row block of the strided storage and one delay
    // entry.
    writing.ShapeTrajectory(command.middleRows(i, 1), {params[static_cast<std::size_t>(i)]},
                            storage[0].block(i, 1, 1, axes), storage[1].block(i, 1, 1, axes),
                            storage[2].block(i, 1, 1, axes), delays.segment(i, 1));
  }
  const RowMajorMatrix* wanted[3] = {&expected.values, &expected.velocities, &expected.accelerations};
  for (int k = 0; k < 3; ++k) {
    for (Eigen::Index i = 0; i < rows; ++i) {
      for (Eigen::Index j = 0; j < axes; ++j) {
        const double got = storage[k](i, j + 1);
        const double want = (*wanted[k])(i, j);
        // Unlike SameDouble, == treats -0.0 and +0.0 as equal. Any two NaNs are accepted too.
        EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << k << " " << i << " " << j;
      }
      EXPECT_EQ(storage[k](i, 0), sentinel);
      EXPECT_EQ(storage[k](i, axes + 1), sentinel);
    }
  }
  EXPECT_EQ(delays.head(rows), expected.delay_samples);
  EXPECT_EQ(delays[rows], -1);
  EXPECT_EQ(writing.held_inputs(), allocating.held_inputs());
  EXPECT_EQ(writing.diagnostics().impulse_computations, allocating.diagnostics().impulse_computations);
  EXPECT_EQ(writing.diagnostics().shaped_samples, allocating.diagnostics().shaped_samples);
  // Equal held inputs and counters should also give equal default tails from both sessions.
  const SharedAxisShapedSequence tail_a = allocating.Finalize(std::nullopt);
  const SharedAxisShapedSequence tail_w = writing.Finalize(std::nullopt);
  EXPECT_EQ(tail_w.values, tail_a.values);
  EXPECT_EQ(tail_w.accelerations, tail_a.accelerations);
}

TEST(SharedAxisShaperSession, CallerStorageOfTheWrongShapeIsRefusedBeforeAnyChange) {
  SharedAxisShaperSession session(3, kTs, std::nullopt);
  const RowMajorMatrix command = RowMajorMatrix::Ones(2, 3);
  const std::vector<RowMajorMatrix> params(2, kDelay21);
  RowMajorMatrix right(2, 3), narrow(2, 2);
  DelayVector delays(2), short_delays(1);
  // Here only the velocities are too narrow, yet the error names the field "values".
  native::Error error = CatchError([&] { session.ShapeTrajectory(command, params, right, narrow, right, delays); });
  EXPECT_STREQ(error.what(), "values, velocities and accelerations must have the shape of command");
  EXPECT_EQ(error.field, std::optional<std::string>("values"));
  // A delay vector with one entry for two rows is refused.
  error = CatchError([&] { session.ShapeTrajectory(command, params, right, right, right, short_delays); });
  EXPECT_STREQ(error.what(), "delay_samples must hold one entry per row of command");
  EXPECT_EQ(error.field, std::optional<std::string>("delay_samples"));
  // The command's own checks come first, as in the allocating call.
  error = CatchError([&] {
    // Every output is wrong here too, but the command's wrong axis count is what gets reported.
    session.ShapeTrajectory(RowMajorMatrix::Ones(2, 4), params, narrow, narrow, narrow, short_delays);
  });
  EXPECT_STREQ(error.what(), "command axis count must match axis_count");
  EXPECT_EQ(session.diagnostics().impulse_computations, 0);
  EXPECT_EQ(session.held_inputs().size(), 0);
}

TEST(SharedAxisShaperSession, FixedCapacityFailureKeepsTheRowsBefore) {
  // A capacity of 20 admits delay 10 but not delay 21, so the third row fails.
  SharedAxisShaperSession session(2, kTs, 20);
  const RowMajorMatrix command = RandomCommand(3, 2, 8);
  const native::Error error = CatchError([&] {
    (void)session.ShapeTrajectory(command, {kDelay10, kDelay10, kDelay21});
  });
  // The refusal is an argument error with code 0 that names the parameter list.
  EXPECT_EQ(error.code, 0);
  EXPECT_STREQ(error.what(), "computed ZVD delay exceeds fixed shaper history capacity");
  EXPECT_EQ(error.field, std::optional<std::string>("shared_modal_parameters_by_sample"));
  // Rows 0 and 1 were shaped before row 2 failed, so row 1 is the input still held.
  EXPECT_EQ(Eigen::VectorXd(session.held_inputs()), Eigen::VectorXd(command.row(1).transpose()));
  const BaseShaperDiagnostics d = session.diagnostics();
  // Row 0 computes an impulse, row 1 reuses it, and row 2 computes one before the capacity check
  // refuses it. That makes 2 computations and 1 reuse.
  EXPECT_EQ(d.impulse_computations, 2);
  EXPECT_EQ(d.impulse_reuse_hits, 1);
  // Two shaped rows times 2 axes gives 4 samples. The refused row counted nothing, and the delays
  // stay at 10.
  EXPECT_EQ(d.shaped_samples, 4);
  EXPECT_EQ(session.delay_samples_by_axis(), DelayVector::Constant(2, 10));
}

TEST(SharedAxisShaperSession, DefaultTailSettlesOnTheHeldRow) {
  constexpr Eigen::Index kAxes = 6;
  SharedAxisShaperSession session(kAxes, kTs, std::nullopt);
  const RowMajorMatrix command = RandomCommand(50, kAxes, 31);
  const SharedAxisShapedSequence shaped =
      session.ShapeTrajectory(command, std::vector<RowMajorMatrix>(50, kDelay21));
  // Every row reports the delay of kDelay21.
  EXPECT_EQ(shaped.delay_samples, DelayVector::Constant(50, 21));
  const BaseShaperDiagnostics d = session.diagnostics();
  // The parameter set never changes, so the impulse is computed once and reused for the other 49
  // rows.
  EXPECT_EQ(d.impulse_computations, 1);
  EXPECT_EQ(d.impulse_reuse_hits, 49);
  EXPECT_EQ(d.shaped_samples, 50 * kAxes);

  // With no count, the tail has as many rows as the current delay, here 21.
  const SharedAxisShapedSequence tail = session.Finalize(std::nullopt);
  ASSERT_EQ(tail.values.rows(), 21);
  EXPECT_EQ(tail.delay_samples, DelayVector::Constant(21, 21));
  EXPECT_EQ(session.diagnostics().tail_samples, 21 * kAxes);
  for (Eigen::Index j = 0; j < kAxes; ++j) {
    // After 21 repeats every tap sees the held row. The last tail value then equals that row, so
    // the taps sum to one within rounding.
    EXPECT_NEAR(tail.values(20, j), command(49, j), 1e-14);
  }
  // A negative count is refused, and a count of 0 yields an empty tail.
  const native::Error error = CatchError([&] { (void)session.Finalize(-1); });
  EXPECT_STREQ(error.what(), "sample_count must be non-negative");
  EXPECT_EQ(error.field, std::optional<std::string>("sample_count"));
  EXPECT_EQ(session.Finalize(0).values.rows(), 0);
}

TEST(SharedAxisShaperSession, GrowingHistoryRepeatsTheOldestValidRow) {
  SharedAxisShaperSession session(2, kTs, std::nullopt);
  const RowMajorMatrix command = RandomCommand(32, 2, 41);
  // Rows 0 to 29 use delay 21, row 30 drops to delay 10, and row 31 returns to delay 21.
  std::vector<RowMajorMatrix> params(30, kDelay21);
  params.push_back(kDelay10);
  params.push_back(kDelay21);
  const SharedAxisShapedSequence shaped = session.ShapeTrajectory(command, params);
  // The impulse row 31 is shaped with, computed by a separate BaseShaper.
  const Eigen::VectorXd h = BaseShaper(kTs, std::nullopt).ComputeZvdShaper(kDelay21).impulse;
  for (Eigen::Index j = 0; j < 2; ++j) {
    // Row 31, the 11 rows 30 .. 20 valid under delay 10, then row 20 ten more times.
    double expected = h[0] * command(31, j);
    for (Eigen::Index k = 1; k <= 21; ++k) {
      expected += h[k] * command(std::max<Eigen::Index>(31 - k, 20), j);
    }
    EXPECT_NEAR(shaped.values(31, j), expected, 1e-14);
  }
}

TEST(SharedAxisShaperSession, MovesHandTheStateOver) {
  SharedAxisShaperSession first(2, kTs, std::nullopt);
  (void)first.ShapeTrajectory(RowMajorMatrix::Ones(1, 2), {kDelay21});
  // Move construction followed by move assignment. The assignment replaces everything third held,
  // including its axis count and sampling time.
  SharedAxisShaperSession second(std::move(first));
  SharedAxisShaperSession third(1, 0.5, std::nullopt);
  third = std::move(second);
  EXPECT_EQ(third.delay_samples_by_axis(), DelayVector::Constant(2, 21));

  // What was moved from holds nothing and says so, instead of crashing.
  for (SharedAxisShaperSession* empty : {&first, &second}) {
    // Both moved-from sessions throw std::logic_error from every call that needs state.
    EXPECT_THROW((void)empty->held_inputs(), std::logic_error);
    EXPECT_THROW((void)empty->ShapeTrajectory(RowMajorMatrix::Ones(1, 2), {kDelay21}),
                 std::logic_error);
    EXPECT_THROW((void)empty->Finalize(std::nullopt), std::logic_error);
    EXPECT_THROW(empty->ResetState(), std::logic_error);
  }
  // Assigning to it makes it whole again.
  first = SharedAxisShaperSession(3, kTs, std::nullopt);
  // The assigned session reports its new axis count.
  EXPECT_EQ(first.axis_count(), 3);
}

}  // namespace
}  // namespace vantrel::control::runtime
