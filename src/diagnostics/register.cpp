/*
 * Registers six entry points under the package name vorsel, so that other packages' C code can
 * fetch each by the exact name given here with R_GetCCallable and cast it back to its signature.
 */
#include <R_ext/Rdynload.h>

#include "vrs_diagnostics.h"

void vrs_register_diagnostics() {
  R_RegisterCCallable("vorsel", "vorsel_chkjacccs", (DL_FUNC)&vorsel_chkjacccs);
  R_RegisterCCallable("vorsel", "vorsel_chkjaccrs", (DL_FUNC)&vorsel_chkjaccrs);
  R_RegisterCCallable("vorsel", "vorsel_chkjac_core", (DL_FUNC)&vorsel_chkjac_core);
  R_RegisterCCallable("vorsel", "vrs_ccsm2eps", (DL_FUNC)&vrs_ccsm2eps);
  R_RegisterCCallable("vorsel", "vrs_crsm2eps", (DL_FUNC)&vrs_crsm2eps);
  R_RegisterCCallable("vorsel", "vrs_crcsm2eps", (DL_FUNC)&vrs_crcsm2eps);
}
