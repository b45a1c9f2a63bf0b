/*
 * Makes the solver's fitting, Jacobian and default-options entry points reachable from other
 * packages' C code through R's registration, each under package "vorsel" and its own name.
 */
#include <R_ext/Rdynload.h>

#include "vrs.h"

// Another package's R_GetCCallable lookup of these names succeeds only once this has run.
void vrs_register_solver() {
  R_RegisterCCallable("vorsel", "vorsel_derccs", (DL_FUNC)&vorsel_derccs);
  R_RegisterCCallable("vorsel", "vorsel_dercrs", (DL_FUNC)&vorsel_dercrs);
  R_RegisterCCallable("vorsel", "vorsel_difccs", (DL_FUNC)&vorsel_difccs);
  R_RegisterCCallable("vorsel", "vorsel_difcrs", (DL_FUNC)&vorsel_difcrs);
  R_RegisterCCallable("vorsel", "vrs_fdjac_ccs", (DL_FUNC)&vrs_fdjac_ccs);
  R_RegisterCCallable("vorsel", "vrs_fit_options_default", (DL_FUNC)&vrs_fit_options_default);
  R_RegisterCCallable("vorsel", "vorsel_fit", (DL_FUNC)&vorsel_fit);
}
