/*
 * The cost of a robust loss inside the fit, for bench/robust_cost.R.
 *
 * The problem of bench/robust_loss.R, part 2 (u observed through tanh(u)
 * and through the differences of neighbours) with C callbacks, fitted
 * through vorsel_fit with the settings that vorsel() passes. The solver
 * carries no timers, so the callbacks time the loop from outside: the
 * Jacobian callback marks the start of each iteration's linear algebra, so
 * the wall time from the end of one Jacobian evaluation to the start of
 * the next, less the model evaluations in between, is what the fit spends
 * in one iteration outside the caller's code: J^T J and J^T e, the damped
 * solves, the residuals and cost of every try, and for a robust loss
 * rho at the new point and the rescaled rows of J. The first interval
 * (symbolic analysis, quad lists) and the last (the stop) are left out.
 * CHOLMOD is timed within the intervals through timing wrappers registered
 * in place of Matrix's cholmod_factorize and cholmod_solve.
 *
 *   .Call("rc_time_cholmod")   once, before any fit
 *   .Call("rc_fit", obs, loss, scale)
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "vorsel.h"
#include "cholmod_timers.h"

/* CHOLMOD's factorizations and solves, not its analysis. */
SEXP rc_time_cholmod(void)
{
  install_cholmod_timers(0);
  return R_NilValue;
}

#define RC_MAX_INTERVALS 128

/* The fit's clock: per interval between Jacobians, its wall time less the
 * model evaluations, the model evaluations (tries) and CHOLMOD's time. */
typedef struct rc_state {
  int m;
  double jac_end;        /* end of the last Jacobian evaluation, or < 0 */
  double t_func_since;   /* model time since then */
  int nfunc_since;
  double cholmod_at_end; /* t_cholmod at jac_end */
  int intervals;
  double loop, cholmod;  /* summed over the kept intervals */
  int tries;
  double t_func, t_jac;
  double each[RC_MAX_INTERVALS]; /* each kept interval's loop time */
} rc_state;

static void rc_func(const double *p, double *hx, int m, int n, void *data)
{
  rc_state *S = (rc_state *)data;
  (void)n;
  double t0 = wall_seconds();
  for (int i = 0; i < m; ++i) hx[i] = tanh(p[i]);
  for (int i = 0; i + 1 < m; ++i) hx[m + i] = p[i + 1] - p[i];
  double dt = wall_seconds() - t0;
  S->t_func += dt;
  S->t_func_since += dt;
  ++S->nfunc_since;
}

/* Column j: row j (the tanh), row m + j - 1 (+1) and row m + j (-1). */
static void rc_jac(double *p, vrs_ccsm *J, int m, int n, void *data)
{
  rc_state *S = (rc_state *)data;
  (void)n;
  double t0 = wall_seconds();
  /* the interval that ends here; the first follows set-up, the second the
     symbolic work of the first iteration */
  if (S->jac_end >= 0.0) {
    ++S->intervals;
    if (S->intervals >= 2) {
      double loop = t0 - S->jac_end - S->t_func_since;
      if (S->intervals - 2 < RC_MAX_INTERVALS) S->each[S->intervals - 2] = loop;
      S->loop += loop;
      S->cholmod += t_cholmod - S->cholmod_at_end;
      S->tries += S->nfunc_since;
    }
  }
  int q = 0;
  for (int j = 0; j < m; ++j) {
    J->colptr[j] = q;
    double t = tanh(p[j]);
    J->rowidx[q] = j;
    J->val[q++] = 1.0 - t * t;
    if (j > 0) {
      J->rowidx[q] = m + j - 1;
      J->val[q++] = 1.0;
    }
    if (j + 1 < m) {
      J->rowidx[q] = m + j;
      J->val[q++] = -1.0;
    }
  }
  J->colptr[m] = q;
  double t1 = wall_seconds();
  S->t_jac += t1 - t0;
  S->jac_end = t1;
  S->t_func_since = 0.0;
  S->nfunc_since = 0;
  S->cholmod_at_end = t_cholmod;
}

/* One fit of the m = (length(obs) + 1) / 2 unknowns from u = 0 with loss
 * code `loss` (VRS_LOSS_*) at `scale`. */
SEXP rc_fit(SEXP obs, SEXP loss, SEXP scale)
{
  int n = Rf_length(obs), m = (n + 1) / 2;
  if (n != 2 * m - 1) Rf_error("obs must hold 2 m - 1 values");
  double *u = (double *)R_alloc((size_t)m, sizeof(double));
  memset(u, 0, (size_t)m * sizeof(double));
  rc_state S;
  memset(&S, 0, sizeof S);
  S.m = m;
  S.jac_end = -1.0;
  vrs_fit_options o;
  vrs_fit_options_default(&o);
  /* vorsel()'s defaults */
  o.tau = 2.5e-6;
  o.eps1 = 1e-14;
  o.eps2 = 1e-12;
  o.eps3 = 1e-24;
  o.eps_gain = 1e-4;
  o.relative = 1;
  o.damping = VRS_DAMPING_SCALED;
  o.damping_follows = 1;
  o.eps_cosine = 1e-8;
  o.reject_nonfinite = 1;
  o.fail_nonfinite_start = 1;
  o.quiet = 1;
  o.loss = Rf_asInteger(loss);
  o.loss_scale = Rf_asReal(scale);
  vrs_jacfuncs jf = {rc_jac, NULL};
  double info[VRS_INFO_SZ];
  int notes = 0;
  int nnz = 3 * m - 2;
  t_cholmod = 0.0;
  double t0 = wall_seconds();
  vorsel_fit(rc_func, jf, VRS_JAC_ANALYTIC, u, REAL(obs), m, 0, n, nnz, -1, 100, &o, info, &notes, &S);
  double total = wall_seconds() - t0;
  const char *names[] = {"total", "t_func", "t_jac", "cholmod_total", "intervals", "loop", "cholmod",
                         "tries", "iterations", "solves", "objective", "reason", "par", "each", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  double vals[] = {total, S.t_func, S.t_jac, t_cholmod, S.intervals - 1, S.loop, S.cholmod, S.tries,
                   info[5], info[9], info[1], info[6]};
  for (int i = 0; i < 12; ++i) SET_VECTOR_ELT(out, i, Rf_ScalarReal(vals[i]));
  SEXP par = Rf_allocVector(REALSXP, m);
  SET_VECTOR_ELT(out, 12, par);
  memcpy(REAL(par), u, (size_t)m * sizeof(double));
  int kept = S.intervals - 1 < RC_MAX_INTERVALS ? S.intervals - 1 : RC_MAX_INTERVALS;
  SEXP each = Rf_allocVector(REALSXP, kept > 0 ? kept : 0);
  SET_VECTOR_ELT(out, 13, each);
  if (kept > 0) memcpy(REAL(each), S.each, (size_t)kept * sizeof(double));
  UNPROTECT(1);
  return out;
}
