#pragma once

// The supernodal form of the LDL' factorisation, for patterns whose factor
// holds dense blocks: columns with the same row structure below a nested
// diagonal block are grouped into supernodes and stored as dense column-major
// panels, so that the factorisation and the solves run on contiguous memory
// instead of one scattered entry at a time. Works in the permuted numbering
// of SparseLdl, on the lower triangle.

#include <cstdint>
#include <vector>

namespace vantrel::conisol {

// The structure of the supernodal factor of one pattern: the supernodes, the
// rows of each and the layout of their panels. It depends on the pattern
// alone and is never changed once built, so every factorisation of the
// pattern, on any thread, reads the same one.
struct SupernodalStructure {
  // lower_ptr / lower_idx: the permuted lower triangle (diagonal included,
  // any order within a column); etree and col_count (entries of each column
  // of L below the diagonal) from the symbolic analysis.
  static SupernodalStructure Build(std::int64_t n, const std::vector<std::int64_t>& lower_ptr,
                                   const std::vector<std::int64_t>& lower_idx, const std::vector<std::int64_t>& etree,
                                   const std::vector<std::int64_t>& col_count);

  std::int64_t supernode_count() const { return static_cast<std::int64_t>(super_start.size()) - 1; }

  std::int64_t n = 0;
  std::vector<std::int64_t> super_start;  // first column of each supernode, then n
  std::vector<std::int64_t> super_of;     // supernode of each column
  std::vector<std::int64_t> row_ptr;      // rows of supernode s: rows[row_ptr[s] .. row_ptr[s+1])
  std::vector<std::int64_t> rows;         // its own columns first, then the rows below, ascending
  std::vector<std::int64_t> value_ptr;    // panel of supernode s starts at value_ptr[s]
  std::vector<std::int64_t> entry_slot;   // entry of the lower triangle -> panel slot
  std::vector<std::int64_t> entry_ptr;    // entries of supernode s: entry_ptr[s] .. entry_ptr[s+1]
  std::int64_t factor_nnz = 0;
  std::int64_t widest = 0;  // rows of the tallest supernode
};

// The numbers of one supernodal factorisation: the panels, the pivots and the
// scratch of the factorisation and the solves, laid out by a structure that
// it reads but does not own.
class SupernodalLdl {
 public:
  // Sizes the numbers for the structure, which must outlive this factor's
  // use of it.
  void Attach(const SupernodalStructure& structure);

  // values: one per entry of the lower pattern, in its order; signs: the
  // expected pivot signs in the permuted numbering. A pivot whose signed
  // value is at most eps becomes sign * delta when dynamic regularisation is
  // on. Returns false on a zero or non-finite pivot.
  bool Factorise(const std::vector<double>& values, const std::vector<signed char>& signs, bool dynamic_regularisation,
                 double eps, double delta);

  // Solves L D L' x = b in place in the permuted numbering.
  void Solve(double* x) const;

  std::int64_t factor_nnz() const { return structure_ ? structure_->factor_nnz : 0; }
  std::int64_t regularised_pivots() const { return regularised_pivots_; }
  std::int64_t supernode_count() const { return structure_ ? structure_->supernode_count() : 0; }

 private:
  void ApplyUpdate(std::int64_t from, std::int64_t to, std::int64_t first_row);
  bool FactorPanel(std::int64_t super, const std::vector<signed char>& signs, bool dynamic_regularisation, double eps,
                   double delta);

  const SupernodalStructure* structure_ = nullptr;
  std::vector<double> panels_;
  std::vector<double> d_;
  std::vector<double> d_inv_;
  std::int64_t regularised_pivots_ = 0;
  // Factorisation scratch: descendant lists, their next row, the row map of
  // the supernode being assembled, the update block and a descendant's rows
  // in the supernode it updates.
  std::vector<std::int64_t> head_;
  std::vector<std::int64_t> next_;
  std::vector<std::int64_t> next_row_;
  std::vector<std::int64_t> local_row_;
  std::vector<double> update_;
  std::vector<std::int64_t> relative_;
  // Solve scratch: the entries of x at the rows below one supernode.
  mutable std::vector<double> gathered_;
};

}  // namespace vantrel::conisol
