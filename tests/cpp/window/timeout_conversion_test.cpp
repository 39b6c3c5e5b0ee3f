#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "window_test_support.hpp"
#include "wait_deadline.hpp"
#include "window_timeout.hpp"

namespace {

using std::chrono::nanoseconds;
using vantrel::python::TimeoutFromSeconds;

struct TimeoutCase {
  const char* name;
  std::optional<double> seconds;
  std::optional<std::int64_t> nanoseconds;
};

class TimeoutConversionTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutConversionTest, TruncatesTowardZeroAndSaturates) {
  const TimeoutCase& c = GetParam();
  const std::optional<nanoseconds> timeout = TimeoutFromSeconds(c.seconds);
  ASSERT_EQ(timeout.has_value(), c.nanoseconds.has_value());
  if (timeout) {
    EXPECT_EQ(timeout->count(), *c.nanoseconds);
  }
}

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Values, TimeoutConversionTest,
    ::testing::Values(TimeoutCase{"None", std::nullopt, std::nullopt},
                      TimeoutCase{"Zero", 0.0, 0}, TimeoutCase{"MinusZero", -0.0, 0},
                      TimeoutCase{"OneAndAHalf", 1.5, 1500000000},
                      TimeoutCase{"BelowOneNanosecond", 1e-10, 0},
                      // 1.005 * 1e9 falls just below 1005000000 in doubles.
                      TimeoutCase{"ProductJustBelow", 1.005, 1004999999},
                      TimeoutCase{"LargestBelowRange", 9223372036.854774, 9223372036854774784},
                      TimeoutCase{"FirstOutOfRange", 9223372036.854776, kLargest},
                      TimeoutCase{"Huge", 1e300, kLargest},
                      TimeoutCase{"LargestDouble", std::numeric_limits<double>::max(), kLargest}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeoutConversionTest, RefusesNegativeAndNonFiniteSeconds) {
  for (const double seconds : {-1.0, -1e-300, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()}) {
    window_test::ExpectThrowWithMessage<std::invalid_argument>(
        [&] { TimeoutFromSeconds(seconds); },
        "timeout_s must be finite and non-negative when provided.");
  }
}

}  // namespace

namespace {

using vantrel::control::window::detail::DeadlineAfter;

// The library side of the same rule: a time-out too long to add to the
// current time means no deadline, never a deadline wrapped into the past.
// The clock is read only to order the deadlines against a moment taken
// before them on the same steady clock; no bound on how long anything takes
// is asserted, so load cannot change the outcome.
TEST(WaitDeadlineTest, SaturatesInsteadOfWrapping) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(DeadlineAfter(std::nullopt), std::nullopt);
  EXPECT_EQ(DeadlineAfter(nanoseconds::max()), std::nullopt);
  const auto hour = DeadlineAfter(std::chrono::hours(1));
  ASSERT_TRUE(hour.has_value());
  EXPECT_GE(*hour, before + std::chrono::hours(1));
  const auto negative = DeadlineAfter(nanoseconds(-5));
  ASSERT_TRUE(negative.has_value());
  EXPECT_GE(*negative, before) << "a negative time-out is no time-out, not an earlier deadline";
}

}  // namespace
