// Compressed-column records: allocation, look-ups, dropping leading
// columns in place, and sorting within columns.
#include "vrs_host.h"
#include "vrs_sparse.h"

void vrs::ccsm_alloc(vrs_ccsm *A, int nr, int nc, int nnz) {
  A->nr = nr;
  A->nc = nc;
  A->nnz = nnz;
  if (!vrs::alloc_compressed(&A->val, &A->rowidx, &A->colptr, nnz, nc))
    vrs::allocation_failed({"vrs_ccsm_alloc", nr, nc, nnz});
}

void vrs::ccsm_alloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz) {
  A->nr = nr;
  A->nc = nc;
  A->nnz = nnz;
  A->val = nullptr;
  if (!vrs::alloc_compressed(nullptr, &A->rowidx, &A->colptr, nnz, nc))
    vrs::allocation_failed({"vrs_ccsm_alloc_novalues", nr, nc, nnz});
}

// The old pointer is overwritten, not released: the record is meant to be
// pattern-only here.
void vrs::ccsm_alloc_values(vrs_ccsm *A) {
  double *values = vrs::heap_new<double>(A->nnz);
  if (values == nullptr) vrs::allocation_failed({"vrs_ccsm_alloc_values", A->nr, A->nc, A->nnz});
  A->val = values;
}

void vrs::ccsm_realloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz) {
  A->nnz = nnz;
  A->nr = nr;
  vrs::resize_compressed(&A->rowidx, &A->colptr, &A->nc, nc, nnz,
                         {"vrs_ccsm_realloc_novalues", nr, nc, nnz}, {"vrs_ccsm_realloc", nr, nc, nnz});
}

void vrs::ccsm_free(vrs_ccsm *A) {
  vrs::free_compressed(&A->val, &A->rowidx, &A->colptr);
  A->nr = A->nc = A->nnz = -1;
}

int vrs::ccsm_elmidx(const vrs_ccsm *A, int i, int j) {
  return vrs::find_entry(A->colptr, A->rowidx, j, i);
}

int vrs::ccsm_elmcol(const vrs_ccsm *A, int k) {
  return vrs::find_major(A->colptr, A->nc, k);
}

int vrs::ccsm_row_elmidxs(const vrs_ccsm *A, int i, int *vidxs, int *jidxs) {
  return vrs::list_minor(A->colptr, A->rowidx, A->nc, i, vidxs, jidxs);
}

int vrs::ccsm_col_elmidxs(const vrs_ccsm *A, int j, int *vidxs, int *iidxs) {
  return vrs::list_major(A->colptr, A->rowidx, j, vidxs, iidxs);
}

int vrs::ccsm_col_maxnelms(const vrs_ccsm *A) {
  return vrs::longest_major(A->colptr, A->nc);
}

// Hides the first ncols columns by moving the array pointers past them and
// rebasing the remaining starts: O(nc), no entry moves. The hidden starts
// stay in memory in front of the new colptr for the restore.
int vrs::ccsm_drop_cols(vrs_ccsm *A, int ncols) {
  if (ncols == 0) return 0;
  int dropped = A->colptr[ncols];
  for (int j = ncols; j <= A->nc; ++j) A->colptr[j] -= dropped;
  A->nnz -= dropped;
  A->rowidx += dropped;
  if (A->val != nullptr) A->val += dropped;
  A->colptr += ncols;
  A->nc -= ncols;
  return dropped;
}

// Exact inverse of vrs_ccsm_drop_cols given its ncols and result.
void vrs::ccsm_restore_cols(vrs_ccsm *A, int ncols, int ndropped) {
  if (ncols == 0) return;
  A->rowidx -= ndropped;
  if (A->val != nullptr) A->val -= ndropped;
  A->colptr -= ncols;
  A->nc += ncols;
  A->nnz += ndropped;
  for (int j = ncols; j <= A->nc; ++j) A->colptr[j] += ndropped;
}

void vrs::ccsm_col_sort(vrs_ccsm *A) {
  vrs::sort_majors(A->colptr, A->rowidx, A->val, A->nc, A->nr, "vrs_ccsm_col_sort");
}
