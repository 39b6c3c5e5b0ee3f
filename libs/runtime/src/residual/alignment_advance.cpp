#include <algorithm>
#include <vector>

#include "runtime_checks.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"

namespace vantrel::control::shaper {
namespace {

// A shaped path value counts as progress only beyond this step, so that a
// path that stalls or creeps back is looked up on its first pass.
constexpr double kPathIncreaseTolerance = 1e-12;

}  // namespace

std::optional<double> FindAlignmentAdvance(const Eigen::VectorXd& raw_path_rad,
                                           const Eigen::VectorXd& shaped_path_rad,
                                           const Eigen::VectorXd& shaped_time_s,
                                           const Eigen::VectorXd& raw_time_s,
                                           std::uint64_t transition_start_index) {
  using runtime::checks::RequireArgument;
  using runtime::checks::RequireFinite;
  RequireArgument(raw_path_rad.size() == raw_time_s.size() &&
                      shaped_path_rad.size() == shaped_time_s.size(),
                  "paths and times must have matching one-dimensional lengths");
  RequireArgument(transition_start_index < static_cast<std::uint64_t>(raw_path_rad.size()),
                  "transition_start_index is outside the raw path");
  // An advance read off a path or time that is not a number would be no
  // advance at all, as if the shaped path never got there.
  RequireFinite(raw_path_rad, "raw_path_rad");
  RequireFinite(shaped_path_rad, "shaped_path_rad");
  RequireFinite(shaped_time_s, "shaped_time_s");
  RequireFinite(raw_time_s, "raw_time_s");
  if (transition_start_index >= static_cast<std::uint64_t>(shaped_path_rad.size())) {
    return std::nullopt;
  }
  const auto start = static_cast<Eigen::Index>(transition_start_index);

  // The rising envelope of the shaped path from the transition start on:
  // strictly increasing path values with the time each was first reached.
  std::vector<double> envelope_path{shaped_path_rad(start)};
  std::vector<double> envelope_time{shaped_time_s(start)};
  for (Eigen::Index j = start + 1; j < shaped_path_rad.size(); ++j) {
    if (shaped_path_rad(j) > envelope_path.back() + kPathIncreaseTolerance) {
      envelope_path.push_back(shaped_path_rad(j));
      envelope_time.push_back(shaped_time_s(j));
    }
  }
  const double target_path = raw_path_rad(start);
  if (envelope_path.size() < 2 || target_path < envelope_path.front() ||
      target_path > envelope_path.back()) {
    return std::nullopt;
  }

  const auto crossing = std::lower_bound(envelope_path.begin(), envelope_path.end(), target_path);
  const auto r = static_cast<std::size_t>(crossing - envelope_path.begin());
  double crossing_time = envelope_time.front();
  if (r > 0 && r < envelope_path.size()) {
    const double fraction =
        (target_path - envelope_path[r - 1]) / (envelope_path[r] - envelope_path[r - 1]);
    crossing_time =
        envelope_time[r - 1] + fraction * (envelope_time[r] - envelope_time[r - 1]);
  }
  const double advance_s = crossing_time - raw_time_s(start);
  if (advance_s > 0.0) {
    return advance_s;
  }
  return std::nullopt;
}

}  // namespace vantrel::control::shaper
