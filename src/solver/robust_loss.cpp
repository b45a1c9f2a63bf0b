// Robust losses: the fit minimises sum_i a^2 rho(r_i^2 / a^2) over the
// (weighted) residuals r_i, so that a residual far beyond the scale a
// counts for less than its square. At each point the residuals and the rows
// of J are rescaled (Triggs' correction) into a sum of squares whose
// gradient is that of the robust objective and whose Gauss-Newton matrix
// approximates its Hessian: only values change, so the pattern of J, the
// quad lists and the symbolic analysis of J^T J serve as they are. The
// reductions that the iteration compares are of the robust objective: the
// actual one from residuals(), the predicted one from the rescaled model.
#include <cmath>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

// rho and its first two derivatives at z = r^2 / a^2 >= 0 (or NaN).
struct rho_values {
  double value, first, second;
};

rho_values huber(double z) {
  if (z <= 1.0) return {z, 1.0, 0.0};
  const double root = std::sqrt(z);
  return {2.0 * root - 1.0, 1.0 / root, -0.5 / (z * root)};
}

rho_values soft_l1(double z) {
  const double root = std::sqrt(1.0 + z);
  return {2.0 * (root - 1.0), 1.0 / root, -0.5 / ((1.0 + z) * root)};
}

rho_values cauchy(double z) {
  const double inverse = 1.0 / (1.0 + z);
  return {std::log1p(z), inverse, -inverse * inverse};
}

rho_values arctan(double z) {
  const double inverse = 1.0 / (1.0 + z * z);
  return {std::atan(z), inverse, -2.0 * z * inverse * inverse};
}

// Beyond the scale a residual has no weight at all: its row of J and its
// residual become zero.
rho_values tukey(double z) {
  if (z > 1.0) return {1.0 / 3.0, 0.0, 0.0};
  const double inside = 1.0 - z;
  return {(1.0 - inside * inside * inside) / 3.0, inside * inside, -2.0 * inside};
}

using rho_function = rho_values (*)(double);

rho_function loss_function(int loss) {
  switch (loss) {
    case VRS_LOSS_HUBER: return huber;
    case VRS_LOSS_SOFT_L1: return soft_l1;
    case VRS_LOSS_CAUCHY: return cauchy;
    case VRS_LOSS_ARCTAN: return arctan;
    case VRS_LOSS_TUKEY: return tukey;
    default: vrs::error("unknown loss %d", loss);
  }
  return nullptr;
}

// rho and its derivatives over a vector of z: the built-in losses one value
// at a time, the caller's loss in one call for all.
class loss_values {
 public:
  loss_values(const vrs::fit_settings &s, int n)
      : builtin_(s.loss == VRS_LOSS_USER ? nullptr : loss_function(s.loss)), user_(s.loss_func),
        data_(s.loss_data), rho_(vrs::obtain<double>(3 * static_cast<int64_t>(n), "loss_values")) {}

  // rho(z[i]) and its derivatives at rho[3 i .. 3 i + 2].
  const double *operator()(const double *z, int n) {
    double *rho = rho_.get();
    if (builtin_ == nullptr) {
      vrs::callback([&] { user_(z, rho, n, data_); });
      return rho;
    }
    for (int i = 0; i < n; ++i) {
      const rho_values r = builtin_(z[i]);
      rho[3 * i] = r.value;
      rho[3 * i + 1] = r.first;
      rho[3 * i + 2] = r.second;
    }
    return rho;
  }

 private:
  rho_function builtin_;
  vrs_loss_func user_;
  void *data_;
  vrs::heap_array<double> rho_;
};

class robust_least_squares final : public vrs::objective {
 public:
  robust_least_squares(const vrs::fit_settings &s, int n)
      : scale_sq_(s.loss_scale * s.loss_scale), rho_(s, n), z_(vrs::obtain<double>(n, "robust_least_squares")),
        row_(vrs::obtain<double>(n, "robust_least_squares")) {
    if (s.weights != nullptr) {
      root_.reset(vrs::obtain<double>(n, "robust_least_squares"));
      for (int i = 0; i < n; ++i) root_[i] = std::sqrt(s.weights[i]);
    }
    for (int i = 0; i < n; ++i) row_[i] = root_ != nullptr ? root_[i] : 1.0;
  }

  // A model value that is not finite leaves the objective undefined, even
  // where a bounded rho would give it a finite cost.
  double residuals(double *e, const double *x, const double *hx, int n) const override {
    const double *s = root_.get();
    double *z = z_.get();
    bool finite = true;
    for (int i = 0; i < n; ++i) {
      double v = x != nullptr ? x[i] - hx[i] : -hx[i];
      if (s != nullptr) v *= s[i];
      e[i] = v;
      if (!std::isfinite(v)) finite = false;
      z[i] = v * v / scale_sq_;
    }
    if (!finite) return NAN;
    const double *rho = rho_(z, n);
    double cost = 0.0;
    for (int i = 0; i < n; ++i) cost += scale_sq_ * rho[3 * i];
    return cost;
  }

  // With rho1 and rho2 the derivatives of a^2 rho(s / a^2) at s = r^2, the
  // model of the term is the square of sqrt(rho1) / (1 - alpha) r, whose
  // row of J is sqrt(rho1) (1 - alpha) times r's, alpha the root of
  // alpha^2 / 2 - alpha = s rho2 / rho1. Where rho2 <= 0 (every
  // outlier of the built-in losses) the curvature term is dropped
  // (alpha = 0): a model that bends down there slows the fit down.
  void at_point(double *e, int n) override {
    const double *s = root_.get();
    double *z = z_.get();
    for (int i = 0; i < n; ++i) z[i] = e[i] * e[i] / scale_sq_;
    const double *rho = rho_(z, n);
    for (int i = 0; i < n; ++i) {
      const double sq = e[i] * e[i], first = rho[3 * i + 1], second = rho[3 * i + 2] / scale_sq_;
      const double root_first = std::sqrt(first);
      double residual_factor = root_first, row_factor = root_first;
      if (sq > 0.0 && second > 0.0 && first > 0.0) {
        const double alpha = 1.0 - std::sqrt(1.0 + 2.0 * sq * second / first);
        residual_factor = root_first / (1.0 - alpha);
        row_factor = root_first * (1.0 - alpha);
      }
      e[i] *= residual_factor;
      row_[i] = s != nullptr ? s[i] * row_factor : row_factor;
    }
  }

  void scale_rows(vrs_ccsm *J) const override { vrs::ccsm_scale_rows(J, row_.get()); }
  void scale_rows(vrs_crsm *J) const override { vrs::crsm_scale_rows(J, row_.get()); }

 private:
  double scale_sq_;
  // The cost is asked for through a const objective; the values of rho and
  // z are scratch of each call.
  mutable loss_values rho_;
  vrs::heap_array<double> z_;
  vrs::heap_array<double> root_;  // square roots of the weights, or null
  vrs::heap_array<double> row_;   // the factors of J's rows at the current point
};

}  // namespace

std::unique_ptr<vrs::objective> vrs::make_robust_objective(const fit_settings &s, int n) {
  return std::unique_ptr<objective>(new robust_least_squares(s, n));
}
