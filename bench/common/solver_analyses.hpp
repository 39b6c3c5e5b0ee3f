#pragma once

// Cold solves in a running process. The conic solver keeps the sparsity
// analyses (ordering and symbolic factorisation) of its latest patterns in a
// process-wide cache, so a benchmark that repeats a solve, or a plan that
// solves a pattern it solved before, finds its analysis there from the
// second run on. A peer solver built anew has no such cache; to time ours
// cold beside it, ForgetSolverAnalyses() solves small programs of other
// patterns, more than the cache keeps, so that none of the earlier runs'
// analyses is left.

#include <cstdint>
#include <vector>

#include "vantrel/native/solver/conic_qp.hpp"

namespace bench {

// The cache keeps the latest four patterns; four times as many leave room
// should it keep more.
inline constexpr int kForgetPatterns = 16;

inline void ForgetSolverAnalyses() {
  namespace solver = vantrel::native::solver;
  for (int n = 1; n <= kForgetPatterns; ++n) {
    // min 1/2 |x|^2 + 1'x subject to x >= -1 on n variables: one pattern per n.
    solver::SparseMatrix p(n, n);
    solver::SparseMatrix a(n, n);
    for (int k = 0; k < n; ++k) {
      p.insert(k, k) = 1.0;
      a.insert(k, k) = -1.0;
    }
    p.makeCompressed();
    a.makeCompressed();
    solver::SolveQp(p, std::vector<double>(n, 1.0), a, std::vector<double>(n, 1.0),
                    {solver::Cone{1, static_cast<std::uint64_t>(n)}}, solver::Settings{});
  }
}

}  // namespace bench
