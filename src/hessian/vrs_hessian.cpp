// Pattern of A^T A from the pattern of A, and the direct products A^T x and
// A^T A. shape 1 keeps the lower triangle of A^T A (rows >= columns), any
// other value the full symmetric pattern.
#include <algorithm>
#include <climits>
#include <cstring>

#include "hessian/vrs_hessian.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

namespace {

const char *const module_name = "vrs_hessian";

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
      const int t = findFirstGE(rowidx + f, f_end - f, rowidx[g]);
      if (t < 0) return;
      f += t;
    } else {
      const int t = findFirstGE(rowidx + g, g_end - g, rowidx[f]);
      if (t < 0) return;
      g += t;
    }
  }
}

}  // namespace

// AtA(r, c) exists iff columns r and c of A share a row; pattern only.
//
// Column c of AtA is the union of the rows of A that column c touches,
// each row read as the list of its columns. Visiting only those lists
// costs as much as the products themselves, where testing every pair of
// columns would cost nc^2 / 2 tests, hours for a million unknowns.
void vrs::setup_AtA_ccsA(const vrs_ccsm *A, vrs_ccsm *AtA, int shape) {
  const int nr = A->nr, nc = A->nc;
  const int *colptr = A->colptr, *rowidx = A->rowidx;
  vrs::heap_array<int> rowwise(vrs_rowwise_pattern(A, false));
  const int *row_start = rowwise.get(), *row_cols = row_start + nr + 1;
  // A cursor per row, a mark per column, the columns found for one column,
  // and per column the last of the run of columns with its rows.
  const uint64_t ints = static_cast<uint64_t>(nr) + 3 * static_cast<uint64_t>(nc);
  vrs::heap_array<int> work(static_cast<int *>(vrs::emalloc(module_name, __LINE__, ints * sizeof(int))));
  int *cursor = work.get(), *mark = cursor + nr, *found = mark + nc, *run_last = found + nc;
  // With shape 1 a row's cursor stands at the column being visited, as
  // every earlier column of the row has moved it on by one.
  std::memcpy(cursor, row_start, sizeof(int) * static_cast<size_t>(nr));
  for (int c = 0; c < nc; ++c) mark[c] = -1;
  // Columns c to run_last[c] hold the same rows, so with shape 1 every
  // row of column c lists them first; they are taken once instead of once
  // per row, which for a dense block of A is the bulk of the products.
  for (int c = nc - 1; c >= 0; --c) {
    const int len = colptr[c + 1] - colptr[c];
    const bool same =
        c + 1 < nc && len == colptr[c + 2] - colptr[c + 1] &&
        std::memcmp(rowidx + colptr[c], rowidx + colptr[c + 1], sizeof(int) * static_cast<size_t>(len)) == 0;
    run_last[c] = same ? run_last[c + 1] : c;
  }

  const bool grows = AtA->nnz <= 0;
  if (grows) vrs::ccsm_alloc_novalues(AtA, nc, nc, A->nnz);
  int k = 0;
  for (int c = 0; c < nc; ++c) {
    AtA->colptr[c] = k;
    int nfound = 0, skip = 0;
    if (shape == 1 && colptr[c + 1] > colptr[c]) {
      for (int c2 = c; c2 <= run_last[c]; ++c2) {
        mark[c2] = c;
        found[nfound++] = c2;
      }
      skip = nfound;
    }
    for (int p = colptr[c]; p < colptr[c + 1]; ++p) {
      const int r = rowidx[p];
      for (int q = shape == 1 ? skip + cursor[r]++ : row_start[r]; q < row_start[r + 1]; ++q) {
        const int c2 = row_cols[q];
        if (mark[c2] == c) continue;
        mark[c2] = c;
        found[nfound++] = c2;
      }
    }
    std::sort(found, found + nfound);
    for (int t = 0; t < nfound; ++t) {
      if (grows && k == AtA->nnz) vrs::ccsm_realloc_novalues(AtA, nc, nc, doubled(AtA->nnz));
      // A preallocated record that is too small only counts, so that the
      // error can report the full number of entries.
      if (k < AtA->nnz) AtA->rowidx[k] = found[t];
      ++k;
    }
  }
  AtA->colptr[nc] = k;
  work.reset();
  rowwise.reset();

  if (grows) {
    vrs::ccsm_realloc_novalues(AtA, nc, nc, k);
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

// As vrs_setup_AtA_ccsA for the columns nconvars.. of a row-stored A.
void vrs::setup_AtA_crsA(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape) {
  const int nr = A->nr, nc = A->nc, nnz = A->nnz;
  vrs::heap_array<int> count(vrs::heap_new_zeroed<int>(nc));
  vrs::heap_array<int> columns(vrs::heap_new<int>(static_cast<int64_t>(nc) + 1 + nnz));
  if (!count || !columns) {
    vrs::error("memory allocation request failed in vrs_setup_AtA_crsA() [nr=%d, nc=%d, nnz=%d]\n", nr, nc,
               nnz);
  }
  int *start = columns.get();
  int *rows = start + nc + 1;
  for (int p = 0; p < A->rowptr[nr]; ++p) ++count[A->colidx[p]];
  for (int c = 0, sum = 0; c < nc; ++c) {
    start[c] = sum;
    sum += count[c];
    count[c] = 0;
  }
  start[nc] = nnz;
  for (int i = 0; i < nr; ++i) {
    for (int p = A->rowptr[i]; p < A->rowptr[i + 1]; ++p) {
      const int c = A->colidx[p];
      rows[start[c] + count[c]++] = i;
    }
  }
  count.reset();

  const int dropped = nconvars > 0 ? start[nconvars] : 0;
  const int first_col = nconvars > 0 ? nconvars : 0;
  for (int c = first_col; c <= nc; ++c) start[c] -= dropped;
  vrs_ccsm kept = {nr, nc - first_col, nnz - dropped, nullptr, rows + dropped, start + first_col};
  vrs::setup_AtA_ccsA(&kept, AtA, shape);
}

// y = A^T x: y[j] = sum_p val[p] * x[rowidx[p]] over column j, in a fixed
// order of four partial sums.
void vrs::calc_Atx_ccsA(const vrs_ccsm *A, const double *x, double *y) {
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
  const int *colidx = A->colidx, *rowptr = A->rowptr;
  const double *val = A->val;
  std::memset(y, 0, static_cast<size_t>(A->nc - nconvars) * sizeof(double));
  for (int i = A->nr - 1; i >= 0; --i) {
    const int t = findFirstGE(colidx + rowptr[i], rowptr[i + 1] - rowptr[i], nconvars);
    if (t < 0) continue;
    const double xi = x[i];
    for (int p = rowptr[i] + t; p < rowptr[i + 1]; ++p) y[colidx[p] - nconvars] += val[p] * xi;
  }
}

// AtA(r, c) = sum over common rows of A(:, r) .* A(:, c), on AtA's pattern.
void vrs::calc_AtA_ccsA(const vrs_ccsm *A, vrs_ccsm *AtA, int shape) {
  if (AtA->nnz <= 0) vrs::error("product matrix must have been preallocated in vrs_calc_AtA_ccsA()!\n");
  for (int c = 0; c < A->nc; ++c) {
    const int begin = shape == 1 ? AtA->colptr[c] : vrs_AtA_lower_start(AtA, c);
    for (int q = begin; q < AtA->colptr[c + 1]; ++q) {
      double sum = 0.0;
      common_rows(A, AtA->rowidx[q], c, [&](int f, int g) { sum += A->val[f] * A->val[g]; });
      AtA->val[q] = sum;
    }
  }
  if (shape != 1) vrs_AtA_mirror_upper(AtA, A->nc);
}

// AtA = B^T B and y = B^T x with B = A(:, nconvars:), one pass over the
// rows from the last; only entries with row >= column are accumulated.
void vrs::calc_AtAx_crsA(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, const double *x,
                         double *y) {
  const int *colidx = A->colidx;
  const double *val = A->val;
  double *AtA_val = AtA->val;
  if (AtA->nnz > 0) std::memset(AtA_val, 0, static_cast<size_t>(AtA->nnz) * sizeof(double));
  std::memset(y, 0, static_cast<size_t>(A->nc - nconvars) * sizeof(double));
  vrs_crs_lower_products(A, nconvars, AtA, [&](int i, int p1, int p2, int q) {
    if (p2 == p1) y[colidx[p1] - nconvars] += val[p1] * x[i];
    AtA_val[q] += val[p2] * val[p1];
  });
  if (shape > 1) vrs_AtA_mirror_upper(AtA, A->nc - nconvars);
}

// AtA(r, c) = AtA(c, r) for r < c, for a full d x d pattern.
void vrs_AtA_mirror_upper(vrs_ccsm *AtA, int d) {
  const int *colptr = AtA->colptr, *rowidx = AtA->rowidx;
  double *val = AtA->val;
  for (int c = 0; c < d; ++c) {
    const int n_up = findFirstGE(rowidx + colptr[c], colptr[c + 1] - colptr[c], c);
    if (n_up <= 0) continue;
    for (int q = colptr[c]; q < colptr[c] + n_up; ++q) {
      const int r = rowidx[q];
      int lo = colptr[r], hi = colptr[r + 1];
      while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (c < rowidx[mid]) {
          hi = mid;
        } else if (c == rowidx[mid]) {
          val[q] = val[mid];
          break;
        } else {
          lo = mid + 1;
        }
      }
    }
  }
}

int vrs_AtA_lower_start(const vrs_ccsm *AtA, int c) {
  const int begin = AtA->colptr[c], end = AtA->colptr[c + 1];
  const int t = findFirstGE(AtA->rowidx + begin, end - begin, c);
  return t < 0 ? end : begin + t;
}

int *vrs_rowwise_pattern(const vrs_ccsm *A, bool with_positions) {
  const int nr = A->nr, nc = A->nc, nnz = A->colptr[nc];
  const uint64_t ints = static_cast<uint64_t>(nr) + 1 + (with_positions ? 2 : 1) * static_cast<uint64_t>(nnz);
  int *block = static_cast<int *>(vrs::emalloc(module_name, __LINE__, ints * sizeof(int)));
  int *start = block, *cols = start + nr + 1, *pos = cols + nnz;
  std::memset(start, 0, sizeof(int) * (static_cast<size_t>(nr) + 1));
  for (int p = 0; p < nnz; ++p) ++start[A->rowidx[p] + 1];
  for (int r = 0; r < nr; ++r) start[r + 1] += start[r];
  // Filling moves each start to the next row's; shifting back restores them.
  for (int c = 0; c < nc; ++c) {
    for (int p = A->colptr[c]; p < A->colptr[c + 1]; ++p) {
      const int at = start[A->rowidx[p]]++;
      cols[at] = c;
      if (with_positions) pos[at] = p;
    }
  }
  for (int r = nr; r > 0; --r) start[r] = start[r - 1];
  start[0] = 0;
  return block;
}
