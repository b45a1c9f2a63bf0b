// Registration: the .Call routines for R code, and the library's exported
// functions as C-callables for other packages (see inst/include/vorsel.h).
#include <R_ext/Rdynload.h>

#include "cholmod/vrs_cholmod.h"
#include "diagnostics/vrs_diagnostics.h"
#include "hessian/vrs_hessian.h"
#include "r_interface/fit_calls.h"
#include "r_interface/r_interface.h"
#include "solver/vrs.h"
#include "sparse/vrs_sparse.h"

static const R_CallMethodDef call_methods[] = {
    {"C_vorsel", (DL_FUNC)&vorsel, 11},
    {"C_add_assign_col_inplace", (DL_FUNC)&add_assign_col_inplace, 5},
    {"C_vorsel_discover", (DL_FUNC)&vorsel_discover, 9},
    {"C_vorsel_fdjac_values", (DL_FUNC)&vorsel_fdjac_values, 7},
    {"C_vorsel_selected_inverse", (DL_FUNC)&vorsel_selected_inverse, 3},
    {"C_check_jacobian", (DL_FUNC)&check_jacobian_call, 6},
    {"C_write_pattern_eps", (DL_FUNC)&write_pattern_eps_call, 7},
    {"C_vorsel_matrix_abi", (DL_FUNC)&vorsel_matrix_abi, 0},
    {"C_vorsel_fit", (DL_FUNC)&vorsel_fit_call, 11},
    {"C_vorsel_fdjac_relative", (DL_FUNC)&vorsel_fdjac_relative, 8},
    {"C_vorsel_fdjac_within", (DL_FUNC)&vorsel_fdjac_within, 8},
    {"C_vorsel_kept_factor_solve", (DL_FUNC)&vorsel_kept_factor_solve, 2},
    {NULL, NULL, 0}};

extern "C" void R_init_vorsel(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  vrs_register_sparse();
  vrs_register_hessian();
  vrs_register_cholmod();
  vrs_register_solver();
  vrs_register_diagnostics();
  R_RegisterCCallable("vorsel", "vorsel_dgCMatrix_to_vrs_ccsm", (DL_FUNC)&vorsel_dgCMatrix_to_vrs_ccsm);
}
