// Compressed-column records: the entry points of the operations in
// vrs_compressed.cpp, and dropping leading columns in place. vrs_crsm.cpp
// has the same entry points for the compressed-row form: deliberate twins,
// one call each, that name the form in their messages.
#include "vrs_host.h"
#include "vrs_sparse.h"

void vrs::ccsm_alloc(vrs_ccsm *A, int nr, int nc, int nnz) {
  require_pointer(A, "vrs_ccsm_alloc", "A");
  alloc_record(fields(A), nc, nr, nnz, true, {"vrs_ccsm_alloc", nr, nc, nnz});
}

void vrs::ccsm_alloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz) {
  require_pointer(A, "vrs_ccsm_alloc_novalues", "A");
  alloc_record(fields(A), nc, nr, nnz, false, {"vrs_ccsm_alloc_novalues", nr, nc, nnz});
}

// The old pointer is overwritten, not released: the record is meant to be
// pattern-only here.
void vrs::ccsm_alloc_values(vrs_ccsm *A) {
  require_pointer(A, "vrs_ccsm_alloc_values", "A");
  alloc_record_values(fields(A), {"vrs_ccsm_alloc_values", A->nr, A->nc, A->nnz});
}

void vrs::ccsm_realloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz) {
  require_pointer(A, "vrs_ccsm_realloc_novalues", "A");
  resize_record(fields(A), nc, nr, nnz, {"vrs_ccsm_realloc_novalues", nr, nc, nnz}, {"vrs_ccsm_realloc", nr, nc, nnz});
}

// NULL is nothing to release, as for free().
void vrs::ccsm_free(vrs_ccsm *A) {
  if (A != nullptr) free_record(fields(A));
}

int vrs::ccsm_elmidx(const vrs_ccsm *A, int i, int j) {
  require_record(A, "vrs_ccsm_elmidx");
  require_index(i, A->nr, "vrs_ccsm_elmidx", "i");
  require_index(j, A->nc, "vrs_ccsm_elmidx", "j");
  return find_entry(view(*A), j, i);
}

int vrs::ccsm_elmcol(const vrs_ccsm *A, int k) {
  require_record(A, "vrs_ccsm_elmcol");
  return find_major(view(*A), k);
}

int vrs::ccsm_row_elmidxs(const vrs_ccsm *A, int i, int *vidxs, int *jidxs) {
  require_record(A, "vrs_ccsm_row_elmidxs");
  require_index(i, A->nr, "vrs_ccsm_row_elmidxs", "i");
  require_array(vidxs, A->nc, "vrs_ccsm_row_elmidxs", "vidxs");
  require_array(jidxs, A->nc, "vrs_ccsm_row_elmidxs", "jidxs");
  return list_minor(view(*A), i, vidxs, jidxs);
}

int vrs::ccsm_col_elmidxs(const vrs_ccsm *A, int j, int *vidxs, int *iidxs) {
  require_record(A, "vrs_ccsm_col_elmidxs");
  require_index(j, A->nc, "vrs_ccsm_col_elmidxs", "j");
  require_array(vidxs, A->colptr[j + 1] - A->colptr[j], "vrs_ccsm_col_elmidxs", "vidxs");
  require_array(iidxs, A->colptr[j + 1] - A->colptr[j], "vrs_ccsm_col_elmidxs", "iidxs");
  return list_major(view(*A), j, vidxs, iidxs);
}

int vrs::ccsm_col_maxnelms(const vrs_ccsm *A) {
  require_pointer(A, "vrs_ccsm_col_maxnelms", "A");
  require_array(A->colptr, A->nc, "vrs_ccsm_col_maxnelms", "A->colptr");
  return longest_major(view(*A));
}

void vrs::ccsm_col_sort(vrs_ccsm *A) {
  require_pointer(A, "vrs_ccsm_col_sort", "A");
  require_sortable(view(*A), A->nnz, "vrs_ccsm_col_sort");
  sort_majors(fields(A), "vrs_ccsm_col_sort", "column");
}

// Hides the first ncols columns by moving the array pointers past them and
// rebasing the remaining starts: O(nc), no entry moves. The hidden starts
// stay in memory in front of the new colptr for the restore.
int vrs::ccsm_drop_cols(vrs_ccsm *A, int ncols) {
  require_record(A, "vrs_ccsm_drop_cols");
  if (ncols < 0 || ncols > A->nc)
    vrs::error("vrs_ccsm_drop_cols(): ncols = %d is outside 0..%d (the columns of A)", ncols, A->nc);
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
  require_record(A, "vrs_ccsm_restore_cols");
  require_count(ncols, "vrs_ccsm_restore_cols", "ncols");
  if (ncols == 0) return;
  require_count(ndropped, "vrs_ccsm_restore_cols", "ndropped");
  A->rowidx -= ndropped;
  if (A->val != nullptr) A->val -= ndropped;
  A->colptr -= ncols;
  A->nc += ncols;
  A->nnz += ndropped;
  for (int j = ncols; j <= A->nc; ++j) A->colptr[j] += ndropped;
}

void vrs::ccsm_scale_rows(vrs_ccsm *A, const double *s) {
  for (int q = 0; q < A->colptr[A->nc]; ++q) A->val[q] *= s[A->rowidx[q]];
}
