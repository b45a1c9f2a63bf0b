// The linear model of one iteration: J at the current point, J^T J and
// J^T e over the free unknowns, the damped solve through the fit's linear
// solver, and what the model predicts for a step.
#include <cfloat>
#include <cmath>

#include "hessian/vrs_hessian.h"
#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

// Hides the leading columns of a compressed-column Jacobian from the
// normal-equation kernels for the life of the object; the restore also
// runs when a kernel fails, so J is released with its own pointers.
class hidden_columns {
 public:
  hidden_columns(vrs_ccsm *J, int ncols) : J_(J), ncols_(ncols) {
    if (ncols_ > 0) dropped_ = vrs::ccsm_drop_cols(J_, ncols_);
  }
  ~hidden_columns() {
    if (ncols_ > 0) vrs::ccsm_restore_cols(J_, ncols_, dropped_);
  }
  hidden_columns(const hidden_columns &) = delete;
  hidden_columns &operator=(const hidden_columns &) = delete;

 private:
  vrs_ccsm *J_;
  int ncols_;
  int dropped_ = 0;
};

}  // namespace

void vrs::eval_jacobian(fit_state &f, double *p) {
  vrs_jacfuncs *jf = f.jacfuncs;
  if (f.differences) {
    // The internal differences, not the exported Jacobian functions: no
    // boundary of their own, so their failures (the model's R errors
    // among them) reach the core as exceptions.
    vrs::fd_jacobian(p, &f.st.Jccs.rec, f.m, f.n, &f.st.fd);
    f.st.cost->scale_rows(&f.st.Jccs.rec);
  } else if (jf->fjac_crs != nullptr) {
    vrs_crsm &J = f.st.Jcrs.rec;
    vrs::callback([&] { jf->fjac_crs(p, &J, f.m, f.n, f.user_data); });
    vrs::check_jacobian_pattern(vrs::view(J), J.nnz, "row");
    f.st.cost->scale_rows(&J);
  } else {
    vrs_ccsm &J = f.st.Jccs.rec;
    vrs::callback([&] { jf->fjac_ccs(p, &J, f.m, f.n, f.user_data); });
    vrs::check_jacobian_pattern(vrs::view(J), J.nnz, "column");
    f.st.cost->scale_rows(&J);
  }
}

// An approximate step's reduction is predicted from J times it; whether
// the steps are approximate is known once the solver has seen the first
// pattern (an automatic choice makes its pick there).
namespace {

void keep_room_for_approximate_steps(vrs::fit_state &f, bool first) {
  if (first && f.st.Js == nullptr && f.st.solver->approximate_steps())
    f.st.Js.reset(vrs::obtain<double>(f.n, __func__));
}

}  // namespace

// The first call sets up the pattern of J^T J (lower triangle), has the
// linear solver analyse it and choose the triangle it takes, and builds
// the quad lists (and the dense blocks of J) that write that triangle.
void vrs::form_normal_equations(fit_state &f, bool first) {
  fit_storage &st = f.st;
  if (first && !f.bounded && f.nfree > 0) f.jacobian_steps = choose_jacobian_steps(f);
  if (f.jacobian_steps) {
    form_jacobian_model(f);
    keep_room_for_approximate_steps(f, first);
    return;
  }
  double *JtE_free = st.JtE.get() + f.nconvars;
  if (f.crs) {
    if (first) {
      vrs::setup_AtA_crsA(&st.Jcrs.rec, f.nconvars, &st.JtJ.rec, vrs::shape_lower);
      if (f.nfree > 0) f.triangle = st.solver->analyse(&st.JtJ.rec, false);
      keep_room_for_approximate_steps(f, first);
      f.nquads = vrs::get_AtA_crsA_quads(&st.Jcrs.rec, f.nconvars, &st.JtJ.rec, vrs::shape_lower, &st.quads,
                                         f.nwords);
    }
    vrs::calc_AtA_crsA_quads(&st.Jcrs.rec, f.nconvars, &st.JtJ.rec, vrs::shape_lower, &st.quads, f.nquads);
    vrs::calc_Atx_crsA(&st.Jcrs.rec, f.nconvars, st.e.get(), JtE_free);
    return;
  }
  hidden_columns hide(&st.Jccs.rec, f.nconvars);
  if (first) {
    vrs::setup_AtA_ccsA(&st.Jccs.rec, &st.JtJ.rec, vrs::shape_lower);
    // The analysis comes before the quads, which write to the triangle it chooses.
    if (f.nfree > 0)
      f.triangle = st.solver->analyse(&st.JtJ.rec, !vrs::has_dense_blocks(&st.Jccs.rec));
    keep_room_for_approximate_steps(f, first);
    if (f.triangle == stored_triangle::upper)
      f.nquads = vrs::get_AtA_ccsA_upper_quads(&st.Jccs.rec, &st.JtJ.rec, &st.quads, f.nwords);
    else
      f.nquads = vrs::get_AtA_ccsA_blocks(&st.Jccs.rec, &st.JtJ.rec, vrs::shape_lower, &st.quads, f.nwords,
                                          &st.blocks);
  }
  if (f.triangle == stored_triangle::upper)
    vrs::calc_AtA_ccsA_upper_quads(&st.Jccs.rec, &st.JtJ.rec, &st.quads, f.nquads);
  else
    vrs::calc_AtA_ccsA_blocks(&st.Jccs.rec, &st.JtJ.rec, vrs::shape_lower, &st.quads, f.nquads, &st.blocks);
  vrs::calc_Atx_ccsA(&st.Jccs.rec, st.e.get(), JtE_free);
}

// Positions of the diagonal of J^T J, so that the damping is added in
// place.
void vrs::locate_diagonal(fit_state &f) {
  if (f.jacobian_steps) {
    locate_jacobian_diagonal(f);
    return;
  }
  vrs_ccsm *JtJ = &f.st.JtJ.rec;
  for (int j = 0; j < f.nfree; ++j) {
    const int pos = vrs::find_entry(vrs::view(*JtJ), j, j);
    if (pos < 0) empty_column_error(f, j);
    f.st.diag[f.nconvars + j] = pos;
  }
}

void vrs::empty_column_error(const fit_state &f, int free_index) {
  vrs::error_of_class("vorsel_empty_column", f.nconvars + free_index,
                      "vrs_core(): Hessian's column %d is empty, the corresponding Jacobian column is also "
                      "empty?\n",
                      f.nconvars + free_index);
}

vrs::diagonal_view vrs::diagonal(fit_state &f) {
  double *values = f.jacobian_steps ? f.st.jacobian_diagonal.get() : f.st.JtJ.rec.val;
  return {values, f.st.diag.get(), f.nconvars, f.m};
}

// With no free unknown there is nothing to solve for.
bool vrs::solve_system(fit_state &f, const double *rhs, double *step) {
  ++f.nlss;
  if (f.nfree == 0) return true;
  if (f.jacobian_steps) return solve_through_jacobian(f, rhs, step);
  return f.st.solver->factor_and_solve(&f.st.JtJ.rec, rhs, step);
}

double vrs::squared_norm(const double *v, int m) {
  double sum = 0.0;
  for (int i = 0; i < m; ++i) sum += v[i] * v[i];
  return sum;
}

// Columns with v[j] == 0 (held or projected unknowns) add nothing and are
// stepped over.
void vrs::jacobian_times(const fit_state &f, const double *v, double *Jv) {
  if (f.crs) {
    const vrs_crsm &J = f.st.Jcrs.rec;
    for (int r = 0; r < f.n; ++r) {
      double sum = 0.0;
      for (int q = J.rowptr[r]; q < J.rowptr[r + 1]; ++q) sum += J.val[q] * v[J.colidx[q]];
      Jv[r] = sum;
    }
    return;
  }
  const vrs_ccsm &J = f.st.Jccs.rec;
  for (int r = 0; r < f.n; ++r) Jv[r] = 0.0;
  for (int j = f.nconvars; j < f.m; ++j) {
    if (v[j] == 0.0) continue;
    for (int q = J.colptr[j]; q < J.colptr[j + 1]; ++q) Jv[J.rowidx[q]] += J.val[q] * v[j];
  }
}

// 2 s^T J^T e - ||J s||^2. The damped formula of the damping rules holds
// only for the unprojected step.
double vrs::predicted_reduction(fit_state &f) {
  fit_storage &st = f.st;
  const double *s = st.Dp.get(), *g = st.JtE.get();
  double gain = 0.0;
  for (int i = f.nconvars; i < f.m; ++i) gain += s[i] * g[i];
  jacobian_times(f, s, st.Js.get());
  return 2.0 * gain - squared_norm(st.Js.get(), f.n);
}

// A step of Gauss-Newton's kind lowers the sum of squares by about the
// squared cosine between the residuals and the columns of J it uses; below
// this cosine that is under 1e-12 of the sum, lost to rounding. A wrong
// Jacobian leaves cosines near 1 away from the solution.
namespace {
const double stationary_cosine = 1e-6;
}

double vrs::largest_cosine(const fit_state &f, const double *g, bool movable_only) {
  const double norm_e = std::sqrt(f.e_L2);
  if (norm_e == 0.0) return 0.0;
  heap_array<double> column_sq(vrs::obtain<double>(f.m, __func__));
  for (int j = 0; j < f.m; ++j) column_sq[j] = 0.0;
  if (f.crs) {
    const vrs_crsm &J = f.st.Jcrs.rec;
    for (int q = 0; q < J.rowptr[f.n]; ++q) column_sq[J.colidx[q]] += J.val[q] * J.val[q];
  } else {
    const vrs_ccsm &J = f.st.Jccs.rec;
    for (int j = f.nconvars; j < f.m; ++j)
      for (int q = J.colptr[j]; q < J.colptr[j + 1]; ++q) column_sq[j] += J.val[q] * J.val[q];
  }
  double largest = 0.0;
  for (int j = f.nconvars; j < f.m; ++j) {
    if (movable_only && ((column_sq[j] == 0.0 && g[j] == 0.0) || (f.bounded && f.st.active[j]))) continue;
    const double cosine = std::fabs(g[j]) / (std::sqrt(column_sq[j]) * norm_e);
    if (!(cosine <= DBL_MAX)) return HUGE_VAL;
    if (cosine > largest) largest = cosine;
  }
  return largest;
}

bool vrs::stationary(const fit_state &f, const double *g) {
  return largest_cosine(f, g, false) <= stationary_cosine;
}
