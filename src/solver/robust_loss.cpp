// Robust losses: the fit minimises sum_i a^2 rho(r_i^2 / a^2) over the
// (weighted) residuals r_i, so that a residual far beyond the scale a
// counts for less than its square. At each point the residuals and the rows
// of J are rescaled (Triggs' correction) into a sum of squares whose
// gradient is that of the robust objective and whose Gauss-Newton matrix
// approximates its Hessian: only values change, so the pattern of J, the
// quad lists and the symbolic analysis of J^T J serve as they are. The
// reductions that the iteration compares are of the robust objective: the
// actual one from residuals(), the predicted one from the rescaled model.
//
// The work beyond least squares is a few passes over the residuals, set
// against a factorization per try: each built-in loss is inlined into
// fused loops (no arrays of rho and its derivatives), and where most rows
// keep their factor of 1 (the inliers of Huber's loss, say) only the other
// rows of J are rescaled.
#include <cmath>
#include <cstdint>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

// rho and its first two derivatives at z = r^2 / a^2 >= 0 (or NaN).
struct rho_values {
  double value, first, second;
};

// A loss with unit_region is z itself, and leaves residual and row alone,
// for z <= 1.
struct huber {
  static const bool unit_region = true;
  static double value(double z) { return z <= 1.0 ? z : 2.0 * std::sqrt(z) - 1.0; }
  static rho_values all(double z) {
    if (z <= 1.0) return {z, 1.0, 0.0};
    const double root = std::sqrt(z);
    return {2.0 * root - 1.0, 1.0 / root, -0.5 / (z * root)};
  }
};

struct soft_l1 {
  static const bool unit_region = false;
  static double value(double z) { return 2.0 * (std::sqrt(1.0 + z) - 1.0); }
  static rho_values all(double z) {
    const double root = std::sqrt(1.0 + z);
    return {2.0 * (root - 1.0), 1.0 / root, -0.5 / ((1.0 + z) * root)};
  }
};

struct cauchy {
  static const bool unit_region = false;
  static double value(double z) { return std::log1p(z); }
  static rho_values all(double z) {
    const double inverse = 1.0 / (1.0 + z);
    return {std::log1p(z), inverse, -inverse * inverse};
  }
};

struct arctan {
  static const bool unit_region = false;
  static double value(double z) { return std::atan(z); }
  static rho_values all(double z) {
    const double inverse = 1.0 / (1.0 + z * z);
    return {std::atan(z), inverse, -2.0 * z * inverse * inverse};
  }
};

// Beyond the scale a residual has no weight at all: its row of J and its
// residual become zero.
struct tukey {
  static const bool unit_region = false;
  static double value(double z) {
    if (z > 1.0) return 1.0 / 3.0;
    const double inside = 1.0 - z;
    return (1.0 - inside * inside * inside) / 3.0;
  }
  static rho_values all(double z) {
    if (z > 1.0) return {1.0 / 3.0, 0.0, 0.0};
    const double inside = 1.0 - z;
    return {(1.0 - inside * inside * inside) / 3.0, inside * inside, -2.0 * inside};
  }
};

// The factors of a residual r (sq = r^2) and of its row of J from rho's
// derivatives at r^2 / a^2 (second already divided by a^2). With rho1 and
// rho2 the derivatives of a^2 rho(s / a^2) at s = r^2, the model of the
// term is the square of sqrt(rho1) / (1 - alpha) r, whose row of J is
// sqrt(rho1) (1 - alpha) times r's, alpha the root of
// alpha^2 / 2 - alpha = s rho2 / rho1. Where rho2 <= 0 (every outlier of
// the built-in losses) the curvature term is dropped (alpha = 0): a model
// that bends down there slows the fit down.
struct factors {
  double residual, row;
};

inline factors correction(double sq, double first, double second) {
  if (first == 1.0 && !(second > 0.0)) return {1.0, 1.0};
  const double root_first = std::sqrt(first);
  if (sq > 0.0 && second > 0.0 && first > 0.0) {
    const double alpha = 1.0 - std::sqrt(1.0 + 2.0 * sq * second / first);
    return {root_first / (1.0 - alpha), root_first * (1.0 - alpha)};
  }
  return {root_first, root_first};
}

// A row whose factor is not 1 is rescaled one by one while there are at
// most this share of them; more, and the sweep over all of J is cheaper.
const int sparse_rows_share = 8;

// The residuals and rows of a robust loss, weighted or not; what depends on
// rho is left to the loss.
class robust_rows : public vrs::objective {
 public:
  robust_rows(const vrs::fit_settings &s, int n)
      : scale_sq_(s.loss_scale * s.loss_scale), row_(vrs::obtain<double>(n, "robust_least_squares")),
        changed_(vrs::obtain<int>(n, "robust_least_squares")) {
    if (s.weights != nullptr) {
      root_.reset(vrs::obtain<double>(n, "robust_least_squares"));
      for (int i = 0; i < n; ++i) root_[i] = std::sqrt(s.weights[i]);
    }
    for (int i = 0; i < n; ++i) row_[i] = root_ != nullptr ? root_[i] : 1.0;
    nchanged_ = root_ != nullptr ? n : 0;
  }

  void scale_rows(vrs_ccsm *J) const override {
    if (!few_changed(J->nr)) {
      vrs::ccsm_scale_rows(J, row_.get());
      return;
    }
    if (!rows_match(*J)) index_rows(*J);
    const double *row = row_.get();
    for (int k = 0; k < nchanged_; ++k) {
      const int r = changed_[k];
      for (int t = row_start_[r]; t < row_start_[r + 1]; ++t) J->val[row_entry_[t]] *= row[r];
    }
  }

  void scale_rows(vrs_crsm *J) const override {
    if (!few_changed(J->nr)) {
      vrs::crsm_scale_rows(J, row_.get());
      return;
    }
    const double *row = row_.get();
    for (int k = 0; k < nchanged_; ++k) {
      const int r = changed_[k];
      for (int q = J->rowptr[r]; q < J->rowptr[r + 1]; ++q) J->val[q] *= row[r];
    }
  }

 protected:
  // Row i's factor from rho's derivatives at the residual e[i], which takes
  // its own factor. Without weights the factors of 1 are not stored: row_
  // holds 1 but at the rows listed in changed_, which begin_point() resets.
  void set_row(double *e, int i, double first, double second) {
    const factors c = correction(e[i] * e[i], first, second / scale_sq_);
    if (c.residual != 1.0) e[i] *= c.residual;
    if (root_ != nullptr) {
      row_[i] = root_[i] * c.row;
    } else if (c.row != 1.0) {
      row_[i] = c.row;
      changed_[nchanged_++] = i;
    }
  }
  void begin_point() {
    if (root_ != nullptr) return;
    for (int k = 0; k < nchanged_; ++k) row_[changed_[k]] = 1.0;
    nchanged_ = 0;
  }

  double scale_sq_;
  vrs::heap_array<double> root_;  // square roots of the weights, or null

 private:
  bool few_changed(int n) const { return root_ == nullptr && nchanged_ <= n / sparse_rows_share; }

  // Whether the kept positions of the changed rows' entries in compressed
  // columns are still those of J (a pattern that changed between Jacobians
  // gets a new index rather than writes out of place).
  bool rows_match(const vrs_ccsm &J) const {
    if (row_start_ == nullptr || indexed_nnz_ != J.colptr[J.nc] || indexed_rows_ != J.nr) return false;
    for (int k = 0; k < nchanged_; ++k) {
      const int r = changed_[k];
      for (int t = row_start_[r]; t < row_start_[r + 1]; ++t)
        if (J.rowidx[row_entry_[t]] != r) return false;
    }
    return true;
  }

  // The positions of every row's entries in J's compressed columns.
  void index_rows(const vrs_ccsm &J) const {
    const int n = J.nr, nnz = J.colptr[J.nc];
    if (row_start_ == nullptr || indexed_rows_ != n) row_start_.reset(vrs::obtain<int>(int64_t{n} + 1, "robust_rows"));
    if (row_entry_ == nullptr || indexed_nnz_ < nnz) row_entry_.reset(vrs::obtain<int>(nnz, "robust_rows"));
    int *start = row_start_.get(), *entry = row_entry_.get();
    for (int i = 0; i <= n; ++i) start[i] = 0;
    for (int q = 0; q < nnz; ++q) ++start[J.rowidx[q] + 1];
    for (int i = 0; i < n; ++i) start[i + 1] += start[i];
    for (int j = 0; j < J.nc; ++j)
      for (int q = J.colptr[j]; q < J.colptr[j + 1]; ++q) entry[start[J.rowidx[q]]++] = q;
    for (int i = n; i > 0; --i) start[i] = start[i - 1];
    start[0] = 0;
    indexed_rows_ = n;
    indexed_nnz_ = nnz;
  }

  vrs::heap_array<double> row_;  // the factors of J's rows at the current point
  vrs::heap_array<int> changed_; // without weights: the rows whose factor is not 1
  int nchanged_ = 0;
  // built when first needed and kept while J's pattern stays
  mutable vrs::heap_array<int> row_start_, row_entry_;
  mutable int indexed_rows_ = -1, indexed_nnz_ = -1;
};

// A built-in loss, inlined into the passes over the residuals.
template <typename Loss>
class builtin_loss final : public robust_rows {
 public:
  builtin_loss(const vrs::fit_settings &s, int n)
      : robust_rows(s, n), inverse_scale_sq_(1.0 / scale_sq_),
        beyond_(Loss::unit_region ? vrs::obtain<int>(n, "robust_least_squares") : nullptr) {}

  // Four partial sums in a fixed order, so that repeated fits agree bit for
  // bit and the additions need not wait for one another. With a unit
  // region, the rows beyond it are listed for at_point().
  double residuals(double *e, const double *x, const double *hx, int n) const override {
    const double *s = root_.get();
    bool finite = true;
    double cost[4] = {0.0, 0.0, 0.0, 0.0};
    int nbeyond = 0;
    for (int i = 0; i < n; ++i) {
      double v = x != nullptr ? x[i] - hx[i] : -hx[i];
      if (s != nullptr) v *= s[i];
      e[i] = v;
      finite &= std::isfinite(v);
      const double z = v * v * inverse_scale_sq_;
      if (Loss::unit_region && !(z <= 1.0)) beyond_[nbeyond++] = i;
      cost[i & 3] += Loss::value(z);
    }
    nbeyond_ = nbeyond;
    listed_ = Loss::unit_region && finite ? e : nullptr;
    return finite ? scale_sq_ * ((cost[0] + cost[1]) + (cost[2] + cost[3])) : NAN;
  }

  // Without weights only the rows beyond the unit region change, and when
  // e is what the last residuals() left (not a probe's) they are listed.
  void at_point(double *e, int n) override {
    begin_point();
    // e is rescaled now: the list is of no later call
    const bool listed = e == listed_;
    listed_ = nullptr;
    if (Loss::unit_region && root_ == nullptr && listed) {
      for (int k = 0; k < nbeyond_; ++k) at_row(e, beyond_[k]);
      return;
    }
    for (int i = 0; i < n; ++i) at_row(e, i);
  }

 private:
  void at_row(double *e, int i) {
    const rho_values r = Loss::all(e[i] * e[i] * inverse_scale_sq_);
    // the inliers of Huber's loss, most rows of most fits
    if (r.first == 1.0 && r.second == 0.0 && root_ == nullptr) return;
    set_row(e, i, r.first, r.second);
  }

  double inverse_scale_sq_;
  // the rows beyond the unit region at the residuals last computed, and
  // where those are (the cost is asked for through a const objective)
  mutable vrs::heap_array<int> beyond_;
  mutable int nbeyond_ = 0;
  mutable const double *listed_ = nullptr;
};

// The caller's loss, called once for all residuals.
class user_loss final : public robust_rows {
 public:
  user_loss(const vrs::fit_settings &s, int n)
      : robust_rows(s, n), func_(s.loss_func), data_(s.loss_data),
        z_(vrs::obtain<double>(n, "robust_least_squares")),
        rho_(vrs::obtain<double>(3 * static_cast<int64_t>(n), "robust_least_squares")) {}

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
    const double *rho = values(n);
    double cost = 0.0;
    for (int i = 0; i < n; ++i) cost += scale_sq_ * rho[3 * i];
    return cost;
  }

  void at_point(double *e, int n) override {
    double *z = z_.get();
    for (int i = 0; i < n; ++i) z[i] = e[i] * e[i] / scale_sq_;
    const double *rho = values(n);
    begin_point();
    for (int i = 0; i < n; ++i) set_row(e, i, rho[3 * i + 1], rho[3 * i + 2]);
  }

 private:
  // rho(z[i]) and its derivatives at rho[3 i .. 3 i + 2].
  const double *values(int n) const {
    double *rho = rho_.get();
    vrs::callback([&] { func_(z_.get(), rho, n, data_); });
    return rho;
  }

  vrs_loss_func func_;
  void *data_;
  // scratch of each call (the cost is asked for through a const objective)
  vrs::heap_array<double> z_, rho_;
};

template <typename Loss>
std::unique_ptr<vrs::objective> builtin(const vrs::fit_settings &s, int n) {
  return std::unique_ptr<vrs::objective>(new builtin_loss<Loss>(s, n));
}

}  // namespace

std::unique_ptr<vrs::objective> vrs::make_robust_objective(const fit_settings &s, int n) {
  switch (s.loss) {
    case VRS_LOSS_HUBER: return builtin<huber>(s, n);
    case VRS_LOSS_SOFT_L1: return builtin<soft_l1>(s, n);
    case VRS_LOSS_CAUCHY: return builtin<cauchy>(s, n);
    case VRS_LOSS_ARCTAN: return builtin<arctan>(s, n);
    case VRS_LOSS_TUKEY: return builtin<tukey>(s, n);
    case VRS_LOSS_USER: return std::unique_ptr<objective>(new user_loss(s, n));
    default: vrs::error("unknown loss %d", s.loss);
  }
  return nullptr;
}
