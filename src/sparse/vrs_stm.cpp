// Triplet records of fixed capacity and their conversion into either
// compressed form.
#include "vrs_host.h"
#include "vrs_sparse.h"

// Obtains the index arrays and, when with_values, the values; stores them
// only when every request succeeded.
static bool alloc_triplets(vrs_stm *sm, int nr, int nc, int maxnnz, bool with_values) {
  sm->nr = nr;
  sm->nc = nc;
  sm->maxnnz = maxnnz;
  sm->nnz = 0;
  sm->val = nullptr;
  vrs::heap_array<int> rows(vrs::heap_new<int>(maxnnz));
  vrs::heap_array<int> cols(vrs::heap_new<int>(maxnnz));
  vrs::heap_array<double> values(with_values ? vrs::heap_new<double>(maxnnz) : nullptr);
  if (!rows || !cols || (with_values && !values)) return false;
  sm->rowidx = rows.release();
  sm->colidx = cols.release();
  sm->val = values.release();
  return true;
}

void vrs::stm_alloc(vrs_stm *sm, int nr, int nc, int maxnnz) {
  if (!alloc_triplets(sm, nr, nc, maxnnz, false))
    vrs::error("memory allocation request failed in vrs_stm_alloc() [nr=%d, nc=%d, maxnnz=%d]\n", nr, nc,
               maxnnz);
}

void vrs::stm_allocval(vrs_stm *sm, int nr, int nc, int maxnnz) {
  if (!alloc_triplets(sm, nr, nc, maxnnz, true))
    vrs::error("memory allocation request failed in vrs_stm_allocval() [nr=%d, nc=%d, maxnnz=%d]\n", nr,
               nc, maxnnz);
}

void vrs::stm_free(vrs_stm *sm) {
  sm->nr = sm->nc = sm->nnz = sm->maxnnz = -1;
  std::free(sm->rowidx);
  std::free(sm->colidx);
  std::free(sm->val);
  sm->rowidx = sm->colidx = nullptr;
  sm->val = nullptr;
}

// Negative indices are refused like those beyond the matrix: the
// conversions index their scratch arrays with them.
static bool add_triplet(vrs_stm *sm, int i, int j) {
  if (sm->nnz >= sm->maxnnz || i < 0 || i >= sm->nr || j < 0 || j >= sm->nc) return false;
  sm->rowidx[sm->nnz] = i;
  sm->colidx[sm->nnz] = j;
  ++sm->nnz;
  return true;
}

int vrs::stm_nonzero(vrs_stm *sm, int i, int j) {
  return add_triplet(sm, i, j) ? 1 : 0;
}

int vrs::stm_nonzeroval(vrs_stm *sm, int i, int j, double val) {
  if (!add_triplet(sm, i, j)) return 0;
  sm->val[sm->nnz - 1] = val;
  return 1;
}

// Buckets the triplets by their major index (column for a CCS target, row
// for CRS), then sweeps each major over the minor range, which orders its
// entries whatever the order they were added in. A duplicate pair marks
// the same minor twice and so leaves its major one entry short.
static void triplets_to_compressed(const vrs_stm &sm, const int *major_of, const int *minor_of, int nmajor,
                                   int nminor, const vrs::compressed_fields &A, const char *function) {
  *A.nmajor = nmajor;
  *A.nminor = nminor;
  int *ptr = *A.ptr, *idx = *A.idx;
  double *val = *A.val;
  {  // the counters go before the markers are requested: one scratch array at a time
    vrs::heap_array<int> filled(vrs::heap_new_zeroed<int>(nmajor));
    if (!filled) vrs::allocation_failed({function, sm.nr, sm.nc, sm.nnz});
    for (int k = sm.nnz - 1; k >= 0; --k) ++filled[major_of[k]];
    vrs::starts_from_counts(filled.get(), nmajor, ptr, sm.nnz);
    for (int k = 0; k < sm.nnz; ++k) idx[ptr[major_of[k]] + filled[major_of[k]]++] = k;
  }
  vrs::heap_array<int> triplet_at(vrs::heap_new<int>(nminor));
  if (!triplet_at) vrs::error("memory allocation request failed in %s()\n", function);
  for (int minor = 0; minor < nminor; ++minor) triplet_at[minor] = -1;
  for (int major = 0; major < nmajor; ++major) {
    for (int p = ptr[major]; p < ptr[major + 1]; ++p) triplet_at[minor_of[idx[p]]] = idx[p];
    int q = ptr[major];
    for (int minor = 0; minor < nminor; ++minor) {
      if (triplet_at[minor] < 0) continue;
      if (sm.val != nullptr) val[q] = sm.val[triplet_at[minor]];
      idx[q++] = minor;
      triplet_at[minor] = -1;
    }
  }
}

// A target without values is allocated (with values) whatever the source
// holds; arrays it pointed to are overwritten, not released, since callers
// may hand over uninitialised records.
void vrs::stm2ccsm(const vrs_stm *sm, vrs_ccsm *A) {
  if (A->val == nullptr) vrs::ccsm_alloc(A, sm->nr, sm->nc, sm->nnz);
  triplets_to_compressed(*sm, sm->colidx, sm->rowidx, sm->nc, sm->nr, fields(A), "vrs_stm2ccsm");
}

void vrs::stm2crsm(const vrs_stm *sm, vrs_crsm *A) {
  if (A->val == nullptr) vrs::crsm_alloc(A, sm->nr, sm->nc, sm->nnz);
  triplets_to_compressed(*sm, sm->rowidx, sm->colidx, sm->nr, sm->nc, fields(A), "vrs_stm2crsm");
}

// A read-only view of the caller's arrays as a full triplet record; the
// conversions only read through it.
static vrs_stm triplet_view(const int *i, const int *j, const double *s, int nr, int nc, int nnz) {
  return vrs_stm{nr, nc, nnz, nnz, const_cast<int *>(i), const_cast<int *>(j), const_cast<double *>(s)};
}

void vrs::tri2ccsm(const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_ccsm *A) {
  vrs_stm view = triplet_view(i, j, s, nr, nc, nnz);
  vrs::stm2ccsm(&view, A);
}

void vrs::tri2crsm(const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_crsm *A) {
  vrs_stm view = triplet_view(i, j, s, nr, nc, nnz);
  vrs::stm2crsm(&view, A);
}
