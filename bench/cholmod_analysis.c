/*
 * CHOLMOD's symbolic analysis alone, with the Matrix package's default
 * settings (the fill-reducing order and the supernodal choice that a
 * factorization by vorsel's Cholesky solver gets for a pattern with fill):
 * the fill and operation count of a factorization that is too large to
 * run, without running it.
 *
 *   .Call("cholmod_analysis", A, PACKAGE = "cholmod_analysis")
 * A: a symmetric dsCMatrix (its stored triangle is read). Returns
 * c(lnz, flops, stored, supernodal, status): nnz(L) without the zeros of
 * supernodal amalgamation, the flop count of the factorization, the values
 * the factor would store (with those zeros), 1 for a supernodal factor,
 * and CHOLMOD's status. A factor beyond CHOLMOD's integer indices
 * (status CHOLMOD_TOO_LARGE, -3) still has its fill and flop count, which
 * the column counts give before the supernodes are formed; its stored
 * values and kind are NA then.
 */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "Matrix.h"
#include "Matrix_stubs.c"

SEXP cholmod_analysis(SEXP A)
{
  cholmod_common c;
  cholmod_sparse as;
  M_R_cholmod_start(&c);
  /* a failure is a result here, not an R error */
  c.error_handler = NULL;
  CHM_SP a = M_as_cholmod_sparse(&as, A, FALSE, FALSE);
  CHM_FR L = M_cholmod_analyze(a, &c);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 5));
  REAL(out)[0] = c.lnz;
  REAL(out)[1] = c.fl;
  REAL(out)[2] = L == NULL ? NA_REAL : (L->is_super ? (double)L->xsize : c.lnz);
  REAL(out)[3] = L == NULL ? NA_REAL : L->is_super;
  REAL(out)[4] = c.status;
  if (L != NULL) M_cholmod_free_factor(&L, &c);
  M_cholmod_finish(&c);
  UNPROTECT(1);
  return out;
}
