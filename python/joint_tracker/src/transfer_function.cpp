#include "vantrel/joint_tracker/detail/transfer_function.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::joint_tracker::detail {
namespace {

void RequireCoefficients(const std::vector<double>& values, const char* name) {
  if (values.empty()) throw std::invalid_argument(std::string(name) + " must be nonempty.");
  for (const double value : values) {
    if (!std::isfinite(value)) throw std::invalid_argument(std::string(name) + " must contain only finite values.");
  }
}

bool AllFinite(const Matrix& matrix) {
  return std::all_of(matrix.data.begin(), matrix.data.end(), [](double value) { return std::isfinite(value); });
}

double InfinityNorm(const Matrix& matrix) {
  double norm = 0.0;
  for (std::uint64_t i = 0; i < matrix.rows; ++i) {
    double row_sum = 0.0;
    for (std::uint64_t j = 0; j < matrix.cols; ++j) row_sum += std::abs(matrix.data[i * matrix.cols + j]);
    norm = std::max(norm, row_sum);
  }
  return norm;
}

// A double with an exponent of its own, so that no product of the Routh
// array over- or underflows however far apart the coefficients lie (5e-324
// beside 37.7, an order-32 denominator up to 1e70): the mantissa keeps
// double's rounding.
struct WideNumber {
  double mantissa = 0.0;  // 0, or 0.5 <= |mantissa| < 1
  std::int64_t exponent = 0;
};

WideNumber Wide(double value, std::int64_t exponent = 0) {
  int own = 0;
  const double mantissa = std::frexp(value, &own);
  return mantissa == 0.0 ? WideNumber{} : WideNumber{mantissa, exponent + own};
}

WideNumber Multiply(WideNumber a, WideNumber b) { return Wide(a.mantissa * b.mantissa, a.exponent + b.exponent); }

WideNumber Divide(WideNumber a, WideNumber b) { return Wide(a.mantissa / b.mantissa, a.exponent - b.exponent); }

// Scales to the larger exponent; a term more than 1100 binary places below
// the other is below its rounding, and ldexp takes it to 0.
WideNumber Add(WideNumber a, WideNumber b) {
  if (b.mantissa == 0.0) return a;
  if (a.mantissa == 0.0) return b;
  const std::int64_t top = std::max(a.exponent, b.exponent);
  const auto shift = [top](WideNumber x) {
    return std::ldexp(x.mantissa, static_cast<int>(std::max<std::int64_t>(x.exponent - top, -1100)));
  };
  return Wide(shift(a) + shift(b), top);
}

WideNumber Negated(WideNumber a) { return WideNumber{-a.mantissa, a.exponent}; }
WideNumber Magnitude(WideNumber a) { return WideNumber{std::abs(a.mantissa), a.exponent}; }

// |a| <= 2^bits |b|.
bool AtMostScaled(WideNumber a, WideNumber b, int bits) {
  if (a.mantissa == 0.0) return true;
  if (b.mantissa == 0.0) return false;
  const std::int64_t shift = a.exponent - (b.exponent + bits);
  if (shift != 0) return shift < 0;
  return std::abs(a.mantissa) <= std::abs(b.mantissa);
}

// A first-column entry of the array decides a sign only when it is larger
// than the rounding of its two products: 2^-48, some 32 roundings of either.
constexpr int kRoundingBits = -48;

}  // namespace

RootsAgainstImaginaryAxis CountRootsAgainstImaginaryAxis(const std::vector<double>& coefficients) {
  RootsAgainstImaginaryAxis found;
  std::size_t last = coefficients.size();
  while (last > 1 && coefficients[last - 1] == 0.0) {
    --last;
    ++found.at_origin;
  }
  if (last < 2) return found;
  const std::size_t order = last - 1;
  const std::size_t width = order / 2 + 1;
  // Rows s^order and s^(order - 1): the even- and odd-placed coefficients.
  std::vector<WideNumber> upper(width), lower(width);
  for (std::size_t k = 0; k < last; ++k) (k % 2 == 0 ? upper : lower)[k / 2] = Wide(coefficients[k]);

  std::vector<double> first_column_signs{std::copysign(1.0, upper[0].mantissa)};
  // Degree and first-column position of the first auxiliary polynomial.
  std::optional<std::size_t> auxiliary_degree;
  std::size_t auxiliary_row = 0;
  for (std::size_t row = 1; row <= order; ++row) {
    const std::size_t degree = order - row;  // of the row `lower` holds
    if (std::all_of(lower.begin(), lower.end(), [](WideNumber x) { return x.mantissa == 0.0; })) {
      // A row of zeros: the row above holds a polynomial in s^2 whose roots,
      // roots of this one too, lie in pairs +/- r. The array goes on with its
      // derivative.
      if (!auxiliary_degree) {
        auxiliary_degree = degree + 1;
        auxiliary_row = row;
      }
      for (std::size_t j = 0; j < width; ++j) {
        const double power = static_cast<double>(degree + 1) - 2.0 * static_cast<double>(j);
        lower[j] = power > 0.0 ? Multiply(upper[j], Wide(power)) : WideNumber{};
      }
    }
    if (lower[0].mantissa == 0.0) {
      // A zero pivot in a row that is not all zero: the customary epsilon,
      // positive and below every other entry, in the exponent's range alone.
      lower[0] = WideNumber{0.5, std::numeric_limits<std::int32_t>::min()};
      found.counted_exactly = false;
    }
    first_column_signs.push_back(std::copysign(1.0, lower[0].mantissa));
    std::vector<WideNumber> next(width);
    for (std::size_t j = 0; j + 1 < width; ++j) {
      const WideNumber kept = Multiply(lower[0], upper[j + 1]);
      const WideNumber taken = Multiply(upper[0], lower[j + 1]);
      WideNumber entry = Divide(Add(kept, Negated(taken)), lower[0]);
      const WideNumber scale = Divide(Add(Magnitude(kept), Magnitude(taken)), lower[0]);
      if (AtMostScaled(entry, scale, kRoundingBits)) entry = WideNumber{};
      next[j] = entry;
    }
    upper = std::move(lower);
    lower = std::move(next);
  }
  for (std::size_t k = 1; k < first_column_signs.size(); ++k) {
    if (first_column_signs[k] != first_column_signs[k - 1]) ++found.right_half_plane;
  }
  if (auxiliary_degree) {
    // The auxiliary polynomial's roots off the axis lie in pairs +/- r, one of
    // each in the right half-plane, counted below its row.
    int below = 0;
    for (std::size_t k = auxiliary_row; k < first_column_signs.size(); ++k) {
      if (first_column_signs[k] != first_column_signs[k - 1]) ++below;
    }
    found.on_imaginary_axis = static_cast<int>(*auxiliary_degree) > 2 * below;
  }
  return found;
}

std::optional<int> CountRightHalfPlaneRootsExactly(const std::vector<double>& coefficients) {
  std::vector<double> form(coefficients);
  while (form.size() > 1 && form.back() == 0.0) form.pop_back();  // roots at 0 lie on no side
  for (int factors = 0; factors <= 2; ++factors) {
    for (const bool reversed : {false, true}) {
      std::vector<double> tried(form);
      if (reversed) std::reverse(tried.begin(), tried.end());
      const RootsAgainstImaginaryAxis roots = CountRootsAgainstImaginaryAxis(tried);
      if (roots.counted_exactly) return roots.right_half_plane;
    }
    // Times (s + 1): its coefficients add to their neighbours'. Only where
    // every sum is exact: a rounded one would move a root off the imaginary
    // axis by more than the array's rounding allows for, and it could miss
    // the row of zeros that a root there gives.
    std::vector<double> times(form.size() + 1, 0.0);
    for (std::size_t k = 0; k < times.size(); ++k) {
      const double a = k < form.size() ? form[k] : 0.0;
      const double b = k > 0 ? form[k - 1] : 0.0;
      times[k] = a + b;
      const double b_part = times[k] - a;  // the sum's error is 0 only when exact (TwoSum)
      if ((a - (times[k] - b_part)) + (b - b_part) != 0.0 || !std::isfinite(times[k])) return std::nullopt;
    }
    form = std::move(times);
  }
  return std::nullopt;
}

bool AllRootsLeftOf(const std::vector<double>& coefficients, double margin) {
  // Repeated synthetic division by (s + margin): the coefficients of p(s - margin).
  std::vector<double> shifted = coefficients;
  const std::size_t order = shifted.size() - 1;
  for (std::size_t i = 0; i < order; ++i) {
    for (std::size_t j = 1; j <= order - i; ++j) shifted[j] -= margin * shifted[j - 1];
  }
  const RootsAgainstImaginaryAxis roots = CountRootsAgainstImaginaryAxis(shifted);
  return roots.right_half_plane == 0 && roots.at_origin == 0 && !roots.on_imaginary_axis;
}

void ValidateStateSpaceModel(const StateSpaceModel& model) {
  if (model.A.rows == 0 || model.A.cols != model.A.rows) {
    throw std::invalid_argument("State-space A matrix must be square.");
  }
  const std::uint64_t n = model.A.rows;
  if (model.B.rows != n || model.B.cols != 1) throw std::invalid_argument("State-space B matrix must have shape (n, 1).");
  if (model.C.rows != 1 || model.C.cols != n) throw std::invalid_argument("State-space C matrix must have shape (1, n).");
  if (model.D.rows != 1 || model.D.cols != 1) throw std::invalid_argument("State-space D matrix must have shape (1, 1).");
}

StateSpaceModel RealizeTransferFunction(const std::vector<double>& numerator, const std::vector<double>& denominator) {
  RequireCoefficients(numerator, "numerator");
  RequireCoefficients(denominator, "denominator");
  if (denominator.size() < 2) {
    throw std::invalid_argument("Transfer function denominator must have at least order one.");
  }
  const double a0 = denominator.front();
  if (a0 == 0.0) throw std::invalid_argument("Transfer function denominator leading coefficient must be nonzero.");
  std::vector<double> a(denominator.size());
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = denominator[i] / a0;
  if (numerator.size() > denominator.size()) {
    throw std::invalid_argument("Transfer function numerator degree must not exceed denominator degree.");
  }
  const std::size_t order = denominator.size() - 1;
  std::vector<double> b(order + 1, 0.0);
  const std::size_t offset = order + 1 - numerator.size();
  for (std::size_t k = 0; k < numerator.size(); ++k) b[offset + k] = numerator[k] / a0;

  StateSpaceModel model{Matrix(order, order), Matrix(order, 1), Matrix(1, order), Matrix(1, 1)};
  for (std::size_t j = 0; j < order; ++j) model.A.data[j] = -a[j + 1];
  for (std::size_t i = 1; i < order; ++i) model.A.data[i * order + (i - 1)] = 1.0;
  model.B.data[0] = 1.0;
  for (std::size_t j = 0; j < order; ++j) model.C.data[j] = std::fma(-b[0], a[j + 1], b[j + 1]);
  model.D.data[0] = b[0];
  return model;
}

StateSpaceModel DiscretizeZeroOrderHold(const StateSpaceModel& model, double sample_time_s) {
  ValidateStateSpaceModel(model);
  if (!std::isfinite(sample_time_s) || !(sample_time_s > 0.0)) {
    throw std::invalid_argument("sample_time_s must be finite and positive.");
  }
  // A non-finite model (a realisation whose tiny leading coefficient blew up
  // the normalised one) would give a non-finite norm below, and the scaling
  // exponent taken from it would be meaningless.
  if (!AllFinite(model.A) || !AllFinite(model.B) || !AllFinite(model.C) || !AllFinite(model.D)) {
    throw std::invalid_argument("State-space model must contain only finite values.");
  }
  const std::uint64_t n = model.A.rows;
  Matrix augmented(n + 1, n + 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) augmented.data[i * (n + 1) + j] = model.A.data[i * n + j] * sample_time_s;
    augmented.data[i * (n + 1) + n] = model.B.data[i] * sample_time_s;
  }
  const double norm = InfinityNorm(augmented);
  if (!std::isfinite(norm)) {
    throw std::invalid_argument("Zero-order hold matrix must contain only finite values.");
  }
  int exponent = 0;
  if (norm > 0.5) {
    // log2(2 norm), without overflowing 2 norm near the largest double.
    const double twice = 2.0 * norm;
    const double log_twice = std::isfinite(twice) ? std::log2(twice) : std::log2(norm) + 1.0;
    exponent = static_cast<int>(std::ceil(log_twice));
  }
  const Matrix scaled = Scale(augmented, std::ldexp(1.0, -exponent));

  Matrix exponential = Identity(n + 1);
  Matrix term = Identity(n + 1);
  for (int i = 1; i <= 80; ++i) {
    term = Scale(Multiply(term, scaled), 1.0 / static_cast<double>(i));
    exponential = Add(exponential, term);
    if (InfinityNorm(term) <= std::max(InfinityNorm(exponential), 1.0) * 1e-16) break;
  }
  for (int k = 0; k < exponent; ++k) exponential = Multiply(exponential, exponential);

  StateSpaceModel discrete{Matrix(n, n), Matrix(n, 1), model.C, model.D};
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) discrete.A.data[i * n + j] = exponential.data[i * (n + 1) + j];
    discrete.B.data[i] = exponential.data[i * (n + 1) + n];
  }
  return discrete;
}

std::vector<double> ComputeImpulseResponse(const StateSpaceModel& model, double sample_time_s,
                                           std::uint64_t num_samples) {
  ValidateStateSpaceModel(model);
  if (num_samples == 0) return {};
  const Matrix discrete_a = DiscretizeZeroOrderHold(model, sample_time_s).A;
  const std::uint64_t n = model.A.rows;
  std::vector<double> state = model.B.data;  // the continuous B: h[0] = C B
  std::vector<double> response(num_samples);
  for (std::uint64_t k = 0; k < num_samples; ++k) {
    double output = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) output = std::fma(model.C.data[j], state[j], output);
    response[k] = output;
    state = MultiplyVector(discrete_a, state);
  }
  return response;
}

int EstimateImpulseHorizon(const StateSpaceModel& model, double sample_time_s, int moving_avg_window_samples,
                           double zero_tol_ratio, int settle_consecutive_samples, int max_samples) {
  const int window = moving_avg_window_samples;
  const int settle = settle_consecutive_samples;
  if (window <= 0) throw std::invalid_argument("moving_avg_window_samples must be positive.");
  if (settle <= 0) throw std::invalid_argument("settle_consecutive_samples must be positive.");
  if (!std::isfinite(zero_tol_ratio) || !(zero_tol_ratio > 0.0)) {
    throw std::invalid_argument("zero_tol_ratio must be finite and positive.");
  }
  if (max_samples <= 2) throw std::invalid_argument("max_samples must be greater than 2.");

  const std::vector<double> response =
      ComputeImpulseResponse(model, sample_time_s, static_cast<std::uint64_t>(max_samples));
  const std::int64_t count = max_samples;
  if (count - settle < window) return max_samples - 1;
  const std::int64_t half = window / 2;
  double peak = 0.0;
  for (const double value : response) peak = std::max(peak, std::abs(value));
  const double threshold = std::max(peak * zero_tol_ratio, 1e-12);

  // A centred moving average of the magnitudes, always divided by the full
  // window length, also where the window is cut off at either end. Each
  // costs a window's worth of additions, so only the averages the search
  // reads are formed: from index `window` up to the end of the first run.
  const auto average = [&](std::int64_t j) {
    double sum = 0.0;
    const std::int64_t last = std::min(j + half, count - 1);
    for (std::int64_t k = std::max<std::int64_t>(0, j - half); k <= last; ++k) sum += std::abs(response[k]);
    return sum / static_cast<double>(window);
  };
  // The first run of `settle` averages at or below the threshold that starts
  // at index `window` or later.
  std::int64_t run = 0;
  for (std::int64_t j = window; j < count; ++j) {
    run = average(j) <= threshold ? run + 1 : 0;
    if (run == settle) return static_cast<int>(j - settle + 1);
  }
  return max_samples - 1;
}

bool ImpulseResponseSettles(const StateSpaceModel& model, double sample_time_s, int moving_avg_window_samples,
                            double zero_tol_ratio, int settle_consecutive_samples, int max_samples) {
  const std::int64_t window = moving_avg_window_samples;
  const std::int64_t settle = settle_consecutive_samples;
  const std::int64_t count = max_samples;
  if (count - settle < window) return false;
  const std::int64_t half = window / 2;
  const Matrix discrete_a = DiscretizeZeroOrderHold(model, sample_time_s).A;
  const std::uint64_t n = model.A.rows;
  std::vector<double> state = model.B.data;
  std::vector<double> response;
  double peak = 0.0;
  std::int64_t run = 0;
  std::int64_t next = window;  // the next average to judge
  for (std::int64_t m = 0; m < count; ++m) {
    // The same samples, peak and averages as EstimateImpulseHorizon's, each
    // average judged once its whole window is computed, against the peak so
    // far: a threshold that only grows, so a run found here is one there too.
    double output = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) output = std::fma(model.C.data[j], state[j], output);
    response.push_back(output);
    peak = std::max(peak, std::abs(output));
    state = MultiplyVector(discrete_a, state);
    for (; next + half <= m; ++next) {
      double sum = 0.0;
      for (std::int64_t k = std::max<std::int64_t>(0, next - half); k <= next + half; ++k) {
        sum += std::abs(response[static_cast<std::size_t>(k)]);
      }
      run = sum / static_cast<double>(window) <= std::max(peak * zero_tol_ratio, 1e-12) ? run + 1 : 0;
      if (run == settle) return true;
    }
  }
  // The averages cut off at the end, and the thresholds of the whole peak.
  return EstimateImpulseHorizon(model, sample_time_s, moving_avg_window_samples, zero_tol_ratio,
                                settle_consecutive_samples, max_samples) != max_samples - 1;
}

PredictionMatrices BuildPredictionMatrices(const StateSpaceModel& model, int horizon_samples) {
  ValidateStateSpaceModel(model);
  if (horizon_samples < 1) throw std::invalid_argument("horizon_samples must be positive.");
  const std::uint64_t n = model.A.rows;
  const std::uint64_t horizon = static_cast<std::uint64_t>(horizon_samples);
  PredictionMatrices prediction{Matrix(horizon, n), Matrix(horizon, horizon)};

  // Walk the powers of A once; row C A^i gives both the free response (i >= 1)
  // and the Markov parameter C A^i B.
  std::vector<double> markov(horizon);
  Matrix power = Identity(n);
  for (std::uint64_t i = 0; i <= horizon; ++i) {
    const Matrix output_row = Multiply(model.C, power);
    if (i < horizon) {
      double markov_value = 0.0;
      for (std::uint64_t j = 0; j < n; ++j) markov_value = std::fma(output_row.data[j], model.B.data[j], markov_value);
      markov[i] = markov_value;
    }
    if (i >= 1) std::copy(output_row.data.begin(), output_row.data.end(), prediction.free_response.data.begin() + (i - 1) * n);
    if (i < horizon) power = Multiply(model.A, power);
  }
  for (std::uint64_t k = 0; k < horizon; ++k) {
    for (std::uint64_t j = 0; j <= k; ++j) prediction.lifted_input.data[k * horizon + j] = markov[k - j];
  }
  return prediction;
}

}  // namespace vantrel::joint_tracker::detail
