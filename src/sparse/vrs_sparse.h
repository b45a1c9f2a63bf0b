// Sparse matrix records (compressed column, compressed row, triplets) and
// the allocate-or-stop helpers. The operations are declared in vorsel.h.
#ifndef VRS_SPARSE_H
#define VRS_SPARSE_H

#include "vorsel.h"

void vrs_register_sparse();

#endif
