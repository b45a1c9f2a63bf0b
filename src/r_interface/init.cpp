// Registration: the .Call routines for R code, and the exported functions
// of vorsel.h as C-callables for other packages, every entry of their list
// (vorsel_exports.h) under its own name, with those of the tests
// (exports/test_exports.h).
#include <R_ext/Rdynload.h>

#include "hessian/vrs_hessian.h"
#include "r_interface/fit_calls.h"
#include "r_interface/r_interface.h"

// The functions registered for the tests only (exports.cpp defines them).
#define VRS_EXPORT(ret, name, internal, params, args) extern "C" ret name params;
#define VRS_EXPORT_VOID(name, internal, params, args) extern "C" void name params;
#include "exports/test_exports.h"
#undef VRS_EXPORT
#undef VRS_EXPORT_VOID

// Through void (*)(void), the type that matches every function type, so
// that the cast to R's generic pointer states its intent to the compiler.
template <typename F>
static DL_FUNC callable(F *fn) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(fn));
}

// The two routines of the first interface first, in their order; later ones after them.
static const R_CallMethodDef call_methods[] = {
    {"C_vorsel", callable(&vorsel), 11},
    {"C_add_assign_col_inplace", callable(&add_assign_col_inplace), 5},
    {"C_vorsel_discover", callable(&vorsel_discover), 9},
    {"C_vorsel_fdjac_values", callable(&vorsel_fdjac_values), 7},
    {"C_vorsel_selected_inverse", callable(&vorsel_selected_inverse), 3},
    {"C_check_jacobian", callable(&check_jacobian_call), 6},
    {"C_write_pattern_eps", callable(&write_pattern_eps_call), 7},
    {"C_vorsel_matrix_abi", callable(&vorsel_matrix_abi), 0},
    {"C_vorsel_fit", callable(&vorsel_fit_call), 11},
    {"C_vorsel_fdjac_relative", callable(&vorsel_fdjac_relative), 8},
    {"C_vorsel_fdjac_within", callable(&vorsel_fdjac_within), 8},
    {"C_vorsel_kept_factor_solve", callable(&vorsel_kept_factor_solve), 2},
    {"C_vorsel_codes", callable(&vorsel_codes), 0},
    {"C_vorsel_linear_solve", callable(&vorsel_linear_solve), 7},
    {NULL, NULL, 0}};

static void register_exports() {
#define VRS_EXPORT(ret, name, internal, params, args) R_RegisterCCallable("vorsel", #name, callable(&name));
#define VRS_EXPORT_VOID(name, internal, params, args) R_RegisterCCallable("vorsel", #name, callable(&name));
#include "vorsel_exports.h"
#include "exports/test_exports.h"
#undef VRS_EXPORT
#undef VRS_EXPORT_VOID
}

extern "C" void R_init_vorsel(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  register_exports();
}
