// The Levenberg-Marquardt core: the drivers, vorsel_fit and vorsel_solve
// behind vorsel.h, the units that make up one fit, and the finite
// differences. Everything here is internal and reports failures as C++
// exceptions (vrs_host.h).
//
// One fit is put together from units, a file each:
//   settings.cpp          the options, their checks and the refusals
//   objective.cpp         model values, residuals and the cost
//   robust_loss.cpp       the cost under a robust loss, rows rescaled per point
//   jacobian_pattern.cpp  the check of a Jacobian function's pattern
//   normal_equations.cpp  J, J^T J and J^T e over the free unknowns; the solve
//   jacobian_steps.cpp    the same for a solver that takes J instead of J^T J
//   damping.cpp           the damping rules (mu I, mu D) behind one interface
//   trust_region.cpp      mu chosen for a trust region at each try, over either rule
//   box.cpp               bounds: the held unknowns and the projected step
//   iteration.cpp         propose, judge, accept or reject, stop; the verdict
//   fit.cpp               set-up, run and release of one fit; the drivers
//   vrs_fdjac.cpp         finite-difference Jacobians and pattern discovery
// The linear solver is chosen by the factory of src/linear/.
#ifndef VRS_H
#define VRS_H

#include <cfloat>
#include <cstdint>
#include <memory>
#include <string>

#include "hessian/vrs_hessian.h"
#include "linear/vrs_linear.h"
#include "sparse/vrs_sparse.h"
#include "vorsel.h"

// ------------------------------------------------ the exported entry points

namespace vrs {
void fit_options_default(vrs_fit_options *settings);
// With kept not null the fit hands the caller its linear solver with the
// last factorization of the damped normal equations J^T J + mu D over
// the free unknowns (null when there was none, or when the fit had
// bounds), for solves that approximate J^T J at the solution. With
// pattern not null (pattern discovery) it receives the discovered
// pattern of J, without values. With solver_note not null it receives
// the linear solver's description of what it did (for a trace).
int fit(vrs_func func, vrs_jacfuncs jacfuncs, int jac_mode, double *p, const double *x, int nvars,
        int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax, const vrs_fit_options *settings,
        double *info, int *notes, void *user_data);
int solve(vrs_func func, vrs_jacfuncs jacfuncs, int jac_mode, double *p, const double *x, int nvars,
          int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax, const vrs_fit_options *settings,
          vrs_fit_summary *summary, void *user_data, std::unique_ptr<linear_solver> *kept = nullptr,
          vrs_ccsm *pattern = nullptr, std::string *solver_note = nullptr);
int derccs VRS_DRIVER_PARAMS(vrs_fjac_ccs);
int dercrs VRS_DRIVER_PARAMS(vrs_fjac_crs);
int difccs VRS_DRIVER_PARAMS(vrs_fjac_ccs);
int difcrs VRS_DRIVER_PARAMS(vrs_fjac_crs);
void fdjac_ccs(double *p, vrs_ccsm *jac, int m, int n, void *data);
// The drivers' information vector (VRS_INFO_SZ entries, or null) from a
// summary.
void fill_info(const vrs_fit_summary &summary, double *info);
// The text of a stopping rule; relative: eps1 and eps3 were relative to
// the start.
const char *reason_text(int reason, bool relative);
}  // namespace vrs

// One fit: checks, set-up, iterations, information vector, release.
// Returns the number of iterations, or -1 (refused argument, reason 4, 7 or 8).
int vrs_core(vrs_func func, vrs_jacfuncs *jacfuncs, int jac_mode, double *p, const double *x,
             int nvars, int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax,
             const double *opts, double *info, void *user_data);

// ------------------------------------------------------------ the objective

// hx = f(p) through the user's objective; an R error inside it comes back
// as a C++ exception.
void vrs_eval_func(vrs_func func, const double *p, double *hx, int m, int n, void *user_data);

namespace vrs {

// What a fit minimises: the residuals e of the model values against the
// measurements, their cost, and the rows of J that go with them.
class objective {
 public:
  virtual ~objective() = default;
  // e from the model values hx (n entries; x null: measurements of 0; hx
  // may be e itself); returns the cost, in a fixed order of summation.
  virtual double residuals(double *e, const double *x, const double *hx, int n) const = 0;
  // J (the Jacobian of the model values) becomes the Jacobian of -e.
  virtual void scale_rows(vrs_ccsm *J) const = 0;
  virtual void scale_rows(vrs_crsm *J) const = 0;
  // Once per iteration, before J is evaluated there: e holds the residuals
  // of the current point as residuals() left them, and the objective may
  // turn them, and the rows that scale_rows() gives from then on, into
  // those of the sum of squares that models it at that point.
  virtual void at_point(double *e, int n) {
    (void)e;
    (void)n;
  }
};

struct fit_settings;
// Least squares, weighted when the settings have weights (n values >= 0),
// under their loss.
std::unique_ptr<objective> make_objective(const fit_settings &s, int n);
// A robust loss (not linear) of the settings over the residuals of least
// squares, weighted when they have weights (robust_loss.cpp).
std::unique_ptr<objective> make_robust_objective(const fit_settings &s, int n);

}  // namespace vrs

// ------------------------------------------------- the finite differences

namespace vrs {

// The columns of a fixed Jacobian pattern in groups that share no row: one
// evaluation of the model (two for central differences) steps every
// unknown of a group and gives all of its columns.
struct column_groups {
  heap_array<int> start;  // ngroups + 1 starts into cols
  heap_array<int> cols;   // the columns of each group, increasing
  int ngroups = 0;
};
// The groups of the first m columns of J, whose rows are below n.
void group_columns(const vrs_ccsm *J, int m, int n, column_groups *groups);

}  // namespace vrs

// Pattern discovery: J (released on entry) receives the rows that move
// when each unknown in turn is stepped, then a values array. Evaluates
// func at p (into hx) and at m perturbed points; p comes back unchanged.
// With bounds (lower and upper not null, m entries each) an unknown at its
// upper bound is stepped downwards, so that p stays within them.
// Returns the number of evaluations of func.
int vrs_discover_pattern(vrs_ccsm *J, int n, int m, int Jnnz, double *p, double *hx, vrs_func func,
                         void *user_data, double delta, const double *lower, const double *upper);
// The same from two points: p and a second point one to two steps away
// in every unknown (by uneven fractions, so that no two move in step). An
// entry whose derivative is zero at p by accident (a factor that starts
// at 0) moves at the second point, and the union keeps it. The steps are
// max(delta, 1e-4 |p|), within the bounds when there are any.
int vrs_discover_pattern_two_point(vrs_ccsm *J, int n, int m, double *p, double *hx, vrs_func func,
                                   void *user_data, double delta, const double *lower,
                                   const double *upper);

// Finite-difference set-up: takes the pattern from the caller's pattern
// function into J (unless it was discovered) and fills fd. fd->hxx
// belongs to the caller afterwards.
void vrs_setup_fdjac(const vrs_jacfuncs *jacfuncs, vrs_ccsm *J, double *p, int n, int m, int Jnnz,
                     double *hx, vrs_func func, void *user_data, double delta_opt, vrs_fdjac_data *fd);

// The finite-difference state of a fit with a choice of step rule: the
// drivers' record, and for VRS_FD_STEP_RELATIVE the magnitudes below which
// no step shrinks (m entries).
struct vrs_fd_state {
  vrs_fdjac_data base;
  int step_rule;
  const double *scale;
  // Bounds on the unknowns (m entries each), or null: a step that would
  // leave them is turned round or shortened.
  const double *lower = nullptr, *upper = nullptr;
  // The groups of the pattern, formed once for the fit; null: formed at
  // every call.
  const vrs::column_groups *groups = nullptr;
};

namespace vrs {
// The values of J by the differences of state: its step rule, its bounds,
// and its groups of columns when it has them.
void fd_jacobian(double *p, vrs_ccsm *J, int m, int n, vrs_fd_state *state);
}  // namespace vrs

// The step of the relative rule for unknown value v with magnitude scale:
// sqrt(eps) (forward) or cbrt(eps) (central) times max(|v|, scale), nudged
// so that v + h is exactly h away from v.
double vrs_relative_step(int forward, double v, double scale);

// ------------------------------------------------------ the units of a fit

namespace vrs {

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

// The settings of one fit, read from the drivers' opts[] or from a
// vrs_fit_options record (settings.cpp).
struct fit_settings {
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
  bool relative;                // eps1 and eps3 relative to their values at the start
  const double *weights;        // n row weights, or null
  int discovery;                // VRS_DISCOVERY_*
  bool drivers;                 // the drivers' messages and solver numbers
  int loss;                     // VRS_LOSS_*
  double loss_scale;            // > 0
  vrs_loss_func loss_func;      // VRS_LOSS_USER
  void *loss_data;
  bool fail_nonfinite_start;    // a sum of squares at the start that is not finite fails the fit
  double eps_cosine;            // > 0: the gradient rule also asks every cosine of J and e to be this small
  bool damping_follows;         // scaled damping: D follows the diagonal, clamped, rather than its largest
  bool geodesic;                // unbounded fits: geodesic acceleration of the steps
  int pcg_operator;             // VRS_PCG_*
  double pcg_forcing;           // 0: iterative steps solved in full
  const int *blocks;            // m block numbers for block elimination, or null
  int step;                     // VRS_STEP_*: how mu is found for each step
  int threads;                  // >= 1: the linear solver's threads
};

// The drivers' opts[] (null: the defaults).
fit_settings read_options(const double *opts);
// A vrs_fit_options record (null: the defaults). A setting outside its
// range gives its message in refusal (size bytes; empty when there is
// none) and the defaults.
fit_settings read_fit_options(const vrs_fit_options *fo, char *refusal, size_t size);
// Why the problem cannot be fitted with these settings, in the words of
// the drivers or of vorsel_fit, or null when it can. The text lives in
// buffer (size bytes).
const char *refusal(const problem &pr, const fit_settings &s, char *buffer, size_t size);

// The diagonal of J^T J over the free unknowns, reached through the
// positions of its entries in the values of the stored triangle.
struct diagonal_view {
  double *val;      // J^T J's values
  const int *pos;   // m positions; those of held unknowns are not read
  int first, end;   // the free unknowns: nconvars .. m - 1
  double &operator[](int i) const { return val[pos[i]]; }
  // The largest entry, at least DBL_MIN.
  double largest() const;
};

struct fit_state;

// The damping of the normal equations, J^T J + mu W: W = I or D. The
// value of mu and its updates (Nielsen's) are shared; what W is, how it
// follows the point and how the damping is reported differ by rule.
class damping_rule {
 public:
  virtual ~damping_rule() = default;

  // At each iteration's point, before its first try: the diagonal of the
  // undamped J^T J there.
  virtual void at_point(const diagonal_view &d) = 0;
  // The first damping, from tau.
  virtual double initial(const diagonal_view &d, double tau) const = 0;
  // d[i] += amount * W[i] over the free unknowns.
  virtual void add(const diagonal_view &d, double amount) const = 0;
  // sum over all m of s[i] (mu W[i] s[i] + g[i]): the reduction of the sum
  // of squares that the damped model predicts for the step s solved at mu
  // (held unknowns have s and g zero).
  virtual double damped_gain(const double *s, const double *g, int m) const = 0;
  // mu s^T W s, the damping's share of that reduction beside ||J s||^2.
  virtual double damping_share(const double *s, int m) const = 0;
  // The damping of the information vector; may take the damping back off
  // the diagonal.
  virtual double reported(const diagonal_view &d) const = 0;

  // W's entries (m, those of held unknowns 0), or null for W = I.
  virtual const double *weights() const = 0;

  // mu, and the updates of a try.
  double mu = 0.0;
  // Starts an iteration's tries: returns the first amount to add to the
  // diagonal (mu itself, onto the undamped J^T J).
  virtual double begin_tries();
  // Whether a step with actual reduction dF > 0 and predicted dL > 0 is
  // taken.
  virtual bool acceptable(double dF, double dL) const {
    (void)dF;
    (void)dL;
    return true;
  }
  // After an accepted step with actual reduction dF and predicted dL.
  virtual void accepted(double dF, double dL);
  // After a rejected try: raises mu and returns the amount to add to the
  // diagonal now.
  virtual double rejected();
  // The step of a try without bounds at p into f.st.Dp, J^T J + mu W
  // left on the diagonal: here mu raised by increment and one solve;
  // false when the system could not be solved.
  virtual bool solve_step(fit_state &f, const double *p, double increment);
  // The damped rule beneath a rule that searches for mu with exact solves
  // (a trust region), handed over; null for a rule that is damped itself.
  virtual std::unique_ptr<damping_rule> release_damped() { return nullptr; }

 private:
  double nu_ = 2.0;  // a double, not an int: 30 rejections double it past the int range
};

// The rule of VRS_DAMPING_IDENTITY or VRS_DAMPING_SCALED for m unknowns;
// follows: the scaled rule's D follows the diagonal at each point.
std::unique_ptr<damping_rule> make_damping_rule(int damping, int m, bool follows);
// The same weights with mu chosen for a trust region at each try
// (trust_region.cpp).
std::unique_ptr<damping_rule> make_trust_region(std::unique_ptr<damping_rule> weights, int m);

// All storage of one fit. Records start released (counts -1, null
// pointers), so releasing whatever exists is always safe.
struct fit_storage {
  heap_array<double> e, JtE, Dp, pDp;
  heap_array<double> hx;        // the model values kept beside e, for the differences
  heap_array<double> fd_scale;  // magnitudes for the relative steps
  heap_array<int> diag;         // positions of the diagonal in J^T J's values
  heap_array<double> lower, upper;         // the box, -Inf and Inf where unbounded
  heap_array<char> active;                 // on a bound with the gradient pointing out
  heap_array<char> held, newly_held;       // held on a bound for the current step
  heap_array<double> JtJ_saved, JtE_saved; // this iteration's undamped normal equations
  heap_array<double> Js;                   // J times the step
  // Geodesic acceleration: e at the iteration's point, the residuals at the
  // probe point and then their second directional derivative (n each),
  // and the acceleration (m).
  heap_array<double> geo_e, geo_r, geo_a;
  // Steps through J (jacobian_steps.cpp): the diagonal of J^T J over the
  // free unknowns, and the same with the damping added
  heap_array<double> column_sq, jacobian_diagonal;
  record_owner<vrs_ccsm> Jccs, JtJ;
  record_owner<vrs_crsm> Jcrs;
  vrs_quads quads = {nullptr, nullptr, nullptr, nullptr};
  vrs_dense_blocks blocks = {0, nullptr, nullptr};
  std::unique_ptr<objective> cost;  // the residuals and their cost
  std::unique_ptr<linear_solver> solver;
  std::unique_ptr<damping_rule> damping;
  vrs_fd_state fd = {{0.0, nullptr, nullptr, nullptr, 0, 0, nullptr}, VRS_FD_STEP_FLOOR, nullptr};
  column_groups groups;

  fit_storage() = default;
  fit_storage(const fit_storage &) = delete;
  fit_storage &operator=(const fit_storage &) = delete;
  ~fit_storage();
};

// The state of one fit between the steps of the iteration.
struct fit_state {
  fit_storage st;
  bool crs = false;  // J is st.Jcrs.rec, else st.Jccs.rec
  int m = 0, n = 0, nconvars = 0, nfree = 0;
  vrs_func func = nullptr;
  const double *x = nullptr;
  void *user_data = nullptr;
  vrs_jacfuncs *jacfuncs = nullptr;
  int Jnnz = 0;  // the entries the Jacobian function fills
  int nquads = 0;
  int nwords[4] = {0, 0, 0, 0};
  stored_triangle triangle = stored_triangle::lower;  // the linear solver's choice
  // The model values: st.hx, or, when nothing reads them once e is formed
  // (no finite differences), e itself, which error_l2 forms in place.
  double *hx = nullptr;
  bool bounded = false;      // the box and its work arrays in st exist
  bool differences = false;  // J from finite differences over st.fd
  bool jacobian_steps = false;  // the solver takes J and the diagonal, J^T J is not formed
  // The trust region gave way to its damped rule: the solver's steps come from conjugate gradients.
  bool damped_for_iterative_steps = false;
  // The gradient rule holds at this iteration's point, and eps_gain asks
  // the steps solved there whether the sum of squares is near its minimum.
  bool small_gradient = false;
  // The reduction predicted for the velocity of an accelerated step, which
  // judges it (the damped formula holds for a solved step only); NaN when
  // the step is not accelerated.
  double accelerated_gain = 0.0;
  // The thresholds of the gradient and error rules, relative ones scaled.
  double eps1 = 0.0, eps3 = 0.0;

  double e_L2 = 0.0, init_e_L2 = 0.0, Dp_L2 = DBL_MAX, gmax = 0.0, pL2 = 0.0;
  int nfev = 0, njev = 0, nlss = 0, accepted = 0;
};

// Why and when a fit stopped.
struct stop {
  vrs_reason reason;
  int iterations;
};

// jacobian_pattern.cpp: stops with an error unless J (a Jacobian
// function's output, room entries at most) is a valid pattern; major
// names its compressed dimension in the message ("column" or "row").
void check_jacobian_pattern(const compressed_view &J, int room, const char *major);

// normal_equations.cpp
void eval_jacobian(fit_state &f, double *p);
void form_normal_equations(fit_state &f, bool first);
void locate_diagonal(fit_state &f);
// The error of a free unknown (0-based among the free ones) whose column of
// J, and so of J^T J, has no entry.
[[noreturn]] void empty_column_error(const fit_state &f, int free_index);
diagonal_view diagonal(fit_state &f);
bool solve_system(fit_state &f, const double *rhs, double *step);
double squared_norm(const double *v, int m);
// Jv = J v over the free unknowns (v: m entries, Jv: n).
void jacobian_times(const fit_state &f, const double *v, double *Jv);
// ||e||^2 - ||e - J s||^2 for the step s = Dp, by the linear model.
double predicted_reduction(fit_state &f);
// Whether every free column of J is all but orthogonal to the residuals
// whose J^T e is g: a start at which no step could lower the sum of squares
// is a minimum then, rather than a wrong Jacobian.
bool stationary(const fit_state &f, const double *g);
// The largest cosine between e and a free column of J, |g[j]| / (||J_j||
// ||e||) for J^T e = g: no scaling of the unknowns or of the data changes
// it. 0 when e is 0; HUGE_VAL when one is not finite (a column of zeros
// gives 0 / 0). movable_only leaves out the columns of zeros (an unknown
// that nothing depends on at this point) and those of unknowns on a bound
// with the gradient pointing out, which no step can move.
double largest_cosine(const fit_state &f, const double *g, bool movable_only);

// jacobian_steps.cpp: for a solver that takes J rather than J^T J
// Whether the solver takes the steps from J (asked once, J evaluated).
bool choose_jacobian_steps(fit_state &f);
// The diagonal of J^T J and J^T e over the free unknowns.
void form_jacobian_model(fit_state &f);
void locate_jacobian_diagonal(fit_state &f);
bool solve_through_jacobian(fit_state &f, const double *rhs, double *step);

// box.cpp
void set_up_box(fit_state &f, const fit_settings &s, const double *p);
void find_active(fit_state &f, const double *p);
void save_normal_equations(fit_state &f);
struct bounded_try {
  bool solved;
  bool cut;           // the projection changed the step
  bool held_inwards;  // an unknown with the gradient pointing inwards was held
  double solved_L2;   // ||Dp||^2 of the first solve, for the singularity test
};
// One damped step within the box at the damping's mu: Dp and pDp = p + Dp.
bounded_try bounded_step(fit_state &f, const double *p);

// iteration.cpp
stop iterate(fit_state &f, double *p, int itmax, const fit_settings &s);
// The summary of a finished fit (the damping taken back off J^T J).
void summarise(fit_state &f, stop why, int itmax, const fit_settings &s, int fd_evaluations,
               vrs_fit_summary *summary);

}  // namespace vrs

#endif
