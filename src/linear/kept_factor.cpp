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

// The columns go to the solver in chunks, with a look for an interrupt
// between two: the solves of many right-hand sides with a large factor
// take seconds. Nothing is held at a look: each chunk's solution is in X
// before it.
void vrs::kept_factor_solve(vrs::linear_solver *solver, const double *B, int ncol, double *X) {
  const int columns_per_chunk = 32;
  const size_t order = static_cast<size_t>(solver->order());
  for (int first = 0; first < ncol; first += columns_per_chunk) {
    if (first > 0) vrs::check_interrupt();
    const int chunk = ncol - first < columns_per_chunk ? ncol - first : columns_per_chunk;
    const size_t offset = order * static_cast<size_t>(first);
    solver->solve_factored(B + offset, chunk, X + offset);
  }
}
