#include "kkt.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>

#include <pthread.h>

#include "dense.hpp"

namespace vantrel::conisol {

namespace {

// A refinement step that lowers the residual by less than the stop ratio is
// still kept when its correction is small beside the solution. A correction
// of this fraction of the solution or more is no refinement: on a singular
// system (the free ray of an unbounded problem) it repeats the solution's
// null-space component, in this solve but not in the others that a step
// direction combines with it, and the combined direction loses the ray.
constexpr double kMarginalCorrection = 0.1;

// The process-wide cache keeps the analyses of this many patterns, the most
// recently used, within this many bytes (keys included); a larger analysis
// is not kept.
constexpr std::size_t kCachedPatterns = 4;
constexpr std::size_t kCachedBytes = std::size_t{64} << 20;

// The pattern of the reduced system for P, A and the nonnegative rows, with
// the analysis of its factorisation; null when that pattern is refused.
std::shared_ptr<const KktPattern> BuildPattern(const Csc& p, const Csc& a,
                                               const std::vector<unsigned char>& nonnegative_rows) {
  auto pattern = std::make_shared<KktPattern>();
  KktPattern& s = *pattern;
  s.n = p.cols;
  const std::int64_t m = a.rows;
  // Where each row of A goes: reduced column n + k for the k-th kept row,
  // -1 - t for the t-th bound. The entry counts of the rows come first.
  std::vector<std::int64_t> place(m, 0);
  for (std::int64_t k = 0; k < a.nnz(); ++k) ++place[a.row_idx[k]];
  std::int64_t bounds = 0;
  for (std::int64_t i = 0; i < m; ++i) bounds += nonnegative_rows[i] && place[i] == 1 ? 1 : 0;
  s.bound_row.reserve(static_cast<std::size_t>(bounds));
  s.kept_row.reserve(static_cast<std::size_t>(m - bounds));
  for (std::int64_t i = 0; i < m; ++i) {
    if (nonnegative_rows[i] && place[i] == 1) {
      place[i] = -1 - static_cast<std::int64_t>(s.bound_row.size());
      s.bound_row.push_back(i);
    } else {
      place[i] = s.n + static_cast<std::int64_t>(s.kept_row.size());
      s.kept_row.push_back(i);
    }
  }
  s.size = s.n + static_cast<std::int64_t>(s.kept_row.size());
  // The analysis refuses systems beyond 2^31 columns or entries (and
  // smaller ones, LdlSymbolic); refused here, the numbers below fit in 32
  // bits.
  if (s.size > std::numeric_limits<std::int32_t>::max()) return nullptr;
  // A bound row has one entry, so each bound is written once.
  s.bound_col.resize(static_cast<std::size_t>(bounds));
  s.bound_entry.resize(static_cast<std::size_t>(bounds));
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::int64_t t = -1 - place[a.row_idx[k]];
      if (t < 0) continue;
      s.bound_col[t] = j;
      s.bound_entry[t] = k;
    }
  }

  // Column counts: P's strict upper part plus one diagonal per column, then
  // one column per kept constraint row holding that row of A plus the
  // diagonal.
  s.col_ptr.assign(s.size + 1, 1);
  s.col_ptr[0] = 0;
  for (std::int64_t j = 0; j < s.n; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      if (p.row_idx[k] < j) ++s.col_ptr[j + 1];
    }
  }
  for (std::int64_t k = 0; k < a.nnz(); ++k) {
    const std::int64_t column = place[a.row_idx[k]];
    if (column >= 0) ++s.col_ptr[column + 1];
  }
  for (std::int64_t j = 0; j < s.size; ++j) s.col_ptr[j + 1] += s.col_ptr[j];
  if (s.col_ptr[s.size] > std::numeric_limits<std::int32_t>::max()) return nullptr;
  s.row_idx.resize(static_cast<std::size_t>(s.col_ptr[s.size]));
  std::vector<std::int64_t> next(s.col_ptr.begin(), s.col_ptr.end() - 1);

  s.p_map.assign(p.nnz(), 0);
  s.diag_map.assign(s.size, 0);
  for (std::int64_t j = 0; j < s.n; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      if (p.row_idx[k] < j) {
        s.row_idx[next[j]] = static_cast<std::int32_t>(p.row_idx[k]);
        s.p_map[k] = static_cast<std::int32_t>(next[j]++);
      }
    }
    s.row_idx[next[j]] = static_cast<std::int32_t>(j);
    s.diag_map[j] = static_cast<std::int32_t>(next[j]++);
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      if (p.row_idx[k] == j) s.p_map[k] = s.diag_map[j];
    }
  }
  // A' entries fill the constraint columns; visiting A column by column keeps
  // the row indices of each constraint column increasing.
  s.a_map.assign(a.nnz(), -1);
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::int64_t column = place[a.row_idx[k]];
      if (column < 0) continue;
      s.row_idx[next[column]] = static_cast<std::int32_t>(j);
      s.a_map[k] = static_cast<std::int32_t>(next[column]++);
    }
  }
  for (std::int64_t column = s.n; column < s.size; ++column) {
    s.row_idx[next[column]] = static_cast<std::int32_t>(column);
    s.diag_map[column] = static_cast<std::int32_t>(next[column]++);
  }
  s.signs.assign(s.size, 1);
  for (std::int64_t column = s.n; column < s.size; ++column) s.signs[column] = -1;
  s.ldl = SparseLdl::AnalysePattern(s.size, s.col_ptr, s.row_idx);
  if (!s.ldl) return nullptr;
  return pattern;
}

template <typename T>
std::size_t Bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

std::size_t PatternBytes(const KktPattern& k) {
  const LdlSymbolic& l = *k.ldl;
  return Bytes(k.kept_row) + Bytes(k.bound_row) + Bytes(k.bound_col) + Bytes(k.bound_entry) + Bytes(k.col_ptr) +
         Bytes(k.row_idx) + Bytes(k.p_map) + Bytes(k.a_map) + Bytes(k.diag_map) + Bytes(k.signs) + Bytes(l.perm) +
         Bytes(l.perm_inv) + Bytes(l.entry_map) + Bytes(l.k_ptr) + Bytes(l.k_idx) + Bytes(l.etree) + Bytes(l.l_ptr) +
         Bytes(l.l_idx) + Bytes(l.row_ptr) + Bytes(l.row_col) + Bytes(l.row_slot) + Bytes(l.lower_of_entry) +
         Bytes(l.supernodes.super_start) + Bytes(l.supernodes.super_of) + Bytes(l.supernodes.row_ptr) +
         Bytes(l.supernodes.rows) + Bytes(l.supernodes.value_ptr) + Bytes(l.supernodes.entry_slot) +
         Bytes(l.supernodes.entry_ptr);
}

// The analyses of the latest patterns, found by the patterns themselves
// (compared entry by entry, never by a hash alone). Solvers are created on
// any thread, so every access holds the lock; the analyses handed out are
// immutable and outlive their entry as long as a solver holds them.
class PatternCache {
 public:
  // The one cache of the process. Made once and never destroyed: a solve may
  // still run on a thread that outlives the destruction of static objects at
  // exit (a daemon thread of an exiting interpreter).
  static PatternCache& Instance() {
    static PatternCache* const made = [] {
      instance_ = new PatternCache;
      pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork);
      return instance_;
    }();
    return *made;
  }

  std::shared_ptr<const KktPattern> Find(const Csc& p, const Csc& a, const std::vector<unsigned char>& nonnegative) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      if (!Matches(entries_[e], p, a, nonnegative)) continue;
      std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(e),
                  entries_.begin() + static_cast<std::ptrdiff_t>(e) + 1, entries_.end());
      return entries_.back().pattern;
    }
    return nullptr;
  }

  void Keep(const Csc& p, const Csc& a, const std::vector<unsigned char>& nonnegative,
            std::shared_ptr<const KktPattern> pattern) {
    Entry entry{p.rows, p.cols, a.rows, a.cols, p.col_ptr, p.row_idx, a.col_ptr, a.row_idx, nonnegative,
                std::move(pattern), 0};
    entry.bytes = Bytes(entry.p_col_ptr) + Bytes(entry.p_row_idx) + Bytes(entry.a_col_ptr) +
                  Bytes(entry.a_row_idx) + Bytes(entry.nonnegative) + PatternBytes(*entry.pattern);
    if (entry.bytes > kCachedBytes) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Solvers created at once on several threads may each have built the
    // pattern; it is kept once.
    for (const Entry& kept : entries_) {
      if (Matches(kept, p, a, nonnegative)) return;
    }
    entries_.push_back(std::move(entry));
    std::size_t total = 0;
    for (const Entry& kept : entries_) total += kept.bytes;
    while (entries_.size() > kCachedPatterns || total > kCachedBytes) {
      total -= entries_.front().bytes;
      entries_.erase(entries_.begin());
    }
  }

 private:
  // fork() copies only the thread that calls it, so a lock that another
  // thread held at that moment would stay held in the child for good. The
  // lock is taken around every fork and released on both sides: the child
  // inherits the entries whole and the lock free.
  static void LockForFork() { instance_->mutex_.lock(); }
  static void UnlockAfterFork() { instance_->mutex_.unlock(); }

  struct Entry {
    std::int64_t p_rows;
    std::int64_t p_cols;
    std::int64_t a_rows;
    std::int64_t a_cols;
    std::vector<std::int64_t> p_col_ptr;
    std::vector<std::int64_t> p_row_idx;
    std::vector<std::int64_t> a_col_ptr;
    std::vector<std::int64_t> a_row_idx;
    std::vector<unsigned char> nonnegative;
    std::shared_ptr<const KktPattern> pattern;
    std::size_t bytes;
  };

  static bool Matches(const Entry& e, const Csc& p, const Csc& a, const std::vector<unsigned char>& nonnegative) {
    return e.p_rows == p.rows && e.p_cols == p.cols && e.a_rows == a.rows && e.a_cols == a.cols &&
           e.p_col_ptr == p.col_ptr && e.a_col_ptr == a.col_ptr && e.p_row_idx == p.row_idx &&
           e.a_row_idx == a.row_idx && e.nonnegative == nonnegative;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;  // least recently used first

  static inline PatternCache* instance_ = nullptr;
};

}  // namespace

bool KktSystem::Analyse(const Csc& p, const Csc& a, const std::vector<unsigned char>& nonnegative_rows) {
  std::shared_ptr<const KktPattern> pattern = PatternCache::Instance().Find(p, a, nonnegative_rows);
  if (!pattern) {
    pattern = BuildPattern(p, a, nonnegative_rows);
    if (!pattern) return false;
    PatternCache::Instance().Keep(p, a, nonnegative_rows, pattern);
  }
  pattern_ = std::move(pattern);
  const KktPattern& k = *pattern_;
  const std::size_t entries = static_cast<std::size_t>(k.col_ptr[k.size]);
  bound_value_.assign(k.bound_row.size(), 0.0);
  bound_denominator_.assign(k.bound_row.size(), 1.0);
  values_.assign(entries, 0.0);
  factor_values_.assign(entries, 0.0);
  p_diag_.assign(k.n, 0.0);
  rhs_.assign(k.size, 0.0);
  x_.assign(k.size, 0.0);
  residual_.assign(k.size, 0.0);
  correction_.assign(k.size, 0.0);
  candidate_.assign(k.size, 0.0);
  ldl_.Attach(k.ldl);
  return true;
}

void KktSystem::SetMatrices(const Csc& p, const Csc& a) {
  const KktPattern& pattern = *pattern_;
  std::fill(values_.begin(), values_.end(), 0.0);
  std::fill(p_diag_.begin(), p_diag_.end(), 0.0);
  for (std::int64_t j = 0; j < pattern.n; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      values_[pattern.p_map[k]] += p.values[k];
      if (p.row_idx[k] == j) p_diag_[j] += p.values[k];
    }
  }
  for (std::int64_t k = 0; k < a.nnz(); ++k) {
    if (pattern.a_map[k] >= 0) values_[pattern.a_map[k]] = a.values[k];
  }
  for (std::size_t t = 0; t < pattern.bound_row.size(); ++t) bound_value_[t] = a.values[pattern.bound_entry[t]];
}

bool KktSystem::Factorise(const std::vector<double>& h, double shift_x, double shift_z, const Settings& settings) {
  const KktPattern& pattern = *pattern_;
  for (std::int64_t j = 0; j < pattern.n; ++j) values_[pattern.diag_map[j]] = p_diag_[j];
  for (std::size_t k = 0; k < pattern.kept_row.size(); ++k) values_[pattern.diag_map[pattern.n + k]] = -h[pattern.kept_row[k]];
  factor_values_ = values_;
  for (std::int64_t j = 0; j < pattern.size; ++j) factor_values_[pattern.diag_map[j]] += j < pattern.n ? shift_x : -shift_z;
  for (std::size_t t = 0; t < pattern.bound_row.size(); ++t) {
    const double a = bound_value_[t];
    // h_i = s_i / z_i is positive; should it underflow, the row keeps the
    // constraints' shift as its pivot would have.
    const double scaling = h[pattern.bound_row[t]];
    const double denominator = scaling > 0.0 && std::isfinite(scaling) ? scaling : std::max(shift_z, 1e-300);
    bound_denominator_[t] = denominator;
    const std::int64_t slot = pattern.diag_map[pattern.bound_col[t]];
    // The shift stays out of the folded term: a factor whose bound term
    // differed from the solved system's would make the refinement diverge
    // wherever h_i is far below the shift.
    values_[slot] += a * a / denominator;
    factor_values_[slot] += a * a / denominator;
  }
  return ldl_.Factorise(factor_values_, pattern.signs, settings.dynamic_regularization_enable,
                        settings.dynamic_regularization_eps, settings.dynamic_regularization_delta);
}

void KktSystem::MultiplyReduced(const double* v, double* y) const {
  const KktPattern& pattern = *pattern_;
  // Column j adds to y[i] only for i <= j, so y[j] is first touched by its
  // own column, which starts it (as 0 + sum, the same as a zeroed entry).
  for (std::int64_t j = 0; j < pattern.size; ++j) {
    const double vj = v[j];
    double sum = 0.0;
    for (std::int64_t k = pattern.col_ptr[j]; k < pattern.col_ptr[j + 1]; ++k) {
      const std::int64_t i = pattern.row_idx[k];
      const double value = values_[k];
      if (i == j) {
        sum += value * vj;
      } else {
        y[i] += value * vj;
        sum += value * v[i];
      }
    }
    y[j] = 0.0 + sum;
  }
}

bool KktSystem::Solve(std::vector<double>& full, const Settings& settings, double tolerance_floor,
                      double tolerance_cap) {
  const KktPattern& pattern = *pattern_;
  // The reduced right-hand side: each bound row folds into its variable.
  std::copy(full.begin(), full.begin() + pattern.n, rhs_.begin());
  for (std::size_t k = 0; k < pattern.kept_row.size(); ++k) rhs_[pattern.n + k] = full[pattern.n + pattern.kept_row[k]];
  for (std::size_t t = 0; t < pattern.bound_row.size(); ++t) {
    rhs_[pattern.bound_col[t]] += bound_value_[t] * full[pattern.n + pattern.bound_row[t]] / bound_denominator_[t];
  }
  ldl_.Solve(rhs_.data(), x_.data());
  if (settings.iterative_refinement_enable) {
    const double rhs_norm = InfNorm(rhs_);
    const double settings_tolerance =
        settings.iterative_refinement_abstol + settings.iterative_refinement_reltol * rhs_norm;
    const double tolerance = std::max(tolerance_floor, std::min(tolerance_cap, settings_tolerance));
    auto residual_of = [&](const std::vector<double>& v) {
      MultiplyReduced(v.data(), residual_.data());
      return SubtractFromAndNorm(rhs_.data(), residual_.data(), static_cast<std::size_t>(pattern.size));
    };
    double error = residual_of(x_);
    for (std::uint32_t iteration = 0; iteration < settings.iterative_refinement_max_iter; ++iteration) {
      if (!(error > tolerance)) break;
      // The residual is recomputed below, so it is solved for in place.
      correction_.swap(residual_);
      ldl_.Solve(correction_.data());
      for (std::int64_t k = 0; k < pattern.size; ++k) candidate_[k] = x_[k] + correction_[k];
      const double previous = error;
      error = residual_of(candidate_);
      const double ratio = previous / error;
      if (!(ratio >= settings.iterative_refinement_stop_ratio)) {
        if (ratio > 1.0 && InfNorm(correction_) <= kMarginalCorrection * InfNorm(x_)) x_.swap(candidate_);
        break;
      }
      x_.swap(candidate_);
    }
    // The shortfall is judged against the unscaled tolerance: it measures how
    // far the refinement can get on this matrix at all, whatever was asked.
    const double judged = std::max(tolerance_floor, settings_tolerance);
    if (judged > 0.0) shortfall_ = std::max(shortfall_, error / judged);
  }
  std::copy(x_.begin(), x_.begin() + pattern.n, full.begin());
  for (std::size_t k = 0; k < pattern.kept_row.size(); ++k) full[pattern.n + pattern.kept_row[k]] = x_[pattern.n + k];
  for (std::size_t t = 0; t < pattern.bound_row.size(); ++t) {
    const std::int64_t row = pattern.n + pattern.bound_row[t];
    full[row] = (bound_value_[t] * x_[pattern.bound_col[t]] - full[row]) / bound_denominator_[t];
  }
  return AllFinite(full);
}

}  // namespace vantrel::conisol
