/*
 * The synthetic bundle adjustment driven from compiled code: the residuals
 * and analytic Jacobian of bundle_adjustment_problem.R in C, handed to
 * vorsel_fit through the registered C-callables with the settings that
 * vorsel() passes (scaled damping, tau 2.5e-6, the gradient threshold
 * relative to the gradient at the start, eps_gain 1e-4) or mu I damping,
 * so no R code runs during the fit.
 *
 *   .Call("bench_bundle_fit", obs_cam, obs_pt, obs_uv, start, ncam, scaled,
 *         PACKAGE = "bundle_adjustment_shim")
 *   .Call("bench_bundle_eval", ..., x, PACKAGE = ...)  residuals and Jacobian
 */
#include <string.h>
#include <time.h>
#include <math.h>

#include "vorsel.h"
#include "settings.h"

typedef struct bundle {
  int ncam, nobs, m, n, nnz;
  const int *cam, *pt; /* 0-based, one per observation */
  int *colptr, *rowidx;
  int *pos; /* pos[20 k + 10 r + l]: entry of row 2k + r, local column l */
} bundle;

/* Row r (0: u, 1: v) of the projection of observation k and, when d is
 * given, its derivatives by the 7 camera and 3 point unknowns. */
static void project(const bundle *B, const double *x, int k, double uv[2], double d[2][10])
{
  const double *c = x + 7 * B->cam[k], *X = x + 7 * B->ncam + 3 * B->pt[k];
  double ca = cos(c[0]), sa = sin(c[0]), cb = cos(c[1]), sb = sin(c[1]), cg = cos(c[2]), sg = sin(c[2]);
  double Rz[3][3] = {{ca, -sa, 0}, {sa, ca, 0}, {0, 0, 1}}, dRz[3][3] = {{-sa, -ca, 0}, {ca, -sa, 0}, {0, 0, 0}};
  double Ry[3][3] = {{cb, 0, sb}, {0, 1, 0}, {-sb, 0, cb}}, dRy[3][3] = {{-sb, 0, cb}, {0, 0, 0}, {-cb, 0, -sb}};
  double Rx[3][3] = {{1, 0, 0}, {0, cg, -sg}, {0, sg, cg}}, dRx[3][3] = {{0, 0, 0}, {0, -sg, -cg}, {0, cg, -sg}};
  double R[4][3][3], T[3][3];
  const double (*first[4])[3] = {Rz, dRz, Rz, Rz}, (*second[4])[3] = {Ry, Ry, dRy, Ry},
               (*third[4])[3] = {Rx, Rx, Rx, dRx};
  for (int v = 0; v < 4; ++v) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) T[i][j] = second[v][i][0] * third[v][0][j] + second[v][i][1] * third[v][1][j] +
                                            second[v][i][2] * third[v][2][j];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        R[v][i][j] = first[v][i][0] * T[0][j] + first[v][i][1] * T[1][j] + first[v][i][2] * T[2][j];
  }
  double P[4][3];
  for (int v = 0; v < 4; ++v)
    for (int i = 0; i < 3; ++i) P[v][i] = R[v][i][0] * X[0] + R[v][i][1] * X[1] + R[v][i][2] * X[2];
  double P1 = P[0][0] + c[3], P2 = P[0][1] + c[4], P3 = P[0][2] + c[5], f = c[6];
  uv[0] = f * P1 / P3;
  uv[1] = f * P2 / P3;
  if (d == NULL) return;
  double Pr[2] = {P1, P2};
  for (int r = 0; r < 2; ++r) {
    double q = f / (P3 * P3);
    for (int v = 0; v < 3; ++v) d[r][v] = q * (P[v + 1][r] * P3 - Pr[r] * P[v + 1][2]);
    d[r][3] = r == 0 ? f / P3 : 0.0;
    d[r][4] = r == 1 ? f / P3 : 0.0;
    d[r][5] = -f * Pr[r] / (P3 * P3);
    d[r][6] = Pr[r] / P3;
    for (int j = 0; j < 3; ++j) d[r][7 + j] = q * (R[0][r][j] * P3 - Pr[r] * R[0][2][j]);
  }
}

static void model(const double *x, double *hx, int m, int n, void *data)
{
  const bundle *B = (const bundle *)data;
  (void)m; (void)n;
  for (int k = 0; k < B->nobs; ++k) project(B, x, k, hx + 2 * k, NULL);
}

static void jacobian(double *x, vrs_ccsm *J, int m, int n, void *data)
{
  const bundle *B = (const bundle *)data;
  double uv[2], d[2][10];
  (void)n;
  memcpy(J->colptr, B->colptr, (size_t)(m + 1) * sizeof(int));
  memcpy(J->rowidx, B->rowidx, (size_t)B->nnz * sizeof(int));
  for (int k = 0; k < B->nobs; ++k) {
    project(B, x, k, uv, d);
    for (int r = 0; r < 2; ++r)
      for (int l = 0; l < 10; ++l) J->val[B->pos[20 * k + 10 * r + l]] = d[r][l];
  }
}

/* Column of local unknown l of observation k. */
static int column(const bundle *B, int k, int l)
{
  return l < 7 ? 7 * B->cam[k] + l : 7 * B->ncam + 3 * B->pt[k] + l - 7;
}

/* The compressed-column pattern: rows are met in increasing order when the
 * observations are taken in order, so each column comes out sorted. */
static void make_bundle(bundle *B, SEXP cam, SEXP pt, SEXP start, SEXP ncam)
{
  B->ncam = Rf_asInteger(ncam);
  B->nobs = Rf_length(cam);
  B->cam = INTEGER(cam);
  B->pt = INTEGER(pt);
  B->m = Rf_length(start);
  B->n = 2 * B->nobs;
  B->nnz = 20 * B->nobs;
  B->colptr = (int *)R_alloc((size_t)B->m + 1, sizeof(int));
  B->rowidx = (int *)R_alloc((size_t)B->nnz, sizeof(int));
  B->pos = (int *)R_alloc((size_t)B->nnz, sizeof(int));
  int *next = (int *)R_alloc((size_t)B->m, sizeof(int));
  memset(B->colptr, 0, ((size_t)B->m + 1) * sizeof(int));
  for (int k = 0; k < B->nobs; ++k)
    for (int l = 0; l < 10; ++l) B->colptr[column(B, k, l) + 1] += 2;
  for (int j = 0; j < B->m; ++j) B->colptr[j + 1] += B->colptr[j];
  memcpy(next, B->colptr, (size_t)B->m * sizeof(int));
  for (int k = 0; k < B->nobs; ++k)
    for (int r = 0; r < 2; ++r)
      for (int l = 0; l < 10; ++l) {
        int q = next[column(B, k, l)]++;
        B->rowidx[q] = 2 * k + r;
        B->pos[20 * k + 10 * r + l] = q;
      }
}

static double wall_seconds(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* The largest |J^T e| at x, which vorsel() multiplies the gradient
 * threshold by. */
static double largest_gradient(const bundle *B, double *x, const double *uv)
{
  double *e = (double *)R_alloc((size_t)B->n, sizeof(double));
  double *val = (double *)R_alloc((size_t)B->nnz, sizeof(double));
  vrs_ccsm J = {B->n, B->m, B->nnz, val, (int *)R_alloc((size_t)B->nnz, sizeof(int)),
                (int *)R_alloc((size_t)B->m + 1, sizeof(int))};
  model(x, e, B->m, B->n, (void *)B);
  for (int i = 0; i < B->n; ++i) e[i] = uv[i] - e[i];
  jacobian(x, &J, B->m, B->n, (void *)B);
  double largest = 0.0;
  for (int j = 0; j < B->m; ++j) {
    double g = 0.0;
    for (int q = B->colptr[j]; q < B->colptr[j + 1]; ++q) g += val[q] * e[B->rowidx[q]];
    if (fabs(g) > largest) largest = fabs(g);
  }
  return largest;
}

/* One fit from start; returns time, sum of squares, iterations, solves, reason.
 * The time includes the start's gradient, which vorsel() computes too. */
SEXP bench_bundle_fit(SEXP cam, SEXP pt, SEXP uv, SEXP start, SEXP ncam, SEXP scaled)
{
  bundle B;
  make_bundle(&B, cam, pt, start, ncam);
  if (Rf_length(uv) != B.n) Rf_error("uv must hold 2 values per observation");
  SEXP x = PROTECT(Rf_duplicate(start));
  double t0 = wall_seconds();
  vrs_fit_options options;
  vrs_fit_options_default(&options);
  options.eps1 = BENCH_GTOL * largest_gradient(&B, REAL(x), REAL(uv));
  options.eps2 = BENCH_XTOL;
  options.eps3 = 0.0;
  options.eps_gain = 1e-4;
  if (Rf_asLogical(scaled)) {
    options.damping = VRS_DAMPING_SCALED;
    options.tau = 2.5e-6;
  }
  options.quiet = 1;
  vrs_jacfuncs jf = {jacobian, NULL};
  double info[VRS_INFO_SZ];
  int notes;
  vorsel_fit(model, jf, VRS_JAC_ANALYTIC, REAL(x), REAL(uv), B.m, 0, B.n, B.nnz, -1, (int)BENCH_ITMAX,
             &options, info, &notes, &B);
  double t1 = wall_seconds();
  const char *names[] = {"time", "ss", "accepted", "steps", "reason", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  double vals[] = {t1 - t0, info[1], info[5], info[9], info[6]};
  for (int i = 0; i < 5; ++i) SET_VECTOR_ELT(out, i, Rf_ScalarReal(vals[i]));
  UNPROTECT(2);
  return out;
}

/* Residual model values and the Jacobian (compressed columns) at x, for
 * checking the C statement of the problem against the R one. */
SEXP bench_bundle_eval(SEXP cam, SEXP pt, SEXP ncam, SEXP x)
{
  bundle B;
  make_bundle(&B, cam, pt, x, ncam);
  const char *names[] = {"values", "colptr", "rowidx", "jacobian", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, B.n));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, B.m + 1));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, B.nnz));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, B.nnz));
  vrs_ccsm J = {B.n, B.m, B.nnz, REAL(VECTOR_ELT(out, 3)), INTEGER(VECTOR_ELT(out, 2)),
                INTEGER(VECTOR_ELT(out, 1))};
  model(REAL(x), REAL(VECTOR_ELT(out, 0)), B.m, B.n, &B);
  jacobian(REAL(x), &J, B.m, B.n, &B);
  UNPROTECT(1);
  return out;
}
