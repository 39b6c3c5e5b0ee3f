/*
 * Checks the window records that producers hand over and throws std::invalid_argument at the first
 * field that breaks a rule, with a message of the form "Record.field what". Most records take
 * their row count from their sample range, and their leading matrix then fixes the column count
 * that the companion matrices must match. Every matrix must be finite, time vectors must be
 * nondecreasing, compute times must be finite and nonnegative, and metadata must be strict UTF-8.
 * The public Validate functions only combine these checks per record type.
 */
#include "vantrel/control/window/validation.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vantrel/native/received_matrix.hpp"

namespace vantrel::control::window {
namespace {

// Builds, for example, "WindowPayload.time must be finite". Because it is [[noreturn]], the checks
// that call it need no return path after a failure.
[[noreturn]] void Reject(std::string_view record, std::string_view field, std::string_view what) {
  std::string message;
  message.append(record).append(".").append(field).append(" ").append(what);
  throw std::invalid_argument(message);
}

// The sample range must be non-empty and match the row count of the window's
// matrices; returns that row count.
Eigen::Index CheckRange(std::string_view record, std::uint64_t start_index,
                        std::uint64_t stop_index) {
  // A range such as 5..5 would give zero rows, so it is rejected. After this check the subtraction
  // below cannot wrap.
  if (stop_index <= start_index) {
    Reject(record, "stop_index", "must be greater than start_index");
  }
  const std::uint64_t rows = stop_index - start_index;
  // Eigen::Index is signed, so a span larger than its maximum would turn negative in the cast
  // below.
  if (rows > static_cast<std::uint64_t>(Eigen::NumTraits<Eigen::Index>::highest())) {
    Reject(record, "stop_index", "spans more samples than a matrix can hold");
  }
  return static_cast<Eigen::Index>(rows);
}

void CheckMatrix(std::string_view record, std::string_view field, const RowMajorMatrix& matrix,
                 Eigen::Index rows, Eigen::Index cols) {
  // A negative cols means any column count is accepted, as the -1 passed for states shows. For
  // example, with rows 3 and cols 2, a 3x4 matrix gives "must be shaped [3, 2], got [3, 4]".
  if (matrix.rows() != rows || (cols >= 0 && matrix.cols() != cols)) {
    Reject(record, field,
           "must be shaped [" + std::to_string(rows) + ", " +
               (cols >= 0 ? std::to_string(cols) : std::string("any")) + "], got [" +
               std::to_string(matrix.rows()) + ", " + std::to_string(matrix.cols()) + "]");
  }
  // Shape is checked first, so a wrongly shaped matrix is reported for its shape even if it also
  // holds NaN or infinity.
  if (!matrix.allFinite()) {
    Reject(record, field, "must be finite");
  }
}

// The leading matrix of a window: the given rows and at least one column.
Eigen::Index CheckLeadingMatrix(std::string_view record, std::string_view field,
                                const RowMajorMatrix& matrix, Eigen::Index rows) {
  // The matrix's own column count is passed on below, so that check can only fail on rows or
  // finiteness. The count it returns becomes the column count the companion matrices must match.
  if (matrix.cols() < 1) {
    Reject(record, field, "must have at least one column");
  }
  CheckMatrix(record, field, matrix, rows, matrix.cols());
  return matrix.cols();
}

void CheckTime(std::string_view record, const Vector& time, Eigen::Index rows) {
  if (time.size() != rows) {
    Reject(record, "time", "must hold one entry per sample");
  }
  if (!time.allFinite()) {
    Reject(record, "time", "must be finite");
  }
  // Equal neighbours are allowed. For example, [0, 0.1, 0.1] passes, while [0, 0.2, 0.1] fails at
  // k = 2.
  for (Eigen::Index k = 1; k < time.size(); ++k) {
    if (time[k] < time[k - 1]) {
      Reject(record, "time", "must be nondecreasing");
    }
  }
}

void CheckComputeTime(std::string_view record, double compute_time_s) {
  if (!std::isfinite(compute_time_s) || compute_time_s < 0.0) {
    Reject(record, "compute_time_s", "must be finite and nonnegative");
  }
}

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates,
// nothing above U+10FFFF. Metadata is handed to consumers as text, so text
// that cannot be decoded must not get in.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // The cast to unsigned char makes bytes from 0x80 up compare as 128..255 rather than as
    // negative values.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Leads 0xC0 and 0xC1 fall through to the rejection, since they could only start overlong
    // two-byte forms. The lowest bits of the lead start the code point.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07U;
    } else {
      return false;
    }
    // A multi-byte sequence cut off at the end of the text is rejected here rather than read past
    // the end.
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      // Each continuation byte must have the form 10xxxxxx and adds six more bits to the code
      // point.
      if ((next & 0xC0U) != 0x80U) {
        return false;
      }
      code = (code << 6U) | (next & 0x3FU);
    }
    // For example, E0 80 80 decodes to 0, which needs only one byte, so it counts as overlong.
    // Two-byte overlong forms were already excluded by the lead range.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // ED A0 80 decodes to 0xD800 and is rejected as a surrogate. Lead 0xF4 can reach 0x13FFFF,
    // which the upper bound cuts off.
    if (overlong || surrogate || code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

void CheckMetadata(std::string_view record, const std::map<std::string, std::string>& metadata) {
  for (const auto& [key, value] : metadata) {
    if (!IsUtf8(key) || !IsUtf8(value)) {
      Reject(record, "metadata", "keys and values must be valid UTF-8 text");
    }
  }
}

// The fields that WindowSlice and WindowPayload share.
template <typename Record>
void CheckSliceFields(std::string_view record, const Record& window) {
  // The row count comes from the index range, not from the matrices, so every matrix must agree
  // with the range.
  const Eigen::Index rows = CheckRange(record, window.start_index, window.stop_index);
  const Eigen::Index cols = CheckLeadingMatrix(record, "positions", window.positions, rows);
  // Optional fields are checked only when present. When present, they must match both the rows and
  // the columns of positions.
  if (window.velocities) {
    CheckMatrix(record, "velocities", *window.velocities, rows, cols);
  }
  if (window.accelerations) {
    CheckMatrix(record, "accelerations", *window.accelerations, rows, cols);
  }
  if (window.time) {
    CheckTime(record, *window.time, rows);
  }
  CheckMetadata(record, window.metadata);
}

// Rows [x, y, z, w] of a rotation: four finite components whose squared
// norm, as the task-space path normalises them, is neither 0 nor beyond the
// largest double (a component of 1e300 is finite, its square is not).
void CheckQuaternions(std::string_view record, const RowMajorMatrix& orientations, Eigen::Index rows) {
  // The width must be exactly 4, and every component must be finite, before any norm is taken.
  CheckMatrix(record, "orientations", orientations, rows, 4);
  for (Eigen::Index row = 0; row < rows; ++row) {
    const double squared_norm = orientations.row(row).squaredNorm();
    // The negated test also rejects a NaN norm.
    if (!(squared_norm > 0.0) || !std::isfinite(squared_norm)) {
      std::string received = "[";
      for (Eigen::Index k = 0; k < 4; ++k) {
        // The four components of the failing row are echoed in the message, each formatted by
        // native::ReceivedNumberText.
        received += (k > 0 ? ", " : "") + native::ReceivedNumberText(orientations(row, k));
      }
      Reject(record, "orientations",
             "must hold quaternions [x, y, z, w] of nonzero finite norm; received " + received + "] at row " +
                 std::to_string(row));
    }
  }
}

void CheckTaskSpaceTrajectory(std::string_view record, const TaskSpaceShapedTrajectory& trajectory,
                              Eigen::Index rows) {
  const Eigen::Index cols = CheckLeadingMatrix(record, "positions", trajectory.positions, rows);
  if (trajectory.orientations) {
    CheckQuaternions(record, *trajectory.orientations, rows);
  }
  CheckMatrix(record, "velocities", trajectory.velocities, rows, cols);
  CheckMatrix(record, "accelerations", trajectory.accelerations, rows, cols);
  // The joint matrices set their own column count, independent of the Cartesian positions.
  const Eigen::Index joints =
      CheckLeadingMatrix(record, "joint_positions", trajectory.joint_positions, rows);
  CheckMatrix(record, "joint_velocities", trajectory.joint_velocities, rows, joints);
  CheckMatrix(record, "joint_accelerations", trajectory.joint_accelerations, rows, joints);
  CheckTime(record, trajectory.time, rows);
}

}  // namespace

void ValidateWindowSlice(const WindowSlice& slice) { CheckSliceFields("WindowSlice", slice); }

void ValidateWindowPayload(const WindowPayload& payload) {
  CheckSliceFields("WindowPayload", payload);
  CheckComputeTime("WindowPayload", payload.compute_time_s);
}

void ValidateTrajectoryWindow(const TrajectoryWindow& window) {
  constexpr std::string_view kRecord = "TrajectoryWindow";
  const Eigen::Index rows = CheckRange(kRecord, window.start_index, window.stop_index);
  const Eigen::Index cols = CheckLeadingMatrix(kRecord, "command", window.command, rows);
  // The -1 lets states have any width; only its rows and finiteness are checked.
  CheckMatrix(kRecord, "states", window.states, rows, -1);
  CheckMatrix(kRecord, "command_velocity", window.command_velocity, rows, cols);
  CheckMatrix(kRecord, "command_acceleration", window.command_acceleration, rows, cols);
  CheckTime(kRecord, window.time, rows);
  if (window.vibration_shaping_weight_profile) {
    const Vector& profile = *window.vibration_shaping_weight_profile;
    if (profile.size() != rows) {
      Reject(kRecord, "vibration_shaping_weight_profile", "must hold one entry per sample");
    }
    for (Eigen::Index k = 0; k < profile.size(); ++k) {
      // Written so that NaN fails too.
      if (!(profile[k] >= 0.0 && profile[k] <= 1.0)) {
        Reject(kRecord, "vibration_shaping_weight_profile", "must lie in [0, 1]");
      }
    }
  }
}

void ValidateShapedTrajectoryWindow(const ShapedTrajectoryWindow& window) {
  constexpr std::string_view kRecord = "ShapedTrajectoryWindow";
  const Eigen::Index rows = CheckRange(kRecord, window.start_index, window.stop_index);
  const Eigen::Index cols = CheckLeadingMatrix(kRecord, "positions", window.positions, rows);
  CheckMatrix(kRecord, "velocities", window.velocities, rows, cols);
  CheckMatrix(kRecord, "accelerations", window.accelerations, rows, cols);
  CheckTime(kRecord, window.time, rows);
  CheckComputeTime(kRecord, window.compute_time_s);
}

void ValidateTaskSpaceShapedTrajectory(const TaskSpaceShapedTrajectory& trajectory) {
  constexpr std::string_view kRecord = "TaskSpaceShapedTrajectory";
  // This record has no index range, so its own positions fix the row count, and an empty
  // trajectory must be refused here.
  const Eigen::Index rows = trajectory.positions.rows();
  if (rows < 1) {
    Reject(kRecord, "positions", "must hold at least one sample");
  }
  CheckTaskSpaceTrajectory(kRecord, trajectory, rows);
}

void ValidateTaskSpaceShapedWindow(const TaskSpaceShapedWindow& window) {
  constexpr std::string_view kRecord = "TaskSpaceShapedWindow";
  const Eigen::Index rows = CheckRange(kRecord, window.start_index, window.stop_index);
  // The record name carries the nested field, so messages read
  // "TaskSpaceShapedWindow.trajectory.positions ...".
  CheckTaskSpaceTrajectory("TaskSpaceShapedWindow.trajectory", window.trajectory, rows);
  CheckComputeTime(kRecord, window.compute_time_s);
}

}  // namespace vantrel::control::window
