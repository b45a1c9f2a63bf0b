/* The Jacobian check and the pattern plot through vorsel's C-callables,
 * with models and Jacobians written as C callbacks. */
#include <string.h>
#include <Rinternals.h>
#include "vorsel.h"

/* A model chosen by number, the dense n x m Jacobian (column-major) that
 * the Jacobian callbacks hand out as its nonzeros, and call counters. */
typedef struct {
  int model;
  const double *jac;
  int nfunc, njac;
} dg_problem;

static void dg_func(const double *p, double *hx, int m, int n, void *data) {
  dg_problem *pb = (dg_problem *)data;
  (void)m;
  (void)n;
  pb->nfunc++;
  switch (pb->model) {
    case 1: /* (p0^2, p0 p1) */
      hx[0] = p[0] * p[0];
      hx[1] = p[0] * p[1];
      break;
    case 2: /* (1 + p0, 1 + 2 p1): linear, exact for any step */
      hx[0] = 1 + p[0];
      hx[1] = 1 + 2 * p[1];
      break;
    case 3: /* (5, 1 + p0 + p1): the first value never changes */
      hx[0] = 5;
      hx[1] = 1 + p[0] + p[1];
      break;
    default: /* no measurements */
      break;
  }
}

/* The nonzeros of the dense n x m Jacobian in compressed form: along the
 * columns (nmajor = m) or, with the roles swapped, along the rows. */
static void dg_compress(const double *dense, int n, int by_rows, int nmajor, int nminor, int *ptr, int *idx,
                        double *val) {
  int major, minor, k = 0;
  for (major = 0; major < nmajor; major++) {
    ptr[major] = k;
    for (minor = 0; minor < nminor; minor++) {
      double v = by_rows ? dense[major + minor * n] : dense[minor + major * n];
      if (v == 0) continue;
      idx[k] = minor;
      val[k++] = v;
    }
  }
  ptr[nmajor] = k;
}

static void dg_fjac_ccs(double *p, vrs_ccsm *jac, int m, int n, void *data) {
  dg_problem *pb = (dg_problem *)data;
  (void)p;
  pb->njac++;
  dg_compress(pb->jac, n, 0, m, n, jac->colptr, jac->rowidx, jac->val);
}

static void dg_fjac_crs(double *p, vrs_crsm *jac, int m, int n, void *data) {
  dg_problem *pb = (dg_problem *)data;
  (void)p;
  pb->njac++;
  dg_compress(pb->jac, n, 1, n, m, jac->rowptr, jac->colidx, jac->val);
}

/* list(verdicts, p after the check, calls of func, calls of fjac) */
SEXP dg_chkjac(SEXP model, SEXP p, SEXP jac, SEXP crs) {
  int n = Rf_nrows(jac), m = Rf_ncols(jac), nnz = 0, i;
  dg_problem pb = {Rf_asInteger(model), REAL(jac), 0, 0};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP verdicts = Rf_allocVector(REALSXP, n);
  SEXP p_after = Rf_allocVector(REALSXP, m);
  SET_VECTOR_ELT(out, 0, verdicts);
  SET_VECTOR_ELT(out, 1, p_after);
  memcpy(REAL(p_after), REAL(p), sizeof(double) * m);
  for (i = 0; i < n * m; i++) nnz += REAL(jac)[i] != 0;
  if (Rf_asLogical(crs))
    vorsel_chkjaccrs(dg_func, dg_fjac_crs, REAL(p_after), m, n, nnz, &pb, REAL(verdicts));
  else
    vorsel_chkjacccs(dg_func, dg_fjac_ccs, REAL(p_after), m, n, nnz, &pb, REAL(verdicts));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(pb.nfunc));
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(pb.njac));
  UNPROTECT(1);
  return out;
}

/* The generic plot entry with the flag as given (nonzero: compressed rows),
 * and the blocks pointer null when blocks is NULL. */
SEXP dg_crcsm2eps(SEXP crs, SEXP dim, SEXP index, SEXP start, SEXP blocks, SEXP colours, SEXP nblocks,
                  SEXP file) {
  int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1], by_rows = Rf_asInteger(crs);
  int nnz = INTEGER(start)[by_rows ? nr : nc];
  const int *block_data = Rf_isNull(blocks) ? NULL : INTEGER(blocks);
  vrs_ccsm ccs = {nr, nc, nnz, NULL, INTEGER(index), INTEGER(start)};
  vrs_crsm crs_rec = {nr, nc, nnz, NULL, INTEGER(index), INTEGER(start)};
  vrs_crcsm2eps(by_rows, by_rows ? (const void *)&crs_rec : (const void *)&ccs, block_data, REAL(colours),
                Rf_asInteger(nblocks), CHAR(STRING_ELT(file, 0)));
  return R_NilValue;
}
