// Sparse matrix records (compressed column, compressed row, triplets) and
// the allocate-or-stop helpers.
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
// C++ exceptions, as everywhere inside the library.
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

// Owner of a block from malloc/calloc/realloc (or vrs::emalloc): freed when
// the owner goes out of scope, also when an error unwinds past it.
struct free_deleter {
  void operator()(void *block) const noexcept { std::free(block); }
};
template <typename T>
using heap_array = std::unique_ptr<T[], free_deleter>;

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

// The operation and the counts that a failed record request reports.
struct request_site {
  const char *function;
  int nr, nc, nnz;
};
[[noreturn]] void allocation_failed(const request_site &site);

// Kernels shared by the compressed-column and compressed-row records. Both
// are seen along their compressed ("major") dimension: the columns of a
// CCS record, the rows of a CRS record; the stored indices run over the
// other ("minor") dimension. ptr has nmajor + 1 starts.

// Starts of n groups from their counts: ptr[k] = counts[0] + ... +
// counts[k-1], ptr[n] = total; the counts are reset to zero for a
// following fill pass.
void starts_from_counts(int *counts, int n, int *ptr, int total);
// Obtains idx (nnz ints), ptr (nmajor + 1 ints) and, when val is not
// null, *val (nnz doubles); stores them only when all requests succeed.
bool alloc_compressed(double **val, int **idx, int **ptr, int nnz, int nmajor);
// Resizes idx to nnz entries and, when nmajor changes, ptr to nmajor + 1.
void resize_compressed(int **idx, int **ptr, int *nmajor, int new_nmajor, int nnz,
                       const request_site &idx_site, const request_site &ptr_site);
void free_compressed(double **val, int **idx, int **ptr);
// Position of (major, minor), or -1.
int find_entry(const int *ptr, const int *idx, int major, int minor);
// Major of position k: one whose start equals k, else the last start below
// k (-1 below 0, nmajor past the end).
int find_major(const int *ptr, int nmajor, int k);
int list_major(const int *ptr, const int *idx, int major, int *positions, int *minors);
int list_minor(const int *ptr, const int *idx, int nmajor, int minor, int *positions, int *majors);
int longest_major(const int *ptr, int nmajor);
void sort_majors(const int *ptr, int *idx, double *val, int nmajor, int nminor, const char *function);
// Stores the source, nnz entries of which are in use, in the other order:
// the target's ptr gets nminor + 1 starts; its val is written when both
// val arrays are given.
void transpose_compressed(const int *ptr, const int *idx, const double *val, int nmajor, int nminor,
                          int nnz, int *out_ptr, int *out_idx, double *out_val, const request_site &site);

}  // namespace vrs

#endif
