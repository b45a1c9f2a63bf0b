/* Wall time inside the CHOLMOD that vorsel reaches through the Matrix
 * package, for the benchmark shims: install_cholmod_timers() replaces
 * Matrix's registered cholmod_factorize and cholmod_solve (and, when asked,
 * cholmod_analyze) by timed wrappers, once per process, before any fit.
 * t_cholmod sums every timed call, t_factorize and n_factorize the
 * factorizations alone. Static: each shim that includes it has its own. */
#ifndef BENCH_CHOLMOD_TIMERS_H
#define BENCH_CHOLMOD_TIMERS_H

#include <time.h>

#include <Rinternals.h>
#include <R_ext/Rdynload.h>

static double wall_seconds(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static double t_cholmod = 0.0, t_factorize = 0.0;
static int n_factorize = 0;
static void *(*cholmod_analyze_orig)(const void *, void *);
static int (*cholmod_factorize_orig)(const void *, void *, void *);
static void *(*cholmod_solve_orig)(int, const void *, const void *, void *);

static void *timed_analyze(const void *A, void *common)
{
  double t = wall_seconds();
  void *L = cholmod_analyze_orig(A, common);
  t_cholmod += wall_seconds() - t;
  return L;
}

static int timed_factorize(const void *A, void *L, void *common)
{
  double t = wall_seconds();
  int ok = cholmod_factorize_orig(A, L, common);
  double dt = wall_seconds() - t;
  t_cholmod += dt;
  t_factorize += dt;
  n_factorize++;
  return ok;
}

static void *timed_solve(int sys, const void *L, const void *B, void *common)
{
  double t = wall_seconds();
  void *X = cholmod_solve_orig(sys, L, B, common);
  t_cholmod += wall_seconds() - t;
  return X;
}

/* with_analysis: time the symbolic analyses too. */
static void install_cholmod_timers(int with_analysis)
{
  if (cholmod_factorize_orig != NULL) return;
  cholmod_factorize_orig =
      (int (*)(const void *, void *, void *))R_GetCCallable("Matrix", "cholmod_factorize");
  cholmod_solve_orig =
      (void *(*)(int, const void *, const void *, void *))R_GetCCallable("Matrix", "cholmod_solve");
  R_RegisterCCallable("Matrix", "cholmod_factorize", (DL_FUNC)timed_factorize);
  R_RegisterCCallable("Matrix", "cholmod_solve", (DL_FUNC)timed_solve);
  if (with_analysis) {
    cholmod_analyze_orig = (void *(*)(const void *, void *))R_GetCCallable("Matrix", "cholmod_analyze");
    R_RegisterCCallable("Matrix", "cholmod_analyze", (DL_FUNC)timed_analyze);
  }
}

#endif
