/*
 * Test double for a trajectory window handle that makes shaped windows on demand. FillAvailable
 * builds new windows into a ready queue, PopWindow hands them out in order, and Close empties the
 * queue and stops all further filling and popping. A shared Probe can outlive the handle, so a
 * test can still read the largest fill requested and whether the handle was destroyed. Every
 * sample holds its own index, so a test can check the content of any window from its position
 * alone.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "vantrel/control/window/window_handles.hpp"

namespace window_test {

using namespace vantrel::control::window;

// A handle over `windows` shaped windows of `rows` samples followed by
// `tail_windows` tail windows; every position holds its sample index. Like a
// real handle it takes no lock and makes windows only when filled.
class FakeTrajectoryHandle final : public TrajectoryWindowHandle {
 public:
  // Shared through a shared_ptr, so the test still holds it after the handle is gone.
  struct Probe {
    std::uint64_t largest_fill = 0;
    bool destroyed = false;
  };

  FakeTrajectoryHandle(std::uint64_t windows, std::uint64_t tail_windows, Eigen::Index rows,
                       std::shared_ptr<Probe> probe = std::make_shared<Probe>())
      : total_(windows + tail_windows), tail_from_(windows), rows_(rows), probe_(std::move(probe)) {}
  ~FakeTrajectoryHandle() override { probe_->destroyed = true; }

  std::uint64_t Prefill() override { return FillAvailable(1); }

  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override {
    const std::uint64_t wanted = max_windows.value_or(total_);
    // Records the size of the request, not the number of windows made; a nullopt request counts as
    // total_.
    probe_->largest_fill = std::max(probe_->largest_fill, wanted);
    std::uint64_t made = 0;
    // Stops at the requested count, at the last window, or at once after Close; with total_ 5,
    // next_ 3 and wanted 4, only 2 windows are made.
    while (!closed_ && made < wanted && next_ < total_) {
      ready_.push_back(Make(next_++));
      ++made;
    }
    return made;
  }

  std::optional<ShapedTrajectoryWindow> PopWindow() override {
    if (closed_ || ready_.empty()) {
      return std::nullopt;
    }
    ShapedTrajectoryWindow window = std::move(ready_.front());
    ready_.pop_front();
    return window;
  }

  // True while windows are either queued or still to be made; a closed handle reports none left.
  bool HasNext() override { return !closed_ && (!ready_.empty() || next_ < total_); }
  // Tail windows come through the normal fill path flagged is_tail, so there is never a separate
  // tail to finalise.
  std::optional<ShapedTrajectoryWindow> FinalizeTail() override { return std::nullopt; }
  void Close() override {
    closed_ = true;
    ready_.clear();
  }

 private:
  ShapedTrajectoryWindow Make(std::uint64_t k) const {
    ShapedTrajectoryWindow window;
    // Window k covers samples [k*rows, (k+1)*rows); with rows 4, window 2 spans [8, 12).
    window.start_index = k * static_cast<std::uint64_t>(rows_);
    window.stop_index = window.start_index + static_cast<std::uint64_t>(rows_);
    window.positions.resize(rows_, 6);
    window.time.resize(rows_);
    for (Eigen::Index r = 0; r < rows_; ++r) {
      const double index = static_cast<double>(window.start_index) + static_cast<double>(r);
      window.positions.row(r).setConstant(index);
      window.time[r] = index * 0.001;
    }
    // Velocities and accelerations are derived from the positions so each field is told apart: at
    // sample 3 they read -3 and 6.
    window.velocities = -window.positions;
    window.accelerations = 2.0 * window.positions;
    // Only the last tail_windows windows are tails; with windows 2 and tail_windows 1, only k 2
    // is.
    window.is_tail = k >= tail_from_;
    window.compute_time_s = 1e-6 * static_cast<double>(k);
    return window;
  }

  std::uint64_t total_;
  std::uint64_t tail_from_;
  Eigen::Index rows_;
  std::shared_ptr<Probe> probe_;
  std::deque<ShapedTrajectoryWindow> ready_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

}  // namespace window_test
