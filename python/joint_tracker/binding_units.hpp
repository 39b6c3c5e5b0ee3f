#pragma once

#include <pybind11/pybind11.h>

// The binding units of _korrin_joint_tracker, run by the module body in this
// order: the tracker classes take the record classes as arguments.
namespace vantrel::python::joint_tracker {

// JointTrackerOptimizerOptions, JointTrackerConfig, JointSample,
// JointTrajectory and JointTrackerWindow.
void BindRecords(pybind11::module_& root);

// JointTrackerStream, JointTrackerSampleAdapterStatus,
// JointTrackerSampleAdapter and JointTracker.
void BindTracker(pybind11::module_& root);

}  // namespace vantrel::python::joint_tracker
