// Finite-difference Jacobians over a sparsity pattern: the set-up inside a
// fit, discovery of the pattern by stepping each unknown, and the grouped
// difference quotients of vrs_fdjac_ccs.
#include <climits>
#include <cmath>

#include "solver/vrs.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

namespace {

const int discovery_capacity = 128;  // pattern room when the caller gives no size
const double relative_step = 1E-04;

// The step for unknown value v: relative to v, but never below delta.
double step_for(double delta, double v) {
  double relative = std::fabs(relative_step * v);
  return delta > relative ? delta : relative;
}

// The relative rule balances the truncation error of the quotient (h for
// forward, h^2 for central differences) against the rounding of f, about
// eps / h: the optimum is near sqrt(eps) and cbrt(eps) times the scale of
// the unknown. An absolute floor would swamp unknowns near 1e-7; the floor
// here is the unknown's own magnitude at the start.
const double forward_ratio = 1.4901161193847656e-08;  // sqrt(DBL_EPSILON)
const double central_ratio = 6.0554544523933395e-06;  // cbrt(DBL_EPSILON)

// Puts stepped unknowns back to their saved values when an evaluation is
// over, also when the user's function raises an error, so that p always
// matches the e and hx the core holds for it. Restoring the saved value,
// rather than subtracting the step again, is exact.
class stepped_unknowns {
 public:
  stepped_unknowns(double *p, const int *cols, int ncols, double *saved)
      : p_(p), cols_(cols), ncols_(ncols), saved_(saved) {
    for (int g = 0; g < ncols_; ++g) saved_[g] = p_[cols_[g]];
  }
  ~stepped_unknowns() {
    for (int g = 0; g < ncols_; ++g) p_[cols_[g]] = saved_[g];
  }
  stepped_unknowns(const stepped_unknowns &) = delete;
  stepped_unknowns &operator=(const stepped_unknowns &) = delete;

 private:
  double *p_;
  const int *cols_;
  int ncols_;
  double *saved_;
};

// A growing pattern doubles its room, up to the most entries an int counts.
void grow_pattern(vrs_ccsm *J, int n, int m) {
  if (J->nnz == INT_MAX)
    vrs::error("vrs_core(): the discovered Jacobian pattern has more than %d nonzero elements\n", INT_MAX);
  int room = J->nnz > INT_MAX / 2 ? INT_MAX : 2 * J->nnz;
  vrs::ccsm_realloc_novalues(J, n, m, room);
}

// A pattern-only compressed-row record, released on every way out.
struct crs_pattern {
  vrs_crsm rec = {-1, -1, -1, nullptr, nullptr, nullptr};
  crs_pattern() = default;
  crs_pattern(const crs_pattern &) = delete;
  crs_pattern &operator=(const crs_pattern &) = delete;
  ~crs_pattern() { vrs::crsm_free(&rec); }
};

// The step actually taken from v by adding h (v + h rounds).
double taken(double v, double h) {
  volatile double moved = v + h;
  return moved - v;
}

// A forward step of length h from v that stays within [lo, hi]: forward
// if it fits, else backward, else the longer of the two ways to a bound
// (0 when lo == hi).
double step_within(double v, double h, double lo, double hi) {
  if (v + h <= hi) return h;
  if (v - h >= lo) return taken(v, -h);
  return hi - v >= v - lo ? taken(v, hi - v) : taken(v, lo - v);
}

// The two halves of a central step of length h from v, each cut short at
// a bound; the quotient then divides by their sum.
void central_within(double v, double h, double lo, double hi, double *up, double *down) {
  *up = v + h <= hi ? h : taken(v, hi - v);
  *down = v - h >= lo ? h : -taken(v, lo - v);
}

// J(:, c) = (f(p + h_c) - f(p)) / h_c, or (f(p + h_c) - f(p - h_c)) / (2 h_c),
// for all columns c at once of groups of columns that share no row. With
// bounds (lower and upper not null) no point leaves them: forward steps
// may go backwards, central ones may be lopsided, and a column whose
// unknown cannot move (lower == upper) is zero.
void difference_jacobian(double *p, vrs_ccsm *J, int m, int n, vrs_fdjac_data *fd, const double *scale,
                         const double *lower, const double *upper) {
  vrs::heap_array<int> row_mark(vrs_obtain<int>(146, n));
  int longest = vrs::ccsm_col_maxnelms(J);
  if (longest < 0) longest = 0;
  vrs::heap_array<int> entries(vrs_obtain<int>(150, 2 * static_cast<int64_t>(longest)));
  vrs::heap_array<int> group(vrs_obtain<int>(153, m));
  vrs::heap_array<int> done(vrs_obtain<int>(154, m));
  // Steps per column in the first third; the saved values of the group's
  // unknowns in the second; the backward halves of bounded central steps
  // in the last.
  const bool bounded = lower != nullptr && upper != nullptr;
  vrs::heap_array<double> steps(vrs_obtain<double>(157, (bounded ? 3 : 2) * static_cast<int64_t>(m)));
  int *positions = entries.get(), *rows = entries.get() + longest;
  double *saved = steps.get() + m;
  double *back = bounded ? steps.get() + 2 * static_cast<int64_t>(m) : steps.get();
  for (int i = 0; i < n; ++i) row_mark[i] = -1;
  for (int j = 0; j < m; ++j) done[j] = 0;
  const double factor = fd->forward ? 1.0 : 0.5;

  for (int j = 0; j < m; ++j) {
    if (done[j]) continue;
    int count = vrs::ccsm_col_elmidxs(J, j, positions, rows);
    for (int t = 0; t < count; ++t) row_mark[rows[t]] = j;
    int ncols = 0;
    group[ncols++] = j;
    done[j] = 1;
    for (int k = j + 1; k < m; ++k) {
      if (done[k]) continue;
      count = vrs::ccsm_col_elmidxs(J, k, positions, rows);
      if (count == 0) {
        done[k] = 1;
        continue;
      }
      bool clash = false;
      for (int t = 0; t < count && !clash; ++t) clash = row_mark[rows[t]] >= 0;
      if (clash) continue;
      for (int t = 0; t < count; ++t) row_mark[rows[t]] = k;
      group[ncols++] = k;
      done[k] = 1;
    }

    for (int g = 0; g < ncols; ++g) {
      int c = group[g];
      steps[c] = scale == nullptr ? step_for(fd->delta, p[c]) : vrs_relative_step(fd->forward, p[c], scale[c]);
      if (bounded && fd->forward) {
        steps[c] = step_within(p[c], steps[c], lower[c], upper[c]);
      } else if (bounded) {
        central_within(p[c], steps[c], lower[c], upper[c], &steps[c], &back[c]);
      }
    }
    {
      stepped_unknowns stepped(p, group.get(), ncols, saved);
      for (int g = 0; g < ncols; ++g) p[group[g]] = saved[g] + steps[group[g]];
      vrs_eval_func(fd->func, p, fd->hxx, m, n, fd->user_data);
      ++fd->nfev;
      if (!fd->forward) {
        for (int g = 0; g < ncols; ++g) p[group[g]] = saved[g] - back[group[g]];
        vrs_eval_func(fd->func, p, fd->hx, m, n, fd->user_data);
        ++fd->nfev;
      }
    }

    for (int g = 0; g < ncols; ++g) {
      int c = group[g];
      double scale = factor / steps[c];
      if (bounded) {
        double width = fd->forward ? steps[c] : steps[c] + back[c];
        scale = width != 0.0 ? 1.0 / width : 0.0;
      }
      count = vrs::ccsm_col_elmidxs(J, c, positions, rows);
      for (int t = 0; t < count; ++t) {
        J->val[positions[t]] = (fd->hxx[rows[t]] - fd->hx[rows[t]]) * scale;
        row_mark[rows[t]] = -1;
      }
    }
  }
}

}  // namespace

void vrs_discover_pattern(vrs_ccsm *J, int n, int m, int Jnnz, double *p, double *hx, vrs_func func,
                          void *user_data, double delta, const double *lower, const double *upper) {
  vrs::ccsm_alloc_novalues(J, n, m, Jnnz > 0 ? Jnnz : discovery_capacity);
  vrs_eval_func(func, p, hx, m, n, user_data);
  vrs::heap_array<double> moved(vrs_obtain<double>(63, n));
  int count = 0;
  for (int j = 0; j < m; ++j) {
    J->colptr[j] = count;
    double saved;
    {
      stepped_unknowns stepped(p, &j, 1, &saved);
      double step = step_for(delta, saved);
      if (lower != nullptr && upper != nullptr) step = step_within(saved, step, lower[j], upper[j]);
      p[j] = saved + step;
      vrs_eval_func(func, p, moved.get(), m, n, user_data);
    }
    for (int i = 0; i < n; ++i) {
      if (!(std::fabs(moved[i] - hx[i]) > 0.0)) continue;
      if (count == J->nnz) grow_pattern(J, n, m);
      J->rowidx[count++] = i;
    }
  }
  J->colptr[m] = count;
  vrs::ccsm_realloc_novalues(J, n, m, count);
  vrs::ccsm_alloc_values(J);
}

void *vrs_setup_fdjac(vrs_jacfuncs *jacfuncs, vrs_ccsm *J, double *p, int n, int m, int Jnnz, double *hx,
                      vrs_func func, void *user_data, double delta_opt, vrs_fdjac_data *fd) {
  fd->nfev = 0;
  if (jacfuncs->fjac_ccs != nullptr) {
    vrs::callback([&] { jacfuncs->fjac_ccs(p, J, m, n, user_data); });
  } else if (jacfuncs->fjac_crs != nullptr) {
    crs_pattern pattern;
    vrs::crsm_alloc_novalues(&pattern.rec, n, m, Jnnz);
    vrs::callback([&] { jacfuncs->fjac_crs(p, &pattern.rec, m, n, user_data); });
    vrs::crsm2ccsm(&pattern.rec, J);
    jacfuncs->fjac_crs = nullptr;
  } else {
    fd->nfev = m + 1;
  }
  fd->delta = delta_opt > 0 ? delta_opt : -delta_opt;
  fd->forward = delta_opt > 0;
  fd->hx = hx;
  fd->hxx = vrs_obtain<double>(702, n);
  fd->func = func;
  fd->user_data = user_data;
  jacfuncs->fjac_ccs = vrs_fdjac_ccs;
  return fd;
}

void vrs::fdjac_ccs(double *p, vrs_ccsm *jac, int m, int n, void *data) {
  difference_jacobian(p, jac, m, n, static_cast<vrs_fdjac_data *>(data), nullptr, nullptr, nullptr);
}

double vrs_relative_step(int forward, double v, double scale) {
  double magnitude = std::fabs(v) > scale ? std::fabs(v) : scale;
  double h = (forward ? forward_ratio : central_ratio) * magnitude;
  // v + h rounds; the step actually taken is what the quotient divides by.
  volatile double moved = v + h;
  return moved - v;
}

void vrs_fdjac_relative_ccs(double *p, vrs_ccsm *jac, int m, int n, void *data) {
  vrs::boundary([&] {
    auto *state = static_cast<vrs_fd_state *>(data);
    const double *scale = state->step_rule == VRS_FD_STEP_RELATIVE ? state->scale : nullptr;
    difference_jacobian(p, jac, m, n, &state->base, scale, state->lower, state->upper);
  });
}
