#include <gtest/gtest.h>

#include "vantrel/control/shaper/residual_switch.hpp"

namespace {

using vantrel::control::shaper::ResidualSwitchLimits;
using vantrel::control::shaper::ResidualSwitchSearchPolicy;

// Requests built from default limits plan modal-aware switches unless the
// caller clears the configuration, so the default must be present.
TEST(ResidualSwitchRecordsTest, DefaultLimitsCarryTheDefaultModalConfiguration) {
  const ResidualSwitchLimits limits;
  ASSERT_TRUE(limits.modal_config.has_value());
  EXPECT_EQ(limits.modal_config->objective_weight, 100000.0);
  EXPECT_EQ(limits.modal_config->terminal_horizon_s, 0.5);
  EXPECT_FALSE(limits.modal_config->optimization_frequency_hz.has_value());
  EXPECT_FALSE(limits.modal_config->max_terminal_residual_rad.has_value());
  EXPECT_EQ(limits.search_resolution_s, 0.1);
  EXPECT_EQ(limits.max_qp_attempts, 10u);
  EXPECT_EQ(limits.jerk_weight, 0.01);
  EXPECT_EQ(limits.search_policy, ResidualSwitchSearchPolicy::FIRST_FEASIBLE);
  EXPECT_FALSE(limits.max_velocity_rad_s.has_value());
  EXPECT_FALSE(limits.position_bounds_rad.has_value());
}

}  // namespace
