/*
 * Shared helpers for the backend tests. They build a valid six-axis UR5 configuration from
 * directories fixed at build time, a smooth joint-space move sampled at kSampleTimeS, and
 * ExpectError. The move and the configuration share one sample time, so the row counts the tests
 * expect follow from it. ExpectError checks the error's code, exact text and field together.
 */
#pragma once

// The UR5 of example-robot-data with the repository's example model, a smooth
// point-to-point move, and error checks.

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vantrel/control/shaper/backend/native_shaper.hpp"
#include "vantrel/native/error.hpp"

namespace backend_test {

using vantrel::control::shaper::backend::BackendConfiguration;
using vantrel::control::shaper::backend::RowMajorMatrix;

// 4 ms per sample. The default move of 0.6 s plus 0.3 s gives llround(0.9 / 0.004) = 225 rows.
inline constexpr double kSampleTimeS = 0.004;

// Sets the fields that the defaults leave unusable or different: a sample time, six axes instead
// of five, the ALL_JOINTS scope and a zero side length. The policy defaults to PER_AXIS here,
// unlike the configuration's own default of AXIS0. VANTREL_EXAMPLE_MODEL_DIR and
// VANTREL_EXAMPLE_ROBOTS_DIR must be defined by the build.
inline BackendConfiguration Ur5Configuration(
    vantrel::control::runtime::SharedImpulsePolicy policy =
        vantrel::control::runtime::SharedImpulsePolicy::PER_AXIS) {
  BackendConfiguration configuration;
  configuration.sample_time_s = kSampleTimeS;
  configuration.model_directory = VANTREL_EXAMPLE_MODEL_DIR;
  configuration.urdf_filepath =
      std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
  configuration.num_axes = 6;
  configuration.num_joints = 6;
  configuration.side_length_m = 0.0;
  configuration.base_height_m = 0.089;
  configuration.shared_impulse_policy = policy;
  configuration.residual_path_scope = vantrel::control::shaper::ResidualPathScope::ALL_JOINTS;
  return configuration;
}

// A quintic point-to-point move of all six joints over `move_s`, then at rest
// for `hold_s`.
inline RowMajorMatrix Ur5Move(double move_s = 0.6, double hold_s = 0.3) {
  const Eigen::RowVectorXd start = (Eigen::RowVectorXd(6) << 0.0, -1.2, 1.5, -1.9, -1.57, 0.0).finished();
  const Eigen::RowVectorXd goal = (Eigen::RowVectorXd(6) << 0.9, -0.8, 1.0, -1.5, -1.2, 0.6).finished();
  const auto samples = static_cast<Eigen::Index>(std::llround((move_s + hold_s) / kSampleTimeS));
  RowMajorMatrix move(samples, 6);
  for (Eigen::Index k = 0; k < samples; ++k) {
    // With the defaults, s reaches 1 at k = 150 (150 · 0.004 / 0.6) and stays there, so the last
    // 75 rows hold the goal.
    const double s = std::min(1.0, static_cast<double>(k) * kSampleTimeS / move_s);
    // The quintic 10s³ − 15s⁴ + 6s⁵ runs from 0 to 1, with zero first and second derivatives at
    // both ends, so the move starts and stops at rest.
    const double blend = s * s * s * (10.0 - 15.0 * s + 6.0 * s * s);
    move.row(k) = start + blend * (goal - start);
  }
  return move;
}

// Expects an error of the family with this code, message and field.
inline void ExpectError(const std::function<void()>& action, vantrel::native::ErrorCode code,
                        const std::string& message,
                        const std::optional<std::string>& field = std::nullopt) {
  // Exceptions outside the native family are not caught and fail the test. The field is compared
  // as an optional, so leaving it as nullopt means the error must carry no field.
  try {
    action();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const vantrel::native::Error& error) {
    EXPECT_EQ(error.code, static_cast<std::int32_t>(code));
    EXPECT_EQ(std::string(error.what()), message);
    EXPECT_EQ(error.field, field);
  }
}

}  // namespace backend_test
