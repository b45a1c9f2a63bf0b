// Compressed-column records: the entry points of the operations in
// vrs_compressed.cpp, and dropping leading columns in place. vrs_crsm.cpp
// has the same entry points for the compressed-row form: deliberate twins,
// one call each, that name the form in their messages.
#include "vrs_host.h"
#include "vrs_sparse.h"

void vrs::ccsm_alloc(vrs_ccsm *A, int nr, int nc, int nnz) {
  alloc_record(fields(A), nc, nr, nnz, true, {"vrs_ccsm_alloc", nr, nc, nnz});
}

void vrs::ccsm_alloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz) {
  alloc_record(fields(A), nc, nr, nnz, false, {"vrs_ccsm_alloc_novalues", nr, nc, nnz});
}

// The old pointer is overwritten, not released: the record is meant to be
// pattern-only here.
void vrs::ccsm_alloc_values(vrs_ccsm *A) {
  alloc_record_values(fields(A), {"vrs_ccsm_alloc_values", A->nr, A->nc, A->nnz});
}

void vrs::ccsm_realloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz) {
  resize_record(fields(A), nc, nr, nnz, {"vrs_ccsm_realloc_novalues", nr, nc, nnz}, {"vrs_ccsm_realloc", nr, nc, nnz});
}

void vrs::ccsm_free(vrs_ccsm *A) { free_record(fields(A)); }

int vrs::ccsm_elmidx(const vrs_ccsm *A, int i, int j) { return find_entry(view(*A), j, i); }

int vrs::ccsm_elmcol(const vrs_ccsm *A, int k) { return find_major(view(*A), k); }

int vrs::ccsm_row_elmidxs(const vrs_ccsm *A, int i, int *vidxs, int *jidxs) {
  return list_minor(view(*A), i, vidxs, jidxs);
}

int vrs::ccsm_col_elmidxs(const vrs_ccsm *A, int j, int *vidxs, int *iidxs) {
  return list_major(view(*A), j, vidxs, iidxs);
}

int vrs::ccsm_col_maxnelms(const vrs_ccsm *A) { return longest_major(view(*A)); }

void vrs::ccsm_col_sort(vrs_ccsm *A) { sort_majors(fields(A), "vrs_ccsm_col_sort"); }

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
