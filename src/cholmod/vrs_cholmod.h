// Cholesky solve of the damped normal equations through the Matrix
// package's CHOLMOD. vrs_Axb_CHOLMOD is declared in vorsel.h.
#ifndef VRS_CHOLMOD_H
#define VRS_CHOLMOD_H

#include "cholmod/matrix_api.h"

#include "vorsel.h"

void vrs_register_cholmod();

// The Matrix binary interface this build was compiled against (VRS_MATRIX_ABI).
int vrs_built_matrix_abi();

// CHOLMOD's state between the solves of one series. The two headers own
// no storage: they are pointed at the caller's arrays at every solve, so
// nothing is copied into CHOLMOD's format. The factor keeps the symbolic
// analysis of the first solve for all later ones.
struct vrs_cholmod_state {
  int order;                     // order of the matrix, length of B and x
  cholmod_common common;         // CHOLMOD defaults plus Matrix's error handler
  cholmod_sparse matrix_header;  // lower triangle of the caller's matrix
  cholmod_dense rhs_header;      // the caller's right-hand side
  cholmod_factor *factor;        // owned; released with the record
};

// Whether every pivot of the numeric factorization L is positive (LL'
// factorizations report a failed pivot in minor instead).
bool vrs_cholmod_positive_pivots(const cholmod_factor *L);

// An external pointer, with a finalizer, that takes a fit's kept
// factorization (vrs_fit_keeping_factor) by R_SetExternalPtrAddr; made
// before the fit so that nothing allocates between the fit and the hand-over.
SEXP vrs_kept_factor_handle();

extern "C" SEXP vorsel_kept_factor_solve(SEXP handle, SEXP B);

#endif
