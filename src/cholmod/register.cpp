/*
 * Makes vrs_Axb_CHOLMOD reachable from other packages' C code through R_GetCCallable.
 */
#include "vrs_cholmod.h"

void vrs_register_cholmod() {
  R_RegisterCCallable("vorsel", "vrs_Axb_CHOLMOD", (DL_FUNC)&vrs_Axb_CHOLMOD);
}
