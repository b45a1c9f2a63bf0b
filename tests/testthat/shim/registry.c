#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "vorsel.h"

/* Every exported name of vorsel's list, from the installed header. */
static const char *const exported[] = {
#define VRS_EXPORT(ret, name, internal, params, args) #name,
#define VRS_EXPORT_VOID(name, internal, params, args) #name,
#include "vorsel_exports.h"
#undef VRS_EXPORT
#undef VRS_EXPORT_VOID
};

SEXP shim_exported_names(void) {
  const int n = (int)(sizeof exported / sizeof exported[0]);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; k++) SET_STRING_ELT(names, k, Rf_mkChar(exported[k]));
  UNPROTECT(1);
  return names;
}

/* Looks a vorsel C-callable up by name; R errors if it is not registered. */
SEXP shim_callable_exists(SEXP name) {
  DL_FUNC fn = R_GetCCallable("vorsel", CHAR(STRING_ELT(name, 0)));
  return Rf_ScalarLogical(fn != NULL);
}
