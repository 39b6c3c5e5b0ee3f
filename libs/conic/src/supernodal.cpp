#include "supernodal.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTREL_CONIC_AVX_KERNEL 1
#endif

namespace vantrel::conisol {

namespace {

// Rows per tile and columns per pass of the dense update kernel: a tile of
// the target (rows x 4 columns) and the matching slice of each source column
// stay in the first-level cache while a block of pivots is applied.
constexpr std::int64_t kTileRows = 128;
constexpr std::int64_t kPanelBlock = 32;
// Pivots of a block factorised one by one before they update the block's
// later columns together, in the register-held kernel.
constexpr std::int64_t kPivotGroup = 4;
constexpr std::int64_t kUpdateColumns = 64;
// Pivots applied to a tile's entries while they are held in registers.
constexpr std::int64_t kUpdateDepth = 32;
// Columns up to which a chain of supernodes is merged into one.
constexpr std::int64_t kRelaxedWidth = 4;
// Columns up to which a descendant updates a supernode entry by entry,
// without the scratch block.
constexpr std::int64_t kDirectUpdateColumns = 4;
// Columns from which a supernode's solve gathers the entries below it.
constexpr std::int64_t kGatherColumns = 4;

#if defined(VANTREL_CONIC_AVX_KERNEL)
// The register-held update of LowerUpdate below on four-wide vectors, for
// processors that have them: the same products and differences in the same
// order (no fused multiply-add), so the same bits. Rows i .. up to i1 in
// groups of eight; returns the first row not updated.
__attribute__((target("avx"))) std::int64_t UpdateRowsWide(const double* a, std::int64_t lda,
                                                            const double* factors, std::int64_t depth, double* c0,
                                                            std::int64_t ldc, std::int64_t i, std::int64_t i1) {
  double* c1 = c0 + ldc;
  double* c2 = c0 + 2 * ldc;
  double* c3 = c0 + 3 * ldc;
  for (; i + 8 <= i1; i += 8) {
    __m256d x00 = _mm256_loadu_pd(c0 + i), x01 = _mm256_loadu_pd(c0 + i + 4);
    __m256d x10 = _mm256_loadu_pd(c1 + i), x11 = _mm256_loadu_pd(c1 + i + 4);
    __m256d x20 = _mm256_loadu_pd(c2 + i), x21 = _mm256_loadu_pd(c2 + i + 4);
    __m256d x30 = _mm256_loadu_pd(c3 + i), x31 = _mm256_loadu_pd(c3 + i + 4);
    for (std::int64_t k = 0; k < depth; ++k) {
      const double* ak = a + k * lda + i;
      const double* f = factors + 4 * k;
      const __m256d v0 = _mm256_loadu_pd(ak);
      const __m256d v1 = _mm256_loadu_pd(ak + 4);
      __m256d fj = _mm256_broadcast_sd(f);
      x00 = _mm256_sub_pd(x00, _mm256_mul_pd(v0, fj));
      x01 = _mm256_sub_pd(x01, _mm256_mul_pd(v1, fj));
      fj = _mm256_broadcast_sd(f + 1);
      x10 = _mm256_sub_pd(x10, _mm256_mul_pd(v0, fj));
      x11 = _mm256_sub_pd(x11, _mm256_mul_pd(v1, fj));
      fj = _mm256_broadcast_sd(f + 2);
      x20 = _mm256_sub_pd(x20, _mm256_mul_pd(v0, fj));
      x21 = _mm256_sub_pd(x21, _mm256_mul_pd(v1, fj));
      fj = _mm256_broadcast_sd(f + 3);
      x30 = _mm256_sub_pd(x30, _mm256_mul_pd(v0, fj));
      x31 = _mm256_sub_pd(x31, _mm256_mul_pd(v1, fj));
    }
    _mm256_storeu_pd(c0 + i, x00);
    _mm256_storeu_pd(c0 + i + 4, x01);
    _mm256_storeu_pd(c1 + i, x10);
    _mm256_storeu_pd(c1 + i + 4, x11);
    _mm256_storeu_pd(c2 + i, x20);
    _mm256_storeu_pd(c2 + i + 4, x21);
    _mm256_storeu_pd(c3 + i, x30);
    _mm256_storeu_pd(c3 + i + 4, x31);
  }
  return i;
}

bool HasWideVectors() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
#endif

// c(i, t) -= sum_k a(i, k) d(k) a(t, k) for t < ncols and t <= i < m: the
// lower trapezoid of the symmetric update by the columns of a, with a and c
// column-major (leading dimensions lda, ldc). The target columns are the
// first ncols rows of a. Entries of c just above the diagonal within a
// four-column group are written too; callers never read them.
void LowerUpdate(const double* a, std::int64_t lda, const double* d, std::int64_t kcount, std::int64_t m,
                 std::int64_t ncols, double* c, std::int64_t ldc) {
  double factors[4 * kUpdateDepth];
  for (std::int64_t t0 = 0; t0 < ncols; t0 += 4) {
    const std::int64_t width = std::min<std::int64_t>(4, ncols - t0);
    double* c0 = c + t0 * ldc;
    double* c1 = width > 1 ? c0 + ldc : c0;
    double* c2 = width > 2 ? c0 + 2 * ldc : c0;
    double* c3 = width > 3 ? c0 + 3 * ldc : c0;
    for (std::int64_t i0 = t0; i0 < m; i0 += kTileRows) {
      const std::int64_t i1 = std::min(m, i0 + kTileRows);
      if (width == 4) {
        // Four target columns at a time, their entries held in registers
        // across a block of pivots: each entry still receives the pivots'
        // products one by one in pivot order, so the result is the same to
        // the last bit as updating it in memory pivot by pivot.
        for (std::int64_t k0 = 0; k0 < kcount; k0 += kUpdateDepth) {
          const std::int64_t k1 = std::min(kcount, k0 + kUpdateDepth);
          for (std::int64_t k = k0; k < k1; ++k) {
            const double* ak = a + k * lda;
            for (std::int64_t j = 0; j < 4; ++j) factors[4 * (k - k0) + j] = d[k] * ak[t0 + j];
          }
          std::int64_t i = i0;
#if defined(VANTREL_CONIC_AVX_KERNEL)
          if (HasWideVectors()) i = UpdateRowsWide(a + k0 * lda, lda, factors, k1 - k0, c0, ldc, i, i1);
#endif
#if defined(__SSE2__)
          for (; i + 4 <= i1; i += 4) {
            __m128d x00 = _mm_loadu_pd(c0 + i), x01 = _mm_loadu_pd(c0 + i + 2);
            __m128d x10 = _mm_loadu_pd(c1 + i), x11 = _mm_loadu_pd(c1 + i + 2);
            __m128d x20 = _mm_loadu_pd(c2 + i), x21 = _mm_loadu_pd(c2 + i + 2);
            __m128d x30 = _mm_loadu_pd(c3 + i), x31 = _mm_loadu_pd(c3 + i + 2);
            for (std::int64_t k = k0; k < k1; ++k) {
              const double* ak = a + k * lda + i;
              const double* f = factors + 4 * (k - k0);
              const __m128d v0 = _mm_loadu_pd(ak);
              const __m128d v1 = _mm_loadu_pd(ak + 2);
              __m128d fj = _mm_set1_pd(f[0]);
              x00 = _mm_sub_pd(x00, _mm_mul_pd(v0, fj));
              x01 = _mm_sub_pd(x01, _mm_mul_pd(v1, fj));
              fj = _mm_set1_pd(f[1]);
              x10 = _mm_sub_pd(x10, _mm_mul_pd(v0, fj));
              x11 = _mm_sub_pd(x11, _mm_mul_pd(v1, fj));
              fj = _mm_set1_pd(f[2]);
              x20 = _mm_sub_pd(x20, _mm_mul_pd(v0, fj));
              x21 = _mm_sub_pd(x21, _mm_mul_pd(v1, fj));
              fj = _mm_set1_pd(f[3]);
              x30 = _mm_sub_pd(x30, _mm_mul_pd(v0, fj));
              x31 = _mm_sub_pd(x31, _mm_mul_pd(v1, fj));
            }
            _mm_storeu_pd(c0 + i, x00);
            _mm_storeu_pd(c0 + i + 2, x01);
            _mm_storeu_pd(c1 + i, x10);
            _mm_storeu_pd(c1 + i + 2, x11);
            _mm_storeu_pd(c2 + i, x20);
            _mm_storeu_pd(c2 + i + 2, x21);
            _mm_storeu_pd(c3 + i, x30);
            _mm_storeu_pd(c3 + i + 2, x31);
          }
#endif
          for (; i < i1; ++i) {
            double x0 = c0[i], x1 = c1[i], x2 = c2[i], x3 = c3[i];
            for (std::int64_t k = k0; k < k1; ++k) {
              const double v = a[k * lda + i];
              const double* f = factors + 4 * (k - k0);
              x0 -= v * f[0];
              x1 -= v * f[1];
              x2 -= v * f[2];
              x3 -= v * f[3];
            }
            c0[i] = x0;
            c1[i] = x1;
            c2[i] = x2;
            c3[i] = x3;
          }
        }
        continue;
      }
      for (std::int64_t k = 0; k < kcount; ++k) {
        const double* ak = a + k * lda;
        const double f0 = d[k] * ak[t0];
        const double f1 = width > 1 ? d[k] * ak[t0 + 1] : 0.0;
        const double f2 = width > 2 ? d[k] * ak[t0 + 2] : 0.0;
        for (std::int64_t i = i0; i < i1; ++i) {
          const double v = ak[i];
          c0[i] -= v * f0;
          if (width > 1) c1[i] -= v * f1;
          if (width > 2) c2[i] -= v * f2;
        }
      }
    }
  }
}

// The backward solve's reductions of a column against the solution below its
// supernode: four interleaved partial sums, added pairwise at the end, so that
// the additions do not wait on each other one after another (a fixed order,
// the same on every machine).
double Dot(const double* a, const double* b, std::int64_t count) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < count; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Dot for each of Width columns (a column after column, rows apart) with b
// read at the given positions of x, once for all of them.
template <int Width>
void GatheredDots(const double* a, std::int64_t rows, const double* x, const std::int64_t* at, std::int64_t count,
                  double* dot) {
  double s[Width][4] = {};
  std::int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const double b0 = x[at[i]], b1 = x[at[i + 1]], b2 = x[at[i + 2]], b3 = x[at[i + 3]];
    for (int k = 0; k < Width; ++k) {
      const double* column = a + k * rows;
      s[k][0] += column[i] * b0;
      s[k][1] += column[i + 1] * b1;
      s[k][2] += column[i + 2] * b2;
      s[k][3] += column[i + 3] * b3;
    }
  }
  for (; i < count; ++i) {
    const double b = x[at[i]];
    for (int k = 0; k < Width; ++k) s[k][0] += a[k * rows + i] * b;
  }
  for (int k = 0; k < Width; ++k) dot[k] = (s[k][0] + s[k][1]) + (s[k][2] + s[k][3]);
}

// x at the given positions less the products of Width columns with their
// factors, each entry read and written once and the products subtracted in
// column order.
template <int Width>
void ScatterUpdate(const double* const* column, const double* factor, double* x, const std::int64_t* at,
                   std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    double value = x[at[i]];
    for (int k = 0; k < Width; ++k) value -= column[k][i] * factor[k];
    x[at[i]] = value;
  }
}

// The update of ApplyUpdate by a descendant of Cols columns (its panel of
// rows rows), entry by entry: w formed in a register from 0 with the
// products in pivot order, then added to the target entry.
template <int Cols>
void DirectUpdate(const double* panel, std::int64_t rows, const double* d, std::int64_t first_row,
                  std::int64_t last_row, const std::int64_t* relative, const std::int64_t* row_of,
                  std::int64_t to_first, std::int64_t to_rows, double* target) {
  for (std::int64_t t = first_row; t < last_row; ++t) {
    double factor[Cols];
    for (int k = 0; k < Cols; ++k) factor[k] = d[k] * panel[k * rows + t];
    double* target_column = target + (row_of[t] - to_first) * to_rows;
    for (std::int64_t i = t; i < rows; ++i) {
      double w = 0.0;
      for (int k = 0; k < Cols; ++k) w -= panel[k * rows + i] * factor[k];
      target_column[relative[i]] += w;
    }
  }
}

}  // namespace

SupernodalStructure SupernodalStructure::Build(std::int64_t n, const std::vector<std::int64_t>& lower_ptr,
                                               const std::vector<std::int64_t>& lower_idx,
                                               const std::vector<std::int64_t>& etree,
                                               const std::vector<std::int64_t>& col_count) {
  SupernodalStructure st;
  st.n = n;
  // Fundamental supernodes: column j joins column j - 1 when it is its parent
  // and the structures agree below (then struct(j - 1) = {j} + struct(j)).
  std::vector<std::int64_t> fundamental;
  for (std::int64_t j = 0; j < n; ++j) {
    const bool joins = j > 0 && etree[j - 1] == j && col_count[j - 1] == col_count[j] + 1;
    if (!joins) fundamental.push_back(j);
  }
  fundamental.push_back(n);
  // Relaxed supernodes: a run of supernodes each holding the parent of the
  // one before is merged up to kRelaxedWidth columns. Its columns then form
  // one chain, so its rows are its own columns and the structure of its last
  // fundamental part; the entries that structure adds to the earlier columns
  // are explicit zeros, which stay zero. On factors of many small supernodes
  // (elimination orders that fan out into short chains) the per-supernode
  // work of the updates costs more than these few zeros; wider merges would
  // add zeros that every solve streams again.
  std::vector<std::int64_t>& super_start = st.super_start;
  for (std::size_t f = 0; f + 1 < fundamental.size(); ++f) {
    const std::int64_t first = fundamental[f];
    const bool merge =
        f > 0 && etree[first - 1] == first && fundamental[f + 1] - super_start.back() <= kRelaxedWidth;
    if (!merge) super_start.push_back(first);
  }
  super_start.push_back(n);
  const std::int64_t supers = st.supernode_count();
  st.super_of.assign(n, 0);
  for (std::int64_t s = 0; s < supers; ++s) {
    std::fill(st.super_of.begin() + super_start[s], st.super_of.begin() + super_start[s + 1], s);
  }

  // Row structure of each supernode: its own columns, then the rows below it
  // from the matrix and from its children, which come earlier.
  std::vector<std::vector<std::int64_t>> children(supers);
  for (std::int64_t s = 0; s < supers; ++s) {
    const std::int64_t last = super_start[s + 1] - 1;
    if (etree[last] >= 0) children[st.super_of[etree[last]]].push_back(s);
  }
  std::vector<std::int64_t>& row_ptr = st.row_ptr;
  std::vector<std::int64_t>& rows_of = st.rows;
  row_ptr.assign(supers + 1, 0);
  std::vector<std::int64_t> marker(n, -1);
  std::vector<std::int64_t> below;
  for (std::int64_t s = 0; s < supers; ++s) {
    const std::int64_t first = super_start[s];
    const std::int64_t end = super_start[s + 1];
    below.clear();
    for (std::int64_t j = first; j < end; ++j) {
      for (std::int64_t k = lower_ptr[j]; k < lower_ptr[j + 1]; ++k) {
        const std::int64_t row = lower_idx[k];
        if (row >= end && marker[row] != s) {
          marker[row] = s;
          below.push_back(row);
        }
      }
    }
    for (const std::int64_t child : children[s]) {
      const std::int64_t child_cols = super_start[child + 1] - super_start[child];
      for (std::int64_t k = row_ptr[child] + child_cols; k < row_ptr[child + 1]; ++k) {
        const std::int64_t row = rows_of[k];
        if (row >= end && marker[row] != s) {
          marker[row] = s;
          below.push_back(row);
        }
      }
    }
    std::sort(below.begin(), below.end());
    for (std::int64_t j = first; j < end; ++j) rows_of.push_back(j);
    rows_of.insert(rows_of.end(), below.begin(), below.end());
    row_ptr[s + 1] = static_cast<std::int64_t>(rows_of.size());
  }
  // Shared by every solver of the pattern for as long as it is cached: held
  // at its size.
  rows_of.shrink_to_fit();

  // Panels and the slot of each input entry.
  st.value_ptr.assign(supers + 1, 0);
  for (std::int64_t s = 0; s < supers; ++s) {
    const std::int64_t cols = super_start[s + 1] - super_start[s];
    const std::int64_t rows = row_ptr[s + 1] - row_ptr[s];
    st.value_ptr[s + 1] = st.value_ptr[s] + rows * cols;
    st.factor_nnz += cols * (cols - 1) / 2 + (rows - cols) * cols;
    st.widest = std::max(st.widest, rows);
  }
  st.entry_ptr.assign(supers + 1, 0);
  for (std::int64_t s = 0; s <= supers; ++s) st.entry_ptr[s] = lower_ptr[super_start[s]];
  std::vector<std::int64_t> local_row(n, -1);
  st.entry_slot.assign(lower_idx.size(), 0);
  for (std::int64_t s = 0; s < supers; ++s) {
    const std::int64_t first = super_start[s];
    const std::int64_t rows = row_ptr[s + 1] - row_ptr[s];
    for (std::int64_t r = 0; r < rows; ++r) local_row[rows_of[row_ptr[s] + r]] = r;
    for (std::int64_t j = first; j < super_start[s + 1]; ++j) {
      for (std::int64_t k = lower_ptr[j]; k < lower_ptr[j + 1]; ++k) {
        st.entry_slot[k] = st.value_ptr[s] + (j - first) * rows + local_row[lower_idx[k]];
      }
    }
  }
  return st;
}

void SupernodalLdl::Attach(const SupernodalStructure& structure) {
  structure_ = &structure;
  const std::int64_t supers = structure.supernode_count();
  const std::int64_t widest = structure.widest;
  regularised_pivots_ = 0;
  panels_.assign(structure.value_ptr[supers], 0.0);
  d_.assign(structure.n, 0.0);
  d_inv_.assign(structure.n, 0.0);
  head_.assign(supers, -1);
  next_.assign(supers, -1);
  next_row_.assign(supers, 0);
  local_row_.assign(structure.n, -1);
  update_.assign(widest * kUpdateColumns, 0.0);
  gathered_.assign(widest, 0.0);
  relative_.assign(widest, 0);
}

// Subtracts the contribution of descendant `from` to supernode `to`:
// for the rows R1 of `from` that are columns of `to` and all rows R2 below
// them, L(R2, :) D L(R1, :)' lands on the matching rows and columns of the
// panel of `to`.
void SupernodalLdl::ApplyUpdate(std::int64_t from, std::int64_t to, std::int64_t first_row) {
  const SupernodalStructure& st = *structure_;
  const std::int64_t from_cols = st.super_start[from + 1] - st.super_start[from];
  const std::int64_t from_rows = st.row_ptr[from + 1] - st.row_ptr[from];
  const std::int64_t* rows = st.rows.data() + st.row_ptr[from];
  const double* panel = panels_.data() + st.value_ptr[from];
  const double* d = d_.data() + st.super_start[from];
  const std::int64_t to_end = st.super_start[to + 1];
  const std::int64_t to_first = st.super_start[to];
  const std::int64_t to_rows = st.row_ptr[to + 1] - st.row_ptr[to];
  double* target = panels_.data() + st.value_ptr[to];
  std::int64_t last_row = first_row;
  while (last_row < from_rows && rows[last_row] < to_end) ++last_row;
  // The target row of each row of the descendant, looked up once.
  std::int64_t* relative = relative_.data();
  for (std::int64_t i = first_row; i < from_rows; ++i) relative[i] = local_row_[rows[i]];
  // A narrow descendant forms each entry of w = -L(R2, :) D L(R1, :)' in a
  // register (from 0, the products in pivot order, as the kernel below does)
  // and adds it to the target at once: for a few columns the scratch block's
  // filling and second pass cost more than the products.
  if (from_cols <= kDirectUpdateColumns) {
    auto update = [&](auto cols) {
      DirectUpdate<decltype(cols)::value>(panel, from_rows, d, first_row, last_row, relative, rows, to_first,
                                          to_rows, target);
    };
    if (from_cols == 1) {
      update(std::integral_constant<int, 1>());
    } else if (from_cols == 2) {
      update(std::integral_constant<int, 2>());
    } else if (from_cols == 3) {
      update(std::integral_constant<int, 3>());
    } else {
      update(std::integral_constant<int, 4>());
    }
    return;
  }
  // In groups of columns: w = -L(R2, :) D L(R1, :)' into scratch, then added
  // to the target's entries on or below its diagonal.
  for (std::int64_t j0 = first_row; j0 < last_row; j0 += kUpdateColumns) {
    const std::int64_t width = std::min(kUpdateColumns, last_row - j0);
    const std::int64_t height = from_rows - j0;
    double* w = update_.data();
    std::fill(w, w + height * width, 0.0);
    LowerUpdate(panel + j0, from_rows, d, from_cols, height, width, w, height);
    for (std::int64_t t = 0; t < width; ++t) {
      double* target_column = target + (rows[j0 + t] - to_first) * to_rows;
      const double* w_column = w + t * height;
      const std::int64_t* target_row = relative + j0;
      for (std::int64_t i = t; i < height; ++i) target_column[target_row[i]] += w_column[i];
    }
  }
}

// Dense LDL' of the panel's diagonal block and the matching columns below:
// right-looking within the panel, one pivot at a time.
bool SupernodalLdl::FactorPanel(std::int64_t super, const std::vector<signed char>& signs, bool dynamic_regularisation,
                                double eps, double delta) {
  const SupernodalStructure& st = *structure_;
  const std::int64_t first = st.super_start[super];
  const std::int64_t cols = st.super_start[super + 1] - first;
  const std::int64_t rows = st.row_ptr[super + 1] - st.row_ptr[super];
  double* panel = panels_.data() + st.value_ptr[super];
  for (std::int64_t k0 = 0; k0 < cols; k0 += kPanelBlock) {
    const std::int64_t k1 = std::min(cols, k0 + kPanelBlock);
    // Pivots of the block, updating only the block's own columns: four at a
    // time one by one, each four then the block's later columns at once.
    for (std::int64_t q0 = k0; q0 < k1; q0 += kPivotGroup) {
      const std::int64_t q1 = std::min(k1, q0 + kPivotGroup);
      for (std::int64_t k = q0; k < q1; ++k) {
        double* column = panel + k * rows;
        double pivot = column[k];
        const signed char sign = signs[first + k];
        if (dynamic_regularisation && sign * pivot <= eps) {
          pivot = sign * delta;
          ++regularised_pivots_;
        }
        if (pivot == 0.0 || !std::isfinite(pivot)) return false;
        d_[first + k] = pivot;
        const double inverse = 1.0 / pivot;
        d_inv_[first + k] = inverse;
        for (std::int64_t i = k + 1; i < rows; ++i) column[i] *= inverse;
        for (std::int64_t c = k + 1; c < q1; ++c) {
          const double coefficient = column[c] * pivot;
          if (coefficient == 0.0) continue;
          double* updated = panel + c * rows;
          for (std::int64_t i = c; i < rows; ++i) updated[i] -= column[i] * coefficient;
        }
      }
      if (q1 < k1) {
        LowerUpdate(panel + q0 * rows + q1, rows, d_.data() + first + q0, q1 - q0, rows - q1, k1 - q1,
                    panel + q1 * rows + q1, rows);
      }
    }
    // The block's columns update every later column of the panel at once.
    if (k1 < cols) {
      LowerUpdate(panel + k0 * rows + k1, rows, d_.data() + first + k0, k1 - k0, rows - k1, cols - k1,
                  panel + k1 * rows + k1, rows);
    }
  }
  return true;
}

bool SupernodalLdl::Factorise(const std::vector<double>& values, const std::vector<signed char>& signs,
                              bool dynamic_regularisation, double eps, double delta) {
  const SupernodalStructure& st = *structure_;
  const std::int64_t supers = st.supernode_count();
  std::fill(head_.begin(), head_.end(), -1);
  regularised_pivots_ = 0;
  for (std::int64_t s = 0; s < supers; ++s) {
    // The panel takes its entries of the matrix just before its updates, while
    // they are still in cache; no panel is touched before its turn.
    std::fill(panels_.begin() + st.value_ptr[s], panels_.begin() + st.value_ptr[s + 1], 0.0);
    for (std::int64_t k = st.entry_ptr[s]; k < st.entry_ptr[s + 1]; ++k) panels_[st.entry_slot[k]] += values[k];
    const std::int64_t rows = st.row_ptr[s + 1] - st.row_ptr[s];
    for (std::int64_t r = 0; r < rows; ++r) local_row_[st.rows[st.row_ptr[s] + r]] = r;
    // Every descendant whose next row falls in this supernode updates it,
    // then waits for the supernode of its next row below.
    std::int64_t from = head_[s];
    head_[s] = -1;
    while (from != -1) {
      const std::int64_t following = next_[from];
      ApplyUpdate(from, s, next_row_[from]);
      const std::int64_t from_rows = st.row_ptr[from + 1] - st.row_ptr[from];
      const std::int64_t* from_row = st.rows.data() + st.row_ptr[from];
      std::int64_t position = next_row_[from];
      while (position < from_rows && from_row[position] < st.super_start[s + 1]) ++position;
      next_row_[from] = position;
      if (position < from_rows) {
        const std::int64_t target = st.super_of[from_row[position]];
        next_[from] = head_[target];
        head_[target] = from;
      }
      from = following;
    }
    if (!FactorPanel(s, signs, dynamic_regularisation, eps, delta)) return false;
    const std::int64_t cols = st.super_start[s + 1] - st.super_start[s];
    next_row_[s] = cols;
    if (cols < rows) {
      const std::int64_t target = st.super_of[st.rows[st.row_ptr[s] + cols]];
      next_[s] = head_[target];
      head_[target] = s;
    }
  }
  return true;
}

void SupernodalLdl::Solve(double* x) const {
  const SupernodalStructure& st = *structure_;
  const std::int64_t supers = st.supernode_count();
  // A supernode of several columns gathers the entries of x at its rows
  // below its own columns into a contiguous block while it works on them,
  // so that its columns update (and, backwards, are reduced against) them
  // with unit-stride loops; a narrow one works in place, where the gather
  // would cost more than it saves. Either way each entry receives the same
  // products in the same order.
  double* below = gathered_.data();
  // Supernode s: its own columns, the rows below them, its panel and its own
  // entries of x.
  struct Block {
    std::int64_t cols, rows, height;
    const std::int64_t* row;
    const double* panel;
    double* own;
  };
  const auto block_of = [&](std::int64_t s) {
    const std::int64_t first = st.super_start[s];
    const std::int64_t cols = st.super_start[s + 1] - first;
    const std::int64_t rows = st.row_ptr[s + 1] - st.row_ptr[s];
    return Block{cols, rows, rows - cols, st.rows.data() + st.row_ptr[s], panels_.data() + st.value_ptr[s],
                 x + first};
  };
  for (std::int64_t s = 0; s < supers; ++s) {
    const auto [cols, rows, height, row, panel, own] = block_of(s);
    if (cols < kGatherColumns) {
      // The own columns first, then each entry below once, taking the
      // columns' products in column order.
      const double* factor_column[kGatherColumns];
      double factor[kGatherColumns];
      int used = 0;
      for (std::int64_t k = 0; k < cols; ++k) {
        const double xk = own[k];
        if (xk == 0.0) continue;
        const double* column = panel + k * rows;
        for (std::int64_t i = k + 1; i < cols; ++i) own[i] -= column[i] * xk;
        factor_column[used] = column + cols;
        factor[used++] = xk;
      }
      const std::int64_t* below_rows = row + cols;
      if (used == 1) {
        ScatterUpdate<1>(factor_column, factor, x, below_rows, height);
      } else if (used == 2) {
        ScatterUpdate<2>(factor_column, factor, x, below_rows, height);
      } else if (used == 3) {
        ScatterUpdate<3>(factor_column, factor, x, below_rows, height);
      }
      continue;
    }
    for (std::int64_t i = 0; i < height; ++i) below[i] = x[row[cols + i]];
    for (std::int64_t k = 0; k < cols; ++k) {
      const double xk = own[k];
      if (xk == 0.0) continue;
      const double* column = panel + k * rows;
      for (std::int64_t i = k + 1; i < cols; ++i) own[i] -= column[i] * xk;
      const double* column_below = column + cols;
      for (std::int64_t i = 0; i < height; ++i) below[i] -= column_below[i] * xk;
    }
    for (std::int64_t i = 0; i < height; ++i) x[row[cols + i]] = below[i];
  }
  for (std::int64_t j = 0; j < st.n; ++j) x[j] *= d_inv_[j];
  for (std::int64_t s = supers - 1; s >= 0; --s) {
    const auto [cols, rows, height, row, panel, own] = block_of(s);
    if (cols < kGatherColumns) {
      double dot[kGatherColumns];
      if (cols == 1) {
        GatheredDots<1>(panel + cols, rows, x, row + cols, height, dot);
      } else if (cols == 2) {
        GatheredDots<2>(panel + cols, rows, x, row + cols, height, dot);
      } else {
        GatheredDots<3>(panel + cols, rows, x, row + cols, height, dot);
      }
      for (std::int64_t k = cols - 1; k >= 0; --k) {
        const double* column = panel + k * rows;
        double sum = own[k];
        for (std::int64_t i = k + 1; i < cols; ++i) sum -= column[i] * own[i];
        own[k] = sum - dot[k];
      }
      continue;
    }
    for (std::int64_t i = 0; i < height; ++i) below[i] = x[row[cols + i]];
    for (std::int64_t k = cols - 1; k >= 0; --k) {
      const double* column = panel + k * rows;
      double sum = own[k];
      for (std::int64_t i = k + 1; i < cols; ++i) sum -= column[i] * own[i];
      own[k] = sum - Dot(column + cols, below, height);
    }
  }
}

}  // namespace vantrel::conisol
