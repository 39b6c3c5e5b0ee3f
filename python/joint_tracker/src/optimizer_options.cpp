#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vantrel/joint_tracker/detail/window_optimization.hpp"

namespace vantrel::joint_tracker::detail {
namespace {

bool FinitePositive(double value) { return std::isfinite(value) && value > 0.0; }

void Require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

// A count computed in double, written as an integer while it is one.
std::string CountText(double count) {
  if (count < 1e15) return std::to_string(static_cast<long long>(count));
  std::ostringstream text;
  text << count;
  return text.str();
}

// Names the basis mode whose limit applies when it is not the general one.
std::string LimitQualifier(std::int32_t limit) {
  return limit == kMaxReducedBasisPredictionSamples ? " under basis_mode truncated_svd" : "";
}

// The horizon estimate returns max_impulse_samples - 1 when the settling
// search has no room (fewer samples than moving_avg_window_samples plus
// settle_consecutive_samples), and otherwise an index of at least
// moving_avg_window_samples. Options whose shortest possible horizon already
// gives a window above the limit can only produce windows that are refused,
// so they are refused here, before any model is looked at.
void RequireAWindowWithinLimit(const JointTrackerOptimizerOptions& options) {
  const std::int64_t average = options.moving_avg_window_samples;
  const std::int64_t impulse = options.max_impulse_samples;
  const bool no_search = impulse - options.settle_consecutive_samples < average;
  const std::int64_t horizon = no_search ? impulse - 1 : average;
  const double apply = std::max(
      1.0, std::trunc(options.n_apply_scale * (options.n_apply_horizon_scale * static_cast<double>(horizon))));
  const double window = static_cast<double>(horizon) + apply;
  const std::int32_t limit = PredictionSampleLimit(options);
  if (window <= limit) return;
  std::string message;
  if (no_search) {
    message = "moving_avg_window_samples and settle_consecutive_samples do not fit within max_impulse_samples, so "
              "every impulse horizon is max_impulse_samples - 1 = " +
              std::to_string(horizon) + " samples";
  } else {
    message = "moving_avg_window_samples of " + std::to_string(average) + " allows no impulse horizon below " +
              std::to_string(horizon) + " samples";
  }
  message += " and every prediction window holds at least " + CountText(window) +
             " samples (with an apply length of at least " + CountText(apply) + "), above the limit of " +
             std::to_string(limit) + LimitQualifier(limit) + "; " +
             (limit == kMaxReducedBasisPredictionSamples ? "use basis_mode identity, or lower " : "lower ") +
             (no_search ? "moving_avg_window_samples and settle_consecutive_samples until both fit, or "
                          "max_impulse_samples or n_apply_scale."
                        : "moving_avg_window_samples or n_apply_scale.");
  throw std::invalid_argument(message);
}

}  // namespace

void ValidateOptimizerOptions(const JointTrackerOptimizerOptions& options, double sample_time_s) {
  Require(FinitePositive(sample_time_s), "sample_time_s must be finite and positive.");
  Require(FinitePositive(options.lam_u), "lam_u must be finite and positive.");
  Require(FinitePositive(options.input_bound_scale), "input_bound_scale must be finite and positive.");
  Require(FinitePositive(options.n_apply_scale), "n_apply_scale must be finite and positive.");
  Require(FinitePositive(options.n_apply_horizon_scale), "n_apply_horizon_scale must be finite and positive.");
  Require(std::isfinite(options.window_overlap_scale), "window_overlap_scale must be finite.");
  Require(options.output_du_smoothing_window_samples >= 0, "output_du_smoothing_window_samples must be non-negative.");
  Require(options.moving_avg_window_samples >= 1, "moving_avg_window_samples must be positive.");
  Require(FinitePositive(options.zero_tol_ratio), "zero_tol_ratio must be finite and positive.");
  Require(options.settle_consecutive_samples >= 1, "settle_consecutive_samples must be positive.");
  Require(options.max_impulse_samples >= 3, "max_impulse_samples must be greater than 2.");
  if (options.max_impulse_samples > kMaxImpulseSamples) {
    throw std::invalid_argument("max_impulse_samples must be at most " + std::to_string(kMaxImpulseSamples) + ".");
  }
  RequireAWindowWithinLimit(options);
  Require(options.basis_mode == "identity" || options.basis_mode == "truncated_svd",
          "basis_mode must be identity or truncated_svd.");
  Require(std::isfinite(options.basis_target_je) && options.basis_target_je >= 0.0 && options.basis_target_je <= 1.0,
          "basis_target_je must be finite and between 0 and 1.");
  if (options.basis_max_jc_enabled) {
    Require(FinitePositive(options.basis_max_jc), "basis_max_jc must be finite and positive when enabled.");
  }
  Require(options.basis_min_count >= 1, "basis_min_count must be positive.");
  Require(options.basis_max_count >= 0, "basis_max_count must be non-negative.");
  Require(options.basis_max_count == 0 || options.basis_max_count >= options.basis_min_count,
          "basis_max_count must be zero or at least basis_min_count.");
  const std::pair<const char*, double> weights[] = {{"basis_lam_c", options.basis_lam_c},
                                                    {"basis_lam_du", options.basis_lam_du},
                                                    {"basis_lam_ddu", options.basis_lam_ddu}};
  for (const auto& [name, value] : weights) {
    if (!std::isfinite(value) || value < 0.0) {
      throw std::invalid_argument(std::string(name) + " must be finite and non-negative.");
    }
  }
}

std::vector<const JointAxisRuntimeModel*> IndexModelsByAxis(const std::vector<JointAxisRuntimeModel>& models,
                                                            std::uint64_t joint_count) {
  std::vector<const JointAxisRuntimeModel*> by_axis(joint_count, nullptr);
  for (const JointAxisRuntimeModel& model : models) {
    if (model.axis < 0 || static_cast<std::uint64_t>(model.axis) >= joint_count) continue;
    const JointAxisRuntimeModel*& slot = by_axis[static_cast<std::size_t>(model.axis)];
    if (slot == nullptr) slot = &model;
  }
  return by_axis;
}

// The lengths below become 32-bit counts; scales that pass validation can
// still ask for more, and converting such a double is undefined.
std::int32_t AxisApplyLength(const JointTrackerOptimizerOptions& options, std::int32_t horizon_samples) {
  const double length = options.n_apply_scale * (options.n_apply_horizon_scale * horizon_samples);
  if (!(length < 2147483648.0)) {
    throw std::invalid_argument("n_apply_scale and n_apply_horizon_scale give an apply length beyond 32 bits.");
  }
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(length));
}

std::int32_t PredictionSampleLimit(const JointTrackerOptimizerOptions& options) {
  return options.basis_mode == "truncated_svd" ? kMaxReducedBasisPredictionSamples : kMaxPredictionSamples;
}

std::int32_t PredictionLength(std::int32_t axis, std::int32_t apply_samples, std::int32_t horizon_samples,
                              std::int32_t limit) {
  const std::int64_t length = std::max<std::int64_t>(std::int64_t{apply_samples} + horizon_samples, 2);
  if (length > limit) {
    throw std::invalid_argument("Joint axis " + std::to_string(axis) + " has an impulse horizon of " +
                                std::to_string(horizon_samples) + " samples, which with an apply length of " +
                                std::to_string(apply_samples) + " gives prediction windows of " +
                                std::to_string(length) + " samples, above the limit of " + std::to_string(limit) +
                                LimitQualifier(limit) +
                                (limit == kMaxReducedBasisPredictionSamples
                                     ? "; use basis_mode identity, or lower max_impulse_samples, which caps the "
                                       "horizon, or n_apply_scale."
                                     : "; lower max_impulse_samples, which caps the horizon, or n_apply_scale."));
  }
  return static_cast<std::int32_t>(length);
}

StateSpaceModel RealizeAxisModel(const JointAxisRuntimeModel& model) {
  // Checked before the realisation, which would build an order-square matrix.
  if (model.denominator.size() > kMaxModelOrder + 1) {
    throw std::invalid_argument("Joint axis " + std::to_string(model.axis) + " model is of order " +
                                std::to_string(model.denominator.size() - 1) + ", above the limit of " +
                                std::to_string(kMaxModelOrder) + ".");
  }
  return RealizeTransferFunction(model.numerator, model.denominator);
}

namespace {

std::string NumberText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A pole as a controls engineer writes it: its real part, and for a complex
// pair the imaginary part's size after " +/- " and a "j".
std::string PoleText(std::complex<double> pole) {
  std::ostringstream text;
  text << pole.real() + 0.0;  // no "-0"
  if (pole.imag() != 0.0) text << " +/- " << std::abs(pole.imag()) << "j";
  return text.str();
}

using RowMajorMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// A sampled pole this far outside the unit circle is not a rounding of one
// inside it; within it, a pole that rounds onto the circle is left to the
// settling test.
constexpr double kUnitCircleTolerance = 1e-9;

// The eigenvalue of `a` that ranks first by `before`, or none when they
// cannot be computed.
template <typename Before>
std::optional<std::complex<double>> FirstEigenvalue(const RowMajorMap& a, Before before) {
  const Eigen::EigenSolver<Eigen::MatrixXd> solver(a, /*computeEigenvectors=*/false);
  if (solver.info() != Eigen::Success) return std::nullopt;
  std::complex<double> first = solver.eigenvalues()[0];
  for (Eigen::Index k = 1; k < a.rows(); ++k) {
    if (before(solver.eigenvalues()[k], first)) first = solver.eigenvalues()[k];
  }
  return first;
}

// The pole farthest to the right (the slowest to decay, or one that grows)
// as the eigenvalues of the realisation put it, for a message only: on an
// ill-conditioned denominator they may lie far from the true poles.
std::optional<std::complex<double>> RightmostPole(const RowMajorMap& a) {
  return FirstEigenvalue(a, [](std::complex<double> x, std::complex<double> y) {
    return x.real() > y.real() || (x.real() == y.real() && x.imag() > y.imag());
  });
}

// The pole of largest magnitude of a sampled model.
std::optional<std::complex<double>> LargestPole(const Matrix& a) {
  const auto n = static_cast<Eigen::Index>(a.rows);
  return FirstEigenvalue(RowMajorMap(a.data.data(), n, n), [](std::complex<double> x, std::complex<double> y) {
    return std::abs(x) > std::abs(y) || (std::abs(x) == std::abs(y) && x.imag() > y.imag());
  });
}

}  // namespace

std::int32_t SettlingImpulseHorizon(std::int32_t axis, const StateSpaceModel& continuous,
                                    const JointTrackerOptimizerOptions& options, double sample_time_s) {
  const auto n = static_cast<Eigen::Index>(continuous.A.rows);
  const RowMajorMap a(continuous.A.data.data(), n, n);
  const std::string prefix = "Joint axis " + std::to_string(axis) + " model ";
  const bool finite = a.allFinite();
  if (finite) {
    // The controllable canonical form's first row holds the denominator's
    // coefficients after its leading one, negated.
    std::vector<double> denominator(static_cast<std::size_t>(n) + 1, 1.0);
    for (Eigen::Index j = 0; j < n; ++j) denominator[static_cast<std::size_t>(j) + 1] = -a(0, j);
    const RootsAgainstImaginaryAxis roots = CountRootsAgainstImaginaryAxis(denominator);
    // A pole's decay over a sample, e^(Re(p) T), rounds to 1 within 2^-53 / T
    // of the axis: such a response never settles either.
    const bool decays_over_a_sample =
        roots.right_half_plane == 0 && roots.at_origin == 0 && !roots.on_imaginary_axis &&
        AllRootsLeftOf(denominator, std::ldexp(1.0, -53) / sample_time_s);
    // The eigenvalues name the pole of a refusal only where they agree with
    // the test.
    const std::optional<std::complex<double>> rightmost =
        decays_over_a_sample ? std::nullopt : RightmostPole(a);
    if (roots.right_half_plane > 0) {
      const bool located = rightmost && rightmost->real() > 0.0;
      // How many lie there is said only where a form of the denominator
      // counts them without a stand-in; after stand-ins the array's count
      // may be wrong, though not that there is one.
      const std::optional<int> count = CountRightHalfPlaneRootsExactly(denominator);
      const std::string where =
          !count || *count < 1
              ? "has at least one pole in the right half-plane" +
                    (located ? ", the farthest right at " + PoleText(*rightmost) : std::string())
          : *count == 1
              ? "has a pole" + (located ? " at " + PoleText(*rightmost) : std::string()) + ", in the right half-plane"
              : "has " + std::to_string(*count) + " poles in the right half-plane" +
                    (located ? ", the farthest right at " + PoleText(*rightmost) : std::string());
      throw std::invalid_argument(prefix + where +
                                  ": its loop is unstable and its impulse response grows without bound.");
    }
    if (roots.at_origin > 0) {
      throw std::invalid_argument(prefix +
                                  (roots.at_origin == 1 ? std::string("has a pole at 0")
                                                        : "has " + std::to_string(roots.at_origin) + " poles at 0") +
                                  ", on the imaginary axis (an integrator): its impulse response never settles.");
    }
    if (roots.on_imaginary_axis) {
      // The pair nearest the axis, as the eigenvalues put it.
      const bool located = rightmost && std::abs(rightmost->real()) <= 1e-9 * std::abs(*rightmost);
      throw std::invalid_argument(
          prefix +
          (located ? "has a pole at " + PoleText({0.0, rightmost->imag()}) : std::string("has a pole pair")) +
          ", on the imaginary axis (an undamped oscillation): its impulse response never settles.");
    }
    if (!decays_over_a_sample) {
      const bool located = rightmost && rightmost->real() < 0.0;
      throw std::invalid_argument(prefix + "has a pole" + (located ? " at " + PoleText(*rightmost) + "," : std::string()) +
                                  " so close to the imaginary axis that it does not decay over a sample of " +
                                  NumberText(sample_time_s) + " s: its impulse response never settles.");
    }
  }
  if (finite) {
    // The optimisers predict with the zero-order hold of this realisation,
    // computed by scaling and squaring: on a denominator of high order or of
    // poles far apart it may lose the poles to rounding, and a hold with a
    // pole outside the unit circle would predict a response that grows.
    const std::optional<std::complex<double>> sampled =
        LargestPole(DiscretizeZeroOrderHold(continuous, sample_time_s).A);
    if (!sampled || !(std::abs(*sampled) <= 1.0 + kUnitCircleTolerance)) {
      throw std::invalid_argument(
          prefix + "has poles that all decay, but its realisation does not resolve them in double precision: " +
          (sampled ? "sampled every " + NumberText(sample_time_s) + " s it has a pole at " + PoleText(*sampled) +
                         ", outside the unit circle, so its computed impulse response grows without bound."
                   : "the poles of its zero-order hold could not be computed."));
    }
  }
  const std::int32_t horizon =
      EstimateImpulseHorizon(continuous, sample_time_s, options.moving_avg_window_samples, options.zero_tol_ratio,
                             options.settle_consecutive_samples, options.max_impulse_samples);
  // Not settled within max_impulse_samples, which may cap a loop that is
  // nearly settled: judged again over the longest span a horizon may take.
  if (horizon == options.max_impulse_samples - 1 &&
      !ImpulseResponseSettles(continuous, sample_time_s, options.moving_avg_window_samples, options.zero_tol_ratio,
                              options.settle_consecutive_samples, kMaxImpulseSamples)) {
    // Every pole decays: the slowest is named where the eigenvalues put it
    // there too. Where they do not, the realisation that the impulse
    // response follows has lost the slow poles to rounding.
    const std::optional<std::complex<double>> rightmost = finite ? RightmostPole(a) : std::nullopt;
    const std::string unsettled = ": its impulse response does not fall to zero_tol_ratio of its peak within the " +
                                  std::to_string(kMaxImpulseSamples) + " samples an impulse horizon may span.";
    if (rightmost && std::exp(rightmost->real() * sample_time_s) < 1.0) {
      throw std::invalid_argument(prefix + "has a pole at " + PoleText(*rightmost) + ", too slow to settle" + unsettled);
    }
    throw std::invalid_argument(
        prefix + "has poles that all decay, but its realisation does not resolve them in double precision" +
        (rightmost ? " (its eigenvalues put one at " + PoleText(*rightmost) + ")" : std::string()) + unsettled);
  }
  return horizon;
}

std::int32_t OverlapLength(double window_overlap_scale, std::int32_t apply_samples) {
  // Clipped in double first: a large finite scale must not reach the
  // integer conversion.
  const double length = std::min(std::round(window_overlap_scale * apply_samples), static_cast<double>(apply_samples));
  return static_cast<std::int32_t>(length);
}

}  // namespace vantrel::joint_tracker::detail
