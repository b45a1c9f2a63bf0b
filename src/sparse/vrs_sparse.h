// Sparse matrix records (compressed column, compressed row, triplets), the
// one view of both compressed forms, and the allocate-or-stop helpers.
#ifndef VRS_SPARSE_H
#define VRS_SPARSE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vorsel.h"

namespace vrs {

// The record operations and heap helpers behind the vrs_* functions of
// vorsel.h (src/exports/exports.cpp wraps them for C callers); failures are
// C++ exceptions, as everywhere inside the library. The compressed-row
// operations are deliberate twins of the compressed-column ones, here as
// in vrs_ccsm.cpp and vrs_crsm.cpp: one shared implementation each, with
// an entry point per form that names the form.
void ccsm_alloc(vrs_ccsm *A, int nr, int nc, int nnz);
void ccsm_alloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz);
void ccsm_alloc_values(vrs_ccsm *A);
void ccsm_realloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz);
void ccsm_free(vrs_ccsm *A);
int ccsm_elmidx(const vrs_ccsm *A, int i, int j);
int ccsm_elmcol(const vrs_ccsm *A, int k);
int ccsm_row_elmidxs(const vrs_ccsm *A, int i, int *vidxs, int *jidxs);
int ccsm_col_elmidxs(const vrs_ccsm *A, int j, int *vidxs, int *iidxs);
int ccsm_col_maxnelms(const vrs_ccsm *A);
int ccsm_drop_cols(vrs_ccsm *A, int ncols);
void ccsm_restore_cols(vrs_ccsm *A, int ncols, int ndropped);
void ccsm_col_sort(vrs_ccsm *A);
// Row i of A (with values) times s[i], for every row.
void ccsm_scale_rows(vrs_ccsm *A, const double *s);

void crsm_alloc(vrs_crsm *A, int nr, int nc, int nnz);
void crsm_alloc_novalues(vrs_crsm *A, int nr, int nc, int nnz);
void crsm_alloc_values(vrs_crsm *A);
void crsm_realloc_novalues(vrs_crsm *A, int nr, int nc, int nnz);
void crsm_free(vrs_crsm *A);
int crsm_elmidx(const vrs_crsm *A, int i, int j);
int crsm_elmrow(const vrs_crsm *A, int k);
int crsm_row_elmidxs(const vrs_crsm *A, int i, int *vidxs, int *jidxs);
int crsm_row_maxnelms(const vrs_crsm *A);
int crsm_col_elmidxs(const vrs_crsm *A, int j, int *vidxs, int *iidxs);
void crsm_row_sort(vrs_crsm *A);
void crsm_scale_rows(vrs_crsm *A, const double *s);
void ccsm2crsm(const vrs_ccsm *A, vrs_crsm *B);
void crsm2ccsm(const vrs_crsm *A, vrs_ccsm *B);

void stm_alloc(vrs_stm *sm, int nr, int nc, int maxnnz);
void stm_allocval(vrs_stm *sm, int nr, int nc, int maxnnz);
void stm_free(vrs_stm *sm);
int stm_nonzero(vrs_stm *sm, int i, int j);
int stm_nonzeroval(vrs_stm *sm, int i, int j, double val);
void stm2ccsm(const vrs_stm *sm, vrs_ccsm *A);
void stm2crsm(const vrs_stm *sm, vrs_crsm *A);
void tri2ccsm(const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_ccsm *A);
void tri2crsm(const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_crsm *A);

void *emalloc(const char *file, int line, uint64_t sz);
void *realloc(const char *file, int line, void *ptr, uint64_t sz);
double gettime(void);

// Refusals of broken arguments at the exported operations: each raises
// an R error (vrs::error) that names the exported function and the
// argument, and costs O(1) (or, for require_compressed, one pass over
// the starts and the indices in use).
void require_pointer(const void *pointer, const char *function, const char *name);
void require_count(int64_t count, const char *function, const char *name);
void require_index(int index, int bound, const char *function, const char *name);
// An array of count items must be there whenever count > 0.
void require_array(const void *pointer, int64_t count, const char *function, const char *name);

struct compressed_view;
// A compressed record as the operations walk it: counts not negative,
// starts rising from 0 to nnz (to at most nnz when !exact: a record may
// hold more room than entries), every minor index of the entries in use
// inside [0, nminor). Index order and duplicates are not looked at.
void require_compressed(const compressed_view &A, int nnz, bool exact, const char *function, const char *name);
// A record that the lookups read: there, not released, its starts there.
void require_record(const vrs_ccsm *A, const char *function);
void require_record(const vrs_crsm *A, const char *function);
// A record with values that the sorts rewrite: require_compressed, and values.
void require_sortable(const compressed_view &A, int nnz, const char *function);

// Owner of a block from malloc/calloc/realloc (or vrs::emalloc): freed when
// the owner goes out of scope, also when an error unwinds past it.
struct free_deleter {
  void operator()(void *block) const noexcept { std::free(block); }
};
template <typename T>
using heap_array = std::unique_ptr<T[], free_deleter>;

// Owner of a compressed record: released (counts -1, null arrays) when the
// owner goes out of scope, also when an error unwinds past it. The record
// starts released, so that a failed allocation leaves nothing to free.
inline void release(vrs_ccsm *A) { ccsm_free(A); }
inline void release(vrs_crsm *A) { crsm_free(A); }
template <typename Record>
struct record_owner {
  Record rec = {-1, -1, -1, nullptr, nullptr, nullptr};
  record_owner() = default;
  record_owner(const record_owner &) = delete;
  record_owner &operator=(const record_owner &) = delete;
  ~record_owner() { release(&rec); }
};

// Heap requests of the records. Byte sizes are counted in 64 bits, so no
// 32-bit count overflows them; a negative count or a size beyond the
// address space fails like exhaustion; an empty array still gets a block
// of its own, so that null always means failure and never "zero bytes".
uint64_t array_bytes(int64_t count, size_t size);
void *heap_bytes(uint64_t bytes);
void *heap_resize_bytes(void *block, uint64_t bytes);
void *heap_zeroed(int64_t count, size_t size);

template <typename T>
T *heap_new(int64_t count) {
  return static_cast<T *>(heap_bytes(array_bytes(count, sizeof(T))));
}
template <typename T>
T *heap_new_zeroed(int64_t count) {
  return static_cast<T *>(heap_zeroed(count, sizeof(T)));
}
template <typename T>
T *heap_resized(T *block, int64_t count) {
  return static_cast<T *>(heap_resize_bytes(block, array_bytes(count, sizeof(T))));
}

// Heap requests that stop the call when they fail, naming the function
// that made them.
[[noreturn]] void request_failed(const char *function, int64_t count, size_t size);
template <typename T>
T *obtain(int64_t count, const char *function) {
  T *block = heap_new<T>(count);
  if (block == nullptr) request_failed(function, count, sizeof(T));
  return block;
}

// The operation and the counts that a failed record request reports.
struct request_site {
  const char *function;
  int nr, nc, nnz;
};
[[noreturn]] void allocation_failed(const request_site &site);

// Both compressed forms through one view. A record is seen along its
// compressed ("major") dimension: the columns of a CCS record, the rows of
// a CRS record, which is the CCS record of the transpose. ptr has
// nmajor + 1 starts, idx the other ("minor") index of every entry, val the
// values (null in a pattern). The kernels read records through the view;
// the operations that (re)allocate or reorder a record write through its
// fields.
struct compressed_view {
  int nmajor, nminor;
  const int *ptr, *idx;
  const double *val;
};
inline compressed_view view(const vrs_ccsm &A) { return {A.nc, A.nr, A.colptr, A.rowidx, A.val}; }
inline compressed_view view(const vrs_crsm &A) { return {A.nr, A.nc, A.rowptr, A.colidx, A.val}; }

struct compressed_fields {
  int *nmajor, *nminor, *nnz;
  int **ptr, **idx;
  double **val;
};
inline compressed_fields fields(vrs_ccsm *A) { return {&A->nc, &A->nr, &A->nnz, &A->colptr, &A->rowidx, &A->val}; }
inline compressed_fields fields(vrs_crsm *A) { return {&A->nr, &A->nc, &A->nnz, &A->rowptr, &A->colidx, &A->val}; }

// The binary search of the library: key in the ascending a[lo..hi]. True
// with *at the first position probed that holds key, or false with *at
// the first position above key.
inline bool bisect(const int *a, int lo, int hi, int key, int *at) {
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if (key < a[mid]) {
      hi = mid - 1;
    } else if (key == a[mid]) {
      *at = mid;
      return true;
    } else {
      lo = mid + 1;
    }
  }
  *at = lo;
  return false;
}

// Smallest i in [0, n) with a[i] >= key for ascending a, or -1. Callers
// mostly look for an element near the start (the next row of a merge, the
// first free column of a row), so probes at 1, 2, 4, ... elements first
// bound the answer within twice its index; bisection then finds it within
// that range, and a run of elements equal to key is stepped back to its
// first.
inline int first_at_least(const int *a, int n, int key) {
  if (n <= 0 || a[n - 1] < key) return -1;
  int lo = 0, hi = 1;
  while (hi < n && a[hi - 1] < key) {
    lo = hi;
    hi = hi > n / 2 ? n : 2 * hi;
  }
  int at;
  if (bisect(a, lo, hi - 1, key, &at))
    while (at > lo && a[at - 1] == key) --at;
  return at;
}

// Starts of n groups from their counts: ptr[k] = counts[0] + ... +
// counts[k-1], ptr[n] = total; the counts are reset to zero for a
// following fill pass.
void starts_from_counts(int *counts, int n, int *ptr, int total);

// Sets the counts and obtains idx (nnz ints), ptr (nmajor + 1 ints) and,
// with values, val (nnz doubles; else val becomes null); stores the arrays
// only when all requests succeed.
void alloc_record(const compressed_fields &A, int nmajor, int nminor, int nnz, bool with_values,
                  const request_site &site);
// A values array for a pattern record; the old pointer is overwritten.
void alloc_record_values(const compressed_fields &A, const request_site &site);
// Resizes idx to nnz entries and, when nmajor changes, ptr to nmajor + 1.
void resize_record(const compressed_fields &A, int nmajor, int nminor, int nnz, const request_site &idx_site,
                   const request_site &ptr_site);
// Releases the arrays; counts -1, null pointers.
void free_record(const compressed_fields &A);

// Position of (major, minor), or -1.
int find_entry(const compressed_view &A, int major, int minor);
// Major of position k: one whose start equals k, else the last start below
// k (-1 below 0, nmajor past the end).
int find_major(const compressed_view &A, int k);
int list_major(const compressed_view &A, int major, int *positions, int *minors);
int list_minor(const compressed_view &A, int minor, int *positions, int *majors);
int longest_major(const compressed_view &A);
// A minor index that appears twice within a major is refused, the major
// (a "column" or a "row", as major_name says) left as it was.
void sort_majors(const compressed_fields &A, const char *function, const char *major_name);

// The one transpose: A, nnz entries of which are in use, in the other
// order. out_ptr gets A.nminor + 1 starts and out_idx the majors of A;
// out_val the values (when A has them and out_val is not null), out_pos
// the position in A of each entry (when not null). Within every major of
// the result the indices increase.
void transpose(const compressed_view &A, int nnz, int *out_ptr, int *out_idx, double *out_val, int *out_pos,
               const request_site &site);

}  // namespace vrs

#endif
