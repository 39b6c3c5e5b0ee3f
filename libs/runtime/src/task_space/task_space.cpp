#include "vantrel/control/runtime/task_space.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runtime_checks.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"

namespace vantrel::control::runtime {
namespace {

using checks::RequireArgument;

constexpr double kNearlyParallelDot = 0.9995;
constexpr double kNoProgressLengthM = 1e-12;

bool IsNondecreasing(const Eigen::VectorXd& values) {
  for (Eigen::Index i = 1; i < values.size(); ++i) {
    if (values[i] < values[i - 1]) {
      return false;
    }
  }
  return true;
}

void RequirePositionMatrix(const RowMajorMatrix& positions, const char* name) {
  RequireArgument(positions.rows() > 0 && positions.cols() == 3 && positions.allFinite(),
                  std::string(name) + " must be a nonempty finite matrix shaped (N, 3)", name);
}

}  // namespace

TaskSpaceCommand NormalizeTaskSpaceCommand(const RowMajorMatrix& command) {
  RequireArgument(command.rows() > 0 && (command.cols() == 3 || command.cols() == 7),
                  "task command must be shaped (N, 3) or (N, 7)", "command");
  RequireArgument(command.allFinite(), "task command must contain only finite values", "command");
  TaskSpaceCommand normalized;
  normalized.positions_m = command.leftCols(3);
  if (command.cols() == 7) {
    normalized.orientations_xyzw = NormalizeQuaternionSequence(command.rightCols(4));
  }
  return normalized;
}

RowMajorMatrix NormalizeQuaternionSequence(const RowMajorMatrix& orientations) {
  RequireArgument(orientations.cols() == 4 && orientations.allFinite(),
                  "orientations must be a finite matrix shaped (N, 4)", "orientations_xyzw");
  RowMajorMatrix normalized(orientations.rows(), 4);
  for (Eigen::Index row = 0; row < orientations.rows(); ++row) {
    const double x = orientations(row, 0);
    const double y = orientations(row, 1);
    const double z = orientations(row, 2);
    const double w = orientations(row, 3);
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    RequireArgument(norm > 0.0 && std::isfinite(norm),
                    "orientation quaternions must have nonzero norm", "orientations_xyzw");
    normalized.row(row) = orientations.row(row) / norm;
  }
  return normalized;
}

Eigen::VectorXd NormalizeTaskTimeVector(const std::optional<Eigen::VectorXd>& time_s,
                                        std::uint64_t sample_count, double sample_time_s) {
  RequireArgument(std::isfinite(sample_time_s) && sample_time_s > 0.0,
                  "sample_time_s must be finite and positive", "sample_time_s");
  Eigen::VectorXd times;
  if (time_s.has_value()) {
    RequireArgument(static_cast<std::uint64_t>(time_s->size()) == sample_count,
                    "time_vector length mismatch", "time_s");
    times = *time_s;
  } else {
    times.resize(static_cast<Eigen::Index>(sample_count));
    for (Eigen::Index k = 0; k < times.size(); ++k) {
      times[k] = static_cast<double>(k) * sample_time_s;
    }
  }
  RequireArgument(times.allFinite(), "time_vector must be finite", "time_s");
  RequireArgument(IsNondecreasing(times), "time_vector must be nondecreasing", "time_s");
  return times;
}

Eigen::VectorXd SlerpQuaternionPair(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1,
                                    double fraction) {
  RequireArgument(q0.size() == 4 && q1.size() == 4 && q0.allFinite() && q1.allFinite() &&
                      std::isfinite(fraction),
                  "SLERP inputs must be finite quaternions and a finite fraction", "quaternion");
  RowMajorMatrix pair(2, 4);
  pair.row(0) = q0.transpose();
  pair.row(1) = q1.transpose();
  pair = NormalizeQuaternionSequence(pair);
  const Eigen::Vector4d a = pair.row(0).transpose();
  Eigen::Vector4d b = pair.row(1).transpose();
  double dot = a.dot(b);
  if (dot < 0.0) {
    // q and -q are one rotation: take the shorter arc.
    b = -b;
    dot = -dot;
  }
  dot = std::clamp(dot, -1.0, 1.0);
  if (dot > kNearlyParallelDot) {
    // sin(theta) is too small to divide by: interpolate linearly, renormalise.
    Eigen::Vector4d blended = (1.0 - fraction) * a + fraction * b;
    const double norm = blended.norm();
    RequireArgument(norm > 0.0 && std::isfinite(norm), "SLERP produced a zero quaternion",
                    "quaternion");
    return blended / norm;
  }
  const double theta = std::acos(dot);
  const double sin_theta = std::sin(theta);
  const Eigen::Vector4d result = (std::sin(theta - theta * fraction) / sin_theta) * a +
                                 (std::sin(theta * fraction) / sin_theta) * b;
  return result;
}

RowMajorMatrix SlerpQuaternionSequence(const Eigen::VectorXd& sample_times_s,
                                       const RowMajorMatrix& quaternions_xyzw,
                                       const Eigen::VectorXd& query_times_s) {
  const RowMajorMatrix quaternions = NormalizeQuaternionSequence(quaternions_xyzw);
  RequireArgument(sample_times_s.size() == quaternions.rows(), "sample_times length mismatch",
                  "sample_times_s");
  RequireArgument(quaternions.rows() >= 1, "quaternion sequence must contain at least one sample",
                  "quaternions_xyzw");
  RequireArgument(sample_times_s.allFinite() && query_times_s.allFinite(),
                  "SLERP times must be finite", "time_s");
  RequireArgument(IsNondecreasing(sample_times_s), "sample_times must be nondecreasing",
                  "sample_times_s");

  const Eigen::Index count = quaternions.rows();
  RowMajorMatrix result(query_times_s.size(), 4);
  if (count == 1) {
    for (Eigen::Index row = 0; row < result.rows(); ++row) {
      result.row(row) = quaternions.row(0);
    }
    return NormalizeQuaternionSequence(result);
  }
  const double* first = sample_times_s.data();
  const double* last = first + count;
  for (Eigen::Index row = 0; row < query_times_s.size(); ++row) {
    const double query = query_times_s[row];
    if (query <= sample_times_s[0]) {
      result.row(row) = quaternions.row(0);
      continue;
    }
    if (query >= sample_times_s[count - 1]) {
      result.row(row) = quaternions.row(count - 1);
      continue;
    }
    // On repeated times the later of the equal samples starts the next interval.
    const auto upper = static_cast<Eigen::Index>(std::upper_bound(first, last, query) - first);
    const double span = sample_times_s[upper] - sample_times_s[upper - 1];
    const double fraction = span > 0.0 ? (query - sample_times_s[upper - 1]) / span : 0.0;
    result.row(row) = SlerpQuaternionPair(quaternions.row(upper - 1).transpose(),
                                          quaternions.row(upper).transpose(), fraction)
                          .transpose();
  }
  return NormalizeQuaternionSequence(result);
}

RowMajorMatrix AlignOrientationsToTranslationPath(const RowMajorMatrix& raw_positions_m,
                                                  const RowMajorMatrix& raw_orientations_xyzw,
                                                  const Eigen::VectorXd& raw_time_s,
                                                  const RowMajorMatrix& shaped_positions_m,
                                                  const Eigen::VectorXd& shaped_time_s) {
  RequirePositionMatrix(raw_positions_m, "raw_positions_m");
  RequirePositionMatrix(shaped_positions_m, "shaped_positions_m");
  RequireArgument(raw_time_s.size() == raw_positions_m.rows(), "raw_time length mismatch",
                  "raw_time_s");
  RequireArgument(shaped_time_s.size() == shaped_positions_m.rows(), "shaped_time length mismatch",
                  "shaped_time_s");
  const RowMajorMatrix raw_orientations = NormalizeQuaternionSequence(raw_orientations_xyzw);
  RequireArgument(raw_orientations.rows() == raw_positions_m.rows(),
                  "raw orientation sample count mismatch", "raw_orientations_xyzw");
  RequireArgument(raw_time_s.allFinite() && shaped_time_s.allFinite(),
                  "task-space times must be finite", "time_s");
  RequireArgument(IsNondecreasing(raw_time_s), "raw_time must be nondecreasing", "raw_time_s");

  const Eigen::VectorXd raw_path = shaper::JointPathCoordinate(raw_positions_m);
  const Eigen::VectorXd shaped_path = shaper::JointPathCoordinate(shaped_positions_m);
  const Eigen::Index raw_count = raw_positions_m.rows();
  const Eigen::Index shaped_count = shaped_positions_m.rows();
  Eigen::VectorXd query_times(shaped_count);

  if (raw_count < 2 || raw_path[raw_count - 1] <= kNoProgressLengthM) {
    // The raw tool does not travel: fall back to the clock.
    for (Eigen::Index k = 0; k < shaped_count; ++k) {
      query_times[k] = std::clamp(shaped_time_s[k], raw_time_s[0], raw_time_s[raw_count - 1]);
    }
  } else {
    // Keys: the first sample and every sample that made progress, so a path
    // length maps to the moment the raw command first reached it.
    std::vector<double> key_lengths{raw_path[0]};
    std::vector<double> key_times{raw_time_s[0]};
    for (Eigen::Index j = 1; j < raw_count; ++j) {
      if (raw_path[j] - raw_path[j - 1] > kNoProgressLengthM) {
        key_lengths.push_back(raw_path[j]);
        key_times.push_back(raw_time_s[j]);
      }
    }
    const double first_length = key_lengths.front();
    const double last_length = key_lengths.back();
    for (Eigen::Index k = 0; k < shaped_count; ++k) {
      const double covered = std::clamp(shaped_path[k], first_length, last_length);
      if (covered <= first_length) {
        query_times[k] = key_times.front();
        continue;
      }
      if (covered >= last_length) {
        query_times[k] = key_times.back();
        continue;
      }
      const auto p = static_cast<std::size_t>(
          std::upper_bound(key_lengths.begin(), key_lengths.end(), covered) - key_lengths.begin());
      const double span = key_lengths[p] - key_lengths[p - 1];
      const double fraction = span > 0.0 ? (covered - key_lengths[p - 1]) / span : 0.0;
      // (1 - l) * T(p-1) fused onto l * T(p).
      query_times[k] = std::fma(1.0 - fraction, key_times[p - 1], fraction * key_times[p]);
    }
  }
  return SlerpQuaternionSequence(raw_time_s, raw_orientations, query_times);
}

}  // namespace vantrel::control::runtime
