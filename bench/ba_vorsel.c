/*
 * The bundle-adjustment benchmark fitted by vorsel from compiled code: the
 * problem file of ba_generate, the residuals and analytic derivatives of
 * ba_model.h handed to vorsel_solve() through the registered C-callables,
 * with the settings that vorsel() passes (R/vorsel.R's solver_settings:
 * scaled damping that follows the curvature, tau 2.5e-6, thresholds
 * relative to the start, eps_gain 1e-4, the cosine test), so no R code
 * runs during the fit. ba_vorsel.R loads it and calls
 *
 *   .Call("ba_vorsel_fit", FILE, SOLVER, THREADS, PACKAGE = "ba_vorsel")
 *
 * SOLVER is the solver code of vorsel.h, THREADS the threads of vorsel's
 * linear solver (options.threads) and those the model and Jacobian
 * callbacks evaluate the observations on (with OpenMP, as Ceres evaluates
 * its residual blocks on its threads). The Jacobian goes to vorsel in
 * compressed rows: an observation's two rows are contiguous, each its
 * camera's 9 columns then its point's 3, so the callback writes J in order
 * from the observation alone and the driver keeps no copy of J's pattern.
 * The result holds the figures of the fit, the time spent in the model and
 * Jacobian callbacks, the sum of squares at every evaluation of the model
 * with its time, and the start and end of every callback (the solver
 * carries no timers: what lies between the end of a Jacobian and the next
 * evaluation of the model is the normal equations and the linear solve). .Call("ba_vorsel_time_cholmod") before
 * the fit wraps Matrix's CHOLMOD analysis, factorization and solve in
 * timers, as bench/iteration_breakdown.c does.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/resource.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <R_ext/Rdynload.h>

#include "vorsel.h"
#include "settings.h"
#include "ba_model.h"
#include "cholmod_timers.h"

typedef struct ba_problem {
  int ncam, npts, nobs, m, n, nnz;
  int32_t *cam, *pt;
  double *uv, *start;
  int threads;
  /* the trace and the callbacks' own time */
  double t0, model_seconds, jacobian_seconds;
  int nevals, max_evals;
  double *eval_time, *eval_ss;
  /* callbacks: kind (0 model, 1 Jacobian), start and end */
  int ncalls;
  double *call_kind, *call_start, *call_end;
} ba_problem;

static void log_call(ba_problem *B, int kind, double start, double end)
{
  if (B->ncalls >= B->max_evals) return;
  B->call_kind[B->ncalls] = kind;
  B->call_start[B->ncalls] = start - B->t0;
  B->call_end[B->ncalls] = end - B->t0;
  B->ncalls++;
}


SEXP ba_vorsel_time_cholmod(void)
{
  install_cholmod_timers(1);
  return R_NilValue;
}

static const double *camera_of(const ba_problem *B, const double *x, int k)
{
  return x + (size_t)BA_CAMERA_SZ * B->cam[k];
}

static const double *point_of(const ba_problem *B, const double *x, int k)
{
  return x + (size_t)BA_CAMERA_SZ * B->ncam + (size_t)BA_POINT_SZ * B->pt[k];
}

/* Each observation writes its own two residuals, so the threads share no
 * entry; the sum of squares of the trace is then summed in the order of
 * the observations, the same at any thread count. */
static void model(const double *x, double *hx, int m, int n, void *data)
{
  ba_problem *B = (ba_problem *)data;
  double t = wall_seconds(), ss = 0.0;
  (void)m; (void)n;
#pragma omp parallel for num_threads(B->threads) schedule(static) if (B->threads > 1)
  for (int k = 0; k < B->nobs; ++k)
    if (!ba_project(camera_of(B, x, k), point_of(B, x, k), hx + 2 * k, NULL)) hx[2 * k] = hx[2 * k + 1] = NAN;
  for (int i = 0; i < B->n; ++i) {
    double d = B->uv[i] - hx[i];
    ss += d * d;
  }
  double done = wall_seconds();
  B->model_seconds += done - t;
  log_call(B, 0, t, done);
  if (B->nevals < B->max_evals) {
    B->eval_time[B->nevals] = done - B->t0;
    B->eval_ss[B->nevals] = ss;
    B->nevals++;
  }
}

/* J in compressed rows: row 2k + r (observation k) holds entries
 * BA_LOCAL_SZ (2k + r) onwards, its camera's columns and then its point's;
 * cameras precede points among the unknowns, so the columns rise within
 * the row as vorsel requires. */
static void jacobian_rows(double *x, vrs_crsm *J, int m, int n, void *data)
{
  ba_problem *B = (ba_problem *)data;
  double t = wall_seconds();
  const int point_base = BA_CAMERA_SZ * B->ncam;
  (void)m; (void)n;
#pragma omp parallel for num_threads(B->threads) schedule(static) if (B->threads > 1)
  for (int k = 0; k < B->nobs; ++k) {
    double uv[2], d[2][BA_LOCAL_SZ];
    if (!ba_project(camera_of(B, x, k), point_of(B, x, k), uv, d)) memset(d, 0, sizeof d);
    const int camera_col = BA_CAMERA_SZ * B->cam[k], point_col = point_base + BA_POINT_SZ * B->pt[k];
    for (int r = 0; r < 2; ++r) {
      const int row = 2 * k + r, q = BA_LOCAL_SZ * row;
      J->rowptr[row] = q;
      for (int l = 0; l < BA_CAMERA_SZ; ++l) J->colidx[q + l] = camera_col + l;
      for (int l = 0; l < BA_POINT_SZ; ++l) J->colidx[q + BA_CAMERA_SZ + l] = point_col + l;
      memcpy(J->val + q, d[r], sizeof d[r]);
    }
  }
  J->rowptr[B->n] = B->nnz;
  double done = wall_seconds();
  B->jacobian_seconds += done - t;
  log_call(B, 1, t, done);
}

static void read_all(FILE *in, void *to, size_t size, size_t count, const char *file)
{
  if (fread(to, size, count, in) != count) {
    fclose(in);
    Rf_error("%s is not a bundle-adjustment problem file", file);
  }
}

/* Reads the problem; every observation's camera and point index is
 * checked once here, since the callbacks index the unknowns with them. */
static void read_problem(ba_problem *B, const char *file)
{
  FILE *in = fopen(file, "rb");
  if (in == NULL) Rf_error("cannot open %s", file);
  int32_t head[4];
  read_all(in, head, sizeof(int32_t), 4, file);
  if (head[0] != BA_FILE_MAGIC) {
    fclose(in);
    Rf_error("%s is not a bundle-adjustment problem file", file);
  }
  B->ncam = head[1];
  B->npts = head[2];
  B->nobs = head[3];
  B->m = BA_CAMERA_SZ * B->ncam + BA_POINT_SZ * B->npts;
  B->n = 2 * B->nobs;
  B->nnz = 2 * BA_LOCAL_SZ * B->nobs;
  B->cam = (int32_t *)R_alloc((size_t)B->nobs, sizeof(int32_t));
  B->pt = (int32_t *)R_alloc((size_t)B->nobs, sizeof(int32_t));
  B->uv = (double *)R_alloc((size_t)B->n, sizeof(double));
  B->start = (double *)R_alloc((size_t)B->m, sizeof(double));
  read_all(in, B->cam, sizeof(int32_t), (size_t)B->nobs, file);
  read_all(in, B->pt, sizeof(int32_t), (size_t)B->nobs, file);
  read_all(in, B->uv, sizeof(double), (size_t)B->n, file);
  read_all(in, B->start, sizeof(double), (size_t)B->m, file);
  fclose(in);
  for (int k = 0; k < B->nobs; ++k)
    if (B->cam[k] < 0 || B->cam[k] >= B->ncam || B->pt[k] < 0 || B->pt[k] >= B->npts)
      Rf_error("%s: observation %d names a camera or point that is not in the file", file, k + 1);
  B->threads = 1;
}

static double peak_rss_kb(void)
{
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double)usage.ru_maxrss;
}

SEXP ba_vorsel_fit(SEXP file, SEXP solver, SEXP threads)
{
  int nthreads = Rf_asInteger(threads);
  if (nthreads == NA_INTEGER || nthreads < 1) Rf_error("threads must be a count of at least 1");
  ba_problem B;
  memset(&B, 0, sizeof B);
  read_problem(&B, CHAR(STRING_ELT(file, 0)));
  B.threads = nthreads;
  double rss_before = peak_rss_kb();
  B.max_evals = 8 * BENCH_BA_ITMAX + 32;
  B.eval_time = (double *)R_alloc((size_t)B.max_evals, sizeof(double));
  B.eval_ss = (double *)R_alloc((size_t)B.max_evals, sizeof(double));
  B.call_kind = (double *)R_alloc((size_t)B.max_evals, sizeof(double));
  B.call_start = (double *)R_alloc((size_t)B.max_evals, sizeof(double));
  B.call_end = (double *)R_alloc((size_t)B.max_evals, sizeof(double));
  double *x = (double *)R_alloc((size_t)B.m, sizeof(double));
  memcpy(x, B.start, (size_t)B.m * sizeof(double));

  /* vorsel()'s settings (R/vorsel.R, solver_settings and vorsel_control),
   * with the Levenberg-Marquardt step rule (method = "levenberg_marquardt"):
   * the record's default step, which every run of the tables used */
  vrs_fit_options options;
  vrs_fit_options_default(&options);
  options.tau = 2.5e-6;
  options.eps1 = 1e-14;
  options.eps2 = 1e-12;
  options.eps3 = 1e-24;
  options.eps_gain = 1e-4;
  options.relative = 1;
  options.damping = VRS_DAMPING_SCALED;
  options.reject_nonfinite = 1;
  options.fail_nonfinite_start = 1;
  options.eps_cosine = 1e-8;
  options.damping_follows = 1;
  options.solver = Rf_asInteger(solver);
  options.quiet = 1;
  options.threads = nthreads;
  /* SOLVER 2 (conjugate gradients): BA_PCG_OPERATOR, a VRS_PCG_* code
   * (3: on the reduced system of the points' elimination), and
   * BA_PCG_FORCING (vorsel_control()'s pcg and pcg_forcing); unset, the
   * record's defaults */
  const char *pcg_operator = getenv("BA_PCG_OPERATOR"), *pcg_forcing = getenv("BA_PCG_FORCING");
  if (pcg_operator != NULL) options.pcg_operator = atoi(pcg_operator);
  if (pcg_forcing != NULL) options.pcg_forcing = atof(pcg_forcing);

  vrs_jacfuncs jf = {NULL, jacobian_rows};
  vrs_fit_summary summary;
  B.t0 = wall_seconds();
  vorsel_solve(model, jf, VRS_JAC_ANALYTIC, x, B.uv, B.m, 0, B.n, B.nnz, -1, BENCH_BA_ITMAX, &options, &summary,
               &B);
  double seconds = wall_seconds() - B.t0;

  const char *names[] = {"time", "ss0", "ss", "iterations", "accepted", "solves", "reason", "status", "message",
                         "model_seconds", "jacobian_seconds", "fn_evaluations", "jac_evaluations",
                         "maxrss_kb", "maxrss_before_kb", "m", "n", "trace_time", "trace_ss", "cholmod_seconds",
                         "factorize_seconds", "factorizations", "call_kind", "call_start", "call_end", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  double figures[] = {seconds, summary.ss_start, summary.ss_final, summary.iterations, summary.accepted_steps,
                      summary.solves, summary.reason, summary.status};
  for (int i = 0; i < 8; ++i) SET_VECTOR_ELT(out, i, Rf_ScalarReal(figures[i]));
  SET_VECTOR_ELT(out, 8, Rf_mkString(summary.message));
  double more[] = {B.model_seconds, B.jacobian_seconds, summary.fn_evaluations, summary.jac_evaluations,
                   peak_rss_kb(), rss_before, B.m, B.n};
  for (int i = 0; i < 8; ++i) SET_VECTOR_ELT(out, 9 + i, Rf_ScalarReal(more[i]));
  SEXP tt = Rf_allocVector(REALSXP, B.nevals);
  SET_VECTOR_ELT(out, 17, tt);
  memcpy(REAL(tt), B.eval_time, (size_t)B.nevals * sizeof(double));
  SEXP ts = Rf_allocVector(REALSXP, B.nevals);
  SET_VECTOR_ELT(out, 18, ts);
  memcpy(REAL(ts), B.eval_ss, (size_t)B.nevals * sizeof(double));
  SET_VECTOR_ELT(out, 19, Rf_ScalarReal(t_cholmod));
  SET_VECTOR_ELT(out, 20, Rf_ScalarReal(t_factorize));
  SET_VECTOR_ELT(out, 21, Rf_ScalarReal(n_factorize));
  double *calls[] = {B.call_kind, B.call_start, B.call_end};
  for (int i = 0; i < 3; ++i) {
    SEXP v = Rf_allocVector(REALSXP, B.ncalls);
    SET_VECTOR_ELT(out, 22 + i, v);
    memcpy(REAL(v), calls[i], (size_t)B.ncalls * sizeof(double));
  }
  UNPROTECT(1);
  return out;
}

/* The normal equations of the fit replayed on the Jacobian at the start,
 * through the exported kernels the fit uses for J in compressed rows
 * (quad lists on the lower triangle): the set-up of J^T J and of its quad
 * lists once, then J^T J and J^T e, the smallest time of `repeats` calls
 * each. What an iteration of a fit spends beyond these and the callbacks
 * is the linear solver's. */
SEXP ba_vorsel_replay(SEXP file, SEXP repeats)
{
  ba_problem B;
  memset(&B, 0, sizeof B);
  read_problem(&B, CHAR(STRING_ELT(file, 0)));
  B.max_evals = 0;
  int reps = Rf_asInteger(repeats);
  const int nconvars = 0;
  vrs_crsm J = {B.n, B.m, B.nnz, (double *)R_alloc((size_t)B.nnz, sizeof(double)),
                (int *)R_alloc((size_t)B.nnz, sizeof(int)), (int *)R_alloc((size_t)B.n + 1, sizeof(int))};
  jacobian_rows(B.start, &J, B.m, B.n, &B);
  double *e = (double *)R_alloc((size_t)B.n, sizeof(double)), *g = (double *)R_alloc((size_t)B.m, sizeof(double));
  model(B.start, e, B.m, B.n, &B);
  for (int i = 0; i < B.n; ++i) e[i] = B.uv[i] - e[i];
  const int lower = 1;
  vrs_ccsm AtA = {-1, -1, -1, NULL, NULL, NULL};
  vrs_quads quads = {NULL, NULL, NULL, NULL};
  int nwords[4];
  double t = wall_seconds();
  vrs_setup_AtA_crsA(&J, nconvars, &AtA, lower);
  double t_setup = wall_seconds() - t;
  t = wall_seconds();
  int nquads = vrs_get_AtA_crsA_quads(&J, nconvars, &AtA, lower, &quads, nwords);
  double t_quads = wall_seconds() - t, t_AtA = 1e300, t_Atx = 1e300;
  for (int r = 0; r < reps; ++r) {
    t = wall_seconds();
    vrs_calc_AtA_crsA_quads(&J, nconvars, &AtA, lower, &quads, nquads);
    double dt = wall_seconds() - t;
    if (dt < t_AtA) t_AtA = dt;
    t = wall_seconds();
    vrs_calc_Atx_crsA(&J, nconvars, e, g);
    dt = wall_seconds() - t;
    if (dt < t_Atx) t_Atx = dt;
  }
  const char *names[] = {"setup_seconds", "quads_seconds", "AtA_seconds", "Atx_seconds", "AtA_nnz", "colptr", "rowidx",
                         "values", "gradient", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  double vals[] = {t_setup, t_quads, t_AtA, t_Atx, AtA.nnz};
  for (int i = 0; i < 5; ++i) SET_VECTOR_ELT(out, i, Rf_ScalarReal(vals[i]));
  /* J^T J (lower triangle) and J^T e, for timing the linear solvers on them */
  SEXP colptr = Rf_allocVector(INTSXP, (R_xlen_t)AtA.nc + 1);
  SET_VECTOR_ELT(out, 5, colptr);
  memcpy(INTEGER(colptr), AtA.colptr, ((size_t)AtA.nc + 1) * sizeof(int));
  SEXP rowidx = Rf_allocVector(INTSXP, AtA.nnz);
  SET_VECTOR_ELT(out, 6, rowidx);
  memcpy(INTEGER(rowidx), AtA.rowidx, (size_t)AtA.nnz * sizeof(int));
  SEXP values = Rf_allocVector(REALSXP, AtA.nnz);
  SET_VECTOR_ELT(out, 7, values);
  memcpy(REAL(values), AtA.val, (size_t)AtA.nnz * sizeof(double));
  SEXP gradient = Rf_allocVector(REALSXP, B.m);
  SET_VECTOR_ELT(out, 8, gradient);
  memcpy(REAL(gradient), g, (size_t)B.m * sizeof(double));
  free(quads.first);
  free(quads.second);
  free(quads.third);
  free(quads.fourth);
  vrs_ccsm_free(&AtA);
  UNPROTECT(1);
  return out;
}
