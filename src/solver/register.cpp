#include "vrs.h"

void vrs_register_solver() {}
