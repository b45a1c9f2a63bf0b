// One fit from set-up to release, and the entry points that run it: the
// four drivers (through vrs_core), vorsel_fit and vorsel_solve. A fit owns
// all of its storage through a fit_state, so that every way out (a
// stopping rule, or an R error raised by a callback, by CHOLMOD or by an
// interrupt) releases everything.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hessian/vrs_hessian.h"
#include "solver/vrs.h"
#include "vrs_host.h"

vrs::fit_storage::~fit_storage() {
  std::free(fd.base.hxx);
  std::free(quads.first);
  std::free(quads.second);
  std::free(quads.third);
  std::free(quads.fourth);
  vrs::dense_blocks_free(&blocks);
}

namespace {

// Names of the direct solvers that the drivers' opts[5] could once ask
// for; their messages name them. Only CHOLMOD exists.
const char *const legacy_solver_names[] = {"**unused**", "CHOLMOD", "CSPARSE", "LDL",     "UMFPACK",
                                           "MA77",       "MA57",    "MA47",    "MA27",    "PARDISO",
                                           "DSS",        "SuperLU", "TAUCS",   "SPOOLES", "MUMPS"};
const int last_legacy_solver = 14;

void check_driver_solver(int solver) {
  if (solver == VRS_SOLVER_CHOLMOD) return;
  if (solver >= 2 && solver <= last_legacy_solver)
    vrs::error("\n*** unsupported sparse direct solver \"%s\" specified to vrs_core(), exiting!\n\n",
               legacy_solver_names[solver]);
  vrs::error("\n*** unknown sparse direct solver \"%d\" specified to vrs_core(), exiting!\n\n", solver);
}

// floor(a / 2) for either sign.
int64_t half_down(int64_t a) { return a >= 0 ? a / 2 : -((1 - a) / 2); }

// A note to the caller: printed on the error stream, or with quiet
// settings added to the notes for the caller to report in its own way.
void note(const vrs::fit_settings &s, int *notes, int bit, const char *text) {
  if (s.quiet) {
    *notes |= bit;
  } else {
    vrs::eprintf("%s", text);
  }
}

const char *const discovery_note =
    "\n*** warning: requested attempt to discover the Jacobian's nonzero pattern might fail quietly "
    "in vrs_core()!\n";
const char *const differences_note =
    "\n*** warning: no analytic Jacobian function supplied to vrs_core(), performance will suffer!\n\n";

// |p| at the start, 1 for an unknown that starts at 0, unless the caller
// gave the magnitudes.
void fill_fd_scale(double *scale, const double *given, const double *p, int m) {
  for (int i = 0; i < m; ++i) {
    double s = given != nullptr ? std::fabs(given[i]) : std::fabs(p[i]);
    scale[i] = s > 0.0 && std::isfinite(s) ? s : 1.0;
  }
}

// The fit's settings and its work arrays, the box first.
void set_up_fit(vrs::fit_state &f, const vrs::problem &pr, const vrs::fit_settings &s) {
  vrs::fit_storage &st = f.st;
  const int m = pr.m, n = pr.n;
  f.m = m;
  f.n = n;
  f.nconvars = pr.nconvars;
  f.nfree = m - pr.nconvars;
  f.crs = pr.jacfuncs->fjac_ccs == nullptr && pr.jac_mode == VRS_JAC_ANALYTIC;
  st.cost = vrs::make_objective(s, n);
  f.func = pr.func;
  f.x = pr.x;
  f.user_data = pr.user_data;
  f.jacfuncs = pr.jacfuncs;
  f.Jnnz = pr.Jnnz;
  f.eps1 = s.eps1;
  if (s.lower != nullptr || s.upper != nullptr) {
    vrs::set_up_box(f, s, pr.p);
    f.bounded = true;
  }
  st.e.reset(vrs::obtain<double>(n, __func__));
  st.JtE.reset(vrs::obtain<double>(m, __func__));
  st.Dp.reset(vrs::obtain<double>(m, __func__));
  if (pr.jac_mode != VRS_JAC_ANALYTIC) st.hx.reset(vrs::obtain<double>(n, __func__));
  f.hx = pr.jac_mode != VRS_JAC_ANALYTIC ? st.hx.get() : st.e.get();
  st.diag.reset(vrs::obtain<int>(m, __func__));
  st.pDp.reset(vrs::obtain<double>(m, __func__));
  st.damping = vrs::make_damping_rule(s.damping, m, s.damping_follows);
  if (s.step == VRS_STEP_TRUST_REGION && !f.bounded) st.damping = vrs::make_trust_region(std::move(st.damping), m);
  if (s.geodesic && !f.bounded) {
    st.geo_e.reset(vrs::obtain<double>(n, __func__));
    st.geo_r.reset(vrs::obtain<double>(n, __func__));
    st.geo_a.reset(vrs::obtain<double>(m, __func__));
    st.Js.reset(vrs::obtain<double>(n, __func__));
    for (int i = 0; i < m; ++i) st.geo_a[i] = 0.0;
  }
  f.accelerated_gain = std::nan("");
  // The held unknowns take no step and have no gradient or diagonal; their
  // zeros enter the sums over all m entries.
  for (int i = 0; i < pr.nconvars && i < m; ++i) {
    st.JtE[i] = 0.0;
    st.Dp[i] = 0.0;
    st.diag[i] = -1;
  }
}

// The records of J (its pattern discovered in that mode) and of J^T J,
// and the linear solver; returns the evaluations of func that discovery
// made.
int set_up_records(vrs::fit_state &f, const vrs::problem &pr, const vrs::fit_settings &s) {
  vrs::fit_storage &st = f.st;
  int evaluations = 0;
  const double *lower = f.bounded ? st.lower.get() : nullptr, *upper = f.bounded ? st.upper.get() : nullptr;
  if (f.crs) {
    vrs::crsm_alloc(&st.Jcrs.rec, pr.n, pr.m, pr.Jnnz);
  } else if (pr.jac_mode == VRS_JAC_DISCOVER && s.discovery == VRS_DISCOVERY_TWO_POINT) {
    evaluations = vrs_discover_pattern_two_point(&st.Jccs.rec, pr.n, pr.m, pr.p, st.hx.get(), pr.func,
                                                 pr.user_data, s.discovery_delta, lower, upper);
  } else if (pr.jac_mode == VRS_JAC_DISCOVER) {
    evaluations = vrs_discover_pattern(&st.Jccs.rec, pr.n, pr.m, pr.Jnnz, pr.p, st.hx.get(), pr.func,
                                       pr.user_data, s.discovery_delta, lower, upper);
  } else {
    vrs::ccsm_alloc(&st.Jccs.rec, pr.n, pr.m, pr.Jnnz);
  }
  if (s.drivers) check_driver_solver(s.solver);
  st.solver = vrs::make_linear_solver(s.solver, s.blocks != nullptr ? s.blocks + pr.nconvars : nullptr);
  st.solver->configure({s.pcg_operator, s.pcg_forcing});
  st.solver->use_threads(s.threads);
  if (pr.jac_mode != VRS_JAC_DISCOVER && pr.JtJnnz > 0) {
    int64_t room = half_down(static_cast<int64_t>(pr.JtJnnz) - f.nfree) + f.nfree;
    vrs::ccsm_alloc(&st.JtJ.rec, f.nfree, f.nfree, static_cast<int>(room));
  }
  return evaluations;
}

// Finite differences in place of a Jacobian function: the pattern, the
// step rule, the bounds, and the groups of columns, formed once as the
// pattern stays.
void set_up_differences(vrs::fit_state &f, const vrs::problem &pr, const vrs::fit_settings &s, int *notes) {
  vrs::fit_storage &st = f.st;
  note(s, notes, VRS_NOTE_FINITE_DIFFERENCES, differences_note);
  const double signed_delta = s.fd_rule == VRS_FD_FORWARD ? s.fd_delta : -s.fd_delta;
  vrs_setup_fdjac(pr.jacfuncs, &st.Jccs.rec, pr.p, pr.n, pr.m, pr.Jnnz, st.hx.get(), pr.func, pr.user_data,
                  signed_delta, &st.fd.base);
  if (s.fd_step == VRS_FD_STEP_RELATIVE) {
    st.fd_scale.reset(vrs::obtain<double>(pr.m, __func__));
    fill_fd_scale(st.fd_scale.get(), s.fd_scale, pr.p, pr.m);
    st.fd.step_rule = VRS_FD_STEP_RELATIVE;
    st.fd.scale = st.fd_scale.get();
  }
  if (f.bounded) {
    st.fd.lower = st.lower.get();
    st.fd.upper = st.upper.get();
  }
  vrs::group_columns(&st.Jccs.rec, pr.m, pr.n, &st.groups);
  st.fd.groups = &st.groups;
  f.differences = true;
}

// What a fit hands its caller besides the summary.
struct handover {
  std::unique_ptr<vrs::linear_solver> *kept;  // the last factorization
  vrs_ccsm *pattern;                          // the discovered pattern
  std::string *solver_note;                   // the linear solver's description
};

// A bounded fit's last factorization may have rows of held unknowns
// replaced, so it is no approximation of J^T J to hand out.
void hand_over(vrs::fit_state &f, const vrs::problem &pr, const handover &out) {
  if (out.solver_note != nullptr && f.st.solver) *out.solver_note = f.st.solver->description();
  if (out.kept != nullptr && !f.bounded) {
    f.st.solver->keep_borrowed();
    *out.kept = std::move(f.st.solver);
  }
  if (out.pattern != nullptr && pr.jac_mode == VRS_JAC_DISCOVER && !f.crs) {
    const vrs_ccsm &J = f.st.Jccs.rec;
    vrs::ccsm_alloc_novalues(out.pattern, J.nr, J.nc, J.nnz);
    std::memcpy(out.pattern->colptr, J.colptr, static_cast<size_t>(J.nc + 1) * sizeof(int));
    std::memcpy(out.pattern->rowidx, J.rowidx, static_cast<size_t>(J.nnz) * sizeof(int));
  }
}

// Runs a problem that was not refused; the summary receives the outcome.
void run_fit(const vrs::problem &pr, const vrs::fit_settings &s, vrs_fit_summary *summary, const handover &out) {
  vrs::fit_state f;
  set_up_fit(f, pr, s);
  const int discovery_evaluations = set_up_records(f, pr, s);
  if (pr.jac_mode != VRS_JAC_ANALYTIC) set_up_differences(f, pr, s, &summary->notes);
  // Two-point discovery leaves f(p) in hx; the drivers' discovery counts
  // its own evaluation there apart from the start's.
  if (s.discovery == VRS_DISCOVERY_TWO_POINT && pr.jac_mode == VRS_JAC_DISCOVER) {
    f.nfev = 0;
  } else {
    vrs_eval_func(pr.func, pr.p, f.hx, pr.m, pr.n, pr.user_data);
    f.nfev = 1;
  }
  if (pr.jac_mode != VRS_JAC_ANALYTIC) f.st.fd.base.nfev = discovery_evaluations;
  f.e_L2 = f.init_e_L2 = f.st.cost->residuals(f.st.e.get(), pr.x, f.hx, pr.n);
  f.eps3 = s.relative ? s.eps3 * f.init_e_L2 : s.eps3;
  // Residuals or weights beyond double precision: eps3 times an infinite
  // sum of squares would call the start a solution.
  const bool overflow = s.fail_nonfinite_start && !std::isfinite(f.init_e_L2);
  const vrs::stop why = overflow ? vrs::stop{VRS_INVALID_VALUES, 0}
                        : pr.itmax <= 0 ? vrs::stop{VRS_MAX_ITER, 0}
                                        : vrs::iterate(f, pr.p, pr.itmax, s);
  vrs::summarise(f, why, pr.itmax, s, pr.jac_mode != VRS_JAC_ANALYTIC ? f.st.fd.base.nfev : 0, summary);
  if (f.jacobian_steps) summary->notes |= VRS_NOTE_JACOBIAN_STEPS;
  if (f.damped_for_iterative_steps) summary->notes |= VRS_NOTE_DAMPED_STEPS;
  hand_over(f, pr, out);
}

void clear_summary(vrs_fit_summary *summary) {
  std::memset(summary, 0, sizeof *summary);
  summary->status = VRS_STATUS_REFUSED;
}

// The drivers' and vorsel_fit's way: a refusal printed, -1 returned.
int run_printed(const vrs::problem &pr, const vrs::fit_settings &s, double *info, int *notes) {
  vrs_fit_summary summary;
  clear_summary(&summary);
  char reason[VRS_MESSAGE_SZ];
  const char *refused = vrs::refusal(pr, s, reason, sizeof reason);
  const bool discover = pr.jacfuncs->fjac_ccs == nullptr && pr.jacfuncs->fjac_crs == nullptr &&
                        pr.jac_mode != VRS_JAC_ANALYTIC;
  if (refused != nullptr) {
    vrs::eprintf("%s\n", refused);
    return -1;
  }
  if (discover) note(s, &summary.notes, VRS_NOTE_DISCOVERY, discovery_note);
  run_fit(pr, s, &summary, {nullptr, nullptr, nullptr});
  if (notes != nullptr) *notes = summary.notes;
  vrs::fill_info(summary, info);
  return summary.status == VRS_STATUS_FAILED ? -1 : summary.iterations;
}

}  // namespace

// The information vector of the drivers from a summary.
void vrs::fill_info(const vrs_fit_summary &summary, double *info) {
  if (info == nullptr) return;
  info[0] = summary.ss_start;
  info[1] = summary.ss_final;
  info[2] = summary.gradient_max;
  info[3] = summary.step_sq;
  info[4] = summary.damping;
  info[5] = summary.iterations;
  info[6] = summary.reason;
  info[7] = summary.fn_evaluations;
  info[8] = summary.jac_evaluations;
  info[9] = summary.solves;
}

int vrs_core(vrs_func func, vrs_jacfuncs *jacfuncs, int jac_mode, double *p, const double *x, int nvars,
             int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax, const double *opts, double *info,
             void *user_data) {
  const vrs::problem pr = {func, jacfuncs, jac_mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, user_data};
  return run_printed(pr, vrs::read_options(opts), info, nullptr);
}

namespace {

// The arguments of vorsel_fit and vorsel_solve beyond the drivers'; the
// text of the first that is wrong, or null.
const char *mode_refusal(int jac_mode, const vrs_jacfuncs &jacfuncs, char *buffer, size_t size) {
  const bool any = jacfuncs.fjac_ccs != nullptr || jacfuncs.fjac_crs != nullptr;
  if (jac_mode != VRS_JAC_ANALYTIC && jac_mode != VRS_JAC_FDIFF && jac_mode != VRS_JAC_DISCOVER)
    std::snprintf(buffer, size, "unknown jac_mode %d", jac_mode);
  else if (jacfuncs.fjac_ccs != nullptr && jacfuncs.fjac_crs != nullptr)
    std::snprintf(buffer, size, "set one Jacobian function of jacfuncs, not both");
  else if (jac_mode == VRS_JAC_DISCOVER && any)
    std::snprintf(buffer, size, "pattern discovery takes no Jacobian function");
  else if (jac_mode == VRS_JAC_FDIFF && !any)
    std::snprintf(buffer, size, "finite differences over a pattern need the pattern function");
  else
    return nullptr;
  return buffer;
}

}  // namespace

int vrs::fit(vrs_func func, vrs_jacfuncs jacfuncs, int jac_mode, double *p, const double *x, int nvars,
             int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax, const vrs_fit_options *settings,
             double *info, int *notes, void *user_data) {
  if (notes != nullptr) *notes = 0;
  char reason[VRS_MESSAGE_SZ];
  if (mode_refusal(jac_mode, jacfuncs, reason, sizeof reason) != nullptr) vrs::error("vorsel_fit(): %s", reason);
  const fit_settings s = read_fit_options(settings, reason, sizeof reason);
  if (reason[0] != '\0') vrs::error("vorsel_fit(): %s", reason);
  const problem pr = {func, &jacfuncs, jac_mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, user_data};
  return run_printed(pr, s, info, notes);
}

int vrs::solve(vrs_func func, vrs_jacfuncs jacfuncs, int jac_mode, double *p, const double *x, int nvars,
               int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax, const vrs_fit_options *settings,
               vrs_fit_summary *summary, void *user_data, std::unique_ptr<linear_solver> *kept,
               vrs_ccsm *pattern, std::string *solver_note) {
  if (summary == nullptr) vrs::error("vorsel_solve(): summary is null: the outcome of the fit has nowhere to go");
  clear_summary(summary);
  char reason[VRS_MESSAGE_SZ];
  const problem pr = {func, &jacfuncs, jac_mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, user_data};
  const char *refused = mode_refusal(jac_mode, jacfuncs, reason, sizeof reason);
  fit_settings s = {};
  if (refused == nullptr) {
    s = read_fit_options(settings, reason, sizeof reason);
    if (reason[0] != '\0') refused = reason;
  }
  if (refused == nullptr) refused = refusal(pr, s, reason, sizeof reason);
  if (refused != nullptr) {
    std::snprintf(summary->message, sizeof summary->message, "%s", refused);
    return VRS_STATUS_REFUSED;
  }
  s.quiet = true;
  if (jac_mode == VRS_JAC_DISCOVER) summary->notes |= VRS_NOTE_DISCOVERY;
  run_fit(pr, s, summary, {kept, pattern, solver_note});
  return summary->status;
}

int vrs::derccs VRS_DRIVER_PARAMS(vrs_fjac_ccs) {
  vrs_jacfuncs jf = {fjac, nullptr};
  return vrs_core(func, &jf, VRS_JAC_ANALYTIC, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, opts, info,
                  user_data);
}

int vrs::dercrs VRS_DRIVER_PARAMS(vrs_fjac_crs) {
  vrs_jacfuncs jf = {nullptr, fjac};
  return vrs_core(func, &jf, VRS_JAC_ANALYTIC, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, opts, info,
                  user_data);
}

int vrs::difccs VRS_DRIVER_PARAMS(vrs_fjac_ccs) {
  vrs_jacfuncs jf = {fjac, nullptr};
  int mode = fjac != nullptr ? VRS_JAC_FDIFF : VRS_JAC_DISCOVER;
  return vrs_core(func, &jf, mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, opts, info, user_data);
}

int vrs::difcrs VRS_DRIVER_PARAMS(vrs_fjac_crs) {
  vrs_jacfuncs jf = {nullptr, fjac};
  int mode = fjac != nullptr ? VRS_JAC_FDIFF : VRS_JAC_DISCOVER;
  return vrs_core(func, &jf, mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, opts, info, user_data);
}
