// C entry points over the quaternion interpolation, for the Python tests that
// compare it with scipy through ctypes. Each returns 0 on success and 1 when
// the library threw.

#include <Eigen/Core>

#include "vantrel/control/runtime/task_space.hpp"

namespace runtime = vantrel::control::runtime;

extern "C" {

__attribute__((visibility("default"))) int vantrel_probe_slerp_pair(const double* q0,
                                                                     const double* q1,
                                                                     double fraction,
                                                                     double* out) {
  try {
    const Eigen::VectorXd result = runtime::SlerpQuaternionPair(
        Eigen::Map<const Eigen::VectorXd>(q0, 4), Eigen::Map<const Eigen::VectorXd>(q1, 4),
        fraction);
    Eigen::Map<Eigen::VectorXd>(out, 4) = result;
    return 0;
  } catch (...) {
    return 1;
  }
}

// times: n, quaternions: n x 4 row-major, queries: m, out: m x 4 row-major.
__attribute__((visibility("default"))) int vantrel_probe_slerp_sequence(
    long n, const double* times, const double* quaternions, long m, const double* queries,
    double* out) {
  try {
    const runtime::RowMajorMatrix result = runtime::SlerpQuaternionSequence(
        Eigen::Map<const Eigen::VectorXd>(times, n),
        Eigen::Map<const runtime::RowMajorMatrix>(quaternions, n, 4),
        Eigen::Map<const Eigen::VectorXd>(queries, m));
    Eigen::Map<runtime::RowMajorMatrix>(out, m, 4) = result;
    return 0;
  } catch (...) {
    return 1;
  }
}
}
