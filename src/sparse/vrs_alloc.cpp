// Heap requests: the allocate-or-stop helpers of the exported interface and
// the requests of the record operations, and the processor clock.
#include <ctime>

#include "vrs_host.h"
#include "vrs_sparse.h"

namespace vrs {

// Gives the byte count of count elements of size bytes each; for example, 3 doubles give 24. A
// negative count maps to UINT64_MAX, so it can only be reported as a request too large to meet.
uint64_t array_bytes(int64_t count, size_t size) {
  if (count < 0) return UINT64_MAX;
  return static_cast<uint64_t>(count) * size;
}

// Where size_t is narrower than 64 bits a larger request cannot be met.
static bool addressable(uint64_t bytes) { return static_cast<size_t>(bytes) == bytes; }

// Requests of at least one byte: malloc and realloc may answer a zero-byte
// request with null, which would be mistaken for exhaustion.
void *heap_bytes(uint64_t bytes) {
  // Where size_t is 32 bits, a larger request would be truncated to a smaller block. Returning
  // null here lets the caller report the failure instead.
  if (!addressable(bytes)) return nullptr;
  return std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1);
}

void *heap_resize_bytes(void *block, uint64_t bytes) {
  if (!addressable(bytes)) return nullptr;
  return std::realloc(block, bytes > 0 ? static_cast<size_t>(bytes) : 1);
}

// A negative count gives null, which callers treat as failure. A zero count gives a one-byte
// malloc block, so success is never null; that block is not zeroed, but it holds no element to
// read.
void *heap_zeroed(int64_t count, size_t size) {
  if (count < 0) return nullptr;
  return count > 0 ? std::calloc(static_cast<size_t>(count), size) : std::malloc(1);
}

// The size is recomputed with array_bytes, so a negative count is reported as UINT64_MAX bytes.
void request_failed(const char *function, int64_t count, size_t size) {
  error("memory allocation request for %llu bytes failed in %s()\n",
        static_cast<unsigned long long>(array_bytes(count, size)), function);
}

// Reports the record's dimensions from the request site rather than a byte count, since one record
// request spans several arrays.
void allocation_failed(const request_site &site) {
  error("memory allocation request failed in %s() [nr=%d, nc=%d, nnz=%d]\n", site.function, site.nr,
        site.nc, site.nnz);
}

}  // namespace vrs

// A null block from heap_bytes goes to vrs::error with the caller's file and line, so callers do
// not test the result. The file pointer is checked first because the message prints it.
void *vrs::emalloc(const char *file, int line, uint64_t sz) {
  require_pointer(file, "vrs_emalloc", "file");
  void *block = vrs::heap_bytes(sz);
  if (block == nullptr)
    vrs::error("memory allocation request for %llu bytes failed in file %s, line %d, exiting",
               static_cast<unsigned long long>(sz), file, line);
  return block;
}

// A null ptr makes this an allocation. On failure the old block stays allocated: realloc leaves it
// in place, and heap_resize_bytes returns null for an unaddressable size without touching it.
void *vrs::realloc(const char *file, int line, void *ptr, uint64_t sz) {
  require_pointer(file, "vrs_realloc", "file");
  void *block = vrs::heap_resize_bytes(ptr, sz);
  if (block == nullptr)
    vrs::error("memory re-allocation request for %llu bytes failed in file %s, line %d, exiting\n",
               static_cast<unsigned long long>(sz), file, line);
  return block;
}

// Returns the processor time used by the process in seconds, not wall-clock time; the difference
// of two calls times a stretch of work.
double vrs::gettime(void) {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

void vrs::require_pointer(const void *pointer, const char *function, const char *name) {
  if (pointer == nullptr) vrs::error("%s(): %s is NULL", function, name);
}

void vrs::require_count(int64_t count, const char *function, const char *name) {
  if (count < 0) vrs::error("%s(): %s = %lld is negative", function, name, static_cast<long long>(count));
}

void vrs::require_index(int index, int bound, const char *function, const char *name) {
  if (index < 0 || index >= bound)
    vrs::error("%s(): %s = %d is outside 0..%d", function, name, index, bound - 1);
}

// A null pointer is accepted when count is zero or negative, because an empty array need not
// exist.
void vrs::require_array(const void *pointer, int64_t count, const char *function, const char *name) {
  if (count > 0 && pointer == nullptr) vrs::error("%s(): %s is NULL", function, name);
}

// The checks run in an order where each one makes the next safe. Counts come first, then the
// starts must be present, begin at 0 and never decrease, so ptr[nmajor] is the entry count. For
// example, starts {0, 2, 1} stop at major 2.
void vrs::require_compressed(const compressed_view &A, int nnz, bool exact, const char *function,
                             const char *name) {
  if (A.nmajor < 0 || A.nminor < 0 || nnz < 0)
    vrs::error("%s(): %s has negative counts (%d x %d, nnz = %d)", function, name, A.nmajor, A.nminor, nnz);
  if (A.ptr == nullptr) vrs::error("%s(): %s has no starts (NULL)", function, name);
  if (A.ptr[0] != 0) vrs::error("%s(): %s starts at %d, not 0", function, name, A.ptr[0]);
  for (int major = 0; major < A.nmajor; ++major)
    if (A.ptr[major + 1] < A.ptr[major])
      vrs::error("%s(): the starts of %s fall at %d (%d, then %d)", function, name, major + 1, A.ptr[major],
                 A.ptr[major + 1]);
  const int used = A.ptr[A.nmajor];
  // With exact false, nnz may exceed the used count, as in a record allocated with spare room.
  if (exact ? used != nnz : used > nnz)
    vrs::error("%s(): %s holds %d entries by its starts but nnz = %d", function, name, used, nnz);
  if (used > 0 && A.idx == nullptr) vrs::error("%s(): %s has no indices (NULL)", function, name);
  // Every index must lie in the minor range, so later code may use it to index arrays of nminor
  // entries.
  for (int k = 0; k < used; ++k)
    if (A.idx[k] < 0 || A.idx[k] >= A.nminor)
      vrs::error("%s(): %s has index %d at position %d, outside 0..%d", function, name, A.idx[k], k,
                 A.nminor - 1);
}


namespace {

// Lighter than require_compressed and meant for per-entry lookups. free_record sets the counts to
// -1, which is what the negative-count message refers to. Indices are not scanned.
template <typename Record>
void require_lookup_record(const Record *A, const char *function) {
  vrs::require_pointer(A, function, "A");
  const vrs::compressed_view v = vrs::view(*A);
  if (v.nmajor < 0 || v.nminor < 0)
    vrs::error("%s(): A has negative counts (nr=%d, nc=%d): released or never allocated", function, A->nr, A->nc);
  if (v.ptr == nullptr) vrs::error("%s(): A has no starts (NULL)", function);
  if (v.ptr[v.nmajor] > 0 && v.idx == nullptr) vrs::error("%s(): A has no indices (NULL)", function);
}

}  // namespace

void vrs::require_record(const vrs_ccsm *A, const char *function) { require_lookup_record(A, function); }
void vrs::require_record(const vrs_crsm *A, const char *function) { require_lookup_record(A, function); }

// The starts are checked without requiring an exact count. Values must then exist for every used
// entry, because sort_majors moves val along with idx.
void vrs::require_sortable(const compressed_view &A, int nnz, const char *function) {
  require_compressed(A, nnz, false, function, "A");
  require_array(A.val, A.ptr[A.nmajor], function, "A->val");
}
