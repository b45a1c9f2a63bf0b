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

// callbacks handed to the drivers
void vorsel_func(const double *p, double *hx, int m, int n, void *user_data);
void vorsel_fjac(double *p, vrs_ccsm *jac, int m, int n, void *user_data);
}

#endif
