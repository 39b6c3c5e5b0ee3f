#pragma once

// The runtime library's joint-space window handle: shapes a command window by
// window on demand through the backend's runtime, queues the shaped windows
// for a consumer and makes the shaper's tail after the last one. In
// aligned-tail mode it instead generates the whole output at the first fill:
// raw command, then a hand-over (a planned residual switch when limits are
// given) onto the shaped branch shifted earlier by its lag. Not part of the
// library's interface: callers hold it as a TrajectoryWindowHandle.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/shaper/residual_alignment.hpp"
#include "vantrel/control/shaper/residual_switch_planner.hpp"
#include "vantrel/control/shaper/window_requests.hpp"
#include "vantrel/control/shaper/window_runtime.hpp"
#include "vantrel/control/window/trajectory_window.hpp"
#include "vantrel/control/window/window_handles.hpp"
#include "windowing/residual_switch_diagnostics_slot.hpp"

namespace vantrel::control::shaper::detail {

// Everything a buffer is built from; the windowing service fills it.
struct ShaperWindowBufferSetup {
  std::vector<window::TrajectoryWindow> windows;
  ShaperWindowRequest request;
  ShaperWindowRuntime::MatricesByAxis fixed_modal_params;
  // Present: aligned-tail mode.
  std::optional<ResidualAlignmentPlan> alignment_plan;
  std::shared_ptr<ResidualSwitchDiagnosticsSlot> diagnostics;
  std::uint64_t window_samples = 1;
  double sample_time_s = 0.0;
};

// Takes no lock: whoever drives the handle calls it from one thread at a
// time. The runtime must outlive the buffer.
class ShaperWindowBuffer final : public window::TrajectoryWindowHandle {
 public:
  ShaperWindowBuffer(ShaperWindowRuntime& runtime, ShaperWindowBufferSetup setup);
  ~ShaperWindowBuffer() override;
  ShaperWindowBuffer(const ShaperWindowBuffer&) = delete;
  ShaperWindowBuffer& operator=(const ShaperWindowBuffer&) = delete;

  std::uint64_t Prefill() override;
  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override;
  std::optional<window::ShapedTrajectoryWindow> PopWindow() override;
  bool HasNext() override;
  // Throws InvalidArgumentError while command windows are still waiting to be
  // shaped: a tail made then would land in the middle of the stream.
  std::optional<window::ShapedTrajectoryWindow> FinalizeTail() override;
  void Close() override;

 private:
  bool aligned_tail_mode() const { return alignment_plan_.has_value(); }
  window::ShapedTrajectoryWindow ShapePendingWindow(const window::TrajectoryWindow& window);
  std::optional<window::ShapedTrajectoryWindow> EndTail();
  void GenerateSwitchWindows();

  ShaperWindowRuntime& runtime_;
  std::deque<window::TrajectoryWindow> pending_windows_;
  std::deque<window::ShapedTrajectoryWindow> ready_windows_;
  std::deque<window::ShapedTrajectoryWindow> switch_windows_;
  ShaperWindowRequest request_;
  ShaperWindowRuntime::MatricesByAxis fixed_modal_params_;
  std::optional<ResidualAlignmentPlan> alignment_plan_;
  std::shared_ptr<ResidualSwitchDiagnosticsSlot> diagnostics_;
  std::optional<window::ShapedTrajectoryWindow> last_window_;
  std::optional<Eigen::VectorXd> held_raw_endpoint_;
  std::optional<std::vector<std::uint64_t>> tail_remaining_;
  std::uint64_t window_samples_;
  std::uint64_t switch_chunk_samples_;
  // Plans this buffer's residual switch in aligned-tail mode.
  ResidualSwitchPlanner planner_;
  bool tail_finished_ = false;
  bool switch_generated_ = false;
  bool closed_ = false;
};

}  // namespace vantrel::control::shaper::detail
