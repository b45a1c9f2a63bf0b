// The objective of a fit: the model values f(p) through the caller's
// function, the residuals and the cost that the fit minimises, and the
// rows of J that go with those residuals. Plain least squares and weighted
// least squares are here; the robust losses are in robust_loss.cpp, one
// more line in make_objective.
#include <cmath>
#include <cstdint>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

// Sum of squares of e, filled on the way (e_i = s_i (x_i - hx_i) when
// scaled). Blocks of eight go into four partial sums; the leftover entries
// are added from the last one down. The order is fixed so that repeated
// fits agree bit for bit.
template <bool with_x, bool scaled>
double error_sum_sq(double *e, const double *x, const double *hx, const double *s, int n) {
  auto term = [&](int i) {
    double v = with_x ? x[i] - hx[i] : -hx[i];
    if (scaled) v *= s[i];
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
    double v = term(blocks_end + t);
    switch (t % 4) {
      case 2: a += v; break;
      case 1: b += v; break;
      case 0: c += v; break;
      default: d += v; break;
    }
  }
  return (a + b) + (c + d);
}

// sum (x - f)^2, or sum f^2 without measurements.
class least_squares final : public vrs::objective {
 public:
  double residuals(double *e, const double *x, const double *hx, int n) const override {
    return x != nullptr ? error_sum_sq<true, false>(e, x, hx, nullptr, n)
                        : error_sum_sq<false, false>(e, nullptr, hx, nullptr, n);
  }
  void scale_rows(vrs_ccsm *) const override {}
  void scale_rows(vrs_crsm *) const override {}
};

// sum w (x - f)^2 as the sum of squares of the residuals sqrt(w) (x - f),
// whose Jacobian has the rows of J scaled by sqrt(w).
class weighted_least_squares final : public vrs::objective {
 public:
  weighted_least_squares(const double *weights, int n) : root_(vrs::obtain<double>(n, "weighted_least_squares")) {
    for (int i = 0; i < n; ++i) root_[i] = std::sqrt(weights[i]);
  }

  double residuals(double *e, const double *x, const double *hx, int n) const override {
    const double *s = root_.get();
    return x != nullptr ? error_sum_sq<true, true>(e, x, hx, s, n) : error_sum_sq<false, true>(e, nullptr, hx, s, n);
  }

  void scale_rows(vrs_ccsm *J) const override { vrs::ccsm_scale_rows(J, root_.get()); }
  void scale_rows(vrs_crsm *J) const override { vrs::crsm_scale_rows(J, root_.get()); }

 private:
  vrs::heap_array<double> root_;
};

}  // namespace

std::unique_ptr<vrs::objective> vrs::make_objective(const fit_settings &s, int n) {
  if (s.loss != VRS_LOSS_LINEAR) return make_robust_objective(s, n);
  if (s.weights != nullptr) return std::unique_ptr<objective>(new weighted_least_squares(s.weights, n));
  return std::unique_ptr<objective>(new least_squares());
}

void vrs_eval_func(vrs_func func, const double *p, double *hx, int m, int n, void *user_data) {
  vrs::callback([&] { func(p, hx, m, n, user_data); });
}
