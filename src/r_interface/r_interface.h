// The R interface: registration, the .Call routines and the R callbacks.
#ifndef VRS_R_INTERFACE_H
#define VRS_R_INTERFACE_H

#include "vrs_host.h"
#include "vorsel.h"

// The R objects a fit's R callbacks need; all borrowed from the .Call.
struct vorsel_callback_data {
  SEXP func;
  SEXP fjac;
  SEXP p_names;
  SEXP rho;
};

// Argument checks and the result list shared by the fit routines; checks
// stop with Rf_error and the message of the argument that fails.
struct fit_sizes {
  int nconvars, Jnnz, JtJnnz, itmax;
};
void check_numeric_vector(SEXP x, const char *name);
fit_sizes check_fit_sizes(SEXP nconvars, SEXP Jnnz, SEXP JtJnnz, SEXP itmax, int m);
void check_fit_opts(SEXP opts);
SEXP fit_result(SEXP fitted, int ret, const double *info);

// Checks shared by the routines that read compressed patterns; each caller
// reports a failure in its own words. A pattern has nmajor + 1 starts and
// the indices of each major (column or row) from start[k] on.
//
// The first of the slots Dim, i, p, x that obj lacks, or null.
const char *missing_dgCMatrix_slot(SEXP obj);
// The first major k with start[k + 1] < start[k], or -1.
int first_decreasing_start(const int *start, int nmajor);
// The first major with an index outside [0, nminor) or, when ordered, one
// not above the index before it; -1 if there is none. The starts must
// rise from 0 and not run past the indices.
int first_bad_major(const int *start, const int *index, int nmajor, int nminor, bool ordered);

namespace vrs {
// The copy of a dgCMatrix behind vorsel_dgCMatrix_to_vrs_ccsm of vorsel.h.
int dgCMatrix_to_vrs_ccsm(SEXP obj, vrs_ccsm *rec);
}  // namespace vrs

extern "C" {
// .Call routines
SEXP vorsel(SEXP func, SEXP fjac, SEXP p, SEXP x, SEXP nconvars, SEXP Jnnz, SEXP JtJnnz,
            SEXP itmax, SEXP opts, SEXP dif, SEXP rho);
SEXP add_assign_col_inplace(SEXP x, SEXP i, SEXP j, SEXP value, SEXP validate);
SEXP vorsel_matrix_abi();
// behind the R front ends check_jacobian() and write_pattern_eps()
SEXP check_jacobian_call(SEXP fn, SEXP jac, SEXP par, SEXP nobs, SEXP nnz, SEXP rho);
SEXP write_pattern_eps_call(SEXP dim, SEXP index, SEXP start, SEXP crs, SEXP blocks, SEXP colours, SEXP file);

// callbacks handed to the drivers
void vorsel_func(const double *p, double *hx, int m, int n, void *user_data);
void vorsel_fjac(double *p, vrs_ccsm *jac, int m, int n, void *user_data);
// A loss of R code: loss(z) in rho returns the 3 n numbers rho(z[i]),
// rho'(z[i]), rho''(z[i]) one z after the other.
struct vorsel_loss_data {
  SEXP loss;
  SEXP rho;
};
void vorsel_loss_func(const double *z, double *rho, int n, void *data);
}

#endif
