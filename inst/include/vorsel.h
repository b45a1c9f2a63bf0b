/*
 * vorsel: sparse Levenberg-Marquardt least squares, C interface.
 *
 * Types and exported functions of the solver library. Inside the vorsel
 * package (VORSEL_INTERNAL defined) this header declares the functions;
 * in any other package that has `LinkingTo: vorsel` it defines small
 * static inline stubs that look each function up once with
 * R_GetCCallable("vorsel", name), so callers write plain calls such as
 * vrs_ccsm_alloc(&A, n, m, nnz). Such a package must load vorsel's DLL
 * first (Imports: vorsel, or requireNamespace("vorsel")).
 *
 * Errors are R errors: every function here that fails stops the call
 * with Rf_error, like any other routine of R's C API. A failure that R
 * code may want to tell apart is an error condition of its own class
 * instead, with the usual message and a field `value`: a fit whose J^T J
 * has an empty column (an unknown that no measurement depends on) stops
 * with class vorsel_empty_column, value that column (counted from 0).
 * Call them on R's main thread only.
 */
#ifndef VORSEL_H
#define VORSEL_H

#include <stdint.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- records */

/* Compressed-column sparse matrix; zero-based, rows strictly increasing
 * within each column. Released records have counts -1 and null pointers. */
typedef struct vrs_ccsm {
  int nr, nc, nnz;
  double *val;   /* nnz values, null in a pattern-only record */
  int *rowidx;   /* nnz row indices */
  int *colptr;   /* nc + 1 column starts */
} vrs_ccsm;

/* Compressed-row sparse matrix; columns strictly increasing within each row. */
typedef struct vrs_crsm {
  int nr, nc, nnz;
  double *val;   /* nnz values, null in a pattern-only record */
  int *colidx;   /* nnz column indices */
  int *rowptr;   /* nr + 1 row starts */
} vrs_crsm;

/* Triplets of fixed capacity maxnnz, nnz of them in use. */
typedef struct vrs_stm {
  int nr, nc, nnz, maxnnz;
  int *rowidx;
  int *colidx;
  double *val;   /* null in a record without values */
} vrs_stm;

/* ------------------------------------------------------ solver interface */

/* Model: hx[0..n-1] = f(p). Must not keep p. */
typedef void (*vrs_func)(const double *p, double *hx, int m, int n, void *user_data);
/* Jacobian (or pattern) at p into an n x m record of Jnnz entries. */
typedef void (*vrs_fjac_ccs)(double *p, vrs_ccsm *jac, int m, int n, void *user_data);
typedef void (*vrs_fjac_crs)(double *p, vrs_crsm *jac, int m, int n, void *user_data);

/* Where the core takes the Jacobian from; at most one slot is set. */
typedef struct vrs_jacfuncs {
  vrs_fjac_ccs fjac_ccs;
  vrs_fjac_crs fjac_crs;
} vrs_jacfuncs;

/* jac_mode values */
#define VRS_JAC_ANALYTIC 0 /* the Jacobian function gives values */
#define VRS_JAC_FDIFF 1    /* finite differences over the function's pattern */
#define VRS_JAC_DISCOVER 2 /* finite differences over a discovered pattern */

/* opts[]: tau, eps1, eps2, eps3, delta, solver */
#define VRS_OPTS_SZ 6
#define VRS_INIT_MU 1E-03
#define VRS_STOP_THRESH 1E-12
#define VRS_DIFF_DELTA 1E-06
#define VRS_SOLVER_CHOLMOD 1 /* sparse Cholesky factorization (CHOLMOD) */
/* Block-Jacobi-preconditioned conjugate gradients on the damped normal equations:
 * no factorization, so no fill; for vrs_fit_options only (the drivers'
 * opts[5] names the direct solvers). Standard errors after such a fit come
 * from the same iterations on the last damped matrix. */
#define VRS_SOLVER_PCG 2
/* How VRS_SOLVER_PCG reaches the damped normal equations (pcg_operator):
 * AUTO picks per fit from the pattern of J (products with J and J^T when
 * J^T J would be much denser than J, as with a dense row); JACOBIAN forms
 * no J^T J (Jacobi preconditioner from the column norms of J); NORMAL
 * assembles J^T J (block-Jacobi preconditioner); SCHUR eliminates blocks
 * of unknowns that share no row of J (the field blocks, or found in J's
 * pattern as for VRS_SOLVER_SCHUR) and iterates on the reduced system of
 * the others without forming it (products through J, C_p^-1 of each
 * block), preconditioned by the reduced system's block diagonal over
 * groups of kept unknowns with the same rows of J (a camera's
 * parameters). Bounded fits assemble. */
#define VRS_PCG_AUTO 0
#define VRS_PCG_JACOBIAN 1
#define VRS_PCG_NORMAL 2
#define VRS_PCG_SCHUR 3
/* Block elimination (the Schur complement), for vrs_fit_options only:
 * groups of unknowns whose blocks of J^T J are dense and share no entry
 * with one another (the coordinates of each point in bundle adjustment,
 * the parameters of each group of a grouped model) are eliminated, each
 * block inverted exactly by its Cholesky factor; the reduced system of
 * the other unknowns is factored by LAPACK when it is small or dense, else
 * by CHOLMOD, and the eliminated unknowns follow by back-substitution.
 * The groups are the field blocks of vrs_fit_options or, when it is null,
 * an independent set found from the pattern of J^T J (groups of unknowns
 * with the same neighbours, those with few neighbours first). Without any
 * group to eliminate the solver is VRS_SOLVER_CHOLMOD. */
#define VRS_SOLVER_SCHUR 3
/* One of the three above, picked from the pattern of J^T J before the
 * first factorization: block elimination when the caller gave blocks or
 * the pattern has a large elimination set (1000 unknowns or more, each
 * coupled to 8 kept ones or more on average) that leaves a small reduced
 * system (a fifth of the unknowns at most); conjugate gradients when the
 * Cholesky factor that CHOLMOD's analysis plans would cost more than 5e4
 * operations per stored entry of J^T J (and 1e9 in all), hold more than
 * 5e8 entries, or be all but dense beyond 1000 unknowns (a 3-D grid, a
 * dense row of J); else CHOLMOD, and the fit is then that of
 * VRS_SOLVER_CHOLMOD to the bit. For vrs_fit_options only. */
#define VRS_SOLVER_AUTO 4

/* info[]: see the package documentation for the entries */
#define VRS_INFO_SZ 10

/* termination reasons, info[6] */
enum vrs_reason {
  VRS_SMALL_GRADIENT = 1,
  VRS_SMALL_DP = 2,
  VRS_MAX_ITER = 3,
  VRS_SINGULAR = 4,
  VRS_NO_REDUCTION = 5,
  VRS_SMALL_ERROR = 6,
  VRS_INVALID_VALUES = 7,  /* the error at a trial point is not finite */
  VRS_INVALID_JACOBIAN = 8, /* J^T e of the free unknowns is not finite */
  VRS_UNRESOLVED_GAIN = 9   /* eps_gain > 0: the step predicts a reduction of the sum of
                               squares within its rounding error, which no trial can confirm */
};

/* Linear solves within one iteration that give no accepted step before
 * the fit stops with VRS_NO_REDUCTION. */
#define VRS_MAX_TRIES 30

/* Settings of a fit through vorsel_fit(). vrs_fit_options_default() fills
 * the record with what the four drivers do with opts = NULL; set fields
 * after that call, so that fields added later keep their defaults. */
#define VRS_DAMPING_IDENTITY 0 /* mu I, mu starting at tau * max diag(J^T J) */
#define VRS_DAMPING_SCALED 1   /* mu D, D the largest diagonal of J^T J seen, mu starting at tau */
#define VRS_STEP_DAMPED 0       /* step of vrs_fit_options: mu from the last try's outcome (the
                                   drivers' Levenberg-Marquardt update) */
#define VRS_STEP_TRUST_REGION 1 /* mu chosen at each try so that the step's length, weighted by
                                   the scaled damping's D, meets a trust region that grows and
                                   shrinks with the agreement of the actual and the predicted
                                   reductions (More's rule; one factorization per trial mu);
                                   conjugate-gradient steps take VRS_STEP_DAMPED */
#define VRS_FD_FORWARD 0       /* (f(p + h) - f(p)) / h */
#define VRS_FD_CENTRAL 1       /* (f(p + h) - f(p - h)) / 2h */
#define VRS_FD_STEP_FLOOR 0    /* h = max(fd_delta, 1e-4 |p|), the drivers' step */
#define VRS_FD_STEP_RELATIVE 1 /* h = r max(|p|, fd_scale), r = sqrt(eps) forward, cbrt(eps) central */

/* Bits of the notes that a quiet fit returns instead of printing them. */
#define VRS_NOTE_FINITE_DIFFERENCES 1 /* the Jacobian came from finite differences */
#define VRS_NOTE_DISCOVERY 2          /* the Jacobian's pattern was discovered */
#define VRS_NOTE_JACOBIAN_STEPS 4     /* VRS_SOLVER_PCG took its steps through products with J
                                         and J^T: J^T J was never formed */
#define VRS_NOTE_DAMPED_STEPS 8       /* VRS_STEP_TRUST_REGION gave way to VRS_STEP_DAMPED: the linear
                                         solver's steps came from conjugate gradients */

/* eps_gain of vrs_fit_options: the predicted reduction stops no fit. */
#define VRS_GAIN_UNCHECKED 0.0

/* discovery of vrs_fit_options: how VRS_JAC_DISCOVER finds the pattern. */
#define VRS_DISCOVERY_ONE_POINT 0 /* step each unknown from p (the drivers' way) */
#define VRS_DISCOVERY_TWO_POINT 1 /* also from a second point near p, keeping the union, so that a
                                     derivative that is zero at p by accident is found */

/* loss of vrs_fit_options: the fit minimises sum_i a^2 rho(r_i^2 / a^2),
 * r_i the (weighted) residuals and a = loss_scale, rho of z >= 0: */
#define VRS_LOSS_LINEAR 0  /* z: least squares, and no work beyond it */
#define VRS_LOSS_HUBER 1   /* z for z <= 1, 2 sqrt(z) - 1 beyond */
#define VRS_LOSS_SOFT_L1 2 /* 2 (sqrt(1 + z) - 1) */
#define VRS_LOSS_CAUCHY 3  /* log(1 + z) */
#define VRS_LOSS_ARCTAN 4  /* atan(z) */
#define VRS_LOSS_TUKEY 5   /* (1 - (1 - z)^3) / 3 for z <= 1, 1/3 beyond */
#define VRS_LOSS_USER 6    /* the caller's loss_func */

/* A loss of the caller's: rho[3 i], rho[3 i + 1] and rho[3 i + 2] receive
 * rho(z[i]) and its first two derivatives, for n values z[i] >= 0 (or NaN,
 * which rho should keep). rho'(z) > 0 wherever rho''(z) > 0. */
typedef void (*vrs_loss_func)(const double *z, double *rho, int n, void *data);

typedef struct vrs_fit_options {
  double tau, eps1, eps2, eps3; /* as opts[0..3] of the drivers */
  int solver;                   /* VRS_SOLVER_CHOLMOD, _PCG, _SCHUR or _AUTO */
  int damping;                  /* VRS_DAMPING_* */
  int fd_rule;                  /* VRS_FD_FORWARD or VRS_FD_CENTRAL */
  int fd_step;                  /* VRS_FD_STEP_* */
  double fd_delta;              /* smallest step of VRS_FD_STEP_FLOOR and of pattern discovery */
  const double *fd_scale;       /* VRS_FD_STEP_RELATIVE: nvars magnitudes below which no step
                                   shrinks, or null for |p| at the start (1 where p is 0) */
  int quiet;                    /* 1: notes go to *notes of vorsel_fit(), nothing is printed */
  int reject_nonfinite;         /* 1: a trial point with non-finite model values is a rejected
                                   step (the damping grows); 0: it ends the fit, reason 7 */
  const double *lower, *upper;  /* nvars bounds on p (-Inf, Inf: none), or null for no bound on
                                   that side; p must start within them, and every point at which
                                   func is evaluated lies within them. Bounds of the held
                                   unknowns are not read. */
  double eps_gain;              /* > 0: a small gradient (reason 1) ends a fit with more
                                   observations than free unknowns only once the step solved
                                   at that point predicts a reduction of the sum of squares of
                                   at most eps_gain times it, or no step lowers it; and a
                                   step predicting at most sqrt(nobs) DBL_EPSILON times it
                                   (its rounding error) ends the fit (reason 9).
                                   VRS_GAIN_UNCHECKED (the drivers): neither */
  int relative;                 /* 1: eps1 is relative to the largest |J^T e| of the free
                                   unknowns at the start and eps3 to the sum of squares at the
                                   start; 0 (the drivers): both absolute */
  int discovery;                /* VRS_DISCOVERY_*, for VRS_JAC_DISCOVER */
  const double *weights;        /* nobs finite weights >= 0: the fit minimises
                                   sum weights[i] (x[i] - f[i])^2, e and J scaled by their square
                                   roots (the sums of squares reported are weighted);
                                   null: all 1 */
  int loss;                     /* VRS_LOSS_*: the sums of squares reported, the gradient and the
                                   reductions are those of the robust objective; residuals and
                                   rows of J are rescaled at every point (Triggs' correction,
                                   its curvature term dropped where rho'' <= 0), so that the
                                   pattern of J and J^T J stays */
  double loss_scale;            /* a > 0, finite: residuals beyond it count as outliers */
  vrs_loss_func loss_func;      /* VRS_LOSS_USER: the loss, called with loss_data */
  void *loss_data;
  int fail_nonfinite_start;     /* 1: a sum of squares at the start that is not finite
                                   (residuals or weights beyond double precision) ends the fit
                                   at once: status VRS_STATUS_FAILED, reason 7, p unchanged;
                                   0 (the drivers): the fit starts from it */
  double eps_cosine;            /* > 0: the gradient rule (reason 1) holds only when, besides
                                   eps1, every free column J_j of J makes a cosine
                                   |J_j^T e| / (||J_j|| ||e||) of at most eps_cosine with the
                                   residuals (columns of zeros, and those on a bound with the
                                   gradient pointing out, left aside): a test that no scaling
                                   of the unknowns or the data changes. 0 (the drivers): not
                                   asked */
  int damping_follows;          /* VRS_DAMPING_SCALED: 1: D is the diagonal of J^T J at each
                                   point, or what it was before if that is larger, so that a
                                   curvature met far from the solution stops damping there;
                                   0 (the drivers' record): the largest diagonal ever seen */
  int geodesic;                 /* 1 (fits without bounds): each solved step v gets half the
                                   geodesic acceleration a (Transtrum and Sethna) from one
                                   more evaluation of func and a solve with the same factor;
                                   when 2 ||a|| / ||v|| (norms weighted by the damping's I or D)
                                   exceeds 0.75 the step is v alone.
                                   0 (the drivers): plain steps */
  int pcg_operator;             /* VRS_PCG_*, for VRS_SOLVER_PCG (default VRS_PCG_AUTO) */
  double pcg_forcing;           /* VRS_SOLVER_PCG: > 0: the conjugate gradients of a step stop
                                   once an iteration i lowers their quadratic model q by less
                                   than pcg_forcing q_i / i (Nash and Sofer's test), so that
                                   steps far from the solution take few iterations; the
                                   reduction of such a step is predicted from J times it.
                                   0 (default): every step to a relative residual of 1e-10.
                                   Solves with the kept matrix always go to 1e-10. */
  const int *blocks;            /* VRS_SOLVER_SCHUR, VRS_SOLVER_AUTO and VRS_PCG_SCHUR: nvars numbers >= 0, the
                                   unknowns to eliminate by blocks (equal numbers for the
                                   unknowns of one block, 0 for the kept ones; the numbers of the
                                   held unknowns are not read). Two blocks that share an entry
                                   of J^T J (an observation depends on both) stop the fit with
                                   an error naming them. null (the default): VRS_SOLVER_SCHUR
                                   finds the blocks from the pattern (VRS_PCG_SCHUR from J's),
                                   VRS_SOLVER_AUTO decides from it; the other solvers do not
                                   read it */
  int step;                     /* VRS_STEP_*: how mu is found for each step of a fit without
                                   bounds (bounded fits take VRS_STEP_DAMPED); the damping's
                                   weights are those of the damping field. VRS_STEP_DAMPED
                                   (the drivers) */
  int threads;                  /* >= 1: the threads a linear solver may use for its own work
                                   (block elimination formed from J forms its reduced system
                                   and back-substitutes with them, VRS_PCG_SCHUR multiplies by
                                   it with them); func and the Jacobian
                                   function are always called from the caller's thread. A
                                   step may differ in its last bits between thread counts.
                                   1 (the default): the caller's thread alone */
} vrs_fit_options;

/* The verdict of a fit, kept apart from the stopping rule that ended it. */
enum vrs_status {
  VRS_STATUS_REFUSED = 0,       /* an argument was refused: nothing ran, p is unchanged */
  VRS_STATUS_CONVERGED = 1,     /* p is a solution by the stopping rule */
  VRS_STATUS_NOT_CONVERGED = 2, /* a limit ended the fit short of a solution: the iteration
                                   limit, VRS_MAX_TRIES rejected tries, or a relative step
                                   that became small with no step ever accepted at a point
                                   that is no minimum */
  VRS_STATUS_FAILED = 3         /* a singular system, or non-finite values (reasons 4, 7, 8) */
};

#define VRS_MESSAGE_SZ 256

/* What vorsel_solve() says of a fit. Counts are those of the information
 * vector of the drivers; reason is 0 when the call was refused. */
typedef struct vrs_fit_summary {
  int status;                 /* enum vrs_status */
  int reason;                 /* enum vrs_reason, 0 when refused */
  int iterations;
  int fn_evaluations;         /* of func, pattern discovery and differences included */
  int jac_evaluations;        /* of the Jacobian function, or finite-difference Jacobians */
  int solves;                 /* linear systems handed to the solver, failed ones included */
  int accepted_steps;
  int notes;                  /* VRS_NOTE_* bits */
  double ss_start, ss_final;  /* ||e||^2 (the robust objective with a loss) at the start and
                                 at the returned p */
  double gradient_max;        /* largest |J^T e| over the free unknowns, last Jacobian */
  double step_sq;             /* ||Dp||^2 of the last step solved for; 0 after reason 1,
                                 DBL_MAX when none was */
  double damping;             /* as info[4] */
  char message[VRS_MESSAGE_SZ]; /* the rule or the refusal in words, without a newline */
} vrs_fit_summary;

/* Finite-difference state handed to vrs_fdjac_ccs as its user data. */
typedef struct vrs_fdjac_data {
  double delta;    /* smallest step, >= 0 */
  double *hx;      /* f(p) on entry; central differences overwrite it */
  double *hxx;     /* n doubles of scratch */
  vrs_func func;
  int forward;     /* 1 forward, 0 central differences */
  int nfev;        /* evaluations of func made for Jacobians */
  void *user_data; /* passed to func */
} vrs_fdjac_data;

/* Compressed quad streams of J^T J (Simple-9 words). */
typedef struct vrs_quads {
  uint32_t *first;  /* run lengths */
  uint32_t *second; /* positions in A: i (CCS) or r1 (CRS) */
  uint32_t *third;  /* positions in A: j (CCS) or r2 (CRS) */
  uint32_t *fourth; /* positions in A^T A: k (CCS) or idx (CRS) */
} vrs_quads;

/* CHOLMOD state kept between the solves of one fit; used by pointer only. */
typedef struct vrs_cholmod_state vrs_cholmod_state;

/* A block of the pattern plots (vrs_ccsm2eps and the like): the entries
 * of one range of rows and columns, drawn in one RGB colour. */
enum vrs_eps_block {
  VRS_EPS_FIRST_ROW = 0,
  VRS_EPS_FIRST_COL = 1,
  VRS_EPS_END_ROW = 2, /* one past the last row */
  VRS_EPS_END_COL = 3, /* one past the last column */
  VRS_EPS_BLOCK_SZ = 4 /* ints per block */
};
#define VRS_EPS_COLOUR_SZ 3 /* colour components per block */

/* mode of vrs_Axb_CHOLMOD */
enum vrs_cholmod_mode {
  VRS_CHOLMOD_ONE_SHOT = 0, /* analyse, factorize, solve, release */
  VRS_CHOLMOD_FIRST = 1,    /* begin a series: the analysis is kept in *state */
  VRS_CHOLMOD_NEXT = 2,     /* new values of the series' pattern: factorize, solve */
  VRS_CHOLMOD_RELEASE = 3   /* end the series: release *state */
};

/* ------------------------------------------------------------- functions */

/* The parameters and the arguments of the four drivers. */
#define VRS_DRIVER_PARAMS(fjac_type)                                                      \
  (vrs_func func, fjac_type fjac, double *p, const double *x, int nvars, int nconvars,   \
   int nobs, int Jnnz, int JtJnnz, int itmax, const double *opts, double *info, void *user_data)
#define VRS_DRIVER_ARGS \
  (func, fjac, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, opts, info, user_data)

/* The functions themselves are listed in vorsel_exports.h. */
#ifdef VORSEL_INTERNAL
#define VRS_EXPORT(ret, name, internal, params, args) ret name params;
#define VRS_EXPORT_VOID(name, internal, params, args) void name params;
#else
#define VRS_EXPORT(ret, name, internal, params, args)                    \
  static inline ret name params {                                        \
    static ret(*fn) params = NULL;                                       \
    if (fn == NULL) fn = (ret(*) params)R_GetCCallable("vorsel", #name); \
    return fn args;                                                      \
  }
#define VRS_EXPORT_VOID(name, internal, params, args)                     \
  static inline void name params {                                        \
    static void(*fn) params = NULL;                                       \
    if (fn == NULL) fn = (void(*) params)R_GetCCallable("vorsel", #name); \
    fn args;                                                              \
  }
#endif
#include "vorsel_exports.h"
#undef VRS_EXPORT
#undef VRS_EXPORT_VOID

#ifdef __cplusplus
}
#endif

#endif /* VORSEL_H */
