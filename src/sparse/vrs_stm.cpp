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
  vrs::require_pointer(sm, "vrs_stm_alloc", "sm");
  if (!alloc_triplets(sm, nr, nc, maxnnz, false))
    vrs::error("memory allocation request failed in vrs_stm_alloc() [nr=%d, nc=%d, maxnnz=%d]\n", nr, nc,
               maxnnz);
}

void vrs::stm_allocval(vrs_stm *sm, int nr, int nc, int maxnnz) {
  vrs::require_pointer(sm, "vrs_stm_allocval", "sm");
  if (!alloc_triplets(sm, nr, nc, maxnnz, true))
    vrs::error("memory allocation request failed in vrs_stm_allocval() [nr=%d, nc=%d, maxnnz=%d]\n", nr,
               nc, maxnnz);
}

// NULL is nothing to release, as for free().
void vrs::stm_free(vrs_stm *sm) {
  if (sm == nullptr) return;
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
  if (sm->nnz < 0 || sm->nnz >= sm->maxnnz || i < 0 || i >= sm->nr || j < 0 || j >= sm->nc) return false;
  sm->rowidx[sm->nnz] = i;
  sm->colidx[sm->nnz] = j;
  ++sm->nnz;
  return true;
}

int vrs::stm_nonzero(vrs_stm *sm, int i, int j) {
  vrs::require_pointer(sm, "vrs_stm_nonzero", "sm");
  return add_triplet(sm, i, j) ? 1 : 0;
}

int vrs::stm_nonzeroval(vrs_stm *sm, int i, int j, double val) {
  vrs::require_pointer(sm, "vrs_stm_nonzeroval", "sm");
  if (sm->val == nullptr && sm->maxnnz > 0)
    vrs::error("vrs_stm_nonzeroval(): sm has no values (allocate it with vrs_stm_allocval)");
  if (!add_triplet(sm, i, j)) return 0;
  sm->val[sm->nnz - 1] = val;
  return 1;
}

// The triplets as the conversions read them: counts not negative, at most
// maxnnz in use, the arrays there, every index inside the matrix. Checked
// before the target is touched, since the conversions index their scratch
// arrays and the target with them.
static void require_triplets(const vrs_stm *sm, const char *function) {
  vrs::require_pointer(sm, function, "sm");
  if (sm->nr < 0 || sm->nc < 0 || sm->nnz < 0 || sm->nnz > sm->maxnnz)
    vrs::error("%s(): broken triplet counts (nr=%d, nc=%d, nnz=%d, maxnnz=%d)", function, sm->nr, sm->nc,
               sm->nnz, sm->maxnnz);
  vrs::require_array(sm->rowidx, sm->nnz, function, "the row indices");
  vrs::require_array(sm->colidx, sm->nnz, function, "the column indices");
  for (int k = 0; k < sm->nnz; ++k)
    if (sm->rowidx[k] < 0 || sm->rowidx[k] >= sm->nr || sm->colidx[k] < 0 || sm->colidx[k] >= sm->nc)
      vrs::error("%s(): triplet %d, (%d, %d), lies outside the %d x %d matrix", function, k, sm->rowidx[k],
                 sm->colidx[k], sm->nr, sm->nc);
}

// Buckets the triplets by their major index (column for a CCS target, row
// for CRS), then sweeps each major over the minor range, which orders its
// entries whatever the order they were added in. A pair that occurs twice
// is refused when its second triplet is marked: a compressed record holds
// an entry once, and neither summing nor dropping is the caller's intent
// for sure.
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
    for (int p = ptr[major]; p < ptr[major + 1]; ++p) {
      const int k = idx[p];
      if (triplet_at[minor_of[k]] >= 0)
        vrs::error("%s(): triplets %d and %d both hold entry (%d, %d)", function, triplet_at[minor_of[k]], k,
                   sm.rowidx[k], sm.colidx[k]);
      triplet_at[minor_of[k]] = k;
    }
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
// may hand over uninitialised records. A target allocated here is released
// again when the conversion fails; one that the caller allocated must have
// room for the entries and the starts.
template <typename Record>
static void convert_triplets(const vrs_stm *sm, Record *A, bool by_columns,
                             void (*alloc)(Record *, int, int, int), const char *function) {
  require_triplets(sm, function);
  vrs::require_pointer(A, function, "A");
  const int nmajor = by_columns ? sm->nc : sm->nr, nminor = by_columns ? sm->nr : sm->nc;
  vrs::record_owner<Record> allocated;
  if (A->val == nullptr) {
    alloc(&allocated.rec, sm->nr, sm->nc, sm->nnz);
  } else if (A->nnz < sm->nnz || vrs::view(*A).nmajor < nmajor || vrs::view(*A).ptr == nullptr ||
             (sm->nnz > 0 && vrs::view(*A).idx == nullptr)) {
    vrs::error("%s(): A (%d x %d, room for %d entries) cannot take the %d x %d matrix of %d triplets", function,
               A->nr, A->nc, A->nnz, sm->nr, sm->nc, sm->nnz);
  }
  Record *target = A->val == nullptr ? &allocated.rec : A;
  triplets_to_compressed(*sm, by_columns ? sm->colidx : sm->rowidx, by_columns ? sm->rowidx : sm->colidx, nmajor,
                         nminor, vrs::fields(target), function);
  if (target == &allocated.rec) {
    *A = allocated.rec;
    allocated.rec = Record{-1, -1, -1, nullptr, nullptr, nullptr};
  }
}

void vrs::stm2ccsm(const vrs_stm *sm, vrs_ccsm *A) {
  convert_triplets(sm, A, true, vrs::ccsm_alloc, "vrs_stm2ccsm");
}

void vrs::stm2crsm(const vrs_stm *sm, vrs_crsm *A) {
  convert_triplets(sm, A, false, vrs::crsm_alloc, "vrs_stm2crsm");
}

// A read-only view of the caller's arrays as a full triplet record; the
// conversions only read through it, and speak (in their messages too) as
// the record's conversions.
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
