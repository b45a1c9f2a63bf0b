#include "vrs_sparse.h"

void vrs_register_sparse() {}
