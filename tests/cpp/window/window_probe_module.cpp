// _window_probe: a test-only extension module that hands Python window
// handles over small in-memory implementations, so the handle classes of
// _korrin_shaper.control.window can be driven without a shaping backend. The
// handles reach Python as _korrin_shaper's own classes (the binding layer
// shares registered types between modules). Each handle also records whether
// the interpreter lock was held in each of its operations.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "vantrel/control/window/window_handles.hpp"

namespace py = pybind11;
using namespace vantrel::control::window;

namespace {

// Keeps, per operation name, whether the calling thread held the Python interpreter lock on that
// operation's latest call. PyGILState_Check returns 1 only when it does, and a later call to the
// same operation overwrites the earlier entry.
class LockRecorder {
 public:
  void Record(const char* operation) { held_[operation] = PyGILState_Check() == 1; }
  const std::map<std::string, bool>& held() const { return held_; }

 private:
  std::map<std::string, bool> held_;
};

// Every entry of row r holds the sample index start + r, so a window can be checked by value
// alone: start 4, 2 rows and 2 columns give [[4, 4], [5, 5]].
RowMajorMatrix IndexRows(std::uint64_t start, Eigen::Index rows, Eigen::Index cols) {
  RowMajorMatrix matrix(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r) {
    matrix.row(r).setConstant(static_cast<double>(start) + static_cast<double>(r));
  }
  return matrix;
}

// Sample times step by 0.004 per index: start 4 with 2 rows gives 0.016 and 0.020.
Vector IndexTimes(std::uint64_t start, Eigen::Index rows) {
  Vector time(rows);
  for (Eigen::Index r = 0; r < rows; ++r) {
    time[r] = (static_cast<double>(start) + static_cast<double>(r)) * 0.004;
  }
  return time;
}

// `windows` command windows of `rows` samples, shaped on demand, then one tail
// window of `rows` samples when `tail` is set (made by a fill after the last
// command window or by FinalizeTail, which also queues it).
class ProbeTrajectoryHandle final : public TrajectoryWindowHandle, public LockRecorder {
 public:
  // pending_ counts command windows not yet made. prefill_ is the limit Prefill hands to Fill, so
  // Prefill also makes the tail when prefill_ exceeds the command windows left.
  ProbeTrajectoryHandle(std::uint64_t windows, Eigen::Index rows, std::uint64_t prefill, bool tail)
      : pending_(windows), rows_(rows), prefill_(prefill), tail_(tail) {}

  std::uint64_t Prefill() override {
    Record("Prefill");
    return Fill(prefill_);
  }
  // An empty max_windows means no limit: every remaining command window and then the tail are made
  // in one call.
  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override {
    Record("FillAvailable");
    return Fill(max_windows);
  }
  std::optional<ShapedTrajectoryWindow> PopWindow() override {
    Record("PopWindow");
    // Returns nothing both after Close and when no window has been made yet; HasNext is what tells
    // the two apart.
    if (closed_ || ready_.empty()) {
      return std::nullopt;
    }
    ShapedTrajectoryWindow window = std::move(ready_.front());
    ready_.pop_front();
    return window;
  }
  bool HasNext() override {
    Record("HasNext");
    // True while a window is queued, a command window is unmade or the tail is still owed; after
    // Close it is always false.
    return !closed_ && (!ready_.empty() || pending_ > 0 || (tail_ && !tail_done_));
  }
  // Shares MakeTail with Fill, so the tail is made at most once whichever path reaches it first.
  // The queued tail stays for PopWindow and the caller gets a copy.
  std::optional<ShapedTrajectoryWindow> FinalizeTail() override {
    Record("FinalizeTail");
    return MakeTail();
  }
  void Close() override {
    Record("Close");
    closed_ = true;
    // tail_done_ stays unset, but closed_ keeps MakeTail and HasNext from reviving the tail.
    ready_.clear();
    pending_ = 0;
  }

 private:
  std::uint64_t Fill(std::optional<std::uint64_t> max_windows) {
    std::uint64_t made = 0;
    if (closed_) {
      return 0;
    }
    while (pending_ > 0 && (!max_windows || made < *max_windows)) {
      ready_.push_back(Make(false));
      --pending_;
      ++made;
    }
    // The tail comes only once every command window is made, and it shares the same limit. With 2
    // windows and a tail, a limit of 3 makes all three, while a limit of 2 leaves the tail for a
    // later fill or FinalizeTail.
    if (pending_ == 0 && (!max_windows || made < *max_windows) && MakeTail()) {
      ++made;
    }
    return made;
  }

  std::optional<ShapedTrajectoryWindow> MakeTail() {
    // Nothing is made while command windows are pending, after the tail was made, after Close, or
    // for a handle built without a tail.
    if (closed_ || !tail_ || tail_done_ || pending_ > 0) {
      return std::nullopt;
    }
    tail_done_ = true;
    ready_.push_back(Make(true));
    return ready_.back();
  }

  ShapedTrajectoryWindow Make(bool is_tail) {
    ShapedTrajectoryWindow window;
    window.start_index = next_start_;
    // Windows lie end to end because next_start_ moves on by rows_ each time. With rows 4 they
    // cover [0, 4) and [4, 8), and the tail continues after the last command window.
    window.stop_index = next_start_ + static_cast<std::uint64_t>(rows_);
    window.positions = IndexRows(next_start_, rows_, 2);
    // Derivatives are fixed multiples of the positions (0.5 and 0.25), so tests can check them
    // against the positions they came with.
    window.velocities = 0.5 * window.positions;
    window.accelerations = 0.25 * window.positions;
    window.time = IndexTimes(next_start_, rows_);
    window.is_tail = is_tail;
    window.compute_time_s = 0.001;
    next_start_ = window.stop_index;
    return window;
  }

  std::deque<ShapedTrajectoryWindow> ready_;
  std::uint64_t pending_;
  Eigen::Index rows_;
  std::uint64_t prefill_;
  bool tail_;
  bool tail_done_ = false;
  bool closed_ = false;
  std::uint64_t next_start_ = 0;
};

// `windows` precomputed task-space windows of `rows` samples.
class ProbeTaskSpaceHandle final : public TaskSpaceWindowHandle, public LockRecorder {
 public:
  // All windows are built up front into pending_. Window k covers [k * rows, (k + 1) * rows), with
  // indexed task and joint positions of 3 and 6 columns, zero derivatives and no tail.
  ProbeTaskSpaceHandle(std::uint64_t windows, Eigen::Index rows) {
    for (std::uint64_t k = 0; k < windows; ++k) {
      TaskSpaceShapedWindow window;
      const std::uint64_t start = k * static_cast<std::uint64_t>(rows);
      window.trajectory.positions = IndexRows(start, rows, 3);
      window.trajectory.velocities = RowMajorMatrix::Zero(rows, 3);
      window.trajectory.accelerations = RowMajorMatrix::Zero(rows, 3);
      window.trajectory.joint_positions = IndexRows(start, rows, 6);
      window.trajectory.joint_velocities = RowMajorMatrix::Zero(rows, 6);
      window.trajectory.joint_accelerations = RowMajorMatrix::Zero(rows, 6);
      window.trajectory.time = IndexTimes(start, rows);
      window.start_index = start;
      window.stop_index = start + static_cast<std::uint64_t>(rows);
      pending_.push_back(std::move(window));
    }
  }

  std::uint64_t Prefill(std::uint64_t prefill_windows) override {
    Record("Prefill");
    return Move(prefill_windows);
  }
  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override {
    Record("FillAvailable");
    return Move(max_windows);
  }
  std::optional<TaskSpaceShapedWindow> PopWindow() override {
    Record("PopWindow");
    if (closed_ || ready_.empty()) {
      return std::nullopt;
    }
    TaskSpaceShapedWindow window = std::move(ready_.front());
    ready_.pop_front();
    return window;
  }
  bool HasNext() override {
    Record("HasNext");
    return !closed_ && (!ready_.empty() || !pending_.empty());
  }
  void Close() override {
    Record("Close");
    closed_ = true;
    pending_.clear();
    ready_.clear();
  }

 private:
  // Only moves prebuilt windows from pending_ to ready_. It stops at the limit, when pending_ runs
  // out, or at once after Close; an empty limit moves everything.
  std::uint64_t Move(std::optional<std::uint64_t> max_windows) {
    std::uint64_t moved = 0;
    while (!closed_ && !pending_.empty() && (!max_windows || moved < *max_windows)) {
      ready_.push_back(std::move(pending_.front()));
      pending_.pop_front();
      ++moved;
    }
    return moved;
  }

  std::deque<TaskSpaceShapedWindow> pending_;
  std::deque<TaskSpaceShapedWindow> ready_;
  bool closed_ = false;
};

}  // namespace

// Importing _korrin_shaper first makes its registered handle types known here. A returned
// std::unique_ptr to a handle base then converts to that class, and Python takes ownership of the
// handle.
PYBIND11_MODULE(_window_probe, module) {
  // The handle classes are registered by control.window.
  py::module_::import("_korrin_shaper");
  // prefill defaults to 1 and tail to true, so trajectory_handle(windows, rows) builds `windows`
  // command windows plus one tail.
  module.def(
      "trajectory_handle",
      [](std::uint64_t windows, Eigen::Index rows, std::uint64_t prefill, bool tail)
          -> std::unique_ptr<TrajectoryWindowHandle> {
        return std::make_unique<ProbeTrajectoryHandle>(windows, rows, prefill, tail);
      },
      py::arg("windows"), py::arg("rows"), py::arg("prefill") = 1, py::arg("tail") = true);
  module.def(
      "task_space_handle",
      [](std::uint64_t windows, Eigen::Index rows) -> std::unique_ptr<TaskSpaceWindowHandle> {
        return std::make_unique<ProbeTaskSpaceHandle>(windows, rows);
      },
      py::arg("windows"), py::arg("rows"));
  // There are two overloads, picked by the handle's class. Each casts to LockRecorder, which
  // throws std::bad_cast for a handle not made by this module, and returns the recorded map as a
  // Python dict through pybind11/stl.h.
  module.def("lock_held", [](TrajectoryWindowHandle& handle) {
    return dynamic_cast<LockRecorder&>(handle).held();
  });
  module.def("lock_held", [](TaskSpaceWindowHandle& handle) {
    return dynamic_cast<LockRecorder&>(handle).held();
  });
}
