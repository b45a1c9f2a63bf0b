#include <Rinternals.h>
#include <R_ext/Rdynload.h>

/* Looks a vorsel C-callable up by name; R errors if it is not registered. */
SEXP shim_callable_exists(SEXP name) {
  DL_FUNC fn = R_GetCCallable("vorsel", CHAR(STRING_ELT(name, 0)));
  return Rf_ScalarLogical(fn != NULL);
}
