// Heap requests: the allocate-or-stop helpers of the exported interface and
// the requests of the record operations, and the processor clock.
#include <ctime>

#include "vrs_host.h"
#include "vrs_sparse.h"

namespace vrs {

uint64_t array_bytes(int64_t count, size_t size) {
  if (count < 0) return UINT64_MAX;
  return static_cast<uint64_t>(count) * size;
}

// Where size_t is narrower than 64 bits a larger request cannot be met.
static bool addressable(uint64_t bytes) { return static_cast<size_t>(bytes) == bytes; }

// Requests of at least one byte: malloc and realloc may answer a zero-byte
// request with null, which would be mistaken for exhaustion.
void *heap_bytes(uint64_t bytes) {
  if (!addressable(bytes)) return nullptr;
  return std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1);
}

void *heap_resize_bytes(void *block, uint64_t bytes) {
  if (!addressable(bytes)) return nullptr;
  return std::realloc(block, bytes > 0 ? static_cast<size_t>(bytes) : 1);
}

void *heap_zeroed(int64_t count, size_t size) {
  if (count < 0) return nullptr;
  return count > 0 ? std::calloc(static_cast<size_t>(count), size) : std::malloc(1);
}

void request_failed(const char *function, int64_t count, size_t size) {
  error("memory allocation request for %llu bytes failed in %s()\n",
        static_cast<unsigned long long>(array_bytes(count, size)), function);
}

void allocation_failed(const request_site &site) {
  error("memory allocation request failed in %s() [nr=%d, nc=%d, nnz=%d]\n", site.function, site.nr,
        site.nc, site.nnz);
}

}  // namespace vrs

void *vrs::emalloc(const char *file, int line, uint64_t sz) {
  void *block = vrs::heap_bytes(sz);
  if (block == nullptr)
    vrs::error("memory allocation request for %llu bytes failed in file %s, line %d, exiting",
               static_cast<unsigned long long>(sz), file, line);
  return block;
}

void *vrs::realloc(const char *file, int line, void *ptr, uint64_t sz) {
  void *block = vrs::heap_resize_bytes(ptr, sz);
  if (block == nullptr)
    vrs::error("memory re-allocation request for %llu bytes failed in file %s, line %d, exiting\n",
               static_cast<unsigned long long>(sz), file, line);
  return block;
}

double vrs::gettime(void) {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}
