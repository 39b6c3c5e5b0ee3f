#pragma once

// The window library's types cross shared-object boundaries (the runtime
// library implements its handles, the Python module holds its buffers), so
// they keep default visibility even in code built with hidden visibility:
// one vtable and one type identity for every user.
#define VANTREL_WINDOW_API __attribute__((visibility("default")))

#include <Eigen/Core>

namespace vantrel::control::window {

// One row per sample, one column per joint (or Cartesian coordinate).
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXd;

}  // namespace vantrel::control::window
