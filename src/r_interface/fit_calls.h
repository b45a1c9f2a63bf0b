// The .Call routines behind vorsel()'s pattern discovery, its Jacobian at
// the solution and its standard errors, from a new factorization or from
// the one a fit kept (src/r_interface/fit_calls.cpp).
#ifndef VRS_FIT_CALLS_H
#define VRS_FIT_CALLS_H

#include <Rinternals.h>

extern "C" {
SEXP vorsel_discover(SEXP func, SEXP p, SEXP x, SEXP nconvars, SEXP Jnnz, SEXP JtJnnz, SEXP itmax,
                     SEXP opts, SEXP rho);
SEXP vorsel_fdjac_values(SEXP func, SEXP p, SEXP hx, SEXP colptr, SEXP rowidx, SEXP delta, SEXP rho);
SEXP vorsel_selected_inverse(SEXP colptr, SEXP rowidx, SEXP values);
SEXP vorsel_fit_call(SEXP func, SEXP fjac, SEXP p, SEXP x, SEXP nconvars, SEXP Jnnz, SEXP JtJnnz,
                     SEXP itmax, SEXP settings, SEXP jac_mode, SEXP rho);
SEXP vorsel_fdjac_relative(SEXP func, SEXP p, SEXP hx, SEXP colptr, SEXP rowidx, SEXP central,
                           SEXP scale, SEXP rho);
SEXP vorsel_fdjac_within(SEXP func, SEXP p, SEXP hx, SEXP colptr, SEXP rowidx, SEXP settings, SEXP scale,
                         SEXP rho);
SEXP vorsel_kept_factor_solve(SEXP handle, SEXP B);
// A x = b with a chosen linear solver, timed (fit_calls.cpp).
SEXP vorsel_linear_solve(SEXP colptr, SEXP rowidx, SEXP values, SEXP b, SEXP solver, SEXP blocks, SEXP repeats);
SEXP vorsel_codes();
}

#endif
