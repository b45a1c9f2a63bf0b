// The sparse Cholesky solver of a fit: CHOLMOD through the Matrix
// package (src/cholmod/), its analysis made once for the fit's pattern,
// in the natural order with the upper triangle read in place when that
// order fills no more than AMD's, and a numeric factorization per step.
#include <cstring>

#include "cholmod/vrs_cholmod.h"
#include "linear/vrs_linear.h"
#include "vrs_host.h"

namespace {

class cholmod_solver final : public vrs::linear_solver {
 public:
  cholmod_solver() = default;
  cholmod_solver(const cholmod_solver &) = delete;
  cholmod_solver &operator=(const cholmod_solver &) = delete;

  // A destructor must not throw; releasing CHOLMOD's state has nothing
  // that can fail but CHOLMOD's own error handler, and the fit is over.
  ~cholmod_solver() override {
    if (state_ == nullptr) return;
    try {
      vrs::Axb_CHOLMOD(nullptr, nullptr, &state_, VRS_CHOLMOD_RELEASE, nullptr);
    } catch (...) {
    }
  }

  vrs::stored_triangle analyse(const vrs_ccsm *lower, bool upper_allowed) override {
    const bool upper = vrs::cholmod_begin_series(lower, upper_allowed, &state_);
    factored_ = false;
    return upper ? vrs::stored_triangle::upper : vrs::stored_triangle::lower;
  }

  bool factor_and_solve(const vrs_ccsm *A, const double *b, double *x) override {
    factored_ = vrs::Axb_CHOLMOD(A, b, &state_, VRS_CHOLMOD_NEXT, x) != 0;
    return factored_;
  }

  // A factorization stopped at a failed pivot, or with a pivot that is not
  // positive, cannot serve for solves.
  bool has_factor() const override {
    if (!factored_ || state_ == nullptr || state_->factor == nullptr) return false;
    const cholmod_factor *L = state_->factor;
    return L->xtype != CHOLMOD_PATTERN && L->minor >= L->n && vrs::cholmod_positive_pivots(L);
  }

  void solve_factored(const double *B, int ncol, double *X) override {
    cholmod_dense rhs;
    std::memset(&rhs, 0, sizeof rhs);
    rhs.nrow = rhs.d = static_cast<size_t>(state_->order);
    rhs.ncol = static_cast<size_t>(ncol);
    rhs.nzmax = rhs.nrow * rhs.ncol;
    // CHOLMOD only reads B; its header type has no const member.
    rhs.x = const_cast<double *>(B);
    rhs.xtype = CHOLMOD_REAL;
    rhs.dtype = CHOLMOD_DOUBLE;
    cholmod_dense *solution = nullptr;
    vrs::unwind_protect([&] { solution = M_cholmod_solve(CHOLMOD_A, state_->factor, &rhs, &state_->common); });
    if (solution == nullptr) vrs::error("Unsuccessful termination of cholmod_solve()");
    std::memcpy(X, solution->x, rhs.nzmax * sizeof(double));
    vrs::unwind_protect([&] { M_cholmod_free_dense(&solution, &state_->common); });
  }

  int order() const override { return state_ != nullptr ? state_->order : 0; }

  // From the column counts of the symbolic factor, as CHOLMOD's own
  // analysis sums them (lnz and fl of its common block).
  bool factor_cost(double *entries, double *flops) const override {
    if (state_ == nullptr || state_->factor == nullptr || state_->factor->ColCount == nullptr) return false;
    const int *count = static_cast<const int *>(state_->factor->ColCount);
    double lnz = 0.0, fl = 0.0;
    for (size_t j = 0; j < state_->factor->n; ++j) {
      const double c = count[j];
      lnz += c;
      fl += c * c;
    }
    *entries = lnz;
    *flops = fl;
    return true;
  }

 private:
  vrs_cholmod_state *state_ = nullptr;
  bool factored_ = false;
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_cholmod_solver() {
  return std::unique_ptr<vrs::linear_solver>(new cholmod_solver());
}
