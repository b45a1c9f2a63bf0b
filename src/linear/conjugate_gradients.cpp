// Preconditioned conjugate gradients, the iterations that every iterative
// solver runs, whatever its products and its preconditioner.
#include <algorithm>
#include <cmath>

#include "linear/vrs_linear.h"
#include "vrs_host.h"

namespace {

// In exact arithmetic the iterations end within the order of the system;
// in floating point an ill-conditioned system needs more, and one that
// needs far more is better served by more damping.
const int least_iteration_limit = 100;
const int iteration_limit_per_unknown = 2;

// Iterations between two looks for an interrupt.
const int interrupt_interval = 256;

}  // namespace

// The model after iteration k is q = -x^T (b + r) / 2, from the iterate and
// its residual without another product.
bool vrs::conjugate_gradients(int n, const double *b, double forcing,
                              const std::function<void(const double *, double *)> &multiply,
                              const std::function<void(const double *, double *)> &precondition, double *x,
                              double *work) {
  double *r = work, *z = work + n, *p = work + 2 * static_cast<size_t>(n), *Ap = work + 3 * static_cast<size_t>(n);
  double b_norm_sq = 0.0;
  for (int i = 0; i < n; ++i) {
    x[i] = 0.0;
    r[i] = b[i];
    b_norm_sq += b[i] * b[i];
  }
  if (b_norm_sq == 0.0) return true;
  if (!std::isfinite(b_norm_sq)) return false;
  const double target = cg_tolerance * cg_tolerance * b_norm_sq;
  precondition(r, z);
  double rz = 0.0;
  for (int i = 0; i < n; ++i) {
    p[i] = z[i];
    rz += r[i] * z[i];
  }
  const long limit = std::max(static_cast<long>(least_iteration_limit),
                              static_cast<long>(iteration_limit_per_unknown) * n);
  double model = 0.0;
  for (long k = 0; k < limit; ++k) {
    if (k > 0 && k % interrupt_interval == 0) vrs::check_interrupt();
    multiply(p, Ap);
    double curvature = 0.0;
    for (int i = 0; i < n; ++i) curvature += p[i] * Ap[i];
    if (!(curvature > 0.0) || !std::isfinite(curvature)) return false;
    const double alpha = rz / curvature;
    double r_norm_sq = 0.0;
    for (int i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * Ap[i];
      r_norm_sq += r[i] * r[i];
    }
    if (!std::isfinite(r_norm_sq)) return false;
    if (r_norm_sq <= target) return true;
    if (forcing > 0.0) {
      double next_model = 0.0;
      for (int i = 0; i < n; ++i) next_model -= 0.5 * x[i] * (b[i] + r[i]);
      if (next_model < 0.0 && static_cast<double>(k + 1) * (next_model - model) / next_model < forcing) return true;
      model = next_model;
    }
    precondition(r, z);
    double rz_next = 0.0;
    for (int i = 0; i < n; ++i) rz_next += r[i] * z[i];
    const double beta = rz_next / rz;
    for (int i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    rz = rz_next;
  }
  return false;
}
