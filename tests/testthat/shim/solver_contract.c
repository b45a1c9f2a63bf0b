/* Broken calls of the solver's exported functions, one case per name,
 * for the table of contract cases in test-solver-contract.R. The model
 * is a straight line through four points, f_i(p) = p0 + p1 t_i; the
 * Jacobian functions can be told to fill a broken pattern at a given call. */
#include <float.h>
#include <string.h>

#include <Rinternals.h>

#include "vorsel.h"

/* NOBS observations at t = 0, 1, 2, 3 and NVARS parameters; JNNZ is every entry of the dense 4 x 2
   Jacobian, 8, the nonzero count each call below passes. */
#define NOBS 4
#define NVARS 2
#define JNNZ (NOBS * NVARS)

/* One record per case, shared by the model and both Jacobian callbacks through user_data;
   contract_case starts both counters at zero and returns nfunc in the result list. */
typedef struct {
  int nfunc, njac;
  /* Compared with njac after its increment, so the first Jacobian call is 1 and a value of 0 never
     matches. */
  int break_at;     /* the Jacobian call that fills a broken pattern; 0: none */
  const char *how;  /* "row", "start" or "order" */
  /* Set only by the "solve prescaled" case. */
  const double *scale; /* rows of f and J scaled by these, or null */
} line_data;

/* The unweighted least-squares line through these (t, x) points is p = (0.8, 2.3): mean t 1.5,
   mean x 4.25, slope 11.5 / 5. */
static const double t[NOBS] = {0, 1, 2, 3};
static const double x[NOBS] = {1, 3, 5, 8};

static void line(const double *p, double *hx, int m, int n, void *user_data) {
  line_data *d = (line_data *)user_data;
  ++d->nfunc;
  /* Each row is multiplied by its scale factor when one is given; the data x are not touched here,
     so callers scale them to match. */
  for (int i = 0; i < n; ++i) hx[i] = (p[0] + p[1] * t[i]) * (d->scale != NULL ? d->scale[i] : 1.0);
  (void)m;
}

static void line_ccs(double *p, vrs_ccsm *jac, int m, int n, void *user_data) {
  line_data *d = (line_data *)user_data;
  ++d->njac;
  (void)p;
  /* Every column is dense: column j starts at j * n, so with m = 2 and n = 4 colptr = {0, 4, 8},
     and rows run 0 to n - 1 in order. */
  for (int j = 0; j <= m; ++j) jac->colptr[j] = j * n;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < n; ++i) {
      jac->rowidx[j * n + i] = i;
      /* A pattern record may come without values, and then only the indices are written. */
      if (jac->val != NULL)
        jac->val[j * n + i] = (j == 0 ? 1.0 : t[i]) * (d->scale != NULL ? d->scale[i] : 1.0);
    }
  /* The break is applied after a complete pattern is written, and at one call only. */
  if (d->njac != d->break_at) return;
  /* Entry 5 is row 1 of column 1; its index becomes n + 7 = 11, past the last row. */
  if (strcmp(d->how, "row") == 0) jac->rowidx[5] = n + 7;
  /* The end pointer of the last column is set 100 beyond nnz. */
  if (strcmp(d->how, "start") == 0) jac->colptr[m] = jac->nnz + 100;
  /* Entry 1 of column 0 gets row 0, the same row as entry 0, so rows no longer increase. */
  if (strcmp(d->how, "order") == 0) jac->rowidx[1] = 0;
}

static void line_crs(double *p, vrs_crsm *jac, int m, int n, void *user_data) {
  line_data *d = (line_data *)user_data;
  ++d->njac;
  (void)p;
  /* The same dense pattern in row form: row i starts at i * m. Values here carry no scale factor;
     only column-form callbacks are used with a scale. */
  for (int i = 0; i <= n; ++i) jac->rowptr[i] = i * m;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      jac->colidx[i * m + j] = j;
      if (jac->val != NULL) jac->val[i * m + j] = j == 0 ? 1.0 : t[i];
    }
  if (d->njac != d->break_at) return;
  /* Entry 3 is column 1 of row 1; its index becomes -1. */
  if (strcmp(d->how, "row") == 0) jac->colidx[3] = -1;
  /* The start of row 2 is moved past nnz. */
  if (strcmp(d->how, "start") == 0) jac->rowptr[2] = jac->nnz + 1;
  /* Entry 1 of row 0 repeats column 0. */
  if (strcmp(d->how, "order") == 0) jac->colidx[1] = 0;
}

/* Callers put either the call's return value or s.iterations in ret. With s null, status, reason,
   message and ss stay NULL elements. */
static SEXP outcome(int ret, const double *p, const line_data *d, const vrs_fit_summary *s) {
  /* Rf_mkNamed stops at the empty string, giving a list of seven elements. */
  const char *names[] = {"ret", "p", "nfunc", "status", "reason", "message", "ss", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(ret));
  SEXP pv = Rf_allocVector(REALSXP, NVARS);
  SET_VECTOR_ELT(out, 1, pv);
  /* Copied after the call, so p is the point the solver left behind. */
  memcpy(REAL(pv), p, NVARS * sizeof(double));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(d->nfunc));
  if (s != NULL) {
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(s->status));
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(s->reason));
    SET_VECTOR_ELT(out, 5, Rf_mkString(s->message));
    SET_VECTOR_ELT(out, 6, Rf_ScalarReal(s->ss_final));
  }
  UNPROTECT(1);
  return out;
}

/* Runs the case of the given name (see test-solver-contract.R). */
SEXP contract_case(SEXP name_arg, SEXP break_at, SEXP how) {
  /* Each name runs one call; an unmatched name ends in an R error. */
  const char *name = CHAR(STRING_ELT(name_arg, 0));
  line_data d = {0, 0, Rf_asInteger(break_at), CHAR(STRING_ELT(how, 0)), NULL};
  /* Each root squared is its weight (2^2 = 4, 0.5^2 = 0.25), so scaling rows and data by roots
     gives the same squared residuals as weighting by weights. */
  const double weights[NOBS] = {1, 4, 0.25, 9}, roots[NOBS] = {1, 2, 0.5, 3};
  /* Holds the scaled data for one case and the weight vector for another. */
  double scaled_x[NOBS];
  /* Every case starts from (0.5, 0.5). */
  double p[NVARS] = {0.5, 0.5};
  double info[VRS_INFO_SZ];
  vrs_fit_summary s;
  vrs_fit_options o;
  vrs_jacfuncs ccs = {line_ccs, NULL}, crs = {NULL, line_crs}, none = {NULL, NULL};
  int ret = 0;
  /* The driver cases fall through to outcome without a summary. */
  if (strcmp(name, "derccs null func") == 0) {
    ret = vorsel_derccs(NULL, line_ccs, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, info, &d);
  } else if (strcmp(name, "derccs null p") == 0) {
    ret = vorsel_derccs(line, line_ccs, NULL, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, info, &d);
  } else if (strcmp(name, "derccs nconvars > nvars") == 0) {
    /* nconvars is 3 for 2 parameters. */
    ret = vorsel_derccs(line, line_ccs, p, x, NVARS, NVARS + 1, NOBS, JNNZ, 0, 10, NULL, info, &d);
  } else if (strcmp(name, "difcrs nconvars > nvars") == 0) {
    ret = vorsel_difcrs(line, line_crs, p, x, NVARS, 5, NOBS, JNNZ, 0, 10, NULL, info, &d);
  } else if (strcmp(name, "vorsel_fit nconvars > nvars") == 0) {
    ret = vorsel_fit(line, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, NVARS + 1, NOBS, JNNZ, 0, 10, NULL, info, NULL, &d);
  } else if (strcmp(name, "derccs broken pattern") == 0) {
    ret = vorsel_derccs(line, line_ccs, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, info, &d);
  } else if (strcmp(name, "dercrs broken pattern") == 0) {
    ret = vorsel_dercrs(line, line_crs, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, info, &d);
  } else if (strcmp(name, "difccs broken pattern") == 0) {
    ret = vorsel_difccs(line, line_ccs, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, info, &d);
  } else if (strcmp(name, "difcrs broken pattern") == 0) {
    ret = vorsel_difcrs(line, line_crs, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, info, &d);
  } else if (strcmp(name, "solve fit") == 0) {
    vrs_fit_options_default(&o);
    /* Only the gain tolerance differs from the defaults. */
    o.eps_gain = 1e-4;
    vorsel_solve(line, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, 0, NOBS, JNNZ, 0, 100, &o, &s, &d);
    return outcome(s.iterations, p, &d, &s);
  } else if (strcmp(name, "solve weighted") == 0 || strcmp(name, "solve weighted by differences") == 0) {
    vrs_fit_options_default(&o);
    o.weights = weights;
    const int differences = strcmp(name, "solve weighted by differences") == 0;
    vorsel_solve(line, ccs, differences ? VRS_JAC_FDIFF : VRS_JAC_ANALYTIC, p, x, NVARS, 0, NOBS, JNNZ, 0, 100, &o,
                 &s, &d);
    return outcome(s.iterations, p, &d, &s);
  } else if (strcmp(name, "solve prescaled") == 0) {
    d.scale = roots;
    /* For i = 1 this gives 2 * 3 = 6, matching line's row scaled by 2. */
    for (int i = 0; i < NOBS; ++i) scaled_x[i] = roots[i] * x[i];
    vorsel_solve(line, ccs, VRS_JAC_ANALYTIC, p, scaled_x, NVARS, 0, NOBS, JNNZ, 0, 100, NULL, &s, &d);
    return outcome(s.iterations, p, &d, &s);
  } else if (strcmp(name, "solve negative weight") == 0) {
    vrs_fit_options_default(&o);
    scaled_x[0] = 1;
    /* The second weight is negative; the others are 1. */
    scaled_x[1] = -1;
    scaled_x[2] = scaled_x[3] = 1;
    o.weights = scaled_x;
    ret = vorsel_solve(line, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, &o, &s, &d);
    return outcome(ret, p, &d, &s);
  } else if (strcmp(name, "solve iteration limit") == 0) {
    /* itmax is 1, so the iteration count shows where the limit stopped the fit. */
    vorsel_solve(line, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, 0, NOBS, JNNZ, 0, 1, NULL, &s, &d);
    return outcome(s.iterations, p, &d, &s);
  } else if (strcmp(name, "solve nconvars > nvars") == 0) {
    ret = vorsel_solve(line, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, NVARS + 1, NOBS, JNNZ, 0, 10, NULL, &s, &d);
    return outcome(ret, p, &d, &s);
  } else if (strcmp(name, "solve null func") == 0) {
    ret = vorsel_solve(NULL, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, &s, &d);
    return outcome(ret, p, &d, &s);
  } else if (strcmp(name, "solve fewer measurements") == 0) {
    /* Only one observation for two parameters, while Jnnz stays 8. */
    ret = vorsel_solve(line, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, 0, 1, JNNZ, 0, 10, NULL, &s, &d);
    return outcome(ret, p, &d, &s);
  } else if (strcmp(name, "solve unknown damping") == 0) {
    vrs_fit_options_default(&o);
    o.damping = 7;
    ret = vorsel_solve(line, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, &o, &s, &d);
    return outcome(ret, p, &d, &s);
  } else if (strcmp(name, "solve unknown solver") == 0) {
    vrs_fit_options_default(&o);
    o.solver = 5;
    ret = vorsel_solve(line, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, &o, &s, &d);
    return outcome(ret, p, &d, &s);
  } else if (strcmp(name, "solve two slots") == 0) {
    /* Both the column and the row slot are filled. */
    vrs_jacfuncs both = {line_ccs, line_crs};
    ret = vorsel_solve(line, both, VRS_JAC_ANALYTIC, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, &s, &d);
    return outcome(ret, p, &d, &s);
  } else if (strcmp(name, "solve discovery with a slot") == 0) {
    /* Discovery mode, yet a row-form Jacobian function is given. */
    ret = vorsel_solve(line, crs, VRS_JAC_DISCOVER, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, &s, &d);
    return outcome(ret, p, &d, &s);
  } else if (strcmp(name, "solve null summary") == 0) {
    /* No summary record; the case falls through with ret 0. */
    vorsel_solve(line, ccs, VRS_JAC_ANALYTIC, p, x, NVARS, 0, NOBS, JNNZ, 0, 10, NULL, NULL, &d);
  } else if (strcmp(name, "solve discovered") == 0) {
    /* Neither Jacobian function is given, and Jnnz is 0. */
    vorsel_solve(line, none, VRS_JAC_DISCOVER, p, x, NVARS, 0, NOBS, 0, 0, 100, NULL, &s, &d);
    return outcome(s.iterations, p, &d, &s);
  } else if (strcmp(name, "options default null") == 0) {
    vrs_fit_options_default(NULL);
  } else if (strcmp(name, "Axb null state") == 0) {
    /* A one-by-one record whose arrays point into p and ret, passed with a null state. */
    vrs_ccsm A = {1, 1, 1, p, &ret, &ret};
    vrs_Axb_CHOLMOD(&A, p, NULL, VRS_CHOLMOD_ONE_SHOT, p);
  } else if (strcmp(name, "Axb null matrix") == 0) {
    vrs_cholmod_state *state = NULL;
    vrs_Axb_CHOLMOD(NULL, p, &state, VRS_CHOLMOD_FIRST, p);
  } else if (strcmp(name, "fdjac null data") == 0) {
    /* A record with no arrays and no nonzeros, passed with null finite-difference data. */
    vrs_ccsm J = {NOBS, NVARS, 0, NULL, NULL, NULL};
    vrs_fdjac_ccs(p, &J, NVARS, NOBS, NULL);
  } else if (strcmp(name, "Atx null vector") == 0) {
    vrs_ccsm A = {1, 1, 1, p, &ret, &ret};
    vrs_calc_Atx_ccsA(&A, NULL, p);
  } else if (strcmp(name, "crs kernel nconvars > nc") == 0) {
    int rowptr[2] = {0, 1}, colidx[1] = {0};
    vrs_crsm A = {1, 1, 1, p, colidx, rowptr};
    /* nconvars is 3 while the matrix has one column. */
    vrs_calc_Atx_crsA(&A, 3, x, p);
  } else {
    /* Rf_error jumps back to R, so nothing is returned on this path. */
    Rf_error("no case %s", name);
  }
  /* Reached by every case that does not return itself; ret holds the call's return value, or 0
     where none was kept. */
  return outcome(ret, p, &d, NULL);
}
