/* Reaches vrs_Axb_CHOLMOD through its C-callable. A series is an external
 * pointer to the caller's state pointer, so that modes 1, 2 and 3 can be
 * called one by one from R. Matrices come as list(dim, p, i, x), the
 * slots of a compressed-column Matrix object, used in place. */
#include <stdlib.h>
#include <string.h>
#include <math.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "vorsel.h"

static vrs_cholmod_state **series_slot(SEXP series) {
  vrs_cholmod_state **slot = (vrs_cholmod_state **)R_ExternalPtrAddr(series);
  if (slot == NULL) Rf_error("series already finalized");
  return slot;
}

static void series_finalize(SEXP series) {
  vrs_cholmod_state **slot = (vrs_cholmod_state **)R_ExternalPtrAddr(series);
  if (slot == NULL) return;
  if (*slot != NULL) vrs_Axb_CHOLMOD(NULL, NULL, slot, 3, NULL);
  free(slot);
  R_ClearExternalPtr(series);
}

SEXP chol_new_series(void) {
  vrs_cholmod_state **slot = (vrs_cholmod_state **)calloc(1, sizeof *slot);
  if (slot == NULL) Rf_error("out of memory");
  SEXP series = PROTECT(R_MakeExternalPtr(slot, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(series, series_finalize, TRUE);
  UNPROTECT(1);
  return series;
}

SEXP chol_has_state(SEXP series) {
  return Rf_ScalarLogical(*series_slot(series) != NULL);
}

static void as_record(SEXP A, vrs_ccsm *rec) {
  rec->nr = INTEGER(VECTOR_ELT(A, 0))[0];
  rec->nc = INTEGER(VECTOR_ELT(A, 0))[1];
  rec->colptr = INTEGER(VECTOR_ELT(A, 1));
  rec->rowidx = INTEGER(VECTOR_ELT(A, 2));
  rec->val = REAL(VECTOR_ELT(A, 3));
  rec->nnz = rec->colptr[rec->nc];
}

/* One call in the given mode; A and b may be NULL. x starts as NA, or as a
 * copy of b that is passed as both B and x when alias is TRUE. Returns
 * list(result, x). */
SEXP chol_solve(SEXP series, SEXP A, SEXP b, SEXP mode, SEXP alias) {
  vrs_ccsm rec;
  if (!Rf_isNull(A)) as_record(A, &rec);
  SEXP x = PROTECT(Rf_isNull(b) ? R_NilValue : Rf_allocVector(REALSXP, XLENGTH(b)));
  const double *B = NULL;
  if (Rf_asLogical(alias) && !Rf_isNull(b)) {
    memcpy(REAL(x), REAL(b), XLENGTH(b) * sizeof(double));
    B = REAL(x);
  } else if (!Rf_isNull(b)) {
    for (R_xlen_t k = 0; k < XLENGTH(b); k++) REAL(x)[k] = NA_REAL;
    B = REAL(b);
  }
  int result = vrs_Axb_CHOLMOD(Rf_isNull(A) ? NULL : &rec, B, series_slot(series), Rf_asInteger(mode),
                               Rf_isNull(b) ? NULL : REAL(x));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(result));
  SET_VECTOR_ELT(out, 1, x);
  UNPROTECT(2);
  return out;
}

/* Heap bytes in use, or -1 where the C library cannot tell. */
static double heap_in_use(void) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 info = mallinfo2();
  return (double)info.uordblks + (double)info.hblkhd;
#else
  return -1;
#endif
}

/* One series on A, b: mode 1, then mode 2 with A scaled by 2, 3, ...,
 * nsolves, then mode 3, then a mode 0 call. Every solve must succeed and
 * solution k must be the first one divided by k. Returns the number of
 * calls that broke that rule. */
static int run_series(vrs_ccsm *A, const double *b, double *scaled, const double *orig, int nsolves,
                      vrs_cholmod_state **slot, double *first, double *x) {
  int broken = 0, n = A->nr;
  A->val = (double *)orig;
  broken += vrs_Axb_CHOLMOD(A, b, slot, 1, first) != 1;
  for (int k = 2; k <= nsolves; k++) {
    for (int e = 0; e < A->nnz; e++) scaled[e] = k * orig[e];
    A->val = scaled;
    broken += vrs_Axb_CHOLMOD(A, b, slot, 2, x) != 1;
    for (int r = 0; r < n; r++) broken += fabs(k * x[r] - first[r]) > 1e-10 * (1 + fabs(first[r]));
  }
  broken += vrs_Axb_CHOLMOD(NULL, NULL, slot, 3, NULL) != 1 || *slot != NULL;
  A->val = (double *)orig;
  broken += vrs_Axb_CHOLMOD(A, b, slot, 0, x) != 1 || *slot != NULL;
  for (int r = 0; r < n; r++) broken += x[r] != first[r];
  return broken;
}

/* nseries series after one warm-up series (which lets the Matrix stubs look
 * their entry points up). Returns list(broken calls, heap growth in bytes
 * over the nseries series or NA). */
SEXP chol_churn(SEXP A, SEXP b, SEXP nseries, SEXP nsolves) {
  vrs_ccsm rec;
  as_record(A, &rec);
  int n = rec.nr, series = Rf_asInteger(nseries), solves = Rf_asInteger(nsolves);
  double *scaled = (double *)R_alloc(rec.nnz, sizeof(double));
  double *first = (double *)R_alloc(n, sizeof(double));
  double *x = (double *)R_alloc(n, sizeof(double));
  const double *orig = rec.val;
  vrs_cholmod_state *state = NULL;
  int broken = run_series(&rec, REAL(b), scaled, orig, solves, &state, first, x);
  double before = heap_in_use();
  for (int s = 0; s < series; s++) broken += run_series(&rec, REAL(b), scaled, orig, solves, &state, first, x);
  double after = heap_in_use();
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(broken));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(before < 0 ? NA_REAL : after - before));
  UNPROTECT(1);
  return out;
}
