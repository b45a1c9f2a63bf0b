// The solver's model and Jacobian callbacks for R functions, and the copy
// of a dgCMatrix into a compressed-column record.
//
// The solver calls vorsel_func and vorsel_fjac through vrs::callback, that
// is inside R_UnwindProtect, so they are plain C-style R API code: R errors
// and warnings long-jump straight out, and no C++ object lives here.
#include <cstring>

#include "r_interface/r_interface.h"

// fn(parameters) evaluated in rho; the parameters carry the caller's names
// so that R code can index them by name. The result is unprotected.
static SEXP eval_at_parameters(SEXP fn, const double *p, int m, const vorsel_callback_data *data) {
  SEXP par = PROTECT(Rf_allocVector(REALSXP, m));
  if (m > 0) std::memcpy(REAL(par), p, sizeof(double) * (size_t)m);
  Rf_setAttrib(par, R_NamesSymbol, data->p_names);
  SEXP call = PROTECT(Rf_lang2(fn, par));
  SEXP result = Rf_eval(call, data->rho);
  UNPROTECT(2);
  return result;
}

// hx[0..n-1] = func(p)
void vorsel_func(const double *p, double *hx, int m, int n, void *user_data) {
  const vorsel_callback_data *data = static_cast<const vorsel_callback_data *>(user_data);
  SEXP result = PROTECT(eval_at_parameters(data->func, p, m, data));
  if (Rf_length(result) != n) Rf_error("evaluation of func function not expected length!");
  if (!Rf_isReal(result)) Rf_error("evaluation of func function returns non-real value!");
  if (n > 0) std::memcpy(hx, REAL(result), sizeof(double) * (size_t)n);
  UNPROTECT(1);
}

void vorsel_loss_func(const double *z, double *rho, int n, void *data) {
  const vorsel_loss_data *loss = static_cast<const vorsel_loss_data *>(data);
  SEXP values = PROTECT(Rf_allocVector(REALSXP, n));
  if (n > 0) std::memcpy(REAL(values), z, sizeof(double) * (size_t)n);
  SEXP call = PROTECT(Rf_lang2(loss->loss, values));
  SEXP result = PROTECT(Rf_eval(call, loss->rho));
  if (!Rf_isReal(result) || Rf_xlength(result) != 3 * (R_xlen_t)n)
    Rf_error("the loss function did not return rho and its two derivatives for each of %d values", n);
  if (n > 0) std::memcpy(rho, REAL(result), sizeof(double) * 3 * (size_t)n);
  UNPROTECT(3);
}

static int copy_dgCMatrix(SEXP obj, vrs_ccsm *rec);

// jac = fjac(p), an n x m dgCMatrix with exactly jac->nnz stored entries
void vorsel_fjac(double *p, vrs_ccsm *jac, int m, int, void *user_data) {
  const vorsel_callback_data *data = static_cast<const vorsel_callback_data *>(user_data);
  SEXP result = PROTECT(eval_at_parameters(data->fjac, p, m, data));
  if (copy_dgCMatrix(result, jac) != 0)
    Rf_error("fjac did not return expected dgCMatrix object");
  UNPROTECT(1);
}

// The first entry of the class attribute that names one of the four Matrix
// classes the solver can be handed decides; derived classes are not
// recognised, since their slots may mean something else.
static bool decides_for_dgCMatrix(SEXP klass) {
  static const char *const known[] = {"dgTMatrix", "dgCMatrix", "dgRMatrix", "dgeMatrix"};
  if (TYPEOF(klass) != STRSXP) return false;
  for (R_xlen_t k = 0; k < XLENGTH(klass); k++) {
    const char *name = CHAR(STRING_ELT(klass, k));
    for (const char *candidate : known)
      if (std::strcmp(name, candidate) == 0) return std::strcmp(name, "dgCMatrix") == 0;
  }
  return false;
}

// Drops the slots protected so far and reports the failed test by its tag.
static int refuse(const char *tag, int nprotected) {
  UNPROTECT(nprotected);
  Rf_warning("%s", tag);
  return 1;
}

// rec = obj when obj is an rec->nr x rec->nc dgCMatrix with rec->nnz
// sorted entries: 0; otherwise a warning naming the test and 1.
static int copy_dgCMatrix(SEXP obj, vrs_ccsm *rec) {
  if (!Rf_isS4(obj)) return refuse("Rf_isS4", 0);
  SEXP klass = PROTECT(Rf_getAttrib(obj, R_ClassSymbol));
  bool is_dgC = decides_for_dgCMatrix(klass);
  UNPROTECT(1);
  if (!is_dgC) return refuse("dgCMatrix", 0);

  const char *missing = missing_dgCMatrix_slot(obj);
  if (missing != nullptr) return refuse(missing, 0);

  const int nr = rec->nr, nc = rec->nc, nnz = rec->nnz;
  SEXP dim = PROTECT(R_do_slot(obj, Rf_install("Dim")));
  if (!Rf_isInteger(dim) || XLENGTH(dim) != 2 || INTEGER(dim)[0] != nr || INTEGER(dim)[1] != nc)
    return refuse("Dim_slot", 1);
  SEXP islot = PROTECT(R_do_slot(obj, Rf_install("i")));
  if (!Rf_isInteger(islot) || XLENGTH(islot) != nnz) return refuse("i_slot", 2);
  SEXP pslot = PROTECT(R_do_slot(obj, Rf_install("p")));
  if (!Rf_isInteger(pslot) || XLENGTH(pslot) != (R_xlen_t)nc + 1) return refuse("p_slot", 3);
  SEXP xslot = PROTECT(R_do_slot(obj, Rf_install("x")));
  if (!Rf_isReal(xslot) || XLENGTH(xslot) != nnz) return refuse("x_slot", 4);

  // Starts that rise from 0 to nnz keep the row scan within the slots.
  const int *colstart = INTEGER(pslot), *row = INTEGER(islot);
  if (colstart[0] != 0 || colstart[nc] != nnz || first_decreasing_start(colstart, nc) >= 0)
    return refuse("p_slot", 4);
  if (first_bad_major(colstart, row, nc, nr, true) >= 0) return refuse("i_slot", 4);

  std::memcpy(rec->colptr, colstart, sizeof(int) * ((size_t)nc + 1));
  if (nnz > 0) {
    std::memcpy(rec->rowidx, row, sizeof(int) * (size_t)nnz);
    std::memcpy(rec->val, REAL(xslot), sizeof(double) * (size_t)nnz);
  }
  UNPROTECT(4);
  return 0;
}

// The copy for C++ callers: an R error on the way (a warning turned into
// one, say) comes back as an exception.
int vrs::dgCMatrix_to_vrs_ccsm(SEXP obj, vrs_ccsm *rec) {
  if (obj == nullptr) vrs::error("vorsel_dgCMatrix_to_vrs_ccsm(): obj is NULL");
  if (rec == nullptr) vrs::error("vorsel_dgCMatrix_to_vrs_ccsm(): rec is NULL");
  if (rec->nnz > 0 && (rec->val == nullptr || rec->rowidx == nullptr))
    vrs::error("vorsel_dgCMatrix_to_vrs_ccsm(): rec has no room for its %d entries (NULL arrays)", rec->nnz);
  if (rec->nc >= 0 && rec->colptr == nullptr)
    vrs::error("vorsel_dgCMatrix_to_vrs_ccsm(): rec has no column starts (NULL)");
  int status = 0;
  vrs::unwind_protect([&status, obj, rec] { status = copy_dgCMatrix(obj, rec); });
  return status;
}
