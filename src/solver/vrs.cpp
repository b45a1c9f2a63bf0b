// The sparse Levenberg-Marquardt core, its four drivers and the error
// helpers. One fit owns all of its storage through a fit_storage object,
// so that every way out (a stopping rule, or an R error raised by a
// callback, by CHOLMOD or by an interrupt) releases everything.
#include "solver/vrs.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "cholmod/vrs_cholmod.h"
#include "hessian/vrs_hessian.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

namespace {

const double default_tau = VRS_INIT_MU;
const double default_eps = VRS_STOP_THRESH;
const double singular_scale = 1E-24;  // a step beyond (eps2 + ||p||^2) / this is singular
const double min_shrink = 0.3333333334;
const int max_solves_per_iteration = 30;

// Names of the direct solvers that callers may ask for; only CHOLMOD exists.
const char *const solver_names[] = {"**unused**", "CHOLMOD", "CSPARSE", "LDL",     "UMFPACK",
                                    "MA77",       "MA57",    "MA47",    "MA27",    "PARDISO",
                                    "DSS",        "SuperLU", "TAUCS",   "SPOOLES", "MUMPS"};
const int last_solver = 14;

struct options {
  double tau, eps1, eps2, eps2_sq, eps3;
  int solver;
  int damping;
  int fd_rule, fd_step;
  double fd_delta;         // smallest step of the floor rule, >= 0
  double discovery_delta;  // signed, as the drivers' opts[4]
  const double *fd_scale;  // null: |p| at the start
  bool quiet;
  bool reject_nonfinite;
  const double *lower, *upper;  // null: no bound on that side
  double eps_gain;              // VRS_GAIN_UNCHECKED: the gradient rule alone
};

// Truncation toward zero; a double that no int can hold (or NaN) would make
// the plain conversion undefined, so it maps to the most negative int.
int solver_number(double value) {
  if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0))
    return INT_MIN;
  return static_cast<int>(value);
}

// The drivers' opts[]: identity damping and the floor step rule, the
// sign of delta choosing the difference (NaN: central).
options read_options(const double *opts) {
  const double delta = opts == nullptr ? VRS_DIFF_DELTA : opts[4];
  options o = {};
  if (opts == nullptr) {
    o.tau = default_tau;
    o.eps1 = o.eps2 = o.eps3 = default_eps;
    o.eps2_sq = default_eps * default_eps;
    o.solver = VRS_SOLVER_CHOLMOD;
  } else {
    o.tau = std::fabs(opts[0]);
    o.eps1 = std::fabs(opts[1]);
    o.eps2 = std::fabs(opts[2]);
    o.eps2_sq = opts[2] * opts[2];
    o.eps3 = std::fabs(opts[3]);
    o.solver = solver_number(opts[5]);
  }
  o.damping = VRS_DAMPING_IDENTITY;
  o.fd_rule = delta > 0 ? VRS_FD_FORWARD : VRS_FD_CENTRAL;
  o.fd_step = VRS_FD_STEP_FLOOR;
  o.fd_delta = std::fabs(delta);
  o.discovery_delta = delta;
  o.fd_scale = nullptr;
  o.quiet = false;
  o.reject_nonfinite = false;
  o.eps_gain = VRS_GAIN_UNCHECKED;
  return o;
}

// A vrs_fit_options record; settings outside their ranges are errors.
// Discovery steps forward by max(fd_delta, 1e-4 |p|) whatever the rule, so
// that an unknown starting at 0 is moved.
options read_fit_options(const vrs_fit_options *fo) {
  vrs_fit_options defaults;
  if (fo == nullptr) {
    vrs::fit_options_default(&defaults);
    fo = &defaults;
  }
  if (fo->damping != VRS_DAMPING_IDENTITY && fo->damping != VRS_DAMPING_SCALED)
    vrs::error("vorsel_fit(): unknown damping %d\n", fo->damping);
  if (fo->fd_rule != VRS_FD_FORWARD && fo->fd_rule != VRS_FD_CENTRAL)
    vrs::error("vorsel_fit(): unknown finite-difference rule %d\n", fo->fd_rule);
  if (fo->fd_step != VRS_FD_STEP_FLOOR && fo->fd_step != VRS_FD_STEP_RELATIVE)
    vrs::error("vorsel_fit(): unknown finite-difference step rule %d\n", fo->fd_step);
  if (!(fo->fd_delta > 0.0) || !std::isfinite(fo->fd_delta))
    vrs::error("vorsel_fit(): the finite-difference step fd_delta must be positive and finite\n");
  if (!(fo->eps_gain >= 0.0) || !std::isfinite(fo->eps_gain))
    vrs::error("vorsel_fit(): eps_gain must be finite and >= 0\n");
  options o = {};
  o.tau = std::fabs(fo->tau);
  o.eps1 = std::fabs(fo->eps1);
  o.eps2 = std::fabs(fo->eps2);
  o.eps2_sq = fo->eps2 * fo->eps2;
  o.eps3 = std::fabs(fo->eps3);
  o.solver = fo->solver;
  o.damping = fo->damping;
  o.fd_rule = fo->fd_rule;
  o.fd_step = fo->fd_step;
  o.fd_delta = fo->fd_delta;
  o.discovery_delta = fo->fd_delta;
  o.fd_scale = fo->fd_scale;
  o.quiet = fo->quiet != 0;
  o.reject_nonfinite = fo->reject_nonfinite != 0;
  o.lower = fo->lower;
  o.upper = fo->upper;
  o.eps_gain = fo->eps_gain;
  return o;
}

void check_solver(int solver) {
  if (solver == VRS_SOLVER_CHOLMOD) return;
  if (solver >= 2 && solver <= last_solver)
    vrs::error("\n*** unsupported sparse direct solver \"%s\" specified to vrs_core(), exiting!\n\n",
               solver_names[solver]);
  vrs::error("\n*** unknown sparse direct solver \"%d\" specified to vrs_core(), exiting!\n\n", solver);
}

// All storage of one fit. Records start released (counts -1, null
// pointers), so releasing whatever exists is always safe.
struct fit_storage {
  vrs::heap_array<double> e, JtE, Dp, pDp;
  vrs::heap_array<double> hx;  // the model values kept beside e, for the differences
  vrs::heap_array<double> damping_scale;  // D of the scaled damping
  vrs::heap_array<double> fd_scale;       // magnitudes for the relative steps
  vrs::heap_array<int> diag;  // positions of the diagonal in J^T J's values
  vrs::heap_array<double> lower, upper;  // the box, -Inf and Inf where unbounded
  vrs::heap_array<char> active;          // on a bound with the gradient pointing out
  vrs::heap_array<char> held, newly_held;  // held on a bound for the current step
  vrs::heap_array<double> JtJ_saved, JtE_saved;  // this iteration's undamped normal equations
  vrs::heap_array<double> Js;            // J times the step
  vrs::record_owner<vrs_ccsm> Jccs, JtJ;
  vrs::record_owner<vrs_crsm> Jcrs;
  vrs_quads quads = {nullptr, nullptr, nullptr, nullptr};
  vrs_dense_blocks blocks = {0, nullptr, nullptr};
  vrs_cholmod_state *cholesky = nullptr;
  vrs_fd_state fd = {{0.0, nullptr, nullptr, nullptr, 0, 0, nullptr}, VRS_FD_STEP_FLOOR, nullptr};
  vrs::column_groups groups;

  fit_storage() = default;
  fit_storage(const fit_storage &) = delete;
  fit_storage &operator=(const fit_storage &) = delete;

  ~fit_storage() {
    std::free(fd.base.hxx);
    // A destructor must not throw; releasing CHOLMOD's state has nothing
    // that can fail but CHOLMOD's own error handler, and the fit is over.
    if (cholesky != nullptr) {
      try {
        vrs::Axb_CHOLMOD(nullptr, nullptr, &cholesky, VRS_CHOLMOD_RELEASE, nullptr);
      } catch (...) {
      }
    }
    std::free(quads.first);
    std::free(quads.second);
    std::free(quads.third);
    std::free(quads.fourth);
    vrs::dense_blocks_free(&blocks);
  }
};

// Hides the leading columns of a compressed-column Jacobian from the
// normal-equation kernels for the life of the object; the restore also
// runs when a kernel fails, so J is released with its own pointers.
class hidden_columns {
 public:
  hidden_columns(vrs_ccsm *J, int ncols) : J_(J), ncols_(ncols) {
    if (ncols_ > 0) dropped_ = vrs::ccsm_drop_cols(J_, ncols_);
  }
  ~hidden_columns() {
    if (ncols_ > 0) vrs::ccsm_restore_cols(J_, ncols_, dropped_);
  }
  hidden_columns(const hidden_columns &) = delete;
  hidden_columns &operator=(const hidden_columns &) = delete;

 private:
  vrs_ccsm *J_;
  int ncols_;
  int dropped_ = 0;
};

// The state of one fit between the steps of the iteration.
struct fit {
  fit_storage st;
  bool crs = false;  // J is st.Jcrs.rec, else st.Jccs.rec
  int m = 0, n = 0, nconvars = 0, nfree = 0;
  double (*error_l2)(double *, const double *, const double *, int) = nullptr;
  vrs_func func = nullptr;
  const double *x = nullptr;
  void *user_data = nullptr;
  vrs_jacfuncs *jacfuncs = nullptr;
  int nquads = 0;
  int nwords[4] = {0, 0, 0, 0};
  bool upper = false;  // J^T J held as its upper triangle (vrs::cholmod_begin_series)
  // The model values: st.hx, or, when nothing reads them once e is formed
  // (no finite differences), e itself, which error_l2 forms in place.
  double *hx = nullptr;
  bool scaled = false;   // mu D rather than mu I
  bool bounded = false;  // the box and its work arrays in st exist
  bool differences = false;  // J from finite differences over st.fd
  // The gradient rule holds at this iteration's point, and eps_gain asks
  // the steps solved there whether the sum of squares is near its minimum.
  bool small_gradient = false;

  double mu = 0.0, e_L2 = 0.0, init_e_L2 = 0.0, Dp_L2 = DBL_MAX, gmax = 0.0, pL2 = 0.0;
  int nfev = 0, njev = 0, nlss = 0;
};

struct stop {
  vrs_reason reason;
  int iterations;
};

void eval_jacobian(fit &f, double *p) {
  vrs_jacfuncs *jf = f.jacfuncs;
  if (f.differences) {
    // The internal differences, not the exported Jacobian functions: no
    // boundary of their own, so their failures (the model's R errors
    // among them) reach the core as exceptions.
    vrs::fd_jacobian(p, &f.st.Jccs.rec, f.m, f.n, &f.st.fd);
  } else if (jf->fjac_crs != nullptr) {
    vrs::callback([&] { jf->fjac_crs(p, &f.st.Jcrs.rec, f.m, f.n, f.user_data); });
  } else {
    vrs::callback([&] { jf->fjac_ccs(p, &f.st.Jccs.rec, f.m, f.n, f.user_data); });
  }
}

// J^T J (lower triangle) and J^T e of the free unknowns; the first call
// also sets up the pattern of J^T J, its quad lists and the dense blocks of J.
void form_normal_equations(fit &f, bool first) {
  fit_storage &st = f.st;
  double *JtE_free = st.JtE.get() + f.nconvars;
  if (f.crs) {
    if (first) {
      vrs::setup_AtA_crsA(&st.Jcrs.rec, f.nconvars, &st.JtJ.rec, vrs::shape_lower);
      f.nquads = vrs::get_AtA_crsA_quads(&st.Jcrs.rec, f.nconvars, &st.JtJ.rec, vrs::shape_lower, &st.quads, f.nwords);
    }
    vrs::calc_AtA_crsA_quads(&st.Jcrs.rec, f.nconvars, &st.JtJ.rec, vrs::shape_lower, &st.quads, f.nquads);
    vrs::calc_Atx_crsA(&st.Jcrs.rec, f.nconvars, st.e.get(), JtE_free);
    return;
  }
  hidden_columns hide(&st.Jccs.rec, f.nconvars);
  if (first) {
    vrs::setup_AtA_ccsA(&st.Jccs.rec, &st.JtJ.rec, vrs::shape_lower);
    // The analysis comes before the quads, which write to the layout it chooses.
    if (f.nfree > 0)
      f.upper = vrs::cholmod_begin_series(&st.JtJ.rec, !vrs::has_dense_blocks(&st.Jccs.rec), &st.cholesky);
    if (f.upper)
      f.nquads = vrs::get_AtA_ccsA_upper_quads(&st.Jccs.rec, &st.JtJ.rec, &st.quads, f.nwords);
    else
      f.nquads = vrs::get_AtA_ccsA_blocks(&st.Jccs.rec, &st.JtJ.rec, vrs::shape_lower, &st.quads, f.nwords, &st.blocks);
  }
  if (f.upper)
    vrs::calc_AtA_ccsA_upper_quads(&st.Jccs.rec, &st.JtJ.rec, &st.quads, f.nquads);
  else
    vrs::calc_AtA_ccsA_blocks(&st.Jccs.rec, &st.JtJ.rec, vrs::shape_lower, &st.quads, f.nquads, &st.blocks);
  vrs::calc_Atx_ccsA(&st.Jccs.rec, st.e.get(), JtE_free);
}

// Positions of the diagonal of J^T J, so that the damping is added in
// place.
void locate_diagonal(fit &f) {
  vrs_ccsm *JtJ = &f.st.JtJ.rec;
  for (int j = 0; j < f.nfree; ++j) {
    const int pos = vrs::find_entry(vrs::view(*JtJ), j, j);
    if (pos < 0)
      vrs::error_of_class(
          "vorsel_empty_column", f.nconvars + j,
          "vrs_core(): Hessian's column %d is empty, the corresponding Jacobian column is also "
          "empty?\n",
          f.nconvars + j);
    f.st.diag[f.nconvars + j] = pos;
  }
}

// Diagonal entry i (a free unknown) of J^T J.
inline double &diagonal(const fit &f, int i) { return f.st.JtJ.rec.val[f.st.diag[i]]; }

double largest_diagonal(const fit &f) {
  double largest = DBL_MIN;
  for (int i = f.nconvars; i < f.m; ++i)
    if (diagonal(f, i) > largest) largest = diagonal(f, i);
  return largest;
}

// Adds amount times the damping's weights: 1, or D with scaled damping.
void add_to_diagonal(fit &f, double amount) {
  if (f.scaled) {
    const double *D = f.st.damping_scale.get();
    for (int i = f.nconvars; i < f.m; ++i) diagonal(f, i) += amount * D[i];
  } else {
    for (int i = f.nconvars; i < f.m; ++i) diagonal(f, i) += amount;
  }
}

// D for the scaled damping mu D: the largest diagonal of J^T J met so far
// (Marquardt's scaling, kept from shrinking as in More's implementation),
// so that a parameter whose curvature falls for a while is not left
// undamped. D is held at least DBL_EPSILON times its largest entry: a
// column of zeros at a point would otherwise give a zero weight and a
// singular system at every damping. The floor is relative, so the scaling
// stays invariant to the units of the parameters.
void update_damping_scale(fit &f) {
  double *D = f.st.damping_scale.get();
  double largest = 0.0;
  for (int i = f.nconvars; i < f.m; ++i) {
    double d = diagonal(f, i);
    if (d > D[i]) D[i] = d;
    if (D[i] > largest) largest = D[i];
  }
  const double floor = largest > 0.0 ? DBL_EPSILON * largest : 1.0;
  for (int i = f.nconvars; i < f.m; ++i)
    if (!(D[i] >= floor)) D[i] = floor;
}

// Solves the damped normal equations for the step of the free unknowns:
// a series that the set-up has not begun begins with the first solve.
bool solve_system(fit &f, const double *rhs, double *step) {
  const int mode = f.st.cholesky == nullptr ? VRS_CHOLMOD_FIRST : VRS_CHOLMOD_NEXT;
  const int solved = vrs::Axb_CHOLMOD(&f.st.JtJ.rec, rhs, &f.st.cholesky, mode, step);
  ++f.nlss;
  return solved != 0;
}

double squared_norm(const double *v, int m) {
  double sum = 0.0;
  for (int i = 0; i < m; ++i) sum += v[i] * v[i];
  return sum;
}

// The box. Every step starts as the damped Gauss-Newton step of all free
// unknowns. An unknown on a bound whose step points out of the box is
// then held there (its row and column of J^T J cut, its J^T e zeroed) and
// the others are solved again, until no unknown on a bound is pushed out;
// unknowns inside the box whose step crosses a bound are stopped at it
// (projection). The step is judged by the reduction that the linear model
// predicts for it. As the damping grows the step turns into a short
// projected-gradient step, which lowers the sum of squares unless the point
// satisfies the optimality conditions of the box; so the gradient test of
// the stopping rules looks only at the unknowns that are not on a bound
// with the gradient pointing out (active).
const int max_hold_rounds = 8;

void find_active(fit &f, const double *p) {
  const double *g = f.st.JtE.get(), *lower = f.st.lower.get(), *upper = f.st.upper.get();
  for (int i = f.nconvars; i < f.m; ++i)
    f.st.active[i] = (p[i] <= lower[i] && g[i] < 0.0) || (p[i] >= upper[i] && g[i] > 0.0);
}

// Keeps this iteration's J^T J and J^T e: each damping of a bounded step
// cuts them anew.
void save_normal_equations(fit &f) {
  fit_storage &st = f.st;
  if (st.JtJ_saved == nullptr) {
    st.JtJ_saved.reset(vrs::obtain<double>(st.JtJ.rec.nnz > 0 ? st.JtJ.rec.nnz : 1, __func__));
    st.JtE_saved.reset(vrs::obtain<double>(f.m, __func__));
  }
  std::memcpy(st.JtJ_saved.get(), st.JtJ.rec.val, static_cast<size_t>(st.JtJ.rec.nnz) * sizeof(double));
  std::memcpy(st.JtE_saved.get(), st.JtE.get(), static_cast<size_t>(f.m) * sizeof(double));
}

// Cuts the rows and columns of the newly held unknowns out of J^T J (the
// diagonal stays) and zeroes their J^T e, so their step is 0.
void hold_unknowns(fit &f) {
  fit_storage &st = f.st;
  const char *newly = st.newly_held.get() + f.nconvars;
  const vrs_ccsm *JtJ = &st.JtJ.rec;
  for (int j = 0; j < f.nfree; ++j) {
    for (int q = JtJ->colptr[j]; q < JtJ->colptr[j + 1]; ++q) {
      const int r = JtJ->rowidx[q];
      if (r != j && (newly[j] || newly[r])) JtJ->val[q] = 0.0;
    }
    if (newly[j]) st.JtE[f.nconvars + j] = 0.0;
  }
}

struct bounded_try {
  bool solved;
  bool cut;             // the projection changed the step
  bool held_inwards;    // an unknown with the gradient pointing inwards was held
  double solved_L2;     // ||Dp||^2 of the first solve, for the singularity test
};

// Solves for the step at the damping in place, holding the unknowns on a
// bound that the step pushes out of the box, round after round; false if
// a solve fails or the first step is not finite.
bool solve_held(fit &f, const double *p, bounded_try *result) {
  fit_storage &st = f.st;
  double *Dp = st.Dp.get(), *JtE = st.JtE.get();
  const double *lower = st.lower.get(), *upper = st.upper.get();
  char *held = st.held.get(), *newly = st.newly_held.get();
  for (int i = f.nconvars; i < f.m; ++i) held[i] = 0;
  for (int round = 0;; ++round) {
    if (!solve_system(f, JtE + f.nconvars, Dp + f.nconvars)) return false;
    if (round == 0) {
      result->solved_L2 = squared_norm(Dp, f.m);
      if (!std::isfinite(result->solved_L2)) return false;
    }
    bool any = false;
    for (int i = f.nconvars; i < f.m; ++i) {
      newly[i] = !held[i] && ((p[i] <= lower[i] && Dp[i] < 0.0) || (p[i] >= upper[i] && Dp[i] > 0.0));
      if (newly[i]) held[i] = 1;
      any = any || newly[i];
    }
    // after the last round the unknowns still pushed out are projected
    if (!any || round == max_hold_rounds) return true;
    hold_unknowns(f);
  }
}

// Zeroes the step of the held unknowns and stops the others at the box:
// pDp = p + Dp within the bounds.
void project_step(fit &f, const double *p, bounded_try *result) {
  fit_storage &st = f.st;
  double *Dp = st.Dp.get(), *pDp = st.pDp.get();
  const double *lower = st.lower.get(), *upper = st.upper.get(), *g = st.JtE_saved.get();
  const char *held = st.held.get();
  for (int i = f.nconvars; i < f.m; ++i) {
    if (held[i]) {
      Dp[i] = 0.0;
      result->held_inwards = result->held_inwards || (p[i] <= lower[i] && g[i] > 0.0) ||
                             (p[i] >= upper[i] && g[i] < 0.0);
    }
    pDp[i] = p[i] + Dp[i];
    if (pDp[i] < lower[i]) {
      pDp[i] = lower[i];
    } else if (pDp[i] > upper[i]) {
      pDp[i] = upper[i];
    } else {
      continue;
    }
    Dp[i] = pDp[i] - p[i];
    result->cut = true;
  }
  for (int i = 0; i < f.nconvars; ++i) pDp[i] = p[i];
}

// One damped step within the box at the damping f.mu: Dp and pDp = p + Dp.
bounded_try bounded_step(fit &f, const double *p) {
  fit_storage &st = f.st;
  std::memcpy(st.JtJ.rec.val, st.JtJ_saved.get(), static_cast<size_t>(st.JtJ.rec.nnz) * sizeof(double));
  std::memcpy(st.JtE.get(), st.JtE_saved.get(), static_cast<size_t>(f.m) * sizeof(double));
  add_to_diagonal(f, f.mu);
  bounded_try result = {false, false, false, 0.0};
  if (!solve_held(f, p, &result)) return result;
  project_step(f, p, &result);
  result.solved = true;
  return result;
}

// ||e||^2 - ||e - J s||^2 = 2 s^T J^T e - ||J s||^2 for the step s = Dp:
// the reduction that the linear model predicts. The damped formula holds
// only for the unprojected step.
double predicted_reduction(fit &f) {
  fit_storage &st = f.st;
  const double *s = st.Dp.get(), *g = st.JtE.get();
  double *Js = st.Js.get();
  double gain = 0.0;
  for (int i = f.nconvars; i < f.m; ++i) gain += s[i] * g[i];
  double curvature = 0.0;
  if (f.crs) {
    const vrs_crsm &J = st.Jcrs.rec;
    for (int r = 0; r < f.n; ++r) {
      double v = 0.0;
      for (int q = J.rowptr[r]; q < J.rowptr[r + 1]; ++q) v += J.val[q] * s[J.colidx[q]];
      curvature += v * v;
    }
  } else {
    const vrs_ccsm &J = st.Jccs.rec;
    for (int r = 0; r < f.n; ++r) Js[r] = 0.0;
    for (int j = f.nconvars; j < f.m; ++j) {
      if (s[j] == 0.0) continue;
      for (int q = J.colptr[j]; q < J.colptr[j + 1]; ++q) Js[J.rowidx[q]] += J.val[q] * s[j];
    }
    curvature = squared_norm(Js, f.n);
  }
  return 2.0 * gain - curvature;
}

// What became of one damped try.
enum class try_result { accepted, rejected, stopped };

try_result stop_with(stop *why, vrs_reason reason, int iterations) {
  *why = {reason, iterations};
  return try_result::stopped;
}

// The reduction of the sum of squares that the model predicts for Dp at
// the damping mu (for a bounded step, that of the linear model itself).
double predicted_gain(fit &f) {
  if (f.bounded) return predicted_reduction(f);
  const double *Dp = f.st.Dp.get(), *JtE = f.st.JtE.get();
  double dL = 0.0;
  if (f.scaled) {
    const double *D = f.st.damping_scale.get();
    for (int i = 0; i < f.m; ++i) dL += Dp[i] * (f.mu * D[i] * Dp[i] + JtE[i]);
  } else {
    for (int i = 0; i < f.m; ++i) dL += Dp[i] * (f.mu * Dp[i] + JtE[i]);
  }
  return dL;
}

// mu Dp^T D Dp (D = I for mu I): the predicted reduction of the damped
// step is ||J Dp||^2 + 2 mu Dp^T D Dp, and this is the damping's share.
double damping_term(const fit &f) {
  const double *Dp = f.st.Dp.get();
  const double *D = f.scaled ? f.st.damping_scale.get() : nullptr;
  double term = 0.0;
  for (int i = 0; i < f.m; ++i) term += (D ? D[i] : 1.0) * Dp[i] * Dp[i];
  return f.mu * term;
}

// Judges a solved step Dp (solved_L2: ||Dp||^2 before any projection;
// cut: the box shortened it or held an unknown with the gradient pointing
// inwards): a stopping rule, or the model at p + Dp; an accepted step
// moves p there and shrinks the damping.
try_result judge_step(fit &f, double *p, int k, int itmax, const options &o, double solved_L2, bool cut,
                      stop *why) {
  fit_storage &st = f.st;
  const double *Dp = st.Dp.get(), *pDp = st.pDp.get();
  const double Dp_L2 = squared_norm(Dp, f.m);
  f.Dp_L2 = Dp_L2;
  if (!f.bounded) solved_L2 = Dp_L2;
  // Near a zero residual the gradient shrinks with the residuals, so a
  // gradient small against its start says little about how far the sum of
  // squares is from its minimum; the reduction that the model predicts for
  // the step does (the damping only shortens it).
  const double dL = predicted_gain(f);
  if (f.small_gradient && !(dL > o.eps_gain * f.e_L2)) return stop_with(why, VRS_SMALL_GRADIENT, k);
  // A reduction within the rounding error of the sum of squares (that of
  // a sum of n terms, typically sqrt(n) times the machine epsilon) decides
  // nothing: its trial is accepted or rejected by chance, over and over.
  // A step cut by the box is left to the damping, as above; so is a step
  // that the damping more than the model makes small: a large mu (after
  // steps rejected because the Jacobian points uphill, say) shrinks the
  // predicted reduction anywhere, minimum or not.
  // (mu Dp^T D Dp at most ||J Dp||^2). The damping's share is summed only
  // for the rare step that predicts so little.
  const double rounding = std::sqrt(static_cast<double>(f.n)) * DBL_EPSILON;
  if (o.eps_gain > VRS_GAIN_UNCHECKED && !cut && std::fabs(dL) <= rounding * f.e_L2 &&
      3.0 * damping_term(f) <= dL)
    return stop_with(why, VRS_UNRESOLVED_GAIN, k);
  // A step cut short by the box to almost nothing, or one that holds an
  // unknown whose gradient points into the box, is no sign of
  // convergence: more damping turns it toward the projected gradient.
  if (Dp_L2 <= o.eps2_sq * f.pL2 && !cut) return stop_with(why, VRS_SMALL_DP, k + 1);
  if (solved_L2 >= (o.eps2 + f.pL2) / singular_scale) return stop_with(why, VRS_SINGULAR, k + 1);
  vrs_eval_func(f.func, pDp, f.hx, f.m, f.n, f.user_data);
  ++f.nfev;
  const double trial_L2 = f.error_l2(st.e.get(), f.x, f.hx, f.n);
  // A model undefined at the trial point: a step too long, if the caller
  // lets the damping shorten it.
  const bool undefined = !std::isfinite(trial_L2);
  if (undefined && !o.reject_nonfinite) return stop_with(why, VRS_INVALID_VALUES, k + 1);
  double dF = f.e_L2 - trial_L2;
  if (cut && Dp_L2 <= o.eps2_sq * f.pL2) dF = 0.0;
  if (undefined || !(dL > 0.0) || !(dF > 0.0)) return try_result::rejected;
  const double t = 2.0 * dF / dL - 1.0;
  const double shrink = 1.0 - t * t * t;
  f.mu *= (min_shrink <= shrink) ? shrink : min_shrink;
  std::memcpy(p, pDp, static_cast<size_t>(f.m) * sizeof(double));
  f.e_L2 = trial_L2;
  if (k + 1 == itmax) return stop_with(why, VRS_MAX_ITER, itmax);
  return try_result::accepted;
}

// One try at the damping f.mu (raised by increment since the last try of
// an unbounded step): the step, then its judgement.
try_result try_step(fit &f, double *p, int k, int itmax, const options &o, double increment, stop *why) {
  fit_storage &st = f.st;
  if (f.bounded) {
    const bounded_try box = bounded_step(f, p);
    if (!std::isfinite(box.solved_L2)) return stop_with(why, VRS_SINGULAR, k + 1);
    if (!box.solved) return try_result::rejected;
    return judge_step(f, p, k, itmax, o, box.solved_L2, box.cut || box.held_inwards, why);
  }
  add_to_diagonal(f, increment);
  double *Dp = st.Dp.get(), *pDp = st.pDp.get();
  if (!solve_system(f, st.JtE.get() + f.nconvars, Dp + f.nconvars)) return try_result::rejected;
  for (int i = 0; i < f.m; ++i) pDp[i] = p[i] + Dp[i];
  return judge_step(f, p, k, itmax, o, 0.0, false, why);
}

// Step 6 of an iteration at the current p: damped solves until a step is
// accepted (returns false) or a stopping rule holds (returns true).
bool try_steps(fit &f, double *p, int k, int itmax, const options &o, stop *why) {
  // A double, not an int: 30 rejections double it past the int range.
  double nu = 2.0;
  const int solve_limit = f.nlss + max_solves_per_iteration;
  double increment = f.mu;
  for (int tries = 1;; ++tries) {
    const try_result result = try_step(f, p, k, itmax, o, increment, why);
    if (result != try_result::rejected) return result == try_result::stopped;
    const double raised = nu * f.mu;
    nu *= 2.0;
    increment = raised - f.mu;
    f.mu = raised;
    // a bounded try may take several solves
    if (f.bounded ? tries >= max_solves_per_iteration : f.nlss >= solve_limit) {
      // with a small gradient, no step lowering the sum of squares is the
      // minimum that the gradient rule looks for
      *why = f.small_gradient ? stop{VRS_SMALL_GRADIENT, k} : stop{VRS_NO_REDUCTION, k + 1};
      return true;
    }
  }
}

// The outer iterations, from the first Jacobian to a stopping rule.
stop iterate(fit &f, double *p, int itmax, const options &o) {
  fit_storage &st = f.st;
  for (int k = 0;; ++k) {
    vrs::check_interrupt();
    if (f.e_L2 <= o.eps3) return {VRS_SMALL_ERROR, k};
    f.njev = k + 1;
    eval_jacobian(f, p);
    form_normal_equations(f, k == 0);

    if (f.bounded) find_active(f, p);
    double gmax = 0.0, pL2 = 0.0;
    bool finite = true;
    for (int i = f.nconvars; i < f.m; ++i) {
      double g = std::fabs(st.JtE[i]);
      // A NaN compares false with everything: without this test a Jacobian
      // full of NaN would pass the gradient test below as converged.
      if (!(g <= DBL_MAX)) {
        if (finite) gmax = g;
        finite = false;
      } else if (finite && g > gmax && !(f.bounded && st.active[i])) {
        gmax = g;
      }
      pL2 += p[i] * p[i];
    }
    f.gmax = gmax;
    f.pL2 = pL2;
    if (!finite) return {VRS_INVALID_JACOBIAN, k};
    f.small_gradient = gmax <= o.eps1;
    // With no more residuals than free unknowns the minimum is a zero sum
    // of squares, which every step predicts to remove in full, and no
    // sigma comes from it: there the gradient alone decides.
    const bool ask_gain = o.eps_gain > VRS_GAIN_UNCHECKED && f.n > f.nfree;
    if (f.small_gradient && !ask_gain) {
      f.Dp_L2 = 0.0;
      return {VRS_SMALL_GRADIENT, k};
    }
    if (k == 0) locate_diagonal(f);
    if (f.scaled) update_damping_scale(f);
    if (k == 0) f.mu = f.scaled ? o.tau : o.tau * largest_diagonal(f);
    if (f.bounded) save_normal_equations(f);
    stop why;
    if (try_steps(f, p, k, itmax, o, &why)) return why;
  }
}

// Information vector and return value; removes the damping from the
// diagonal to report it relative to the largest undamped entry. Scaled
// damping is relative to D already: mu itself is reported.
int finish(fit &f, stop why, int itmax, int jac_mode, double *info) {
  if (why.iterations >= itmax) why.reason = VRS_MAX_ITER;
  bool failed = why.reason == VRS_SINGULAR || why.reason == VRS_INVALID_VALUES ||
                why.reason == VRS_INVALID_JACOBIAN;
  double damping = 0.0;
  if (why.iterations > 0 && f.scaled) {
    damping = f.mu;
  } else if (why.iterations > 0) {
    add_to_diagonal(f, -f.mu);
    damping = f.mu / largest_diagonal(f);
  }
  if (info != nullptr) {
    info[0] = f.init_e_L2;
    info[1] = f.e_L2;
    info[2] = f.gmax;
    info[3] = f.Dp_L2;
    info[4] = damping;
    info[5] = why.iterations;
    info[6] = why.reason;
    info[7] = f.nfev + (jac_mode != VRS_JAC_ANALYTIC ? f.st.fd.base.nfev : 0);
    info[8] = f.njev;
    info[9] = f.nlss;
  }
  return failed ? -1 : why.iterations;
}

// floor(a / 2) for either sign.
int64_t half_down(int64_t a) { return a >= 0 ? a / 2 : -((1 - a) / 2); }

// Sum of squares of e, filled on the way. Blocks of eight go into four
// partial sums; the leftover entries are added from the last one down.
// The order is fixed so that repeated fits agree bit for bit.
template <bool with_x>
double error_sum_sq(double *e, const double *x, const double *hx, int n) {
  auto term = [&](int i) {
    double v = with_x ? x[i] - hx[i] : -hx[i];
    e[i] = v;
    return v * v;
  };
  double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
  int blocks_end = n - n % 8;
  for (int i = 0; i < blocks_end; i += 8) {
    a += term(i);
    b += term(i + 1);
    c += term(i + 2);
    d += term(i + 3);
    a += term(i + 4);
    b += term(i + 5);
    c += term(i + 6);
    d += term(i + 7);
  }
  for (int t = n - blocks_end - 1; t >= 0; --t) {
    double s = term(blocks_end + t);
    switch (t % 4) {
      case 2: a += s; break;
      case 1: b += s; break;
      case 0: c += s; break;
      default: d += s; break;
    }
  }
  return (a + b) + (c + d);
}

}  // namespace

double vrs_calc_err_L2(double *e, const double *x, const double *hx, int n) {
  return error_sum_sq<true>(e, x, hx, n);
}

double vrs_calc_err0_L2(double *e, const double *, const double *hx, int n) {
  return error_sum_sq<false>(e, nullptr, hx, n);
}

void vrs_eval_func(vrs_func func, const double *p, double *hx, int m, int n, void *user_data) {
  vrs::callback([&] { func(p, hx, m, n, user_data); });
}

namespace {

// A note to the caller: printed on the error stream, or with quiet options
// added to the notes for the caller to report in its own way.
void note(const options &o, int *notes, int bit, const char *text) {
  if (o.quiet) {
    if (notes != nullptr) *notes |= bit;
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

// The box of a bounded fit, with -Inf and Inf on a side without bounds;
// crossed bounds and a start outside them are errors. The held unknowns
// are not bounded.
void set_up_box(fit &f, const options &o, const double *p) {
  fit_storage &st = f.st;
  st.lower.reset(vrs::obtain<double>(f.m, __func__));
  st.upper.reset(vrs::obtain<double>(f.m, __func__));
  for (int i = 0; i < f.m; ++i) {
    const bool held = i < f.nconvars;
    st.lower[i] = held || o.lower == nullptr ? -HUGE_VAL : o.lower[i];
    st.upper[i] = held || o.upper == nullptr ? HUGE_VAL : o.upper[i];
    if (!(st.lower[i] <= st.upper[i]) || st.lower[i] == HUGE_VAL || st.upper[i] == -HUGE_VAL)
      vrs::error("vorsel_fit(): the bounds of unknown %d are crossed, infinite the wrong way or NaN\n", i + 1);
    if (!(p[i] >= st.lower[i] && p[i] <= st.upper[i]))
      vrs::error("vorsel_fit(): unknown %d starts at %g, outside its bounds [%g, %g]\n", i + 1, p[i],
                 st.lower[i], st.upper[i]);
  }
  st.active.reset(vrs::obtain<char>(f.m, __func__));
  st.held.reset(vrs::obtain<char>(f.m, __func__));
  st.newly_held.reset(vrs::obtain<char>(f.m, __func__));
  for (int i = 0; i < f.m; ++i) st.active[i] = st.held[i] = st.newly_held[i] = 0;
  st.Js.reset(vrs::obtain<double>(f.n, __func__));
}

// What a caller asks to be fitted, as the drivers and vorsel_fit pass it.
struct problem {
  vrs_func func;
  vrs_jacfuncs *jacfuncs;
  int jac_mode;
  double *p;
  const double *x;
  int m, nconvars, n, Jnnz, JtJnnz, itmax;
  void *user_data;
};

// The arguments that vrs_core refuses with a message and -1 rather than
// an error; the discovery note comes out on the way.
bool refused(const problem &pr, const options &o, int *notes) {
  if (pr.n < pr.m) {
    vrs::eprintf("vrs_core(): cannot solve a problem with fewer measurements [%d] than unknowns [%d]\n", pr.n,
                 pr.m);
    return true;
  }
  if (pr.nconvars < 0) {
    vrs::eprintf("vrs_core(): number of variables to be kept constant must be non negative ([%d])\n",
                 pr.nconvars);
    return true;
  }
  if (pr.jacfuncs->fjac_ccs == nullptr && pr.jacfuncs->fjac_crs == nullptr) {
    if (pr.jac_mode == VRS_JAC_ANALYTIC) {
      vrs::eprintf("vrs_core(): a function computing the Jacobian should be supplied!\n");
      return true;
    }
    note(o, notes, VRS_NOTE_DISCOVERY, discovery_note);
  } else if (pr.Jnnz < 1) {
    vrs::eprintf(
        "vrs_core(): invalid Jacobian size speficied, number of nonzero elements must be positive! [%d]\n",
        pr.Jnnz);
    return true;
  }
  return false;
}

// The fit's settings and its work arrays, the box first.
void set_up_fit(fit &f, const problem &pr, const options &o) {
  fit_storage &st = f.st;
  const int m = pr.m, n = pr.n;
  f.m = m;
  f.n = n;
  f.nconvars = pr.nconvars;
  f.nfree = m - pr.nconvars;
  f.crs = pr.jacfuncs->fjac_ccs == nullptr && pr.jac_mode == VRS_JAC_ANALYTIC;
  f.error_l2 = pr.x != nullptr ? vrs_calc_err_L2 : vrs_calc_err0_L2;
  f.func = pr.func;
  f.x = pr.x;
  f.user_data = pr.user_data;
  f.jacfuncs = pr.jacfuncs;
  f.scaled = o.damping == VRS_DAMPING_SCALED;
  if (o.lower != nullptr || o.upper != nullptr) {
    set_up_box(f, o, pr.p);
    f.bounded = true;
  }
  st.e.reset(vrs::obtain<double>(n, __func__));
  st.JtE.reset(vrs::obtain<double>(m, __func__));
  st.Dp.reset(vrs::obtain<double>(m, __func__));
  if (pr.jac_mode != VRS_JAC_ANALYTIC) st.hx.reset(vrs::obtain<double>(n, __func__));
  f.hx = pr.jac_mode != VRS_JAC_ANALYTIC ? st.hx.get() : st.e.get();
  st.diag.reset(vrs::obtain<int>(m, __func__));
  st.pDp.reset(vrs::obtain<double>(m, __func__));
  if (f.scaled) {
    st.damping_scale.reset(vrs::obtain<double>(m, __func__));
    for (int i = 0; i < m; ++i) st.damping_scale[i] = 0.0;
  }
  // The held unknowns take no step and have no gradient or diagonal; their
  // zeros enter the sums over all m entries.
  for (int i = 0; i < pr.nconvars && i < m; ++i) {
    st.JtE[i] = 0.0;
    st.Dp[i] = 0.0;
    st.diag[i] = -1;
  }
}

// The records of J (its pattern discovered in that mode) and of J^T J.
void set_up_records(fit &f, const problem &pr, const options &o) {
  fit_storage &st = f.st;
  if (f.crs)
    vrs::crsm_alloc(&st.Jcrs.rec, pr.n, pr.m, pr.Jnnz);
  else if (pr.jac_mode == VRS_JAC_DISCOVER)
    vrs_discover_pattern(&st.Jccs.rec, pr.n, pr.m, pr.Jnnz, pr.p, st.hx.get(), pr.func, pr.user_data,
                         o.discovery_delta, f.bounded ? st.lower.get() : nullptr,
                         f.bounded ? st.upper.get() : nullptr);
  else
    vrs::ccsm_alloc(&st.Jccs.rec, pr.n, pr.m, pr.Jnnz);
  check_solver(o.solver);
  if (pr.jac_mode != VRS_JAC_DISCOVER && pr.JtJnnz > 0) {
    int64_t room = half_down(static_cast<int64_t>(pr.JtJnnz) - f.nfree) + f.nfree;
    vrs::ccsm_alloc(&st.JtJ.rec, f.nfree, f.nfree, static_cast<int>(room));
  }
}

// Finite differences in place of a Jacobian function: the pattern, the
// step rule, the bounds, and the groups of columns, formed once as the
// pattern stays.
void set_up_differences(fit &f, const problem &pr, const options &o, int *notes) {
  fit_storage &st = f.st;
  note(o, notes, VRS_NOTE_FINITE_DIFFERENCES, differences_note);
  const double signed_delta = o.fd_rule == VRS_FD_FORWARD ? o.fd_delta : -o.fd_delta;
  vrs_setup_fdjac(pr.jacfuncs, &st.Jccs.rec, pr.p, pr.n, pr.m, pr.Jnnz, st.hx.get(), pr.func, pr.user_data,
                  signed_delta, &st.fd.base);
  if (o.fd_step == VRS_FD_STEP_RELATIVE) {
    st.fd_scale.reset(vrs::obtain<double>(pr.m, __func__));
    fill_fd_scale(st.fd_scale.get(), o.fd_scale, pr.p, pr.m);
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

// A bounded fit's last factorization may have rows of held unknowns
// replaced, so it is no approximation of J^T J to hand out.
void hand_over_factor(fit &f, vrs_cholmod_state **kept) {
  if (kept == nullptr || f.bounded) return;
  *kept = f.st.cholesky;
  f.st.cholesky = nullptr;
}

int run_fit(const problem &pr, const options &o, double *info, int *notes,
            vrs_cholmod_state **kept = nullptr) {
  if (refused(pr, o, notes)) return -1;
  fit f;
  set_up_fit(f, pr, o);
  set_up_records(f, pr, o);
  if (pr.jac_mode != VRS_JAC_ANALYTIC) set_up_differences(f, pr, o, notes);
  vrs_eval_func(pr.func, pr.p, f.hx, pr.m, pr.n, pr.user_data);
  f.nfev = 1;
  f.e_L2 = f.init_e_L2 = f.error_l2(f.st.e.get(), pr.x, f.hx, pr.n);
  stop why = pr.itmax <= 0 ? stop{VRS_MAX_ITER, 0} : iterate(f, pr.p, pr.itmax, o);
  const int ret = finish(f, why, pr.itmax, pr.jac_mode, info);
  hand_over_factor(f, kept);
  return ret;
}

}  // namespace

int vrs_core(vrs_func func, vrs_jacfuncs *jacfuncs, int jac_mode, double *p, const double *x,
             int nvars, int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax,
             const double *opts, double *info, void *user_data) {
  const problem pr = {func, jacfuncs, jac_mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, user_data};
  return run_fit(pr, read_options(opts), info, nullptr);
}

void vrs::fit_options_default(vrs_fit_options *settings) {
  settings->tau = default_tau;
  settings->eps1 = settings->eps2 = settings->eps3 = default_eps;
  settings->solver = VRS_SOLVER_CHOLMOD;
  settings->damping = VRS_DAMPING_IDENTITY;
  settings->fd_rule = VRS_FD_FORWARD;
  settings->fd_step = VRS_FD_STEP_FLOOR;
  settings->fd_delta = VRS_DIFF_DELTA;
  settings->fd_scale = nullptr;
  settings->quiet = 0;
  settings->reject_nonfinite = 0;
  settings->lower = nullptr;
  settings->upper = nullptr;
  settings->eps_gain = VRS_GAIN_UNCHECKED;
}

int vrs::fit(vrs_func func, vrs_jacfuncs jacfuncs, int jac_mode, double *p, const double *x, int nvars,
             int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax, const vrs_fit_options *settings,
             double *info, int *notes, void *user_data, vrs_cholmod_state **kept) {
  if (kept != nullptr) *kept = nullptr;
  if (notes != nullptr) *notes = 0;
  if (jac_mode != VRS_JAC_ANALYTIC && jac_mode != VRS_JAC_FDIFF && jac_mode != VRS_JAC_DISCOVER)
    vrs::error("vorsel_fit(): unknown jac_mode %d\n", jac_mode);
  if (jacfuncs.fjac_ccs != nullptr && jacfuncs.fjac_crs != nullptr)
    vrs::error("vorsel_fit(): set one Jacobian function of jacfuncs, not both\n");
  if (jac_mode == VRS_JAC_DISCOVER && (jacfuncs.fjac_ccs != nullptr || jacfuncs.fjac_crs != nullptr))
    vrs::error("vorsel_fit(): pattern discovery takes no Jacobian function\n");
  if (jac_mode == VRS_JAC_FDIFF && jacfuncs.fjac_ccs == nullptr && jacfuncs.fjac_crs == nullptr)
    vrs::error("vorsel_fit(): finite differences over a pattern need the pattern function\n");
  const options o = read_fit_options(settings);
  const problem pr = {func, &jacfuncs, jac_mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, user_data};
  return run_fit(pr, o, info, notes, kept);
}

int vrs::derccs VRS_DRIVER_PARAMS(vrs_fjac_ccs) {
  vrs_jacfuncs jf = {fjac, nullptr};
  return vrs_core(func, &jf, VRS_JAC_ANALYTIC, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, opts,
                  info, user_data);
}

int vrs::dercrs VRS_DRIVER_PARAMS(vrs_fjac_crs) {
  vrs_jacfuncs jf = {nullptr, fjac};
  return vrs_core(func, &jf, VRS_JAC_ANALYTIC, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, opts,
                  info, user_data);
}

int vrs::difccs VRS_DRIVER_PARAMS(vrs_fjac_ccs) {
  vrs_jacfuncs jf = {fjac, nullptr};
  int mode = fjac != nullptr ? VRS_JAC_FDIFF : VRS_JAC_DISCOVER;
  return vrs_core(func, &jf, mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, opts, info,
                  user_data);
}

int vrs::difcrs VRS_DRIVER_PARAMS(vrs_fjac_crs) {
  vrs_jacfuncs jf = {nullptr, fjac};
  int mode = fjac != nullptr ? VRS_JAC_FDIFF : VRS_JAC_DISCOVER;
  return vrs_core(func, &jf, mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, opts, info,
                  user_data);
}
