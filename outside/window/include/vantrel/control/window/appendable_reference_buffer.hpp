#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "vantrel/control/window/window_api.hpp"
#include "vantrel/native/fork_guard.hpp"

namespace vantrel::control::window {

// A growable reference trajectory (one row per sample) that one thread
// appends to while others read it or wait for it to grow. Every operation is
// safe to call from several threads at once.
class VANTREL_WINDOW_API AppendableReferenceBuffer {
 public:
  // Without num_joints, the first non-empty append fixes the column count.
  // Throws std::invalid_argument for num_joints 0.
  explicit AppendableReferenceBuffer(std::optional<std::uint64_t> num_joints = std::nullopt);

  ~AppendableReferenceBuffer();
  AppendableReferenceBuffer(const AppendableReferenceBuffer&) = delete;
  AppendableReferenceBuffer& operator=(const AppendableReferenceBuffer&) = delete;

  // Appends the rows of `command` and returns the sample range they now
  // occupy, [first, end). Throws std::invalid_argument for non-finite values
  // or a column count other than the buffer's, std::logic_error after Finish.
  std::pair<std::uint64_t, std::uint64_t> AppendReference(const RowMajorMatrix& command);

  // No more samples will come; wakes every waiter. Idempotent.
  void Finish();

  std::uint64_t available_samples() const;
  bool is_finished() const;
  // The column count, once known.
  std::optional<std::uint64_t> num_joints() const;

  // Waits until at least min_samples samples are available (true), or until
  // the buffer is finished short of them or the timeout passes (false). No
  // timeout waits as long as it takes; a zero timeout only looks.
  bool WaitUntilSamples(std::uint64_t min_samples,
                        std::optional<std::chrono::nanoseconds> timeout);
  // The same wait, ended early (false) when `stop` is requested; used by
  // producers that run on a buffer's thread.
  bool WaitUntilSamples(std::uint64_t min_samples, std::stop_token stop);

  // Holds the last sample: appends copies of it until min_samples samples are
  // available, and returns how many were appended (0 when there were enough).
  // Throws std::logic_error when the buffer is empty or finished, and
  // std::invalid_argument for a count no matrix of its rows could hold.
  std::uint64_t ExtendHoldTo(std::uint64_t min_samples);

  RowMajorMatrix PositionsCopy() const;

  // Rows [start_index, stop_index) as a new matrix; rows beyond the last
  // available sample repeat it. Returns the matrix and the number of such
  // padded rows. Throws std::invalid_argument when start_index > stop_index,
  // std::logic_error when the buffer is empty.
  std::pair<RowMajorMatrix, std::uint64_t> WindowWithTerminalPadding(std::uint64_t start_index,
                                                                     std::uint64_t stop_index) const;

 private:
  void AppendRowsLocked(const double* rows, std::uint64_t row_count);
  RowMajorMatrix RowsLocked(std::uint64_t first, std::uint64_t end) const;

  // Refuses every call in a process forked while another thread was inside
  // one (see fork_guard.hpp).
  mutable native::detail::ForkGuard guard_;
  mutable std::mutex mutex_;
  std::condition_variable_any grown_;
  std::vector<double> samples_;  // row-major, num_joints_ values per sample
  std::uint64_t sample_count_ = 0;
  std::optional<std::uint64_t> num_joints_;
  bool finished_ = false;
};

}  // namespace vantrel::control::window
