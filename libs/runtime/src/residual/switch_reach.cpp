#include "residual/switch_reach.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace vantrel::control::shaper::detail {
namespace {

using util::timing::JointStateBox;
using util::timing::JointStateLimits;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A bound excludes a pinned value only when it misses it by more than this
// fraction of the data's size (at least 1), times the sample count and
// (1 + the switch's duration in s). A switch is accepted with every row off
// by up to 1e-6 (the trajectory QP's report; the modal solve holds its rows
// far tighter), and such slack on each integration row of N samples adds up
// to N (1 + T) times that in reach: what the check rejects, no accepted solve
// can return.
constexpr double kReachTolerance = 1e-6;

struct Interval {
  double low = -kInfinity;
  double high = kInfinity;
};

Interval BoxOf(const std::optional<JointStateBox>& box, Eigen::Index joint) {
  if (!box.has_value()) {
    return {};
  }
  return {box->lower[joint], box->upper[joint]};
}

Interval Intersect(Interval a, Interval b) { return {std::max(a.low, b.low), std::min(a.high, b.high)}; }

Interval Scaled(Interval a, double factor) {
  return factor >= 0.0 ? Interval{a.low * factor, a.high * factor} : Interval{a.high * factor, a.low * factor};
}

// The change of acceleration one step of `grid` allows under the jerk box.
Interval StepChange(const SwitchGrid& grid, const Interval& jerk) {
  Interval change = Scaled(jerk, grid.period_s);
  if (grid.bernstein_jerk) {
    change = Intersect(change, Scaled(jerk, grid.period_s / 6.0));
    change = Intersect(change, Scaled(jerk, -grid.period_s / 9.0));
  }
  return change;
}

double Magnitude(const Interval& interval) {
  double size = 0.0;
  if (std::isfinite(interval.low)) size = std::max(size, std::abs(interval.low));
  if (std::isfinite(interval.high)) size = std::max(size, std::abs(interval.high));
  return size;
}

// Per sample, the values a chain pinned to `first` at its first sample and to
// `last` at its last can take when each step changes it by an amount in
// `step`(k) and every sample lies in `box`: the steps' bounds summed from
// either end, within the box. Exact for a chain of independent steps; for
// steps that depend on each other (an integral of other bounded values) the
// true ranges are narrower. False when some sample has no value left.
template <typename Step>
bool ChainBounds(double first, double last, std::size_t samples, const Step& step, const Interval& box,
                 double tolerance, std::vector<Interval>& values) {
  values.assign(samples, Interval{});
  values[0] = Intersect(box, Interval{first, first});
  for (std::size_t k = 1; k < samples; ++k) {
    const Interval change = step(k);
    values[k] = Intersect(box, Interval{values[k - 1].low + change.low, values[k - 1].high + change.high});
  }
  values[samples - 1] = Intersect(values[samples - 1], Interval{last, last});
  for (std::size_t k = samples - 1; k-- > 0;) {
    const Interval change = step(k + 1);
    values[k] = Intersect(values[k], Interval{values[k + 1].low - change.high, values[k + 1].high - change.low});
  }
  for (const Interval& value : values) {
    if (value.low > value.high + tolerance) {
      return false;
    }
  }
  return true;
}

// The step of a chain integrated by the trapezoidal rule from `rates`.
struct TrapezoidStep {
  const std::vector<Interval>& rates;
  double period_s;
  Interval operator()(std::size_t k) const {
    return {0.5 * period_s * (rates[k - 1].low + rates[k].low), 0.5 * period_s * (rates[k - 1].high + rates[k].high)};
  }
};

std::string BoundNames(const JointStateLimits& limits) {
  std::vector<const char*> names;
  if (limits.q) names.push_back("position");
  if (limits.qd) names.push_back("velocity");
  if (limits.qdd) names.push_back("acceleration");
  if (limits.qddd) names.push_back("jerk");
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text + (names.size() == 1 ? " bound" : " bounds");
}

}  // namespace

SwitchGrid ModalSwitchGrid(const Eigen::VectorXd& native_time_s, double optimization_frequency_hz) {
  const Eigen::Index native_samples = native_time_s.size();
  const double span_s = native_time_s[native_samples - 1] - native_time_s[0];
  const double native_period_s = native_time_s[1] - native_time_s[0];
  const double target_period_s = std::max(1.0 / optimization_frequency_hz, native_period_s);
  const double intervals = std::max(1.0, std::round(span_s / target_period_s));
  const auto samples = static_cast<std::uint64_t>(intervals) + 1;
  return SwitchGrid{samples, span_s / intervals, samples != static_cast<std::uint64_t>(native_samples)};
}

std::optional<std::string> UnreachableSwitchReason(const SwitchGrid& grid, const Eigen::VectorXd& start_position,
                                                   const Eigen::VectorXd& start_velocity,
                                                   const Eigen::VectorXd& start_acceleration,
                                                   const Eigen::VectorXd& end_position,
                                                   const Eigen::VectorXd& end_velocity,
                                                   const Eigen::VectorXd& end_acceleration,
                                                   const JointStateLimits& limits) {
  const Eigen::Index joints = start_position.size();
  // A box of another width is the solver's to refuse, with its own message.
  const auto fits = [joints](const std::optional<JointStateBox>& box) {
    return !box || (box->lower.size() == joints && box->upper.size() == joints);
  };
  if (grid.samples < 2 || !(grid.period_s > 0.0) || !(limits.qd || limits.qdd || limits.qddd || limits.q) ||
      !fits(limits.q) || !fits(limits.qd) || !fits(limits.qdd) || !fits(limits.qddd)) {
    return std::nullopt;
  }
  const auto samples = static_cast<std::size_t>(grid.samples);
  const double duration_s = static_cast<double>(samples - 1) * grid.period_s;

  // The size of the data the solver judges its residuals against: the pinned
  // values and the bounds, jerks as the acceleration change of one step.
  double size = 1.0;
  for (Eigen::Index j = 0; j < joints; ++j) {
    for (const double value : {start_position[j], start_velocity[j], start_acceleration[j], end_position[j],
                               end_velocity[j], end_acceleration[j]}) {
      size = std::max(size, std::abs(value));
    }
    size = std::max({size, Magnitude(BoxOf(limits.q, j)), Magnitude(BoxOf(limits.qd, j)),
                     Magnitude(BoxOf(limits.qdd, j)), Magnitude(Scaled(BoxOf(limits.qddd, j), grid.period_s))});
  }
  if (!std::isfinite(size)) {
    return std::nullopt;
  }
  const double tolerance =
      kReachTolerance * static_cast<double>(samples) * (1.0 + duration_s) * size;

  std::vector<Interval> accelerations;
  std::vector<Interval> velocities;
  std::vector<Interval> positions;
  for (Eigen::Index j = 0; j < joints; ++j) {
    const Interval change = StepChange(grid, BoxOf(limits.qddd, j));
    const auto acceleration_step = [&change](std::size_t) { return change; };
    const bool reachable =
        change.low <= change.high + tolerance &&
        ChainBounds(start_acceleration[j], end_acceleration[j], samples, acceleration_step, BoxOf(limits.qdd, j),
                    tolerance, accelerations) &&
        ChainBounds(start_velocity[j], end_velocity[j], samples, TrapezoidStep{accelerations, grid.period_s},
                    BoxOf(limits.qd, j), tolerance, velocities) &&
        ChainBounds(start_position[j], end_position[j], samples, TrapezoidStep{velocities, grid.period_s},
                    BoxOf(limits.q, j), tolerance, positions);
    if (!reachable) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3g", duration_s);
      return "joint " + std::to_string(j) + " cannot reach the attach state in " + seconds + " s within the " +
             BoundNames(limits);
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::control::shaper::detail
