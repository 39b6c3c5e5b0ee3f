#pragma once

// Sums of products for the joint tracker's dense matrices, each entry its own
// chain of fused multiply-adds taken in increasing order of the summation
// index. Because every step is one exactly rounded fma, the chains give the
// same bits whether a step runs on the processor's fma instruction (chosen at
// run time where the processor has one, several chains at once) or on
// std::fma; only the order of the steps within a chain matters, and that is
// kept. (Where several NaN operands with different payloads meet, which
// payload survives may depend on the instruction; the NaNs that the tracker's
// own arithmetic makes all carry the same one.)

#include <cstdint>

namespace vantrel::joint_tracker::detail {

// out(i, j) = fma(a(i, depth-1), b(depth-1, j), ... fma(a(i, 0), b(0, j), out(i, j)) ...)
// for i < rows, j < cols, with
//   a(i, k) = a[i * a_row_step + k * a_depth_step],
//   b(k, j) = b[k * b_row_step + j],
//   out(i, j) = out[i * out_row_step + j].
// With upper_only only the entries with j >= i are required; some below the
// diagonal are then computed as well and the others left as they were.
struct FmaProducts {
  const double* a = nullptr;
  std::uint64_t a_row_step = 0;
  std::uint64_t a_depth_step = 0;
  const double* b = nullptr;
  std::uint64_t b_row_step = 0;
  double* out = nullptr;
  std::uint64_t out_row_step = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t depth = 0;
  bool upper_only = false;
};

// kBest takes the processor's vector fma where it has one; kLibrary always
// std::fma (what processors without it run, so that tests can compare both).
enum class FmaUnit { kBest, kLibrary };

void AccumulateFmaProducts(const FmaProducts& products, FmaUnit unit = FmaUnit::kBest);

// Copy every entry above (MirrorUpperTriangle) or below (MirrorLowerTriangle)
// the diagonal of a square row-major n x n matrix to its mirror image.
void MirrorUpperTriangle(double* matrix, std::uint64_t n);
void MirrorLowerTriangle(double* matrix, std::uint64_t n);

}  // namespace vantrel::joint_tracker::detail
