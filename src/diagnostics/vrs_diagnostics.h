// The Jacobian check and the sparsity-pattern plots; declared in vorsel.h.
#ifndef VRS_DIAGNOSTICS_H
#define VRS_DIAGNOSTICS_H

#include <Rinternals.h>

#include "vorsel.h"

void vrs_register_diagnostics();

// The .Call routines behind the R front ends check_jacobian() and
// write_pattern_eps() (src/r_interface/diagnostics_calls.cpp).
extern "C" {
SEXP check_jacobian_call(SEXP fn, SEXP jac, SEXP par, SEXP nobs, SEXP nnz, SEXP rho);
SEXP write_pattern_eps_call(SEXP dim, SEXP index, SEXP start, SEXP crs, SEXP blocks, SEXP colours,
                            SEXP file);
}

#endif
