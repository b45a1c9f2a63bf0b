// The record operations and the allocation helpers as C-callables.
#include <R_ext/Rdynload.h>

#include "vrs_sparse.h"

// Publishes the sparse-record operations, the allocation helpers and the clock to other packages
// through R's C-callable table under the package name "vorsel". A caller fetches each one with
// R_GetCCallable using the same two strings. It must cast the DL_FUNC back to the function's exact
// signature, because the cast here drops all type information.
void vrs_register_sparse() {
  // The compressed-column record operations come first. A misspelled name is not caught when it is
  // registered; it only shows when a caller's lookup by that name finds nothing.
  R_RegisterCCallable("vorsel", "vrs_ccsm_alloc", (DL_FUNC)&vrs_ccsm_alloc);
  R_RegisterCCallable("vorsel", "vrs_ccsm_alloc_novalues", (DL_FUNC)&vrs_ccsm_alloc_novalues);
  R_RegisterCCallable("vorsel", "vrs_ccsm_alloc_values", (DL_FUNC)&vrs_ccsm_alloc_values);
  R_RegisterCCallable("vorsel", "vrs_ccsm_realloc_novalues", (DL_FUNC)&vrs_ccsm_realloc_novalues);
  R_RegisterCCallable("vorsel", "vrs_ccsm_free", (DL_FUNC)&vrs_ccsm_free);
  R_RegisterCCallable("vorsel", "vrs_ccsm_elmidx", (DL_FUNC)&vrs_ccsm_elmidx);
  R_RegisterCCallable("vorsel", "vrs_ccsm_elmcol", (DL_FUNC)&vrs_ccsm_elmcol);
  R_RegisterCCallable("vorsel", "vrs_ccsm_row_elmidxs", (DL_FUNC)&vrs_ccsm_row_elmidxs);
  R_RegisterCCallable("vorsel", "vrs_ccsm_col_elmidxs", (DL_FUNC)&vrs_ccsm_col_elmidxs);
  R_RegisterCCallable("vorsel", "vrs_ccsm_col_maxnelms", (DL_FUNC)&vrs_ccsm_col_maxnelms);
  R_RegisterCCallable("vorsel", "vrs_ccsm_drop_cols", (DL_FUNC)&vrs_ccsm_drop_cols);
  R_RegisterCCallable("vorsel", "vrs_ccsm_restore_cols", (DL_FUNC)&vrs_ccsm_restore_cols);
  R_RegisterCCallable("vorsel", "vrs_ccsm_col_sort", (DL_FUNC)&vrs_ccsm_col_sort);
  // The compressed-row group pairs with the column group above. It has elmrow, row_maxnelms and
  // row_sort in place of the column-wise names, and it has no drop or restore.
  R_RegisterCCallable("vorsel", "vrs_crsm_alloc", (DL_FUNC)&vrs_crsm_alloc);
  R_RegisterCCallable("vorsel", "vrs_crsm_alloc_novalues", (DL_FUNC)&vrs_crsm_alloc_novalues);
  R_RegisterCCallable("vorsel", "vrs_crsm_alloc_values", (DL_FUNC)&vrs_crsm_alloc_values);
  R_RegisterCCallable("vorsel", "vrs_crsm_realloc_novalues", (DL_FUNC)&vrs_crsm_realloc_novalues);
  R_RegisterCCallable("vorsel", "vrs_crsm_free", (DL_FUNC)&vrs_crsm_free);
  R_RegisterCCallable("vorsel", "vrs_crsm_elmidx", (DL_FUNC)&vrs_crsm_elmidx);
  R_RegisterCCallable("vorsel", "vrs_crsm_elmrow", (DL_FUNC)&vrs_crsm_elmrow);
  R_RegisterCCallable("vorsel", "vrs_crsm_row_elmidxs", (DL_FUNC)&vrs_crsm_row_elmidxs);
  R_RegisterCCallable("vorsel", "vrs_crsm_row_maxnelms", (DL_FUNC)&vrs_crsm_row_maxnelms);
  R_RegisterCCallable("vorsel", "vrs_crsm_col_elmidxs", (DL_FUNC)&vrs_crsm_col_elmidxs);
  R_RegisterCCallable("vorsel", "vrs_crsm_row_sort", (DL_FUNC)&vrs_crsm_row_sort);
  // Conversions between the two compressed forms, followed by conversions from the stm and tri
  // forms into either one.
  R_RegisterCCallable("vorsel", "vrs_ccsm2crsm", (DL_FUNC)&vrs_ccsm2crsm);
  R_RegisterCCallable("vorsel", "vrs_crsm2ccsm", (DL_FUNC)&vrs_crsm2ccsm);
  R_RegisterCCallable("vorsel", "vrs_stm_alloc", (DL_FUNC)&vrs_stm_alloc);
  R_RegisterCCallable("vorsel", "vrs_stm_allocval", (DL_FUNC)&vrs_stm_allocval);
  R_RegisterCCallable("vorsel", "vrs_stm_free", (DL_FUNC)&vrs_stm_free);
  R_RegisterCCallable("vorsel", "vrs_stm_nonzero", (DL_FUNC)&vrs_stm_nonzero);
  R_RegisterCCallable("vorsel", "vrs_stm_nonzeroval", (DL_FUNC)&vrs_stm_nonzeroval);
  R_RegisterCCallable("vorsel", "vrs_stm2ccsm", (DL_FUNC)&vrs_stm2ccsm);
  R_RegisterCCallable("vorsel", "vrs_stm2crsm", (DL_FUNC)&vrs_stm2crsm);
  R_RegisterCCallable("vorsel", "vrs_tri2ccsm", (DL_FUNC)&vrs_tri2ccsm);
  R_RegisterCCallable("vorsel", "vrs_tri2crsm", (DL_FUNC)&vrs_tri2crsm);
  // The allocate-or-stop helpers and the processor clock are exported too, so other packages
  // allocate with the same stop-on-failure behaviour.
  R_RegisterCCallable("vorsel", "vrs_emalloc", (DL_FUNC)&vrs_emalloc);
  R_RegisterCCallable("vorsel", "vrs_realloc", (DL_FUNC)&vrs_realloc);
  R_RegisterCCallable("vorsel", "vrs_gettime", (DL_FUNC)&vrs_gettime);
}
