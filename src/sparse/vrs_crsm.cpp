// Compressed-row records, the mirror of the compressed-column ones, and the
// conversions between the two storage orders.
#include "vrs_host.h"
#include "vrs_sparse.h"

void vrs::crsm_alloc(vrs_crsm *A, int nr, int nc, int nnz) {
  A->nr = nr;
  A->nc = nc;
  A->nnz = nnz;
  if (!vrs::alloc_compressed(&A->val, &A->colidx, &A->rowptr, nnz, nr))
    vrs::allocation_failed({"vrs_crsm_alloc", nr, nc, nnz});
}

void vrs::crsm_alloc_novalues(vrs_crsm *A, int nr, int nc, int nnz) {
  A->nr = nr;
  A->nc = nc;
  A->nnz = nnz;
  A->val = nullptr;
  if (!vrs::alloc_compressed(nullptr, &A->colidx, &A->rowptr, nnz, nr))
    vrs::allocation_failed({"vrs_crsm_alloc_novalues", nr, nc, nnz});
}

// The old pointer is overwritten, not released: the record is meant to be
// pattern-only here.
void vrs::crsm_alloc_values(vrs_crsm *A) {
  double *values = vrs::heap_new<double>(A->nnz);
  if (values == nullptr) vrs::allocation_failed({"vrs_crsm_alloc_values", A->nr, A->nc, A->nnz});
  A->val = values;
}

void vrs::crsm_realloc_novalues(vrs_crsm *A, int nr, int nc, int nnz) {
  A->nc = nc;
  A->nnz = nnz;
  vrs::resize_compressed(&A->colidx, &A->rowptr, &A->nr, nr, nnz,
                         {"vrs_crsm_realloc_novalues", nr, nc, nnz}, {"vrs_crsm_realloc", nr, nc, nnz});
}

void vrs::crsm_free(vrs_crsm *A) {
  vrs::free_compressed(&A->val, &A->colidx, &A->rowptr);
  A->nr = A->nc = A->nnz = -1;
}

int vrs::crsm_elmidx(const vrs_crsm *A, int i, int j) {
  return vrs::find_entry(A->rowptr, A->colidx, i, j);
}

int vrs::crsm_elmrow(const vrs_crsm *A, int k) {
  return vrs::find_major(A->rowptr, A->nr, k);
}

int vrs::crsm_row_elmidxs(const vrs_crsm *A, int i, int *vidxs, int *jidxs) {
  return vrs::list_major(A->rowptr, A->colidx, i, vidxs, jidxs);
}

int vrs::crsm_row_maxnelms(const vrs_crsm *A) {
  return vrs::longest_major(A->rowptr, A->nr);
}

int vrs::crsm_col_elmidxs(const vrs_crsm *A, int j, int *vidxs, int *iidxs) {
  return vrs::list_minor(A->rowptr, A->colidx, A->nr, j, vidxs, iidxs);
}

void vrs::crsm_row_sort(vrs_crsm *A) {
  vrs::sort_majors(A->rowptr, A->colidx, A->val, A->nr, A->nc, "vrs_crsm_row_sort");
}

// A target without values is allocated only for a source with values; a
// pattern source goes into a target that the caller allocated. Arrays that
// the target pointed to are overwritten, not released: callers may hand
// over uninitialised records.
void vrs::ccsm2crsm(const vrs_ccsm *A, vrs_crsm *B) {
  if (A->val != nullptr && B->val == nullptr) vrs::crsm_alloc(B, A->nr, A->nc, A->nnz);
  B->nr = A->nr;
  B->nc = A->nc;
  vrs::transpose_compressed(A->colptr, A->rowidx, A->val, A->nc, A->nr, A->nnz, B->rowptr, B->colidx,
                            B->val, {"vrs_ccsm2crsm", A->nr, A->nc, A->nnz});
}

void vrs::crsm2ccsm(const vrs_crsm *A, vrs_ccsm *B) {
  if (A->val != nullptr && B->val == nullptr) vrs::ccsm_alloc(B, A->nr, A->nc, A->nnz);
  B->nr = A->nr;
  B->nc = A->nc;
  vrs::transpose_compressed(A->rowptr, A->colidx, A->val, A->nr, A->nc, A->nnz, B->colptr, B->rowidx,
                            B->val, {"vrs_crsm2ccsm", A->nr, A->nc, A->nnz});
}
