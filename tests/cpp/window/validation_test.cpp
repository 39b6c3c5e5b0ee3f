/*
 * Table-driven tests of the record validators. Each factory builds one record its validator
 * accepts. Each case applies a single change to a fresh copy before validating, so it either
 * passes or fails with exactly the expected message. A second table checks that metadata keys and
 * values are refused unless they are well-formed UTF-8, for both window slices and payloads.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vantrel/control/window/validation.hpp"
#include "window_test_support.hpp"

namespace {

using namespace vantrel::control::window;
using window_test::ExpectThrowWithMessage;

// Non-finite values that cases plant to trip the finiteness checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default 0.5 is finite, and a four-column row of it is a quaternion of norm 1, since four
// times 0.25 is 1.
RowMajorMatrix Filled(Eigen::Index rows, Eigen::Index cols, double value = 0.5) {
  return RowMajorMatrix::Constant(rows, cols, value);
}

// Strictly increasing times from 1.0 in steps of 0.01, so Times(3) is 1.00, 1.01, 1.02; cases ask
// for another length to break the one-entry-per-sample rule.
Vector Times(Eigen::Index rows) { return Vector::LinSpaced(rows, 1.0, 1.0 + 0.01 * (rows - 1)); }

// Valid records of three samples at indexes [4, 7).
WindowSlice Slice() {
  // Every optional field is set, so cases can reset it or break it; three rows match 7 - 4.
  WindowSlice slice;
  slice.positions = Filled(3, 2);
  slice.velocities = Filled(3, 2);
  slice.accelerations = Filled(3, 2);
  slice.time = Times(3);
  slice.start_index = 4;
  slice.stop_index = 7;
  // Well-formed metadata, which the UTF-8 cases replace.
  slice.metadata = {{"joint", "elbow"}};
  return slice;
}

WindowPayload Payload() {
  WindowPayload payload;
  // Built from the valid slice, so payload and slice share shapes and index range; only
  // compute_time_s is added.
  const WindowSlice slice = Slice();
  payload.positions = slice.positions;
  payload.velocities = slice.velocities;
  payload.accelerations = slice.accelerations;
  payload.time = slice.time;
  payload.start_index = slice.start_index;
  payload.stop_index = slice.stop_index;
  // A positive compute time; a separate case shows that zero is also accepted.
  payload.compute_time_s = 0.002;
  payload.metadata = slice.metadata;
  return payload;
}

TrajectoryWindow Command() {
  TrajectoryWindow window;
  // command sets the sample and joint counts; states must match its rows but may have any width,
  // here five.
  window.command = Filled(3, 2);
  window.states = Filled(3, 5);
  window.command_velocity = Filled(3, 2);
  window.command_acceleration = Filled(3, 2);
  window.time = Times(3);
  window.start_index = 4;
  window.stop_index = 7;
  // The profile reads 0, 0.5, 1, touching both ends of the allowed range [0, 1].
  window.vibration_shaping_weight_profile = Vector::LinSpaced(3, 0.0, 1.0);
  return window;
}

ShapedTrajectoryWindow Shaped() {
  ShapedTrajectoryWindow window;
  window.positions = Filled(3, 2);
  window.velocities = Filled(3, 2);
  window.accelerations = Filled(3, 2);
  window.time = Times(3);
  window.start_index = 4;
  window.stop_index = 7;
  // Zero is accepted as a compute time for shaped windows.
  window.compute_time_s = 0.0;
  return window;
}

TaskSpaceShapedTrajectory TaskTrajectory() {
  TaskSpaceShapedTrajectory trajectory;
  // Positions, velocities and accelerations have 3 columns, orientations 4 and the joint arrays 6;
  // every array has 3 rows to match time.
  trajectory.positions = Filled(3, 3);
  trajectory.orientations = Filled(3, 4);
  trajectory.velocities = Filled(3, 3);
  trajectory.accelerations = Filled(3, 3);
  trajectory.joint_positions = Filled(3, 6);
  trajectory.joint_velocities = Filled(3, 6);
  trajectory.joint_accelerations = Filled(3, 6);
  trajectory.time = Times(3);
  return trajectory;
}

TaskSpaceShapedWindow TaskWindow() {
  TaskSpaceShapedWindow window;
  // Wraps a valid three-row trajectory whose rows match the [4, 7) range set below.
  window.trajectory = TaskTrajectory();
  window.start_index = 4;
  window.stop_index = 7;
  return window;
}

// Applies `change` to a valid record and validates the result.
template <typename Record>
std::function<void()> Check(Record (*make)(), void (*validate)(const Record&),
                            std::function<void(Record&)> change) {
  // Captures factory, validator and change by value, so every call rebuilds the record and no two
  // cases share a mutated record.
  return [=] {
    Record record = make();
    change(record);
    // Any exception from the validator leaves the callable for the test to check.
    validate(record);
  };
}

// One table row: the name used for the test instance, a callable built by Check, and the expected
// message.
struct ValidationCase {
  const char* name;
  std::function<void()> call;
  const char* message;  // nullptr: the record is valid
};

class ValidatorTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidatorTest, AcceptsConsistentRecordsOnly) {
  const ValidationCase& c = GetParam();
  // With no message the call must return normally; otherwise it must throw invalid_argument with
  // exactly that text.
  if (c.message == nullptr) {
    EXPECT_NO_THROW(c.call());
  } else {
    ExpectThrowWithMessage<std::invalid_argument>(c.call, c.message);
  }
}

// One helper per record type binds its factory and validator, so each table entry only gives its
// change.
const auto kSlice = [](std::function<void(WindowSlice&)> change) {
  return Check<WindowSlice>(Slice, ValidateWindowSlice, std::move(change));
};
const auto kPayload = [](std::function<void(WindowPayload&)> change) {
  return Check<WindowPayload>(Payload, ValidateWindowPayload, std::move(change));
};
const auto kCommand = [](std::function<void(TrajectoryWindow&)> change) {
  return Check<TrajectoryWindow>(Command, ValidateTrajectoryWindow, std::move(change));
};
const auto kShaped = [](std::function<void(ShapedTrajectoryWindow&)> change) {
  return Check<ShapedTrajectoryWindow>(Shaped, ValidateShapedTrajectoryWindow, std::move(change));
};
const auto kTask = [](std::function<void(TaskSpaceShapedTrajectory&)> change) {
  return Check<TaskSpaceShapedTrajectory>(TaskTrajectory, ValidateTaskSpaceShapedTrajectory,
                                          std::move(change));
};
const auto kTaskWindow = [](std::function<void(TaskSpaceShapedWindow&)> change) {
  return Check<TaskSpaceShapedWindow>(TaskWindow, ValidateTaskSpaceShapedWindow, std::move(change));
};

// The expected row count comes from the indexes: SliceRowsOffRange sets stop 8 against start 4, so
// 4 rows are expected while positions has 3, and PayloadRowsOffRange sets start 5 for 2 rows. A
// repeated time passes, so time must be nondecreasing but need not be strictly increasing.
// Messages name the record and field, and a task-space window puts trajectory before its
// trajectory fields. Orientations of any finite nonzero size pass. Components whose squared norm
// overflows, as with 1e300, or underflows to zero, as with four entries of 1e-170, are refused
// even though each entry is finite and nonzero.
INSTANTIATE_TEST_SUITE_P(
    Records, ValidatorTest,
    ::testing::Values(
        ValidationCase{"SliceValid", kSlice([](WindowSlice&) {}), nullptr},
        ValidationCase{"SliceWithoutOptionals",
                       kSlice([](WindowSlice& s) {
                         // A slice needs none of velocities, accelerations and time; dropping all
                         // three still validates.
                         s.velocities.reset();
                         s.accelerations.reset();
                         s.time.reset();
                       }),
                       nullptr},
        ValidationCase{"SliceEmptyRange", kSlice([](WindowSlice& s) { s.stop_index = 4; }),
                       "WindowSlice.stop_index must be greater than start_index"},
        ValidationCase{"SliceReversedRange", kSlice([](WindowSlice& s) { s.start_index = 9; }),
                       "WindowSlice.stop_index must be greater than start_index"},
        ValidationCase{"SliceRowsOffRange", kSlice([](WindowSlice& s) { s.stop_index = 8; }),
                       "WindowSlice.positions must be shaped [4, 2], got [3, 2]"},
        ValidationCase{"SliceNoColumns",
                       kSlice([](WindowSlice& s) { s.positions.resize(3, 0); }),
                       "WindowSlice.positions must have at least one column"},
        ValidationCase{"SliceVelocityColumns",
                       kSlice([](WindowSlice& s) { s.velocities = Filled(3, 3); }),
                       "WindowSlice.velocities must be shaped [3, 2], got [3, 3]"},
        ValidationCase{"SliceAccelerationNaN",
                       kSlice([](WindowSlice& s) { (*s.accelerations)(1, 1) = kNaN; }),
                       "WindowSlice.accelerations must be finite"},
        ValidationCase{"SlicePositionInfinite",
                       kSlice([](WindowSlice& s) { s.positions(0, 0) = kInf; }),
                       "WindowSlice.positions must be finite"},
        ValidationCase{"SliceTimeLength", kSlice([](WindowSlice& s) { s.time = Times(4); }),
                       "WindowSlice.time must hold one entry per sample"},
        ValidationCase{"SliceTimeBackwards",
                       kSlice([](WindowSlice& s) { (*s.time)[2] = (*s.time)[1] - 1e-9; }),
                       "WindowSlice.time must be nondecreasing"},
        ValidationCase{"SliceTimeRepeated",
                       kSlice([](WindowSlice& s) { (*s.time)[2] = (*s.time)[1]; }), nullptr},
        ValidationCase{"PayloadValid", kPayload([](WindowPayload&) {}), nullptr},
        ValidationCase{"PayloadZeroComputeTime",
                       kPayload([](WindowPayload& p) { p.compute_time_s = 0.0; }), nullptr},
        ValidationCase{"PayloadNegativeComputeTime",
                       kPayload([](WindowPayload& p) { p.compute_time_s = -1e-9; }),
                       "WindowPayload.compute_time_s must be finite and nonnegative"},
        ValidationCase{"PayloadNaNComputeTime",
                       kPayload([](WindowPayload& p) { p.compute_time_s = kNaN; }),
                       "WindowPayload.compute_time_s must be finite and nonnegative"},
        ValidationCase{"PayloadRowsOffRange", kPayload([](WindowPayload& p) { p.start_index = 5; }),
                       "WindowPayload.positions must be shaped [2, 2], got [3, 2]"},
        ValidationCase{"CommandValid", kCommand([](TrajectoryWindow&) {}), nullptr},
        ValidationCase{"CommandWithoutProfile",
                       kCommand([](TrajectoryWindow& w) {
                         // The weight profile is optional, so a command window without one is
                         // valid.
                         w.vibration_shaping_weight_profile.reset();
                       }),
                       nullptr},
        ValidationCase{"CommandStatesRows",
                       kCommand([](TrajectoryWindow& w) { w.states = Filled(2, 5); }),
                       "TrajectoryWindow.states must be shaped [3, any], got [2, 5]"},
        ValidationCase{"CommandVelocityShape",
                       kCommand([](TrajectoryWindow& w) { w.command_velocity = Filled(3, 1); }),
                       "TrajectoryWindow.command_velocity must be shaped [3, 2], got [3, 1]"},
        ValidationCase{"CommandAccelerationNaN",
                       kCommand([](TrajectoryWindow& w) { w.command_acceleration(2, 0) = kNaN; }),
                       "TrajectoryWindow.command_acceleration must be finite"},
        ValidationCase{"CommandTimeLength", kCommand([](TrajectoryWindow& w) { w.time = Times(2); }),
                       "TrajectoryWindow.time must hold one entry per sample"},
        ValidationCase{"CommandProfileAboveOne",
                       kCommand([](TrajectoryWindow& w) {
                         (*w.vibration_shaping_weight_profile)[2] = 1.0000001;
                       }),
                       "TrajectoryWindow.vibration_shaping_weight_profile must lie in [0, 1]"},
        ValidationCase{"CommandProfileNaN",
                       kCommand([](TrajectoryWindow& w) {
                         (*w.vibration_shaping_weight_profile)[0] = kNaN;
                       }),
                       "TrajectoryWindow.vibration_shaping_weight_profile must lie in [0, 1]"},
        ValidationCase{"CommandProfileLength",
                       kCommand([](TrajectoryWindow& w) {
                         // Zero lies inside [0, 1], so only the length, four entries against three
                         // samples, fails.
                         w.vibration_shaping_weight_profile = Vector::Zero(4);
                       }),
                       "TrajectoryWindow.vibration_shaping_weight_profile must hold one entry per "
                       "sample"},
        ValidationCase{"ShapedValid", kShaped([](ShapedTrajectoryWindow&) {}), nullptr},
        ValidationCase{"ShapedVelocityRows",
                       kShaped([](ShapedTrajectoryWindow& w) { w.velocities = Filled(4, 2); }),
                       "ShapedTrajectoryWindow.velocities must be shaped [3, 2], got [4, 2]"},
        ValidationCase{"ShapedComputeTimeInfinite",
                       kShaped([](ShapedTrajectoryWindow& w) { w.compute_time_s = kInf; }),
                       "ShapedTrajectoryWindow.compute_time_s must be finite and nonnegative"},
        ValidationCase{"TaskValid", kTask([](TaskSpaceShapedTrajectory&) {}), nullptr},
        ValidationCase{"TaskWithoutOrientations",
                       kTask([](TaskSpaceShapedTrajectory& t) { t.orientations.reset(); }), nullptr},
        ValidationCase{"TaskEmpty",
                       kTask([](TaskSpaceShapedTrajectory& t) { t = TaskSpaceShapedTrajectory{}; }),
                       "TaskSpaceShapedTrajectory.positions must hold at least one sample"},
        ValidationCase{"TaskOrientationRows",
                       kTask([](TaskSpaceShapedTrajectory& t) { t.orientations = Filled(2, 4); }),
                       "TaskSpaceShapedTrajectory.orientations must be shaped [3, 4], got [2, 4]"},
        // A rotation takes four components of nonzero finite norm, of any size
        // the task-space path normalises.
        ValidationCase{"TaskOrientationColumns",
                       kTask([](TaskSpaceShapedTrajectory& t) { t.orientations = Filled(3, 5); }),
                       "TaskSpaceShapedTrajectory.orientations must be shaped [3, 4], got [3, 5]"},
        ValidationCase{"TaskOrientationScaled",
                       kTask([](TaskSpaceShapedTrajectory& t) { t.orientations = Filled(3, 4, 2.0); }), nullptr},
        ValidationCase{"TaskOrientationZero",
                       kTask([](TaskSpaceShapedTrajectory& t) { t.orientations->row(1).setZero(); }),
                       "TaskSpaceShapedTrajectory.orientations must hold quaternions [x, y, z, w] of nonzero "
                       "finite norm; received [0, 0, 0, 0] at row 1"},
        ValidationCase{"TaskOrientationNormOverflows",
                       kTask([](TaskSpaceShapedTrajectory& t) { (*t.orientations)(0, 0) = 1e300; }),
                       "TaskSpaceShapedTrajectory.orientations must hold quaternions [x, y, z, w] of nonzero "
                       "finite norm; received [1e+300, 0.5, 0.5, 0.5] at row 0"},
        ValidationCase{"TaskOrientationNormUnderflows",
                       kTask([](TaskSpaceShapedTrajectory& t) { t.orientations->row(2).setConstant(1e-170); }),
                       "TaskSpaceShapedTrajectory.orientations must hold quaternions [x, y, z, w] of nonzero "
                       "finite norm; received [1e-170, 1e-170, 1e-170, 1e-170] at row 2"},
        ValidationCase{"TaskJointVelocityColumns",
                       kTask([](TaskSpaceShapedTrajectory& t) { t.joint_velocities = Filled(3, 5); }),
                       "TaskSpaceShapedTrajectory.joint_velocities must be shaped [3, 6], got [3, 5]"},
        ValidationCase{"TaskTimeBackwards",
                       kTask([](TaskSpaceShapedTrajectory& t) { t.time[1] = 0.0; }),
                       "TaskSpaceShapedTrajectory.time must be nondecreasing"},
        ValidationCase{"TaskWindowValid", kTaskWindow([](TaskSpaceShapedWindow&) {}), nullptr},
        ValidationCase{"TaskWindowRange",
                       kTaskWindow([](TaskSpaceShapedWindow& w) { w.stop_index = 6; }),
                       "TaskSpaceShapedWindow.trajectory.positions must be shaped [2, 3], got [3, 3]"},
        ValidationCase{"TaskWindowZeroOrientation",
                       kTaskWindow([](TaskSpaceShapedWindow& w) { w.trajectory.orientations->row(0).setZero(); }),
                       "TaskSpaceShapedWindow.trajectory.orientations must hold quaternions [x, y, z, w] of "
                       "nonzero finite norm; received [0, 0, 0, 0] at row 0"},
        ValidationCase{"TaskWindowComputeTime",
                       kTaskWindow([](TaskSpaceShapedWindow& w) { w.compute_time_s = -1.0; }),
                       "TaskSpaceShapedWindow.compute_time_s must be finite and nonnegative"}),
    [](const auto& info) { return std::string(info.param.name); });

// Metadata reaches consumers as text, so bytes that do not decode as UTF-8
// are refused at the door; well-formed text of every length passes.
struct Utf8Case {
  const char* name;
  // A std::string, so the embedded NUL case keeps its bytes through the (pointer, length)
  // constructor.
  std::string text;
  // Whether both validators must accept the text.
  bool valid;
};

class MetadataTextTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(MetadataTextTest, AcceptsWellFormedUtf8Only) {
  const Utf8Case& c = GetParam();
  // Each text is tried once as a key and once as a value, since both are checked.
  for (const bool as_key : {true, false}) {
    WindowSlice slice = Slice();
    slice.metadata = as_key ? std::map<std::string, std::string>{{c.text, "v"}}
                            : std::map<std::string, std::string>{{"k", c.text}};
    WindowPayload payload = Payload();
    // The payload gets the same metadata, so both validators judge the same bytes.
    payload.metadata = slice.metadata;
    if (c.valid) {
      EXPECT_NO_THROW(ValidateWindowSlice(slice));
      EXPECT_NO_THROW(ValidateWindowPayload(payload));
    } else {
      // The two messages differ only in the record name, so the check is done once per validator.
      ExpectThrowWithMessage<std::invalid_argument>(
          [&] { ValidateWindowSlice(slice); },
          "WindowSlice.metadata keys and values must be valid UTF-8 text");
      ExpectThrowWithMessage<std::invalid_argument>(
          [&] { ValidateWindowPayload(payload); },
          "WindowPayload.metadata keys and values must be valid UTF-8 text");
    }
  }
}

// Valid cases run from the empty string to the largest four-byte sequence plus an embedded NUL;
// invalid ones cover the stray, truncated, overlong, surrogate, out-of-range and bad lead bytes
// their names state.
INSTANTIATE_TEST_SUITE_P(
    Texts, MetadataTextTest,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "phase=settle", true},
                      Utf8Case{"TwoByte", "\xC3\xA9", true},
                      Utf8Case{"ThreeByte", "\xE2\x82\xAC", true},
                      Utf8Case{"FourByteMax", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"EmbeddedNul", std::string("a\0b", 3), true},
                      Utf8Case{"LoneContinuation", "\x80", false},
                      Utf8Case{"Latin1Byte", "caf\xE9", false},
                      Utf8Case{"Truncated", "\xE2\x82", false},
                      Utf8Case{"OverlongSlash", "\xC0\xAF", false},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", false},
                      Utf8Case{"InvalidLead", "\xFF", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
