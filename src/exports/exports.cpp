// The exported functions of vorsel.h: each one runs its internal
// counterpart (the same name without the vrs_ or vorsel_ prefix, in
// namespace vrs) inside a boundary, which turns the library's exceptions
// into R errors for C callers.
#include "cholmod/vrs_cholmod.h"
#include "diagnostics/vrs_diagnostics.h"
#include "hessian/vrs_hessian.h"
#include "r_interface/r_interface.h"
#include "solver/vrs.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

void vrs_ccsm_alloc(vrs_ccsm *A, int nr, int nc, int nnz) {
  vrs::boundary([&] { vrs::ccsm_alloc(A, nr, nc, nnz); });
}

void vrs_ccsm_alloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz) {
  vrs::boundary([&] { vrs::ccsm_alloc_novalues(A, nr, nc, nnz); });
}

void vrs_ccsm_alloc_values(vrs_ccsm *A) {
  vrs::boundary([&] { vrs::ccsm_alloc_values(A); });
}

void vrs_ccsm_realloc_novalues(vrs_ccsm *A, int nr, int nc, int nnz) {
  vrs::boundary([&] { vrs::ccsm_realloc_novalues(A, nr, nc, nnz); });
}

void vrs_ccsm_free(vrs_ccsm *A) {
  vrs::boundary([&] { vrs::ccsm_free(A); });
}

int vrs_ccsm_elmidx(const vrs_ccsm *A, int i, int j) {
  return vrs::boundary([&] { return vrs::ccsm_elmidx(A, i, j); });
}

int vrs_ccsm_elmcol(const vrs_ccsm *A, int k) {
  return vrs::boundary([&] { return vrs::ccsm_elmcol(A, k); });
}

int vrs_ccsm_row_elmidxs(const vrs_ccsm *A, int i, int *vidxs, int *jidxs) {
  return vrs::boundary([&] { return vrs::ccsm_row_elmidxs(A, i, vidxs, jidxs); });
}

int vrs_ccsm_col_elmidxs(const vrs_ccsm *A, int j, int *vidxs, int *iidxs) {
  return vrs::boundary([&] { return vrs::ccsm_col_elmidxs(A, j, vidxs, iidxs); });
}

int vrs_ccsm_col_maxnelms(const vrs_ccsm *A) {
  return vrs::boundary([&] { return vrs::ccsm_col_maxnelms(A); });
}

int vrs_ccsm_drop_cols(vrs_ccsm *A, int ncols) {
  return vrs::boundary([&] { return vrs::ccsm_drop_cols(A, ncols); });
}

void vrs_ccsm_restore_cols(vrs_ccsm *A, int ncols, int ndropped) {
  vrs::boundary([&] { vrs::ccsm_restore_cols(A, ncols, ndropped); });
}

void vrs_ccsm_col_sort(vrs_ccsm *A) {
  vrs::boundary([&] { vrs::ccsm_col_sort(A); });
}

void vrs_crsm_alloc(vrs_crsm *A, int nr, int nc, int nnz) {
  vrs::boundary([&] { vrs::crsm_alloc(A, nr, nc, nnz); });
}

void vrs_crsm_alloc_novalues(vrs_crsm *A, int nr, int nc, int nnz) {
  vrs::boundary([&] { vrs::crsm_alloc_novalues(A, nr, nc, nnz); });
}

void vrs_crsm_alloc_values(vrs_crsm *A) {
  vrs::boundary([&] { vrs::crsm_alloc_values(A); });
}

void vrs_crsm_realloc_novalues(vrs_crsm *A, int nr, int nc, int nnz) {
  vrs::boundary([&] { vrs::crsm_realloc_novalues(A, nr, nc, nnz); });
}

void vrs_crsm_free(vrs_crsm *A) {
  vrs::boundary([&] { vrs::crsm_free(A); });
}

int vrs_crsm_elmidx(const vrs_crsm *A, int i, int j) {
  return vrs::boundary([&] { return vrs::crsm_elmidx(A, i, j); });
}

int vrs_crsm_elmrow(const vrs_crsm *A, int k) {
  return vrs::boundary([&] { return vrs::crsm_elmrow(A, k); });
}

int vrs_crsm_row_elmidxs(const vrs_crsm *A, int i, int *vidxs, int *jidxs) {
  return vrs::boundary([&] { return vrs::crsm_row_elmidxs(A, i, vidxs, jidxs); });
}

int vrs_crsm_row_maxnelms(const vrs_crsm *A) {
  return vrs::boundary([&] { return vrs::crsm_row_maxnelms(A); });
}

int vrs_crsm_col_elmidxs(const vrs_crsm *A, int j, int *vidxs, int *iidxs) {
  return vrs::boundary([&] { return vrs::crsm_col_elmidxs(A, j, vidxs, iidxs); });
}

void vrs_crsm_row_sort(vrs_crsm *A) {
  vrs::boundary([&] { vrs::crsm_row_sort(A); });
}

void vrs_ccsm2crsm(const vrs_ccsm *A, vrs_crsm *B) {
  vrs::boundary([&] { vrs::ccsm2crsm(A, B); });
}

void vrs_crsm2ccsm(const vrs_crsm *A, vrs_ccsm *B) {
  vrs::boundary([&] { vrs::crsm2ccsm(A, B); });
}

void vrs_stm_alloc(vrs_stm *sm, int nr, int nc, int maxnnz) {
  vrs::boundary([&] { vrs::stm_alloc(sm, nr, nc, maxnnz); });
}

void vrs_stm_allocval(vrs_stm *sm, int nr, int nc, int maxnnz) {
  vrs::boundary([&] { vrs::stm_allocval(sm, nr, nc, maxnnz); });
}

void vrs_stm_free(vrs_stm *sm) {
  vrs::boundary([&] { vrs::stm_free(sm); });
}

int vrs_stm_nonzero(vrs_stm *sm, int i, int j) {
  return vrs::boundary([&] { return vrs::stm_nonzero(sm, i, j); });
}

int vrs_stm_nonzeroval(vrs_stm *sm, int i, int j, double val) {
  return vrs::boundary([&] { return vrs::stm_nonzeroval(sm, i, j, val); });
}

void vrs_stm2ccsm(const vrs_stm *sm, vrs_ccsm *A) {
  vrs::boundary([&] { vrs::stm2ccsm(sm, A); });
}

void vrs_stm2crsm(const vrs_stm *sm, vrs_crsm *A) {
  vrs::boundary([&] { vrs::stm2crsm(sm, A); });
}

void vrs_tri2ccsm(const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_ccsm *A) {
  vrs::boundary([&] { vrs::tri2ccsm(i, j, s, nr, nc, nnz, A); });
}

void vrs_tri2crsm(const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_crsm *A) {
  vrs::boundary([&] { vrs::tri2crsm(i, j, s, nr, nc, nnz, A); });
}

void *vrs_emalloc(const char *file, int line, uint64_t sz) {
  return vrs::boundary([&] { return vrs::emalloc(file, line, sz); });
}

void *vrs_realloc(const char *file, int line, void *ptr, uint64_t sz) {
  return vrs::boundary([&] { return vrs::realloc(file, line, ptr, sz); });
}

double vrs_gettime(void) {
  return vrs::boundary([&] { return vrs::gettime(); });
}

int vorsel_derccs VRS_DRIVER_PARAMS(vrs_fjac_ccs) {
  return vrs::boundary([&] { return vrs::derccs VRS_DRIVER_ARGS; });
}

int vorsel_dercrs VRS_DRIVER_PARAMS(vrs_fjac_crs) {
  return vrs::boundary([&] { return vrs::dercrs VRS_DRIVER_ARGS; });
}

int vorsel_difccs VRS_DRIVER_PARAMS(vrs_fjac_ccs) {
  return vrs::boundary([&] { return vrs::difccs VRS_DRIVER_ARGS; });
}

int vorsel_difcrs VRS_DRIVER_PARAMS(vrs_fjac_crs) {
  return vrs::boundary([&] { return vrs::difcrs VRS_DRIVER_ARGS; });
}

void vrs_fit_options_default(vrs_fit_options *options) {
  vrs::boundary([&] { vrs::fit_options_default(options); });
}

int vorsel_fit(vrs_func func, vrs_jacfuncs jacfuncs, int jac_mode, double *p, const double *x, int nvars,
               int nconvars, int nobs, int Jnnz, int JtJnnz, int itmax, const vrs_fit_options *options,
               double *info, int *notes, void *user_data) {
  return vrs::boundary([&] {
    return vrs::fit(func, jacfuncs, jac_mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, options, info,
                    notes, user_data);
  });
}

void vrs_fdjac_ccs(double *p, vrs_ccsm *jac, int m, int n, void *data) {
  vrs::boundary([&] { vrs::fdjac_ccs(p, jac, m, n, data); });
}

void vrs_setup_AtA_ccsA(const vrs_ccsm *A, vrs_ccsm *AtA, int shape) {
  vrs::boundary([&] { vrs::setup_AtA_ccsA(A, AtA, shape); });
}

void vrs_setup_AtA_crsA(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape) {
  vrs::boundary([&] { vrs::setup_AtA_crsA(A, nconvars, AtA, shape); });
}

void vrs_calc_Atx_ccsA(const vrs_ccsm *A, const double *x, double *y) {
  vrs::boundary([&] { vrs::calc_Atx_ccsA(A, x, y); });
}

void vrs_calc_Atx_crsA(const vrs_crsm *A, int nconvars, const double *x, double *y) {
  vrs::boundary([&] { vrs::calc_Atx_crsA(A, nconvars, x, y); });
}

void vrs_calc_AtA_ccsA(const vrs_ccsm *A, vrs_ccsm *AtA, int shape) {
  vrs::boundary([&] { vrs::calc_AtA_ccsA(A, AtA, shape); });
}

void vrs_calc_AtAx_crsA(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, const double *x,
                        double *y) {
  vrs::boundary([&] { vrs::calc_AtAx_crsA(A, nconvars, AtA, shape, x, y); });
}

int vrs_get_AtA_ccsA_quads(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords) {
  return vrs::boundary([&] { return vrs::get_AtA_ccsA_quads(A, AtA, shape, quads, nwords); });
}

void vrs_calc_AtA_ccsA_quads(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads,
                             int nquads) {
  vrs::boundary([&] { vrs::calc_AtA_ccsA_quads(A, AtA, shape, quads, nquads); });
}

int vrs_get_AtA_ccsA_blocks(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords,
                            vrs_dense_blocks *blocks) {
  return vrs::boundary([&] { return vrs::get_AtA_ccsA_blocks(A, AtA, shape, quads, nwords, blocks); });
}

void vrs_calc_AtA_ccsA_blocks(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads,
                              const vrs_dense_blocks *blocks) {
  vrs::boundary([&] { vrs::calc_AtA_ccsA_blocks(A, AtA, shape, quads, nquads, blocks); });
}

void vrs_dense_blocks_free(vrs_dense_blocks *blocks) {
  vrs::boundary([&] { vrs::dense_blocks_free(blocks); });
}

int vrs_get_AtA_crsA_quads(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, vrs_quads *quads,
                           int *nwords) {
  return vrs::boundary([&] { return vrs::get_AtA_crsA_quads(A, nconvars, AtA, shape, quads, nwords); });
}

void vrs_calc_AtA_crsA_quads(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape,
                             const vrs_quads *quads, int nquads) {
  vrs::boundary([&] { vrs::calc_AtA_crsA_quads(A, nconvars, AtA, shape, quads, nquads); });
}

int vrs_Axb_CHOLMOD(const vrs_ccsm *A, const double *B, vrs_cholmod_state **state, int mode, double *x) {
  return vrs::boundary([&] { return vrs::Axb_CHOLMOD(A, B, state, mode, x); });
}

int vorsel_dgCMatrix_to_vrs_ccsm(SEXP obj, vrs_ccsm *rec) {
  return vrs::boundary([&] { return vrs::dgCMatrix_to_vrs_ccsm(obj, rec); });
}

void vorsel_chkjacccs(vrs_func func, vrs_fjac_ccs fjac, double *p, int m, int n, int nnz, void *user_data,
                      double *err) {
  vrs::boundary([&] { vrs::chkjacccs(func, fjac, p, m, n, nnz, user_data, err); });
}

void vorsel_chkjaccrs(vrs_func func, vrs_fjac_crs fjac, double *p, int m, int n, int nnz, void *user_data,
                      double *err) {
  vrs::boundary([&] { vrs::chkjaccrs(func, fjac, p, m, n, nnz, user_data, err); });
}

void vorsel_chkjac_core(vrs_func func, const vrs_ccsm *jac, const double *p, int m, int n, void *user_data,
                        double *err) {
  vrs::boundary([&] { vrs::chkjac_core(func, jac, p, m, n, user_data, err); });
}

void vrs_ccsm2eps(const vrs_ccsm *A, const int *blocks, const double *colours, int nblocks,
                  const char *fname) {
  vrs::boundary([&] { vrs::ccsm2eps(A, blocks, colours, nblocks, fname); });
}

void vrs_crsm2eps(const vrs_crsm *A, const int *blocks, const double *colours, int nblocks,
                  const char *fname) {
  vrs::boundary([&] { vrs::crsm2eps(A, blocks, colours, nblocks, fname); });
}

void vrs_crcsm2eps(int crs, const void *A, const int *blocks, const double *colours, int nblocks,
                   const char *fname) {
  vrs::boundary([&] { vrs::crcsm2eps(crs, A, blocks, colours, nblocks, fname); });
}
