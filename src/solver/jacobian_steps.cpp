// Steps from J itself, for a linear solver that takes them so (an
// iterative one working with products by J and J^T, or block elimination
// formed from J's blocks): J^T J is never formed. The fit keeps in its
// place the diagonal of J^T J (the squared column norms of J), onto which
// the damping rules add their damping as they would onto J^T J's
// diagonal, and J^T e.
#include <cmath>
#include <cstring>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

vrs::jacobian_view view_of_jacobian(const vrs::fit_state &f) {
  if (f.crs) return {nullptr, &f.st.Jcrs.rec, f.nconvars};
  return {&f.st.Jccs.rec, nullptr, f.nconvars};
}

}  // namespace

// Counts J's entries in the free columns and the products that assembling
// J^T J's lower triangle would take, and asks the solver.
bool vrs::choose_jacobian_steps(fit_state &f) {
  double entries = 0.0, products = 0.0;
  heap_array<int> per_row(vrs::obtain<int>(f.n > 0 ? f.n : 1, __func__));
  for (int r = 0; r < f.n; ++r) per_row[r] = 0;
  if (f.crs) {
    const vrs_crsm &J = f.st.Jcrs.rec;
    for (int r = 0; r < f.n; ++r)
      for (int q = J.rowptr[r]; q < J.rowptr[r + 1]; ++q)
        if (J.colidx[q] >= f.nconvars) ++per_row[r];
  } else {
    const vrs_ccsm &J = f.st.Jccs.rec;
    for (int j = f.nconvars; j < f.m; ++j)
      for (int q = J.colptr[j]; q < J.colptr[j + 1]; ++q) ++per_row[J.rowidx[q]];
  }
  for (int r = 0; r < f.n; ++r) {
    const double k = per_row[r];
    entries += k;
    products += k * (k + 1.0) / 2.0;
  }
  if (!f.st.solver->takes_jacobian(view_of_jacobian(f), f.nfree, entries, products)) return false;
  f.st.column_sq.reset(vrs::obtain<double>(f.nfree, __func__));
  f.st.jacobian_diagonal.reset(vrs::obtain<double>(f.nfree, __func__));
  return true;
}

void vrs::form_jacobian_model(fit_state &f) {
  fit_storage &st = f.st;
  double *column_sq = st.column_sq.get(), *g = st.JtE.get() + f.nconvars;
  const double *e = st.e.get();
  for (int j = 0; j < f.nfree; ++j) column_sq[j] = g[j] = 0.0;
  if (f.crs) {
    const vrs_crsm &J = st.Jcrs.rec;
    for (int r = 0; r < f.n; ++r)
      for (int q = J.rowptr[r]; q < J.rowptr[r + 1]; ++q) {
        const int j = J.colidx[q] - f.nconvars;
        if (j < 0) continue;
        column_sq[j] += J.val[q] * J.val[q];
        g[j] += J.val[q] * e[r];
      }
  } else {
    const vrs_ccsm &J = st.Jccs.rec;
    for (int j = 0; j < f.nfree; ++j) {
      double sq = 0.0, sum = 0.0;
      for (int q = J.colptr[f.nconvars + j]; q < J.colptr[f.nconvars + j + 1]; ++q) {
        sq += J.val[q] * J.val[q];
        sum += J.val[q] * e[J.rowidx[q]];
      }
      column_sq[j] = sq;
      g[j] = sum;
    }
  }
  std::memcpy(st.jacobian_diagonal.get(), column_sq, static_cast<size_t>(f.nfree) * sizeof(double));
}

// A column of J without entries has no diagonal in J^T J either: the same
// error as the assembled equations give.
void vrs::locate_jacobian_diagonal(fit_state &f) {
  heap_array<char> present(vrs::obtain<char>(f.nfree, __func__));
  for (int j = 0; j < f.nfree; ++j) present[j] = 0;
  if (f.crs) {
    const vrs_crsm &J = f.st.Jcrs.rec;
    for (int q = 0; q < J.rowptr[f.n]; ++q)
      if (J.colidx[q] >= f.nconvars) present[J.colidx[q] - f.nconvars] = 1;
  } else {
    const vrs_ccsm &J = f.st.Jccs.rec;
    for (int j = 0; j < f.nfree; ++j) present[j] = J.colptr[f.nconvars + j] < J.colptr[f.nconvars + j + 1];
  }
  for (int j = 0; j < f.nfree; ++j) {
    if (!present[j]) empty_column_error(f, j);
    f.st.diag[f.nconvars + j] = j;
  }
}

bool vrs::solve_through_jacobian(fit_state &f, const double *rhs, double *step) {
  return f.st.solver->solve_with_jacobian(view_of_jacobian(f), f.st.jacobian_diagonal.get(), f.st.column_sq.get(),
                                          rhs, step);
}
