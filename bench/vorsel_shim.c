/*
 * vorsel's solver library driven from compiled code: C callbacks for the
 * problems of problems.h handed to vorsel_derccs through the registered
 * C-callables, so no R code runs during the fit.
 *
 *   .Call("bench_vorsel_fit", problem, size, PACKAGE = "vorsel_shim")
 *   .Call("bench_problem_eval", problem, size, x, PACKAGE = "vorsel_shim")
 */
#include <time.h>

#include "vorsel.h"
#include "problems.h"
#include "settings.h"

/* The problem and the number of stored entries of its Jacobian. The
 * shim keeps no copy of the Jacobian's pattern or values: each Jacobian is
 * written straight into the core's compressed-column record, so the
 * process holds what the solver needs and nothing of the driver's. */
typedef struct shim_fit {
  bp_problem P;
  int nnz;
} shim_fit;

static void shim_func(const double *p, double *hx, int m, int n, void *data)
{
  shim_fit *F = (shim_fit *)data;
  (void)m; (void)n;
  bp_eval(&F->P, p, hx, NULL);
}

/* The Jacobian at x in compressed columns. The column starts serve as the
 * cursors while the rows are visited in order (so the rows of each column
 * come out ascending) and are shifted back into starts at the end. */
static void shim_fill_ccs(const bp_problem *P, const double *x, int *colptr, int *rowidx,
                          double *val)
{
  int m = P->m, cols[BP_MAXCOLS];
  double xc[BP_MAXCOLS], dr[BP_MAXCOLS];
  memset(colptr, 0, ((size_t)m + 1) * sizeof(int));
  for (int i = 0; i < m; ++i) {
    int nc = bp_row_cols(P, i, cols);
    for (int c = 0; c < nc; ++c) ++colptr[cols[c] + 1];
  }
  for (int j = 0; j < m; ++j) colptr[j + 1] += colptr[j];
  for (int i = 0; i < m; ++i) {
    int nc = bp_row_cols(P, i, cols);
    for (int c = 0; c < nc; ++c) xc[c] = x[cols[c]];
    bp_row_eval(P, i, cols, nc, xc, dr);
    for (int c = 0; c < nc; ++c) {
      int pos = colptr[cols[c]]++;
      rowidx[pos] = i;
      val[pos] = dr[c];
    }
  }
  for (int j = m; j > 0; --j) colptr[j] = colptr[j - 1];
  colptr[0] = 0;
}

static void shim_fjac(double *p, vrs_ccsm *jac, int m, int n, void *data)
{
  shim_fit *F = (shim_fit *)data;
  (void)m; (void)n;
  shim_fill_ccs(&F->P, p, jac->colptr, jac->rowidx, jac->val);
}

static double wall_seconds(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static void shim_problem(SEXP problem, SEXP size, bp_problem *P)
{
  if (bp_init(P, CHAR(STRING_ELT(problem, 0)), Rf_asInteger(size)) != 0)
    Rf_error("unknown problem %s", CHAR(STRING_ELT(problem, 0)));
}

static double sum_of_squares(const double *r, int n)
{
  double ss = 0.0;
  for (int i = 0; i < n; ++i) ss += r[i] * r[i];
  return ss;
}

/* One fit from the problem's starting point; returns the fit's figures. */
SEXP bench_vorsel_fit(SEXP problem, SEXP size)
{
  shim_fit F;
  shim_problem(problem, size, &F.P);
  int m = F.P.m;
  double *p = (double *)R_alloc((size_t)m, sizeof(double));
  double info[VRS_INFO_SZ];
  const double opts[VRS_OPTS_SZ] = {VRS_INIT_MU, BENCH_GTOL, BENCH_XTOL, 0.0, VRS_DIFF_DELTA,
                                    VRS_SOLVER_CHOLMOD};
  double t0 = wall_seconds();
  F.nnz = (int)bp_nnz(&F.P);
  bp_start(&F.P, p);
  double t1 = wall_seconds();
  int ret = vorsel_derccs(shim_func, shim_fjac, p, NULL, m, 0, m, F.nnz, 0, (int)BENCH_ITMAX,
                          opts, info, &F);
  double t2 = wall_seconds();
  /* allocated after the fit, so not part of its peak */
  double *r = (double *)R_alloc((size_t)m, sizeof(double));
  bp_eval(&F.P, p, r, NULL);

  const char *names[] = {"m", "time", "setup", "ss0", "ss", "iters", "nfev", "njev", "reason",
                         "ret", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  double vals[] = {m, t2 - t1, t1 - t0, info[0], sum_of_squares(r, m), info[5], info[7],
                   info[8], info[6], ret};
  for (int i = 0; i < 10; ++i) SET_VECTOR_ELT(out, i, Rf_ScalarReal(vals[i]));
  UNPROTECT(1);
  return out;
}

/* Residuals and Jacobian (compressed columns) of a problem at x, for
 * checking that problems.R states the same problems. */
SEXP bench_problem_eval(SEXP problem, SEXP size, SEXP x)
{
  shim_fit F;
  shim_problem(problem, size, &F.P);
  F.nnz = (int)bp_nnz(&F.P);
  int m = F.P.m;
  if (!Rf_isReal(x) || Rf_length(x) != m) Rf_error("x must be a double vector of length %d", m);
  const char *names[] = {"residuals", "colptr", "rowidx", "values", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP r = Rf_allocVector(REALSXP, m);
  SET_VECTOR_ELT(out, 0, r);
  SEXP colptr = Rf_allocVector(INTSXP, m + 1);
  SET_VECTOR_ELT(out, 1, colptr);
  SEXP rowidx = Rf_allocVector(INTSXP, F.nnz);
  SET_VECTOR_ELT(out, 2, rowidx);
  SEXP vals = Rf_allocVector(REALSXP, F.nnz);
  SET_VECTOR_ELT(out, 3, vals);
  bp_eval(&F.P, REAL(x), REAL(r), NULL);
  shim_fill_ccs(&F.P, REAL(x), INTEGER(colptr), INTEGER(rowidx), REAL(vals));
  UNPROTECT(1);
  return out;
}

SEXP bench_start(SEXP problem, SEXP size)
{
  bp_problem P;
  shim_problem(problem, size, &P);
  SEXP x = PROTECT(Rf_allocVector(REALSXP, P.m));
  bp_start(&P, REAL(x));
  UNPROTECT(1);
  return x;
}
