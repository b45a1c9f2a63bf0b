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

/* ---------------------------------------------------------------------------
 * The contract. In the entries below each parameter is marked
 *   in      read only;
 *   out     written (for a record: its fields and arrays set by the call);
 *   in/out  read and written.
 * Every call checks, at a cost of O(1) or of one pass over its input (never
 * more than its own work), the preconditions marked [checked]: a NULL
 * record or array, a negative count, an index outside its range, a broken
 * compressed record or triplet. A broken argument is refused with an R error
 * (Rf_error; the message names the function, and the argument or the entry
 * that broke it) or with the documented return value, before anything is
 * written unless the entry says otherwise. Preconditions marked [caller]
 * cannot be checked at that cost and are the caller's to keep.
 *
 * Terms. A record is "allocated" by the vrs_*_alloc functions (or set up by
 * the caller with arrays of the stated lengths) and "released" by
 * vrs_*_free (counts -1, NULL arrays). A compressed record is "well formed"
 * when its starts rise from 0 to nnz (colptr[0] = 0, colptr non-decreasing,
 * colptr[nc] = nnz; rowptr likewise) and every index of its entries lies in
 * 0..nr-1 (CCS rows) or 0..nc-1 (CRS columns); "sorted" when, besides, the
 * indices rise strictly within each column (CCS) or row (CRS). Indices are
 * zero-based.
 * ------------------------------------------------------------------------ */

/* compressed-column records */

/* vrs_ccsm_alloc: obtain the arrays of an nr x nc record with room for nnz
 * entries: val (nnz), rowidx (nnz), colptr (nc + 1), contents unset.
 *   A        out  the record; arrays it held are overwritten, not released.
 *                 Not NULL [checked].
 *   nr, nc   in   >= 0 [checked: a negative count fails as exhaustion does].
 *   nnz      in   >= 0 [checked: likewise].
 * Exhaustion: the R error "memory allocation request failed in
 * vrs_ccsm_alloc() [nr=.., nc=.., nnz=..]"; A's arrays are not replaced. */
VRS_EXPORT_VOID(vrs_ccsm_alloc, ccsm_alloc, (vrs_ccsm *A, int nr, int nc, int nnz), (A, nr, nc, nnz))
/* vrs_ccsm_alloc_novalues: as vrs_ccsm_alloc without values (A->val NULL). */
VRS_EXPORT_VOID(vrs_ccsm_alloc_novalues, ccsm_alloc_novalues,
    (vrs_ccsm *A, int nr, int nc, int nnz),
    (A, nr, nc, nnz))
/* vrs_ccsm_alloc_values: give a pattern-only record values (A->nnz of them).
 *   A        in/out  not NULL [checked]; A->nnz >= 0 [checked, as by
 *                    vrs_ccsm_alloc]; A->val is overwritten, not released
 *                    [caller: NULL before]. */
VRS_EXPORT_VOID(vrs_ccsm_alloc_values, ccsm_alloc_values, (vrs_ccsm *A), (A))
/* vrs_ccsm_realloc_novalues: resize rowidx to nnz and, when nc changes,
 * colptr to nc + 1, keeping their leading contents; val is not touched.
 *   A            in/out  not NULL [checked]; allocated [caller].
 *   nr, nc, nnz  in      >= 0 [checked, as by vrs_ccsm_alloc]. */
VRS_EXPORT_VOID(vrs_ccsm_realloc_novalues, ccsm_realloc_novalues,
    (vrs_ccsm *A, int nr, int nc, int nnz),
    (A, nr, nc, nnz))
/* vrs_ccsm_free: release the arrays; counts -1, NULL arrays.
 *   A        in/out  allocated or released; NULL does nothing. [caller: not
 *                    with columns dropped by vrs_ccsm_drop_cols] */
VRS_EXPORT_VOID(vrs_ccsm_free, ccsm_free, (vrs_ccsm *A), (A))
/* vrs_ccsm_elmidx: position of entry (i, j), or -1 when it is not stored.
 *   A        in  not NULL, not released, colptr there [checked]; well formed
 *                and sorted [caller].
 *   i, j     in  0 <= i < nr, 0 <= j < nc [checked]. */
VRS_EXPORT(int, vrs_ccsm_elmidx, ccsm_elmidx, (const vrs_ccsm *A, int i, int j), (A, i, j))
/* vrs_ccsm_elmcol: the column whose start range holds position k (any k:
 * -1 below 0, nc past the end; among empty columns the first one probed).
 *   A        in  as for vrs_ccsm_elmidx. */
VRS_EXPORT(int, vrs_ccsm_elmcol, ccsm_elmcol, (const vrs_ccsm *A, int k), (A, k))
/* vrs_ccsm_row_elmidxs: the entries of row i; returns their number.
 *   A        in   as for vrs_ccsm_elmidx.
 *   i        in   0 <= i < nr [checked].
 *   vidxs    out  their positions; room for nc ints, not NULL [checked].
 *   jidxs    out  their columns; likewise. */
VRS_EXPORT(int, vrs_ccsm_row_elmidxs, ccsm_row_elmidxs,
    (const vrs_ccsm *A, int i, int *vidxs, int *jidxs),
    (A, i, vidxs, jidxs))
/* vrs_ccsm_col_elmidxs: the entries of column j; returns their number.
 *   A        in   as for vrs_ccsm_elmidx.
 *   j        in   0 <= j < nc [checked].
 *   vidxs    out  their positions; room for the column's entries
 *                 (vrs_ccsm_col_maxnelms), not NULL when it has any [checked].
 *   iidxs    out  their rows; likewise. */
VRS_EXPORT(int, vrs_ccsm_col_elmidxs, ccsm_col_elmidxs,
    (const vrs_ccsm *A, int j, int *vidxs, int *iidxs),
    (A, j, vidxs, iidxs))
/* vrs_ccsm_col_maxnelms: the most entries in one column; -1 when nc <= 0
 * (a released record too).
 *   A        in  not NULL, colptr there when nc > 0 [checked]. */
VRS_EXPORT(int, vrs_ccsm_col_maxnelms, ccsm_col_maxnelms, (const vrs_ccsm *A), (A))
/* vrs_ccsm_col_sort: order the entries of every column by row, values
 * moving along.
 *   A        in/out  not NULL, with values, starts rising from 0 to at most
 *                    nnz, rows in 0..nr-1 [checked]; no row twice in a
 *                    column [checked: refused, that column left as it was,
 *                    the columns before it sorted]. */
VRS_EXPORT_VOID(vrs_ccsm_col_sort, ccsm_col_sort, (vrs_ccsm *A), (A))

/* compressed-row records, the deliberate twins of the compressed-column
 * ones above (rows for columns, the same contract), and the two
 * conversions */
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
/* vrs_ccsm2crsm: B = A in compressed rows, the columns within every row of
 * B rising strictly when A is sorted. vrs_crsm2ccsm: the same from rows to
 * columns.
 *   A        in      not NULL, well formed, nnz = its last start [checked].
 *   B        in/out  not NULL [checked]. When A has values and B->val is
 *                    NULL, B is allocated here (arrays it held are
 *                    overwritten, not released); otherwise B is the
 *                    caller's: as many majors as A has minors, room for
 *                    A->nnz entries [checked]. B's values are written only
 *                    when both have values. */
VRS_EXPORT_VOID(vrs_ccsm2crsm, ccsm2crsm, (const vrs_ccsm *A, vrs_crsm *B), (A, B))
VRS_EXPORT_VOID(vrs_crsm2ccsm, crsm2ccsm, (const vrs_crsm *A, vrs_ccsm *B), (A, B))

/* triplets */

/* vrs_stm_alloc: a triplet record of capacity maxnnz, without values (val
 * NULL); vrs_stm_allocval: with values.
 *   sm             out  not NULL [checked].
 *   nr, nc, maxnnz in   >= 0 [checked: a negative count fails as
 *                       exhaustion does, with its message]. */
VRS_EXPORT_VOID(vrs_stm_alloc, stm_alloc, (vrs_stm *sm, int nr, int nc, int maxnnz), (sm, nr, nc, maxnnz))
VRS_EXPORT_VOID(vrs_stm_allocval, stm_allocval,
    (vrs_stm *sm, int nr, int nc, int maxnnz),
    (sm, nr, nc, maxnnz))
/* vrs_stm_free: release; counts -1, NULL arrays. NULL does nothing. */
VRS_EXPORT_VOID(vrs_stm_free, stm_free, (vrs_stm *sm), (sm))
/* vrs_stm_nonzero: append (i, j); returns 1, or 0 (nothing stored) when sm
 * is full or (i, j) lies outside the nr x nc matrix. The same pair may be
 * added twice; the conversions refuse it. vrs_stm_nonzeroval: the same with
 * a value.
 *   sm       in/out  allocated, not NULL [checked]; with values for
 *                    vrs_stm_nonzeroval [checked].
 *   i, j     in      any (see the return). */
VRS_EXPORT(int, vrs_stm_nonzero, stm_nonzero, (vrs_stm *sm, int i, int j), (sm, i, j))
VRS_EXPORT(int, vrs_stm_nonzeroval, stm_nonzeroval, (vrs_stm *sm, int i, int j, double val), (sm, i, j, val))
/* vrs_stm2ccsm: A = the triplets in compressed columns, rows rising
 * strictly within each column whatever the order they were added in;
 * vrs_stm2crsm: in compressed rows.
 *   sm       in      not NULL; 0 <= nnz <= maxnnz, nr, nc >= 0; index arrays
 *                    not NULL when nnz > 0; every (i, j) inside the matrix
 *                    [checked, before A is touched]; no (i, j) twice
 *                    [checked: refused naming both triplets and the pair].
 *   A        in/out  not NULL [checked]. When A->val is NULL, A is allocated
 *                    with values (nr, nc, nnz) here, whatever sm holds
 *                    (arrays it held are overwritten, not released), and on
 *                    a refusal it is left as it was; otherwise A is the
 *                    caller's, with room for nnz entries and the starts
 *                    [checked], and its contents are unset after a refusal.
 *                    Values are written only when sm has them. */
VRS_EXPORT_VOID(vrs_stm2ccsm, stm2ccsm, (const vrs_stm *sm, vrs_ccsm *A), (sm, A))
VRS_EXPORT_VOID(vrs_stm2crsm, stm2crsm, (const vrs_stm *sm, vrs_crsm *A), (sm, A))
/* vrs_tri2ccsm, vrs_tri2crsm: vrs_stm2ccsm and vrs_stm2crsm (whose names
 * their messages carry) of the caller's arrays as a full triplet record.
 *   i, j     in      nnz row and column indices; NULL only when nnz = 0
 *                    [checked].
 *   s        in      nnz values, or NULL for a pattern.
 *   nr, nc, nnz in   >= 0 [checked].
 *   A        in/out  as for vrs_stm2ccsm. */
VRS_EXPORT_VOID(vrs_tri2ccsm, tri2ccsm,
    (const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_ccsm *A),
    (i, j, s, nr, nc, nnz, A))
VRS_EXPORT_VOID(vrs_tri2crsm, tri2crsm,
    (const int *i, const int *j, const double *s, int nr, int nc, int nnz, vrs_crsm *A),
    (i, j, s, nr, nc, nnz, A))

/* vorsel_dgCMatrix_to_vrs_ccsm: copy R's dgCMatrix into a record; returns
 * 0 done, 1 refused with a warning naming the failed test (not a dgCMatrix,
 * Dim other than rec's nr x nc, other than rec->nnz entries, starts or rows
 * broken or unsorted).
 *   obj      in   any R object, not a C NULL [checked].
 *   rec      out  allocated with values for its nr, nc, nnz; not NULL, its
 *                 arrays there [checked]. */
VRS_EXPORT(int, vorsel_dgCMatrix_to_vrs_ccsm, dgCMatrix_to_vrs_ccsm, (SEXP obj, vrs_ccsm *rec), (obj, rec))

/* allocation and timing */

/* vrs_emalloc: a block of sz bytes, never NULL; vrs_realloc: ptr resized to
 * sz bytes (ptr NULL: a new block). Released with free().
 *   file     in  the caller's source file name, not NULL [checked]; with line,
 *                it names the request in the exhaustion message.
 *   ptr      in  NULL or a block from these functions or malloc [caller].
 * Exhaustion: an R error (ptr stays valid). */
VRS_EXPORT(void *, vrs_emalloc, emalloc, (const char *file, int line, uint64_t sz), (file, line, sz))
VRS_EXPORT(void *, vrs_realloc, realloc,
    (const char *file, int line, void *ptr, uint64_t sz),
    (file, line, ptr, sz))
/* vrs_gettime: processor time used so far, in seconds. */
VRS_EXPORT(double, vrs_gettime, gettime, (void), ())

/* The four drivers: one fit each, differing in where J's values come from
 * (der: fjac gives them; dif: finite differences over fjac's pattern, or
 * over a discovered one when fjac is null) and in the storage fjac fills
 * (ccs: vrs_ccsm, crs: vrs_crsm).
 *   func (in): the model, hx = f(p); required.
 *   fjac (in): the Jacobian (der) or pattern (dif) function, or null for
 *     discovery (dif only). It must fill nvars + 1 column starts (nobs + 1
 *     row starts) rising from 0 to at most Jnnz and indices in range and
 *     increasing within each column (row), the same pattern at every call.
 *   p (in/out): nvars doubles, the start; the fitted values on return.
 *   x (in): nobs measurements, or null for zeros.
 *   nvars, nobs: nobs >= nvars; nconvars (in): 0 <= nconvars <= nvars, the
 *     leading unknowns held at their start.
 *   Jnnz: the room of the record fjac fills (>= 1 with fjac); with
 *     discovery the first capacity. JtJnnz: the entries of J^T J over the
 *     free unknowns if known, else <= 0.
 *   itmax: the iteration limit. opts (in): VRS_OPTS_SZ doubles or null.
 *   info (out): VRS_INFO_SZ doubles or null; written when the fit ran.
 *   user_data: passed to func and fjac unchanged.
 * Returns the iterations, or -1 for reasons 4, 7 and 8 and for a refused
 * argument (a broken size, nconvars outside 0..nvars, a null func or p, no
 * fjac for der), which is printed on R's error stream, leaves p and info
 * untouched and evaluates nothing. An unsupported solver in opts[5], a
 * pattern from fjac that breaks the rules above, an empty column of J^T J
 * (class vorsel_empty_column) and an R error in a callback stop with an R
 * error. */
VRS_EXPORT(int, vorsel_derccs, derccs, VRS_DRIVER_PARAMS(vrs_fjac_ccs), VRS_DRIVER_ARGS)
VRS_EXPORT(int, vorsel_dercrs, dercrs, VRS_DRIVER_PARAMS(vrs_fjac_crs), VRS_DRIVER_ARGS)
VRS_EXPORT(int, vorsel_difccs, difccs, VRS_DRIVER_PARAMS(vrs_fjac_ccs), VRS_DRIVER_ARGS)
VRS_EXPORT(int, vorsel_difcrs, difcrs, VRS_DRIVER_PARAMS(vrs_fjac_crs), VRS_DRIVER_ARGS)

/* One fit with the settings of a vrs_fit_options record.
 *   jacfuncs (in): at most one slot set. jac_mode: VRS_JAC_ANALYTIC takes
 *     values from the slot that is set; VRS_JAC_FDIFF differences over its
 *     pattern; VRS_JAC_DISCOVER discovers the pattern (no slot set).
 *   options (in): filled by vrs_fit_options_default() and then changed,
 *     or null for the defaults; its arrays (fd_scale, lower, upper) hold
 *     nvars doubles and live for the call.
 *   notes (out): the VRS_NOTE_* bits of the fit, or null.
 *   The other arguments and the return value are those of the drivers.
 * A jac_mode, jacfuncs or option outside its range stops with an R error
 * naming it; the drivers' refusals are printed and give -1. */
/* options (out): every field set to what the drivers do with opts = NULL;
 * required. */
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

/* The finite-difference Jacobian over jac's pattern at p, with the
 * Jacobian function's signature.
 *   p (in/out): m doubles, stepped during the call and restored.
 *   jac (in/out): an n x m record with values; its values are written.
 *   data (in/out): a vrs_fdjac_data whose hx holds f(p) (central
 *     differences overwrite it), hxx n doubles of scratch, func set; nfev
 *     counts the evaluations. */
VRS_EXPORT_VOID(vrs_fdjac_ccs, fdjac_ccs,
    (double *p, vrs_ccsm *jac, int m, int n, void *data),
    (p, jac, m, n, data))

/* Jacobian check: one verdict in [0, 1] per measurement, 1 where the row of
 * the Jacobian agrees with a forward difference of f, 0 where it does not
 * (and where f_i is 0 or does not change measurably).
 * vorsel_chkjacccs: fjac fills an n x m record with values and nnz entries
 * (colptr, rowidx, val); vorsel_chkjaccrs: the same by rows, converted by
 * vrs_crsm2ccsm (whose checks then apply: nnz equals its last start).
 *   func       in   the model; not NULL [checked].
 *   fjac       in   the Jacobian; not NULL [checked].
 *   p          in   m unknowns, not changed; not NULL when m > 0 [checked].
 *   m, n, nnz  in   >= 0 [checked].
 *   user_data  in   passed to func and fjac.
 *   err        out  n verdicts; not NULL when n > 0 [checked].
 * What fjac filled is checked before it is read: starts rising from 0 to at
 * most nnz, rows in 0..n-1 [checked]. */
VRS_EXPORT_VOID(vorsel_chkjacccs, chkjacccs,
    (vrs_func func, vrs_fjac_ccs fjac, double *p, int m, int n, int nnz, void *user_data, double *err),
    (func, fjac, p, m, n, nnz, user_data, err))
VRS_EXPORT_VOID(vorsel_chkjaccrs, chkjaccrs,
    (vrs_func func, vrs_fjac_crs fjac, double *p, int m, int n, int nnz, void *user_data, double *err),
    (func, fjac, p, m, n, nnz, user_data, err))
/* vorsel_chkjac_core: the check for a Jacobian at hand.
 *   jac      in   not NULL, n x m, starts rising from 0 to at most jac->nnz,
 *                 rows in 0..n-1, values there [checked].
 *   the rest as for vorsel_chkjacccs. */
VRS_EXPORT_VOID(vorsel_chkjac_core, chkjac_core,
    (vrs_func func, const vrs_ccsm *jac, const double *p, int m, int n, void *user_data, double *err),
    (func, jac, p, m, n, user_data, err))

/* Sparsity-pattern plots in Encapsulated PostScript: every stored entry a
 * unit square on an A4 page, or only those of the blocks, each block in its
 * colour. vrs_ccsm2eps and vrs_crsm2eps are vrs_crcsm2eps with crs 0 and 1,
 * whose name their messages carry.
 *   crs      in   nonzero: A is a vrs_crsm; 0: a vrs_ccsm.
 *   A        in   not NULL; counts >= 0, starts rising from 0 to at most nnz,
 *                 indices inside the matrix [checked]; values not read.
 *   blocks   in   NULL, or nblocks x VRS_EPS_BLOCK_SZ ints (first row, first
 *                 column, end row, end column; ends exclusive), each a range
 *                 inside the matrix [checked].
 *   colours  in   nblocks x VRS_EPS_COLOUR_SZ doubles (red, green, blue in
 *                 [0, 1]); not NULL when blocks are drawn [checked].
 *   nblocks  in   <= 0: no blocks, every entry in black.
 *   fname    in   the file, created or truncated; not NULL [checked].
 * Every check precedes the file. A file that cannot be opened, or a write,
 * flush or close that fails (a full disk), is an R error; a regular file
 * written in part is then removed. */
VRS_EXPORT_VOID(vrs_ccsm2eps, ccsm2eps,
    (const vrs_ccsm *A, const int *blocks, const double *colours, int nblocks, const char *fname),
    (A, blocks, colours, nblocks, fname))
VRS_EXPORT_VOID(vrs_crsm2eps, crsm2eps,
    (const vrs_crsm *A, const int *blocks, const double *colours, int nblocks, const char *fname),
    (A, blocks, colours, nblocks, fname))
VRS_EXPORT_VOID(vrs_crcsm2eps, crcsm2eps,
    (int crs, const void *A, const int *blocks, const double *colours, int nblocks, const char *fname),
    (crs, A, blocks, colours, nblocks, fname))
/* ======================================================= building blocks
 * The solver's kernels, one by one: hiding leading columns, the normal
 * equations and the Cholesky solve. */

/* vrs_ccsm_drop_cols: hide the first ncols columns in place (O(nc), no
 * entry moves); returns the number of entries they hold.
 *   A        in/out  not NULL, not released, colptr there [checked]; well
 *                    formed [caller].
 *   ncols    in      0 <= ncols <= nc [checked].
 * vrs_ccsm_restore_cols: the exact inverse, given the same ncols and the
 * drop's return.
 *   A        in/out  as left by the drop, not NULL [checked].
 *   ncols    in      >= 0 [checked]; the drop's [caller].
 *   ndropped in      >= 0 [checked]; the drop's return [caller]. */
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

/* normal equations: quad lists */
VRS_EXPORT(int, vrs_get_AtA_ccsA_quads, get_AtA_ccsA_quads,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords),
    (A, AtA, shape, quads, nwords))
VRS_EXPORT_VOID(vrs_calc_AtA_ccsA_quads, calc_AtA_ccsA_quads,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads),
    (A, AtA, shape, quads, nquads))
VRS_EXPORT(int, vrs_get_AtA_crsA_quads, get_AtA_crsA_quads,
    (const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords),
    (A, nconvars, AtA, shape, quads, nwords))
VRS_EXPORT_VOID(vrs_calc_AtA_crsA_quads, calc_AtA_crsA_quads,
    (const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads),
    (A, nconvars, AtA, shape, quads, nquads))

/* x = A^-1 B for symmetric positive definite A (its lower triangle).
 *   A (in): a square record, required for every mode but
 *     VRS_CHOLMOD_RELEASE. B (in): A->nr doubles. x (out): A->nr doubles,
 *     may be B.
 *   state (in/out): null before VRS_CHOLMOD_ONE_SHOT or _FIRST; the series'
 *     state for _NEXT (A with the pattern of the first call); released and
 *     set to null by _RELEASE.
 *   mode: a vrs_cholmod_mode.
 * Returns 1 solved, 0 when A is not numerically positive definite (x
 * untouched). A non-square A, _NEXT without a series and an unknown mode
 * stop with an R error. */
VRS_EXPORT(int, vrs_Axb_CHOLMOD, Axb_CHOLMOD,
    (const vrs_ccsm *A, const double *B, vrs_cholmod_state **state, int mode, double *x),
    (A, B, state, mode, x))
