/*
 * Tests the default values of BackendConfiguration, Validate's refusal of each bad field, and the
 * construction of NativeShaper. The parameterised suite starts from the valid Ur5Configuration and
 * spoils one field per case. It then expects an InvalidArgument error with an exact message and
 * field. The construction tests show that validation runs before any file is read, that missing
 * files and a mismatched axis count throw native errors, and that a new shaper reports its
 * configuration and starting state.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "backend_test_support.hpp"
#include "vantrel/control/shaper/backend/backend_configuration.hpp"

namespace {

using backend_test::ExpectError;
using backend_test::Ur5Configuration;
using vantrel::control::shaper::backend::BackendConfiguration;
using vantrel::control::shaper::backend::NativeShaper;
using vantrel::control::shaper::backend::Validate;
using vantrel::native::ErrorCode;

// Fixes the defaults that other code relies on: five axes over six joints, the AXIS0 policy
// shaping all joints, the SHAPED_AXES residual scope and one training base angle of zero.
TEST(BackendConfiguration, DefaultsAreTheDocumentedOnes) {
  const BackendConfiguration configuration;
  EXPECT_EQ(configuration.num_axes, 5U);
  EXPECT_EQ(configuration.num_joints, 6U);
  EXPECT_DOUBLE_EQ(configuration.side_length_m, 0.125);
  EXPECT_DOUBLE_EQ(configuration.base_height_m, 0.29);
  EXPECT_DOUBLE_EQ(configuration.probability_threshold, 0.5);
  EXPECT_EQ(configuration.shared_impulse_policy,
            vantrel::control::runtime::SharedImpulsePolicy::AXIS0);
  EXPECT_TRUE(configuration.shared_impulse_shapes_all_joints);
  EXPECT_EQ(configuration.residual_path_scope,
            vantrel::control::shaper::ResidualPathScope::SHAPED_AXES);
  ASSERT_EQ(configuration.train_base_angles_rad.size(), 1);
  EXPECT_EQ(configuration.train_base_angles_rad[0], 0.0);
  EXPECT_FALSE(configuration.feature_frame_translation_m.has_value());
  // No sample time yet: a default configuration is not usable as it is.
  EXPECT_THROW(Validate(configuration), vantrel::native::InvalidArgumentError);
}

// One refusal case. `spoil` breaks exactly one field of a valid configuration; `message` and
// `field` must match the error exactly, and `name` becomes the test's suffix.
struct InvalidCase {
  const char* name;
  std::function<void(BackendConfiguration&)> spoil;
  const char* message;
  const char* field;
};

// The parameter of every instance is an InvalidCase from the Fields list below.
class ValidateRefuses : public ::testing::TestWithParam<InvalidCase> {};

// Because the start is a configuration that passes Validate, the error can only come from the
// spoiled field.
TEST_P(ValidateRefuses, NamingTheField) {
  BackendConfiguration configuration = Ur5Configuration();
  GetParam().spoil(configuration);
  ExpectError([&] { Validate(configuration); }, ErrorCode::InvalidArgument, GetParam().message,
              GetParam().field);
}

// Shared by the cases below that need non-finite values.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The name generator turns each case's name into the test name, so names must be unique and valid
// gtest identifiers. The infinite_geometry case spoils base_height_m yet expects side_length_m as
// its field, because the geometry check reports that single field for both values.
INSTANTIATE_TEST_SUITE_P(
    Fields, ValidateRefuses,
    ::testing::Values(
        InvalidCase{"zero_sample_time", [](auto& c) { c.sample_time_s = 0.0; },
                    "sample_time_s must be finite and positive", "sample_time_s"},
        InvalidCase{"nan_sample_time", [](auto& c) { c.sample_time_s = kNan; },
                    "sample_time_s must be finite and positive", "sample_time_s"},
        InvalidCase{"no_model_directory", [](auto& c) { c.model_directory.clear(); },
                    "model_directory must not be empty", "model_directory"},
        InvalidCase{"no_urdf", [](auto& c) { c.urdf_filepath.clear(); },
                    "urdf_filepath must not be empty", "urdf_filepath"},
        InvalidCase{"no_axes", [](auto& c) { c.num_axes = 0; },
                    "num_axes and num_joints must satisfy 0 < num_axes <= num_joints", "num_axes"},
        InvalidCase{"more_axes_than_joints", [](auto& c) { c.num_axes = 7; },
                    "num_axes and num_joints must satisfy 0 < num_axes <= num_joints", "num_axes"},
        InvalidCase{"infinite_geometry", [](auto& c) { c.base_height_m = kInf; },
                    "feature geometry must be finite", "side_length_m"},
        InvalidCase{"threshold_above_one", [](auto& c) { c.probability_threshold = 1.5; },
                    "probability_threshold must be in [0, 1]; received 1.5", "probability_threshold"},
        InvalidCase{"policy_out_of_range",
                    [](auto& c) {
                      // The cast builds a value that Validate must refuse as unsupported, so its
                      // check cannot rest on the enumeration's type alone.
                      c.shared_impulse_policy =
                          static_cast<vantrel::control::runtime::SharedImpulsePolicy>(4);
                    },
                    "unsupported shared impulse policy", "shared_impulse_policy"},
        InvalidCase{"scope_out_of_range",
                    [](auto& c) {
                      // A scope value from a cast is refused with a message that names the two
                      // scopes that are accepted.
                      c.residual_path_scope =
                          static_cast<vantrel::control::shaper::ResidualPathScope>(2);
                    },
                    "residual_path_scope must be 'shaped_axes' or 'all_joints'",
                    "residual_path_scope"},
        InvalidCase{"base_angles_longer_than_joints",
                    [](auto& c) { c.train_base_angles_rad = Eigen::VectorXd::Zero(7); },
                    "train_base_angles_rad must be finite and no longer than num_joints",
                    "train_base_angles_rad"},
        InvalidCase{"nan_base_angle",
                    [](auto& c) { c.train_base_angles_rad = Eigen::VectorXd::Constant(1, kNan); },
                    "train_base_angles_rad must be finite and no longer than num_joints",
                    "train_base_angles_rad"},
        InvalidCase{"two_value_translation",
                    [](auto& c) { c.feature_frame_translation_m = Eigen::VectorXd::Zero(2); },
                    "feature_frame_translation_m must hold three finite values",
                    "feature_frame_translation_m"},
        InvalidCase{"negative_payload", [](auto& c) { c.tcp_payload_mass_kg = -0.1; },
                    "tcp_payload_mass_kg must be finite and nonnegative", "tcp_payload_mass_kg"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both the sample time and the model directory are bad here. Expecting the sample-time error
// proves that validation runs before the directory is read; a NotFound error would fail this test.
TEST(NativeShaperConstruction, ValidatesBeforeReadingFiles) {
  BackendConfiguration configuration = Ur5Configuration();
  configuration.model_directory = "/nonexistent/model";
  configuration.sample_time_s = -1.0;
  // The action builds the shaper inside the lambda, so an error from the constructor reaches
  // ExpectError.
  ExpectError([&] { NativeShaper shaper(configuration); }, ErrorCode::InvalidArgument,
              "sample_time_s must be finite and positive", "sample_time_s");
}

// Only the missing model directory is checked for its code. For the other two cases, any error of
// the native family is enough.
TEST(NativeShaperConstruction, ReportsMissingFilesAndMismatchedRobots) {
  BackendConfiguration missing_model = Ur5Configuration();
  missing_model.model_directory = "/nonexistent/model";
  try {
    NativeShaper shaper(missing_model);
    ADD_FAILURE() << "a missing model directory was accepted";
  } catch (const vantrel::native::Error& error) {
    // Error::code is compared as a 32-bit signed value, so the enumerator is cast before the
    // comparison.
    EXPECT_EQ(error.code, static_cast<std::int32_t>(ErrorCode::NotFound));
  }

  // The example model has six axes; a five-axis configuration cannot use it.
  BackendConfiguration fewer_axes = Ur5Configuration();
  fewer_axes.num_axes = 5;
  // Five axes pass Validate (0 < 5 ≤ 6), so this refusal must come from checking the model once it
  // is loaded.
  EXPECT_THROW(NativeShaper shaper(fewer_axes), vantrel::native::Error);

  BackendConfiguration missing_robot = Ur5Configuration();
  missing_robot.urdf_filepath = "/nonexistent/robot.urdf";
  EXPECT_THROW(NativeShaper shaper(missing_robot), vantrel::native::Error);
}

// Besides echoing the configuration, a new shaper starts at weight 1.0, with no residual-switch
// diagnostics and no shaped samples.
TEST(NativeShaperConstruction, KeepsItsConfigurationAndReportsTheBackend) {
  const BackendConfiguration configuration = Ur5Configuration();
  const NativeShaper shaper(configuration);
  EXPECT_EQ(shaper.Configuration().urdf_filepath, configuration.urdf_filepath);
  EXPECT_EQ(shaper.Configuration().sample_time_s, configuration.sample_time_s);
  EXPECT_TRUE(shaper.Capabilities().native_backend_available);
  EXPECT_EQ(shaper.CurrentVibrationShapingWeight(), 1.0);
  EXPECT_FALSE(shaper.LastResidualSwitchDiagnostics().has_value());
  EXPECT_EQ(shaper.ShapingDiagnostics().shaped_samples, 0);
}

}  // namespace
