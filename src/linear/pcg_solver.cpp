// Conjugate gradients on the damped normal equations, preconditioned by
// their diagonal (Jacobi). Nothing is factored, so nothing fills: memory
// stays that of J^T J's lower triangle, which is where a Cholesky factor
// of a 3-D grid, or of a pattern with a few dense rows in J, runs out.
//
// A step is solved to a small relative residual, so that the fit's gain
// ratio and its stopping rules, which take the step as the solution of
// the damped equations, hold as they do with the factorization. A system
// that the iterations do not solve within their limit, or in which they
// meet a direction of non-positive curvature, is reported as not positive
// definite: the fit raises the damping, which makes the next system
// better conditioned.
//
// The kept "factor" is the last matrix itself: a solve after the fit runs
// the same iterations per column on a copy of its values.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "linear/vrs_linear.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

namespace {

// Relative residual ||A x - b|| <= tolerance ||b|| of a trial step and
// of a solve with the kept matrix; the latter serve the standard errors'
// own iterations (R/covariance.R) as a preconditioner that is all but
// the matrix's inverse.
const double tolerance = 1e-10;

// In exact arithmetic the iterations end within the order of the system;
// in floating point an ill-conditioned system needs more, and one that
// needs far more is better served by more damping.
const int least_iteration_limit = 100;
const int iteration_limit_per_unknown = 2;

// Iterations between two looks for an interrupt.
const int interrupt_interval = 256;

class pcg_solver final : public vrs::linear_solver {
 public:
  vrs::stored_triangle analyse(const vrs_ccsm *lower, bool) override {
    order_ = lower->nc;
    const int nnz = lower->colptr[order_];
    colptr_.reset(vrs::obtain<int>(static_cast<int64_t>(order_) + 1, __func__));
    rowidx_.reset(vrs::obtain<int>(nnz, __func__));
    values_.reset(vrs::obtain<double>(nnz, __func__));
    inverse_diagonal_.reset(vrs::obtain<double>(order_, __func__));
    work_.reset(vrs::obtain<double>(5 * static_cast<int64_t>(order_), __func__));
    residual_ = work_.get();
    preconditioned_ = residual_ + order_;
    direction_ = preconditioned_ + order_;
    product_ = direction_ + order_;
    iterate_ = product_ + order_;
    std::memcpy(colptr_.get(), lower->colptr, (static_cast<size_t>(order_) + 1) * sizeof(int));
    std::memcpy(rowidx_.get(), lower->rowidx, static_cast<size_t>(nnz) * sizeof(int));
    usable_ = false;
    return vrs::stored_triangle::lower;
  }

  bool factor_and_solve(const vrs_ccsm *A, const double *b, double *x) override {
    usable_ = false;
    std::memcpy(values_.get(), A->val, static_cast<size_t>(colptr_[order_]) * sizeof(double));
    if (!take_diagonal()) return false;
    if (!iterate(b)) return false;
    std::memcpy(x, iterate_, static_cast<size_t>(order_) * sizeof(double));
    usable_ = true;
    return true;
  }

  bool has_factor() const override { return usable_; }

  // A column that the iterations do not solve comes back as NaN, which
  // the caller takes for a matrix that cannot serve.
  void solve_factored(const double *B, int ncol, double *X) override {
    const size_t n = static_cast<size_t>(order_);
    for (int k = 0; k < ncol; ++k) {
      double *column = X + n * static_cast<size_t>(k);
      if (iterate(B + n * static_cast<size_t>(k)))
        std::memcpy(column, iterate_, n * sizeof(double));
      else
        std::fill(column, column + n, std::nan(""));
    }
  }

  int order() const override { return order_; }

 private:
  // The reciprocal diagonal; false unless every diagonal entry is positive
  // and finite, as it is in a positive definite matrix.
  bool take_diagonal() {
    for (int j = 0; j < order_; ++j) {
      double diagonal = 0.0;
      for (int q = colptr_[j]; q < colptr_[j + 1]; ++q)
        if (rowidx_[q] == j) diagonal = values_[q];
      if (!(diagonal > 0.0 && std::isfinite(diagonal))) return false;
      inverse_diagonal_[j] = 1.0 / diagonal;
    }
    return true;
  }

  // y = A v, A symmetric and given by its lower triangle: each entry below
  // the diagonal stands for itself and its mirror.
  void multiply(const double *v, double *y) const {
    std::memset(y, 0, static_cast<size_t>(order_) * sizeof(double));
    for (int j = 0; j < order_; ++j) {
      const double vj = v[j];
      double sum = 0.0;
      for (int q = colptr_[j]; q < colptr_[j + 1]; ++q) {
        const int i = rowidx_[q];
        const double a = values_[q];
        if (i == j) {
          sum += a * vj;
        } else {
          y[i] += a * vj;
          sum += a * v[i];
        }
      }
      y[j] += sum;
    }
  }

  // iterate_ = A^-1 b from 0, to the relative residual tolerance; false
  // when the limit comes first, the curvature of a direction is not
  // positive, or a number is not finite.
  bool iterate(const double *b) {
    const int n = order_;
    double *x = iterate_, *r = residual_, *z = preconditioned_, *p = direction_, *Ap = product_;
    double b_norm_sq = 0.0;
    for (int i = 0; i < n; ++i) {
      x[i] = 0.0;
      r[i] = b[i];
      b_norm_sq += b[i] * b[i];
    }
    if (b_norm_sq == 0.0) return true;
    if (!std::isfinite(b_norm_sq)) return false;
    const double target = tolerance * tolerance * b_norm_sq;
    double rz = 0.0;
    for (int i = 0; i < n; ++i) {
      z[i] = inverse_diagonal_[i] * r[i];
      p[i] = z[i];
      rz += r[i] * z[i];
    }
    const long limit = std::max(static_cast<long>(least_iteration_limit),
                                static_cast<long>(iteration_limit_per_unknown) * n);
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
      double rz_next = 0.0;
      for (int i = 0; i < n; ++i) {
        z[i] = inverse_diagonal_[i] * r[i];
        rz_next += r[i] * z[i];
      }
      const double beta = rz_next / rz;
      for (int i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
      rz = rz_next;
    }
    return false;
  }

  int order_ = 0;
  vrs::heap_array<int> colptr_, rowidx_;
  vrs::heap_array<double> values_, inverse_diagonal_, work_;
  double *residual_ = nullptr, *preconditioned_ = nullptr, *direction_ = nullptr, *product_ = nullptr,
         *iterate_ = nullptr;
  bool usable_ = false;
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_pcg_solver() {
  return std::unique_ptr<vrs::linear_solver>(new pcg_solver());
}
