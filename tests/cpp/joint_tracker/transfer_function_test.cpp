// Tests of the matrix kit and the transfer-function chain: realisation,
// zero-order hold, impulse response, impulse horizon and prediction matrices.
// The discretisation is also compared with scipy in the Python suite.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/detail/transfer_function.hpp"

namespace detail = vantrel::joint_tracker::detail;
using detail::Matrix;
using detail::StateSpaceModel;
using joint_tracker_test::InvalidArgumentMessage;
using joint_tracker_test::MakeMatrix;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JointTrackerMatrix, ChecksOnlyTheFlatPosition) {
  Matrix matrix(2, 3);
  matrix(1, 0) = 7.0;
  EXPECT_EQ(matrix(0, 3), 7.0);
  EXPECT_THROW(matrix(2, 0), std::out_of_range);
  EXPECT_THROW(Matrix(std::uint64_t{1} << 33, std::uint64_t{1} << 33), std::length_error);
}

TEST(JointTrackerMatrix, OperationsRefuseMismatchedShapes) {
  const Matrix a = MakeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
  const Matrix b = MakeMatrix(3, 1, {1, 0, -1});
  EXPECT_EQ(detail::Multiply(a, b).data, (std::vector<double>{-2, -2}));
  EXPECT_EQ(detail::MultiplyVector(a, {1, 0, -1}), (std::vector<double>{-2, -2}));
  EXPECT_EQ(detail::Add(a, detail::Scale(a, -1.0)).data, std::vector<double>(6, 0.0));
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::Multiply(a, a); }), "Matrix multiplication shape mismatch.");
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::Add(a, b); }), "Matrix addition requires matching shapes.");
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::MultiplyVector(a, {1.0}); }),
            "Matrix-vector multiplication shape mismatch.");
}

TEST(RealizeTransferFunction, BuildsTheControllableCanonicalForm) {
  const StateSpaceModel biproper = detail::RealizeTransferFunction({2, 6, 10}, {2, 4, 8});
  EXPECT_EQ(biproper.A.data, (std::vector<double>{-2, -4, 1, 0}));
  EXPECT_EQ(biproper.B.data, (std::vector<double>{1, 0}));
  EXPECT_EQ(biproper.C.data, (std::vector<double>{1, 1}));
  EXPECT_EQ(biproper.D.data, (std::vector<double>{1}));

  const StateSpaceModel first_order = detail::RealizeTransferFunction({1}, {1, 1});
  EXPECT_EQ(first_order.A.data, (std::vector<double>{-1}));
  EXPECT_EQ(first_order.B.data, (std::vector<double>{1}));
  EXPECT_EQ(first_order.C.data, (std::vector<double>{1}));
  EXPECT_EQ(first_order.D.data, (std::vector<double>{0}));
}

struct RealizationCase {
  const char* name;
  std::vector<double> numerator;
  std::vector<double> denominator;
  const char* message;
};

class RefusedRealization : public ::testing::TestWithParam<RealizationCase> {};

TEST_P(RefusedRealization, ReportsTheFault) {
  EXPECT_EQ(InvalidArgumentMessage([] {
              detail::RealizeTransferFunction(GetParam().numerator, GetParam().denominator);
            }),
            GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Numerics, RefusedRealization,
    ::testing::Values(
        RealizationCase{"EmptyNumeratorFirst", {}, {}, "numerator must be nonempty."},
        RealizationCase{"NaNNumerator", {kNaN}, {1, 1}, "numerator must contain only finite values."},
        RealizationCase{"EmptyDenominator", {1}, {}, "denominator must be nonempty."},
        RealizationCase{"InfiniteDenominator", {1}, {1, kInf}, "denominator must contain only finite values."},
        RealizationCase{"ConstantDenominator", {1}, {5}, "Transfer function denominator must have at least order one."},
        RealizationCase{"ZeroLeadingCoefficient", {1}, {0, 1},
                        "Transfer function denominator leading coefficient must be nonzero."},
        // Leading zeros of the numerator count towards its degree.
        RealizationCase{"ImproperByCount", {0, 0, 1}, {1, 1},
                        "Transfer function numerator degree must not exceed denominator degree."}),
    [](const auto& info) { return std::string(info.param.name); });

StateSpaceModel Integrator() {
  return StateSpaceModel{MakeMatrix(1, 1, {0.0}), MakeMatrix(1, 1, {1.0}), MakeMatrix(1, 1, {1.0}),
                         MakeMatrix(1, 1, {0.0})};
}

TEST(DiscretizeZeroOrderHold, MatchesClosedFormsWithAndWithoutSquaring) {
  // Norm exactly 0.5: no scaling, and the second term vanishes.
  const StateSpaceModel held = detail::DiscretizeZeroOrderHold(Integrator(), 0.5);
  EXPECT_EQ(held.A.data, (std::vector<double>{1.0}));
  EXPECT_EQ(held.B.data, (std::vector<double>{0.5}));

  // 1/(s+1): A = e^-T, B = 1 - e^-T; T = 7 needs several squarings.
  const StateSpaceModel lag = detail::RealizeTransferFunction({1}, {1, 1});
  for (const double period : {0.001, 0.1, 0.5, 7.0}) {
    const StateSpaceModel discrete = detail::DiscretizeZeroOrderHold(lag, period);
    EXPECT_NEAR(discrete.A.data[0], std::exp(-period), 1e-14) << period;
    EXPECT_NEAR(discrete.B.data[0], 1.0 - std::exp(-period), 1e-14) << period;
    EXPECT_EQ(discrete.C.data, lag.C.data);
  }

  // Undamped oscillator 1/(s^2 + w^2): a rotation, with B the integral of it.
  const double w = 3.0;
  const double period = 0.7;
  const StateSpaceModel oscillator =
      detail::DiscretizeZeroOrderHold(detail::RealizeTransferFunction({1}, {1, 0, w * w}), period);
  const double c = std::cos(w * period);
  const double s = std::sin(w * period);
  const std::vector<double> expected_a{c, -w * s, s / w, c};
  const std::vector<double> expected_b{s / w, (1.0 - c) / (w * w)};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(oscillator.A.data[k], expected_a[k], 1e-13) << k;
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(oscillator.B.data[k], expected_b[k], 1e-13) << k;
}

TEST(DiscretizeZeroOrderHold, RefusesBadPeriodsAndNonFiniteModels) {
  for (const double bad : {0.0, -0.1, kNaN, kInf}) {
    EXPECT_EQ(InvalidArgumentMessage([bad] { detail::DiscretizeZeroOrderHold(Integrator(), bad); }),
              "sample_time_s must be finite and positive.");
  }
  EXPECT_EQ(InvalidArgumentMessage([] { detail::DiscretizeZeroOrderHold(StateSpaceModel{}, kNaN); }),
            "State-space A matrix must be square.");

  // A tiny leading coefficient blows the normalised denominator up to
  // infinity; the scaling exponent must not be taken from an infinite norm.
  const StateSpaceModel blown = detail::RealizeTransferFunction({1}, {1e-320, 1e300});
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::DiscretizeZeroOrderHold(blown, 0.001); }),
            "State-space model must contain only finite values.");
  // A finite model whose product with the period overflows.
  const StateSpaceModel fast{MakeMatrix(1, 1, {-1e300}), MakeMatrix(1, 1, {1.0}), MakeMatrix(1, 1, {1.0}),
                             MakeMatrix(1, 1, {0.0})};
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::DiscretizeZeroOrderHold(fast, 1e10); }),
            "Zero-order hold matrix must contain only finite values.");
  // Near the largest double the exponent is still taken without overflow.
  const StateSpaceModel huge{MakeMatrix(1, 1, {-1e308}), MakeMatrix(1, 1, {0.0}), MakeMatrix(1, 1, {1.0}),
                             MakeMatrix(1, 1, {0.0})};
  EXPECT_NO_THROW(detail::DiscretizeZeroOrderHold(huge, 1.5));
}

TEST(ValidateStateSpaceModel, ChecksShapesInOrder) {
  StateSpaceModel model = Integrator();
  model.B = Matrix(1, 2);
  model.C = Matrix(2, 1);
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::ValidateStateSpaceModel(model); }),
            "State-space B matrix must have shape (n, 1).");
  model.B = Matrix(1, 1);
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::ValidateStateSpaceModel(model); }),
            "State-space C matrix must have shape (1, n).");
  model.C = Matrix(1, 1);
  model.D = Matrix(0, 0);
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::ValidateStateSpaceModel(model); }),
            "State-space D matrix must have shape (1, 1).");
}

TEST(ComputeImpulseResponse, SamplesTheContinuousResponseWithoutFeedThrough) {
  const std::vector<double> lag = detail::ComputeImpulseResponse(detail::RealizeTransferFunction({1}, {1, 1}), 0.1, 5);
  ASSERT_EQ(lag.size(), 5u);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(lag[k], std::exp(-0.1 * k), 1e-14) << k;

  // (s + 3) / (s + 1) = 1 + 2 / (s + 1): the response starts at C B = 2; the
  // direct feed-through D = 1 is left out.
  const std::vector<double> biproper =
      detail::ComputeImpulseResponse(detail::RealizeTransferFunction({1, 3}, {1, 1}), 0.1, 2);
  EXPECT_NEAR(biproper[0], 2.0, 1e-15);
  EXPECT_NEAR(biproper[1], 2.0 * std::exp(-0.1), 1e-14);

  EXPECT_TRUE(detail::ComputeImpulseResponse(Integrator(), kNaN, 0).empty());
}

struct HorizonCase {
  const char* name;
  std::vector<double> numerator;
  std::vector<double> denominator;
  double sample_time_s;
  int window;
  double ratio;
  int settle;
  int max_samples;
  int expected;
};

class ImpulseHorizon : public ::testing::TestWithParam<HorizonCase> {};

TEST_P(ImpulseHorizon, FindsTheSettledIndex) {
  const HorizonCase& c = GetParam();
  EXPECT_EQ(detail::EstimateImpulseHorizon(detail::RealizeTransferFunction(c.numerator, c.denominator),
                                           c.sample_time_s, c.window, c.ratio, c.settle, c.max_samples),
            c.expected);
}

// e^(-0.1 k) falls to half at k = 6.93; a three-sample average of it is
// 1.0033 times the centre value, which still crosses between 6 and 7.
INSTANTIATE_TEST_SUITE_P(
    Numerics, ImpulseHorizon,
    ::testing::Values(HorizonCase{"SingleSampleAverage", {1}, {1, 1}, 0.1, 1, 0.5, 1, 100, 7},
                      HorizonCase{"ThreeSampleAverage", {1}, {1, 1}, 0.1, 3, 0.5, 3, 100, 7},
                      // The search starts at the full window length.
                      HorizonCase{"SearchStartsAtWindow", {1}, {1, 1}, 0.1, 20, 0.5, 1, 100, 20},
                      // Peak 0 uses the absolute threshold 1e-12.
                      HorizonCase{"ZeroResponse", {0}, {1, 1}, 0.1, 4, 1e-5, 3, 50, 4},
                      HorizonCase{"NeverSettles", {1}, {1, 0}, 0.1, 4, 1e-5, 3, 50, 49},
                      HorizonCase{"WindowBeyondSearch", {0}, {1, 1}, 0.1, 48, 1e-5, 3, 50, 49},
                      HorizonCase{"ThreeSamples", {0}, {1, 1}, 0.1, 1, 1e-5, 1, 3, 1}),
    [](const auto& info) { return std::string(info.param.name); });

class ImpulseSettling : public ::testing::TestWithParam<unsigned> {};

// The sample-by-sample judgement agrees with the horizon estimate on whether
// the response settles: on seeded second-order loops from fast to far too
// slow for the span, rising (a zero) or not, with their windows, ratios, runs
// and spans, many of them settling within a few samples of the span's end.
TEST_P(ImpulseSettling, AgreesWithTheHorizonEstimate) {
  std::mt19937 random(GetParam());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    const double wn = std::exp(std::log(0.05) + unit(random) * std::log(2000.0));  // 0.05 to 100 rad/s
    const double zeta = 0.02 + 1.5 * unit(random);
    const std::vector<double> numerator = unit(random) < 0.5 ? std::vector<double>{wn * wn}
                                                             : std::vector<double>{1.0, wn * wn};
    const StateSpaceModel model = detail::RealizeTransferFunction(numerator, {1.0, 2.0 * zeta * wn, wn * wn});
    const double sample_time_s = 0.001 * (1.0 + 19.0 * unit(random));
    const int window = 1 + static_cast<int>(30.0 * unit(random));
    const int settle = 1 + static_cast<int>(30.0 * unit(random));
    const double ratio = std::exp(std::log(1e-8) + unit(random) * std::log(1e6));
    const int max_samples = 3 + static_cast<int>(2000.0 * unit(random));
    const int horizon = detail::EstimateImpulseHorizon(model, sample_time_s, window, ratio, settle, max_samples);
    EXPECT_EQ(detail::ImpulseResponseSettles(model, sample_time_s, window, ratio, settle, max_samples),
              horizon != max_samples - 1)
        << "wn " << wn << " zeta " << zeta << " T " << sample_time_s << " window " << window << " settle " << settle
        << " ratio " << ratio << " span " << max_samples << " horizon " << horizon;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ImpulseSettling, ::testing::Range(1u, 21u));

TEST(ImpulseHorizonArguments, AreCheckedBeforeTheModel) {
  const StateSpaceModel none;
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::EstimateImpulseHorizon(none, 0.1, 0, 1e-5, 1, 10); }),
            "moving_avg_window_samples must be positive.");
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::EstimateImpulseHorizon(none, 0.1, 1, 1e-5, 0, 10); }),
            "settle_consecutive_samples must be positive.");
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::EstimateImpulseHorizon(none, 0.1, 1, kNaN, 1, 10); }),
            "zero_tol_ratio must be finite and positive.");
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::EstimateImpulseHorizon(none, 0.1, 1, 1e-5, 1, 2); }),
            "max_samples must be greater than 2.");
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::EstimateImpulseHorizon(none, 0.1, 1, 1e-5, 1, 3); }),
            "State-space A matrix must be square.");
}

TEST(BuildPredictionMatrices, PredictsWhatASimulationOfTheModelProduces) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> value(-0.6, 0.6);
  StateSpaceModel model{Matrix(3, 3), Matrix(3, 1), Matrix(1, 3), MakeMatrix(1, 1, {0.8})};
  for (double& entry : model.A.data) entry = value(generator);
  for (double& entry : model.B.data) entry = value(generator);
  for (double& entry : model.C.data) entry = value(generator);

  const int horizon = 12;
  const detail::PredictionMatrices prediction = detail::BuildPredictionMatrices(model, horizon);
  ASSERT_EQ(prediction.free_response.rows, 12u);
  ASSERT_EQ(prediction.free_response.cols, 3u);
  ASSERT_EQ(prediction.lifted_input.rows, 12u);

  std::vector<double> state{0.3, -0.2, 0.5};
  std::vector<double> inputs(horizon);
  for (double& u : inputs) u = value(generator);
  const std::vector<double> free = detail::MultiplyVector(prediction.free_response, state);
  const std::vector<double> forced = detail::MultiplyVector(prediction.lifted_input, inputs);
  for (int k = 0; k < horizon; ++k) {
    std::vector<double> next = detail::MultiplyVector(model.A, state);
    for (int i = 0; i < 3; ++i) next[i] += model.B.data[i] * inputs[k];
    state = next;
    const double output = detail::MultiplyVector(model.C, state)[0];  // y = C x, D unused
    EXPECT_NEAR(free[k] + forced[k], output, 1e-14) << k;
  }
  EXPECT_EQ(prediction.lifted_input(0, 1), 0.0);
}

TEST(BuildPredictionMatrices, HorizonOneAndZero) {
  const StateSpaceModel model = detail::RealizeTransferFunction({1, 2}, {1, 3, 2});
  const detail::PredictionMatrices one = detail::BuildPredictionMatrices(model, 1);
  EXPECT_EQ(one.free_response.data, detail::Multiply(model.C, model.A).data);
  EXPECT_EQ(one.lifted_input.data, detail::Multiply(model.C, model.B).data);
  EXPECT_EQ(InvalidArgumentMessage([&] { detail::BuildPredictionMatrices(model, 0); }),
            "horizon_samples must be positive.");
}

}  // namespace

namespace {

using Roots = detail::RootsAgainstImaginaryAxis;

// The real polynomial whose roots these are, highest power first (a complex
// root stands for its conjugate pair).
std::vector<double> PolynomialOfRoots(const std::vector<std::complex<double>>& roots) {
  std::vector<double> polynomial{1.0};
  const auto times = [&polynomial](const std::vector<double>& factor) {
    std::vector<double> product(polynomial.size() + factor.size() - 1, 0.0);
    for (std::size_t i = 0; i < polynomial.size(); ++i) {
      for (std::size_t j = 0; j < factor.size(); ++j) product[i + j] += polynomial[i] * factor[j];
    }
    polynomial = product;
  };
  for (const std::complex<double> root : roots) {
    if (root.imag() == 0.0) {
      times({1.0, -root.real()});
    } else {
      times({1.0, -2.0 * root.real(), std::norm(root)});
    }
  }
  return polynomial;
}

struct RootCountCase {
  const char* name;
  std::vector<double> coefficients;
  int at_origin;
  int right_half_plane;
  bool on_imaginary_axis;
};

class RootsAgainstTheAxis : public ::testing::TestWithParam<RootCountCase> {};

TEST_P(RootsAgainstTheAxis, AreCountedFromTheCoefficients) {
  const RootCountCase& c = GetParam();
  const Roots found = detail::CountRootsAgainstImaginaryAxis(c.coefficients);
  EXPECT_EQ(found.at_origin, c.at_origin);
  EXPECT_EQ(found.right_half_plane, c.right_half_plane);
  EXPECT_EQ(found.on_imaginary_axis, c.on_imaginary_axis);
}

INSTANTIATE_TEST_SUITE_P(
    Polynomials, RootsAgainstTheAxis,
    ::testing::Values(
        RootCountCase{"first_order_stable", {2.0, 3.0}, 0, 0, false},
        RootCountCase{"first_order_unstable", {2.0, -3.0}, 0, 1, false},
        RootCountCase{"negative_leading", {-1.0, -37.7, -355.3}, 0, 0, false},
        // (s - 1)(s - 2)(s + 3): two sign changes.
        RootCountCase{"two_unstable", PolynomialOfRoots({1.0, 2.0, -3.0}), 0, 2, false},
        RootCountCase{"double_integrator", {1.0, 0.0, 0.0}, 2, 0, false},
        RootCountCase{"integrator_beside_unstable", {1.0, -1.0, 0.0}, 1, 1, false},
        RootCountCase{"undamped", {1.0, 0.0, 39.4}, 0, 0, true},
        RootCountCase{"undamped_exactly", PolynomialOfRoots({-0.3, {0.0, std::sqrt(0.7)}}), 0, 0, true},
        // (s + 0.1)(s^2 + 0.7) as written in decimals: 0.1 * 0.7 rounds to
        // 0.06999999999999999, and the row of zeros is one of roundings.
        RootCountCase{"undamped_within_rounding", {1.0, 0.1, 0.7, 0.07}, 0, 0, true},
        // Its pair at -1e-8 +/- j lies off the axis by far more than a rounding.
        RootCountCase{"nearly_undamped", {1.0, 5.00000002, 1.0000001, 5.0}, 0, 0, false},
        // s^4 - 1 = (s^2 + 1)(s - 1)(s + 1): a row of zeros with a pair off the axis.
        RootCountCase{"symmetric_pairs", {1.0, 0.0, 0.0, 0.0, -1.0}, 0, 1, true},
        // (s^2 - 2s + 5)(s^2 + 2s + 5): a row of zeros, no root on the axis.
        RootCountCase{"symmetric_complex_quadruple", {1.0, 0.0, 6.0, 0.0, 25.0}, 0, 2, false},
        // A zero pivot in a row that is not all zero: s^4 + s^3 + 2s^2 + 2s + 3.
        RootCountCase{"zero_pivot", {1.0, 1.0, 2.0, 2.0, 3.0}, 0, 2, false},
        // Coefficients that a root finder cannot take: a pole at -25 beside one
        // at -3.6e301, one at -1.3e-325 (below the smallest double), 5e-301 +/- j.
        RootCountCase{"tiny_leading", {1e-300, 36.0, 900.0}, 0, 0, false},
        RootCountCase{"subnormal_constant", {1.0, 37.7, 5e-324}, 0, 0, false},
        RootCountCase{"barely_unstable_pair", {1.0, -1e-300, 1.0}, 0, 2, false},
        RootCountCase{"order_32_spread", PolynomialOfRoots([] {
                        std::vector<std::complex<double>> roots;
                        for (int k = 1; k <= 32; ++k) roots.emplace_back(-5.0 * k);
                        return roots;
                      }()),
                      0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Seeded pole sets of every order the reader allows, real and complex, a
// seventh of them in the right half-plane, every pole at least 8% of its
// magnitude off the axis: the count is that of the poles the polynomial was
// built from.
TEST(RootsAgainstTheAxis, CountTheRightHalfPlanePolesOfGeneratedDenominators) {
  std::mt19937_64 random(20240917);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    const int order = 1 + static_cast<int>(unit(random) * 32.0);
    std::vector<std::complex<double>> roots;
    int expected = 0;
    int placed = 0;
    while (placed < order) {
      const double magnitude = std::pow(10.0, -2.0 + 5.0 * unit(random));
      const double sign = unit(random) < 0.15 ? 1.0 : -1.0;
      if (placed <= order - 2 && unit(random) < 0.5) {
        const double from_axis = (0.05 + 0.95 * unit(random)) * M_PI / 2.0;
        roots.emplace_back(sign * magnitude * std::sin(from_axis), magnitude * std::cos(from_axis));
        placed += 2;
        expected += sign > 0.0 ? 2 : 0;
      } else {
        roots.emplace_back(sign * magnitude);
        placed += 1;
        expected += sign > 0.0 ? 1 : 0;
      }
    }
    const Roots found = detail::CountRootsAgainstImaginaryAxis(PolynomialOfRoots(roots));
    ASSERT_EQ(found.right_half_plane, expected) << "trial " << trial << ", order " << order;
    ASSERT_EQ(found.at_origin, 0);
    ASSERT_FALSE(found.on_imaginary_axis);
  }
}

// Where an epsilon stands in for a zero pivot, the array's count may be
// wrong (the "array" column; numpy's roots give the "exact" one): a form of
// the polynomial that needs none (its reversal, or it times (s + 1)) counts
// exactly, and where every form needs one there is no count.
struct ExactCountCase {
  const char* name;
  std::vector<double> coefficients;
  int array_count;
  std::optional<int> exact;
};

class RightHalfPlaneCount : public ::testing::TestWithParam<ExactCountCase> {};

TEST_P(RightHalfPlaneCount, IsGivenOnlyWhereAFormCountsItWithoutAnEpsilon) {
  const ExactCountCase& c = GetParam();
  EXPECT_EQ(detail::CountRootsAgainstImaginaryAxis(c.coefficients).right_half_plane, c.array_count);
  EXPECT_EQ(detail::CountRightHalfPlaneRootsExactly(c.coefficients), c.exact);
}

INSTANTIATE_TEST_SUITE_P(
    Polynomials, RightHalfPlaneCount,
    ::testing::Values(
        ExactCountCase{"no_epsilon", PolynomialOfRoots({1.0, 2.0, -3.0}), 2, 2},
        // (s^2 - 2s + 5)(s^2 + 2s + 5): a row of zeros keeps the count.
        ExactCountCase{"row_of_zeros", {1.0, 0.0, 6.0, 0.0, 25.0}, 2, 2},
        ExactCountCase{"one_zero_pivot", {1.0, 1.0, 2.0, 2.0, 3.0}, 2, 2},
        ExactCountCase{"zero_pivot_at_the_top", {1.0, 0.0, -7.0, 6.0}, 2, 2},
        ExactCountCase{"two_zero_pivots_undercount", {1.0, 0.0, 0.0, 0.0, -2.0, -2.0, 2.0, -1.0}, 3, 5},
        ExactCountCase{"two_zero_pivots_overcount", {1.0, -1.0, -1.0, 1.0, 0.0, -2.0, -2.0, -2.0}, 5, 3},
        // It and its reversal need an epsilon; times (s + 1) it needs none.
        ExactCountCase{"counted_times_s_plus_one", {1.0, -2.0, 0.0, 0.0, 1.0}, 2, 2},
        // A root at 0 lies on neither side.
        ExactCountCase{"beside_a_root_at_zero", {1.0, 0.0, 2.0, -1.0, 1.0, -2.0, 0.0}, 1, 3},
        ExactCountCase{"every_form_needs_an_epsilon", {-1.0, 1.0, 0.0, 0.0, -2.0, 1.0, -2.0, 1.0}, 3,
                       std::nullopt},
        // It and its reversal need an epsilon; times (s + 1), the coefficient
        // 0.7 - 3.5 rounds. Counted on that product, the array gives 1 where
        // 3 roots lie right (1.22 and a pair at +5.3e-17 +/- j).
        ExactCountCase{"a_rounded_product_gives_no_count",
                       {-0.7, 0.0, -3.5, 0.7, -2.0999999999999996, 3.5, 3.5, 2.8, 2.8}, 3, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The Taylor shift moves every root right by the margin.
TEST(RootsAgainstTheAxis, LieLeftOfAMarginWhenTheShiftedPolynomialIsStable) {
  const std::vector<double> slow = PolynomialOfRoots({-0.04, -37.66});
  EXPECT_TRUE(detail::AllRootsLeftOf(slow, 0.0));
  EXPECT_TRUE(detail::AllRootsLeftOf(slow, 0.039));
  EXPECT_FALSE(detail::AllRootsLeftOf(slow, 0.041));
  const double per_sample = std::ldexp(1.0, -53) / 0.004;
  EXPECT_FALSE(detail::AllRootsLeftOf({1.0, 37.7, 1e-300}, per_sample));
  EXPECT_FALSE(detail::AllRootsLeftOf({1.0, 37.7, 5e-324}, per_sample));
  EXPECT_FALSE(detail::AllRootsLeftOf({1.0, 1e-300, 1.0}, per_sample));
  EXPECT_TRUE(detail::AllRootsLeftOf({1e-300, 36.0, 900.0}, per_sample));
  EXPECT_FALSE(detail::AllRootsLeftOf({1.0, 37.7, -1.0}, 0.0));
  // A root exactly at -margin lands on 0: not left of it.
  EXPECT_FALSE(detail::AllRootsLeftOf({1.0, per_sample}, per_sample));
  EXPECT_FALSE(detail::AllRootsLeftOf(PolynomialOfRoots({-0x1p-45, -4.0}), 0x1p-45));
  EXPECT_TRUE(detail::AllRootsLeftOf(PolynomialOfRoots({-0x1p-45, -4.0}), 0x1p-46));
}

}  // namespace
