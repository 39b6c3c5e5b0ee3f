#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/control/model/export.hpp"
#include "vantrel/control/model/model_type.hpp"

namespace vantrel::control::model {

struct JointControllerPole {
  double real = 0.0;
  double imag = 0.0;
};

// The measured closed-loop transfer function of one joint controller.
struct JointControllerAxis {
  std::int64_t axis = 0;
  std::int64_t selected_pose = 0;
  std::vector<double> numerator;    // highest power of s first
  std::vector<double> denominator;  // highest power of s first
  std::vector<JointControllerPole> poles;
  double natural_frequency_rad_s = 0.0;
  double natural_frequency_hz = 0.0;
  double damping_ratio = 0.0;
  double measured_frequency_min_hz = 0.0;
  double measured_frequency_max_hz = 0.0;
};

struct VANTREL_MODEL_API JointControllerModel {
  std::int64_t schema_version = 0;
  ModelType model_type = ModelType::JOINT_CONTROLLER;
  std::int64_t num_axes = 0;
  std::string output_sensor;
  std::vector<JointControllerAxis> axes;  // in file order

  // Reads "joint_controller_models.json" of the directory, or the first file
  // that the directory's manifest lists. The reader is lenient: it needs the
  // keys and their JSON types, and checks no value. Missing or mistyped
  // members raise the JSON library's own exceptions.
  static JointControllerModel Load(const std::filesystem::path& directory);
};

}  // namespace vantrel::control::model
