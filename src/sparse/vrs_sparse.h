// Sparse matrix records (compressed column, compressed row, triplets) and
// the allocate-or-stop helpers. The operations are declared in vorsel.h.
#ifndef VRS_SPARSE_H
#define VRS_SPARSE_H

#include <cstdlib>
#include <memory>

#include "vorsel.h"

void vrs_register_sparse();

namespace vrs {

// Owner of a block from malloc/calloc/realloc (or vrs_emalloc): freed when
// the owner goes out of scope, also when an error unwinds past it.
struct free_deleter {
  void operator()(void *block) const noexcept { std::free(block); }
};
template <typename T>
using heap_array = std::unique_ptr<T[], free_deleter>;

}  // namespace vrs

#endif
