#include "vantrel/control/window/appendable_reference_buffer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "wait_deadline.hpp"

namespace vantrel::control::window {
namespace {

// Every call counts itself in the buffer's fork guard for its whole span,
// waits included: in a process forked while another thread was inside one,
// the buffer refuses, as that thread may hold its lock or wait on its
// condition.
constexpr const char* kClassName = "AppendableReferenceBuffer";

}  // namespace

AppendableReferenceBuffer::AppendableReferenceBuffer(std::optional<std::uint64_t> num_joints)
    : num_joints_(num_joints) {
  if (num_joints && *num_joints == 0) {
    throw std::invalid_argument("num_joints must be positive when provided");
  }
}

// Destroying the condition would wait for a waiter that a fork left behind,
// and another thread may have left the samples half changed.
AppendableReferenceBuffer::~AppendableReferenceBuffer() {
  if (guard_.Abandoned()) {
    native::detail::Forget(grown_);
    native::detail::Forget(samples_);
  }
}

std::pair<std::uint64_t, std::uint64_t> AppendableReferenceBuffer::AppendReference(
    const RowMajorMatrix& command) {
  // Checked before the lock: the matrix is the caller's own.
  if (!command.allFinite()) {
    throw std::invalid_argument("reference command must be finite");
  }
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::lock_guard lock(mutex_);
  if (finished_) {
    throw std::logic_error("reference buffer is finished; no samples can be appended");
  }
  const std::uint64_t first = sample_count_;
  if (command.rows() == 0) {
    return {first, first};
  }
  const auto cols = static_cast<std::uint64_t>(command.cols());
  if (num_joints_ && *num_joints_ != cols) {
    throw std::invalid_argument("reference command must have " + std::to_string(*num_joints_) +
                                " columns, got " + std::to_string(cols));
  }
  if (cols == 0) {
    throw std::invalid_argument("reference command must have at least one column");
  }
  num_joints_ = cols;
  AppendRowsLocked(command.data(), static_cast<std::uint64_t>(command.rows()));
  grown_.notify_all();
  return {first, sample_count_};
}

void AppendableReferenceBuffer::AppendRowsLocked(const double* rows, std::uint64_t row_count) {
  samples_.insert(samples_.end(), rows, rows + row_count * *num_joints_);
  sample_count_ += row_count;
}

void AppendableReferenceBuffer::Finish() {
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::lock_guard lock(mutex_);
  finished_ = true;
  grown_.notify_all();
}

std::uint64_t AppendableReferenceBuffer::available_samples() const {
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::lock_guard lock(mutex_);
  return sample_count_;
}

bool AppendableReferenceBuffer::is_finished() const {
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<std::uint64_t> AppendableReferenceBuffer::num_joints() const {
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::lock_guard lock(mutex_);
  return num_joints_;
}

bool AppendableReferenceBuffer::WaitUntilSamples(std::uint64_t min_samples,
                                                 std::optional<std::chrono::nanoseconds> timeout) {
  const auto deadline = detail::DeadlineAfter(timeout);
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::unique_lock lock(mutex_);
  detail::WaitUntil(grown_, lock, deadline,
                    [&] { return sample_count_ >= min_samples || finished_; });
  return sample_count_ >= min_samples;
}

bool AppendableReferenceBuffer::WaitUntilSamples(std::uint64_t min_samples,
                                                 std::stop_token stop) {
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::unique_lock lock(mutex_);
  grown_.wait(lock, stop, [&] { return sample_count_ >= min_samples || finished_; });
  return sample_count_ >= min_samples;
}

std::uint64_t AppendableReferenceBuffer::ExtendHoldTo(std::uint64_t min_samples) {
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::lock_guard lock(mutex_);
  if (finished_) {
    throw std::logic_error("reference buffer is finished; no samples can be appended");
  }
  if (sample_count_ == 0) {
    throw std::logic_error("an empty reference has no sample to hold");
  }
  if (min_samples <= sample_count_) {
    return 0;
  }
  const std::uint64_t cols = *num_joints_;
  // Bounded like a window: every sample must stay addressable as a matrix row.
  // Unchecked, added * cols could wrap to a small reserve and the loop below
  // would grow the vector row by row until memory runs out.
  if (min_samples > static_cast<std::uint64_t>(Eigen::NumTraits<Eigen::Index>::highest()) / cols) {
    throw std::invalid_argument("min_samples is too large to hold");
  }
  const std::uint64_t added = min_samples - sample_count_;
  samples_.reserve(samples_.size() + added * cols);
  for (std::uint64_t k = 0; k < added; ++k) {
    // Copies the row that is last at this moment; the vector has room, so
    // the source stays where it is while it is copied.
    const std::size_t last = samples_.size() - cols;
    for (std::uint64_t c = 0; c < cols; ++c) {
      samples_.push_back(samples_[last + c]);
    }
  }
  sample_count_ = min_samples;
  grown_.notify_all();
  return added;
}

RowMajorMatrix AppendableReferenceBuffer::RowsLocked(std::uint64_t first, std::uint64_t end) const {
  const std::uint64_t cols = num_joints_.value_or(0);
  RowMajorMatrix rows(static_cast<Eigen::Index>(end - first), static_cast<Eigen::Index>(cols));
  std::copy(samples_.begin() + static_cast<std::ptrdiff_t>(first * cols),
            samples_.begin() + static_cast<std::ptrdiff_t>(end * cols), rows.data());
  return rows;
}

RowMajorMatrix AppendableReferenceBuffer::PositionsCopy() const {
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::lock_guard lock(mutex_);
  return RowsLocked(0, sample_count_);
}

std::pair<RowMajorMatrix, std::uint64_t> AppendableReferenceBuffer::WindowWithTerminalPadding(
    std::uint64_t start_index, std::uint64_t stop_index) const {
  if (start_index > stop_index) {
    throw std::invalid_argument("start_index must not exceed stop_index");
  }
  const native::detail::ForkGuard::Call call(guard_, kClassName);
  std::lock_guard lock(mutex_);
  if (sample_count_ == 0) {
    throw std::logic_error("an empty reference has no sample to pad with");
  }
  const std::uint64_t cols = *num_joints_;
  const std::uint64_t rows = stop_index - start_index;
  if (rows > static_cast<std::uint64_t>(Eigen::NumTraits<Eigen::Index>::highest()) / cols) {
    throw std::invalid_argument("window is too long to hold");
  }
  const std::uint64_t copied_end = std::min(stop_index, sample_count_);
  const std::uint64_t copied = copied_end > start_index ? copied_end - start_index : 0;
  RowMajorMatrix window(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  if (copied > 0) {
    window.topRows(static_cast<Eigen::Index>(copied)) = RowsLocked(start_index, copied_end);
  }
  const auto last = Eigen::Map<const Eigen::RowVectorXd>(
      samples_.data() + (sample_count_ - 1) * cols, static_cast<Eigen::Index>(cols));
  for (std::uint64_t k = copied; k < rows; ++k) {
    window.row(static_cast<Eigen::Index>(k)) = last;
  }
  return {std::move(window), rows - copied};
}

}  // namespace vantrel::control::window
