// The joint tracker's sums of products give the bits of the sums as written:
// every entry one chain of std::fma from zero (or lam_u) over the summation
// index in increasing order. The tracker computes them in faster ways (the
// processor's vector fma, the lifted Hessian along its diagonals, one triangle
// mirrored); these tests hold each against the plain loops on awkward sizes,
// random values of every magnitude and sign (signed zeros and subnormals
// among them), and the prediction matrices of several joint models.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/detail/fma_products.hpp"
#include "vantrel/joint_tracker/detail/transfer_function.hpp"
#include "vantrel/joint_tracker/detail/window_optimization.hpp"

namespace jt = vantrel::joint_tracker;
namespace detail = jt::detail;
using detail::Matrix;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

// Entry (i, j) = fma(left(i, k), right(k, j), .) over k ascending, from 0.
Matrix PlainProduct(const Matrix& left, const Matrix& right) {
  Matrix product(left.rows, right.cols);
  for (std::uint64_t i = 0; i < left.rows; ++i) {
    for (std::uint64_t j = 0; j < right.cols; ++j) {
      double sum = 0.0;
      for (std::uint64_t k = 0; k < left.cols; ++k) {
        sum = std::fma(left.data[i * left.cols + k], right.data[k * right.cols + j], sum);
      }
      product.data[i * right.cols + j] = sum;
    }
  }
  return product;
}

Matrix PlainTranspose(const Matrix& matrix) {
  Matrix transposed(matrix.cols, matrix.rows);
  for (std::uint64_t i = 0; i < matrix.rows; ++i) {
    for (std::uint64_t j = 0; j < matrix.cols; ++j) transposed.data[j * matrix.rows + i] = matrix.data[i * matrix.cols + j];
  }
  return transposed;
}

// lam_u I + G'G: entry (i, j) = fma(G(k, i), G(k, j), .) over every row k,
// from lam_u (i = j) or 0.
Matrix PlainHessian(const Matrix& g, double lam_u) {
  const std::uint64_t n = g.rows;
  Matrix hessian(n, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      double sum = i == j ? lam_u : 0.0;
      for (std::uint64_t k = 0; k < n; ++k) sum = std::fma(g.data[k * n + i], g.data[k * n + j], sum);
      hessian.data[i * n + j] = sum;
    }
  }
  return hessian;
}

// Bit for bit; a NaN matches any NaN (which payload survives where NaNs of
// several payloads meet is the instruction's choice).
::testing::AssertionResult SameBits(const std::vector<double>& got, const std::vector<double>& expected) {
  if (got.size() != expected.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t k = 0; k < got.size(); ++k) {
    const bool both_nan = std::isnan(got[k]) && std::isnan(expected[k]);
    if (!both_nan && std::bit_cast<std::uint64_t>(got[k]) != std::bit_cast<std::uint64_t>(expected[k])) {
      std::ostringstream text;
      text.precision(17);
      text << "entry " << k << ": " << got[k] << " against " << expected[k];
      return ::testing::AssertionFailure() << text.str();
    }
  }
  return ::testing::AssertionSuccess();
}

// Values of every sign and magnitude: mostly of moderate size, some near
// overflow or in the subnormal range, some zeros of either sign.
std::vector<double> AwkwardValues(std::size_t count, std::mt19937_64& random) {
  std::uniform_real_distribution<double> mantissa(0.5, 1.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  std::uniform_int_distribution<int> kind(0, 19);
  std::vector<double> values(count);
  for (double& value : values) {
    const double sign = kind(random) < 10 ? 1.0 : -1.0;
    switch (kind(random)) {
      case 0: value = sign * 0.0; break;
      case 1: value = sign * std::ldexp(mantissa(random), -1060); break;  // subnormal
      case 2: value = sign * std::ldexp(mantissa(random), 500); break;    // products overflow
      case 3: value = sign * std::ldexp(mantissa(random), -540); break;   // products underflow
      default: value = sign * std::ldexp(mantissa(random), exponent(random)); break;
    }
  }
  return values;
}

Matrix AwkwardMatrix(std::uint64_t rows, std::uint64_t cols, std::mt19937_64& random) {
  Matrix matrix(rows, cols);
  matrix.data = AwkwardValues(rows * cols, random);
  return matrix;
}

struct ProductCase {
  const char* name;
  std::uint64_t rows;
  std::uint64_t cols;
  std::uint64_t depth;
  bool left_transposed;  // a(i, k) read from a depth x rows matrix
  bool upper_only;
  bool non_finite;  // a few infinities and NaNs among the operands
};

class FmaProductsCase : public ::testing::TestWithParam<ProductCase> {};

// Both units against the plain chains, from a non-zero start in the result.
TEST_P(FmaProductsCase, GivesThePlainChainsBits) {
  const ProductCase& c = GetParam();
  std::mt19937_64 random(c.rows * 1000003 + c.cols * 1009 + c.depth);
  Matrix a = c.left_transposed ? AwkwardMatrix(c.depth, c.rows, random) : AwkwardMatrix(c.rows, c.depth, random);
  const Matrix b = AwkwardMatrix(c.depth, c.cols, random);
  if (c.non_finite && !a.data.empty()) {
    a.data[a.data.size() / 3] = kInf;
    a.data[a.data.size() / 2] = -kInf;
    a.data.back() = std::numeric_limits<double>::quiet_NaN();
  }
  const Matrix start = AwkwardMatrix(c.rows, c.cols, random);
  Matrix expected = start;
  for (std::uint64_t i = 0; i < c.rows; ++i) {
    for (std::uint64_t j = 0; j < c.cols; ++j) {
      double sum = start.data[i * c.cols + j];
      for (std::uint64_t k = 0; k < c.depth; ++k) {
        const double left = c.left_transposed ? a.data[k * c.rows + i] : a.data[i * c.depth + k];
        sum = std::fma(left, b.data[k * c.cols + j], sum);
      }
      expected.data[i * c.cols + j] = sum;
    }
  }
  for (const detail::FmaUnit unit : {detail::FmaUnit::kBest, detail::FmaUnit::kLibrary}) {
    Matrix out = start;
    detail::FmaProducts products;
    products.a = a.data.data();
    products.a_row_step = c.left_transposed ? 1 : c.depth;
    products.a_depth_step = c.left_transposed ? c.rows : 1;
    products.b = b.data.data();
    products.b_row_step = c.cols;
    products.out = out.data.data();
    products.out_row_step = c.cols;
    products.rows = c.rows;
    products.cols = c.cols;
    products.depth = c.depth;
    products.upper_only = c.upper_only;
    detail::AccumulateFmaProducts(products, unit);
    if (c.upper_only) {
      // Below the diagonal an entry is either computed or left as it was.
      for (std::uint64_t i = 0; i < c.rows; ++i) {
        for (std::uint64_t j = 0; j < std::min(i, c.cols); ++j) {
          const std::size_t at = i * c.cols + j;
          if (std::bit_cast<std::uint64_t>(out.data[at]) == std::bit_cast<std::uint64_t>(start.data[at])) {
            out.data[at] = expected.data[at];
          }
        }
      }
    }
    EXPECT_TRUE(SameBits(out.data, expected.data)) << (unit == detail::FmaUnit::kBest ? "best unit" : "std::fma");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FmaProductsCase,
    ::testing::Values(ProductCase{"one_entry", 1, 1, 1, false, false, false},
                      ProductCase{"smaller_than_a_tile", 3, 5, 7, false, false, false},
                      ProductCase{"one_tile", 4, 8, 256, false, false, false},
                      ProductCase{"depth_past_a_block", 4, 8, 257, false, false, false},
                      ProductCase{"tiles_and_edges", 13, 17, 300, false, false, false},
                      ProductCase{"rows_past_a_block", 70, 9, 5, false, false, false},
                      ProductCase{"transposed_left", 21, 19, 530, true, false, false},
                      ProductCase{"upper_triangle", 37, 37, 40, true, true, false},
                      ProductCase{"upper_triangle_of_a_block", 67, 67, 3, true, true, false},
                      ProductCase{"no_steps", 5, 9, 0, false, false, false},
                      ProductCase{"non_finite_operands", 9, 11, 300, true, false, true}),
    [](const ::testing::TestParamInfo<ProductCase>& info) { return std::string(info.param.name); });

TEST(MatrixProduct, GivesThePlainChainsBits) {
  std::mt19937_64 random(7);
  for (const auto& [rows, depth, cols] : {std::tuple<int, int, int>{2, 2, 2}, {3, 3, 3}, {33, 65, 9}, {12, 400, 41}}) {
    const Matrix left = AwkwardMatrix(rows, depth, random);
    const Matrix right = AwkwardMatrix(depth, cols, random);
    EXPECT_TRUE(SameBits(detail::Multiply(left, right).data, PlainProduct(left, right).data));
  }
}

// The lifted input matrix of a model over a horizon.
Matrix LiftedInput(const detail::JointAxisRuntimeModel& model, double sample_time_s, int horizon) {
  const detail::StateSpaceModel discrete =
      detail::DiscretizeZeroOrderHold(detail::RealizeTransferFunction(model.numerator, model.denominator), sample_time_s);
  return detail::BuildPredictionMatrices(discrete, horizon).lifted_input;
}

detail::JointAxisRuntimeModel Model(std::vector<double> numerator, std::vector<double> denominator) {
  detail::JointAxisRuntimeModel model;
  model.numerator = std::move(numerator);
  model.denominator = std::move(denominator);
  return model;
}

// A lower-triangular Toeplitz matrix with the given first column.
Matrix Toeplitz(const std::vector<double>& column) {
  const std::uint64_t n = column.size();
  Matrix matrix(n, n);
  for (std::uint64_t k = 0; k < n; ++k) {
    for (std::uint64_t i = 0; i <= k; ++i) matrix.data[k * n + i] = column[k - i];
  }
  return matrix;
}

struct HessianCase {
  const char* name;
  Matrix lifted_input;
  double lam_u;
};

std::vector<HessianCase> HessianCases() {
  const double wn = 2.0 * kPi * 6.0;
  std::mt19937_64 random(11);
  std::vector<HessianCase> cases;
  const auto slow = joint_tracker_test::SecondOrderModel(0, wn, 0.1);
  cases.push_back({"slow_loop_horizon_1", LiftedInput(slow, 0.004, 1), 0.01});
  cases.push_back({"slow_loop_horizon_2", LiftedInput(slow, 0.004, 2), 0.01});
  cases.push_back({"slow_loop_horizon_300", LiftedInput(slow, 0.004, 300), 0.01});
  cases.push_back({"slow_loop_at_1_khz", LiftedInput(slow, 0.001, 257), 0.3});
  cases.push_back({"stiff_loop", LiftedInput(joint_tracker_test::SecondOrderModel(0, 2 * kPi * 20, 0.7), 0.001, 123), 0.01});
  cases.push_back({"first_order", LiftedInput(Model({1.0}, {1.0, 1.0}), 0.01, 64), 0.01});
  cases.push_back({"fourth_order_with_zeros",
                   LiftedInput(Model({1.0, 0.0, -4.0}, {1.0, 3.0, 17.0, 25.0, 50.0}), 0.005, 90), 1e-6});
  cases.push_back({"silent_model", LiftedInput(joint_tracker_test::SilentModel(0), 0.004, 40), 0.01});
  cases.push_back({"awkward_toeplitz", Toeplitz(AwkwardValues(150, random)), 0.01});
  std::vector<double> underflowing(60);
  for (std::size_t k = 0; k < underflowing.size(); ++k) underflowing[k] = std::ldexp(k % 3 == 0 ? -1.0 : 0.75, -540);
  underflowing[0] = -0.0;
  cases.push_back({"products_round_to_signed_zeros", Toeplitz(underflowing), 1e-300});
  // Not the prediction matrices' form: the plain sums over every row.
  cases.push_back({"dense", AwkwardMatrix(45, 45, random), 0.01});
  Matrix upper_negative_zero = LiftedInput(slow, 0.004, 30);
  upper_negative_zero.data[5] = -0.0;
  cases.push_back({"negative_zero_above_the_diagonal", upper_negative_zero, 0.01});
  Matrix not_toeplitz = LiftedInput(slow, 0.004, 30);
  not_toeplitz.data[29 * 30 + 3] = 1.0;
  cases.push_back({"lower_triangular_not_toeplitz", not_toeplitz, 0.01});
  // An unstable model whose Markov parameters overflow into NaNs.
  Matrix overflowing = LiftedInput(Model({1.0}, {1.0, -400.0, 1e6}), 0.05, 150);
  cases.push_back({"overflowing_model", overflowing, 0.01});
  std::vector<double> with_infinity = AwkwardValues(50, random);
  with_infinity[17] = -kInf;
  cases.push_back({"toeplitz_with_an_infinity", Toeplitz(with_infinity), 0.01});
  return cases;
}

class LiftedHessianCase : public ::testing::TestWithParam<HessianCase> {};

TEST_P(LiftedHessianCase, GivesThePlainSumsBits) {
  const HessianCase& c = GetParam();
  jt::JointTrackerOptimizerOptions options;
  options.lam_u = c.lam_u;
  const Matrix expected = PlainHessian(c.lifted_input, c.lam_u);
  EXPECT_TRUE(SameBits(detail::BuildInputBasis(c.lifted_input, options).hessian.data, expected.data));
}

INSTANTIATE_TEST_SUITE_P(Models, LiftedHessianCase, ::testing::ValuesIn(HessianCases()),
                         [](const ::testing::TestParamInfo<HessianCase>& info) { return std::string(info.param.name); });

// The case above reaches the Markov parameters that are not numbers.
TEST(LiftedHessian, OverflowingModelHoldsNaNs) {
  const Matrix overflowing = LiftedInput(Model({1.0}, {1.0, -400.0, 1e6}), 0.05, 150);
  EXPECT_TRUE(std::any_of(overflowing.data.begin(), overflowing.data.end(), [](double v) { return std::isnan(v); }));
}

// hessian += weight (D B)'(D B) as the sum over the rows of D B, one row at a
// time: for each row d, every entry adds (weight d_a) d_b.
void PlainDifferencePenalty(Matrix& hessian, const Matrix& basis, int order, double weight) {
  if (!(weight > 0.0)) return;
  const std::uint64_t r = basis.cols;
  std::vector<double> d(r);
  for (std::uint64_t i = 0; i + order < basis.rows; ++i) {
    const double* row0 = basis.data.data() + i * r;
    const double* row1 = row0 + r;
    for (std::uint64_t k = 0; k < r; ++k) {
      d[k] = order == 1 ? row1[k] - row0[k] : row1[r + k] + (row0[k] - 2.0 * row1[k]);
    }
    for (std::uint64_t a = 0; a < r; ++a) {
      const double scaled = weight * d[a];
      for (std::uint64_t b = 0; b < r; ++b) hessian.data[a * r + b] += scaled * d[b];
    }
  }
}

// The reduced Hessian as composed before: transposed copies, plain products,
// then the sums and scalings one matrix at a time.
Matrix ComposedReducedHessian(const Matrix& g, const Matrix& basis, const jt::JointTrackerOptimizerOptions& options) {
  const Matrix reduced = PlainProduct(g, basis);
  const std::uint64_t r = basis.cols;
  Matrix hessian = detail::Add(PlainProduct(PlainTranspose(reduced), reduced),
                               detail::Scale(PlainProduct(PlainTranspose(basis), basis), options.lam_u));
  hessian = detail::Add(hessian, detail::Scale(detail::Identity(r), options.basis_lam_c));
  PlainDifferencePenalty(hessian, basis, 1, options.basis_lam_du);
  PlainDifferencePenalty(hessian, basis, 2, options.basis_lam_ddu);
  return hessian;
}

struct ReducedCase {
  const char* name;
  int horizon;
  double target_je;
  double lam_du;
  double lam_ddu;
};

class ReducedBasisCase : public ::testing::TestWithParam<ReducedCase> {};

TEST_P(ReducedBasisCase, GivesTheComposedProductsBits) {
  const ReducedCase& c = GetParam();
  const Matrix g = LiftedInput(joint_tracker_test::SecondOrderModel(0, 2 * kPi * 6.0, 0.1), 0.004, c.horizon);
  jt::JointTrackerOptimizerOptions options;
  options.basis_mode = "truncated_svd";
  options.basis_target_je = c.target_je;
  options.basis_lam_c = 1e-3;
  options.basis_lam_du = c.lam_du;
  options.basis_lam_ddu = c.lam_ddu;
  const detail::InputBasis basis = detail::BuildInputBasis(g, options);
  if (c.target_je == 0.0) {
    ASSERT_FALSE(basis.reduced);
    EXPECT_TRUE(SameBits(basis.hessian.data, PlainHessian(g, options.lam_u).data));
    return;
  }
  ASSERT_TRUE(basis.reduced);
  ASSERT_LT(basis.basis.cols, static_cast<std::uint64_t>(c.horizon));
  EXPECT_TRUE(SameBits(basis.reduced_input.data, PlainProduct(g, basis.basis).data));
  EXPECT_TRUE(SameBits(basis.hessian.data, ComposedReducedHessian(g, basis.basis, options).data));
}

INSTANTIATE_TEST_SUITE_P(Options, ReducedBasisCase,
                         ::testing::Values(ReducedCase{"default_target", 120, 0.1, 0.0, 0.0},
                                           ReducedCase{"half_the_directions", 120, 0.7, 0.0, 0.0},
                                           ReducedCase{"difference_penalties", 120, 0.3, 0.5, 0.25},
                                           // More directions than one tile of the penalty is wide.
                                           ReducedCase{"difference_penalties_wide", 600, 0.3, 0.5, 0.25},
                                           ReducedCase{"no_reduction", 120, 0.0, 0.0, 0.0}),
                         [](const ::testing::TestParamInfo<ReducedCase>& info) { return std::string(info.param.name); });

}  // namespace
