// The Levenberg-Marquardt core, its drivers and the finite differences.
// Everything here is internal and reports failures as C++ exceptions
// (vrs_host.h).
#ifndef VRS_H
#define VRS_H

#include <cstdint>

#include "sparse/vrs_sparse.h"
#include "vorsel.h"

// The drivers, vorsel_fit and the finite differences behind the exported
// functions of vorsel.h (src/exports/exports.cpp wraps them for C callers).
namespace vrs {
void fit_options_default(vrs_fit_options *settings);
// With kept not null the fit hands the caller its last factorization of
// the damped normal equations J^T J + mu D over the free unknowns (null
// when there was none, or when the fit had bounds), for solves that
// approximate J^T J at the solution; the caller releases it with
// VRS_CHOLMOD_RELEASE of vrs_Axb_CHOLMOD.
int fit(vrs_func func, vrs_jacfuncs jacfuncs, int jac_mode, double *p, const double *x, int nvars,
        int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax, const vrs_fit_options *settings,
        double *info, int *notes, void *user_data, vrs_cholmod_state **kept = nullptr);
int derccs VRS_DRIVER_PARAMS(vrs_fjac_ccs);
int dercrs VRS_DRIVER_PARAMS(vrs_fjac_crs);
int difccs VRS_DRIVER_PARAMS(vrs_fjac_ccs);
int difcrs VRS_DRIVER_PARAMS(vrs_fjac_crs);
void fdjac_ccs(double *p, vrs_ccsm *jac, int m, int n, void *data);
}  // namespace vrs

// One fit: checks, set-up, iterations, information vector, release.
// Returns the number of iterations, or -1 (refused argument, reason 4, 7 or 8).
int vrs_core(vrs_func func, vrs_jacfuncs *jacfuncs, int jac_mode, double *p, const double *x,
             int nvars, int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax,
             const double *opts, double *info, void *user_data);

// e = x - hx; returns ||e||^2 (fixed summation order, see vrs.cpp).
double vrs_calc_err_L2(double *e, const double *x, const double *hx, int n);
// e = -hx; returns ||hx||^2 in the same order. x is not read.
double vrs_calc_err0_L2(double *e, const double *x, const double *hx, int n);

// hx = f(p) through the user's objective; an R error inside it comes back
// as a C++ exception.
void vrs_eval_func(vrs_func func, const double *p, double *hx, int m, int n, void *user_data);

namespace vrs {

// The columns of a fixed Jacobian pattern in groups that share no row: one
// evaluation of the model (two for central differences) steps every
// unknown of a group and gives all of its columns.
struct column_groups {
  heap_array<int> start;  // ngroups + 1 starts into cols
  heap_array<int> cols;   // the columns of each group, increasing
  int ngroups = 0;
};
// The groups of the first m columns of J, whose rows are below n.
void group_columns(const vrs_ccsm *J, int m, int n, column_groups *groups);

}  // namespace vrs

// Pattern discovery: J (released on entry) receives the rows that move
// when each unknown in turn is stepped, then a values array. Evaluates
// func at p (into hx) and at m perturbed points; p comes back unchanged.
// With bounds (lower and upper not null, m entries each) an unknown at its
// upper bound is stepped downwards, so that p stays within them.
void vrs_discover_pattern(vrs_ccsm *J, int n, int m, int Jnnz, double *p, double *hx,
                          vrs_func func, void *user_data, double delta, const double *lower,
                          const double *upper);

// Finite-difference set-up: takes the pattern from the caller's pattern
// function into J (unless it was discovered) and fills fd. fd->hxx
// belongs to the caller afterwards.
void vrs_setup_fdjac(const vrs_jacfuncs *jacfuncs, vrs_ccsm *J, double *p, int n, int m, int Jnnz,
                     double *hx, vrs_func func, void *user_data, double delta_opt, vrs_fdjac_data *fd);

// The finite-difference state of a fit with a choice of step rule: the
// drivers' record, and for VRS_FD_STEP_RELATIVE the magnitudes below which
// no step shrinks (m entries).
struct vrs_fd_state {
  vrs_fdjac_data base;
  int step_rule;
  const double *scale;
  // Bounds on the unknowns (m entries each), or null: a step that would
  // leave them is turned round or shortened.
  const double *lower = nullptr, *upper = nullptr;
  // The groups of the pattern, formed once for the fit; null: formed at
  // every call.
  const vrs::column_groups *groups = nullptr;
};

namespace vrs {
// The values of J by the differences of state: its step rule, its bounds,
// and its groups of columns when it has them.
void fd_jacobian(double *p, vrs_ccsm *J, int m, int n, vrs_fd_state *state);
}  // namespace vrs

// The step of the relative rule for unknown value v with magnitude scale:
// sqrt(eps) (forward) or cbrt(eps) (central) times max(|v|, scale), nudged
// so that v + h is exactly h away from v.
double vrs_relative_step(int forward, double v, double scale);

#endif
