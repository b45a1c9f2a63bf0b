/*
 * Where a fit's time goes, for bench/iteration_breakdown.R.
 *
 * ib_fit runs one fit of a problem of problems.h through vorsel_derccs or
 * vorsel_dercrs with C callbacks that time themselves (the solver itself
 * carries no timers). CHOLMOD is timed where the Matrix package hands it
 * out: ib_time_cholmod replaces Matrix's registered cholmod_analyze,
 * cholmod_factorize and cholmod_solve by timing wrappers, before vorsel
 * first looks them up. ib_fit keeps the last Jacobian and error vector the
 * fit saw; ib_replay then times the exported normal-equation kernels and
 * the Cholesky bridge on exactly those matrices, with the calls the fit
 * makes.
 *
 *   .Call("ib_time_cholmod")   once, before any fit
 *   .Call("ib_fit", problem, size, crs)
 *   .Call("ib_replay", fit_handle, repeats)
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "problems.h"
#include "settings.h"
#include "vorsel.h"
#include "cholmod_timers.h"

SEXP ib_time_cholmod(void)
{
  install_cholmod_timers(1);
  return R_NilValue;
}



/* The problem, the Jacobian in both storages (pattern fixed; values of the
 * latest evaluation), the time spent in the callbacks and the error vector
 * at the latest Jacobian. */
typedef struct ib_state {
  bp_problem P;
  int m, nnz;
  int crs; /* the fit took the Jacobian in compressed rows */
  vrs_crsm Jr; /* rows: the order bp_eval writes values in */
  vrs_ccsm Jc;
  int *ccs_pos; /* compressed-column position of row-ordered entry k */
  double *hx, *e_at_jac;
  double t_func, t_jac;
  int n_func, n_jac;
} ib_state;

static void ib_free(SEXP handle)
{
  ib_state *S = (ib_state *)R_ExternalPtrAddr(handle);
  if (S == NULL) return;
  vrs_crsm_free(&S->Jr);
  vrs_ccsm_free(&S->Jc);
  free(S->ccs_pos);
  free(S->hx);
  free(S->e_at_jac);
  free(S);
  R_ClearExternalPtr(handle);
}

static void ib_func(const double *p, double *hx, int m, int n, void *data)
{
  ib_state *S = (ib_state *)data;
  (void)m;
  double t0 = wall_seconds();
  bp_eval(&S->P, p, hx, NULL);
  S->t_func += wall_seconds() - t0;
  ++S->n_func;
  memcpy(S->hx, hx, (size_t)n * sizeof(double));
}

/* The error vector that the Jacobian at p is used with: the core's e is
 * -f(p) at the accepted point, which the last evaluation of func made. */
static void keep_error(ib_state *S)
{
  for (int i = 0; i < S->m; ++i) S->e_at_jac[i] = -S->hx[i];
}

static void ib_jac_crs(double *p, vrs_crsm *jac, int m, int n, void *data)
{
  ib_state *S = (ib_state *)data;
  (void)m;
  double t0 = wall_seconds();
  memcpy(jac->rowptr, S->Jr.rowptr, (size_t)(n + 1) * sizeof(int));
  memcpy(jac->colidx, S->Jr.colidx, (size_t)S->nnz * sizeof(int));
  bp_eval(&S->P, p, NULL, jac->val);
  S->t_jac += wall_seconds() - t0;
  ++S->n_jac;
  memcpy(S->Jr.val, jac->val, (size_t)S->nnz * sizeof(double));
  keep_error(S);
}

static void ib_jac_ccs(double *p, vrs_ccsm *jac, int m, int n, void *data)
{
  ib_state *S = (ib_state *)data;
  (void)n;
  double t0 = wall_seconds();
  memcpy(jac->colptr, S->Jc.colptr, (size_t)(m + 1) * sizeof(int));
  memcpy(jac->rowidx, S->Jc.rowidx, (size_t)S->nnz * sizeof(int));
  bp_eval(&S->P, p, NULL, S->Jr.val);
  for (int k = 0; k < S->nnz; ++k) jac->val[S->ccs_pos[k]] = S->Jr.val[k];
  S->t_jac += wall_seconds() - t0;
  ++S->n_jac;
  memcpy(S->Jc.val, jac->val, (size_t)S->nnz * sizeof(double));
  keep_error(S);
}

/* Both patterns; the row-to-column map comes from converting a row record
 * whose values are the entries' own row-order positions. */
static void ib_patterns(ib_state *S)
{
  int cols[BP_MAXCOLS], k = 0;
  vrs_crsm_alloc(&S->Jr, S->m, S->m, S->nnz);
  for (int i = 0; i < S->m; ++i) {
    S->Jr.rowptr[i] = k;
    int nc = bp_row_cols(&S->P, i, cols);
    for (int c = 0; c < nc; ++c, ++k) {
      S->Jr.colidx[k] = cols[c];
      S->Jr.val[k] = k;
    }
  }
  S->Jr.rowptr[S->m] = k;
  vrs_crsm2ccsm(&S->Jr, &S->Jc);
  S->ccs_pos = (int *)malloc((size_t)S->nnz * sizeof(int));
  if (S->ccs_pos == NULL) Rf_error("out of memory");
  for (int q = 0; q < S->nnz; ++q) S->ccs_pos[(int)S->Jc.val[q]] = q;
}

SEXP ib_fit(SEXP problem, SEXP size, SEXP crs)
{
  ib_state *S = (ib_state *)calloc(1, sizeof(ib_state));
  if (S == NULL) Rf_error("out of memory");
  SEXP handle = PROTECT(R_MakeExternalPtr(S, R_NilValue, R_NilValue));
  R_RegisterCFinalizer(handle, ib_free);
  if (bp_init(&S->P, CHAR(STRING_ELT(problem, 0)), Rf_asInteger(size)) != 0)
    Rf_error("unknown problem %s", CHAR(STRING_ELT(problem, 0)));
  S->m = S->P.m;
  S->nnz = (int)bp_nnz(&S->P);
  S->hx = (double *)malloc((size_t)S->m * sizeof(double));
  S->e_at_jac = (double *)malloc((size_t)S->m * sizeof(double));
  if (S->hx == NULL || S->e_at_jac == NULL) Rf_error("out of memory");
  ib_patterns(S);

  double *p = (double *)R_alloc((size_t)S->m, sizeof(double));
  double info[VRS_INFO_SZ];
  const double opts[VRS_OPTS_SZ] = {VRS_INIT_MU, BENCH_GTOL, BENCH_XTOL, 0.0, VRS_DIFF_DELTA,
                                    VRS_SOLVER_CHOLMOD};
  bp_start(&S->P, p);
  t_cholmod = 0.0;
  double t0 = wall_seconds();
  S->crs = Rf_asLogical(crs);
  int ret = S->crs
                ? vorsel_dercrs(ib_func, ib_jac_crs, p, NULL, S->m, 0, S->m, S->nnz, 0,
                                BENCH_ITMAX, opts, info, S)
                : vorsel_derccs(ib_func, ib_jac_ccs, p, NULL, S->m, 0, S->m, S->nnz, 0,
                                BENCH_ITMAX, opts, info, S);
  double total = wall_seconds() - t0;

  const char *names[] = {"handle", "m", "nnz", "ret", "info", "total", "t_func", "n_func",
                         "t_jac", "n_jac", "t_cholmod", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, handle);
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(S->m));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(S->nnz));
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(ret));
  SEXP iv = Rf_allocVector(REALSXP, VRS_INFO_SZ);
  SET_VECTOR_ELT(out, 4, iv);
  memcpy(REAL(iv), info, sizeof info);
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(total));
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(S->t_func));
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(S->n_func));
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal(S->t_jac));
  SET_VECTOR_ELT(out, 9, Rf_ScalarInteger(S->n_jac));
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(t_cholmod));
  UNPROTECT(2);
  return out;
}

static int cmp_double(const void *a, const void *b)
{
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *v, int n)
{
  qsort(v, (size_t)n, sizeof(double), cmp_double);
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

/* The fit's per-Jacobian kernels and its Cholesky calls, replayed on the
 * kept Jacobian and error vector (median over `repeats` runs):
 *   setup    pattern of J^T J and its quad lists (once per fit)
 *   normal   J^T J from the quads and J^T e (every later Jacobian)
 *   chol1    first solve: analysis, factorization, solve (once per fit)
 *   chol2    later solves: factorization with the kept analysis, solve */
SEXP ib_replay(SEXP handle, SEXP repeats_)
{
  ib_state *S = (ib_state *)R_ExternalPtrAddr(handle);
  int repeats = Rf_asInteger(repeats_), crs = S->crs;
  double *t_setup = (double *)R_alloc((size_t)repeats, sizeof(double));
  double *t_normal = (double *)R_alloc((size_t)repeats, sizeof(double));
  double *t_chol1 = (double *)R_alloc((size_t)repeats, sizeof(double));
  double *t_chol2 = (double *)R_alloc((size_t)repeats, sizeof(double));
  double *JtE = (double *)R_alloc((size_t)S->m, sizeof(double));
  double *dp = (double *)R_alloc((size_t)S->m, sizeof(double));
  for (int r = 0; r < repeats; ++r) {
    vrs_ccsm JtJ = {-1, -1, -1, NULL, NULL, NULL};
    vrs_quads quads = {NULL, NULL, NULL, NULL};
    int nwords[4], nquads;
    double t0 = wall_seconds();
    if (crs) {
      vrs_setup_AtA_crsA(&S->Jr, 0, &JtJ, 1);
      nquads = vrs_get_AtA_crsA_quads(&S->Jr, 0, &JtJ, 1, &quads, nwords);
    } else {
      vrs_setup_AtA_ccsA(&S->Jc, &JtJ, 1);
      /* the problems here have no dense blocks: the quads are the fit's */
      nquads = vrs_get_AtA_ccsA_quads(&S->Jc, &JtJ, 1, &quads, nwords);
    }
    double t1 = wall_seconds();
    /* The fit's first values land in freshly obtained J^T J storage, its
     * later ones in storage already in memory: the second pass is timed. */
    double t_first = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) t_first = wall_seconds();
      if (crs) {
        vrs_calc_AtA_crsA_quads(&S->Jr, 0, &JtJ, 1, &quads, nquads);
        vrs_calc_Atx_crsA(&S->Jr, 0, S->e_at_jac, JtE);
      } else {
        vrs_calc_AtA_ccsA_quads(&S->Jc, &JtJ, 1, &quads, nquads);
        vrs_calc_Atx_ccsA(&S->Jc, S->e_at_jac, JtE);
      }
    }
    double t2 = wall_seconds();
    /* The damping of the first iteration on the diagonal (its first entry
     * in each column of the lower triangle). */
    double largest = 0.0;
    for (int j = 0; j < S->m; ++j) {
      double d = JtJ.val[JtJ.colptr[j]];
      if (d > largest) largest = d;
    }
    for (int j = 0; j < S->m; ++j) JtJ.val[JtJ.colptr[j]] += VRS_INIT_MU * largest;
    vrs_cholmod_state *chol = NULL;
    double t3 = wall_seconds();
    int ok1 = vrs_Axb_CHOLMOD(&JtJ, JtE, &chol, 1, dp);
    double t4 = wall_seconds();
    int ok2 = vrs_Axb_CHOLMOD(&JtJ, JtE, &chol, 2, dp);
    double t5 = wall_seconds();
    vrs_Axb_CHOLMOD(NULL, NULL, &chol, 3, NULL);
    vrs_ccsm_free(&JtJ);
    free(quads.first);
    free(quads.second);
    free(quads.third);
    free(quads.fourth);
    if (!ok1 || !ok2) Rf_error("the replayed system was not solved");
    t_setup[r] = t1 - t0;
    t_normal[r] = t2 - t_first;
    t_chol1[r] = t4 - t3;
    t_chol2[r] = t5 - t4;
  }
  const char *names[] = {"setup", "normal", "chol1", "chol2", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(median(t_setup, repeats)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(median(t_normal, repeats)));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(median(t_chol1, repeats)));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(median(t_chol2, repeats)));
  UNPROTECT(1);
  return out;
}
