// A fit's last factorization of its damped normal equations, kept for R
// behind an external pointer. Solves with it take milliseconds where a new
// factorization of J^T J takes seconds, and when the fit ends with little
// damping it is close enough to J^T J for a few conjugate-gradient steps
// to reach the solves with J^T J itself (R/covariance.R).
#include <cstring>

#include "cholmod/vrs_cholmod.h"
#include "vrs_host.h"

namespace {

SEXP kept_factor_tag() {
  static SEXP tag = Rf_install("vorsel_kept_factor");
  return tag;
}

void release_kept_factor(SEXP handle) {
  vrs_cholmod_state *state = static_cast<vrs_cholmod_state *>(R_ExternalPtrAddr(handle));
  if (state == nullptr) return;
  R_ClearExternalPtr(handle);
  vrs::boundary([&] { vrs::Axb_CHOLMOD(nullptr, nullptr, &state, VRS_CHOLMOD_RELEASE, nullptr); });
}

}  // namespace

SEXP vrs::kept_factor_handle() {
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, kept_factor_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, release_kept_factor, TRUE);
  UNPROTECT(1);
  return handle;
}

// A handle restored from a saved object points nowhere; a factorization
// stopped at a failed pivot, or with a pivot that is not positive, cannot
// serve for solves.
vrs_cholmod_state *vrs::usable_kept_factor(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != kept_factor_tag()) return nullptr;
  vrs_cholmod_state *state = static_cast<vrs_cholmod_state *>(R_ExternalPtrAddr(handle));
  if (state == nullptr || state->factor == nullptr) return nullptr;
  const cholmod_factor *L = state->factor;
  if (L->xtype == CHOLMOD_PATTERN || L->minor < L->n || !vrs::cholmod_positive_pivots(L)) return nullptr;
  return state;
}

// The columns go to CHOLMOD in chunks, with a look for an interrupt
// between two: the solves of many right-hand sides with a large factor
// take seconds. Nothing is held at a look: each chunk's solution is
// copied out and released before it.
void vrs::kept_factor_solve(vrs_cholmod_state *state, const double *B, int ncol, double *X) {
  const int columns_per_chunk = 32;
  const size_t order = static_cast<size_t>(state->order);
  cholmod_dense rhs;
  std::memset(&rhs, 0, sizeof rhs);
  rhs.nrow = rhs.d = order;
  rhs.xtype = CHOLMOD_REAL;
  rhs.dtype = CHOLMOD_DOUBLE;
  for (int first = 0; first < ncol; first += columns_per_chunk) {
    if (first > 0) vrs::check_interrupt();
    const int chunk = ncol - first < columns_per_chunk ? ncol - first : columns_per_chunk;
    rhs.ncol = static_cast<size_t>(chunk);
    rhs.nzmax = order * rhs.ncol;
    // CHOLMOD only reads B; its header type has no const member.
    rhs.x = const_cast<double *>(B + order * static_cast<size_t>(first));
    cholmod_dense *solution = nullptr;
    vrs::unwind_protect([&] { solution = M_cholmod_solve(CHOLMOD_A, state->factor, &rhs, &state->common); });
    if (solution == nullptr) vrs::error("Unsuccessful termination of cholmod_solve()\n");
    std::memcpy(X + order * static_cast<size_t>(first), solution->x, rhs.nzmax * sizeof(double));
    vrs::unwind_protect([&] { M_cholmod_free_dense(&solution, &state->common); });
  }
}
