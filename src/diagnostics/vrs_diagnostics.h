// The Jacobian check and the sparsity-pattern plots.
#ifndef VRS_DIAGNOSTICS_H
#define VRS_DIAGNOSTICS_H

#include <Rinternals.h>

#include "vorsel.h"

// The check and the plots behind the exported functions of vorsel.h
// (src/exports/exports.cpp wraps them for C callers).
namespace vrs {
void chkjac_core(vrs_func func, const vrs_ccsm *jac, const double *p, int m, int n, void *user_data,
                 double *err);
void chkjacccs(vrs_func func, vrs_fjac_ccs fjac, double *p, int m, int n, int nnz, void *user_data,
               double *err);
void chkjaccrs(vrs_func func, vrs_fjac_crs fjac, double *p, int m, int n, int nnz, void *user_data,
               double *err);
void crcsm2eps(int crs, const void *A, const int *blocks, const double *colours, int nblocks,
               const char *fname);
void ccsm2eps(const vrs_ccsm *A, const int *blocks, const double *colours, int nblocks, const char *fname);
void crsm2eps(const vrs_crsm *A, const int *blocks, const double *colours, int nblocks, const char *fname);
}  // namespace vrs

// The .Call routines behind the R front ends check_jacobian() and
// write_pattern_eps() (src/r_interface/diagnostics_calls.cpp).
extern "C" {
SEXP check_jacobian_call(SEXP fn, SEXP jac, SEXP par, SEXP nobs, SEXP nnz, SEXP rho);
SEXP write_pattern_eps_call(SEXP dim, SEXP index, SEXP start, SEXP crs, SEXP blocks, SEXP colours,
                            SEXP file);
}

#endif
