// The iteration of a fit: at each point the linear model, then damped
// tries until one is accepted or a stopping rule holds; and the verdict
// on the point where it stopped.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

// A step beyond (eps2 + ||p||^2) / this is taken for a singular system.
const double singular_scale = 1E-24;

// What became of one damped try.
enum class try_result { accepted, rejected, stopped };

try_result stop_with(vrs::stop *why, vrs_reason reason, int iterations) {
  *why = {reason, iterations};
  return try_result::stopped;
}

// The reduction of the sum of squares that the model predicts for Dp at
// the damping mu (for a bounded step, and for one that a solver only
// approximated, that of the linear model itself).
double predicted_gain(vrs::fit_state &f) {
  if (f.bounded) return vrs::predicted_reduction(f);
  if (!std::isnan(f.accelerated_gain)) return f.accelerated_gain;
  if (f.st.solver->approximate_steps()) return vrs::predicted_reduction(f);
  return f.st.damping->damped_gain(f.st.Dp.get(), f.st.JtE.get(), f.m);
}

// Judges a solved step Dp (solved_L2: ||Dp||^2 before any projection;
// cut: the box shortened it or held an unknown with the gradient pointing
// inwards): a stopping rule, or the model at p + Dp; an accepted step
// moves p there and shrinks the damping.
try_result judge_step(vrs::fit_state &f, double *p, int k, int itmax, const vrs::fit_settings &o,
                      double solved_L2, bool cut, vrs::stop *why) {
  vrs::fit_storage &st = f.st;
  const double *Dp = st.Dp.get(), *pDp = st.pDp.get();
  const double Dp_L2 = vrs::squared_norm(Dp, f.m);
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
  // predicted reduction anywhere, minimum or not
  // (mu Dp^T D Dp at most ||J Dp||^2). The damping's share is summed only
  // for the rare step that predicts so little.
  const double rounding = std::sqrt(static_cast<double>(f.n)) * DBL_EPSILON;
  if (o.eps_gain > VRS_GAIN_UNCHECKED && !cut && std::fabs(dL) <= rounding * f.e_L2 &&
      3.0 * st.damping->damping_share(Dp, f.m) <= dL)
    return stop_with(why, VRS_UNRESOLVED_GAIN, k);
  // A step cut short by the box to almost nothing, or one that holds an
  // unknown whose gradient points into the box, is no sign of
  // convergence: more damping turns it toward the projected gradient.
  if (Dp_L2 <= o.eps2_sq * f.pL2 && !cut) return stop_with(why, VRS_SMALL_DP, k + 1);
  if (solved_L2 >= (o.eps2 + f.pL2) / singular_scale) return stop_with(why, VRS_SINGULAR, k + 1);
  vrs_eval_func(f.func, pDp, f.hx, f.m, f.n, f.user_data);
  ++f.nfev;
  const double trial_L2 = st.cost->residuals(st.e.get(), f.x, f.hx, f.n);
  // A model undefined at the trial point: a step too long, if the caller
  // lets the damping shorten it.
  const bool undefined = !std::isfinite(trial_L2);
  if (undefined && !o.reject_nonfinite) return stop_with(why, VRS_INVALID_VALUES, k + 1);
  double dF = f.e_L2 - trial_L2;
  if (cut && Dp_L2 <= o.eps2_sq * f.pL2) dF = 0.0;
  if (undefined || !(dL > 0.0) || !(dF > 0.0) || !st.damping->acceptable(dF, dL)) return try_result::rejected;
  st.damping->accepted(dF, dL);
  ++f.accepted;
  std::memcpy(p, pDp, static_cast<size_t>(f.m) * sizeof(double));
  f.e_L2 = trial_L2;
  if (k + 1 == itmax) return stop_with(why, VRS_MAX_ITER, itmax);
  return try_result::accepted;
}

// The probe of the second directional derivative is this fraction of
// the velocity; an acceleration longer than this share of the velocity
// (2 ||a|| / ||v|| in the damping's norm) means the model bends too much
// for the step.
const double geodesic_probe = 0.1;
const double geodesic_limit = 0.75;

// J^T w over the free unknowns into g (m entries; held ones stay as they are).
void jacobian_transpose_times(const vrs::fit_state &f, const double *w, double *g) {
  for (int j = f.nconvars; j < f.m; ++j) g[j] = 0.0;
  if (f.crs) {
    const vrs_crsm &J = f.st.Jcrs.rec;
    for (int r = 0; r < f.n; ++r)
      for (int q = J.rowptr[r]; q < J.rowptr[r + 1]; ++q) g[J.colidx[q]] += J.val[q] * w[r];
  } else {
    const vrs_ccsm &J = f.st.Jccs.rec;
    for (int j = f.nconvars; j < f.m; ++j)
      for (int q = J.colptr[j]; q < J.colptr[j + 1]; ++q) g[j] += J.val[q] * w[J.rowidx[q]];
  }
}

// Geodesic acceleration of the velocity v = Dp just solved: the residuals'
// second derivative along v from one probe, a = -(J^T J + mu D)^-1 J^T r_vv
// with the factor at hand, and Dp = v + a / 2 unless a is too long. The
// velocity's predicted reduction judges the step. A probe with non-finite
// values leaves v as it is.
void accelerate(vrs::fit_state &f, const double *p) {
  vrs::fit_storage &st = f.st;
  double *v = st.Dp.get(), *probe = st.pDp.get(), *a = st.geo_a.get();
  double *r = st.geo_r.get(), *Jv = st.Js.get();
  const double *e = st.geo_e.get();
  f.accelerated_gain = st.damping->damped_gain(v, st.JtE.get(), f.m);
  for (int i = 0; i < f.m; ++i) probe[i] = p[i] + geodesic_probe * v[i];
  vrs_eval_func(f.func, probe, r, f.m, f.n, f.user_data);
  ++f.nfev;
  if (!std::isfinite(st.cost->residuals(r, f.x, r, f.n))) return;
  vrs::jacobian_times(f, v, Jv);
  const double h = geodesic_probe;
  // r = -e: (r(p + h v) - r(p)) / h - J v, twice over h
  for (int i = 0; i < f.n; ++i) r[i] = 2.0 / h * ((e[i] - r[i]) / h - Jv[i]);
  jacobian_transpose_times(f, r, a);
  // the right-hand side moves to r, which is no longer needed (m <= n)
  for (int j = f.nconvars; j < f.m; ++j) r[j - f.nconvars] = -a[j];
  st.solver->solve_factored(r, 1, a + f.nconvars);
  // in the damping's norm, which the units of the unknowns do not change
  // under scaled damping
  const double ratio = 2.0 * std::sqrt(st.damping->damping_share(a, f.m) / st.damping->damping_share(v, f.m));
  // Near the minimum the probe's rounding (some eps ||e|| / h^2) swamps a
  // shrinking v, so that rejecting would damp the fit to a standstill:
  // the velocity alone is the step then.
  if (ratio <= geodesic_limit)
    for (int j = f.nconvars; j < f.m; ++j) v[j] += 0.5 * a[j];
}

// One try at the damping's mu (raised by increment since the last try of
// an unbounded step): the step, then its judgement.
try_result try_step(vrs::fit_state &f, double *p, int k, int itmax, const vrs::fit_settings &o, double increment,
                    vrs::stop *why) {
  vrs::fit_storage &st = f.st;
  if (f.bounded) {
    const vrs::bounded_try box = vrs::bounded_step(f, p);
    if (!std::isfinite(box.solved_L2)) return stop_with(why, VRS_SINGULAR, k + 1);
    if (!box.solved) return try_result::rejected;
    return judge_step(f, p, k, itmax, o, box.solved_L2, box.cut || box.held_inwards, why);
  }
  double *Dp = st.Dp.get(), *pDp = st.pDp.get();
  if (!st.damping->solve_step(f, p, increment)) return try_result::rejected;
  if (st.geo_a != nullptr) accelerate(f, p);
  for (int i = 0; i < f.m; ++i) pDp[i] = p[i] + Dp[i];
  return judge_step(f, p, k, itmax, o, 0.0, false, why);
}

// Damped solves at the current p until a step is accepted (returns false)
// or a stopping rule holds (returns true).
bool try_steps(vrs::fit_state &f, double *p, int k, int itmax, const vrs::fit_settings &o, vrs::stop *why) {
  vrs::damping_rule &damping = *f.st.damping;
  double increment = damping.begin_tries();
  for (int tries = 1;; ++tries) {
    const try_result result = try_step(f, p, k, itmax, o, increment, why);
    if (result != try_result::rejected) return result == try_result::stopped;
    increment = damping.rejected();
    // a bounded try, or one in a trust region, may take several solves
    if (tries >= VRS_MAX_TRIES) {
      // with a small gradient, no step lowering the sum of squares is the
      // minimum that the gradient rule looks for
      *why = f.small_gradient ? vrs::stop{VRS_SMALL_GRADIENT, k} : vrs::stop{VRS_NO_REDUCTION, k + 1};
      return true;
    }
  }
}

// The largest |J^T e| over the free unknowns (those on a bound with the
// gradient pointing out left aside), or the first non-finite entry.
double largest_gradient(const vrs::fit_state &f, bool *finite) {
  const double *g = f.st.JtE.get();
  double gmax = 0.0;
  *finite = true;
  for (int i = f.nconvars; i < f.m; ++i) {
    double a = std::fabs(g[i]);
    // A NaN compares false with everything: without this test a Jacobian
    // full of NaN would pass the gradient test as converged.
    if (!(a <= DBL_MAX)) {
      if (*finite) gmax = a;
      *finite = false;
    } else if (*finite && a > gmax && !(f.bounded && f.st.active[i])) {
      gmax = a;
    }
  }
  return gmax;
}

// The scale of a relative gradient rule: the largest |J^T e| over all free
// unknowns at the start, or 0 when it is not finite (the fit then stops on
// its non-finite J^T e).
double gradient_scale(const vrs::fit_state &f) {
  const double *g = f.st.JtE.get();
  double largest = 0.0;
  for (int i = f.nconvars; i < f.m; ++i) {
    double a = std::fabs(g[i]);
    if (!(a <= DBL_MAX)) return 0.0;
    if (a > largest) largest = a;
  }
  return largest;
}

// The search for mu of a trust region measures the step of each trial
// value, which a solver that stops its iterations early gets wrong: on a
// problem with one dense row solved by conjugate gradients its trials
// missed the region by far, and the fit took ten times the solves and
// stopped short of the minimum. Solved in full, the same steps cost a
// hundred times the damped rule's time there: the search starts from the
// undamped system, the worst conditioned. Conjugate-gradient steps take
// the damped rule, decided once the solver has seen the first pattern
// (the automatic choice picks its solver there).
void use_damped_rule_for_iterative_steps(vrs::fit_state &f) {
  if (!f.st.solver->iterates()) return;
  std::unique_ptr<vrs::damping_rule> damped = f.st.damping->release_damped();
  if (damped == nullptr) return;
  f.st.damping = std::move(damped);
  f.damped_for_iterative_steps = true;
}

}  // namespace

vrs::stop vrs::iterate(fit_state &f, double *p, int itmax, const fit_settings &o) {
  fit_storage &st = f.st;
  for (int k = 0;; ++k) {
    vrs::check_interrupt();
    if (f.e_L2 <= f.eps3) return {VRS_SMALL_ERROR, k};
    f.njev = k + 1;
    st.cost->at_point(st.e.get(), f.n);
    eval_jacobian(f, p);
    form_normal_equations(f, k == 0);
    if (k == 0 && o.relative) f.eps1 = o.eps1 * gradient_scale(f);

    if (f.bounded) find_active(f, p);
    bool finite = true;
    f.gmax = largest_gradient(f, &finite);
    f.pL2 = squared_norm(p + f.nconvars, f.nfree);
    if (!finite) return {VRS_INVALID_JACOBIAN, k};
    f.small_gradient = f.gmax <= f.eps1;
    // A gradient small against its start may still be far from zero against
    // the residuals and the columns of J at this point (a start whose
    // curvature dwarfs that near the solution): the cosines decide then.
    if (f.small_gradient && o.eps_cosine > 0.0)
      f.small_gradient = largest_cosine(f, st.JtE.get(), true) <= o.eps_cosine;
    // With no more residuals than free unknowns the minimum is a zero sum
    // of squares, which every step predicts to remove in full, and no
    // sigma comes from it: there the gradient alone decides.
    const bool ask_gain = o.eps_gain > VRS_GAIN_UNCHECKED && f.n > f.nfree;
    if (f.small_gradient && !ask_gain) {
      f.Dp_L2 = 0.0;
      return {VRS_SMALL_GRADIENT, k};
    }
    if (k == 0) locate_diagonal(f);
    if (k == 0) use_damped_rule_for_iterative_steps(f);
    st.damping->at_point(diagonal(f));
    if (k == 0) st.damping->mu = st.damping->initial(diagonal(f), o.tau);
    if (f.bounded) save_normal_equations(f);
    if (st.geo_e != nullptr) std::memcpy(st.geo_e.get(), st.e.get(), static_cast<size_t>(f.n) * sizeof(double));
    stop why;
    if (try_steps(f, p, k, itmax, o, &why)) return why;
  }
}

const char *vrs::reason_text(int reason, bool relative) {
  switch (reason) {
    case VRS_SMALL_GRADIENT:
      return relative ? "the gradient is small (largest |J^T e| <= eps1 times its value at the start)"
                      : "the gradient is small (largest |J^T e| <= eps1)";
    case VRS_SMALL_DP: return "the relative step is small (||dp||^2 <= eps2^2 ||p||^2)";
    case VRS_MAX_ITER: return "the iteration limit (maxiter) was reached";
    case VRS_SINGULAR: return "the normal equations are singular (the step grew too large)";
    case VRS_NO_REDUCTION: return "no step lowered the sum of squares in %d tries with growing damping";
    case VRS_SMALL_ERROR:
      return relative ? "the sum of squares is small (<= eps3 times its value at the start)"
                      : "the sum of squares is small (<= eps3)";
    case VRS_INVALID_VALUES: return "the model gave non-finite values at a trial point";
    case VRS_INVALID_JACOBIAN: return "J^T e is not finite: the Jacobian holds NaN or values too large for double precision";
    case VRS_UNRESOLVED_GAIN: return "no step can lower the sum of squares beyond its rounding error (eps_gain)";
    default: return "unknown stopping rule";
  }
}

namespace {

const char *const stalled_text =
    "no step reduced the sum of squares: the damping grew until the step was negligible (is the Jacobian right?)";
const char *const started_at_minimum_text =
    "the start is a minimum already: no step could lower the sum of squares (every column of J is orthogonal to "
    "the residuals within 1e-6)";

const char *const overflow_text =
    "the sum of squares at the start is not finite: the residuals or the weights are too large for double "
    "precision (rescale the data)";

// The verdict on the point where the fit stopped. A small relative step
// also comes when the damping grew until the step vanished: unless some
// step lowered the sum of squares that is a failure, not a solution, or
// the start was a minimum already (a refit from its own estimates).
void verdict(vrs::fit_state &f, int reason, bool relative, vrs_fit_summary *summary) {
  const char *text = vrs::reason_text(reason, relative);
  int status = VRS_STATUS_CONVERGED;
  switch (reason) {
    case VRS_SMALL_DP:
      if (!(f.e_L2 < f.init_e_L2)) {
        const double *g = f.bounded && f.st.JtE_saved != nullptr ? f.st.JtE_saved.get() : f.st.JtE.get();
        const bool minimum = vrs::stationary(f, g);
        text = minimum ? started_at_minimum_text : stalled_text;
        if (!minimum) status = VRS_STATUS_NOT_CONVERGED;
      }
      break;
    case VRS_MAX_ITER:
    case VRS_NO_REDUCTION: status = VRS_STATUS_NOT_CONVERGED; break;
    case VRS_INVALID_VALUES:
      if (!std::isfinite(f.init_e_L2)) text = overflow_text;
      status = VRS_STATUS_FAILED;
      break;
    case VRS_SINGULAR:
    case VRS_INVALID_JACOBIAN: status = VRS_STATUS_FAILED; break;
    default: break;
  }
  summary->status = status;
  std::snprintf(summary->message, sizeof summary->message, text, VRS_MAX_TRIES);
}

}  // namespace

void vrs::summarise(fit_state &f, stop why, int itmax, const fit_settings &s, int fd_evaluations,
                    vrs_fit_summary *summary) {
  if (why.iterations >= itmax) why.reason = VRS_MAX_ITER;
  summary->reason = why.reason;
  summary->iterations = why.iterations;
  summary->fn_evaluations = f.nfev + fd_evaluations;
  summary->jac_evaluations = f.njev;
  summary->solves = f.nlss;
  summary->accepted_steps = f.accepted;
  summary->ss_start = f.init_e_L2;
  summary->ss_final = f.e_L2;
  summary->gradient_max = f.gmax;
  summary->step_sq = f.Dp_L2;
  summary->damping = why.iterations > 0 ? f.st.damping->reported(diagonal(f)) : 0.0;
  verdict(f, why.reason, s.relative, summary);
}
