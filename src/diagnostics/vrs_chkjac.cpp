// Checks a caller's Jacobian against a forward difference of the model:
// one verdict in [0, 1] per measurement, for the cost of two model
// evaluations and one Jacobian evaluation, whatever the number of unknowns.
#include <cmath>
#include <cstdint>

#include "diagnostics/vrs_diagnostics.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

namespace {

constexpr double epsmch = 0x1p-52;
// The relative step, and the disagreement at which a row counts as wrong.
constexpr double eps = 0x1p-26;
constexpr double inv_eps = 0x1p+26;
// A relative change of f_i below this is rounding noise, not a change.
constexpr double epsf = 100.0 * epsmch;

// Maps the relative disagreement temp to 1 (agreement to rounding), 0
// (disagreement of eps or more) or log-linearly in between.
double verdict(double temp) {
  static const double epslog = std::log10(eps);
  if (temp <= epsmch) return 1.0;
  if (temp >= eps) return 0.0;
  return (std::log10(temp) - epslog) / epslog;
}

// The arguments every entry point shares.
void require_check_arguments(vrs_func func, const double *p, int m, int n, const double *err,
                             const char *function) {
  if (func == nullptr) vrs::error("%s(): func is NULL", function);
  vrs::require_count(m, function, "m");
  vrs::require_count(n, function, "n");
  vrs::require_array(p, m, function, "p");
  vrs::require_array(err, n, function, "err");
}

}  // namespace

// err[i] = verdict on how well row i of jac predicts f_i(p + dp) - f_i(p),
// dp_j = eps |p_j| (eps when p_j = 0). jac is checked after the callbacks
// of the two entry points filled it: its starts and rows index err.
void vrs::chkjac_core(vrs_func func, const vrs_ccsm *jac, const double *p, int m, int n, void *user_data,
                      double *err) {
  require_check_arguments(func, p, m, n, err, "vorsel_chkjac_core");
  vrs::require_pointer(jac, "vorsel_chkjac_core", "jac");
  if (jac->nr != n || jac->nc != m)
    vrs::error("vorsel_chkjac_core(): jac is %d x %d, not n x m = %d x %d", jac->nr, jac->nc, n, m);
  vrs::require_compressed(vrs::view(*jac), jac->nnz, false, "vorsel_chkjac_core", "jac");
  vrs::require_array(jac->val, jac->colptr[m], "vorsel_chkjac_core", "jac->val");
  vrs::heap_array<double> work(vrs::heap_new<double>(2 * static_cast<int64_t>(n) + m));
  if (!work) vrs::error("vorsel_chkjac_core(): memory allocation request failed\n");
  double *fvec = work.get();
  double *pp = fvec + n;
  double *fvecp = pp + m;

  vrs::callback([&] { func(p, fvec, m, n, user_data); });
  for (int j = 0; j < m; ++j) {
    double step = eps * std::fabs(p[j]);
    pp[j] = p[j] + (step == 0.0 ? eps : step);
  }
  vrs::callback([&] { func(pp, fvecp, m, n, user_data); });

  // err[i] becomes the Jacobian's prediction of (fvecp[i] - fvec[i]) / eps.
  for (int i = 0; i < n; ++i) err[i] = 0.0;
  for (int j = 0; j < m; ++j) {
    double scale = p[j] == 0.0 ? 1.0 : std::fabs(p[j]);
    for (int k = jac->colptr[j]; k < jac->colptr[j + 1]; ++k) err[jac->rowidx[k]] += scale * jac->val[k];
  }

  for (int i = 0; i < n; ++i) {
    double change = fvecp[i] - fvec[i];
    if (fvec[i] != 0.0 && fvecp[i] != 0.0 && std::fabs(change) >= epsf * std::fabs(fvec[i])) {
      double temp = eps * std::fabs(change * inv_eps - err[i]) / (std::fabs(fvec[i]) + std::fabs(fvecp[i]));
      err[i] = verdict(temp);
    } else {
      err[i] = 0.0;
    }
  }
}

void vrs::chkjacccs(vrs_func func, vrs_fjac_ccs fjac, double *p, int m, int n, int nnz, void *user_data,
                    double *err) {
  require_check_arguments(func, p, m, n, err, "vorsel_chkjacccs");
  if (fjac == nullptr) vrs::error("vorsel_chkjacccs(): fjac is NULL");
  vrs::require_count(nnz, "vorsel_chkjacccs", "nnz");
  vrs::record_owner<vrs_ccsm> jac;
  vrs::ccsm_alloc(&jac.rec, n, m, nnz);
  vrs::callback([&] { fjac(p, &jac.rec, m, n, user_data); });
  vrs::chkjac_core(func, &jac.rec, p, m, n, user_data, err);
}

void vrs::chkjaccrs(vrs_func func, vrs_fjac_crs fjac, double *p, int m, int n, int nnz, void *user_data,
                    double *err) {
  require_check_arguments(func, p, m, n, err, "vorsel_chkjaccrs");
  if (fjac == nullptr) vrs::error("vorsel_chkjaccrs(): fjac is NULL");
  vrs::require_count(nnz, "vorsel_chkjaccrs", "nnz");
  // Declared in this order so that the CRS record is released first.
  vrs::record_owner<vrs_ccsm> jac;
  vrs::record_owner<vrs_crsm> jac_rows;
  vrs::crsm_alloc(&jac_rows.rec, n, m, nnz);
  vrs::ccsm_alloc(&jac.rec, n, m, nnz);
  vrs::callback([&] { fjac(p, &jac_rows.rec, m, n, user_data); });
  vrs::crsm2ccsm(&jac_rows.rec, &jac.rec);
  vrs::chkjac_core(func, &jac.rec, p, m, n, user_data, err);
}
