// A buffer stores search diagnostics and its aligned tail's outcome on the
// thread that drives it while the service's caller reads them on another:
// every read must see one whole record, never a mix of two or a record being
// freed.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "windowing/residual_switch_diagnostics_slot.hpp"

namespace {

using vantrel::control::shaper::AlignedTailOutcome;
using vantrel::control::shaper::ResidualSwitchSearchDiagnostics;
using vantrel::control::shaper::detail::ResidualSwitchDiagnosticsSlot;

// Record k: k attempts, and k % 8 + 1 reasons naming k and as many attempted
// durations, so that consecutive records differ in every field's size.
std::uint64_t Entries(std::uint64_t k) { return k % 8 + 1; }

ResidualSwitchSearchDiagnostics Record(std::uint64_t k) {
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.attempts = k;
  for (std::uint64_t i = 0; i < Entries(k); ++i) {
    diagnostics.fallback_reasons.push_back("reason of record " + std::to_string(k));
    diagnostics.attempted_duration_samples.push_back(k);
  }
  diagnostics.window_solve_time_s = static_cast<double>(k);
  return diagnostics;
}

bool IsWhole(const ResidualSwitchSearchDiagnostics& diagnostics) {
  const std::uint64_t k = diagnostics.attempts;
  if (diagnostics.fallback_reasons.size() != Entries(k) ||
      diagnostics.attempted_duration_samples.size() != Entries(k) ||
      diagnostics.window_solve_time_s != static_cast<double>(k)) {
    return false;
  }
  for (std::uint64_t i = 0; i < Entries(k); ++i) {
    if (diagnostics.fallback_reasons[i] != "reason of record " + std::to_string(k) ||
        diagnostics.attempted_duration_samples[i] != k) {
      return false;
    }
  }
  return true;
}

TEST(DiagnosticsSlotTest, ReadersOnAnotherThreadSeeWholeRecordsInStoreOrder) {
  constexpr std::uint64_t kRecords = 3000;
  ResidualSwitchDiagnosticsSlot slot;
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    for (std::uint64_t k = 1; k <= kRecords; ++k) {
      slot.Store(Record(k));
      slot.StoreOutcome(k % 2 == 0 ? AlignedTailOutcome::HANDED_OVER : AlignedTailOutcome::RAW_COMMAND);
      if (k % 500 == 250) {
        slot.Clear();
      }
    }
    writer_done = true;
  });

  bool all_whole = true;
  std::uint64_t last_seen = 0;
  bool never_backwards = true;
  std::uint64_t reads = 0;
  // Reads until the writer has finished, then once more: the count of reads
  // depends on scheduling, the checks on each read do not.
  while (true) {
    const bool finished = writer_done.load();
    if (const auto loaded = slot.Load()) {
      all_whole = all_whole && IsWhole(*loaded);
      never_backwards = never_backwards && loaded->attempts >= last_seen;
      last_seen = loaded->attempts;
    }
    if (const auto outcome = slot.LoadOutcome()) {
      all_whole = all_whole && (*outcome == AlignedTailOutcome::HANDED_OVER ||
                                *outcome == AlignedTailOutcome::RAW_COMMAND);
    }
    ++reads;
    if (finished) {
      break;
    }
  }
  writer.join();
  EXPECT_TRUE(all_whole);
  EXPECT_TRUE(never_backwards);
  EXPECT_GT(reads, 0U);
  const auto final_record = slot.Load();
  ASSERT_TRUE(final_record.has_value());
  EXPECT_EQ(final_record->attempts, kRecords);
  EXPECT_EQ(slot.LoadOutcome(), AlignedTailOutcome::HANDED_OVER);
}

}  // namespace
