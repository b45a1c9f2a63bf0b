// The damping rules of the normal equations: mu I and Marquardt's mu D,
// behind damping_rule (vrs.h), with the update of mu that they share.
#include <cfloat>
#include <memory>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

// After an accepted step mu shrinks by at most this factor.
const double min_shrink = 0.3333333334;

// The share of a following D kept from one point to the next: D halves
// in some 7 iterations, not at once. D equal to each point's diagonal
// (share 0) or halving at every point (0.5) left the penalty problem of
// the tests at 1,000 iterations far from its minimum.
const double follow_share = 0.9;

// mu I, mu starting at tau times the largest diagonal entry of J^T J and
// reported relative to it.
class identity_damping final : public vrs::damping_rule {
 public:
  void at_point(const vrs::diagonal_view &) override {}

  double initial(const vrs::diagonal_view &d, double tau) const override { return tau * d.largest(); }

  void add(const vrs::diagonal_view &d, double amount) const override {
    for (int i = d.first; i < d.end; ++i) d[i] += amount;
  }

  double damped_gain(const double *s, const double *g, int m) const override {
    double dL = 0.0;
    for (int i = 0; i < m; ++i) dL += s[i] * (mu * s[i] + g[i]);
    return dL;
  }

  double damping_share(const double *s, int m) const override {
    double term = 0.0;
    for (int i = 0; i < m; ++i) term += 1.0 * s[i] * s[i];
    return mu * term;
  }

  double reported(const vrs::diagonal_view &d) const override {
    add(d, -mu);
    return mu / d.largest();
  }

  const double *weights() const override { return nullptr; }
};

// mu D: D the largest diagonal of J^T J met so far (Marquardt's scaling,
// kept from shrinking as in More's implementation), so that a parameter
// whose curvature falls for a while is not left undamped. D is held at
// least DBL_EPSILON times its largest entry: a column of zeros at a point
// would otherwise give a zero weight and a singular system at every
// damping. The floor is relative, so the scaling stays invariant to the
// units of the parameters. mu starts at tau and is reported as it is.
//
// With follows, D is what it was scaled down by kept_share, or the diagonal
// at the point when that is larger: a curvature that was enormous far from
// the solution (a start far out along a quadratic term) no longer damps
// that parameter for the rest of the fit, and a damping that fits the
// start's scales would otherwise hold every later step to them.
class scaled_damping final : public vrs::damping_rule {
 public:
  scaled_damping(int m, bool follows)
      : D_(vrs::obtain<double>(m, "scaled_damping")), kept_share_(follows ? follow_share : 1.0) {
    for (int i = 0; i < m; ++i) D_[i] = 0.0;
  }

  void at_point(const vrs::diagonal_view &d) override {
    double *D = D_.get();
    double largest = 0.0;
    for (int i = d.first; i < d.end; ++i) {
      double v = d[i];
      D[i] *= kept_share_;
      if (v > D[i]) D[i] = v;
      if (D[i] > largest) largest = D[i];
    }
    const double floor = largest > 0.0 ? DBL_EPSILON * largest : 1.0;
    for (int i = d.first; i < d.end; ++i)
      if (!(D[i] >= floor)) D[i] = floor;
  }

  double initial(const vrs::diagonal_view &, double tau) const override { return tau; }

  void add(const vrs::diagonal_view &d, double amount) const override {
    const double *D = D_.get();
    for (int i = d.first; i < d.end; ++i) d[i] += amount * D[i];
  }

  double damped_gain(const double *s, const double *g, int m) const override {
    const double *D = D_.get();
    double dL = 0.0;
    for (int i = 0; i < m; ++i) dL += s[i] * (mu * D[i] * s[i] + g[i]);
    return dL;
  }

  double damping_share(const double *s, int m) const override {
    const double *D = D_.get();
    double term = 0.0;
    for (int i = 0; i < m; ++i) term += D[i] * s[i] * s[i];
    return mu * term;
  }

  double reported(const vrs::diagonal_view &) const override { return mu; }

  const double *weights() const override { return D_.get(); }

 private:
  vrs::heap_array<double> D_;  // m entries; those of held unknowns stay 0
  double kept_share_;           // of D from one point to the next, below the diagonal there
};

}  // namespace

double vrs::diagonal_view::largest() const {
  double largest = DBL_MIN;
  for (int i = first; i < end; ++i)
    if ((*this)[i] > largest) largest = (*this)[i];
  return largest;
}

double vrs::damping_rule::begin_tries() {
  nu_ = 2.0;
  return mu;
}

void vrs::damping_rule::accepted(double dF, double dL) {
  const double t = 2.0 * dF / dL - 1.0;
  const double shrink = 1.0 - t * t * t;
  mu *= (min_shrink <= shrink) ? shrink : min_shrink;
}

double vrs::damping_rule::rejected() {
  const double raised = nu_ * mu;
  nu_ *= 2.0;
  const double increment = raised - mu;
  mu = raised;
  return increment;
}

bool vrs::damping_rule::solve_step(fit_state &f, const double *, double increment) {
  add(vrs::diagonal(f), increment);
  return vrs::solve_system(f, f.st.JtE.get() + f.nconvars, f.st.Dp.get() + f.nconvars);
}

std::unique_ptr<vrs::damping_rule> vrs::make_damping_rule(int damping, int m, bool follows) {
  if (damping == VRS_DAMPING_SCALED) return std::unique_ptr<damping_rule>(new scaled_damping(m, follows));
  return std::unique_ptr<damping_rule>(new identity_damping());
}
