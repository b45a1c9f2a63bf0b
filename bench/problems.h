/*
 * The benchmark problems, row by row, shared by the compiled drivers (the
 * Ceres program and the vorsel shim) so both see the same residuals, the
 * same analytic derivatives and the same starting points. bench/problems.R
 * states the same formulas for the R solvers.
 *
 * Every problem has n = m residuals, each a function of at most
 * BP_MAXCOLS unknowns, and is scaled so that its residuals are O(1):
 *   rosenbrock  extended Rosenbrock (More, Garbow, Hillstrom no. 21)
 *   broyden     Broyden tridiagonal (no. 30)
 *   bvp         discrete boundary value (no. 28), divided by h^2
 *   poisson     -lap(u) + u^3 = 50 on a k x k grid, u = 0 on the border,
 *               5-point stencil divided by h^2 (bandwidth k)
 */
#ifndef BENCH_PROBLEMS_H
#define BENCH_PROBLEMS_H

#include <math.h>
#include <string.h>

#define BP_MAXCOLS 5
#define BP_POISSON_SOURCE 50.0

enum bp_kind { BP_ROSENBROCK, BP_BROYDEN, BP_BVP, BP_POISSON };

typedef struct bp_problem {
  int kind;
  int m;    /* unknowns = residuals */
  int k;    /* grid side (poisson) */
  double h; /* mesh width (bvp, poisson) */
} bp_problem;

/* Problem `name` with about `size` unknowns; 0 done, -1 unknown name. */
static inline int bp_init(bp_problem *P, const char *name, int size)
{
  memset(P, 0, sizeof *P);
  if (strcmp(name, "rosenbrock") == 0) {
    P->kind = BP_ROSENBROCK;
    P->m = size - size % 2;
  } else if (strcmp(name, "broyden") == 0) {
    P->kind = BP_BROYDEN;
    P->m = size;
  } else if (strcmp(name, "bvp") == 0) {
    P->kind = BP_BVP;
    P->m = size;
    P->h = 1.0 / (size + 1);
  } else if (strcmp(name, "poisson") == 0) {
    P->kind = BP_POISSON;
    P->k = (int)floor(sqrt((double)size) + 0.5);
    P->m = P->k * P->k;
    P->h = 1.0 / (P->k + 1);
  } else {
    return -1;
  }
  return 0;
}

static inline void bp_start(const bp_problem *P, double *x)
{
  for (int i = 0; i < P->m; ++i) {
    switch (P->kind) {
    case BP_ROSENBROCK: x[i] = (i % 2 == 0) ? -1.2 : 1.0; break;
    case BP_BROYDEN: x[i] = -1.0; break;
    case BP_BVP: { double t = (i + 1) * P->h; x[i] = t * (t - 1.0); } break;
    default: x[i] = 0.0; break;
    }
  }
}

/* The unknowns residual i depends on, ascending; returns their count. */
static inline int bp_row_cols(const bp_problem *P, int i, int *cols)
{
  int c = 0;
  switch (P->kind) {
  case BP_ROSENBROCK:
    cols[c++] = i - i % 2;
    if (i % 2 == 0) cols[c++] = i + 1;
    break;
  case BP_BROYDEN:
  case BP_BVP:
    if (i > 0) cols[c++] = i - 1;
    cols[c++] = i;
    if (i + 1 < P->m) cols[c++] = i + 1;
    break;
  default: {
    int k = P->k, r = i / k, s = i % k;
    if (r > 0) cols[c++] = i - k;
    if (s > 0) cols[c++] = i - 1;
    cols[c++] = i;
    if (s + 1 < k) cols[c++] = i + 1;
    if (r + 1 < k) cols[c++] = i + k;
  }
  }
  return c;
}

/* Residual i from the values xc of its unknowns (in bp_row_cols order);
 * with dr non-null also its derivatives in the same order. */
static inline double bp_row_eval(const bp_problem *P, int i, const int *cols, int ncols,
                          const double *xc, double *dr)
{
  int self = 0;
  while (cols[self] != i && self + 1 < ncols) ++self;
  switch (P->kind) {
  case BP_ROSENBROCK:
    if (i % 2 == 1) {
      if (dr) dr[0] = -1.0;
      return 1.0 - xc[0];
    }
    if (dr) { dr[0] = -20.0 * xc[0]; dr[1] = 10.0; }
    return 10.0 * (xc[1] - xc[0] * xc[0]);
  case BP_BROYDEN: {
    double r = (3.0 - 2.0 * xc[self]) * xc[self] + 1.0;
    for (int c = 0; c < ncols; ++c) {
      if (c == self) continue;
      double w = cols[c] < i ? 1.0 : 2.0;
      r -= w * xc[c];
      if (dr) dr[c] = -w;
    }
    if (dr) dr[self] = 3.0 - 4.0 * xc[self];
    return r;
  }
  default: {
    double ih2 = 1.0 / (P->h * P->h);
    double lap = (P->kind == BP_BVP ? 2.0 : 4.0) * xc[self];
    for (int c = 0; c < ncols; ++c) {
      if (c == self) continue;
      lap -= xc[c];
      if (dr) dr[c] = -ih2;
    }
    if (P->kind == BP_BVP) {
      double a = xc[self] + (i + 1) * P->h + 1.0;
      if (dr) dr[self] = 2.0 * ih2 + 1.5 * a * a;
      return lap * ih2 + 0.5 * a * a * a;
    }
    double u = xc[self];
    if (dr) dr[self] = 4.0 * ih2 + 3.0 * u * u;
    return lap * ih2 + u * u * u - BP_POISSON_SOURCE;
  }
  }
}

/* Number of stored entries of the Jacobian. */
static inline long bp_nnz(const bp_problem *P)
{
  int cols[BP_MAXCOLS];
  long nnz = 0;
  for (int i = 0; i < P->m; ++i) nnz += bp_row_cols(P, i, cols);
  return nnz;
}

/* r[i] = residual i at x, for all i; with J non-null also the Jacobian's
 * values row by row (the order of bp_row_cols). */
static inline void bp_eval(const bp_problem *P, const double *x, double *r, double *J)
{
  int cols[BP_MAXCOLS];
  double xc[BP_MAXCOLS];
  long pos = 0;
  for (int i = 0; i < P->m; ++i) {
    int nc = bp_row_cols(P, i, cols);
    for (int c = 0; c < nc; ++c) xc[c] = x[cols[c]];
    double v = bp_row_eval(P, i, cols, nc, xc, J ? J + pos : 0);
    if (r) r[i] = v;
    pos += nc;
  }
}

#endif
