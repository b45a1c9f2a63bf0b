// The Cholesky factor of a dense symmetric matrix by tiles, so that
// threads share the work of a large reduced system: LAPACK factors each
// diagonal tile, BLAS solves the tiles below it and updates the trailing
// tiles, and each tile is written by one thread at a time.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <algorithm>
#include <vector>

#include "linear/vrs_linear.h"

#ifndef FCONE
#define FCONE
#endif

namespace {

// The order of a tile: large enough for BLAS's own blocking, small enough
// that a reduced system of a few thousand unknowns has tiles for every
// thread until near the end.
const int tile_order = 192;

}  // namespace

bool vrs::dense_cholesky(double *A, int n, int threads) {
  if (threads <= 1 || n <= 2 * tile_order) {
    int order = n, info = 0;
    F77_CALL(dpotrf)("L", &order, A, &order, &info FCONE);
    return info == 0;
  }
  const int tiles = (n + tile_order - 1) / tile_order;
  const size_t lda = static_cast<size_t>(n);
  auto tile = [&](int i, int j) { return A + static_cast<size_t>(i) * tile_order + lda * j * tile_order; };
  auto rows = [&](int i) { return std::min(tile_order, n - i * tile_order); };
  const double one = 1.0, minus_one = -1.0;
  std::vector<std::pair<int, int>> trailing;
  for (int k = 0; k < tiles; ++k) {
    int nk = rows(k), info = 0, ld = n;
    F77_CALL(dpotrf)("L", &nk, tile(k, k), &ld, &info FCONE);
    if (info != 0) return false;
    // L_ik = A_ik L_kk^-T for the tiles below
    const int below = tiles - k - 1;
    vrs::run_in_parallel(std::min(threads, below), [&](int t) {
      for (int i = k + 1 + t; i < tiles; i += std::min(threads, below)) {
        int ni = rows(i);
        F77_CALL(dtrsm)("R", "L", "T", "N", &ni, &nk, &one, tile(k, k), &ld, tile(i, k), &ld FCONE FCONE FCONE FCONE);
      }
    });
    // A_ij -= L_ik L_jk^T for the trailing lower triangle of tiles
    trailing.clear();
    for (int j = k + 1; j < tiles; ++j)
      for (int i = j; i < tiles; ++i) trailing.emplace_back(i, j);
    const int count = static_cast<int>(trailing.size());
    if (count == 0) continue;
    const int workers = std::min(threads, count);
    vrs::run_in_parallel(workers, [&](int t) {
      for (int q = t; q < count; q += workers) {
        const int i = trailing[q].first, j = trailing[q].second;
        int ni = rows(i), nj = rows(j);
        if (i == j)
          F77_CALL(dsyrk)("L", "N", &ni, &nk, &minus_one, tile(i, k), &ld, &one, tile(i, i), &ld FCONE FCONE);
        else
          F77_CALL(dgemm)("N", "T", &ni, &nj, &nk, &minus_one, tile(i, k), &ld, tile(j, k), &ld, &one, tile(i, j), &ld
                          FCONE FCONE);
      }
    });
  }
  return true;
}
