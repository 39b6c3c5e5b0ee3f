/*
 * Builds a default ShaperWindowRequest and a default TaskSpaceWindowRequest and checks the
 * defaults the backend relies on: empty commands, absent optional inputs, unit shaping weight,
 * aligned-tail residual strategy with no margin, zero window length, one prefill window, and tail
 * finalisation, reset on start and fixed modal inference all on.
 */
#include <gtest/gtest.h>

#include "vantrel/control/shaper/window_requests.hpp"
#include "vantrel/control/shaper/window_runtime.hpp"

namespace {

using namespace vantrel::control::shaper;

// The backend fills requests field by field from keyword arguments and relies
// on these defaults for whatever it leaves out.
TEST(WindowRequestsTest, DefaultsAreTheDocumentedOnes) {
  const ShaperWindowRequest joint;
  EXPECT_EQ(joint.command.size(), 0);
  // Each of these optionals converts to false only when empty, so a single false result means all
  // five are absent.
  EXPECT_FALSE(joint.command_dot || joint.command_ddot || joint.time_vector ||
               joint.vibration_shaping_weight_profile || joint.residual_switch_limits);
  EXPECT_EQ(joint.vibration_shaping_weight, 1.0);
  EXPECT_EQ(joint.residual_shaping_strategy, ResidualShapingStrategy::ALIGNED_TAIL);
  EXPECT_EQ(joint.residual_transition_margin_s, 0.0);
  EXPECT_EQ(joint.window_s, 0.0);
  EXPECT_EQ(joint.prefill_windows, 1U);
  EXPECT_TRUE(joint.finalize_tail && joint.reset_on_start);
  EXPECT_EQ(joint.modal_inference_strategy, ModalInferenceStrategy::FIXED);

  const TaskSpaceWindowRequest task;
  EXPECT_EQ(task.command.size(), 0);
  EXPECT_EQ(task.initial_joint_angles.size(), 0);
  EXPECT_FALSE(task.time_vector || task.vibration_shaping_weight_profile);
  EXPECT_EQ(task.vibration_shaping_weight, 1.0);
  EXPECT_EQ(task.residual_shaping_strategy, ResidualShapingStrategy::ALIGNED_TAIL);
  EXPECT_EQ(task.residual_transition_margin_s, 0.0);
  EXPECT_EQ(task.window_s, 0.0);
  EXPECT_EQ(task.prefill_windows, 1U);
  EXPECT_TRUE(task.finalize_tail && task.reset_on_start);
  EXPECT_EQ(task.modal_inference_strategy, ModalInferenceStrategy::FIXED);
  // Pins the enumerator to the integer 0, so a strategy carried as a plain integer means aligned
  // tail when it is zero.
  EXPECT_EQ(static_cast<int>(ResidualShapingStrategy::ALIGNED_TAIL), 0);
}

}  // namespace
