// The Jacobian check and the sparsity-pattern plots; declared in vorsel.h.
#ifndef VRS_DIAGNOSTICS_H
#define VRS_DIAGNOSTICS_H

#include "vorsel.h"

void vrs_register_diagnostics();

#endif
