#pragma once

// Robots shared by the dynamics tests, and small helpers over them.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "vantrel/native/error.hpp"
#include "vantrel/util/dynamics.hpp"

namespace vantrel::util::testing {

inline std::string Ur5Urdf() {
  return std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
}
inline std::string PandaUrdf() {
  return std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/panda_description/urdf/panda.urdf";
}
inline std::string TestUrdf(const std::string& name) {
  return std::string(VANTREL_TEST_URDF_DIR) + "/" + name + ".urdf";
}

inline Dynamics Load(const std::string& path, double payload_kg = 0.0,
                     const Eigen::Vector3d& payload_com = Eigen::Vector3d::Zero()) {
  return Dynamics(path, std::nullopt, payload_kg, payload_com);
}

// A configuration drawn uniformly inside the model's limits.
template <typename Random>
Eigen::VectorXd RandomAngles(const Dynamics& dynamics, Random& random) {
  const auto [lower, upper] = dynamics.joint_limits();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Eigen::VectorXd angles(lower.size());
  for (Eigen::Index j = 0; j < angles.size(); ++j) {
    // Keep away from +-2 pi so that central differences stay inside.
    const double lo = std::max(lower[j], -3.0);
    const double hi = std::min(upper[j], 3.0);
    angles[j] = lo + (hi - lo) * unit(random);
  }
  return angles;
}

// A folder of its own under the system's temporary folder for the files one
// test writes. The folder goes, with everything in it, when the object does,
// also when a failed assertion ends the test early.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel_urdf_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("could not create a folder like " + pattern);
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `text`, byte for byte, to the file `name` in the folder.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Asserts that `call` throws an error of the family with this code, message
// and field.
template <typename Call>
void ExpectError(Call&& call, native::ErrorCode code, const std::string& message,
                 const std::string& field) {
  try {
    call();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const native::Error& error) {
    EXPECT_EQ(error.code, static_cast<std::int32_t>(code));
    EXPECT_EQ(std::string(error.what()), message);
    EXPECT_EQ(error.field.value_or("<none>"), field);
  }
}

}  // namespace vantrel::util::testing
