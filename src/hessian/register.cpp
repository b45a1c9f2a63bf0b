/*
 * Publishes the A^T A set-up and product functions to R under the package name "vorsel", so other
 * compiled code can fetch each one by name with R_GetCCallable. Each typed function pointer first
 * passes through callable, which turns it into R's generic DL_FUNC. Lookups succeed only after
 * vrs_register_hessian has run.
 */
#include <R_ext/Rdynload.h>

#include "hessian/vrs_hessian.h"

namespace {

// Through void (*)(void), the type that matches every function type, so
// that the cast to R's generic pointer states its intent to the compiler.
template <typename F>
DL_FUNC callable(F *fn) {
  // A caller that fetches the entry must cast it back to its exact signature before calling it,
  // because a call through any other function type is undefined.
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(fn));
}

}  // namespace

void vrs_register_hessian() {
  R_RegisterCCallable("vorsel", "vrs_setup_AtA_ccsA", callable(&vrs_setup_AtA_ccsA));
  R_RegisterCCallable("vorsel", "vrs_setup_AtA_crsA", callable(&vrs_setup_AtA_crsA));
  R_RegisterCCallable("vorsel", "vrs_calc_Atx_ccsA", callable(&vrs_calc_Atx_ccsA));
  R_RegisterCCallable("vorsel", "vrs_calc_Atx_crsA", callable(&vrs_calc_Atx_crsA));
  R_RegisterCCallable("vorsel", "vrs_calc_AtA_ccsA", callable(&vrs_calc_AtA_ccsA));
  R_RegisterCCallable("vorsel", "vrs_calc_AtAx_crsA", callable(&vrs_calc_AtAx_crsA));
  R_RegisterCCallable("vorsel", "vrs_get_AtA_ccsA_quads", callable(&vrs_get_AtA_ccsA_quads));
  R_RegisterCCallable("vorsel", "vrs_calc_AtA_ccsA_quads", callable(&vrs_calc_AtA_ccsA_quads));
  // These three come from the test-only list in test_exports.h, so other packages should not rely
  // on them.
  R_RegisterCCallable("vorsel", "vrs_get_AtA_ccsA_blocks", callable(&vrs_get_AtA_ccsA_blocks));
  R_RegisterCCallable("vorsel", "vrs_calc_AtA_ccsA_blocks", callable(&vrs_calc_AtA_ccsA_blocks));
  R_RegisterCCallable("vorsel", "vrs_dense_blocks_free", callable(&vrs_dense_blocks_free));
  R_RegisterCCallable("vorsel", "vrs_get_AtA_crsA_quads", callable(&vrs_get_AtA_crsA_quads));
  R_RegisterCCallable("vorsel", "vrs_calc_AtA_crsA_quads", callable(&vrs_calc_AtA_crsA_quads));
}
