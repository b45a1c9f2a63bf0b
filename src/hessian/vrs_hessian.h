// Normal equations: the pattern of J^T J, its quad lists and the products.
// The exported kernels are declared in vorsel.h; the Simple-9 codec and
// findFirstGE are internal to this subsystem.
#ifndef VRS_HESSIAN_H
#define VRS_HESSIAN_H

#include "vorsel.h"

void vrs_register_hessian();

#endif
