#include "ldl.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vantrel::conisol {

namespace {

// Choice of the supernodal form, by the multiply-adds of the factorisation
// (the sum of squared column counts): in total and per column.
constexpr double kSupernodalMinFlops = 5e6;
constexpr double kSupernodalMinFlopsPerColumn = 500.0;

// Approximate minimum degree ordering of the symmetric pattern given by its
// upper triangle. Returns the elimination order (order[new] = old).
//
// The ordering reads the whole symmetric pattern, each column's rows in
// increasing order and the diagonal where the triangle holds it. Where every
// column of the triangle lists its rows strictly increasing, that pattern is
// the column's own rows followed by the rows of its row beyond the diagonal,
// written here in one counting pass; otherwise the transpose is added to the
// triangle as a sparse sum, which sorts and merges. Both give the ordering the
// same input.
template <typename Index>
std::vector<std::int64_t> MinimumDegreeOrder(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                                             const std::vector<Index>& row_idx) {
  std::vector<std::int64_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  if (n <= 1) return order;
  bool increasing = true;
  for (std::int64_t j = 0; j < n && increasing; ++j) {
    for (std::int64_t k = col_ptr[j] + 1; k < col_ptr[j + 1]; ++k) {
      if (row_idx[k] <= row_idx[k - 1]) {
        increasing = false;
        break;
      }
    }
  }
  // The ordering reads the pattern alone: its values are bytes that are never
  // written or read.
  using Pattern = Eigen::SparseMatrix<char, Eigen::ColMajor, int>;
  Pattern symmetric(static_cast<int>(n), static_cast<int>(n));
  if (increasing) {
    // Column j: its rows i <= j, then the columns k > j whose rows hold j.
    std::vector<int> beyond(static_cast<std::size_t>(n) + 1, 0);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        if (row_idx[k] < j) ++beyond[row_idx[k] + 1];
      }
    }
    const std::int64_t total = col_ptr[n] + std::accumulate(beyond.begin(), beyond.end(), std::int64_t{0});
    // The ordering extends the storage by its elbow room (a fifth of the
    // entries and two per column); taking it here spares it the copy.
    symmetric.resizeNonZeros(static_cast<Eigen::Index>(total + total / 5 + 2 * n));
    symmetric.resizeNonZeros(static_cast<Eigen::Index>(total));
    int* outer = symmetric.outerIndexPtr();
    int* inner = symmetric.innerIndexPtr();
    outer[0] = 0;
    for (std::int64_t j = 0; j < n; ++j) {
      outer[j + 1] = outer[j] + static_cast<int>(col_ptr[j + 1] - col_ptr[j]) + beyond[j + 1];
    }
    std::vector<int> next(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
      int slot = outer[j];
      for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) inner[slot++] = static_cast<int>(row_idx[k]);
      next[j] = slot;
    }
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        if (row_idx[k] < j) inner[next[row_idx[k]]++] = static_cast<int>(j);
      }
    }
  } else {
    Pattern upper(static_cast<int>(n), static_cast<int>(n));
    upper.resizeNonZeros(static_cast<Eigen::Index>(row_idx.size()));
    for (std::int64_t j = 0; j <= n; ++j) upper.outerIndexPtr()[j] = static_cast<int>(col_ptr[j]);
    for (std::size_t k = 0; k < row_idx.size(); ++k) {
      upper.innerIndexPtr()[k] = static_cast<int>(row_idx[k]);
      upper.valuePtr()[k] = 1;
    }
    Eigen::internal::ordering_helper_at_plus_a(upper, symmetric);
  }
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> permutation;
  Eigen::internal::minimum_degree_ordering(symmetric, permutation);
  if (permutation.size() != n) return order;
  for (std::int64_t k = 0; k < n; ++k) order[k] = permutation.indices()[k];
  return order;
}

// The independent parts of a pattern: the connected components of its graph,
// numbered by their smallest column.
struct Components {
  std::int64_t count = 0;
  std::vector<std::int64_t> of;  // component of each column
};

template <typename Index>
Components FindComponents(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                          const std::vector<Index>& row_idx) {
  Components parts;
  // Union by smaller root: every column's parent precedes it, so one pass in
  // increasing order resolves each column to its root, the component's
  // smallest column, and then to the component's number.
  std::vector<std::int64_t>& root = parts.of;
  root.resize(static_cast<std::size_t>(n));
  std::iota(root.begin(), root.end(), 0);
  auto find = [&root](std::int64_t v) {
    while (root[v] != v) {
      root[v] = root[root[v]];
      v = root[v];
    }
    return v;
  };
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      const std::int64_t a = find(row_idx[k]);
      const std::int64_t b = find(j);
      if (a != b) root[std::max(a, b)] = std::min(a, b);
    }
  }
  for (std::int64_t v = 0; v < n; ++v) {
    const std::int64_t parent = root[v];
    root[v] = parent == v ? parts.count++ : root[parent];
  }
  return parts;
}

// The minimum degree ordering of a pattern that falls apart into independent
// parts, found part by part: each part's own ordering, once for parts that
// repeat one another (the chains of the joints of a trajectory, say), in a
// fraction of the time of the whole pattern's. The ordering chooses every
// pivot by degree and a pivot changes degrees in its own part only, so a
// part's order is the one that the whole pattern's ordering gives it up to
// the bounds on degrees, which a part alone keeps within its own size, and
// the dense-column threshold, which grows with the number of columns ordered.
// The parts follow one another as the whole ordering's postorder places its
// trees: by their roots, the last column of each.
template <typename Index>
std::vector<std::int64_t> OrderByParts(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                                       const std::vector<Index>& row_idx, const Components& parts) {
  if (parts.count <= 1) return MinimumDegreeOrder(n, col_ptr, row_idx);
  const std::int64_t count = parts.count;
  // The columns of each part, increasing, and the position of each in its part.
  std::vector<std::int64_t> start(static_cast<std::size_t>(count) + 1, 0);
  for (std::int64_t v = 0; v < n; ++v) ++start[parts.of[v] + 1];
  for (std::int64_t c = 0; c < count; ++c) start[c + 1] += start[c];
  std::vector<std::int64_t> members(static_cast<std::size_t>(n));
  std::vector<std::int64_t> local(static_cast<std::size_t>(n));
  {
    std::vector<std::int64_t> next(start.begin(), start.end() - 1);
    for (std::int64_t v = 0; v < n; ++v) {
      const std::int64_t slot = next[parts.of[v]]++;
      local[v] = slot - start[parts.of[v]];
      members[slot] = v;
    }
  }
  // Each part's order, at the part's place in members; a part whose pattern
  // repeats the previous one ordered takes its order.
  std::vector<std::int64_t> ordered(static_cast<std::size_t>(n));
  std::vector<std::int64_t> part_ptr, part_idx, shown_ptr, shown_idx, shown_order;
  for (std::int64_t c = 0; c < count; ++c) {
    const std::int64_t size = start[c + 1] - start[c];
    part_ptr.assign(1, 0);
    part_idx.clear();
    for (std::int64_t t = start[c]; t < start[c + 1]; ++t) {
      const std::int64_t j = members[t];
      for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) part_idx.push_back(local[row_idx[k]]);
      part_ptr.push_back(static_cast<std::int64_t>(part_idx.size()));
    }
    if (part_ptr != shown_ptr || part_idx != shown_idx) {
      shown_order = MinimumDegreeOrder(size, part_ptr, part_idx);
      shown_ptr.swap(part_ptr);
      shown_idx.swap(part_idx);
    }
    for (std::int64_t t = 0; t < size; ++t) ordered[start[c] + t] = members[start[c] + shown_order[t]];
  }
  std::vector<std::int64_t> placed(static_cast<std::size_t>(count));
  std::iota(placed.begin(), placed.end(), 0);
  std::sort(placed.begin(), placed.end(),
            [&](std::int64_t a, std::int64_t b) { return ordered[start[a + 1] - 1] < ordered[start[b + 1] - 1]; });
  std::vector<std::int64_t> order;
  order.reserve(static_cast<std::size_t>(n));
  for (const std::int64_t c : placed) order.insert(order.end(), ordered.begin() + start[c], ordered.begin() + start[c + 1]);
  return order;
}

// The same elimination order with the independent parts of the pattern taken
// in turn, one column of each, each part keeping its own order. The factor
// and every operation on it stay the same, only interleaved: where the
// pattern falls apart into chains (one per joint of a trajectory, say), the
// solves' dependent updates of one chain then alternate with independent ones
// of the others instead of waiting on each other back to back.
std::vector<std::int64_t> InterleaveComponents(const std::vector<std::int64_t>& order, const Components& parts) {
  if (parts.count <= 1) return order;
  const std::int64_t n = static_cast<std::int64_t>(order.size());
  // Parts numbered by their first column in the order.
  std::vector<std::int64_t> number(static_cast<std::size_t>(parts.count), -1);
  std::vector<std::int64_t> component_of(static_cast<std::size_t>(n));
  std::vector<std::int64_t> start{0};
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t part = parts.of[order[k]];
    if (number[part] < 0) {
      number[part] = static_cast<std::int64_t>(start.size()) - 1;
      start.push_back(0);
    }
    component_of[k] = number[part];
    ++start[number[part] + 1];
  }
  const std::int64_t components = parts.count;
  for (std::int64_t c = 0; c < components; ++c) start[c + 1] += start[c];
  std::vector<std::int64_t> grouped(static_cast<std::size_t>(n));
  std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
  for (std::int64_t k = 0; k < n; ++k) grouped[fill[component_of[k]]++] = order[k];
  std::vector<std::int64_t> interleaved;
  interleaved.reserve(static_cast<std::size_t>(n));
  std::vector<std::int64_t> active(static_cast<std::size_t>(components));
  std::iota(active.begin(), active.end(), 0);
  std::vector<std::int64_t> taken(start.begin(), start.end() - 1);
  while (!active.empty()) {
    std::size_t kept = 0;
    for (const std::int64_t c : active) {
      interleaved.push_back(grouped[taken[c]++]);
      if (taken[c] < start[c + 1]) active[kept++] = c;
    }
    active.resize(kept);
  }
  return interleaved;
}

template <typename Index>
std::shared_ptr<const LdlSymbolic> AnalyseTriangle(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                                                   const std::vector<Index>& row_idx) {
  // The ordering counts in 32 bits: its workspace of eight entries per
  // column and one more (8 (n + 1)), and the symmetric pattern (at most
  // twice the triangle's entries) with its elbow room (a fifth more and two
  // per column). Both bounds are checked from the sizes alone, before any
  // entry is read.
  constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int32_t>::max();
  if (n > kMaxIndex / 8 - 1) return nullptr;
  const std::int64_t nnz = col_ptr[n];
  const std::int64_t max_entries = (kMaxIndex - 2 * n) / 12 * 5;
  if (nnz > max_entries) return nullptr;
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      if (row_idx[k] > j || row_idx[k] < 0) return nullptr;
    }
  }
  auto symbolic = std::make_shared<LdlSymbolic>();
  LdlSymbolic& s = *symbolic;
  s.n = n;
  std::vector<std::int64_t> l_count(n, 0);
  // The permuted pattern, the elimination tree and the column counts of L for
  // an elimination order.
  auto permute = [&](std::vector<std::int64_t> order) {
    s.perm = std::move(order);
    s.perm_inv.assign(n, 0);
    for (std::int64_t k = 0; k < n; ++k) s.perm_inv[s.perm[k]] = k;

    // Permuted upper triangle: entry (i, j) moves to (min, max) of the new indices.
    s.k_ptr.assign(n + 1, 0);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        const std::int64_t a = s.perm_inv[row_idx[k]];
        const std::int64_t b = s.perm_inv[j];
        ++s.k_ptr[std::max(a, b) + 1];
      }
    }
    for (std::int64_t j = 0; j < n; ++j) s.k_ptr[j + 1] += s.k_ptr[j];
    std::vector<std::int64_t> next(s.k_ptr.begin(), s.k_ptr.end() - 1);
    s.k_idx.assign(nnz, 0);
    s.entry_map.assign(nnz, 0);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        const std::int64_t a = s.perm_inv[row_idx[k]];
        const std::int64_t b = s.perm_inv[j];
        const std::int64_t column = std::max(a, b);
        const std::int64_t slot = next[column]++;
        s.k_idx[slot] = static_cast<std::int32_t>(std::min(a, b));
        s.entry_map[k] = static_cast<std::int32_t>(slot);
      }
    }

    // Elimination tree and column counts of L.
    s.etree.assign(n, -1);
    std::fill(l_count.begin(), l_count.end(), 0);
    std::vector<std::int64_t> visited(n, -1);
    for (std::int64_t j = 0; j < n; ++j) {
      visited[j] = j;
      for (std::int64_t k = s.k_ptr[j]; k < s.k_ptr[j + 1]; ++k) {
        std::int64_t i = s.k_idx[k];
        while (i != j && visited[i] != j) {
          if (s.etree[i] == -1) s.etree[i] = j;
          ++l_count[i];
          visited[i] = j;
          i = s.etree[i];
        }
      }
    }
  };
  const Components parts = FindComponents(n, col_ptr, row_idx);
  std::vector<std::int64_t> order = OrderByParts(n, col_ptr, row_idx, parts);
  // The column form factorises in the interleaved order and the supernodal
  // form in the ordering's own. Both orders give the same factor, relabelled,
  // so the column counts of the interleaved one decide between the forms and
  // the pattern is permuted a second time only for the supernodal form.
  std::vector<std::int64_t> interleaved = InterleaveComponents(order, parts);
  const bool regrouped = interleaved != order;
  if (regrouped) {
    permute(std::move(interleaved));
  } else {
    permute(order);
  }
  double flops = 0.0;  // multiply-adds of the factorisation, about
  for (std::int64_t j = 0; j < n; ++j) flops += static_cast<double>(l_count[j]) * static_cast<double>(l_count[j]);
  // The supernodal form pays off where the factor's work is concentrated in
  // dense blocks; on sparse factors its per-supernode bookkeeping costs more
  // than the scattered updates of the column form.
  s.supernodal = flops >= kSupernodalMinFlops && flops >= kSupernodalMinFlopsPerColumn * static_cast<double>(n);
  if (s.supernodal) {
    if (regrouped) permute(std::move(order));
    // The permuted lower triangle: entry (i, j) of the upper triangle, i < j,
    // is entry (j, i) below the diagonal.
    std::vector<std::int64_t> lower_ptr(n + 1, 0);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = s.k_ptr[j]; k < s.k_ptr[j + 1]; ++k) ++lower_ptr[s.k_idx[k] + 1];
    }
    for (std::int64_t j = 0; j < n; ++j) lower_ptr[j + 1] += lower_ptr[j];
    std::vector<std::int64_t> lower_idx(nnz, 0);
    std::vector<std::int64_t> slot_of_upper(nnz);
    std::vector<std::int64_t> fill(lower_ptr.begin(), lower_ptr.end() - 1);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = s.k_ptr[j]; k < s.k_ptr[j + 1]; ++k) {
        const std::int64_t slot = fill[s.k_idx[k]]++;
        lower_idx[slot] = j;
        slot_of_upper[k] = slot;
      }
    }
    s.lower_of_entry.assign(nnz, 0);
    for (std::int64_t k = 0; k < nnz; ++k) s.lower_of_entry[k] = slot_of_upper[s.entry_map[k]];
    // Only the column form reads the permuted upper triangle again; on a
    // dense pattern its arrays are a fifth of the solver's memory.
    std::vector<std::int32_t>().swap(s.entry_map);
    std::vector<std::int32_t>().swap(s.k_idx);
    s.supernodes = SupernodalStructure::Build(n, lower_ptr, lower_idx, s.etree, l_count);
    return symbolic;
  }
  s.l_ptr.assign(n + 1, 0);
  for (std::int64_t j = 0; j < n; ++j) s.l_ptr[j + 1] = s.l_ptr[j] + l_count[j];
  s.l_idx.assign(s.l_ptr[n], 0);

  // The pattern of each row of L, in the order the numeric factorisation
  // eliminates it, and the slot of each entry: the same for every
  // factorisation of the pattern, so the tree walks are done once here.
  s.row_ptr.assign(n + 1, 0);
  s.row_col.assign(s.l_ptr[n], 0);
  s.row_slot.assign(s.l_ptr[n], 0);
  std::vector<std::int64_t> next_in_col(s.l_ptr.begin(), s.l_ptr.end() - 1);
  std::vector<std::int64_t> path(n), row_pattern(n);
  std::vector<unsigned char> marked(n, 0);
  std::int64_t entry = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t count = 0;
    for (std::int64_t p = s.k_ptr[k]; p < s.k_ptr[k + 1]; ++p) {
      std::int64_t node = s.k_idx[p];
      std::int64_t length = 0;
      // Walk the elimination tree up from the entry's row: the walk's nodes
      // join the row's pattern, parents after their children.
      while (node != -1 && node < k && !marked[node]) {
        marked[node] = 1;
        path[length++] = node;
        node = s.etree[node];
      }
      while (length > 0) row_pattern[count++] = path[--length];
    }
    for (std::int64_t t = count - 1; t >= 0; --t) {
      const std::int64_t column = row_pattern[t];
      const std::int64_t slot = next_in_col[column]++;
      s.l_idx[slot] = static_cast<std::int32_t>(k);
      s.row_col[entry] = static_cast<std::int32_t>(column);
      s.row_slot[entry] = slot;
      ++entry;
      marked[column] = 0;
    }
    s.row_ptr[k + 1] = entry;
  }
  return symbolic;
}

}  // namespace

std::shared_ptr<const LdlSymbolic> SparseLdl::AnalysePattern(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                                                              const std::vector<std::int64_t>& row_idx) {
  return AnalyseTriangle(n, col_ptr, row_idx);
}

std::shared_ptr<const LdlSymbolic> SparseLdl::AnalysePattern(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                                                              const std::vector<std::int32_t>& row_idx) {
  return AnalyseTriangle(n, col_ptr, row_idx);
}

void SparseLdl::Attach(std::shared_ptr<const LdlSymbolic> symbolic) {
  symbolic_ = std::move(symbolic);
  const LdlSymbolic& s = *symbolic_;
  const std::int64_t n = s.n;
  regularised_pivots_ = 0;
  sign_perm_.assign(n, 1);
  work_.assign(n, 0.0);
  if (s.supernodal) {
    k_val_.clear();
    l_val_.clear();
    d_.clear();
    d_inv_.clear();
    y_val_.clear();
    lower_values_.assign(s.lower_of_entry.size(), 0.0);
    supernodal_factor_.Attach(s.supernodes);
    return;
  }
  k_val_.assign(s.k_idx.size(), 0.0);
  l_val_.assign(s.l_idx.size(), 0.0);
  d_.assign(n, 0.0);
  d_inv_.assign(n, 0.0);
  y_val_.assign(n, 0.0);
  lower_values_.clear();
  supernodal_factor_ = SupernodalLdl();
}

bool SparseLdl::Analyse(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                        const std::vector<std::int64_t>& row_idx) {
  std::shared_ptr<const LdlSymbolic> symbolic = AnalysePattern(n, col_ptr, row_idx);
  if (!symbolic) return false;
  Attach(std::move(symbolic));
  return true;
}

bool SparseLdl::Factorise(const std::vector<double>& values, const std::vector<signed char>& signs,
                          bool dynamic_regularisation, double eps, double delta) {
  const LdlSymbolic& s = *symbolic_;
  const std::int64_t n = s.n;
  if (s.supernodal) {
    for (std::size_t k = 0; k < s.lower_of_entry.size(); ++k) lower_values_[s.lower_of_entry[k]] = values[k];
    for (std::int64_t i = 0; i < n; ++i) sign_perm_[s.perm_inv[i]] = signs[i];
    return supernodal_factor_.Factorise(lower_values_, sign_perm_, dynamic_regularisation, eps, delta);
  }
  for (std::size_t k = 0; k < s.entry_map.size(); ++k) k_val_[s.entry_map[k]] = values[k];
  for (std::int64_t i = 0; i < n; ++i) sign_perm_[s.perm_inv[i]] = signs[i];
  regularised_pivots_ = 0;

  auto finish_pivot = [&](std::int64_t k) {
    if (dynamic_regularisation && sign_perm_[k] * d_[k] <= eps) {
      d_[k] = sign_perm_[k] * delta;
      ++regularised_pivots_;
    }
    if (d_[k] == 0.0 || !std::isfinite(d_[k])) return false;
    d_inv_[k] = 1.0 / d_[k];
    return true;
  };

  std::fill(y_val_.begin(), y_val_.end(), 0.0);
  for (std::int64_t k = 0; k < n; ++k) {
    d_[k] = 0.0;
    for (std::int64_t p = s.k_ptr[k]; p < s.k_ptr[k + 1]; ++p) {
      const std::int64_t row = s.k_idx[p];
      if (row == k) {
        d_[k] += k_val_[p];
      } else {
        y_val_[row] += k_val_[p];
      }
    }
    for (std::int64_t e = s.row_ptr[k]; e < s.row_ptr[k + 1]; ++e) {
      const std::int64_t column = s.row_col[e];
      const std::int64_t end = s.row_slot[e];
      const double y_column = y_val_[column];
      for (std::int64_t p = s.l_ptr[column]; p < end; ++p) y_val_[s.l_idx[p]] -= l_val_[p] * y_column;
      const double l_value = y_column * d_inv_[column];
      l_val_[end] = l_value;
      d_[k] -= y_column * l_value;
      y_val_[column] = 0.0;
    }
    if (!finish_pivot(k)) return false;
  }
  return true;
}

void SparseLdl::Solve(double* rhs) const { Solve(rhs, rhs); }

void SparseLdl::Solve(const double* rhs, double* solution) const {
  const LdlSymbolic& s = *symbolic_;
  const std::int64_t n = s.n;
  double* x = work_.data();
  for (std::int64_t k = 0; k < n; ++k) x[k] = rhs[s.perm[k]];
  if (s.supernodal) {
    supernodal_factor_.Solve(x);
    for (std::int64_t k = 0; k < n; ++k) solution[s.perm[k]] = x[k];
    return;
  }
  for (std::int64_t j = 0; j < n; ++j) {
    const double xj = x[j];
    if (xj == 0.0) continue;
    for (std::int64_t p = s.l_ptr[j]; p < s.l_ptr[j + 1]; ++p) x[s.l_idx[p]] -= l_val_[p] * xj;
  }
  for (std::int64_t j = n - 1; j >= 0; --j) {
    double sum = x[j] * d_inv_[j];
    for (std::int64_t p = s.l_ptr[j]; p < s.l_ptr[j + 1]; ++p) sum -= l_val_[p] * x[s.l_idx[p]];
    x[j] = sum;
    solution[s.perm[j]] = sum;
  }
}

}  // namespace vantrel::conisol
