#include "equilibration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dense.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::conisol {

namespace {

// The largest entry of P the Ruiz steps are given (EquilibrateMatrices).
constexpr double kLargestQuadraticEntry = 1073741824.0;  // 2^30
// Where the Ruiz steps leave P's largest entry, or a row of A, below this,
// the rows are equilibrated again from their midpoint (EquilibrateMatrices).
constexpr double kSmallestBalanced = 1e-2;

// A norm too small to trust is left alone; a huge one is capped, so that one
// pass never scales by more than the square root of the limits.
double LimitNorm(double norm, const Settings& settings) {
  if (norm < settings.equilibrate_min_scaling) return 1.0;
  return std::min(norm, settings.equilibrate_max_scaling);
}

// The power of two that brings a cost scaling's norm to unit size (or a
// norm below SmallestUnit as far as that one's), where the norm is positive
// and below the smallest scale that the Ruiz steps trust; 1 otherwise. A
// power of two scales every entry exactly.
double UnitFactor(double norm, const Settings& settings) {
  if (!(norm > 0.0 && norm < settings.equilibrate_min_scaling)) return 1.0;
  return std::ldexp(1.0, -std::ilogb(std::max(norm, SmallestUnit(settings))));
}

// Infinity norm of each column of the full symmetric P.
void SymmetricColumnNorms(const Csc& p, std::vector<double>& norms) {
  std::fill(norms.begin(), norms.end(), 0.0);
  for (std::int64_t j = 0; j < p.cols; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      const double v = std::abs(p.values[k]);
      const std::int64_t i = p.row_idx[k];
      norms[j] = std::max(norms[j], v);
      norms[i] = std::max(norms[i], v);
    }
  }
}

// Infinity norms of the columns of [P A'; A 0] for the variables (P full
// symmetric) and of the rows of A.
void Measure(const Csc& p, const Csc& a, std::vector<double>& col_norm, std::vector<double>& row_norm) {
  SymmetricColumnNorms(p, col_norm);
  std::fill(row_norm.begin(), row_norm.end(), 0.0);
  for (std::int64_t j = 0; j < a.cols; ++j) {
    double column = col_norm[j];
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const double v = std::abs(a.values[k]);
      column = std::max(column, v);
      row_norm[a.row_idx[k]] = std::max(row_norm[a.row_idx[k]], v);
    }
    col_norm[j] = column;
  }
}

// Scales P and A by the steps; with norms given, measures the scaled
// matrices (as Measure) in the same sweep. A maximum is exact, so measuring
// entry by entry as they are scaled gives the norms of a separate sweep.
void ScaleMatrices(Csc& p, Csc& a, const std::vector<double>& dd, const std::vector<double>& de,
                   std::vector<double>* col_norm, std::vector<double>* row_norm) {
  if (col_norm == nullptr) {
    for (std::int64_t j = 0; j < p.cols; ++j) {
      for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) p.values[k] *= dd[p.row_idx[k]] * dd[j];
    }
    for (std::int64_t j = 0; j < a.cols; ++j) {
      for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) a.values[k] *= de[a.row_idx[k]] * dd[j];
    }
    return;
  }
  std::vector<double>& cols = *col_norm;
  std::vector<double>& rows = *row_norm;
  std::fill(cols.begin(), cols.end(), 0.0);
  std::fill(rows.begin(), rows.end(), 0.0);
  for (std::int64_t j = 0; j < p.cols; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      const std::int64_t i = p.row_idx[k];
      p.values[k] *= dd[i] * dd[j];
      const double v = std::abs(p.values[k]);
      cols[j] = std::max(cols[j], v);
      cols[i] = std::max(cols[i], v);
    }
  }
  for (std::int64_t j = 0; j < a.cols; ++j) {
    double column = cols[j];
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      a.values[k] *= de[a.row_idx[k]] * dd[j];
      const double v = std::abs(a.values[k]);
      column = std::max(column, v);
      rows[a.row_idx[k]] = std::max(rows[a.row_idx[k]], v);
    }
    cols[j] = column;
  }
}

// One Ruiz step of the scalings from the norms of their columns (or rows):
// scale[k] becomes clamp(scale[k] / sqrt(LimitNorm(norm[k]))) and step[k]
// the factor it changed by. Returns whether every factor is within 1e-3 of
// 1. Where SSE2 is there, two entries go at a time through the same
// correctly rounded square roots, quotients and comparisons as one at a time
// (the norms and scalings are finite and nonnegative, where the packed
// minimum and maximum agree with std::min and std::clamp), so the numbers
// do not depend on it.
bool Rescale(const std::vector<double>& norm, std::vector<double>& scale, std::vector<double>& step,
             const Settings& settings) {
  const double low = settings.equilibrate_min_scaling;
  const double high = settings.equilibrate_max_scaling;
  const std::size_t count = norm.size();
  bool balanced = true;
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d low2 = _mm_set1_pd(low);
  const __m128d high2 = _mm_set1_pd(high);
  const __m128d one2 = _mm_set1_pd(1.0);
  const __m128d tolerance2 = _mm_set1_pd(1e-3);
  const __m128d magnitude2 = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  __m128d unbalanced2 = _mm_setzero_pd();
  for (; k + 2 <= count; k += 2) {
    const __m128d v = _mm_loadu_pd(norm.data() + k);
    const __m128d untrusted = _mm_cmplt_pd(v, low2);
    const __m128d limited = _mm_or_pd(_mm_and_pd(untrusted, one2), _mm_andnot_pd(untrusted, _mm_min_pd(v, high2)));
    const __m128d old_scale = _mm_loadu_pd(scale.data() + k);
    const __m128d target = _mm_min_pd(_mm_max_pd(_mm_div_pd(old_scale, _mm_sqrt_pd(limited)), low2), high2);
    const __m128d factor = _mm_div_pd(target, old_scale);
    _mm_storeu_pd(step.data() + k, factor);
    _mm_storeu_pd(scale.data() + k, target);
    unbalanced2 = _mm_or_pd(unbalanced2, _mm_cmpgt_pd(_mm_and_pd(_mm_sub_pd(one2, factor), magnitude2), tolerance2));
  }
  balanced = _mm_movemask_pd(unbalanced2) == 0;
#endif
  for (; k < count; ++k) {
    const double target = std::clamp(scale[k] / std::sqrt(LimitNorm(norm[k], settings)), low, high);
    step[k] = target / scale[k];
    scale[k] = target;
    if (std::abs(1.0 - step[k]) > 1e-3) balanced = false;
  }
  return balanced;
}

// The smallest and the largest infinity norm of A's nonzero rows (0 and 0
// for an A of zeros).
struct RowsSpan {
  double low = 0.0;
  double high = 0.0;
  double median = 0.0;  // the upper median of the nonzero rows' norms

  // Their geometric midpoint; 1 for an A of zeros. It scales with the
  // rows' unit.
  double Midpoint() const { return high > 0.0 ? std::sqrt(low) * std::sqrt(high) : 1.0; }
};

RowsSpan RowsSpanOf(const Csc& a) {
  std::vector<double> rows(a.rows, 0.0);
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      rows[a.row_idx[k]] = std::max(rows[a.row_idx[k]], std::abs(a.values[k]));
    }
  }
  RowsSpan span;
  span.low = std::numeric_limits<double>::infinity();
  std::size_t nonzero = 0;
  for (double v : rows) {
    if (v > 0.0) {
      span.low = std::min(span.low, v);
      span.high = std::max(span.high, v);
      rows[nonzero++] = v;
    }
  }
  if (span.high == 0.0) {
    span.low = 0.0;
    return span;
  }
  const auto middle = rows.begin() + static_cast<std::ptrdiff_t>(nonzero / 2);
  std::nth_element(rows.begin(), middle, rows.begin() + static_cast<std::ptrdiff_t>(nonzero));
  span.median = *middle;
  return span;
}

// The factor an objective below unit size is multiplied by before the Ruiz
// steps: 1 / objective_unit, which brings it to unit size, where P lies
// within A's columns (rows_factor applied) in every column they share; 1,
// the objective as given, where P already outweighs A in one of them.
// Brought up, such a P outweighs A the more, the steps balance P's columns
// and leave A's below them, and the iteration takes several times the
// iterations (a switch program with P of 0.012 beside columns of A down to
// 0.002: 133 for 20). An objective a scaling has made small (BOYD1's times
// 1e-6) lies far below A in every column and is brought to unit size. The
// factor depends on P, A and the units only, as the scaled matrices must.
double ObjectiveFactor(const Csc& p, const Csc& a, double objective_unit, double rows_factor) {
  const double full = 1.0 / objective_unit;
  if (objective_unit >= 1.0) return full;
  std::vector<double> p_columns(p.cols, 0.0);
  SymmetricColumnNorms(p, p_columns);
  double ratio = 0.0;
  for (std::int64_t j = 0; j < a.cols; ++j) {
    if (p_columns[j] == 0.0) continue;
    double a_column = 0.0;
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      a_column = std::max(a_column, std::abs(a.values[k]));
    }
    a_column *= rows_factor;
    if (a_column > 0.0) ratio = std::max(ratio, p_columns[j] / a_column);
  }
  return ratio <= 1.0 ? full : 1.0;
}

// The Ruiz passes from unit scalings: each pass measures the matrices as
// the previous pass left them; the scaling of one pass and the measuring
// for the next share a sweep.
void RuizSteps(Csc& p, Csc& a, const Settings& settings, Equilibration& scaling) {
  const std::int64_t n = p.cols;
  const std::int64_t m = a.rows;
  std::vector<double> col_norm(n, 0.0);
  std::vector<double> row_norm(m, 0.0);
  std::vector<double> dd(n, 1.0);
  std::vector<double> de(m, 1.0);
  if (settings.equilibrate_max_iter > 0) Measure(p, a, col_norm, row_norm);
  for (std::uint32_t pass = 0; pass < settings.equilibrate_max_iter; ++pass) {
    const bool columns_balanced = Rescale(col_norm, scaling.d, dd, settings);
    const bool rows_balanced = Rescale(row_norm, scaling.e, de, settings);
    const bool last = (columns_balanced && rows_balanced) || pass + 1 == settings.equilibrate_max_iter;
    ScaleMatrices(p, a, dd, de, last ? nullptr : &col_norm, last ? nullptr : &row_norm);
    if (last) break;
  }
}

// The units' balance: powers of two 2^t_k for the variables and the rows
// (k over both) that minimise the sum over the stored nonzero entries v_kl of
// P's upper triangle and of A of (log2 |v_kl| + t_k + t_l)^2, the scaled
// entries' distances from unit size on a log scale (Curtis and Reid's
// scaling, on the symmetric KKT matrix). Written in other units, the rows
// times F and the variables in units D times smaller, an entry's logarithm
// moves by log2 f_i + log2 d_j, and the minimiser by as much the other way:
// every copy meets the same scaled matrix, rounding to powers of two apart.
// An LP's rows and variables can trade a common factor (t_row + a,
// t_variable - a) without changing any scaled entry; starting from zero, the
// conjugate gradients stay clear of that direction. Preconditioned by the
// normal equations' diagonal (each unknown's entry count), a few dozen steps
// leave each t within a small fraction of a power of two of the minimiser.
constexpr int kBalanceSteps = 60;
constexpr double kBalanceTolerance = 1e-6;
// The factors stay within this many powers of two, so that the data they
// scale and the scalings the Ruiz steps add keep far from overflow.
constexpr int kBalanceExponentLimit = 256;

void BalanceUnits(const Csc& p, const Csc& a, std::vector<double>& column_factor, std::vector<double>& row_factor) {
  const std::int64_t n = p.cols;
  const std::int64_t m = a.rows;
  const std::int64_t count = n + m;
  struct Entry {
    std::int64_t k;
    std::int64_t l;
    double log_size;
  };
  std::vector<Entry> entries;
  entries.reserve(p.values.size() + a.values.size());
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      if (p.values[k] != 0.0) entries.push_back({p.row_idx[k], j, std::log2(std::abs(p.values[k]))});
    }
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      if (a.values[k] != 0.0) entries.push_back({j, n + a.row_idx[k], std::log2(std::abs(a.values[k]))});
    }
  }
  // Normal equations H t = g: H t sums, for each unknown, t_k + t_l over the
  // entries it is part of (a diagonal entry of P counts its 2 t_k twice).
  const auto multiply = [&](const std::vector<double>& x, std::vector<double>& y) {
    std::fill(y.begin(), y.end(), 0.0);
    for (const Entry& entry : entries) {
      const double sum = x[entry.k] + x[entry.l];
      y[entry.k] += sum;
      y[entry.l] += sum;
    }
  };
  std::vector<double> t(count, 0.0);
  std::vector<double> residual(count, 0.0);
  std::vector<double> diagonal(count, 0.0);
  for (const Entry& entry : entries) {
    residual[entry.k] -= entry.log_size;
    residual[entry.l] -= entry.log_size;
    diagonal[entry.k] += entry.k == entry.l ? 4.0 : 1.0;
    if (entry.k != entry.l) diagonal[entry.l] += 1.0;
  }
  std::vector<double> preconditioned(count, 0.0);
  const auto precondition = [&] {
    for (std::int64_t k = 0; k < count; ++k) {
      preconditioned[k] = diagonal[k] > 0.0 ? residual[k] / diagonal[k] : 0.0;
    }
  };
  precondition();
  std::vector<double> direction = preconditioned;
  std::vector<double> product(count, 0.0);
  double rho = Dot(residual, preconditioned);
  const double rho_start = rho;
  for (int step = 0; step < kBalanceSteps && rho > kBalanceTolerance * kBalanceTolerance * rho_start; ++step) {
    multiply(direction, product);
    const double curvature = Dot(direction, product);
    if (!(curvature > 0.0)) break;
    const double alpha = rho / curvature;
    for (std::int64_t k = 0; k < count; ++k) {
      t[k] += alpha * direction[k];
      residual[k] -= alpha * product[k];
    }
    precondition();
    const double rho_next = Dot(residual, preconditioned);
    const double beta = rho_next / rho;
    rho = rho_next;
    for (std::int64_t k = 0; k < count; ++k) direction[k] = preconditioned[k] + beta * direction[k];
  }
  const auto factor = [](double exponent) {
    const double rounded = std::isfinite(exponent) ? std::nearbyint(exponent) : 0.0;
    return std::ldexp(1.0, static_cast<int>(std::clamp(rounded, -static_cast<double>(kBalanceExponentLimit),
                                                       static_cast<double>(kBalanceExponentLimit))));
  };
  column_factor.resize(n);
  row_factor.resize(m);
  for (std::int64_t j = 0; j < n; ++j) column_factor[j] = factor(t[j]);
  for (std::int64_t i = 0; i < m; ++i) row_factor[i] = factor(t[n + i]);
}

}  // namespace

double SmallestUnit(const Settings& settings) {
  // A Ruiz scaling below 2^(k + 1), k = ilogb(equilibrate_max_scaling),
  // times a factor of up to 2^(1023 - k) stays below 2^1024; the unit is
  // at least the smallest normal number, 2^-1022.
  const int max_exponent = std::numeric_limits<double>::max_exponent;  // 1024
  const int headroom = std::max(2, std::ilogb(settings.equilibrate_max_scaling) + 1);
  return std::ldexp(1.0, headroom - max_exponent);
}

double UnitOf(double norm, const Settings& settings) {
  if (!(norm > 0.0)) return 1.0;
  return std::clamp(norm, SmallestUnit(settings), 1.0);
}

void EquilibrateMatrices(Csc& p, Csc& a, double objective_unit, double constraint_unit, bool balance_units,
                         const Settings& settings, Equilibration& scaling) {
  const std::int64_t n = p.cols;
  const std::int64_t m = a.rows;
  scaling.d.assign(n, 1.0);
  scaling.e.assign(m, 1.0);
  scaling.c = 1.0;
  scaling.objective_factor = 1.0;
  scaling.objective_unit = objective_unit;
  scaling.units_balanced = balance_units;
  if (!settings.equilibrate_enable) return;

  // Data below unit size, each of the objective (P and q) and the
  // constraints (A and b), is divided by its unit first (the objective
  // where P lies within A's columns: ObjectiveFactor). The Ruiz steps
  // trust no norm below equilibrate_min_scaling and scale by no more than
  // equilibrate_max_scaling, and the cost scaling is bounded alike: given
  // rows of 1e-5 among variables of unit size, they would leave them near
  // that size, and an objective of 1e-6 a hundred times below unit size;
  // brought to unit size, either is equilibrated and solved as its copy in
  // units of its own size is. P is divided by the unit of P and q together,
  // which keeps the weight of P beside A that a tiny P on an LP has in the
  // problem itself. Data at or above unit size is left to the Ruiz steps,
  // which bring it down by as much as they bring small data up: the weight
  // of a trajectory's cost entries of 1e11 beside its rows of 1 to 250,
  // which the steps' bounds keep, is what lets such programs converge in
  // few iterations.
  double rows_factor = 1.0 / constraint_unit;
  scaling.objective_factor = ObjectiveFactor(p, a, objective_unit, rows_factor);
  for (double& v : p.values) v *= scaling.objective_factor;
  for (double& v : a.values) v *= rows_factor;
  // A P whose entries lie too far above unit size for the bounded scalings
  // to bring near it (a heavily weighted residual over a small
  // normalisation puts 1e11 into P, and as much into q) meets column
  // scalings and a cost scaling that stop at their bounds, and the scaled
  // problem keeps a linear term several orders above unit size; its duals
  // are as large, the static regularisation's error on them dominates the
  // directions, and the iteration crawls. Dividing the objective, P and q
  // alike, by a power of two changes no minimiser, rounds nothing, and
  // leaves every objective of ordinary size as it is. The cap measures P
  // alone, so that the scaled matrices depend on P, A and the objective's
  // unit only.
  const double quadratic_norm = InfNorm(p.values);
  if (quadratic_norm > kLargestQuadraticEntry) {
    const double cap = std::ldexp(1.0, -std::ilogb(quadratic_norm / kLargestQuadraticEntry) - 1);
    for (double& v : p.values) v *= cap;
    scaling.objective_factor *= cap;
  }
  // The Ruiz steps balance P against A as A is written: rows written in
  // units k times larger (A and b times k) bring the column scalings down by
  // about sqrt(k) and leave D P D about k times smaller. From rows of 1e4
  // on, P all but vanishes beside them, and the iteration crawls through a
  // near-LP to reduced-accuracy ends far from the optimum, where the same
  // problem in its own units is solved in a few dozen iterations. So where the
  // steps leave P's entries below kSmallestBalanced, and the rows
  // lie above unit size, the rows are divided by the geometric midpoint of
  // their norms and equilibrated again. The midpoint scales with the rows'
  // unit, so every such copy of a problem meets the same scaled matrices,
  // rounding apart; and it keeps rows of widely spread sizes (rows of 1e8
  // among rows of 1) within the bounded steps' reach on both sides, where
  // dividing by the largest would leave the small ones beyond it. An LP has
  // no balance to keep.
  //
  // The same reach decides the other side. Rows whose sizes spread below
  // unit size (rows of 1e-6 to 100: rows of 1 to 1e8 written a million
  // times smaller) keep their largest above 1, so nothing above brings them
  // up, and the steps, bounded at 1e4, leave the small ones at 1e-2 and
  // below: judged beside the large ones, such a row can be violated by as
  // much as its own size while the residual meets the tolerances, and the
  // claimed objective moves by what its multiplier weighs that (1.7 % of
  // the terms of one row of BOYD2 with its rows 1e-6 times as large, the
  // objective 9e-6 off). So where the midpoint lies below unit size and the
  // steps leave a row below kSmallestBalanced, the rows are divided by the
  // midpoint and equilibrated again too, as long as no row lies below the
  // smallest unit, where data counts as zero, and as long as the rows look
  // written smaller: most of them below unit size (BOYD2's a million times
  // smaller: the median row 1e-6, 4 of 279794 above 1), or none above it.
  // Rows whose median lies at unit size with many above it (a switch
  // program's: a fifth of them 1 to 250, beside rows of 4e-5) are written
  // in their own units and their small rows are small in those; brought up,
  // they cost iterations (23 for 17), and a certificate of infeasibility
  // met to full accuracy is met only to the reduced one.
  // The units' balance comes after the data's units, which it would undo in
  // any case, and before everything that measures the rows.
  std::vector<double> column_factor;
  std::vector<double> row_factor;
  if (balance_units) {
    BalanceUnits(p, a, column_factor, row_factor);
    ScaleMatrices(p, a, column_factor, row_factor, nullptr, nullptr);
  }
  const RowsSpan rows = RowsSpanOf(a);
  const double rows_midpoint = rows.Midpoint();
  const bool may_bring_down = rows_midpoint > 1.0 && quadratic_norm > 0.0;
  const bool may_bring_up = rows_midpoint < 1.0 && rows.low * constraint_unit >= SmallestUnit(settings) &&
                            (rows.median < 1.0 || rows.high <= 1.0);
  std::vector<double> p_given;
  std::vector<double> a_given;
  if (may_bring_down || may_bring_up) {
    p_given = p.values;
    a_given = a.values;
  }
  RuizSteps(p, a, settings, scaling);
  if ((may_bring_down && InfNorm(p.values) < kSmallestBalanced) ||
      (may_bring_up && RowsSpanOf(a).low < kSmallestBalanced)) {
    p.values = p_given;
    a.values = a_given;
    scaling.d.assign(n, 1.0);
    scaling.e.assign(m, 1.0);
    rows_factor /= rows_midpoint;
    for (double& v : a.values) v /= rows_midpoint;
    RuizSteps(p, a, settings, scaling);
  }
  for (double& v : scaling.e) v *= rows_factor;
  if (balance_units) {
    for (std::int64_t j = 0; j < n; ++j) scaling.d[j] *= column_factor[j];
    for (std::int64_t i = 0; i < m; ++i) scaling.e[i] *= row_factor[i];
  }
}

void ScaleVectorsAndCost(Csc& p, std::vector<double>& q, std::vector<double>& b, const Settings& settings,
                         Equilibration& scaling) {
  const std::int64_t n = p.cols;
  const std::int64_t m = static_cast<std::int64_t>(b.size());
  scaling.c = 1.0;
  if (!settings.equilibrate_enable) return;
  std::vector<double> col_norm(n, 0.0);
  for (std::int64_t j = 0; j < n; ++j) q[j] *= scaling.d[j] * scaling.objective_factor;
  for (std::int64_t i = 0; i < m; ++i) b[i] *= scaling.e[i];

  // Cost scaling: bring the larger of the mean column norm of P and the norm
  // of q, both in the objective's unit and scaled by D, to about 1.
  SymmetricColumnNorms(p, col_norm);
  double mean_norm = 0.0;
  for (double v : col_norm) mean_norm += v;
  mean_norm = n > 0 ? mean_norm / static_cast<double>(n) : 0.0;
  double q_norm = 0.0;
  for (double v : q) q_norm = std::max(q_norm, std::abs(v));
  // An objective that D leaves far below the smallest scale that the Ruiz
  // steps trust (a P of few and small entries among many columns, with no
  // q) is still the whole objective: it is brought to unit size, where
  // LimitNorm would leave it.
  // Data below the smallest unit was scaled only as far as data of that
  // unit would be (UnitOf); the cost scaling takes it no further, where the
  // two together would overflow.
  // An objective of zeros (a feasibility problem) has no size to bring
  // anywhere and keeps c = 1: the dual objective -b'z and the
  // complementarity are then judged as they are, and the gap's tolerance
  // holds the iterate to its end. Scaled by the smallest unit's reciprocal
  // instead, both fall below every tolerance at the first iterate, and the
  // iteration stops as soon as the rows' residual meets its tolerance
  // relative to the largest bound, equality rows left off by 1e-5.
  const double cost_norm = std::max(mean_norm, q_norm);
  const double unit_factor =
      cost_norm > 0.0 ? UnitFactor(std::max(cost_norm, SmallestUnit(settings) * scaling.objective_factor), settings)
                      : 1.0;
  scaling.c = unit_factor != 1.0 ? unit_factor : 1.0 / LimitNorm(cost_norm, settings);
  for (double& v : p.values) v *= scaling.c;
  for (double& v : q) v *= scaling.c;
  scaling.c *= scaling.objective_factor;
}

}  // namespace vantrel::conisol
