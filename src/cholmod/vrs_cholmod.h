// Cholesky solve of the damped normal equations through the Matrix
// package's CHOLMOD. vrs_Axb_CHOLMOD is declared in vorsel.h.
#ifndef VRS_CHOLMOD_H
#define VRS_CHOLMOD_H

#include "vorsel.h"

void vrs_register_cholmod();

#endif
