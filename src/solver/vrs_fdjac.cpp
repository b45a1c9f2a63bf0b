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

// The settings of one Jacobian: the step rule, the bounds if any, and
// scratch for the steps of one group of columns.
struct difference_rule {
  vrs_fdjac_data *fd;
  const double *scale;  // null: the floor rule
  const double *lower, *upper;
  bool bounded;
  double *steps;  // per column: the (forward half of the) step
  double *back;   // per column: the backward half of a bounded central step
  double *saved;  // per group member: its unknown's value before the step
};

// The steps of the group's columns, each kept within the bounds.
void group_steps(const difference_rule &rule, const double *p, const int *cols, int ncols) {
  vrs_fdjac_data *fd = rule.fd;
  for (int g = 0; g < ncols; ++g) {
    const int c = cols[g];
    double h = rule.scale == nullptr ? step_for(fd->delta, p[c]) : vrs_relative_step(fd->forward, p[c], rule.scale[c]);
    if (rule.bounded && fd->forward) {
      h = step_within(p[c], h, rule.lower[c], rule.upper[c]);
    } else if (rule.bounded) {
      central_within(p[c], h, rule.lower[c], rule.upper[c], &h, &rule.back[c]);
    }
    rule.steps[c] = h;
  }
}

// f at p with the group's unknowns stepped forward (into fd->hxx) and, for
// central differences, stepped back (into fd->hx).
void evaluate_group(const difference_rule &rule, double *p, const int *cols, int ncols, int m, int n) {
  vrs_fdjac_data *fd = rule.fd;
  stepped_unknowns stepped(p, cols, ncols, rule.saved);
  for (int g = 0; g < ncols; ++g) p[cols[g]] = rule.saved[g] + rule.steps[cols[g]];
  vrs_eval_func(fd->func, p, fd->hxx, m, n, fd->user_data);
  ++fd->nfev;
  if (fd->forward) return;
  for (int g = 0; g < ncols; ++g) p[cols[g]] = rule.saved[g] - rule.back[cols[g]];
  vrs_eval_func(fd->func, p, fd->hx, m, n, fd->user_data);
  ++fd->nfev;
}

// The difference quotients of the group's columns.
void store_quotients(const difference_rule &rule, vrs_ccsm *J, const int *cols, int ncols) {
  const vrs_fdjac_data *fd = rule.fd;
  const double factor = fd->forward ? 1.0 : 0.5;
  for (int g = 0; g < ncols; ++g) {
    const int c = cols[g];
    double scale = factor / rule.steps[c];
    if (rule.bounded) {
      const double width = fd->forward ? rule.steps[c] : rule.steps[c] + rule.back[c];
      scale = width != 0.0 ? 1.0 / width : 0.0;
    }
    for (int q = J->colptr[c]; q < J->colptr[c + 1]; ++q) {
      const int row = J->rowidx[q];
      J->val[q] = (fd->hxx[row] - fd->hx[row]) * scale;
    }
  }
}

// J(:, c) = (f(p + h_c) - f(p)) / h_c, or (f(p + h_c) - f(p - h_c)) / (2 h_c),
// for all columns c of a group at once. With bounds (lower and upper not
// null) no point leaves them: forward steps may go backwards, central ones
// may be lopsided, and a column whose unknown cannot move (lower == upper)
// is zero.
void difference_groups(double *p, vrs_ccsm *J, int m, int n, const vrs::column_groups &groups,
                       vrs_fdjac_data *fd, const double *scale, const double *lower, const double *upper) {
  // Steps per column in the first third; the saved values of the group's
  // unknowns in the second; the backward halves of bounded central steps
  // in the last.
  const bool bounded = lower != nullptr && upper != nullptr;
  vrs::heap_array<double> work(vrs::obtain<double>((bounded ? 3 : 2) * static_cast<int64_t>(m), __func__));
  double *back = bounded ? work.get() + 2 * static_cast<int64_t>(m) : work.get();
  const difference_rule rule = {fd, scale, lower, upper, bounded, work.get(), back, work.get() + m};
  for (int k = 0; k < groups.ngroups; ++k) {
    const int *cols = groups.cols.get() + groups.start[k];
    const int ncols = groups.start[k + 1] - groups.start[k];
    group_steps(rule, p, cols, ncols);
    evaluate_group(rule, p, cols, ncols, m, n);
    store_quotients(rule, J, cols, ncols);
  }
}

// For a pattern met once: its groups, then the quotients.
void difference_jacobian(double *p, vrs_ccsm *J, int m, int n, vrs_fdjac_data *fd, const double *scale,
                         const double *lower, const double *upper) {
  vrs::column_groups groups;
  vrs::group_columns(J, m, n, &groups);
  difference_groups(p, J, m, n, groups, fd, scale, lower, upper);
}

}  // namespace

namespace vrs {

// Greedy in column order: each group starts at the first column not yet
// placed and takes every later column that shares no row with the group
// so far. An empty column joins no later group; as the first of one it
// still leads it.
void group_columns(const vrs_ccsm *J, int m, int n, column_groups *groups) {
  heap_array<int> row_mark(obtain<int>(n, __func__));
  heap_array<char> placed(obtain<char>(m, __func__));
  groups->start.reset(obtain<int>(static_cast<int64_t>(m) + 1, __func__));
  groups->cols.reset(obtain<int>(m, __func__));
  int *start = groups->start.get(), *cols = groups->cols.get();
  for (int i = 0; i < n; ++i) row_mark[i] = 0;
  for (int j = 0; j < m; ++j) placed[j] = 0;
  int ngroups = 0, ncols = 0;
  for (int j = 0; j < m; ++j) {
    if (placed[j]) continue;
    start[ngroups++] = ncols;
    for (int k = j; k < m; ++k) {
      if (placed[k]) continue;
      const int begin = J->colptr[k], end = J->colptr[k + 1];
      if (k > j && begin == end) {
        placed[k] = 1;
        continue;
      }
      bool clash = false;
      for (int q = begin; q < end && !clash; ++q) clash = row_mark[J->rowidx[q]] != 0;
      if (clash) continue;
      for (int q = begin; q < end; ++q) row_mark[J->rowidx[q]] = 1;
      cols[ncols++] = k;
      placed[k] = 1;
    }
    for (int g = start[ngroups - 1]; g < ncols; ++g)
      for (int q = J->colptr[cols[g]]; q < J->colptr[cols[g] + 1]; ++q) row_mark[J->rowidx[q]] = 0;
  }
  start[ngroups] = ncols;
  groups->ngroups = ngroups;
}

}  // namespace vrs

int vrs_discover_pattern(vrs_ccsm *J, int n, int m, int Jnnz, double *p, double *hx, vrs_func func,
                         void *user_data, double delta, const double *lower, const double *upper) {
  vrs::ccsm_alloc_novalues(J, n, m, Jnnz > 0 ? Jnnz : discovery_capacity);
  vrs_eval_func(func, p, hx, m, n, user_data);
  vrs::heap_array<double> moved(vrs::obtain<double>(n, __func__));
  int count = 0;
  for (int j = 0; j < m; ++j) {
    vrs::check_interrupt();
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
  return m + 1;
}

namespace {

// The step of discovery for unknown value v: max(delta, 1e-4 |v|) scaled
// by factor, kept within the bounds when there are any.
double discovery_step(double delta, double v, double factor, const double *lower, const double *upper, int j) {
  double step = step_for(delta, v) * factor;
  if (lower != nullptr && upper != nullptr) step = step_within(v, step, lower[j], upper[j]);
  return step;
}

// The rows that moved for each unknown in turn, increasing, column after
// column in one growing array.
class column_rows {
 public:
  explicit column_rows(int m) : start_(vrs::obtain<int>(static_cast<int64_t>(m) + 1, "column_rows")) {
    start_[0] = 0;
  }
  // Appends the rows of column j (increasing) after those of column j - 1.
  void add(int j, const int *rows, int count) {
    if (count_ + count > room_) grow(count_ + count);
    for (int k = 0; k < count; ++k) rows_[count_ + k] = rows[k];
    count_ += count;
    start_[j + 1] = count_;
  }
  const int *rows(int j) const { return rows_.get() + start_[j]; }
  int count(int j) const { return start_[j + 1] - start_[j]; }
  int total() const { return count_; }

 private:
  void grow(int64_t needed) {
    int64_t room = room_ > 0 ? room_ : discovery_capacity;
    while (room < needed) room *= 2;
    if (room > INT_MAX) vrs::error("vrs_core(): the discovered Jacobian pattern has more than %d nonzero elements", INT_MAX);
    rows_.reset(static_cast<int *>(vrs::realloc("vrs_fdjac", __LINE__, rows_.release(),
                                                static_cast<uint64_t>(room) * sizeof(int))));
    room_ = static_cast<int>(room);
  }
  vrs::heap_array<int> start_;
  vrs::heap_array<int> rows_;
  int count_ = 0, room_ = 0;
};

// Steps each unknown in turn from q (f(q) in base) by steps[j] and records
// the rows that moved; moved and changed are scratch of n entries.
void probe_columns(column_rows *found, double *q, const double *base, const double *steps, int m, int n,
                   vrs_func func, void *user_data, double *moved, int *changed) {
  for (int j = 0; j < m; ++j) {
    vrs::check_interrupt();
    double saved;
    {
      stepped_unknowns stepped(q, &j, 1, &saved);
      q[j] = saved + steps[j];
      vrs_eval_func(func, q, moved, m, n, user_data);
    }
    int count = 0;
    for (int i = 0; i < n; ++i)
      if (std::fabs(moved[i] - base[i]) > 0.0) changed[count++] = i;
    found->add(j, changed, count);
  }
}

}  // namespace

int vrs_discover_pattern_two_point(vrs_ccsm *J, int n, int m, double *p, double *hx, vrs_func func,
                                   void *user_data, double delta, const double *lower, const double *upper) {
  const double golden = 0.6180339887498949;
  vrs::heap_array<double> steps(vrs::obtain<double>(m, __func__));
  vrs::heap_array<double> second(vrs::obtain<double>(m, __func__));
  vrs::heap_array<double> moved(vrs::obtain<double>(n, __func__));
  vrs::heap_array<double> second_values(vrs::obtain<double>(n, __func__));
  vrs::heap_array<int> changed(vrs::obtain<int>(n, __func__));
  column_rows at_start(m), at_second(m);

  vrs_eval_func(func, p, hx, m, n, user_data);
  for (int j = 0; j < m; ++j) steps[j] = discovery_step(delta, p[j], 1.0, lower, upper, j);
  probe_columns(&at_start, p, hx, steps.get(), m, n, func, user_data, moved.get(), changed.get());
  // one to two steps away, by uneven fractions
  for (int j = 0; j < m; ++j) {
    const double fraction = std::fmod((j + 1) * golden, 1.0);
    const double size = std::fabs(steps[j]) * (1.0 + fraction);
    double step = size;
    if (lower != nullptr && upper != nullptr) step = step_within(p[j], size, lower[j], upper[j]);
    second[j] = p[j] + step;
  }
  vrs_eval_func(func, second.get(), second_values.get(), m, n, user_data);
  for (int j = 0; j < m; ++j) steps[j] = discovery_step(delta, second[j], 1.0, lower, upper, j);
  probe_columns(&at_second, second.get(), second_values.get(), steps.get(), m, n, func, user_data, moved.get(),
                changed.get());

  // the union of the two, column by column, rows increasing
  const int64_t most = static_cast<int64_t>(at_start.total()) + at_second.total();
  vrs::ccsm_alloc_novalues(J, n, m, most > 0 ? static_cast<int>(most < INT_MAX ? most : INT_MAX) : 1);
  int count = 0;
  for (int j = 0; j < m; ++j) {
    J->colptr[j] = count;
    const int *a = at_start.rows(j), *b = at_second.rows(j);
    int ka = 0, kb = 0;
    const int na = at_start.count(j), nb = at_second.count(j);
    while (ka < na || kb < nb) {
      int row;
      if (kb == nb || (ka < na && a[ka] < b[kb])) {
        row = a[ka++];
      } else if (ka == na || b[kb] < a[ka]) {
        row = b[kb++];
      } else {
        row = a[ka++];
        ++kb;
      }
      J->rowidx[count++] = row;
    }
  }
  J->colptr[m] = count;
  vrs::ccsm_realloc_novalues(J, n, m, count > 0 ? count : 0);
  vrs::ccsm_alloc_values(J);
  return 2 * m + 2;
}

void vrs_setup_fdjac(const vrs_jacfuncs *jacfuncs, vrs_ccsm *J, double *p, int n, int m, int Jnnz, double *hx,
                     vrs_func func, void *user_data, double delta_opt, vrs_fdjac_data *fd) {
  fd->nfev = 0;
  if (jacfuncs->fjac_ccs != nullptr) {
    vrs::callback([&] { jacfuncs->fjac_ccs(p, J, m, n, user_data); });
    vrs::check_jacobian_pattern(vrs::view(*J), J->nnz, "column");
  } else if (jacfuncs->fjac_crs != nullptr) {
    vrs::record_owner<vrs_crsm> pattern;
    vrs::crsm_alloc_novalues(&pattern.rec, n, m, Jnnz);
    vrs::callback([&] { jacfuncs->fjac_crs(p, &pattern.rec, m, n, user_data); });
    vrs::check_jacobian_pattern(vrs::view(pattern.rec), pattern.rec.nnz, "row");
    vrs::crsm2ccsm(&pattern.rec, J);
  }
  fd->delta = delta_opt > 0 ? delta_opt : -delta_opt;
  fd->forward = delta_opt > 0;
  fd->hx = hx;
  fd->hxx = vrs::obtain<double>(n, __func__);
  fd->func = func;
  fd->user_data = user_data;
}

void vrs::fdjac_ccs(double *p, vrs_ccsm *jac, int m, int n, void *data) {
  vrs::require(p, "vrs_fdjac_ccs", "p");
  vrs::require(jac, "vrs_fdjac_ccs", "jac");
  vrs::require(data, "vrs_fdjac_ccs", "data");
  const vrs_fdjac_data *fd = static_cast<const vrs_fdjac_data *>(data);
  if (fd->func == nullptr) vrs::error("vrs_fdjac_ccs(): data->func must not be null");
  vrs::require(fd->hx, "vrs_fdjac_ccs", "data->hx");
  vrs::require(fd->hxx, "vrs_fdjac_ccs", "data->hxx");
  if (jac->nc != m || jac->nr != n || jac->val == nullptr)
    vrs::error("vrs_fdjac_ccs(): jac must be an n x m record with values [%d x %d given for %d x %d]", jac->nr,
               jac->nc, n, m);
  difference_jacobian(p, jac, m, n, static_cast<vrs_fdjac_data *>(data), nullptr, nullptr, nullptr);
}

double vrs_relative_step(int forward, double v, double scale) {
  double magnitude = std::fabs(v) > scale ? std::fabs(v) : scale;
  double h = (forward ? forward_ratio : central_ratio) * magnitude;
  // v + h rounds; the step actually taken is what the quotient divides by.
  volatile double moved = v + h;
  return moved - v;
}

void vrs::fd_jacobian(double *p, vrs_ccsm *J, int m, int n, vrs_fd_state *state) {
  const double *scale = state->step_rule == VRS_FD_STEP_RELATIVE ? state->scale : nullptr;
  if (state->groups == nullptr) {
    difference_jacobian(p, J, m, n, &state->base, scale, state->lower, state->upper);
  } else {
    difference_groups(p, J, m, n, *state->groups, &state->base, scale, state->lower, state->upper);
  }
}
