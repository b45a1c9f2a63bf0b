// The Jacobian check and the sparsity-pattern plots.
#ifndef VRS_DIAGNOSTICS_H
#define VRS_DIAGNOSTICS_H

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

#endif
