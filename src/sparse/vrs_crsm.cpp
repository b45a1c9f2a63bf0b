// Compressed-row records: the entry points of the operations in
// vrs_compressed.cpp (twins of those in vrs_ccsm.cpp), and the conversions
// between the two storage orders, each the transpose of its source's view.
#include "vrs_host.h"
#include "vrs_sparse.h"

void vrs::crsm_alloc(vrs_crsm *A, int nr, int nc, int nnz) {
  alloc_record(fields(A), nr, nc, nnz, true, {"vrs_crsm_alloc", nr, nc, nnz});
}

void vrs::crsm_alloc_novalues(vrs_crsm *A, int nr, int nc, int nnz) {
  alloc_record(fields(A), nr, nc, nnz, false, {"vrs_crsm_alloc_novalues", nr, nc, nnz});
}

// The old pointer is overwritten, not released: the record is meant to be
// pattern-only here.
void vrs::crsm_alloc_values(vrs_crsm *A) {
  alloc_record_values(fields(A), {"vrs_crsm_alloc_values", A->nr, A->nc, A->nnz});
}

void vrs::crsm_realloc_novalues(vrs_crsm *A, int nr, int nc, int nnz) {
  resize_record(fields(A), nr, nc, nnz, {"vrs_crsm_realloc_novalues", nr, nc, nnz}, {"vrs_crsm_realloc", nr, nc, nnz});
}

void vrs::crsm_free(vrs_crsm *A) { free_record(fields(A)); }

int vrs::crsm_elmidx(const vrs_crsm *A, int i, int j) { return find_entry(view(*A), i, j); }

int vrs::crsm_elmrow(const vrs_crsm *A, int k) { return find_major(view(*A), k); }

int vrs::crsm_row_elmidxs(const vrs_crsm *A, int i, int *vidxs, int *jidxs) {
  return list_major(view(*A), i, vidxs, jidxs);
}

int vrs::crsm_row_maxnelms(const vrs_crsm *A) { return longest_major(view(*A)); }

int vrs::crsm_col_elmidxs(const vrs_crsm *A, int j, int *vidxs, int *iidxs) {
  return list_minor(view(*A), j, vidxs, iidxs);
}

void vrs::crsm_row_sort(vrs_crsm *A) { sort_majors(fields(A), "vrs_crsm_row_sort"); }

namespace {

// The target takes the source's transpose along its own major dimension.
// A target without values is allocated only for a source with values; a
// pattern source goes into a target that the caller allocated. Arrays that
// the target pointed to are overwritten, not released: callers may hand
// over uninitialised records.
template <typename Source, typename Target>
void convert(const Source &A, Target *B, void (*alloc)(Target *, int, int, int), const char *function) {
  if (A.val != nullptr && B->val == nullptr) alloc(B, A.nr, A.nc, A.nnz);
  B->nr = A.nr;
  B->nc = A.nc;
  const vrs::compressed_fields target = vrs::fields(B);
  vrs::transpose(vrs::view(A), A.nnz, *target.ptr, *target.idx, *target.val, nullptr,
                 {function, A.nr, A.nc, A.nnz});
}

}  // namespace

void vrs::ccsm2crsm(const vrs_ccsm *A, vrs_crsm *B) { convert(*A, B, crsm_alloc, "vrs_ccsm2crsm"); }

void vrs::crsm2ccsm(const vrs_crsm *A, vrs_ccsm *B) { convert(*A, B, ccsm_alloc, "vrs_crsm2ccsm"); }
