// The Levenberg-Marquardt core, its drivers and the finite differences.
// The drivers and vrs_fdjac_ccs are declared in vorsel.h.
#ifndef VRS_H
#define VRS_H

#include "vorsel.h"

void vrs_register_solver();

#endif
