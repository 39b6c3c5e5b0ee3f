/*
 * Builds throwaway model bundles for the joint tracker's tests. The free functions make JSON axis
 * records, an artifact that wraps them and a manifest, and ModelDirectoryTest gives each test its
 * own empty directory under the gtest temp dir. A test writes the JSON with the fixture's Write
 * helpers and passes Path, ArtifactPath, ManifestPath or directory_ to the code under test;
 * TearDown deletes the directory afterwards.
 */
#pragma once

// A scratch model directory for the joint tracker's tests: writes the
// manifest and the joint-controller artifact as JSON, fresh for each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace joint_tracker_test {

using Json = nlohmann::json;

// One axis record with a second-order model wn^2 / (s^2 + 2 zeta wn s + wn^2).
inline Json AxisRecord(int axis, double wn_rad_s = 40.0, double zeta = 0.6) {
  // With the defaults wn 40 and zeta 0.6 this gives numerator {1600}, denominator {1, 48, 1600},
  // one pole at -24 + 32j and a natural frequency of about 6.37 Hz.
  return Json{{"axis", axis},
              {"selected_pose", 0},
              {"numerator", {wn_rad_s * wn_rad_s}},
              {"denominator", {1.0, 2.0 * zeta * wn_rad_s, wn_rad_s * wn_rad_s}},
              {"poles", Json::array({Json{{"real", -zeta * wn_rad_s}, {"imag", 0.8 * wn_rad_s}}})},
              {"natural_frequency_rad_s", wn_rad_s},
              {"natural_frequency_hz", wn_rad_s / 6.283185307179586},
              {"damping_ratio", zeta},
              {"measured_frequency_min_hz", 0.5},
              {"measured_frequency_max_hz", 40.0}};
}

// An axis record with an arbitrary transfer function.
inline Json TransferFunctionRecord(int axis, std::vector<double> numerator, std::vector<double> denominator) {
  // Poles, frequencies and damping stay those of the default 40 rad/s, 0.6 record; only the two
  // coefficient lists describe the new function.
  Json record = AxisRecord(axis);
  record["numerator"] = numerator;
  record["denominator"] = denominator;
  return record;
}

// num_axes is taken from the vector's length, so it always agrees with the axes list.
inline Json Artifact(const std::vector<Json>& axes) {
  return Json{{"schema_version", 1},
              {"model_type", "joint_controller_tf_v1"},
              {"num_axes", axes.size()},
              {"output_sensor", "joint_encoder"},
              {"axes", axes}};
}

inline Json ArtifactForAxes(const std::vector<int>& axes) {
  std::vector<Json> records;
  for (const int axis : axes) records.push_back(AxisRecord(axis));
  return Artifact(records);
}

inline Json Manifest() { return Json{{"schema_version", 1}, {"model_type", "joint_controller_tf_v1"}}; }

class ModelDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterised tests carry '/' in their names, which would nest the path; replacing it with
    // '_' gives each test one flat directory name.
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    directory_ = std::filesystem::path(::testing::TempDir()) / ("joint_tracker_" + name);
    // Clears anything an earlier run of the same test left behind, so the directory starts empty.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  void WriteText(const std::string& file_name, const std::string& text) const {
    // The unnamed stream closes at the end of the statement, so the file is complete when the call
    // returns; an existing file is overwritten.
    std::ofstream(directory_ / file_name) << text;
  }
  void Write(const std::string& file_name, const Json& json) const { WriteText(file_name, json.dump()); }
  void WriteArtifact(const Json& json) const { Write("joint_controller_models.json", json); }
  void WriteManifest(const Json& json) const { Write("model_bundle.json", json); }

  std::string Path(const std::string& file_name) const { return (directory_ / file_name).string(); }
  std::string ArtifactPath() const { return Path("joint_controller_models.json"); }
  std::string ManifestPath() const { return Path("model_bundle.json"); }

  std::filesystem::path directory_;
};

}  // namespace joint_tracker_test
