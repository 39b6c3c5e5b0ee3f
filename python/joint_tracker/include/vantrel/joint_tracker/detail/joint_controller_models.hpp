#pragma once

// The joint tracker's strict reader of joint-controller model directories:
// the optional manifest "model_bundle.json" and the artifact
// "joint_controller_models.json" (or the file the manifest names). Problems
// with the files are std::runtime_error with a message that starts with the
// file's path; problems with a request are std::invalid_argument.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::joint_tracker::detail {

struct JointControllerPoleRecord {
  double real = 0.0;
  double imag = 0.0;
};

struct JointControllerAxisRecord {
  std::int32_t axis = 0;  // as written in the file
  std::int32_t selected_pose = 0;
  std::vector<double> numerator;    // highest power of s first
  std::vector<double> denominator;  // highest power of s first
  std::vector<JointControllerPoleRecord> poles;
  double natural_frequency_rad_s = 0.0;
  double natural_frequency_hz = 0.0;
  double damping_ratio = 0.0;
  double measured_frequency_min_hz = 0.0;
  double measured_frequency_max_hz = 0.0;
};

struct JointControllerModelBundle {
  std::int32_t schema_version = 0;
  std::string model_type;
  std::int32_t num_axes = 0;
  std::string output_sensor;
  std::vector<JointControllerAxisRecord> axes;  // in file order
};

// The model serving one requested axis (joint column).
struct JointAxisRuntimeModel {
  std::int32_t axis = 0;  // the requested index; record.axis may differ (positional fallback)
  std::int32_t selected_pose = 0;
  std::vector<double> numerator;
  std::vector<double> denominator;
  JointControllerAxisRecord record;
};

// One load's models; shared, immutable, between a tracker and its streams.
struct JointTrackerModelSnapshot {
  std::vector<JointAxisRuntimeModel> axis_models;
};

JointControllerModelBundle LoadJointControllerModelBundle(const std::filesystem::path& model_directory);

// One model per requested index that has a record, in request order. When
// some index has no record of its own, the bundle holds exactly one record
// per requested index and its axes are 0..K-1, the j-th requested index takes
// the record of axis j instead.
std::vector<JointAxisRuntimeModel> LoadJointControllerRuntimeModels(
    const std::filesystem::path& model_directory, const std::vector<std::int32_t>& requested_axis_indices,
    bool require_all_axes);

}  // namespace vantrel::joint_tracker::detail
