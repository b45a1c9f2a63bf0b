// Pattern of A^T A from the pattern of A, and the direct products A^T x and
// A^T A, in the lower triangle or the full pattern as the shape says
// (vrs_hessian.h).
#include <algorithm>
#include <climits>
#include <cstring>

#include "hessian/vrs_hessian.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

namespace {

int doubled(int capacity) {
  return capacity > INT_MAX / 2 ? INT_MAX : 2 * capacity;
}

// Calls visit(f, g) for the positions f in column c1 and g in column c2 of
// A that hold the same row, in increasing row order. Runs of rows that one
// column lacks are jumped over by search instead of stepped through.
template <typename Visit>
void common_rows(const vrs_ccsm *A, int c1, int c2, Visit &&visit) {
  const int *rowidx = A->rowidx;
  int f = A->colptr[c1], g = A->colptr[c2];
  const int f_end = A->colptr[c1 + 1], g_end = A->colptr[c2 + 1];
  while (f < f_end && g < g_end) {
    if (rowidx[f] == rowidx[g]) {
      visit(f, g);
      ++f;
      ++g;
    } else if (rowidx[f] < rowidx[g]) {
      const int t = vrs::first_at_least(rowidx + f, f_end - f, rowidx[g]);
      if (t < 0) return;
      f += t;
    } else {
      const int t = vrs::first_at_least(rowidx + g, g_end - g, rowidx[f]);
      if (t < 0) return;
      g += t;
    }
  }
}

// The scratch of the pattern set-up: A read by rows, a cursor per row, a
// mark per column, the columns found for one column, and per column the
// last of the run of columns with its rows.
struct pattern_scan {
  const int *row_start, *row_cols;
  int *cursor, *mark, *found, *run_last;
};

// The rows of column c of AtA, unsorted: the columns that share a row of A
// with column c (with the lower shape, only those from c on). Returns
// their count.
int column_pattern(const vrs_ccsm *A, int c, bool lower, const pattern_scan &s) {
  int nfound = 0, skip = 0;
  // Columns c to run_last[c] hold the same rows, so in the lower shape
  // every row of column c lists them first; they are taken once instead of
  // once per row, which for a dense block of A is the bulk of the products.
  if (lower && A->colptr[c + 1] > A->colptr[c]) {
    for (int c2 = c; c2 <= s.run_last[c]; ++c2) {
      s.mark[c2] = c;
      s.found[nfound++] = c2;
    }
    skip = nfound;
  }
  for (int p = A->colptr[c]; p < A->colptr[c + 1]; ++p) {
    const int r = A->rowidx[p];
    // In the lower shape a row's cursor stands at the column being visited,
    // as every earlier column of the row has moved it on by one.
    for (int q = lower ? skip + s.cursor[r]++ : s.row_start[r]; q < s.row_start[r + 1]; ++q) {
      const int c2 = s.row_cols[q];
      if (s.mark[c2] == c) continue;
      s.mark[c2] = c;
      s.found[nfound++] = c2;
    }
  }
  return nfound;
}

// Once the k entries of AtA are known: a grown record is cut to them and
// gets its values; a preallocated one of another size is reported.
void settle_pattern(vrs_ccsm *AtA, bool grows, int k) {
  if (grows) {
    vrs::ccsm_realloc_novalues(AtA, AtA->nr, AtA->nc, k);
    vrs::ccsm_alloc_values(AtA);
  } else if (AtA->nnz > k) {
    vrs::eprintf(
        "Warning: reallocated size of array A^T*A does not match the number of detected nonzeros in "
        "vrs_setup_AtA_ccsA()! [%d != %d]\n",
        AtA->nnz, k);
  } else if (AtA->nnz < k) {
    vrs::error(
        "reallocated size of array A^T*A does not match the number of detected nonzeros in "
        "vrs_setup_AtA_ccsA()! [%d != %d]\n",
        AtA->nnz, k);
  }
}

}  // namespace

bool vrs::same_rows(const vrs_ccsm *A, int c) {
  const int *colptr = A->colptr;
  const int len = colptr[c + 1] - colptr[c];
  if (len != colptr[c + 2] - colptr[c + 1]) return false;
  return std::memcmp(A->rowidx + colptr[c], A->rowidx + colptr[c + 1], sizeof(int) * static_cast<size_t>(len)) == 0;
}

// AtA(r, c) exists iff columns r and c of A share a row; pattern only.
//
// Column c of AtA is the union of the rows of A that column c touches,
// each row read as the list of its columns. Visiting only those lists
// costs as much as the products themselves, where testing every pair of
// columns would cost nc^2 / 2 tests, hours for a million unknowns.
void vrs::setup_AtA_ccsA(const vrs_ccsm *A, vrs_ccsm *AtA, int shape) {
  vrs::require(A, "vrs_setup_AtA_ccsA", "A");
  vrs::require(AtA, "vrs_setup_AtA_ccsA", "AtA");
  const int nr = A->nr, nc = A->nc;
  const bool lower = !full_pattern(shape);
  vrs::heap_array<int> rowwise(vrs_rowwise_pattern(A, false));
  const uint64_t ints = static_cast<uint64_t>(nr) + 3 * static_cast<uint64_t>(nc);
  vrs::heap_array<int> work(vrs::obtain<int>(static_cast<int64_t>(ints), __func__));
  const pattern_scan s = {rowwise.get(), rowwise.get() + nr + 1, work.get(), work.get() + nr,
                          work.get() + nr + nc, work.get() + nr + 2 * static_cast<int64_t>(nc)};
  std::memcpy(s.cursor, s.row_start, sizeof(int) * static_cast<size_t>(nr));
  for (int c = 0; c < nc; ++c) s.mark[c] = -1;
  for (int c = nc - 1; c >= 0; --c) s.run_last[c] = c + 1 < nc && same_rows(A, c) ? s.run_last[c + 1] : c;

  const bool grows = AtA->nnz <= 0;
  if (grows) vrs::ccsm_alloc_novalues(AtA, nc, nc, A->nnz);
  int k = 0;
  for (int c = 0; c < nc; ++c) {
    AtA->colptr[c] = k;
    const int nfound = column_pattern(A, c, lower, s);
    std::sort(s.found, s.found + nfound);
    for (int t = 0; t < nfound; ++t) {
      if (grows && k == AtA->nnz) vrs::ccsm_realloc_novalues(AtA, nc, nc, doubled(AtA->nnz));
      // A preallocated record that is too small only counts, so that the
      // error can report the full number of entries.
      if (k < AtA->nnz) AtA->rowidx[k] = s.found[t];
      ++k;
    }
  }
  AtA->colptr[nc] = k;
  work.reset();
  rowwise.reset();
  settle_pattern(AtA, grows, k);
}

// As vrs_setup_AtA_ccsA for the columns nconvars.. of a row-stored A: the
// record seen as the transpose of A, transposed into columns.
void vrs::setup_AtA_crsA(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape) {
  vrs::require(A, "vrs_setup_AtA_crsA", "A");
  if (nconvars < 0 || nconvars > A->nc)
    vrs::error("vrs_setup_AtA_crsA(): nconvars %d is outside 0..%d", nconvars, A->nc);
  vrs::require(AtA, "vrs_setup_AtA_crsA", "AtA");
  const int nr = A->nr, nc = A->nc, nnz = A->nnz;
  const request_site site = {"vrs_setup_AtA_crsA", nr, nc, nnz};
  vrs::heap_array<int> columns(vrs::heap_new<int>(static_cast<int64_t>(nc) + 1 + nnz));
  if (!columns) allocation_failed(site);
  int *start = columns.get();
  int *rows = start + nc + 1;
  transpose(view(*A), nnz, start, rows, nullptr, nullptr, site);

  const int dropped = nconvars > 0 ? start[nconvars] : 0;
  const int first_col = nconvars > 0 ? nconvars : 0;
  for (int c = first_col; c <= nc; ++c) start[c] -= dropped;
  vrs_ccsm kept = {nr, nc - first_col, nnz - dropped, nullptr, rows + dropped, start + first_col};
  vrs::setup_AtA_ccsA(&kept, AtA, shape);
}

// y = A^T x: y[j] = sum_p val[p] * x[rowidx[p]] over column j, in a fixed
// order of four partial sums.
void vrs::calc_Atx_ccsA(const vrs_ccsm *A, const double *x, double *y) {
  vrs::require(A, "vrs_calc_Atx_ccsA", "A");
  vrs::require(x, "vrs_calc_Atx_ccsA", "x");
  vrs::require(y, "vrs_calc_Atx_ccsA", "y");
  const int *rowidx = A->rowidx;
  const double *val = A->val;
  for (int j = A->nc - 1; j >= 0; --j) {
    const int end = A->colptr[j + 1];
    int p = A->colptr[j];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (; p + 8 <= end; p += 8) {
      s0 += val[p] * x[rowidx[p]];
      s1 += val[p + 1] * x[rowidx[p + 1]];
      s2 += val[p + 2] * x[rowidx[p + 2]];
      s3 += val[p + 3] * x[rowidx[p + 3]];
      s0 += val[p + 4] * x[rowidx[p + 4]];
      s1 += val[p + 5] * x[rowidx[p + 5]];
      s2 += val[p + 6] * x[rowidx[p + 6]];
      s3 += val[p + 7] * x[rowidx[p + 7]];
    }
    // The leftovers go last first into fixed partial sums, so that the
    // rounding of every column is the same from call to call and build to
    // build.
    switch (end - p) {
      case 7: s0 += val[p + 6] * x[rowidx[p + 6]]; [[fallthrough]];
      case 6: s1 += val[p + 5] * x[rowidx[p + 5]]; [[fallthrough]];
      case 5: s2 += val[p + 4] * x[rowidx[p + 4]]; [[fallthrough]];
      case 4: s3 += val[p + 3] * x[rowidx[p + 3]]; [[fallthrough]];
      case 3: s0 += val[p + 2] * x[rowidx[p + 2]]; [[fallthrough]];
      case 2: s1 += val[p + 1] * x[rowidx[p + 1]]; [[fallthrough]];
      case 1: s2 += val[p] * x[rowidx[p]]; break;
      default: break;
    }
    y[j] = (s0 + s1) + (s2 + s3);
  }
}

// y = A(:, nconvars:)^T x, each y accumulated over decreasing rows.
void vrs::calc_Atx_crsA(const vrs_crsm *A, int nconvars, const double *x, double *y) {
  vrs::require(A, "vrs_calc_Atx_crsA", "A");
  if (nconvars < 0 || nconvars > A->nc)
    vrs::error("vrs_calc_Atx_crsA(): nconvars %d is outside 0..%d", nconvars, A->nc);
  vrs::require(x, "vrs_calc_Atx_crsA", "x");
  vrs::require(y, "vrs_calc_Atx_crsA", "y");
  const int *colidx = A->colidx, *rowptr = A->rowptr;
  const double *val = A->val;
  std::memset(y, 0, static_cast<size_t>(A->nc - nconvars) * sizeof(double));
  for (int i = A->nr - 1; i >= 0; --i) {
    const int t = vrs::first_at_least(colidx + rowptr[i], rowptr[i + 1] - rowptr[i], nconvars);
    if (t < 0) continue;
    const double xi = x[i];
    for (int p = rowptr[i] + t; p < rowptr[i + 1]; ++p) y[colidx[p] - nconvars] += val[p] * xi;
  }
}

// AtA(r, c) = sum over common rows of A(:, r) .* A(:, c), on AtA's pattern.
void vrs::calc_AtA_ccsA(const vrs_ccsm *A, vrs_ccsm *AtA, int shape) {
  vrs::require(A, "vrs_calc_AtA_ccsA", "A");
  vrs::require(AtA, "vrs_calc_AtA_ccsA", "AtA");
  if (AtA->nnz <= 0) vrs::error("product matrix must have been preallocated in vrs_calc_AtA_ccsA()!\n");
  for (int c = 0; c < A->nc; ++c) {
    const int begin = full_pattern(shape) ? vrs_AtA_lower_start(AtA, c) : AtA->colptr[c];
    for (int q = begin; q < AtA->colptr[c + 1]; ++q) {
      double sum = 0.0;
      common_rows(A, AtA->rowidx[q], c, [&](int f, int g) { sum += A->val[f] * A->val[g]; });
      AtA->val[q] = sum;
    }
  }
  if (full_pattern(shape)) vrs_AtA_mirror_upper(AtA, A->nc);
}

// AtA = B^T B and y = B^T x with B = A(:, nconvars:), one pass over the
// rows from the last; only entries with row >= column are accumulated.
void vrs::calc_AtAx_crsA(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, const double *x,
                         double *y) {
  vrs::require(A, "vrs_calc_AtAx_crsA", "A");
  if (nconvars < 0 || nconvars > A->nc)
    vrs::error("vrs_calc_AtAx_crsA(): nconvars %d is outside 0..%d", nconvars, A->nc);
  vrs::require(AtA, "vrs_calc_AtAx_crsA", "AtA");
  vrs::require(x, "vrs_calc_AtAx_crsA", "x");
  vrs::require(y, "vrs_calc_AtAx_crsA", "y");
  const int *colidx = A->colidx;
  const double *val = A->val;
  double *AtA_val = AtA->val;
  if (AtA->nnz > 0) std::memset(AtA_val, 0, static_cast<size_t>(AtA->nnz) * sizeof(double));
  std::memset(y, 0, static_cast<size_t>(A->nc - nconvars) * sizeof(double));
  vrs_crs_lower_products(A, nconvars, AtA, [&](int i, int p1, int p2, int q) {
    if (p2 == p1) y[colidx[p1] - nconvars] += val[p1] * x[i];
    AtA_val[q] += val[p2] * val[p1];
  });
  if (full_pattern(shape)) vrs_AtA_mirror_upper(AtA, A->nc - nconvars);
}

// AtA(r, c) = AtA(c, r) for r < c, for a full d x d pattern.
void vrs_AtA_mirror_upper(vrs_ccsm *AtA, int d) {
  const int *colptr = AtA->colptr, *rowidx = AtA->rowidx;
  const vrs::compressed_view columns = vrs::view(*AtA);
  for (int c = 0; c < d; ++c) {
    const int n_up = vrs::first_at_least(rowidx + colptr[c], colptr[c + 1] - colptr[c], c);
    for (int q = colptr[c]; q < colptr[c] + n_up; ++q) {
      const int mirrored = vrs::find_entry(columns, rowidx[q], c);
      if (mirrored >= 0) AtA->val[q] = AtA->val[mirrored];
    }
  }
}

void vrs_upper_starts(const vrs_ccsm *AtA, int *starts) {
  const int nc = AtA->nc, nnz = AtA->colptr[nc];
  for (int c = 0; c <= nc; ++c) starts[c] = 0;
  for (int q = 0; q < nnz; ++q) ++starts[AtA->rowidx[q] + 1];
  for (int c = 0; c < nc; ++c) starts[c + 1] += starts[c];
}

// The new pattern is made before the old one goes; its values are left
// alone, as the kernels write them anew.
void vrs_AtA_lower_to_upper(vrs_ccsm *AtA) {
  const int nc = AtA->nc, used = AtA->colptr[nc];
  const vrs::request_site site = {__func__, AtA->nr, nc, AtA->nnz};
  vrs::heap_array<int> colptr(vrs::heap_new<int>(static_cast<int64_t>(nc) + 1));
  vrs::heap_array<int> rowidx(vrs::heap_new<int>(AtA->nnz));
  if (!colptr || !rowidx) vrs::allocation_failed(site);
  vrs::transpose(vrs::view(*AtA), used, colptr.get(), rowidx.get(), nullptr, nullptr, site);
  std::free(AtA->colptr);
  std::free(AtA->rowidx);
  AtA->colptr = colptr.release();
  AtA->rowidx = rowidx.release();
}

int vrs_AtA_lower_start(const vrs_ccsm *AtA, int c) {
  const int begin = AtA->colptr[c], end = AtA->colptr[c + 1];
  const int t = vrs::first_at_least(AtA->rowidx + begin, end - begin, c);
  return t < 0 ? end : begin + t;
}

int *vrs_rowwise_pattern(const vrs_ccsm *A, bool with_positions) {
  const int nr = A->nr, nnz = A->colptr[A->nc];
  const int64_t ints = static_cast<int64_t>(nr) + 1 + (with_positions ? 2 : 1) * static_cast<int64_t>(nnz);
  vrs::heap_array<int> block(vrs::obtain<int>(ints, __func__));
  int *start = block.get(), *cols = start + nr + 1;
  vrs::transpose(vrs::view(*A), nnz, start, cols, nullptr, with_positions ? cols + nnz : nullptr,
                 {__func__, A->nr, A->nc, nnz});
  return block.release();
}
