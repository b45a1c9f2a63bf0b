// A fit's linear solver with its last factorization of the damped normal
// equations, kept for R behind an external pointer. Solves with it take
// milliseconds where a new factorization of J^T J takes seconds, and when
// the fit ends with little damping it is close enough to J^T J for a few
// conjugate-gradient steps to reach the solves with J^T J itself
// (R/covariance.R).
#include "linear/vrs_linear.h"
#include "vrs_host.h"

namespace {

SEXP kept_factor_tag() {
  static SEXP tag = Rf_install("vorsel_kept_factor");
  return tag;
}

void release_kept_factor(SEXP handle) {
  vrs::linear_solver *solver = static_cast<vrs::linear_solver *>(R_ExternalPtrAddr(handle));
  if (solver == nullptr) return;
  R_ClearExternalPtr(handle);
  vrs::boundary([&] { delete solver; });
}

}  // namespace

SEXP vrs::kept_factor_handle() {
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, kept_factor_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, release_kept_factor, TRUE);
  UNPROTECT(1);
  return handle;
}

vrs::linear_solver *vrs::usable_kept_factor(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != kept_factor_tag()) return nullptr;
  vrs::linear_solver *solver = static_cast<vrs::linear_solver *>(R_ExternalPtrAddr(handle));
  if (solver == nullptr || !solver->has_factor()) return nullptr;
  return solver;
}

void vrs::kept_factor_solve(vrs::linear_solver *solver, const double *B, int ncol, double *X) {
  solver->solve_factored(B, ncol, X);
}
