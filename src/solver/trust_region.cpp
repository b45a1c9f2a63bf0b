// A trust region around each point: mu is chosen at every try so that the
// step, measured in the damping's weights, is as long as the region (More,
// "The Levenberg-Marquardt algorithm: implementation and theory", 1978),
// and the region follows the agreement between the reduction of the sum of
// squares and the one the linear model predicts. Where the Gauss-Newton
// step fits in the region it is taken undamped. A damping that is only
// raised after failures and lowered after successes cannot do that: the
// first mu damps a direction whatever its curvature (the smooth modes of a
// discretised field, say, whose curvature is far below the diagonal of
// J^T J), and in a curved valley it creeps for want of a length to keep.
#include <cfloat>
#include <cmath>
#include <memory>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

// The first step is Gauss-Newton's whatever its length, taken when the
// sum of squares falls by at least this share of the predicted reduction
// (a start whose linear model holds that well is in the solution's
// valley); otherwise the region becomes the weighted length of the start,
// or 1 for a start at 0. A region 100 times longer (More's) sent the
// NIST problem MGH09 from its first start into a valley far from the
// solution; one 10 times longer, MGH10 too (over 1,000 iterations).
const double probe_agreement = 0.25;
const double initial_region_factor = 1.0;
// The Gauss-Newton step is solved at a damping rather than at 0, so that
// a Jacobian of deficient rank still gives a positive definite system (its
// step is then too long for the region and never taken). It starts here
// and falls by gauss_newton_shrink after each accepted Gauss-Newton step,
// as the Levenberg-Marquardt damping falls: J^T J of a discretised
// boundary value problem has eigenvalues 1e-16 of its diagonal, which a
// fixed damping of 1e-13 held to thousands of slow steps.
const double gauss_newton_start = 1e3 * DBL_EPSILON;
const double gauss_newton_shrink = 3.0;
// It shrinks only while each Gauss-Newton step is at least this share of
// the one before: steps that fall faster converge with the damping they
// have, and less of it only courts a J^T J + mu D that is not numerically
// positive definite (a bundle adjustment's J^T J is singular along the
// scene's free motion: its last Gauss-Newton solve failed at 9e-16).
const double converging_share = 0.1;
// A step whose length is within this share of the region's is on its
// boundary; a Gauss-Newton step up to 1 + this share long fits.
const double boundary_share = 0.1;
// Trial values of mu at one try, at most (each one a factorization).
const int max_mu_trials = 10;
// An accepted step whose actual reduction is below this share of the
// predicted one shrinks the region, to poor_shrink of the shorter of the
// region and ten steps; above good_agreement it may grow. More's 0.25 and
// 0.5 cut the region after steps that did lower the sum of squares well
// enough to keep going: in the curved valleys of the NIST problems (MGH10,
// MGH17) the fit then crept at a quarter of the useful length.
const double poor_agreement = 0.05;
const double poor_shrink = 0.6;
const double good_agreement = 0.75;
// Rejections at one point that halve the region (fewer cost the NIST
// problems iterations); after them each cuts it twice as much as the one
// before.
const int patient_rejections = 10;
// With no Newton estimate of mu, a first trial at this share of its
// upper bound.
const double blind_share = 1e-3;
// At a new point the first trial is this share of the last search's mu
// relative to its bound: below the mu sought, so that its step is longer
// than the region and More's Newton iteration approaches from that side
// (one more trial, mostly). Starting at the last share itself (1) cut the
// solves of the penalty problem of the tests further but took the NIST
// fits from 998 to 1,202 iterations: its steps end short of the region as
// often as beyond it, and in curved valleys the short ones add up.
const double warm_share = 0.4;
// A point whose Gauss-Newton step was more than this many times longer
// than the step taken leaves out the next point's Gauss-Newton solve (a
// factorization that would only bound mu from below), but not two points
// in a row. Leaving it out at every such point after the first (with 4 or
// 20 here) saved more solves on the penalty problem but took the NIST fits
// to 1,500 iterations: a Gauss-Newton step that came to fit went unseen.
const double far_gauss_newton = 20.0;

class trust_region final : public vrs::damping_rule {
 public:
  trust_region(std::unique_ptr<vrs::damping_rule> weights, int m)
      : w_(std::move(weights)), q_(vrs::obtain<double>(m, "trust_region")), wq_(vrs::obtain<double>(m, "trust_region")) {}

  void at_point(const vrs::diagonal_view &d) override {
    w_->at_point(d);
    on_diagonal_ = 0.0;
    rejected_at_hand_ = false;
    gauss_newton_ = std::nan("");
  }

  double initial(const vrs::diagonal_view &, double) const override { return 0.0; }

  void add(const vrs::diagonal_view &d, double amount) const override { w_->add(d, amount); }

  double damped_gain(const double *s, const double *g, int m) const override {
    const double *W = weights();
    double dL = 0.0;
    for (int i = 0; i < m; ++i) dL += s[i] * (mu * (W != nullptr ? W[i] : 1.0) * s[i] + g[i]);
    return dL;
  }

  double damping_share(const double *s, int m) const override { return mu * weighted_sq(s, 0, m); }

  double reported(const vrs::diagonal_view &d) const override {
    w_->mu = on_diagonal_;
    return w_->reported(d);
  }

  const double *weights() const override { return w_->weights(); }

  double begin_tries() override {
    cut_ = 2.0;
    rejections_ = 0;
    return 0.0;
  }

  bool acceptable(double dF, double dL) const override {
    return !probing_ || dF >= probe_agreement * dL;
  }

  // More's update of the region, without his interpolation of the
  // directional derivative: the region shrinks where the model was poor,
  // and doubles past the step where it was good or where the step was
  // Gauss-Newton's.
  void accepted(double dF, double dL) override {
    const double agreement = dF / dL;
    const bool gauss_newton = mu == gauss_newton_mu_;
    // (every other point at most: one left out is not finite)
    skip_gauss_newton_ = !gauss_newton && !probing_ && std::isfinite(gauss_newton_) &&
                         gauss_newton_ > far_gauss_newton * step_length_;
    if (gauss_newton) {
      if (!(step_length_ < converging_share * last_gauss_newton_)) gauss_newton_mu_ /= gauss_newton_shrink;
      last_gauss_newton_ = step_length_;
    }
    if (probing_) {
      probing_ = false;
      region_ = 2.0 * step_length_;
      first_step_ = false;
      return;
    }
    if (first_step_) region_ = std::fmin(region_, step_length_);
    first_step_ = false;
    if (agreement <= poor_agreement) {
      region_ = poor_shrink * std::fmin(region_, 10.0 * step_length_);
    } else if (gauss_newton || agreement >= good_agreement) {
      region_ = 2.0 * step_length_;
    }
  }

  // The next try is shorter than the rejected step, whatever the region,
  // by 2 for the first few at one point and then by 4, 8, 16, ..., as the
  // Levenberg-Marquardt damping grows: a Jacobian that points uphill then
  // ends in a step too small to matter, which the verdict examines, rather
  // than in tries that ran out.
  double rejected() override {
    rejected_at_hand_ = !probing_;
    if (probing_) {
      probing_ = false;
      region_ = start_region_;
      return 0.0;
    }
    region_ = std::fmin(region_, step_length_) / cut_;
    if (++rejections_ >= patient_rejections) cut_ *= 2.0;
    return 0.0;
  }

  bool solve_step(vrs::fit_state &f, const double *p, double) override;

  std::unique_ptr<vrs::damping_rule> release_damped() override { return std::move(w_); }

 private:
  // sum W[i] v[i]^2 over i in [first, end)
  double weighted_sq(const double *v, int first, int end) const {
    const double *W = weights();
    double sum = 0.0;
    for (int i = first; i < end; ++i) sum += (W != nullptr ? W[i] : 1.0) * v[i] * v[i];
    return sum;
  }
  // Solves at damping amount (from the undamped diagonal).
  bool solve_at(vrs::fit_state &f, double amount) {
    w_->add(vrs::diagonal(f), amount - on_diagonal_);
    on_diagonal_ = amount;
    mu = amount;
    return vrs::solve_system(f, f.st.JtE.get() + f.nconvars, f.st.Dp.get() + f.nconvars);
  }
  // (W s)^T (J^T J + mu W)^-1 (W s) with the factor at hand, or NaN
  // without one.
  double curvature_along(vrs::fit_state &f) {
    const double *W = weights(), *s = f.st.Dp.get();
    if (!f.st.solver->has_factor()) return std::nan("");
    for (int i = f.nconvars; i < f.m; ++i) q_[i - f.nconvars] = (W != nullptr ? W[i] : 1.0) * s[i];
    f.st.solver->solve_factored(q_.get(), 1, wq_.get());
    double sum = 0.0;
    for (int i = 0; i < f.nfree; ++i) sum += q_[i] * wq_[i];
    return sum;
  }

  // More's Newton step for mu, from a step of the given length solved at
  // mu with curvature_along() c, toward the region's length
  static double newton_mu(double mu, double length, double c, double region) {
    return mu + (length - region) * length * length / (region * c);
  }

  std::unique_ptr<vrs::damping_rule> w_;
  vrs::heap_array<double> q_, wq_;
  double region_ = 0.0;         // 0: not set before the first step
  double step_length_ = 0.0;    // the weighted length of the last solved step
  double on_diagonal_ = 0.0;    // the damping on the diagonal now
  double gauss_newton_ = 0.0;   // the Gauss-Newton step's length at this point, NaN: not yet solved
  double gn_curvature_ = 0.0;   // curvature_along() of that step over its squared length
  double gauss_newton_mu_ = gauss_newton_start;  // the damping of the Gauss-Newton step
  double cut_ = 2.0;             // of the region at the next rejection
  int rejections_ = 0;           // at this point
  double searched_share_ = 0.0;    // the last search's last mu over its upper bound, 0: none yet
  bool skip_gauss_newton_ = false; // at the next point, whose Gauss-Newton step is likely as far out
  bool gn_failed_ = false;         // the Gauss-Newton system at this point was not positive definite
  double last_gauss_newton_ = HUGE_VAL;  // the length of the last accepted Gauss-Newton step
  bool rejected_at_hand_ = false;  // the last try's step and factor are those of a rejected step
  bool first_step_ = true;
  bool probing_ = false;
  double start_region_ = 0.0;
};

bool trust_region::solve_step(vrs::fit_state &f, const double *p, double) {
  const double *W = weights(), *g = f.st.JtE.get(), *s = f.st.Dp.get();
  if (region_ <= 0.0) {
    const double start = std::sqrt(weighted_sq(p, f.nconvars, f.m));
    start_region_ = start > 0.0 && std::isfinite(start) ? initial_region_factor * start : initial_region_factor;
    region_ = HUGE_VAL;
    probing_ = true;
  }
  const double region = region_;
  const bool at_hand = rejected_at_hand_;
  rejected_at_hand_ = false;
  if (std::isnan(gauss_newton_) && skip_gauss_newton_) {
    gauss_newton_ = HUGE_VAL;
    gn_curvature_ = std::nan("");
    gn_failed_ = false;
  } else if (std::isnan(gauss_newton_)) {
    gauss_newton_ = HUGE_VAL;
    gn_failed_ = false;
    bool solved = solve_at(f, gauss_newton_mu_);
    // not positive definite at a damping that has shrunk: once more at its
    // start, rather than trial values of mu as small as the gradient
    // (near a minimum) that fail in turn
    if (!solved && gauss_newton_mu_ < gauss_newton_start) {
      gauss_newton_mu_ = gauss_newton_start;
      solved = solve_at(f, gauss_newton_mu_);
    }
    if (solved) {
      const double length = std::sqrt(weighted_sq(s, f.nconvars, f.m));
      if (std::isfinite(length)) gauss_newton_ = length;
      // A Gauss-Newton step that predicts a reduction within the rounding
      // error of the sum of squares ends the fit (the loop's test of an
      // unresolved gain) wherever the region is: a search for mu there
      // only costs factorizations.
      const double rounding = std::sqrt(static_cast<double>(f.n)) * DBL_EPSILON * f.e_L2;
      if (gauss_newton_ <= (1.0 + boundary_share) * region || std::fabs(damped_gain(s, g, f.m)) <= rounding) {
        step_length_ = gauss_newton_;
        return true;
      }
      // the factor at hand is the Gauss-Newton step's: its curvature bounds
      // mu from below for every region at this point
      const double c = curvature_along(f);
      gn_curvature_ = length > 0.0 ? c / (length * length) : std::nan("");
    } else {
      // not positive definite at so small a damping: back to its start
      gauss_newton_mu_ = gauss_newton_start;
      gn_failed_ = true;
    }
  } else if (gauss_newton_ <= (1.0 + boundary_share) * region) {
    step_length_ = gauss_newton_;
    return solve_at(f, gauss_newton_mu_);
  }
  if (f.nfree == 0) return solve_at(f, gauss_newton_mu_);
  // mu lies between lower and upper: lower from the Newton step at mu = 0,
  // upper where the steepest descent alone would reach the boundary
  double scaled_gradient = 0.0;
  for (int i = f.nconvars; i < f.m; ++i) scaled_gradient += g[i] * g[i] / (W != nullptr ? W[i] : 1.0);
  scaled_gradient = std::sqrt(scaled_gradient);
  double upper = scaled_gradient / region;
  // a Gauss-Newton step that could not be solved: nothing below its damping is positive definite
  double lower = gn_failed_ ? gauss_newton_mu_ : 0.0;
  if (std::isfinite(gauss_newton_) && gn_curvature_ > 0.0)
    lower = (gauss_newton_ - region) / (region * gn_curvature_);
  const double upper_start = upper;
  // At a new point the last search's mu as a share of its upper bound,
  // which follows the fit's regime (steepest-descent-like steps near the
  // bound, Gauss-Newton-like ones far below it) better than mu itself;
  // after a rejection the rejected mu, a bound from below.
  const double guess = rejections_ == 0 && searched_share_ > 0.0 ? warm_share * searched_share_ * upper : mu;
  double trial = std::fmax(lower, std::fmin(guess, upper));
  if (at_hand && f.st.geo_a == nullptr && step_length_ > region) {
    // the rejected step and its factor are at hand: More's Newton step
    // toward the shorter region from them, without solving at that mu again
    const double c = curvature_along(f);
    if (std::isfinite(c) && c > 0.0) {
      lower = std::fmax(lower, mu);
      trial = std::fmax(lower, newton_mu(mu, step_length_, c, region));
      if (!(trial < upper)) trial = 0.5 * (lower + upper);
    }
  }
  if (!(trial > 0.0))
    trial = std::isfinite(gauss_newton_) && gauss_newton_ > 0.0 ? scaled_gradient / gauss_newton_
                                                                : blind_share * upper;
  bool solved = false;
  double previous = HUGE_VAL;
  for (int k = 1; k <= max_mu_trials; ++k) {
    if (!(trial > 0.0)) trial = std::fmax(blind_share * upper, DBL_MIN);
    solved = solve_at(f, trial);
    if (!solved) {
      // not positive definite at so small a damping: more of it, beyond
      // an upper bound that assumed a positive definite J^T J
      lower = trial;
      trial *= 10.0;
      if (!(trial < upper)) upper = HUGE_VAL;
      continue;
    }
    const double length = std::sqrt(weighted_sq(s, f.nconvars, f.m));
    step_length_ = length;
    searched_share_ = trial / upper_start;
    const double excess = length - region;
    if (std::fabs(excess) <= boundary_share * region || (lower == 0.0 && excess <= previous && previous < 0.0) ||
        k == max_mu_trials)
      break;
    previous = excess;
    if (excess > 0.0) lower = std::fmax(lower, trial);
    if (excess < 0.0) upper = std::fmin(upper, trial);
    const double c = curvature_along(f);
    double next = std::isfinite(c) && c > 0.0 ? newton_mu(trial, length, c, region)
                                              : trial * length * length / (region * region);
    next = std::fmax(lower, next);
    // the bracket keeps a poor Newton estimate from leaving it
    if (!(next < upper) && upper < HUGE_VAL) next = 0.5 * (lower + upper);
    trial = next;
  }
  return solved;
}

}  // namespace

std::unique_ptr<vrs::damping_rule> vrs::make_trust_region(std::unique_ptr<damping_rule> weights, int m) {
  return std::unique_ptr<damping_rule>(new trust_region(std::move(weights), m));
}
