/*
 * Factorises a banded matrix in place with partial pivoting and solves many right-hand sides
 * against it, all inside the band storage. The order of use is: fill entries through at(), call
 * Factorize() once, then call Solve() any number of times. Solve reads the multipliers that
 * Factorize leaves below the diagonal and the pivot row it records for each step.
 */
#include "banded_lu.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vantrel::trajectory_detail {

// Each row holds width_ slots, for example 2*2 + 2 + 1 = 7 when lower = upper = 2. The band is
// zero-filled, so an entry never set through at() counts as zero.
BandedLu::BandedLu(Eigen::Index size, int lower, int upper)
    : size_(size),
      lower_(lower),
      upper_(upper),
      width_(2 * static_cast<Eigen::Index>(lower) + upper + 1),
      band_(static_cast<std::size_t>(size * width_), 0.0),
      pivots_(static_cast<std::size_t>(size), 0) {}

void BandedLu::Factorize() {
  // A row swapped up from as far as `lower` rows below carries nonzeros out to column k + lower +
  // upper. With lower = upper = 2 that is column k + 4.
  const Eigen::Index reach = lower_ + upper_;  // rightmost column a pivot row can hold
  for (Eigen::Index k = 0; k < size_; ++k) {
    // Both bounds are clipped at the last row and column, so the final steps stay inside the
    // matrix.
    const Eigen::Index last_row = std::min(size_ - 1, k + lower_);
    const Eigen::Index last_column = std::min(size_ - 1, k + reach);
    Eigen::Index pivot_row = k;
    double largest = std::abs(entry(k, k));
    // The search covers only rows inside the band, because rows below k + lower hold zero in
    // column k.
    for (Eigen::Index i = k + 1; i <= last_row; ++i) {
      if (std::abs(entry(i, k)) > largest) {
        largest = std::abs(entry(i, k));
        pivot_row = i;
      }
    }
    // The pivot is recorded even when no swap happens, so Solve replays exactly the same sequence
    // of steps.
    pivots_[static_cast<std::size_t>(k)] = pivot_row;
    if (pivot_row != k) {
      // Only columns k onward are swapped. Multipliers stored by earlier steps stay where they
      // are, which is why Solve applies each swap just before that step's multipliers.
      for (Eigen::Index j = k; j <= last_column; ++j) {
        std::swap(at(k, j), at(pivot_row, j));
      }
    }
    // A zero pivot makes the multipliers below it inf or NaN, and these carry through into the
    // solution.
    const double pivot = entry(k, k);
    for (Eigen::Index i = k + 1; i <= last_row; ++i) {
      const double multiplier = entry(i, k) / pivot;
      // The multiplier is stored in the slot it has just eliminated, which is where Solve reads it
      // back.
      at(i, k) = multiplier;
      for (Eigen::Index j = k + 1; j <= last_column; ++j) {
        at(i, j) -= multiplier * entry(k, j);
      }
    }
  }
}

// rhs must have size_ rows. Because it is row-major, row(i) points at a contiguous run of
// `columns` values.
void BandedLu::Solve(util::timing::RowMajorMatrix& rhs) const {
  const Eigen::Index columns = rhs.cols();
  double* data = rhs.data();
  auto row = [&](Eigen::Index i) { return data + i * columns; };
  // L, applied in the order the eliminations ran, each behind its row swap.
  for (Eigen::Index k = 0; k < size_; ++k) {
    const Eigen::Index pivot_row = pivots_[static_cast<std::size_t>(k)];
    if (pivot_row != k) {
      // The whole right-hand-side row is swapped, just as the matrix rows were at step k.
      std::swap_ranges(row(k), row(k) + columns, row(pivot_row));
    }
    const Eigen::Index last_row = std::min(size_ - 1, k + lower_);
    for (Eigen::Index i = k + 1; i <= last_row; ++i) {
      const double multiplier = entry(i, k);
      double* target = row(i);
      const double* source = row(k);
      for (Eigen::Index c = 0; c < columns; ++c) {
        target[c] -= multiplier * source[c];
      }
    }
  }
  // U, by back substitution.
  const Eigen::Index reach = lower_ + upper_;
  // i is a signed index, so the loop runs down to row 0 and then stops.
  for (Eigen::Index i = size_ - 1; i >= 0; --i) {
    double* target = row(i);
    // Pivoting fill can extend U's row i out to i + lower + upper, so the substitution reads that
    // far.
    const Eigen::Index last_column = std::min(size_ - 1, i + reach);
    for (Eigen::Index j = i + 1; j <= last_column; ++j) {
      const double coefficient = entry(i, j);
      const double* source = row(j);
      for (Eigen::Index c = 0; c < columns; ++c) {
        target[c] -= coefficient * source[c];
      }
    }
    // A zero diagonal gives inf or NaN here rather than an error.
    const double diagonal = entry(i, i);
    for (Eigen::Index c = 0; c < columns; ++c) {
      target[c] /= diagonal;
    }
  }
}

}  // namespace vantrel::trajectory_detail
