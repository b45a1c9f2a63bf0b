/*
 * The exported functions of vorsel, one entry each:
 *   VRS_EXPORT(return type, exported name, internal name, (parameters), (arguments))
 *   VRS_EXPORT_VOID(exported name, internal name, (parameters), (arguments))
 * The internal name is the function of namespace vrs that does the work.
 *
 * This list is the only place that names them: vorsel.h makes the
 * declarations (inside vorsel) or the stubs (other packages) from it, and
 * the package generates its wrappers and registers every entry as a
 * C-callable from it. Whoever includes it defines both macros first; it
 * has no include guard for that reason. Include vorsel.h, not this file.
 */

/* ======================================================= supported API
 * For other packages (LinkingTo: vorsel). These keep their behaviour
 * from release to release. */

/* compressed-column records */
VRS_EXPORT_VOID(vrs_ccsm_alloc, ccsm_alloc, (vrs_ccsm *A, int nr, int nc, int nnz), (A, nr, nc, nnz))
VRS_EXPORT_VOID(vrs_ccsm_alloc_novalues, ccsm_alloc_novalues,
    (vrs_ccsm *A, int nr, int nc, int nnz),
    (A, nr, nc, nnz))
VRS_EXPORT_VOID(vrs_ccsm_alloc_values, ccsm_alloc_values, (vrs_ccsm *A), (A))
VRS_EXPORT_VOID(vrs_ccsm_realloc_novalues, ccsm_realloc_novalues,
    (vrs_ccsm *A, int nr, int nc, int nnz),
    (A, nr, nc, nnz))
VRS_EXPORT_VOID(vrs_ccsm_free, ccsm_free, (vrs_ccsm *A), (A))
VRS_EXPORT(int, vrs_ccsm_elmidx, ccsm_elmidx, (const vrs_ccsm *A, int i, int j), (A, i, j))
VRS_EXPORT(int, vrs_ccsm_elmcol, ccsm_elmcol, (const vrs_ccsm *A, int k), (A, k))
VRS_EXPORT(int, vrs_ccsm_row_elmidxs, ccsm_row_elmidxs,
    (const vrs_ccsm *A, int i, int *vidxs, int *jidxs),
    (A, i, vidxs, jidxs))
VRS_EXPORT(int, vrs_ccsm_col_elmidxs, ccsm_col_elmidxs,
    (const vrs_ccsm *A, int j, int *vidxs, int *iidxs),
    (A, j, vidxs, iidxs))
VRS_EXPORT(int, vrs_ccsm_col_maxnelms, ccsm_col_maxnelms, (const vrs_ccsm *A), (A))
VRS_EXPORT_VOID(vrs_ccsm_col_sort, ccsm_col_sort, (vrs_ccsm *A), (A))

/* compressed-row records, the deliberate twins of the compressed-column
 * ones above (rows for columns), and the two conversions */
VRS_EXPORT_VOID(vrs_crsm_alloc, crsm_alloc, (vrs_crsm *A, int nr, int nc, int nnz), (A, nr, nc, nnz))
VRS_EXPORT_VOID(vrs_crsm_alloc_novalues, crsm_alloc_novalues,
    (vrs_crsm *A, int nr, int nc, int nnz),
    (A, nr, nc, nnz))
VRS_EXPORT_VOID(vrs_crsm_alloc_values, crsm_alloc_values, (vrs_crsm *A), (A))
VRS_EXPORT_VOID(vrs_crsm_realloc_novalues, crsm_realloc_novalues,
    (vrs_crsm *A, int nr, int nc, int nnz),
    (A, nr, nc, nnz))
VRS_EXPORT_VOID(vrs_crsm_free, crsm_free, (vrs_crsm *A), (A))
VRS_EXPORT(int, vrs_crsm_elmidx, crsm_elmidx, (const vrs_crsm *A, int i, int j), (A, i, j))
VRS_EXPORT(int, vrs_crsm_elmrow, crsm_elmrow, (const vrs_crsm *A, int k), (A, k))
VRS_EXPORT(int, vrs_crsm_row_elmidxs, crsm_row_elmidxs,
    (const vrs_crsm *A, int i, int *vidxs, int *jidxs),
    (A, i, vidxs, jidxs))
VRS_EXPORT(int, vrs_crsm_row_maxnelms, crsm_row_maxnelms, (const vrs_crsm *A), (A))
VRS_EXPORT(int, vrs_crsm_col_elmidxs, crsm_col_elmidxs,
    (const vrs_crsm *A, int j, int *vidxs, int *iidxs),
    (A, j, vidxs, iidxs))
VRS_EXPORT_VOID(vrs_crsm_row_sort, crsm_row_sort, (vrs_crsm *A), (A))
VRS_EXPORT_VOID(vrs_ccsm2crsm, ccsm2crsm, (const vrs_ccsm *A, vrs_crsm *B), (A, B))
VRS_EXPORT_VOID(vrs_crsm2ccsm, crsm2ccsm, (const vrs_crsm *A, vrs_ccsm *B), (A, B))

/* triplets */
VRS_EXPORT_VOID(vrs_stm_alloc, stm_alloc, (vrs_stm *sm, int nr, int nc, int maxnnz), (sm, nr, nc, maxnnz))
VRS_EXPORT_VOID(vrs_stm_allocval, stm_allocval,
    (vrs_stm *sm, int nr, int nc, int maxnnz),
    (sm, nr, nc, maxnnz))
VRS_EXPORT_VOID(vrs_stm_free, stm_free, (vrs_stm *sm), (sm))
VRS_EXPORT(int, vrs_stm_nonzero, stm_nonzero, (vrs_stm *sm, int i, int j), (sm, i, j))
VRS_EXPORT(int, vrs_stm_nonzeroval, stm_nonzeroval, (vrs_stm *sm, int i, int j, double val), (sm, i, j, val))
VRS_EXPORT_VOID(vrs_stm2ccsm, stm2ccsm, (const vrs_stm *sm, vrs_ccsm *A), (sm, A))
VRS_EXPORT_VOID(vrs_stm2crsm, stm2crsm, (const vrs_stm *sm, vrs_crsm *A), (sm, A))
VRS_EXPORT_VOID(vrs_tri2ccsm, tri2ccsm,
    (const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_ccsm *A),
    (i, j, s, nr, nc, nnz, A))
VRS_EXPORT_VOID(vrs_tri2crsm, tri2crsm,
    (const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_crsm *A),
    (i, j, s, nr, nc, nnz, A))

/* R's dgCMatrix into a record allocated with values: 0 done, 1 refused (with a warning) */
VRS_EXPORT(int, vorsel_dgCMatrix_to_vrs_ccsm, dgCMatrix_to_vrs_ccsm, (SEXP obj, vrs_ccsm *rec), (obj, rec))

/* allocation and timing */
VRS_EXPORT(void *, vrs_emalloc, emalloc, (const char *file, int line, uint64_t sz), (file, line, sz))
VRS_EXPORT(void *, vrs_realloc, realloc,
    (const char *file, int line, void *ptr, uint64_t sz),
    (file, line, ptr, sz))
VRS_EXPORT(double, vrs_gettime, gettime, (void), ())

/* the four drivers: iterations, or -1 on failure */
VRS_EXPORT(int, vorsel_derccs, derccs, VRS_DRIVER_PARAMS(vrs_fjac_ccs), VRS_DRIVER_ARGS)
VRS_EXPORT(int, vorsel_dercrs, dercrs, VRS_DRIVER_PARAMS(vrs_fjac_crs), VRS_DRIVER_ARGS)
VRS_EXPORT(int, vorsel_difccs, difccs, VRS_DRIVER_PARAMS(vrs_fjac_ccs), VRS_DRIVER_ARGS)
VRS_EXPORT(int, vorsel_difcrs, difcrs, VRS_DRIVER_PARAMS(vrs_fjac_crs), VRS_DRIVER_ARGS)

/* One fit with the settings of a vrs_fit_options record (null: defaults).
 * jac_mode VRS_JAC_ANALYTIC takes values from the one slot of jacfuncs that
 * is set; VRS_JAC_FDIFF differences over its pattern; VRS_JAC_DISCOVER
 * discovers the pattern (no slot set). Returns as the drivers; *notes (when
 * notes is not null) receives the VRS_NOTE_* bits of the fit. */
VRS_EXPORT_VOID(vrs_fit_options_default, fit_options_default, (vrs_fit_options *options), (options))
VRS_EXPORT(int, vorsel_fit, fit,
    (vrs_func func, vrs_jacfuncs jacfuncs, int jac_mode, double *p, const double *x, int nvars, int nconvars,
     int nobs, int Jnnz, int JtJnnz, int itmax, const vrs_fit_options *options, double *info, int *notes,
     void *user_data),
    (func, jacfuncs, jac_mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, options, info, notes,
     user_data))

/* One fit like vorsel_fit(), reporting through a summary instead of the
 * information vector, and refusing rather than stopping.
 *   func, jacfuncs, jac_mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz,
 *   itmax, user_data: as vorsel_fit().
 *   options (in): a record filled by vrs_fit_options_default() and then
 *     changed, or null for the defaults. quiet is implied: nothing is printed.
 *   summary (out): required. Receives the verdict (status), the stopping
 *     rule (reason), the counts, the sums of squares and the message.
 * Returns summary->status. A broken argument (a size, a missing function
 * or array, nconvars outside 0..nvars, an option outside its range) gives
 * VRS_STATUS_REFUSED with the reason in summary->message, p unchanged and
 * nothing evaluated, so a C caller tells it apart from a fit that failed
 * (VRS_STATUS_FAILED, reasons 4, 7, 8). A null summary, crossed bounds, a
 * start outside them, a Jacobian function that fills a broken pattern and
 * an R error in a callback stop with an R error. */
VRS_EXPORT(int, vorsel_solve, solve,
    (vrs_func func, vrs_jacfuncs jacfuncs, int jac_mode, double *p, const double *x, int nvars, int nconvars,
     int nobs, int Jnnz, int JtJnnz, int itmax, const vrs_fit_options *options, vrs_fit_summary *summary,
     void *user_data),
    (func, jacfuncs, jac_mode, p, x, nvars, nconvars, nobs, Jnnz, JtJnnz, itmax, options, summary,
     user_data))

/* finite-difference Jacobian over J's pattern; data is a vrs_fdjac_data */
VRS_EXPORT_VOID(vrs_fdjac_ccs, fdjac_ccs,
    (double *p, vrs_ccsm *jac, int m, int n, void *data),
    (p, jac, m, n, data))

/* Jacobian check: one verdict in [0, 1] per measurement */
VRS_EXPORT_VOID(vorsel_chkjacccs, chkjacccs,
    (vrs_func func, vrs_fjac_ccs fjac, double *p, int m, int n, int nnz, void *user_data, double *err),
    (func, fjac, p, m, n, nnz, user_data, err))
VRS_EXPORT_VOID(vorsel_chkjaccrs, chkjaccrs,
    (vrs_func func, vrs_fjac_crs fjac, double *p, int m, int n, int nnz, void *user_data, double *err),
    (func, fjac, p, m, n, nnz, user_data, err))
VRS_EXPORT_VOID(vorsel_chkjac_core, chkjac_core,
    (vrs_func func, const vrs_ccsm *jac, const double *p, int m, int n, void *user_data, double *err),
    (func, jac, p, m, n, user_data, err))

/* sparsity-pattern plots in Encapsulated PostScript */
VRS_EXPORT_VOID(vrs_ccsm2eps, ccsm2eps,
    (const vrs_ccsm *A, const int *blocks, const double *colours, int nblocks, const char *fname),
    (A, blocks, colours, nblocks, fname))
VRS_EXPORT_VOID(vrs_crsm2eps, crsm2eps,
    (const vrs_crsm *A, const int *blocks, const double *colours, int nblocks, const char *fname),
    (A, blocks, colours, nblocks, fname))
VRS_EXPORT_VOID(vrs_crcsm2eps, crcsm2eps,
    (int crs, const void *A, const int *blocks, const double *colours, int nblocks, const char *fname),
    (crs, A, blocks, colours, nblocks, fname))
/* ==================================================== exported for tests
 * Building blocks of the solver, reachable as C-callables so that the test
 * suite can check them one by one. Other packages should not rely on
 * them: they may change with the solver. */

/* hiding the first columns of a record in place, and showing them again */
VRS_EXPORT(int, vrs_ccsm_drop_cols, ccsm_drop_cols, (vrs_ccsm *A, int ncols), (A, ncols))
VRS_EXPORT_VOID(vrs_ccsm_restore_cols, ccsm_restore_cols,
    (vrs_ccsm *A, int ncols, int ndropped),
    (A, ncols, ndropped))

/* normal equations: pattern set-up and direct products */
VRS_EXPORT_VOID(vrs_setup_AtA_ccsA, setup_AtA_ccsA,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape),
    (A, AtA, shape))
VRS_EXPORT_VOID(vrs_setup_AtA_crsA, setup_AtA_crsA,
    (const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape),
    (A, nconvars, AtA, shape))
VRS_EXPORT_VOID(vrs_calc_Atx_ccsA, calc_Atx_ccsA, (const vrs_ccsm *A, const double *x, double *y), (A, x, y))
VRS_EXPORT_VOID(vrs_calc_Atx_crsA, calc_Atx_crsA,
    (const vrs_crsm *A, int nconvars, const double *x, double *y),
    (A, nconvars, x, y))
VRS_EXPORT_VOID(vrs_calc_AtA_ccsA, calc_AtA_ccsA,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape),
    (A, AtA, shape))
VRS_EXPORT_VOID(vrs_calc_AtAx_crsA, calc_AtAx_crsA,
    (const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, const double *x, double *y),
    (A, nconvars, AtA, shape, x, y))

/* normal equations: quad lists and dense blocks */
VRS_EXPORT(int, vrs_get_AtA_ccsA_quads, get_AtA_ccsA_quads,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords),
    (A, AtA, shape, quads, nwords))
VRS_EXPORT_VOID(vrs_calc_AtA_ccsA_quads, calc_AtA_ccsA_quads,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads),
    (A, AtA, shape, quads, nquads))
VRS_EXPORT(int, vrs_get_AtA_ccsA_blocks, get_AtA_ccsA_blocks,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords, vrs_dense_blocks *blocks),
    (A, AtA, shape, quads, nwords, blocks))
VRS_EXPORT_VOID(vrs_calc_AtA_ccsA_blocks, calc_AtA_ccsA_blocks,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads,
     const vrs_dense_blocks *blocks),
    (A, AtA, shape, quads, nquads, blocks))
VRS_EXPORT_VOID(vrs_dense_blocks_free, dense_blocks_free, (vrs_dense_blocks *blocks), (blocks))
VRS_EXPORT(int, vrs_get_AtA_crsA_quads, get_AtA_crsA_quads,
    (const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords),
    (A, nconvars, AtA, shape, quads, nwords))
VRS_EXPORT_VOID(vrs_calc_AtA_crsA_quads, calc_AtA_crsA_quads,
    (const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads),
    (A, nconvars, AtA, shape, quads, nquads))

/* sparse Cholesky solve; mode is a vrs_cholmod_mode */
VRS_EXPORT(int, vrs_Axb_CHOLMOD, Axb_CHOLMOD,
    (const vrs_ccsm *A, const double *B, vrs_cholmod_state **state, int mode, double *x),
    (A, B, state, mode, x))
