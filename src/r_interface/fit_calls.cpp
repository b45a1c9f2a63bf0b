// .Call routines of the R function vorsel() beyond the plain fit: a fit
// over a discovered sparsity pattern, the finite-difference Jacobian at the
// solution, and the entries of (L L^T)^-1 for the standard errors.
//
// Plain C-style R API code like vorsel_call.cpp: checks stop with Rf_error,
// scratch comes from R (R_alloc or protected vectors), and R errors raised
// by the user's function leave through R's own unwinding.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "cholmod/vrs_cholmod.h"
#include "linear/vrs_linear.h"
#include "r_interface/fit_calls.h"
#include "r_interface/r_interface.h"
#include "solver/vrs.h"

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
  const int ret = vrs::boundary([&] {
    return vrs::difccs(vorsel_func, nullptr, REAL(fitted), REAL(x), m, sizes.nconvars, n, sizes.Jnnz,
                       sizes.JtJnnz, sizes.itmax, REAL(opts), info, &data);
  });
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
  const int decreasing = first_decreasing_start(start, ncol);
  if (decreasing >= 0) Rf_error("colptr is decreasing at column %d", decreasing + 1);
  const int bad = first_bad_major(start, row, ncol, nrow, true);
  if (bad >= 0) Rf_error("rowidx is out of range or not increasing in column %d", bad + 1);
  return start[ncol];
}

// The arguments that every finite-difference routine shares, checked; the
// sizes they give: m unknowns, n model values, nnz entries of the pattern.
struct difference_sizes {
  int m, n, nnz;
};

static difference_sizes check_difference_arguments(SEXP func, SEXP p, SEXP hx, SEXP colptr, SEXP rowidx,
                                                   SEXP rho) {
  if (!Rf_isFunction(func)) Rf_error("func is not a function");
  if (!Rf_isEnvironment(rho)) Rf_error("rho is not an environment");
  check_numeric_vector(p, "p");
  check_numeric_vector(hx, "hx");
  const int m = Rf_length(p), n = Rf_length(hx);
  if (Rf_length(colptr) != m + 1) Rf_error("colptr does not have length(p) + 1 entries");
  return {m, n, check_pattern(colptr, rowidx, n)};
}

// The work of one finite-difference Jacobian for R: copies of the point
// and of the base values (the differences move entries of the point for a
// moment, and central differences overwrite the base values), scratch for
// the moved values, and the values on the pattern. One list, so that one
// PROTECT keeps all four.
enum difference_slot { slot_point, slot_base, slot_moved, slot_values, difference_slots };

static SEXP difference_work(SEXP p, SEXP hx, int n, int nnz) {
  SEXP work = PROTECT(Rf_allocVector(VECSXP, difference_slots));
  SET_VECTOR_ELT(work, slot_point, Rf_duplicate(p));
  SET_VECTOR_ELT(work, slot_base, Rf_duplicate(hx));
  SET_VECTOR_ELT(work, slot_moved, Rf_allocVector(REALSXP, n));
  SET_VECTOR_ELT(work, slot_values, Rf_allocVector(REALSXP, nnz));
  UNPROTECT(1);
  return work;
}

static double *work_slot(SEXP work, difference_slot slot) { return REAL(VECTOR_ELT(work, slot)); }

// The magnitudes of the relative step rule: m positive finite numbers.
static void check_step_scale(SEXP scale, int m) {
  if (!Rf_isReal(scale) || Rf_length(scale) != m) Rf_error("scale is not a numeric vector of length(p)");
  for (int j = 0; j < m; j++)
    if (!(REAL(scale)[j] > 0) || !std::isfinite(REAL(scale)[j])) Rf_error("scale[%d] is not positive and finite", j + 1);
}

// The values of the n x m Jacobian of func at p on the given pattern, by
// the solver's grouped finite differences; hx = func(p). delta > 0 selects
// forward differences, otherwise central ones, with smallest step |delta|.
SEXP vorsel_fdjac_values(SEXP func, SEXP p, SEXP hx, SEXP colptr, SEXP rowidx, SEXP delta, SEXP rho) {
  const auto [m, n, nnz] = check_difference_arguments(func, p, hx, colptr, rowidx, rho);
  if (!Rf_isReal(delta) || Rf_length(delta) != 1) Rf_error("delta is not a number");

  vorsel_callback_data data = {func, R_NilValue, Rf_getAttrib(p, R_NamesSymbol), rho};
  SEXP work = PROTECT(difference_work(p, hx, n, nnz));
  const double step = REAL(delta)[0];
  vrs_ccsm J = {n, m, nnz, work_slot(work, slot_values), INTEGER(rowidx), INTEGER(colptr)};
  vrs_fdjac_data differences = {std::fabs(step), work_slot(work, slot_base), work_slot(work, slot_moved),
                                vorsel_func, step > 0, 0, &data};
  vrs::boundary([&] { vrs::fdjac_ccs(work_slot(work, slot_point), &J, m, n, &differences); });
  UNPROTECT(1);
  return VECTOR_ELT(work, slot_values);
}

// A fit with the settings of a vrs_fit_options record, given as a named
// list of single numbers (tau, eps1, eps2, eps3, eps_gain, damping, fd_rule,
// fd_step, fd_delta, reject_nonfinite, solver, pcg_operator, pcg_forcing, threads, loss, loss_scale; the codes of vorsel.h) and
// numeric vectors lower and upper (the box), and for the user's loss loss_function; an entry left
// out keeps its default.
// The fit is quiet: the result list ends with the notes of the fit.
// jac_mode 0 and 1 take fjac (values, or the pattern to difference over),
// 2 discovers the pattern and takes fjac NULL.

namespace {

double setting(SEXP settings, const char *name, double fallback) {
  SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(settings); k++) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) != 0) continue;
    SEXP value = VECTOR_ELT(settings, k);
    if (!Rf_isNumeric(value) || Rf_length(value) != 1) Rf_error("settings$%s is not a single number", name);
    return Rf_asReal(value);
  }
  return fallback;
}

int setting_code(SEXP settings, const char *name, int fallback) {
  const double value = setting(settings, name, fallback);
  if (!(value >= 0 && value <= 1) || value != static_cast<int>(value))
    Rf_error("settings$%s is not a setting code (0 or 1)", name);
  return static_cast<int>(value);
}

// A whole number that an int holds; which values name something is for
// the fit to judge.
int setting_whole(SEXP settings, const char *name, int fallback) {
  const double value = setting(settings, name, fallback);
  if (!(value >= INT_MIN && value <= INT_MAX) || value != std::trunc(value))
    Rf_error("settings$%s is not a whole number", name);
  return static_cast<int>(value);
}

// settings$name as m doubles, or null when the list has no such entry.
// The vector belongs to settings, which lives as long as the call.
const double *setting_vector(SEXP settings, const char *name, int m) {
  SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(settings); k++) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) != 0) continue;
    SEXP value = VECTOR_ELT(settings, k);
    if (!Rf_isReal(value) || Rf_length(value) != m) Rf_error("settings$%s is not a numeric vector of length(p)", name);
    return REAL(value);
  }
  return nullptr;
}

// settings$name as m integers, or null when the list has no such entry.
const int *setting_integers(SEXP settings, const char *name, int m) {
  SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(settings); k++) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) != 0) continue;
    SEXP value = VECTOR_ELT(settings, k);
    if (!Rf_isInteger(value) || Rf_length(value) != m)
      Rf_error("settings$%s is not an integer vector of length(p)", name);
    return INTEGER(value);
  }
  return nullptr;
}

// settings$name, a function.
SEXP setting_function(SEXP settings, const char *name) {
  SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(settings); k++) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) != 0) continue;
    SEXP value = VECTOR_ELT(settings, k);
    if (!Rf_isFunction(value)) break;
    return value;
  }
  Rf_error("settings$%s is not a function", name);
}

vrs_fit_options read_settings(SEXP settings, int m) {
  if (!Rf_isNewList(settings) || (Rf_xlength(settings) > 0 && Rf_isNull(Rf_getAttrib(settings, R_NamesSymbol))))
    Rf_error("settings is not a named list");
  vrs_fit_options options;
  vrs::fit_options_default(&options);
  options.tau = setting(settings, "tau", options.tau);
  options.eps1 = setting(settings, "eps1", options.eps1);
  options.eps2 = setting(settings, "eps2", options.eps2);
  options.eps3 = setting(settings, "eps3", options.eps3);
  options.eps_gain = setting(settings, "eps_gain", options.eps_gain);
  options.damping = setting_code(settings, "damping", options.damping);
  options.fd_rule = setting_code(settings, "fd_rule", options.fd_rule);
  options.fd_step = setting_code(settings, "fd_step", options.fd_step);
  options.fd_delta = setting(settings, "fd_delta", options.fd_delta);
  options.reject_nonfinite = setting_code(settings, "reject_nonfinite", options.reject_nonfinite);
  options.relative = setting_code(settings, "relative", options.relative);
  options.discovery = setting_code(settings, "discovery", options.discovery);
  options.solver = setting_whole(settings, "solver", options.solver);
  options.fail_nonfinite_start = setting_code(settings, "fail_nonfinite_start", options.fail_nonfinite_start);
  options.eps_cosine = setting(settings, "eps_cosine", options.eps_cosine);
  options.damping_follows = setting_code(settings, "damping_follows", options.damping_follows);
  options.geodesic = setting_code(settings, "geodesic", options.geodesic);
  options.pcg_operator = setting_whole(settings, "pcg_operator", options.pcg_operator);
  options.pcg_forcing = setting(settings, "pcg_forcing", options.pcg_forcing);
  options.step = setting_whole(settings, "step", options.step);
  options.threads = setting_whole(settings, "threads", options.threads);
  options.lower = setting_vector(settings, "lower", m);
  options.upper = setting_vector(settings, "upper", m);
  options.blocks = setting_integers(settings, "blocks", m);
  const double loss = setting(settings, "loss", options.loss);
  if (!(loss >= VRS_LOSS_LINEAR && loss <= VRS_LOSS_USER) || loss != static_cast<int>(loss))
    Rf_error("settings$loss is not a loss code (%d to %d)", VRS_LOSS_LINEAR, VRS_LOSS_USER);
  options.loss = static_cast<int>(loss);
  options.loss_scale = setting(settings, "loss_scale", options.loss_scale);
  options.quiet = 1;
  return options;
}

}  // namespace

// The result list of vorsel_fit_call.
enum fit_slot {
  slot_par,
  slot_ret,
  slot_info,
  slot_notes,
  slot_kept,
  slot_status,
  slot_message,
  slot_pattern,
  slot_solver_note,
  fit_slots
};

SEXP vorsel_fit_call(SEXP func, SEXP fjac, SEXP p, SEXP x, SEXP nconvars, SEXP Jnnz, SEXP JtJnnz,
                     SEXP itmax, SEXP settings, SEXP jac_mode, SEXP rho) {
  if (!Rf_isEnvironment(rho)) Rf_error("rho is not an environment");
  if (!Rf_isFunction(func)) Rf_error("func is not a function");
  if (!Rf_isInteger(jac_mode) || Rf_length(jac_mode) != 1) Rf_error("jac_mode is not an integer of length 1");
  const int mode = INTEGER(jac_mode)[0];
  if (mode != VRS_JAC_ANALYTIC && mode != VRS_JAC_FDIFF && mode != VRS_JAC_DISCOVER)
    Rf_error("jac_mode must be 0, 1 or 2");
  if (mode == VRS_JAC_DISCOVER ? !Rf_isNull(fjac) : !Rf_isFunction(fjac))
    Rf_error("fjac must be a function for jac_mode 0 and 1, NULL for 2");
  check_numeric_vector(p, "p");
  check_numeric_vector(x, "x");
  const int m = Rf_length(p), n = Rf_length(x);
  const fit_sizes sizes = check_fit_sizes(nconvars, Jnnz, JtJnnz, itmax, m);
  vrs_fit_options options = read_settings(settings, m);
  const bool keep = setting_code(settings, "keep_factor", 0) != 0;
  // a loss of R code: settings$loss_function, which lives as long as the call
  vorsel_loss_data loss = {R_NilValue, rho};
  if (options.loss == VRS_LOSS_USER) {
    loss.loss = setting_function(settings, "loss_function");
    options.loss_func = vorsel_loss_func;
    options.loss_data = &loss;
  }

  vorsel_callback_data data = {func, fjac, Rf_getAttrib(p, R_NamesSymbol), rho};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, fit_slots));
  SET_VECTOR_ELT(result, slot_par, Rf_duplicate(p));
  SET_VECTOR_ELT(result, slot_kept, keep ? vrs::kept_factor_handle() : R_NilValue);
  double *fitted = REAL(VECTOR_ELT(result, slot_par));
  vrs_jacfuncs jacfuncs = {mode == VRS_JAC_DISCOVER ? nullptr : vorsel_fjac, nullptr};
  vrs_fit_summary summary;
  // The solver and the discovered pattern are owned here until R holds
  // them, so that an R error on the way releases them.
  vrs::boundary([&] {
    std::unique_ptr<vrs::linear_solver> kept;
    vrs::record_owner<vrs_ccsm> pattern;
    std::string solver_note;
    vrs::solve(vorsel_func, jacfuncs, mode, fitted, REAL(x), m, sizes.nconvars, n, sizes.Jnnz, sizes.JtJnnz,
               sizes.itmax, &options, &summary, &data, keep ? &kept : nullptr,
               mode == VRS_JAC_DISCOVER ? &pattern.rec : nullptr, &solver_note);
    vrs::unwind_protect([&] { SET_VECTOR_ELT(result, slot_solver_note, Rf_mkString(solver_note.c_str())); });
    if (pattern.rec.colptr != nullptr) {
      vrs::unwind_protect([&] {
        SEXP found = Rf_allocVector(VECSXP, 2);
        SET_VECTOR_ELT(result, slot_pattern, found);
        SET_VECTOR_ELT(found, 0, Rf_allocVector(INTSXP, static_cast<R_xlen_t>(pattern.rec.nc) + 1));
        SET_VECTOR_ELT(found, 1, Rf_allocVector(INTSXP, pattern.rec.nnz));
      });
      SEXP found = VECTOR_ELT(result, slot_pattern);
      std::memcpy(INTEGER(VECTOR_ELT(found, 0)), pattern.rec.colptr,
                  (static_cast<size_t>(pattern.rec.nc) + 1) * sizeof(int));
      std::memcpy(INTEGER(VECTOR_ELT(found, 1)), pattern.rec.rowidx,
                  static_cast<size_t>(pattern.rec.nnz) * sizeof(int));
    }
    if (keep && kept) R_SetExternalPtrAddr(VECTOR_ELT(result, slot_kept), kept.release());
  });
  double info[VRS_INFO_SZ];
  for (double &entry : info) entry = NA_REAL;
  if (summary.status != VRS_STATUS_REFUSED) vrs::fill_info(summary, info);
  const int ret = summary.status == VRS_STATUS_REFUSED || summary.status == VRS_STATUS_FAILED ? -1 : summary.iterations;
  SEXP plain = PROTECT(fit_result(VECTOR_ELT(result, slot_par), ret, info));
  SET_VECTOR_ELT(result, slot_ret, VECTOR_ELT(plain, 1));
  SET_VECTOR_ELT(result, slot_info, VECTOR_ELT(plain, 2));
  SET_VECTOR_ELT(result, slot_notes, Rf_ScalarInteger(summary.notes));
  SET_VECTOR_ELT(result, slot_status, Rf_ScalarInteger(summary.status));
  SET_VECTOR_ELT(result, slot_message, Rf_mkString(summary.message));
  UNPROTECT(2);
  return result;
}

// The codes and limits of the C interface that R code reads instead of
// copying them: the stopping rules, the verdicts, the settings and the
// notes of vorsel.h.
SEXP vorsel_codes() {
  struct code {
    const char *name;
    int value;
  };
  static const code codes[] = {
      {"small_gradient", VRS_SMALL_GRADIENT},
      {"small_step", VRS_SMALL_DP},
      {"iteration_limit", VRS_MAX_ITER},
      {"singular", VRS_SINGULAR},
      {"no_reduction", VRS_NO_REDUCTION},
      {"small_error", VRS_SMALL_ERROR},
      {"non_finite_values", VRS_INVALID_VALUES},
      {"non_finite_jacobian", VRS_INVALID_JACOBIAN},
      {"unresolved_gain", VRS_UNRESOLVED_GAIN},
      {"status_refused", VRS_STATUS_REFUSED},
      {"status_converged", VRS_STATUS_CONVERGED},
      {"status_not_converged", VRS_STATUS_NOT_CONVERGED},
      {"status_failed", VRS_STATUS_FAILED},
      {"damping_identity", VRS_DAMPING_IDENTITY},
      {"damping_scaled", VRS_DAMPING_SCALED},
      {"step_damped", VRS_STEP_DAMPED},
      {"step_trust_region", VRS_STEP_TRUST_REGION},
      {"fd_forward", VRS_FD_FORWARD},
      {"fd_central", VRS_FD_CENTRAL},
      {"fd_step_floor", VRS_FD_STEP_FLOOR},
      {"fd_step_relative", VRS_FD_STEP_RELATIVE},
      {"discovery_one_point", VRS_DISCOVERY_ONE_POINT},
      {"discovery_two_point", VRS_DISCOVERY_TWO_POINT},
      {"solver_cholmod", VRS_SOLVER_CHOLMOD},
      {"solver_pcg", VRS_SOLVER_PCG},
      {"pcg_auto", VRS_PCG_AUTO},
      {"pcg_jacobian", VRS_PCG_JACOBIAN},
      {"pcg_normal", VRS_PCG_NORMAL},
      {"pcg_schur", VRS_PCG_SCHUR},
      {"solver_schur", VRS_SOLVER_SCHUR},
      {"solver_auto", VRS_SOLVER_AUTO},
      {"note_finite_differences", VRS_NOTE_FINITE_DIFFERENCES},
      {"note_discovery", VRS_NOTE_DISCOVERY},
      {"note_jacobian_steps", VRS_NOTE_JACOBIAN_STEPS},
      {"note_damped_steps", VRS_NOTE_DAMPED_STEPS},
      {"loss_linear", VRS_LOSS_LINEAR},
      {"loss_huber", VRS_LOSS_HUBER},
      {"loss_soft_l1", VRS_LOSS_SOFT_L1},
      {"loss_cauchy", VRS_LOSS_CAUCHY},
      {"loss_arctan", VRS_LOSS_ARCTAN},
      {"loss_tukey", VRS_LOSS_TUKEY},
      {"loss_user", VRS_LOSS_USER},
      {"max_tries", VRS_MAX_TRIES}};
  const int count = static_cast<int>(sizeof codes / sizeof codes[0]);
  SEXP values = PROTECT(Rf_allocVector(INTSXP, count));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
  for (int k = 0; k < count; k++) {
    INTEGER(values)[k] = codes[k].value;
    SET_STRING_ELT(names, k, Rf_mkChar(codes[k].name));
  }
  Rf_setAttrib(values, R_NamesSymbol, names);
  UNPROTECT(2);
  return values;
}

// The values of the n x m Jacobian of func at p on the given pattern by the
// relative step rule: forward (central FALSE) or central differences, steps
// no smaller than the rule's ratio times scale (m positive magnitudes).
SEXP vorsel_fdjac_relative(SEXP func, SEXP p, SEXP hx, SEXP colptr, SEXP rowidx, SEXP central,
                           SEXP scale, SEXP rho) {
  const auto [m, n, nnz] = check_difference_arguments(func, p, hx, colptr, rowidx, rho);
  if (!Rf_isLogical(central) || Rf_length(central) != 1 || LOGICAL(central)[0] == NA_LOGICAL)
    Rf_error("central is not TRUE or FALSE");
  check_step_scale(scale, m);

  vorsel_callback_data data = {func, R_NilValue, Rf_getAttrib(p, R_NamesSymbol), rho};
  SEXP work = PROTECT(difference_work(p, hx, n, nnz));
  vrs_ccsm J = {n, m, nnz, work_slot(work, slot_values), INTEGER(rowidx), INTEGER(colptr)};
  const int forward = !LOGICAL(central)[0];
  vrs_fd_state differences = {
      {0.0, work_slot(work, slot_base), work_slot(work, slot_moved), vorsel_func, forward, 0, &data},
      VRS_FD_STEP_RELATIVE, REAL(scale)};
  vrs::boundary([&] { vrs::fd_jacobian(work_slot(work, slot_point), &J, m, n, &differences); });
  UNPROTECT(1);
  return VECTOR_ELT(work, slot_values);
}

// The values of the n x m Jacobian of func at p on the given pattern, with
// the finite differences of a fit's settings list (fd_rule, fd_step,
// fd_delta, lower, upper; see vorsel_fit_call), so that no point leaves
// the box. scale: the magnitudes of the relative step rule (m positive
// numbers), read only under that rule.
SEXP vorsel_fdjac_within(SEXP func, SEXP p, SEXP hx, SEXP colptr, SEXP rowidx, SEXP settings, SEXP scale,
                         SEXP rho) {
  const auto [m, n, nnz] = check_difference_arguments(func, p, hx, colptr, rowidx, rho);
  const vrs_fit_options options = read_settings(settings, m);
  if (!(options.fd_delta > 0) || !std::isfinite(options.fd_delta)) Rf_error("settings$fd_delta is not positive");
  if (options.fd_step == VRS_FD_STEP_RELATIVE) check_step_scale(scale, m);
  // a side without bounds is unbounded for every unknown
  SEXP box = PROTECT(Rf_allocVector(REALSXP, 2 * static_cast<R_xlen_t>(m)));
  double *lower = REAL(box), *upper = REAL(box) + m;
  for (int j = 0; j < m; j++) {
    lower[j] = options.lower != nullptr ? options.lower[j] : R_NegInf;
    upper[j] = options.upper != nullptr ? options.upper[j] : R_PosInf;
    if (!(REAL(p)[j] >= lower[j] && REAL(p)[j] <= upper[j])) Rf_error("p[%d] lies outside its bounds", j + 1);
  }

  vorsel_callback_data data = {func, R_NilValue, Rf_getAttrib(p, R_NamesSymbol), rho};
  SEXP work = PROTECT(difference_work(p, hx, n, nnz));
  vrs_ccsm J = {n, m, nnz, work_slot(work, slot_values), INTEGER(rowidx), INTEGER(colptr)};
  const int forward = options.fd_rule == VRS_FD_FORWARD;
  vrs_fd_state differences = {
      {options.fd_delta, work_slot(work, slot_base), work_slot(work, slot_moved), vorsel_func, forward, 0, &data},
      options.fd_step,
      options.fd_step == VRS_FD_STEP_RELATIVE ? REAL(scale) : nullptr,
      lower,
      upper};
  vrs::boundary([&] { vrs::fd_jacobian(work_slot(work, slot_point), &J, m, n, &differences); });
  UNPROTECT(2);
  return VECTOR_ELT(work, slot_values);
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
  vrs::boundary([&] { vrs::selected_inverse(m, Lp, Li, Lx, REAL(inverse)); });
  UNPROTECT(1);
  return inverse;
}

// The solution X of M X = B, M the factorization a fit kept behind handle,
// for the columns of the double matrix B; NULL when the handle holds no
// usable factorization.
SEXP vorsel_kept_factor_solve(SEXP handle, SEXP B) {
  vrs::linear_solver *solver = vrs::usable_kept_factor(handle);
  if (solver == nullptr) return R_NilValue;
  const int order = solver->order();
  SEXP dims = Rf_getAttrib(B, R_DimSymbol);
  if (!Rf_isReal(B) || Rf_length(dims) != 2 || INTEGER(dims)[0] != order)
    Rf_error("B must be a double matrix with %d rows", order);
  const int ncol = INTEGER(dims)[1];
  SEXP X = PROTECT(Rf_allocMatrix(REALSXP, order, ncol));
  vrs::boundary([&] { vrs::kept_factor_solve(solver, REAL(B), ncol, REAL(X)); });
  UNPROTECT(1);
  return X;
}

// A x = b for the symmetric matrix A given by its lower triangle
// (compressed columns colptr, rowidx, values) with the linear solver of
// the given number (VRS_SOLVER_*) and blocks (an integer per unknown, or
// NULL), analysed once and then factored and solved `repeats` times, as
// a fit's tries are. Returns list(x, or NULL when A is not positive
// definite; the wall-clock seconds of the analysis and of each try; the
// solver's description), so that solvers can be compared on one matrix.
SEXP vorsel_linear_solve(SEXP colptr, SEXP rowidx, SEXP values, SEXP b, SEXP solver, SEXP blocks, SEXP repeats) {
  if (!Rf_isInteger(colptr) || Rf_length(colptr) < 2) Rf_error("colptr is not an integer vector of column starts");
  const int order = Rf_length(colptr) - 1;
  const int nnz = check_pattern(colptr, rowidx, order);
  if (!Rf_isReal(values) || Rf_length(values) != nnz) Rf_error("values does not have an entry per row index");
  for (int j = 0; j < order; ++j)
    if (INTEGER(colptr)[j] < INTEGER(colptr)[j + 1] && INTEGER(rowidx)[INTEGER(colptr)[j]] < j)
      Rf_error("the matrix is not a lower triangle: column %d has an entry above the diagonal", j + 1);
  check_numeric_vector(b, "b");
  if (Rf_length(b) != order) Rf_error("b does not have an entry per column");
  if (!Rf_isInteger(solver) || Rf_length(solver) != 1) Rf_error("solver is not a solver number");
  if (!Rf_isNull(blocks) && (!Rf_isInteger(blocks) || Rf_length(blocks) != order))
    Rf_error("blocks is not NULL or an integer vector with an entry per column");
  if (!Rf_isInteger(repeats) || Rf_length(repeats) != 1 || INTEGER(repeats)[0] < 1)
    Rf_error("repeats is not a positive integer");
  const int tries = INTEGER(repeats)[0];
  const int *block_numbers = Rf_isNull(blocks) ? nullptr : INTEGER(blocks);
  for (int j = 0; block_numbers != nullptr && j < order; ++j)
    if (block_numbers[j] < 0) Rf_error("blocks[%d] is negative", j + 1);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP x = PROTECT(Rf_allocVector(REALSXP, order));
  SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(tries) + 1));
  double *seconds = REAL(VECTOR_ELT(result, 1));
  vrs_ccsm A = {order, order, nnz, REAL(values), INTEGER(rowidx), INTEGER(colptr)};
  bool solved = false;
  std::string description;
  vrs::boundary([&] {
    std::unique_ptr<vrs::linear_solver> chosen = vrs::make_linear_solver(INTEGER(solver)[0], block_numbers);
    if (!chosen) vrs::error("unknown linear solver %d", INTEGER(solver)[0]);
    using clock = std::chrono::steady_clock;
    clock::time_point start = clock::now();
    if (chosen->analyse(&A, false) != vrs::stored_triangle::lower)
      vrs::error("the solver asked for the upper triangle");
    seconds[0] = std::chrono::duration<double>(clock::now() - start).count();
    for (int t = 0; t < tries; ++t) {
      start = clock::now();
      solved = chosen->factor_and_solve(&A, REAL(b), REAL(x));
      seconds[t + 1] = std::chrono::duration<double>(clock::now() - start).count();
    }
    description = chosen->description();
  });
  SET_VECTOR_ELT(result, 0, solved ? x : R_NilValue);
  SET_VECTOR_ELT(result, 2, Rf_mkString(description.c_str()));
  UNPROTECT(2);
  return result;
}
