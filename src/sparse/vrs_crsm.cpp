// Compressed-row records: the entry points of the operations in
// vrs_compressed.cpp (twins of those in vrs_ccsm.cpp), and the conversions
// between the two storage orders, each the transpose of its source's view.
#include "vrs_host.h"
#include "vrs_sparse.h"

void vrs::crsm_alloc(vrs_crsm *A, int nr, int nc, int nnz) {
  require_pointer(A, "vrs_crsm_alloc", "A");
  alloc_record(fields(A), nr, nc, nnz, true, {"vrs_crsm_alloc", nr, nc, nnz});
}

void vrs::crsm_alloc_novalues(vrs_crsm *A, int nr, int nc, int nnz) {
  require_pointer(A, "vrs_crsm_alloc_novalues", "A");
  alloc_record(fields(A), nr, nc, nnz, false, {"vrs_crsm_alloc_novalues", nr, nc, nnz});
}

// The old pointer is overwritten, not released: the record is meant to be
// pattern-only here.
void vrs::crsm_alloc_values(vrs_crsm *A) {
  require_pointer(A, "vrs_crsm_alloc_values", "A");
  alloc_record_values(fields(A), {"vrs_crsm_alloc_values", A->nr, A->nc, A->nnz});
}

void vrs::crsm_realloc_novalues(vrs_crsm *A, int nr, int nc, int nnz) {
  require_pointer(A, "vrs_crsm_realloc_novalues", "A");
  resize_record(fields(A), nr, nc, nnz, {"vrs_crsm_realloc_novalues", nr, nc, nnz}, {"vrs_crsm_realloc", nr, nc, nnz});
}

// NULL is nothing to release, as for free().
void vrs::crsm_free(vrs_crsm *A) {
  if (A != nullptr) free_record(fields(A));
}

int vrs::crsm_elmidx(const vrs_crsm *A, int i, int j) {
  require_record(A, "vrs_crsm_elmidx");
  require_index(i, A->nr, "vrs_crsm_elmidx", "i");
  require_index(j, A->nc, "vrs_crsm_elmidx", "j");
  return find_entry(view(*A), i, j);
}

int vrs::crsm_elmrow(const vrs_crsm *A, int k) {
  require_record(A, "vrs_crsm_elmrow");
  return find_major(view(*A), k);
}

int vrs::crsm_row_elmidxs(const vrs_crsm *A, int i, int *vidxs, int *jidxs) {
  require_record(A, "vrs_crsm_row_elmidxs");
  require_index(i, A->nr, "vrs_crsm_row_elmidxs", "i");
  require_array(vidxs, A->rowptr[i + 1] - A->rowptr[i], "vrs_crsm_row_elmidxs", "vidxs");
  require_array(jidxs, A->rowptr[i + 1] - A->rowptr[i], "vrs_crsm_row_elmidxs", "jidxs");
  return list_major(view(*A), i, vidxs, jidxs);
}

int vrs::crsm_row_maxnelms(const vrs_crsm *A) {
  require_pointer(A, "vrs_crsm_row_maxnelms", "A");
  require_array(A->rowptr, A->nr, "vrs_crsm_row_maxnelms", "A->rowptr");
  return longest_major(view(*A));
}

int vrs::crsm_col_elmidxs(const vrs_crsm *A, int j, int *vidxs, int *iidxs) {
  require_record(A, "vrs_crsm_col_elmidxs");
  require_index(j, A->nc, "vrs_crsm_col_elmidxs", "j");
  require_array(vidxs, A->nr, "vrs_crsm_col_elmidxs", "vidxs");
  require_array(iidxs, A->nr, "vrs_crsm_col_elmidxs", "iidxs");
  return list_minor(view(*A), j, vidxs, iidxs);
}

void vrs::crsm_row_sort(vrs_crsm *A) {
  require_pointer(A, "vrs_crsm_row_sort", "A");
  require_sortable(view(*A), A->nnz, "vrs_crsm_row_sort");
  sort_majors(fields(A), "vrs_crsm_row_sort", "row");
}

namespace {

// The target takes the source's transpose along its own major dimension.
// A target without values is allocated only for a source with values; a
// pattern source goes into a target that the caller allocated. Arrays that
// the target pointed to are overwritten, not released: callers may hand
// over uninitialised records. The source is checked in full before the
// target is touched, as the transpose indexes its counters with it; of a
// target that the caller allocated only the room can be seen.
template <typename Source, typename Target>
void convert(const Source *A, Target *B, void (*alloc)(Target *, int, int, int), const char *function) {
  vrs::require_pointer(A, function, "A");
  vrs::require_pointer(B, function, "B");
  vrs::require_compressed(vrs::view(*A), A->nnz, true, function, "A");
  if (A->val != nullptr && B->val == nullptr) {
    alloc(B, A->nr, A->nc, A->nnz);
  } else {
    const vrs::compressed_view target = vrs::view(*B);
    if (B->nnz < A->nnz || target.nmajor != vrs::view(*A).nminor || target.ptr == nullptr ||
        (A->nnz > 0 && target.idx == nullptr))
      vrs::error("%s(): B (%d x %d, room for %d entries) cannot take the %d x %d A with %d entries", function,
                 B->nr, B->nc, B->nnz, A->nr, A->nc, A->nnz);
  }
  B->nr = A->nr;
  B->nc = A->nc;
  const vrs::compressed_fields target = vrs::fields(B);
  vrs::transpose(vrs::view(*A), A->nnz, *target.ptr, *target.idx, *target.val, nullptr,
                 {function, A->nr, A->nc, A->nnz});
}

}  // namespace

void vrs::ccsm2crsm(const vrs_ccsm *A, vrs_crsm *B) { convert(A, B, crsm_alloc, "vrs_ccsm2crsm"); }

void vrs::crsm2ccsm(const vrs_crsm *A, vrs_ccsm *B) { convert(A, B, ccsm_alloc, "vrs_crsm2ccsm"); }

void vrs::crsm_scale_rows(vrs_crsm *A, const double *s) {
  for (int i = 0; i < A->nr; ++i)
    for (int q = A->rowptr[i]; q < A->rowptr[i + 1]; ++q) A->val[q] *= s[i];
}
