/*
 * Tests of the appendable reference buffer: appends and their validation, the finished state,
 * waits with zero, unbounded and saturating time-outs, waits across threads and under stop
 * requests, holding the last sample, and padding windows past the end. Every row is filled with
 * its sample index, so a misplaced, lost or repeated row shows up as a wrong value. A test can
 * then compare a whole buffer with one IndexedRows span.
 */
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "vantrel/control/window/appendable_reference_buffer.hpp"
#include "window_test_support.hpp"

namespace {

using namespace vantrel::control::window;
using window_test::ExpectThrowWithMessage;
using std::chrono::nanoseconds;

// Rows whose every entry is its sample index, starting at `first`.
RowMajorMatrix IndexedRows(Eigen::Index first, Eigen::Index rows, Eigen::Index cols = 2) {
  // With first 3 and rows 2 the rows read 3 and 4, so consecutive appends equal a single
  // IndexedRows over the whole span.
  RowMajorMatrix matrix(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r) {
    matrix.row(r).setConstant(static_cast<double>(first + r));
  }
  return matrix;
}

// Builds the half-open [first, end) pair that AppendReference returns, so EXPECT_EQ can compare
// whole ranges.
std::pair<std::uint64_t, std::uint64_t> Range(std::uint64_t first, std::uint64_t end) {
  return {first, end};
}

TEST(AppendableReferenceBufferTest, AppendsReturnTheRangeTheRowsOccupy) {
  AppendableReferenceBuffer buffer;
  EXPECT_EQ(buffer.AppendReference(IndexedRows(0, 3)), Range(0, 3));
  // An empty append that still has two columns returns the empty range at the current end and
  // leaves the count at 3.
  EXPECT_EQ(buffer.AppendReference(RowMajorMatrix(0, 2)), Range(3, 3));
  EXPECT_EQ(buffer.AppendReference(IndexedRows(3, 2)), Range(3, 5));
  EXPECT_EQ(buffer.available_samples(), 5U);
  EXPECT_EQ(buffer.num_joints(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(buffer.PositionsCopy(), IndexedRows(0, 5));
  EXPECT_FALSE(buffer.is_finished());
}

TEST(AppendableReferenceBufferTest, RefusesInconsistentAppends) {
  // A buffer built with a joint count refuses other widths; one built without it takes its width
  // from the first append.
  AppendableReferenceBuffer fixed(3);
  ExpectThrowWithMessage<std::invalid_argument>([&] { fixed.AppendReference(IndexedRows(0, 1, 2)); },
                                                "reference command must have 3 columns, got 2");
  AppendableReferenceBuffer open;
  open.AppendReference(IndexedRows(0, 1, 2));
  ExpectThrowWithMessage<std::invalid_argument>([&] { open.AppendReference(IndexedRows(0, 1, 4)); },
                                                "reference command must have 2 columns, got 4");
  RowMajorMatrix with_nan = IndexedRows(1, 2);
  with_nan(1, 0) = std::numeric_limits<double>::quiet_NaN();
  ExpectThrowWithMessage<std::invalid_argument>([&] { open.AppendReference(with_nan); },
                                                "reference command must be finite");
  // The refused appends left only the one accepted row, so a failed append adds nothing.
  EXPECT_EQ(open.available_samples(), 1U);
  open.Finish();
  // A second Finish is accepted without error.
  open.Finish();
  ExpectThrowWithMessage<std::logic_error>(
      [&] { open.AppendReference(IndexedRows(1, 1)); },
      "reference buffer is finished; no samples can be appended");
  // A fixed joint count of zero is refused when the buffer is built.
  EXPECT_THROW(AppendableReferenceBuffer(0), std::invalid_argument);
}

TEST(AppendableReferenceBufferTest, ZeroAndSaturatedTimeoutsOnlyLookOrWaitForAnAnswer) {
  AppendableReferenceBuffer buffer;
  buffer.AppendReference(IndexedRows(0, 2));
  // A zero time-out only checks the current count: 2 samples are present, 3 are not.
  EXPECT_TRUE(buffer.WaitUntilSamples(2, nanoseconds::zero()));
  EXPECT_FALSE(buffer.WaitUntilSamples(3, nanoseconds::zero()));
  buffer.Finish();
  // Finished short of the count: no time-out, however long, keeps waiting.
  EXPECT_FALSE(buffer.WaitUntilSamples(3, nanoseconds::max()));
  EXPECT_FALSE(buffer.WaitUntilSamples(3, std::nullopt));
}

TEST(AppendableReferenceBufferTest, WaiterSeesSamplesAppendedByAnotherThread) {
  AppendableReferenceBuffer buffer(1);
  bool reached = false;
  // The longest time-out must not overflow into an instant give-up: the
  // waiter can only return true after the appender's last row.
  std::thread waiter([&] { reached = buffer.WaitUntilSamples(100, nanoseconds::max()); });
  // Rows arrive one at a time, so the waiter may wake on partial counts and must keep waiting
  // until the 100th row.
  for (Eigen::Index k = 0; k < 100; ++k) {
    buffer.AppendReference(IndexedRows(k, 1, 1));
  }
  waiter.join();
  EXPECT_TRUE(reached);

  bool short_of_it = true;
  // Waiting for 101 samples with no time-out can only end through Finish, which must wake the
  // waiter with false.
  std::thread finished_waiter([&] { short_of_it = buffer.WaitUntilSamples(101, std::nullopt); });
  buffer.Finish();
  finished_waiter.join();
  EXPECT_FALSE(short_of_it);
}

TEST(AppendableReferenceBufferTest, StopRequestEndsAProducerWait) {
  AppendableReferenceBuffer buffer(1);
  std::stop_source stop;
  bool reached = true;
  // No sample is ever appended, so the wait must return false whether the stop request lands
  // before the wait or during it.
  std::thread waiter([&] { reached = buffer.WaitUntilSamples(1, stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(reached);
}

TEST(AppendableReferenceBufferTest, ExtendHoldRepeatsTheLastSample) {
  AppendableReferenceBuffer buffer;
  ExpectThrowWithMessage<std::logic_error>([&] { buffer.ExtendHoldTo(3); },
                                           "an empty reference has no sample to hold");
  buffer.AppendReference(IndexedRows(0, 2));
  // ExtendHoldTo returns the number of rows it added: none when the buffer already holds enough,
  // and 3 to grow from 2 to 5 samples.
  EXPECT_EQ(buffer.ExtendHoldTo(1), 0U);
  EXPECT_EQ(buffer.ExtendHoldTo(5), 3U);
  RowMajorMatrix expected = IndexedRows(0, 5);
  // The held rows repeat the last sample, index 1, instead of going on with the index sequence.
  expected.bottomRows(3).setConstant(1.0);
  EXPECT_EQ(buffer.PositionsCopy(), expected);
  buffer.Finish();
  // A finished buffer cannot be extended either.
  EXPECT_THROW(buffer.ExtendHoldTo(9), std::logic_error);
}

TEST(AppendableReferenceBufferTest, ExtendHoldRefusesCountsNoMatrixCouldHold) {
  // 2^63 + 1 samples of two joints: the element count 2^64 + 2 wraps to 2, so
  // an unchecked hold reserved nothing and appended rows until memory ran out.
  AppendableReferenceBuffer buffer;
  buffer.AppendReference(IndexedRows(0, 1));
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { buffer.ExtendHoldTo((std::uint64_t{1} << 63) + 1); }, "min_samples is too large to hold");
  // The refused hold added no rows.
  EXPECT_EQ(buffer.available_samples(), 1U);
  EXPECT_EQ(buffer.ExtendHoldTo(3), 2U) << "the buffer stays usable";
}

// One case asks for the window [start, stop) of a four-sample reference and gives how many of its
// rows lie past the end and are padded.
struct PaddingCase {
  const char* name;
  std::uint64_t start;
  std::uint64_t stop;
  std::uint64_t padded;
};

class TerminalPaddingTest : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(TerminalPaddingTest, RowsBeyondTheReferenceHoldItsLastSample) {
  const PaddingCase& c = GetParam();
  AppendableReferenceBuffer buffer;
  buffer.AppendReference(IndexedRows(0, 4));  // samples 0..3
  const auto [window, padded] = buffer.WindowWithTerminalPadding(c.start, c.stop);
  EXPECT_EQ(padded, c.padded);
  ASSERT_EQ(window.rows(), static_cast<Eigen::Index>(c.stop - c.start));
  for (Eigen::Index r = 0; r < window.rows(); ++r) {
    // The expected value is the sample index capped at the last sample, 3; AcrossTheEnd, [2, 5),
    // reads 2, 3, 3 with one padded row.
    const double expected = std::min<double>(static_cast<double>(c.start) + r, 3.0);
    EXPECT_EQ(window(r, 0), expected);
    EXPECT_EQ(window(r, 1), expected);
  }
}

// WhollyBeyond asks for [6, 8), both rows past the end, so both repeat sample 3; Empty gives zero
// rows.
INSTANTIATE_TEST_SUITE_P(Ranges, TerminalPaddingTest,
                         ::testing::Values(PaddingCase{"Inside", 1, 3, 0},
                                           PaddingCase{"UpToTheEnd", 2, 4, 0},
                                           PaddingCase{"AcrossTheEnd", 2, 5, 1},
                                           PaddingCase{"WhollyBeyond", 6, 8, 2},
                                           PaddingCase{"Empty", 2, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppendableReferenceBufferTest, TerminalPaddingRefusesReversedRangesAndEmptyReferences) {
  AppendableReferenceBuffer buffer;
  // Padding needs a last sample, so an empty reference is refused even for a nonempty range.
  ExpectThrowWithMessage<std::logic_error>([&] { buffer.WindowWithTerminalPadding(0, 1); },
                                           "an empty reference has no sample to pad with");
  buffer.AppendReference(IndexedRows(0, 4));
  // A reversed range is refused, while equal bounds were accepted in the Empty padding case.
  ExpectThrowWithMessage<std::invalid_argument>([&] { buffer.WindowWithTerminalPadding(3, 2); },
                                                "start_index must not exceed stop_index");
}

}  // namespace
