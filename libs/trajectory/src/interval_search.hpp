#pragma once

#include <algorithm>

#include <Eigen/Core>

namespace vantrel::trajectory_detail {

// The index of the first of the `count` ascending `knots` strictly greater than
// `value`: exactly what std::upper_bound over all of them returns. Queries
// usually come in ascending order, so the search gallops forward from the
// previous answer `hint` and costs O(1) per query on a dense grid instead of a
// mispredicted binary search; any other query falls back to the full search.
inline Eigen::Index UpperBoundFrom(const double* knots, Eigen::Index count, double value,
                                   Eigen::Index hint) {
  if (hint < 1 || hint > count || knots[hint - 1] > value) {
    return std::upper_bound(knots, knots + count, value) - knots;
  }
  // Every knot before `low` is <= value.
  Eigen::Index low = hint;
  Eigen::Index bound = low;
  Eigen::Index step = 1;
  while (bound < count && knots[bound] <= value) {
    low = bound + 1;
    bound = low + step;
    step *= 2;
  }
  const Eigen::Index end = std::min(bound, count);
  return std::upper_bound(knots + low, knots + end, value) - knots;
}

}  // namespace vantrel::trajectory_detail
