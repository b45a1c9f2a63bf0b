/* Test problems with C callbacks for the solver's drivers and for
 * vrs_fdjac_ccs, reached through vorsel's C-callables.
 *
 * Problems (n = m unless the linear model says otherwise):
 *   1 extended Rosenbrock:   f[2i] = 10 (p[2i+1] - p[2i]^2), f[2i+1] = 1 - p[2i]
 *   2 Broyden tridiagonal:   f[i] = (3 - 2 p[i]) p[i] - p[i-1] - 2 p[i+1] + 1
 *   3 discrete boundary value, h = 1 / (n + 1), t[i] = (i + 1) h:
 *                            f[i] = 2 p[i] - p[i-1] - p[i+1] + h^2 (p[i] + t[i] + 1)^3 / 2
 *   4 linear:                f = A p, A given in compressed columns
 *   5 square root:           f[i] = sqrt(p[i])
 *   6 square:                f[i] = p[i]^2
 * (p[-1] = p[n] = 0.) The Jacobian of each is analytic; jac_sign = -1
 * hands the solver a Jacobian of the wrong sign. */
#include <math.h>
#include <string.h>

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h> /* R_interrupts_pending */

#include "vorsel.h"

enum { ROSENBROCK = 1, BROYDEN = 2, BOUNDARY = 3, LINEAR = 4, ROOT = 5, SQUARE = 6 };

typedef struct {
  int kind, m, n;
  /* Jacobian pattern in compressed columns and rows; crs_pos[k] is the
   * compressed-column position of compressed-row entry k. */
  int nnz;
  int *cp, *ci, *rp, *rj, *crs_pos;
  const double *Ax; /* linear model: values in compressed-column order */
  double jac_sign;
  int nfunc, njac;
  int fail_at, jac_fail_at; /* call numbers that raise an R error; 0: never */
  int library_fail_at;      /* model call that makes a failing call of vorsel's own */
  int interrupt_at;         /* model call after which the user interrupts */
  const double *lower, *upper; /* a box, or null */
  int outside;                 /* model calls at points outside the box */
} problem;

static SEXP get(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (int k = 0; k < Rf_length(list); ++k)
    if (strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
  return R_NilValue;
}

static int get_int(SEXP list, const char *name, int fallback) {
  SEXP v = get(list, name);
  return Rf_isNull(v) ? fallback : Rf_asInteger(v);
}

static double get_real(SEXP list, const char *name, double fallback) {
  SEXP v = get(list, name);
  return Rf_isNull(v) ? fallback : Rf_asReal(v);
}

/* The compressed-column pattern of each problem. */
static void column_pattern(problem *pr, SEXP spec) {
  int m = pr->m, n = pr->n, k = 0;
  if (pr->kind == LINEAR) {
    SEXP A = get(spec, "A");
    pr->nnz = Rf_length(get(A, "i"));
    pr->cp = INTEGER(get(A, "p"));
    pr->ci = INTEGER(get(A, "i"));
    pr->Ax = REAL(get(A, "x"));
    return;
  }
  pr->cp = (int *)R_alloc(m + 1, sizeof(int));
  pr->ci = (int *)R_alloc(3 * (size_t)m, sizeof(int));
  for (int j = 0; j < m; ++j) {
    pr->cp[j] = k;
    if (pr->kind == ROSENBROCK) {
      pr->ci[k++] = j - j % 2;
      if (j % 2 == 0) pr->ci[k++] = j + 1;
    } else if (pr->kind == BROYDEN || pr->kind == BOUNDARY) {
      for (int i = j - 1; i <= j + 1; ++i)
        if (i >= 0 && i < n) pr->ci[k++] = i;
    } else {
      pr->ci[k++] = j;
    }
  }
  pr->cp[m] = k;
  pr->nnz = k;
}

/* The same pattern in compressed rows. */
static void row_pattern(problem *pr) {
  int n = pr->n, m = pr->m;
  int *next = (int *)R_alloc(n + 1, sizeof(int));
  pr->rp = (int *)R_alloc(n + 1, sizeof(int));
  pr->rj = (int *)R_alloc(pr->nnz > 0 ? pr->nnz : 1, sizeof(int));
  pr->crs_pos = (int *)R_alloc(pr->nnz > 0 ? pr->nnz : 1, sizeof(int));
  memset(next, 0, (n + 1) * sizeof(int));
  for (int q = 0; q < pr->nnz; ++q) ++next[pr->ci[q] + 1];
  for (int i = 0; i < n; ++i) next[i + 1] += next[i];
  memcpy(pr->rp, next, (n + 1) * sizeof(int));
  for (int j = 0; j < m; ++j)
    for (int q = pr->cp[j]; q < pr->cp[j + 1]; ++q) {
      int k = next[pr->ci[q]]++;
      pr->rj[k] = j;
      pr->crs_pos[k] = q;
    }
}

static void make_problem(problem *pr, SEXP spec) {
  memset(pr, 0, sizeof *pr);
  pr->kind = get_int(spec, "kind", 0);
  pr->m = Rf_length(get(spec, "p"));
  pr->n = pr->kind == LINEAR ? get_int(get(spec, "A"), "nrow", 0) : pr->m;
  pr->jac_sign = get_real(spec, "jac_sign", 1.0);
  pr->fail_at = get_int(spec, "fail_at", 0);
  pr->jac_fail_at = get_int(spec, "jac_fail_at", 0);
  pr->interrupt_at = get_int(spec, "interrupt_at", 0);
  pr->library_fail_at = get_int(spec, "library_fail_at", 0);
  column_pattern(pr, spec);
  row_pattern(pr);
}

/* Model evaluations since the last slv_model_calls(), also across fits that
 * an error ended. */
static int model_calls = 0;

SEXP slv_model_calls(void) {
  SEXP out = Rf_ScalarInteger(model_calls);
  model_calls = 0;
  return out;
}

static void model(const double *p, double *hx, int m, int n, void *user_data) {
  problem *pr = (problem *)user_data;
  ++pr->nfunc;
  ++model_calls;
  if (pr->nfunc == pr->fail_at) Rf_error("model failed at evaluation %d", pr->nfunc);
  if (pr->nfunc == pr->library_fail_at) {
    /* a request that no heap can meet: the exported function stops with an R error */
    vrs_stm scratch;
    vrs_stm_alloc(&scratch, 1, 1, -1);
  }
  /* As if the user pressed Ctrl-C now: R acts on it at its next check. */
  if (pr->nfunc == pr->interrupt_at) R_interrupts_pending = 1;
  for (int j = 0; j < m; ++j)
    if ((pr->lower != NULL && p[j] < pr->lower[j]) || (pr->upper != NULL && p[j] > pr->upper[j])) {
      ++pr->outside;
      break;
    }
  double h = 1.0 / (n + 1);
  switch (pr->kind) {
    case ROSENBROCK:
      for (int i = 0; i < n; i += 2) {
        hx[i] = 10.0 * (p[i + 1] - p[i] * p[i]);
        hx[i + 1] = 1.0 - p[i];
      }
      break;
    case BROYDEN:
      for (int i = 0; i < n; ++i)
        hx[i] = (3.0 - 2.0 * p[i]) * p[i] - (i > 0 ? p[i - 1] : 0.0) - 2.0 * (i < n - 1 ? p[i + 1] : 0.0) + 1.0;
      break;
    case BOUNDARY:
      for (int i = 0; i < n; ++i) {
        double u = p[i] + (i + 1) * h + 1.0;
        hx[i] = 2.0 * p[i] - (i > 0 ? p[i - 1] : 0.0) - (i < n - 1 ? p[i + 1] : 0.0) + h * h * u * u * u / 2.0;
      }
      break;
    case LINEAR:
      for (int i = 0; i < n; ++i) hx[i] = 0.0;
      for (int j = 0; j < m; ++j)
        for (int q = pr->cp[j]; q < pr->cp[j + 1]; ++q) hx[pr->ci[q]] += pr->Ax[q] * p[j];
      break;
    case ROOT:
      for (int i = 0; i < n; ++i) hx[i] = sqrt(p[i]);
      break;
    default:
      for (int i = 0; i < n; ++i) hx[i] = p[i] * p[i];
  }
}

/* Entry (i, j) of the Jacobian at p; q is its compressed-column position. */
static double jac_value(const problem *pr, const double *p, int i, int j, int q) {
  double h = 1.0 / (pr->n + 1), u, v;
  switch (pr->kind) {
    case ROSENBROCK:
      v = i % 2 == 1 ? -1.0 : (i == j ? -20.0 * p[j] : 10.0);
      break;
    case BROYDEN:
      v = i == j ? 3.0 - 4.0 * p[i] : (j < i ? -1.0 : -2.0);
      break;
    case BOUNDARY:
      u = p[i] + (i + 1) * h + 1.0;
      v = i == j ? 2.0 + 1.5 * h * h * u * u : -1.0;
      break;
    case LINEAR:
      v = pr->Ax[q];
      break;
    case ROOT:
      v = 0.5 / sqrt(p[i]);
      break;
    default:
      v = 2.0 * p[i];
  }
  return pr->jac_sign * v;
}

static void count_jacobian(problem *pr) {
  ++pr->njac;
  if (pr->njac == pr->jac_fail_at) Rf_error("Jacobian failed at evaluation %d", pr->njac);
}

static void jacobian_ccs(double *p, vrs_ccsm *J, int m, int n, void *user_data) {
  problem *pr = (problem *)user_data;
  count_jacobian(pr);
  memcpy(J->colptr, pr->cp, (m + 1) * sizeof(int));
  memcpy(J->rowidx, pr->ci, pr->nnz * sizeof(int));
  for (int j = 0; j < m; ++j)
    for (int q = pr->cp[j]; q < pr->cp[j + 1]; ++q) J->val[q] = jac_value(pr, p, pr->ci[q], j, q);
}

static void jacobian_crs(double *p, vrs_crsm *J, int m, int n, void *user_data) {
  problem *pr = (problem *)user_data;
  count_jacobian(pr);
  memcpy(J->rowptr, pr->rp, (n + 1) * sizeof(int));
  memcpy(J->colidx, pr->rj, pr->nnz * sizeof(int));
  for (int i = 0; i < n; ++i)
    for (int k = pr->rp[i]; k < pr->rp[i + 1]; ++k) J->val[k] = jac_value(pr, p, i, pr->rj[k], pr->crs_pos[k]);
}

/* Pattern functions for the finite-difference drivers. The column form
 * writes junk values, which the solver must overwrite; the row form gets
 * a record without values. */
static void pattern_ccs(double *p, vrs_ccsm *J, int m, int n, void *user_data) {
  problem *pr = (problem *)user_data;
  count_jacobian(pr);
  memcpy(J->colptr, pr->cp, (m + 1) * sizeof(int));
  memcpy(J->rowidx, pr->ci, pr->nnz * sizeof(int));
  for (int q = 0; q < pr->nnz; ++q) J->val[q] = 1e300;
}

static void pattern_crs(double *p, vrs_crsm *J, int m, int n, void *user_data) {
  problem *pr = (problem *)user_data;
  count_jacobian(pr);
  if (J->val != NULL) Rf_error("the pattern record has values");
  memcpy(J->rowptr, pr->rp, (n + 1) * sizeof(int));
  memcpy(J->colidx, pr->rj, pr->nnz * sizeof(int));
}

/* A vrs_fit_options record from the defaults and the entries of the list
 * `fields` (tau, eps1, eps2, eps3, eps_gain, solver, damping, fd_rule, fd_step,
 * fd_delta, fd_scale, quiet, reject_nonfinite, lower, upper, fail_nonfinite_start,
 * eps_cosine, damping_follows, geodesic, loss, loss_scale, pcg_operator,
 * pcg_forcing, step). */
static void fit_options(vrs_fit_options *o, SEXP fields) {
  vrs_fit_options_default(o);
  o->tau = get_real(fields, "tau", o->tau);
  o->eps1 = get_real(fields, "eps1", o->eps1);
  o->eps2 = get_real(fields, "eps2", o->eps2);
  o->eps3 = get_real(fields, "eps3", o->eps3);
  o->eps_gain = get_real(fields, "eps_gain", o->eps_gain);
  o->solver = get_int(fields, "solver", o->solver);
  o->damping = get_int(fields, "damping", o->damping);
  o->fd_rule = get_int(fields, "fd_rule", o->fd_rule);
  o->fd_step = get_int(fields, "fd_step", o->fd_step);
  o->fd_delta = get_real(fields, "fd_delta", o->fd_delta);
  SEXP scale = get(fields, "fd_scale");
  if (!Rf_isNull(scale)) o->fd_scale = REAL(scale);
  o->quiet = get_int(fields, "quiet", o->quiet);
  o->reject_nonfinite = get_int(fields, "reject_nonfinite", o->reject_nonfinite);
  SEXP lower = get(fields, "lower"), upper = get(fields, "upper");
  if (!Rf_isNull(lower)) o->lower = REAL(lower);
  if (!Rf_isNull(upper)) o->upper = REAL(upper);
  o->fail_nonfinite_start = get_int(fields, "fail_nonfinite_start", o->fail_nonfinite_start);
  o->eps_cosine = get_real(fields, "eps_cosine", o->eps_cosine);
  o->damping_follows = get_int(fields, "damping_follows", o->damping_follows);
  o->geodesic = get_int(fields, "geodesic", o->geodesic);
  o->loss = get_int(fields, "loss", o->loss);
  o->loss_scale = get_real(fields, "loss_scale", o->loss_scale);
  o->pcg_operator = get_int(fields, "pcg_operator", o->pcg_operator);
  o->pcg_forcing = get_real(fields, "pcg_forcing", o->pcg_forcing);
  o->step = get_int(fields, "step", o->step);
}

/* One fit. driver: "derccs", "dercrs", "difccs", "difcrs", or "fit" for
 * vorsel_fit with spec's jac_mode, crs (row-form callbacks) and options (a
 * list for fit_options; absent: a null record); spec: list with kind, p,
 * x, A, nconvars, Jnnz, JtJnnz, itmax, opts, info (FALSE for a null info),
 * jac (FALSE for a null Jacobian function), jac_sign, fail_at,
 * jac_fail_at, interrupt_at. Returns list(ret, p, info, nfunc, njac,
 * notes, outside), notes NA for the drivers, outside the model calls at
 * points outside the box of the options. */
SEXP slv_fit(SEXP driver, SEXP spec) {
  problem pr;
  make_problem(&pr, spec);
  const char *d = CHAR(STRING_ELT(driver, 0));
  SEXP p = PROTECT(Rf_duplicate(get(spec, "p")));
  SEXP info = PROTECT(Rf_allocVector(REALSXP, VRS_INFO_SZ));
  for (int k = 0; k < VRS_INFO_SZ; ++k) REAL(info)[k] = NA_REAL;
  SEXP x = get(spec, "x"), opts = get(spec, "opts");
  const double *xp = Rf_isNull(x) ? NULL : REAL(x);
  const double *op = Rf_isNull(opts) ? NULL : REAL(opts);
  double *ip = get_int(spec, "info", 1) ? REAL(info) : NULL;
  int with_jac = get_int(spec, "jac", 1);
  int nconvars = get_int(spec, "nconvars", 0), Jnnz = get_int(spec, "Jnnz", pr.nnz);
  int JtJnnz = get_int(spec, "JtJnnz", -1), itmax = get_int(spec, "itmax", 100);
  int ret, notes = NA_INTEGER;
  if (strcmp(d, "fit") == 0) {
    int mode = get_int(spec, "jac_mode", VRS_JAC_ANALYTIC), crs = get_int(spec, "crs", 0);
    vrs_jacfuncs jf = {NULL, NULL};
    if (with_jac && crs) jf.fjac_crs = mode == VRS_JAC_ANALYTIC ? jacobian_crs : pattern_crs;
    if (with_jac && !crs) jf.fjac_ccs = mode == VRS_JAC_ANALYTIC ? jacobian_ccs : pattern_ccs;
    SEXP fields = get(spec, "options");
    if (!Rf_isNull(fields)) {
      SEXP lower = get(fields, "lower"), upper = get(fields, "upper");
      pr.lower = Rf_isNull(lower) ? NULL : REAL(lower);
      pr.upper = Rf_isNull(upper) ? NULL : REAL(upper);
    }
    vrs_fit_options o;
    if (!Rf_isNull(fields)) fit_options(&o, fields);
    ret = vorsel_fit(model, jf, mode, REAL(p), xp, pr.m, nconvars, pr.n, Jnnz, JtJnnz, itmax,
                     Rf_isNull(fields) ? NULL : &o, ip, &notes, &pr);
  } else if (strcmp(d, "derccs") == 0)
    ret = vorsel_derccs(model, with_jac ? jacobian_ccs : NULL, REAL(p), xp, pr.m, nconvars, pr.n, Jnnz, JtJnnz,
                        itmax, op, ip, &pr);
  else if (strcmp(d, "dercrs") == 0)
    ret = vorsel_dercrs(model, with_jac ? jacobian_crs : NULL, REAL(p), xp, pr.m, nconvars, pr.n, Jnnz, JtJnnz,
                        itmax, op, ip, &pr);
  else if (strcmp(d, "difccs") == 0)
    ret = vorsel_difccs(model, with_jac ? pattern_ccs : NULL, REAL(p), xp, pr.m, nconvars, pr.n, Jnnz, JtJnnz,
                        itmax, op, ip, &pr);
  else
    ret = vorsel_difcrs(model, with_jac ? pattern_crs : NULL, REAL(p), xp, pr.m, nconvars, pr.n, Jnnz, JtJnnz,
                        itmax, op, ip, &pr);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(ret));
  SET_VECTOR_ELT(out, 1, p);
  SET_VECTOR_ELT(out, 2, info);
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(pr.nfunc));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(pr.njac));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(notes));
  SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(pr.outside));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 7));
  const char *labels[] = {"ret", "p", "info", "nfunc", "njac", "notes", "outside"};
  for (int k = 0; k < 7; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(4);
  return out;
}

/* One call of vrs_fdjac_ccs over the problem's pattern at p, with hx =
 * f(p) on entry. Returns list(val, p, hx, nfev). */
SEXP slv_fdjac(SEXP spec, SEXP delta, SEXP forward) {
  problem pr;
  make_problem(&pr, spec);
  SEXP p = PROTECT(Rf_duplicate(get(spec, "p")));
  SEXP hx = PROTECT(Rf_allocVector(REALSXP, pr.n));
  SEXP val = PROTECT(Rf_allocVector(REALSXP, pr.nnz));
  double *hxx = (double *)R_alloc(pr.n > 0 ? pr.n : 1, sizeof(double));
  model(REAL(p), REAL(hx), pr.m, pr.n, &pr);
  vrs_fdjac_data fd = {Rf_asReal(delta), REAL(hx), hxx, model, Rf_asInteger(forward), 0, &pr};
  vrs_ccsm J;
  vrs_ccsm_alloc(&J, pr.n, pr.m, pr.nnz);
  memcpy(J.colptr, pr.cp, (pr.m + 1) * sizeof(int));
  memcpy(J.rowidx, pr.ci, pr.nnz * sizeof(int));
  for (int q = 0; q < pr.nnz; ++q) J.val[q] = NA_REAL;
  vrs_fdjac_ccs(REAL(p), &J, pr.m, pr.n, &fd);
  memcpy(REAL(val), J.val, pr.nnz * sizeof(double));
  vrs_ccsm_free(&J);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(out, 0, val);
  SET_VECTOR_ELT(out, 1, p);
  SET_VECTOR_ELT(out, 2, hx);
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(fd.nfev));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char *labels[] = {"val", "p", "hx", "nfev"};
  for (int k = 0; k < 4; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(5);
  return out;
}
