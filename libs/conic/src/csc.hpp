#pragma once

// Compressed-sparse-column storage with 64-bit indices and the few sparse
// products the solver needs.

#include <cstdint>
#include <vector>

namespace vantrel::conisol {

struct Csc {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<std::int64_t> col_ptr;  // cols + 1 entries
  std::vector<std::int64_t> row_idx;
  std::vector<double> values;

  std::int64_t nnz() const { return col_ptr.empty() ? 0 : col_ptr.back(); }
};

// y = M x (or y += M x when accumulate is set).
void MultiplyCsc(const Csc& m, const double* x, double* y, bool accumulate);
// y = M' x (or y += M' x).
void MultiplyCscTransposed(const Csc& m, const double* x, double* y, bool accumulate);
// y = S x for the symmetric S whose upper triangle m stores (or y += S x).
void MultiplySymmetricUpper(const Csc& m, const double* x, double* y, bool accumulate);
// The same products of the entries' magnitudes with |x|: y = |M| |x|,
// |M|' |x| and |S| |x|, the sizes of the terms each entry of the products
// above sums.
void MultiplyCscMagnitudes(const Csc& m, const double* x, double* y);
void MultiplyCscTransposedMagnitudes(const Csc& m, const double* x, double* y);
void MultiplySymmetricUpperMagnitudes(const Csc& m, const double* x, double* y);

}  // namespace vantrel::conisol
