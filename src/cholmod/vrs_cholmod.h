// Cholesky solve of the damped normal equations through the Matrix
// package's CHOLMOD.
#ifndef VRS_CHOLMOD_H
#define VRS_CHOLMOD_H

#include "cholmod/matrix_api.h"

#include "vorsel.h"

namespace vrs {
// The solve behind vrs_Axb_CHOLMOD of vorsel.h.
int Axb_CHOLMOD(const vrs_ccsm *A, const double *B, vrs_cholmod_state **state, int mode, double *x);

// Begins a series of solves (as VRS_CHOLMOD_FIRST, with no solve yet)
// for matrices with the pattern of lower, the lower triangle of the
// series' matrices (its values are not read); the series continues with
// VRS_CHOLMOD_NEXT. With upper_allowed and a lower triangle that is not
// full, the answer true says that the analysis keeps the natural order and
// that every matrix of the series is to be passed as its upper triangle
// instead, in compressed columns, which CHOLMOD factorizes in place.
bool cholmod_begin_series(const vrs_ccsm *lower, bool upper_allowed, vrs_cholmod_state **state);

// Z = the entries of (L L^T)^-1 on the pattern of the m x m lower
// triangular factor L (compressed columns Lp, Li, Lx; diagonal first and
// positive, rows increasing), in the order of Lx. L must hold the fill of
// a Cholesky factor (the rows below the diagonal of a column reappear in
// the columns of each of them); a pattern without it is refused.
void selected_inverse(int m, const int *Lp, const int *Li, const double *Lx, double *Z);

// Whether every pivot of the numeric factorization L is positive (LL'
// factorizations report a failed pivot in minor instead).
bool cholmod_positive_pivots(const cholmod_factor *L);

}  // namespace vrs

// The Matrix binary interface this build was compiled against (VRS_MATRIX_ABI).
int vrs_built_matrix_abi();

// CHOLMOD's state between the solves of one series. The two headers own
// no storage: they are pointed at the caller's arrays at every solve, so
// nothing is copied into CHOLMOD's format. The factor keeps the symbolic
// analysis of the first solve for all later ones.
struct vrs_cholmod_state {
  int order;                     // order of the matrix, length of B and x
  cholmod_common common;         // CHOLMOD defaults plus Matrix's error handler
  cholmod_sparse matrix_header;  // lower (or, stype 1, upper) triangle of the caller's matrix
  cholmod_dense rhs_header;      // the caller's right-hand side
  cholmod_factor *factor;        // owned; released with the record
};

#endif
