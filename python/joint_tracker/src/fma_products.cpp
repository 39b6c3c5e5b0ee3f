#include "vantrel/joint_tracker/detail/fma_products.hpp"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTREL_JOINT_TRACKER_FMA_KERNEL 1
#endif

namespace vantrel::joint_tracker::detail {
namespace {

// Steps of a chain taken before moving on to the next tile; the running sums
// wait in the result in between, so splitting a chain there changes nothing.
// A block of rows and steps of the left factor stays in the second-level
// cache while the tiles of the right factor pass it.
constexpr std::uint64_t kDepthBlock = 256;
constexpr std::uint64_t kRowBlock = 64;
// A tile: 4 rows by 8 columns of the result, 32 chains advanced together.
constexpr std::uint64_t kTileRows = 4;
constexpr std::uint64_t kTileCols = 8;

// Steps k0 .. k1 of the chains of rows i0 .. i1 and columns j0 .. j1, one
// chain at a time, each step a std::fma.
void ChainsOneByOne(const FmaProducts& p, std::uint64_t i0, std::uint64_t i1, std::uint64_t j0, std::uint64_t j1,
                    std::uint64_t k0, std::uint64_t k1) {
  for (std::uint64_t i = i0; i < i1; ++i) {
    for (std::uint64_t j = j0; j < j1; ++j) {
      double sum = p.out[i * p.out_row_step + j];
      for (std::uint64_t k = k0; k < k1; ++k) {
        sum = std::fma(p.a[i * p.a_row_step + k * p.a_depth_step], p.b[k * p.b_row_step + j], sum);
      }
      p.out[i * p.out_row_step + j] = sum;
    }
  }
}

// A full tile with std::fma: the 32 chains side by side.
void TileScalar(const FmaProducts& p, std::uint64_t i0, std::uint64_t j0, std::uint64_t k0, std::uint64_t k1) {
  double sums[kTileRows][kTileCols];
  for (std::uint64_t r = 0; r < kTileRows; ++r) {
    for (std::uint64_t c = 0; c < kTileCols; ++c) sums[r][c] = p.out[(i0 + r) * p.out_row_step + j0 + c];
  }
  for (std::uint64_t k = k0; k < k1; ++k) {
    const double* b = p.b + k * p.b_row_step + j0;
    for (std::uint64_t r = 0; r < kTileRows; ++r) {
      const double a = p.a[(i0 + r) * p.a_row_step + k * p.a_depth_step];
      for (std::uint64_t c = 0; c < kTileCols; ++c) sums[r][c] = std::fma(a, b[c], sums[r][c]);
    }
  }
  for (std::uint64_t r = 0; r < kTileRows; ++r) {
    for (std::uint64_t c = 0; c < kTileCols; ++c) p.out[(i0 + r) * p.out_row_step + j0 + c] = sums[r][c];
  }
}

#if defined(VANTREL_JOINT_TRACKER_FMA_KERNEL)
// The same tile on four-wide vectors with the fma instruction: the same
// exactly rounded steps in the same order per chain, so the same bits.
__attribute__((target("avx2,fma"))) void TileWide(const FmaProducts& p, std::uint64_t i0, std::uint64_t j0,
                                                   std::uint64_t k0, std::uint64_t k1) {
  const std::uint64_t ors = p.out_row_step;
  double* o = p.out + i0 * ors + j0;
  __m256d c00 = _mm256_loadu_pd(o), c01 = _mm256_loadu_pd(o + 4);
  __m256d c10 = _mm256_loadu_pd(o + ors), c11 = _mm256_loadu_pd(o + ors + 4);
  __m256d c20 = _mm256_loadu_pd(o + 2 * ors), c21 = _mm256_loadu_pd(o + 2 * ors + 4);
  __m256d c30 = _mm256_loadu_pd(o + 3 * ors), c31 = _mm256_loadu_pd(o + 3 * ors + 4);
  const std::uint64_t ars = p.a_row_step;
  for (std::uint64_t k = k0; k < k1; ++k) {
    const double* a = p.a + i0 * ars + k * p.a_depth_step;
    const double* b = p.b + k * p.b_row_step + j0;
    const __m256d b0 = _mm256_loadu_pd(b), b1 = _mm256_loadu_pd(b + 4);
    __m256d x = _mm256_broadcast_sd(a);
    c00 = _mm256_fmadd_pd(x, b0, c00);
    c01 = _mm256_fmadd_pd(x, b1, c01);
    x = _mm256_broadcast_sd(a + ars);
    c10 = _mm256_fmadd_pd(x, b0, c10);
    c11 = _mm256_fmadd_pd(x, b1, c11);
    x = _mm256_broadcast_sd(a + 2 * ars);
    c20 = _mm256_fmadd_pd(x, b0, c20);
    c21 = _mm256_fmadd_pd(x, b1, c21);
    x = _mm256_broadcast_sd(a + 3 * ars);
    c30 = _mm256_fmadd_pd(x, b0, c30);
    c31 = _mm256_fmadd_pd(x, b1, c31);
  }
  _mm256_storeu_pd(o, c00);
  _mm256_storeu_pd(o + 4, c01);
  _mm256_storeu_pd(o + ors, c10);
  _mm256_storeu_pd(o + ors + 4, c11);
  _mm256_storeu_pd(o + 2 * ors, c20);
  _mm256_storeu_pd(o + 2 * ors + 4, c21);
  _mm256_storeu_pd(o + 3 * ors, c30);
  _mm256_storeu_pd(o + 3 * ors + 4, c31);
}

// The chains of a partial tile, one by one, on the scalar fma instruction.
__attribute__((target("avx2,fma"))) void ChainsOneByOneWide(const FmaProducts& p, std::uint64_t i0, std::uint64_t i1,
                                                             std::uint64_t j0, std::uint64_t j1, std::uint64_t k0,
                                                             std::uint64_t k1) {
  for (std::uint64_t i = i0; i < i1; ++i) {
    for (std::uint64_t j = j0; j < j1; ++j) {
      __m128d sum = _mm_set_sd(p.out[i * p.out_row_step + j]);
      for (std::uint64_t k = k0; k < k1; ++k) {
        sum = _mm_fmadd_sd(_mm_set_sd(p.a[i * p.a_row_step + k * p.a_depth_step]),
                           _mm_set_sd(p.b[k * p.b_row_step + j]), sum);
      }
      p.out[i * p.out_row_step + j] = _mm_cvtsd_f64(sum);
    }
  }
}

// Read while the module loads, not at the first use, for the reason the
// conic solver's pattern cache gives (kkt.cpp): a fork must not find it half
// made. Loading may come before the constructor that reads the processor's
// features.
const bool has_fma_vectors = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}();

bool HasFmaVectors() { return has_fma_vectors; }
#endif

template <typename Tile, typename Edge>
void AccumulateBlocked(const FmaProducts& p, Tile tile, Edge edge) {
  for (std::uint64_t k0 = 0; k0 < p.depth; k0 += kDepthBlock) {
    const std::uint64_t k1 = std::min(p.depth, k0 + kDepthBlock);
    for (std::uint64_t r0 = 0; r0 < p.rows; r0 += kRowBlock) {
      const std::uint64_t r1 = std::min(p.rows, r0 + kRowBlock);
      const std::uint64_t first_col = p.upper_only ? r0 / kTileCols * kTileCols : 0;
      for (std::uint64_t j0 = first_col; j0 < p.cols; j0 += kTileCols) {
        const std::uint64_t j1 = std::min(p.cols, j0 + kTileCols);
        for (std::uint64_t i0 = r0; i0 < r1; i0 += kTileRows) {
          // A tile wholly below the diagonal holds no required entry.
          if (p.upper_only && j1 <= i0) continue;
          const std::uint64_t i1 = std::min(r1, i0 + kTileRows);
          if (i1 - i0 == kTileRows && j1 - j0 == kTileCols) {
            tile(p, i0, j0, k0, k1);
          } else {
            edge(p, i0, i1, j0, j1, k0, k1);
          }
        }
      }
    }
  }
}

}  // namespace

void AccumulateFmaProducts(const FmaProducts& products, FmaUnit unit) {
  if (products.rows == 0 || products.cols == 0 || products.depth == 0) return;
#if defined(VANTREL_JOINT_TRACKER_FMA_KERNEL)
  if (unit == FmaUnit::kBest && HasFmaVectors()) {
    AccumulateBlocked(products, TileWide, ChainsOneByOneWide);
    return;
  }
#endif
  AccumulateBlocked(products, TileScalar, ChainsOneByOne);
}

namespace {

// In square blocks, so that both the rows read and the rows written stay in
// the cache while a block is copied.
void Mirror(double* matrix, std::uint64_t n, bool from_upper) {
  constexpr std::uint64_t kBlock = 32;
  for (std::uint64_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::uint64_t i1 = std::min(n, i0 + kBlock);
    for (std::uint64_t j0 = i0; j0 < n; j0 += kBlock) {
      const std::uint64_t j1 = std::min(n, j0 + kBlock);
      for (std::uint64_t i = i0; i < i1; ++i) {
        for (std::uint64_t j = std::max(j0, i + 1); j < j1; ++j) {
          if (from_upper) {
            matrix[j * n + i] = matrix[i * n + j];
          } else {
            matrix[i * n + j] = matrix[j * n + i];
          }
        }
      }
    }
  }
}

}  // namespace

void MirrorUpperTriangle(double* matrix, std::uint64_t n) { Mirror(matrix, n, true); }

void MirrorLowerTriangle(double* matrix, std::uint64_t n) { Mirror(matrix, n, false); }

}  // namespace vantrel::joint_tracker::detail
