// .Call entry of one fit: argument checks, the call of the driver with the
// R callbacks, and the result list (fitted p, return value, information).
//
// Plain C-style R API code: every check stops with Rf_error before anything
// is allocated but the copy of p, and the driver either returns or leaves
// by an R error, which R's own unwinding cleans up after.
#include "r_interface/r_interface.h"
#include "solver/vrs.h"

// An integer vector of length 1, or NA_INTEGER when x is not one; NA is
// below every bound the checks accept, so it fails them too.
static int integer_scalar(SEXP x) {
  return Rf_isInteger(x) && Rf_length(x) == 1 ? INTEGER(x)[0] : NA_INTEGER;
}

void check_numeric_vector(SEXP x, const char *name) {
  if (!Rf_isReal(x) || Rf_length(x) == 0)
    Rf_error("%s is not numeric vector with at least one element", name);
}

fit_sizes check_fit_sizes(SEXP nconvars, SEXP Jnnz, SEXP JtJnnz, SEXP itmax, int m) {
  fit_sizes sizes;
  sizes.nconvars = integer_scalar(nconvars);
  if (sizes.nconvars < 0 || sizes.nconvars >= m)
    Rf_error("nconvars not integer of length 1 and less than nvars");
  sizes.Jnnz = integer_scalar(Jnnz);
  if (sizes.Jnnz <= 0) Rf_error("Jnnz not positive integer of length 1");
  sizes.JtJnnz = integer_scalar(JtJnnz);
  if (sizes.JtJnnz <= 0 && sizes.JtJnnz != -1)
    Rf_error("JtJnnz must be -1 or a positive integer of length 1");
  sizes.itmax = integer_scalar(itmax);
  if (sizes.itmax <= 0) Rf_error("itmax not positive integer of length 1");
  return sizes;
}

void check_fit_opts(SEXP opts) {
  if (!Rf_isReal(opts) || Rf_length(opts) != VRS_OPTS_SZ)
    Rf_error("opts is not numeric vector of length %i", VRS_OPTS_SZ);
}

// list(fitted p, return value, information vector), without names
SEXP fit_result(SEXP fitted, int ret, const double *info) {
  SEXP ret_value = PROTECT(Rf_ScalarInteger(ret));
  SEXP info_value = PROTECT(Rf_allocVector(REALSXP, VRS_INFO_SZ));
  for (int k = 0; k < VRS_INFO_SZ; k++) REAL(info_value)[k] = info[k];
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, fitted);
  SET_VECTOR_ELT(result, 1, ret_value);
  SET_VECTOR_ELT(result, 2, info_value);
  UNPROTECT(3);
  return result;
}

SEXP vorsel(SEXP func, SEXP fjac, SEXP p, SEXP x, SEXP nconvars, SEXP Jnnz, SEXP JtJnnz,
            SEXP itmax, SEXP opts, SEXP dif, SEXP rho) {
  double info[VRS_INFO_SZ];
  for (double &entry : info) entry = NA_REAL;

  if (!Rf_isEnvironment(rho)) Rf_error("rho is not an environment");
  if (!Rf_isFunction(func)) Rf_error("func is not a function");
  if (!Rf_isFunction(fjac)) Rf_error("fjac is not a function");
  // The names come from the caller's p: the callbacks hand them to func
  // and fjac with every parameter vector.
  vorsel_callback_data data = {func, fjac, Rf_getAttrib(p, R_NamesSymbol), rho};

  check_numeric_vector(p, "p");
  SEXP fitted = PROTECT(Rf_duplicate(p));
  const int m = Rf_length(fitted);
  check_numeric_vector(x, "x");
  const int n = Rf_length(x);

  const fit_sizes sizes = check_fit_sizes(nconvars, Jnnz, JtJnnz, itmax, m);
  if (!Rf_isLogical(dif) || Rf_length(dif) != 1) Rf_error("dif not logical of length 1");
  const int by_differences = LOGICAL(dif)[0];
  if (by_differences == NA_LOGICAL) Rf_error("dif must not be NA");
  check_fit_opts(opts);

  const auto driver = by_differences ? vrs::difccs : vrs::derccs;
  const int ret = vrs::boundary([&] {
    return driver(vorsel_func, vorsel_fjac, REAL(fitted), REAL(x), m, sizes.nconvars, n, sizes.Jnnz,
                  sizes.JtJnnz, sizes.itmax, REAL(opts), info, &data);
  });
  SEXP result = fit_result(fitted, ret, info);
  UNPROTECT(1);
  return result;
}
