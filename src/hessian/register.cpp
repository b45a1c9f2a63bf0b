#include "vrs_hessian.h"

void vrs_register_hessian() {}
