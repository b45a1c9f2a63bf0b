// Conjugate gradients on the damped normal equations, in one of three
// forms:
// - assembled: the fit forms J^T J as for a factorization, and the
//   iterations multiply by its lower triangle, preconditioned by its block
//   diagonal (block Jacobi): runs of consecutive unknowns whose block of
//   J^T J is dense (the coordinates of one point, the parameters of one
//   camera or one group), each block factored by a small dense Cholesky;
//   an unknown coupled to neither neighbour is a block of one, plain
//   Jacobi;
// - through J: no J^T J at all; each iteration multiplies by J and by J^T
//   and adds the damping, preconditioned by the damped diagonal (the
//   squared column norms of J plus the damping). A dense row of J makes
//   J^T J dense, and its assembly at every iteration and its products then
//   dwarf those with J itself;
// - on the reduced system of J's blocks (VRS_PCG_SCHUR), whose solver
//   (schur_pcg.cpp) then takes every call.
// Nothing is factored, so nothing fills: memory stays that of J^T J's
// lower triangle or of J, which is where a Cholesky factor of a 3-D grid,
// or of a pattern with a few dense rows in J, runs out.
//
// A step is solved to a small relative residual, so that the fit's gain
// ratio and its stopping rules, which take the step as the solution of
// the damped equations, hold as they do with the factorization; or, with
// a forcing setting, only until an iteration lowers the quadratic model
// little against its value (Nash and Sofer's test, as truncated Newton
// methods use it): far from the solution the damped model is poor anyway,
// and a step of a few iterations serves as well as a solved one. The fit
// predicts the reduction of such a step from J times it. A system that the
// iterations do not solve within their limit, or in which they meet a
// direction of non-positive curvature, is reported as not positive
// definite: the fit raises the damping, which makes the next system better
// conditioned.
//
// The kept "factor" is the last matrix itself (or J and the last damped
// diagonal): a solve after the fit runs the same iterations per column,
// always to the small residual.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "linear/vrs_linear.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

namespace {

// VRS_PCG_AUTO works through J when assembling J^T J's lower triangle takes
// more than this many times as many products as J has entries (rows of
// four entries and more, on average): an iteration through J costs two
// passes over J, one with J^T J a pass over its triangle, which then
// holds about as many entries as the assembly takes products, and the
// assembly comes at every point on top. On a 3-D seven-point grid the
// iterations through J took half the time (bench/inexact.R).
const double jacobian_products_ratio = 2.0;

// Largest block of the preconditioner: the blocks' packed triangles take
// at most (largest_block + 1) / 2 values per unknown.
const int largest_block = 8;

// Position of entry (i, j), i >= j, in the packed lower triangle of a
// dense block of order b, columns one after the other.
inline int packed(int i, int j, int b) { return i + j * (2 * b - j - 1) / 2; }

class pcg_solver final : public vrs::linear_solver {
 public:
  explicit pcg_solver(const int *blocks) : blocks_(blocks) {}

  void configure(const vrs::iteration_settings &settings) override {
    operator_choice_ = settings.operator_choice;
    forcing_ = settings.forcing;
  }

  // Only the reduced system's iterations take threads.
  void use_threads(int threads) override { threads_ = threads; }

  bool approximate_steps() const override { return forcing_ > 0.0; }

  bool iterates() const override { return true; }

  bool takes_jacobian(const vrs::jacobian_view &J, int order, double jacobian_entries, double normal_products) override {
    if (operator_choice_ == VRS_PCG_SCHUR) {
      vrs::jacobian_elimination found;
      reduced_ = vrs::make_schur_pcg_solver(J, order, vrs::jacobian_elimination_set(J, order, blocks_), forcing_,
                                            threads_, &found);
      if (reduced_) return true;
    }
    through_jacobian_ = operator_choice_ == VRS_PCG_JACOBIAN ||
                        (operator_choice_ == VRS_PCG_AUTO &&
                         normal_products > jacobian_products_ratio * jacobian_entries);
    if (through_jacobian_) {
      order_ = order;
      allocate_work();
      damping_.reset(vrs::obtain<double>(order_, __func__));
      inverse_diagonal_.reset(vrs::obtain<double>(order_, __func__));
      usable_ = false;
    }
    return through_jacobian_;
  }

  bool solve_with_jacobian(const vrs::jacobian_view &J, const double *damped, const double *undamped,
                           const double *b, double *x) override {
    if (reduced_) return reduced_->solve_with_jacobian(J, damped, undamped, b, x);
    usable_ = false;
    J_ = J;
    const int rows = J.ccs != nullptr ? J.ccs->nr : J.crs->nr;
    if (rows != rows_) {
      rows_ = rows;
      jacobian_product_.reset(vrs::obtain<double>(rows_ > 0 ? rows_ : 1, __func__));
    }
    for (int i = 0; i < order_; ++i) {
      if (!(damped[i] > 0.0) || !std::isfinite(damped[i])) return false;
      damping_[i] = damped[i] - undamped[i];
      inverse_diagonal_[i] = 1.0 / damped[i];
    }
    if (!iterate(b, forcing_)) return false;
    std::memcpy(x, iterate_, static_cast<size_t>(order_) * sizeof(double));
    usable_ = true;
    return true;
  }

  void keep_borrowed() override {
    if (reduced_) {
      reduced_->keep_borrowed();
      return;
    }
    if (!through_jacobian_ || !usable_) return;
    if (J_.ccs != nullptr) {
      const vrs_ccsm &J = *J_.ccs;
      const int entries = keep_arrays(J.colptr, J.rowidx, J.val, J.nc);
      kept_ccs_ = {J.nr, J.nc, entries, kept_values_.get(), kept_index_.get(), kept_start_.get()};
      J_.ccs = &kept_ccs_;
    } else {
      const vrs_crsm &J = *J_.crs;
      const int entries = keep_arrays(J.rowptr, J.colidx, J.val, J.nr);
      kept_crs_ = {J.nr, J.nc, entries, kept_values_.get(), kept_index_.get(), kept_start_.get()};
      J_.crs = &kept_crs_;
    }
  }

  vrs::stored_triangle analyse(const vrs_ccsm *lower, bool) override {
    order_ = lower->nc;
    through_jacobian_ = false;
    const int nnz = lower->colptr[order_];
    colptr_.reset(vrs::obtain<int>(static_cast<int64_t>(order_) + 1, __func__));
    rowidx_.reset(vrs::obtain<int>(nnz, __func__));
    values_.reset(vrs::obtain<double>(nnz, __func__));
    allocate_work();
    std::memcpy(colptr_.get(), lower->colptr, (static_cast<size_t>(order_) + 1) * sizeof(int));
    std::memcpy(rowidx_.get(), lower->rowidx, static_cast<size_t>(nnz) * sizeof(int));
    find_blocks();
    usable_ = false;
    return vrs::stored_triangle::lower;
  }

  bool factor_and_solve(const vrs_ccsm *A, const double *b, double *x) override {
    usable_ = false;
    std::memcpy(values_.get(), A->val, static_cast<size_t>(colptr_[order_]) * sizeof(double));
    if (!factor_blocks()) return false;
    if (!iterate(b, forcing_)) return false;
    std::memcpy(x, iterate_, static_cast<size_t>(order_) * sizeof(double));
    usable_ = true;
    return true;
  }

  bool has_factor() const override { return reduced_ ? reduced_->has_factor() : usable_; }

  // A column that the iterations do not solve comes back as NaN, which
  // the caller takes for a matrix that cannot serve.
  void solve_factored(const double *B, int ncol, double *X) override {
    if (reduced_) {
      reduced_->solve_factored(B, ncol, X);
      return;
    }
    const size_t n = static_cast<size_t>(order_);
    for (int k = 0; k < ncol; ++k) {
      double *column = X + n * static_cast<size_t>(k);
      if (iterate(B + n * static_cast<size_t>(k), 0.0))
        std::memcpy(column, iterate_, n * sizeof(double));
      else
        std::fill(column, column + n, std::nan(""));
    }
  }

  int order() const override { return reduced_ ? reduced_->order() : order_; }

  std::string description() const override { return reduced_ ? reduced_->description() : std::string(); }

 private:
  // Copies the arrays of a compressed record with major columns (or rows)
  // into kept_*; returns its entries.
  int keep_arrays(const int *starts, const int *index, const double *values, int major) {
    const int entries = starts[major];
    kept_start_.reset(vrs::obtain<int>(static_cast<int64_t>(major) + 1, __func__));
    kept_index_.reset(vrs::obtain<int>(entries > 0 ? entries : 1, __func__));
    kept_values_.reset(vrs::obtain<double>(entries > 0 ? entries : 1, __func__));
    std::memcpy(kept_start_.get(), starts, (static_cast<size_t>(major) + 1) * sizeof(int));
    std::memcpy(kept_index_.get(), index, static_cast<size_t>(entries) * sizeof(int));
    std::memcpy(kept_values_.get(), values, static_cast<size_t>(entries) * sizeof(double));
    return entries;
  }

  void allocate_work() {
    work_.reset(vrs::obtain<double>(5 * static_cast<int64_t>(order_), __func__));
    iterate_ = work_.get();
    scratch_ = iterate_ + order_;
  }

  // The blocks, greedily from the first unknown: a block grows by the next
  // unknown while that one has an entry in every column of the block. Each
  // block's entries are then located in the triangle's values, -1 for
  // none (a missing diagonal is a zero one, which no factorization takes).
  void find_blocks() {
    const int n = order_;
    // reach[c]: how many of the unknowns just after c have an entry in column c
    vrs::heap_array<int> reach(vrs::obtain<int>(n, __func__));
    vrs::heap_array<char> present(vrs::obtain<char>(largest_block, __func__));
    for (int c = 0; c < n; ++c) {
      std::fill(present.get(), present.get() + largest_block, 0);
      for (int q = colptr_[c]; q < colptr_[c + 1]; ++q) {
        const int offset = rowidx_[q] - c - 1;
        if (offset >= 0 && offset < largest_block) present[offset] = 1;
      }
      int run = 0;
      while (run < largest_block && present[run]) ++run;
      reach[c] = run;
    }
    block_start_.reset(vrs::obtain<int>(static_cast<int64_t>(n) + 1, __func__));
    nblocks_ = 0;
    int64_t packed_size = 0;
    for (int first = 0; first < n;) {
      int end = first + 1;
      while (end < n && end - first < largest_block) {
        bool joins = true;
        for (int c = first; c < end && joins; ++c) joins = c + reach[c] >= end;
        if (!joins) break;
        ++end;
      }
      block_start_[nblocks_++] = first;
      const int64_t b = end - first;
      packed_size += b * (b + 1) / 2;
      first = end;
    }
    block_start_[nblocks_] = n;
    block_position_.reset(vrs::obtain<int>(packed_size, __func__));
    block_factor_.reset(vrs::obtain<double>(packed_size, __func__));
    int *position = block_position_.get();
    for (int k = 0; k < nblocks_; ++k) {
      const int first = block_start_[k], b = block_start_[k + 1] - first;
      std::fill(position, position + b * (b + 1) / 2, -1);
      for (int c = first; c < first + b; ++c)
        for (int q = colptr_[c]; q < colptr_[c + 1]; ++q) {
          const int r = rowidx_[q];
          if (r >= c && r < first + b) position[packed(r - first, c - first, b)] = q;
        }
      position += b * (b + 1) / 2;
    }
  }

  // The Cholesky factor of every block of the current values; false when
  // a block is not numerically positive definite, as no block of a
  // positive definite matrix is.
  bool factor_blocks() {
    const int *position = block_position_.get();
    double *L = block_factor_.get();
    for (int k = 0; k < nblocks_; ++k) {
      const int b = block_start_[k + 1] - block_start_[k];
      const int size = b * (b + 1) / 2;
      for (int t = 0; t < size; ++t) L[t] = position[t] >= 0 ? values_[position[t]] : 0.0;
      for (int j = 0; j < b; ++j) {
        double pivot = L[packed(j, j, b)];
        for (int t = 0; t < j; ++t) pivot -= L[packed(j, t, b)] * L[packed(j, t, b)];
        if (!(pivot > 0.0 && std::isfinite(pivot))) return false;
        const double diagonal = std::sqrt(pivot);
        L[packed(j, j, b)] = diagonal;
        for (int i = j + 1; i < b; ++i) {
          double entry = L[packed(i, j, b)];
          for (int t = 0; t < j; ++t) entry -= L[packed(i, t, b)] * L[packed(j, t, b)];
          L[packed(i, j, b)] = entry / diagonal;
        }
      }
      position += size;
      L += size;
    }
    return true;
  }

  // z = M^-1 r, M the damped diagonal, or the block diagonal: L L^T z = r
  // block by block.
  void precondition(const double *r, double *z) const {
    if (through_jacobian_) {
      for (int i = 0; i < order_; ++i) z[i] = r[i] * inverse_diagonal_[i];
      return;
    }
    const double *L = block_factor_.get();
    for (int k = 0; k < nblocks_; ++k) {
      const int first = block_start_[k], b = block_start_[k + 1] - first;
      double *y = z + first;
      for (int i = 0; i < b; ++i) {
        double v = r[first + i];
        for (int t = 0; t < i; ++t) v -= L[packed(i, t, b)] * y[t];
        y[i] = v / L[packed(i, i, b)];
      }
      for (int i = b - 1; i >= 0; --i) {
        double v = y[i];
        for (int t = i + 1; t < b; ++t) v -= L[packed(t, i, b)] * y[t];
        y[i] = v / L[packed(i, i, b)];
      }
      L += b * (b + 1) / 2;
    }
  }

  // y = J^T (J v) + (damped - undamped) v over the free columns of J.
  void multiply_through_jacobian(const double *v, double *y) const {
    double *w = jacobian_product_.get();
    const int first = J_.first;
    if (J_.ccs != nullptr) {
      const vrs_ccsm &J = *J_.ccs;
      std::memset(w, 0, static_cast<size_t>(rows_) * sizeof(double));
      for (int j = first; j < J.nc; ++j) {
        const double vj = v[j - first];
        if (vj == 0.0) continue;
        for (int q = J.colptr[j]; q < J.colptr[j + 1]; ++q) w[J.rowidx[q]] += J.val[q] * vj;
      }
      for (int j = first; j < J.nc; ++j) {
        double sum = 0.0;
        for (int q = J.colptr[j]; q < J.colptr[j + 1]; ++q) sum += J.val[q] * w[J.rowidx[q]];
        y[j - first] = sum + damping_[j - first] * v[j - first];
      }
      return;
    }
    const vrs_crsm &J = *J_.crs;
    for (int i = 0; i < order_; ++i) y[i] = damping_[i] * v[i];
    for (int r = 0; r < J.nr; ++r) {
      double sum = 0.0;
      for (int q = J.rowptr[r]; q < J.rowptr[r + 1]; ++q)
        if (J.colidx[q] >= first) sum += J.val[q] * v[J.colidx[q] - first];
      if (sum == 0.0) continue;
      for (int q = J.rowptr[r]; q < J.rowptr[r + 1]; ++q)
        if (J.colidx[q] >= first) y[J.colidx[q] - first] += J.val[q] * sum;
    }
  }

  // y = A v, A symmetric and given by its lower triangle: each entry below
  // the diagonal stands for itself and its mirror.
  void multiply(const double *v, double *y) const {
    if (through_jacobian_) {
      multiply_through_jacobian(v, y);
      return;
    }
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

  // iterate_ = A^-1 b, as vrs::conjugate_gradients finds it.
  bool iterate(const double *b, double forcing) {
    return vrs::conjugate_gradients(
        order_, b, forcing, [this](const double *v, double *y) { multiply(v, y); },
        [this](const double *r, double *z) { precondition(r, z); }, iterate_, scratch_);
  }

  // VRS_PCG_SCHUR: the blocks to eliminate (or null: found in J), and
  // the solver of the reduced system that takes every call once made
  const int *blocks_;
  std::unique_ptr<vrs::linear_solver> reduced_;
  int operator_choice_ = VRS_PCG_NORMAL;
  double forcing_ = 0.0;
  int threads_ = 1;
  bool through_jacobian_ = false;
  // through J: J (the fit's, or after keep_borrowed the copy in kept_*),
  // the damping on the diagonal, 1 / the damped diagonal, and room for J v
  vrs::jacobian_view J_ = {nullptr, nullptr, 0};
  int rows_ = -1;
  vrs::heap_array<double> damping_, inverse_diagonal_, jacobian_product_;
  vrs::heap_array<int> kept_start_, kept_index_;
  vrs::heap_array<double> kept_values_;
  vrs_ccsm kept_ccs_ = {0, 0, 0, nullptr, nullptr, nullptr};
  vrs_crsm kept_crs_ = {0, 0, 0, nullptr, nullptr, nullptr};

  int order_ = 0;
  vrs::heap_array<int> colptr_, rowidx_;
  vrs::heap_array<double> values_, work_;
  // the blocks of the preconditioner: starts, and per block the positions
  // of its packed lower triangle in values_ and its Cholesky factor
  int nblocks_ = 0;
  vrs::heap_array<int> block_start_, block_position_;
  vrs::heap_array<double> block_factor_;
  double *iterate_ = nullptr, *scratch_ = nullptr;  // the iterations' four vectors
  bool usable_ = false;
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_pcg_solver(const int *blocks) {
  return std::unique_ptr<vrs::linear_solver>(new pcg_solver(blocks));
}
