// .Call routines of the R function vorsel() beyond the plain fit: a fit
// over a discovered sparsity pattern, the finite-difference Jacobian at the
// solution, and the entries of (L L^T)^-1 for the standard errors.
//
// Plain C-style R API code like vorsel_call.cpp: checks stop with Rf_error,
// scratch comes from R (R_alloc or protected vectors), and R errors raised
// by the user's function leave through R's own unwinding.
#include <cmath>

#include "r_interface/fit_calls.h"
#include "r_interface/r_interface.h"

// One fit by finite differences over the pattern that the solver discovers
// by moving each parameter in turn (m + 1 evaluations of func up front).
// Jnnz is only the first capacity of the pattern; JtJnnz is not used.
SEXP vorsel_discover(SEXP func, SEXP p, SEXP x, SEXP nconvars, SEXP Jnnz, SEXP JtJnnz, SEXP itmax,
                     SEXP opts, SEXP rho) {
  if (!Rf_isEnvironment(rho)) Rf_error("rho is not an environment");
  if (!Rf_isFunction(func)) Rf_error("func is not a function");
  check_numeric_vector(p, "p");
  check_numeric_vector(x, "x");
  const int m = Rf_length(p), n = Rf_length(x);
  const fit_sizes sizes = check_fit_sizes(nconvars, Jnnz, JtJnnz, itmax, m);
  check_fit_opts(opts);

  vorsel_callback_data data = {func, R_NilValue, Rf_getAttrib(p, R_NamesSymbol), rho};
  SEXP fitted = PROTECT(Rf_duplicate(p));
  double info[VRS_INFO_SZ];
  for (double &entry : info) entry = NA_REAL;
  const int ret = vorsel_difccs(vorsel_func, nullptr, REAL(fitted), REAL(x), m, sizes.nconvars, n,
                                sizes.Jnnz, sizes.JtJnnz, sizes.itmax, REAL(opts), info, &data);
  SEXP result = fit_result(fitted, ret, info);
  UNPROTECT(1);
  return result;
}

// Tests that colptr and rowidx describe an nrow x (length(colptr) - 1)
// pattern: starts from 0 and nondecreasing, rows in range and strictly
// increasing within each column. Returns the number of entries.
static int check_pattern(SEXP colptr, SEXP rowidx, int nrow) {
  if (!Rf_isInteger(colptr) || Rf_length(colptr) < 2) Rf_error("colptr is not an integer vector of column starts");
  if (!Rf_isInteger(rowidx)) Rf_error("rowidx is not an integer vector");
  const int ncol = Rf_length(colptr) - 1;
  const int *start = INTEGER(colptr), *row = INTEGER(rowidx);
  if (start[0] != 0 || start[ncol] > Rf_length(rowidx)) Rf_error("colptr does not match rowidx");
  // All starts before any row: a start beyond the last one, followed by a
  // drop, would otherwise lead the row scan past the end of rowidx.
  for (int j = 0; j < ncol; j++)
    if (start[j + 1] < start[j]) Rf_error("colptr is decreasing at column %d", j + 1);
  for (int j = 0; j < ncol; j++) {
    for (int q = start[j]; q < start[j + 1]; q++)
      if (row[q] < 0 || row[q] >= nrow || (q > start[j] && row[q] <= row[q - 1]))
        Rf_error("rowidx is out of range or not increasing in column %d", j + 1);
  }
  return start[ncol];
}

// The values of the n x m Jacobian of func at p on the given pattern, by
// the solver's grouped finite differences; hx = func(p). delta > 0 selects
// forward differences, otherwise central ones, with smallest step |delta|.
SEXP vorsel_fdjac_values(SEXP func, SEXP p, SEXP hx, SEXP colptr, SEXP rowidx, SEXP delta, SEXP rho) {
  if (!Rf_isFunction(func)) Rf_error("func is not a function");
  if (!Rf_isEnvironment(rho)) Rf_error("rho is not an environment");
  check_numeric_vector(p, "p");
  check_numeric_vector(hx, "hx");
  if (!Rf_isReal(delta) || Rf_length(delta) != 1) Rf_error("delta is not a number");
  const int m = Rf_length(p), n = Rf_length(hx);
  if (Rf_length(colptr) != m + 1) Rf_error("colptr does not have length(p) + 1 entries");
  const int nnz = check_pattern(colptr, rowidx, n);

  vorsel_callback_data data = {func, R_NilValue, Rf_getAttrib(p, R_NamesSymbol), rho};
  // The differences move entries of the point for a moment, and central
  // differences overwrite the base values: both work on copies.
  SEXP point = PROTECT(Rf_duplicate(p));
  SEXP base = PROTECT(Rf_duplicate(hx));
  SEXP moved = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP values = PROTECT(Rf_allocVector(REALSXP, nnz));
  const double step = REAL(delta)[0];
  vrs_ccsm J = {n, m, nnz, REAL(values), INTEGER(rowidx), INTEGER(colptr)};
  vrs_fdjac_data differences = {std::fabs(step), REAL(base), REAL(moved), vorsel_func, step > 0, 0, &data};
  vrs_fdjac_ccs(REAL(point), &J, m, n, &differences);
  UNPROTECT(4);
  return values;
}

// Z = (L L^T)^-1 on the pattern of L, column by column from the last:
// Z[i,j] = (delta_ij / L[j,j] - sum_{k>j} Z[i,k] L[k,j]) / L[j,j].
// Every Z[i,k] needed lies on the pattern, because the rows below the
// diagonal of a column of a Cholesky factor reappear in the column of each
// of them; a pattern without that fill is refused.
static void selected_inverse(int m, const int *Lp, const int *Li, const double *Lx, double *Z) {
  int *mark = reinterpret_cast<int *>(R_alloc(m, sizeof(int)));
  double *column = reinterpret_cast<double *>(R_alloc(m, sizeof(double)));
  double *sum = reinterpret_cast<double *>(R_alloc(m, sizeof(double)));
  for (int i = 0; i < m; i++) mark[i] = -1;
  for (int j = m - 1; j >= 0; j--) {
    const int diag = Lp[j], end = Lp[j + 1];
    for (int q = diag + 1; q < end; q++) {
      mark[Li[q]] = j;
      column[Li[q]] = Lx[q];
      sum[Li[q]] = 0;
    }
    // sum[i] = sum over k below the diagonal of Z[i,k] L[k,j], taking each
    // stored Z[i,k] (i > k) for both Z[i,k] and Z[k,i]
    for (int q = diag + 1; q < end; q++) {
      const int k = Li[q];
      sum[k] += Z[Lp[k]] * Lx[q];
      int found = 0;
      for (int r = Lp[k] + 1; r < Lp[k + 1]; r++) {
        const int i = Li[r];
        if (mark[i] != j) continue;
        sum[i] += Z[r] * Lx[q];
        sum[k] += Z[r] * column[i];
        found++;
      }
      if (found != end - q - 1) Rf_error("the factor lacks the fill of column %d", j + 1);
    }
    double offdiag = 0;
    for (int q = diag + 1; q < end; q++) {
      Z[q] = -sum[Li[q]] / Lx[diag];
      offdiag += Z[q] * Lx[q];
    }
    Z[diag] = (1 / Lx[diag] - offdiag) / Lx[diag];
  }
}

// The entries of (L L^T)^-1 on the pattern of the lower triangular factor L
// (compressed columns, diagonal first and positive, rows increasing), in
// the order of L's values.
SEXP vorsel_selected_inverse(SEXP colptr, SEXP rowidx, SEXP values) {
  const int m = Rf_isInteger(colptr) ? Rf_length(colptr) - 1 : -1;
  if (m < 1) Rf_error("colptr is not an integer vector of column starts");
  const int nnz = check_pattern(colptr, rowidx, m);
  if (!Rf_isReal(values) || Rf_length(values) != nnz) Rf_error("values do not match the pattern");
  const int *Lp = INTEGER(colptr), *Li = INTEGER(rowidx);
  const double *Lx = REAL(values);
  for (int j = 0; j < m; j++)
    if (Lp[j] == Lp[j + 1] || Li[Lp[j]] != j || !(Lx[Lp[j]] > 0))
      Rf_error("column %d does not start with a positive diagonal entry", j + 1);
  SEXP inverse = PROTECT(Rf_allocVector(REALSXP, nnz));
  selected_inverse(m, Lp, Li, Lx, REAL(inverse));
  UNPROTECT(1);
  return inverse;
}
