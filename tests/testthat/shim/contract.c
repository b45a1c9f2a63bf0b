/* Broken inputs to vorsel's C API, one case per name, through the
 * registered C-callables. Each case makes one call that the header says is
 * refused (an R error) or answered by a documented return value; a case
 * that reaches its end returns that value. The library stops a refused call
 * by a long jump, so cases keep their scratch in R_alloc memory; records
 * that the library allocated for a refused call are left to the process,
 * which runs only these cases. */
#include <string.h>
#include <Rinternals.h>
#include "vorsel.h"

/* f(p) = (p0^2, p0 p1) and its Jacobian ((2 p0, 0), (p1, p0)): three
 * entries, column by column. What the Jacobian callbacks break is chosen
 * by the user data. */
enum jac_fault { JAC_SOUND, JAC_ROW_OUT_OF_RANGE, JAC_START_PAST_NNZ };

/* Fills both measurements of f at p and ignores m, n and data, so every fault setting sees the
   same function values; only the Jacobian callbacks differ. */
static void ct_func(const double *p, double *hx, int m, int n, void *data) {
  (void)m;
  (void)n;
  (void)data;
  hx[0] = p[0] * p[0];
  hx[1] = p[0] * p[1];
}

static void ct_fjac_ccs(double *p, vrs_ccsm *jac, int m, int n, void *data) {
  /* The user data must point at one of the jac_fault ints set up in ct_case; a null or other
     pointer type cannot be read here. */
  int fault = *(const int *)data;
  (void)m;
  (void)n;
  /* Column starts {0, 2, 3}: column 0 holds entries 0 and 1 (2 p0 in row 0, p1 in row 1), column 1
     holds entry 2 (p0 in row 1), three entries in all, matching the nnz of 3 the cases pass. */
  jac->colptr[0] = 0;
  jac->colptr[1] = 2;
  /* With JAC_START_PAST_NNZ the closing start becomes 7, past the three entries the record holds. */
  jac->colptr[2] = fault == JAC_START_PAST_NNZ ? 7 : 3;
  jac->rowidx[0] = 0;
  /* With JAC_ROW_OUT_OF_RANGE the second entry names row 5, outside the two rows 0 and 1. */
  jac->rowidx[1] = fault == JAC_ROW_OUT_OF_RANGE ? 5 : 1;
  jac->rowidx[2] = 1;
  jac->val[0] = 2 * p[0];
  jac->val[1] = p[1];
  jac->val[2] = p[0];
}

/* The same Jacobian by rows: ((2 p0, 0), (p1, p0)); the fault puts a
 * column index beyond the two columns. */
static void ct_fjac_crs(double *p, vrs_crsm *jac, int m, int n, void *data) {
  /* Only JAC_ROW_OUT_OF_RANGE changes this Jacobian; JAC_START_PAST_NNZ leaves it sound. */
  int fault = *(const int *)data;
  (void)m;
  (void)n;
  /* Row starts {0, 1, 3}: row 0 holds 2 p0 in column 0, row 1 holds p1 and p0 in columns 0 and 1. */
  jac->rowptr[0] = 0;
  jac->rowptr[1] = 1;
  jac->rowptr[2] = 3;
  jac->colidx[0] = 0;
  jac->colidx[1] = 0;
  /* With the fault the last entry names column 9, beyond columns 0 and 1. */
  jac->colidx[2] = fault == JAC_ROW_OUT_OF_RANGE ? 9 : 1;
  jac->val[0] = 2 * p[0];
  jac->val[1] = p[1];
  jac->val[2] = p[0];
}

/* R_alloc memory is released by R when the call ends, including after an error's long jump; a
   count of zero or less still asks for one element. */
static int *ints(int n) { return (int *)R_alloc(n > 0 ? n : 1, sizeof(int)); }
static double *doubles(int n) { return (double *)R_alloc(n > 0 ? n : 1, sizeof(double)); }

/* The 3 x 3 matrix with entries (0, 0), (2, 0), (1, 1), (0, 2), as a
 * record pointing at R_alloc arrays; with values unless pattern. */
static vrs_ccsm small_ccs(int pattern) {
  /* Column 0 holds rows 0 and 2, column 1 row 1, column 2 row 0, four entries in all. */
  static const int colptr[] = {0, 2, 3, 4}, rowidx[] = {0, 2, 1, 0};
  /* The values pointer starts null, so a pattern record carries no values, which the no-values
     cases rely on. */
  vrs_ccsm A = {3, 3, 4, NULL, ints(4), ints(4)};
  memcpy(A.colptr, colptr, sizeof colptr);
  memcpy(A.rowidx, rowidx, sizeof rowidx);
  if (!pattern) {
    A.val = doubles(4);
    /* Values 1, 2, 3, 4 follow storage order, so entry (2, 0) gets 2 and entry (0, 2) gets 4. */
    for (int k = 0; k < 4; k++) A.val[k] = k + 1;
  }
  return A;
}

/* The same four positions by rows (row 0 columns 0 and 2, row 1 column 1, row 2 column 0), always
   with values 1 to 4 in row order. */
static vrs_crsm small_crs(void) {
  static const int rowptr[] = {0, 2, 3, 4}, colidx[] = {0, 2, 1, 0};
  vrs_crsm A = {3, 3, 4, doubles(4), ints(4), ints(4)};
  memcpy(A.rowptr, rowptr, sizeof rowptr);
  memcpy(A.colidx, colidx, sizeof colidx);
  for (int k = 0; k < 4; k++) A.val[k] = k + 1;
  return A;
}

/* Exact string match; a prefix does not select a case. */
static int is(const char *name, const char *candidate) { return strcmp(name, candidate) == 0; }

/* Runs the named case; file is where the plot cases write. Returns the
 * documented return value of a case that is answered rather than refused,
 * TRUE for a call that returned without one. */
SEXP ct_case(SEXP case_name, SEXP file) {
  const char *name = CHAR(STRING_ELT(case_name, 0));
  /* Read for every case, so file must be a string even where the case does not plot. */
  const char *fname = CHAR(STRING_ELT(file, 0));
  /* The triplets of small_ccs's four entries, with values 1 to 4. */
  const int rows[] = {0, 2, 1, 0}, cols[] = {0, 0, 1, 2};
  const double vals[] = {1, 2, 3, 4};
  /* Three triplets in which the first and third both name position (1, 2). */
  const int dup_rows[] = {1, 0, 1}, dup_cols[] = {2, 0, 2};
  double p[] = {1, 2}, err[2];
  /* Released records: dimensions -1 and null arrays; the "_released" cases hand them over
     untouched. */
  vrs_ccsm target = {-1, -1, -1, NULL, NULL, NULL};
  vrs_crsm target_rows = {-1, -1, -1, NULL, NULL, NULL};
  /* Their addresses serve as user data, selecting the fault in the Jacobian callbacks. */
  int sound = JAC_SOUND, bad_row = JAC_ROW_OUT_OF_RANGE, past_nnz = JAC_START_PAST_NNZ;
  int out[4];

  /* triplets */
  if (is(name, "tri2ccsm_row_beyond")) {
    const int bad_rows[] = {0, 5, 1, 0};
    vrs_tri2ccsm(bad_rows, cols, vals, 3, 3, 4, &target);
  } else if (is(name, "tri2ccsm_col_negative")) {
    const int bad_cols[] = {0, 0, -1, 2};
    vrs_tri2ccsm(rows, bad_cols, vals, 3, 3, 4, &target);
  } else if (is(name, "tri2crsm_col_beyond")) {
    /* Column 3 equals the column count; values are null, so this is a pattern-only conversion. */
    const int bad_cols[] = {0, 0, 1, 3};
    vrs_tri2crsm(rows, bad_cols, NULL, 3, 3, 4, &target_rows);
  } else if (is(name, "tri2ccsm_duplicate")) {
    vrs_tri2ccsm(dup_rows, dup_cols, vals, 3, 3, 3, &target);
  } else if (is(name, "tri2ccsm_duplicate_pattern")) {
    vrs_tri2ccsm(dup_rows, dup_cols, NULL, 3, 3, 3, &target);
  } else if (is(name, "tri2crsm_duplicate")) {
    vrs_tri2crsm(dup_rows, dup_cols, vals, 3, 3, 3, &target_rows);
  } else if (is(name, "tri2ccsm_null_rows")) {
    vrs_tri2ccsm(NULL, cols, vals, 3, 3, 4, &target);
  } else if (is(name, "tri2ccsm_negative_nnz")) {
    vrs_tri2ccsm(rows, cols, vals, 3, 3, -2, &target);
  } else if (is(name, "tri2ccsm_null_target")) {
    vrs_tri2ccsm(rows, cols, vals, 3, 3, 4, NULL);
  } else if (is(name, "tri2ccsm_small_target")) {
    /* The target has room for 2 entries while 4 triplets are given. */
    vrs_ccsm_alloc(&target, 3, 3, 2);
    vrs_tri2ccsm(rows, cols, vals, 3, 3, 4, &target);
  } else if (is(name, "stm2ccsm_duplicate")) {
    vrs_stm T;
    vrs_stm_allocval(&T, 3, 3, 3);
    for (int k = 0; k < 3; k++) vrs_stm_nonzeroval(&T, dup_rows[k], dup_cols[k], vals[k]);
    vrs_stm2ccsm(&T, &target);
  } else if (is(name, "stm2crsm_broken_counts")) {
    vrs_stm T;
    vrs_stm_alloc(&T, 3, 3, 2);
    /* The count claims 5 entries in a record allocated for 2. */
    T.nnz = 5;
    vrs_stm2crsm(&T, &target_rows);
  } else if (is(name, "stm_alloc_null")) {
    vrs_stm_alloc(NULL, 3, 3, 4);
  } else if (is(name, "stm_nonzeroval_no_values")) {
    vrs_stm T;
    vrs_stm_alloc(&T, 3, 3, 4);
    /* T was allocated without values, and a valued entry is then added. */
    vrs_stm_nonzeroval(&T, 0, 0, 1.0);
  } else if (is(name, "stm_nonzero_outside")) {
    vrs_stm T;
    vrs_stm_alloc(&T, 3, 3, 4);
    /* Row 3 lies outside rows 0 to 2; this call answers with a return value instead of an error. */
    return Rf_ScalarInteger(vrs_stm_nonzero(&T, 3, 0));

    /* records */
  } else if (is(name, "ccsm_alloc_null")) {
    vrs_ccsm_alloc(NULL, 3, 3, 4);
  } else if (is(name, "ccsm_alloc_negative")) {
    vrs_ccsm_alloc(&target, 3, 3, -1);
  } else if (is(name, "crsm_alloc_novalues_negative")) {
    vrs_crsm_alloc_novalues(&target_rows, -3, 3, 4);
  } else if (is(name, "ccsm_free_null")) {
    vrs_ccsm_free(NULL);
  } else if (is(name, "ccsm_elmidx_col_beyond")) {
    vrs_ccsm A = small_ccs(0);
    vrs_ccsm_elmidx(&A, 0, 3);
  } else if (is(name, "crsm_elmidx_row_negative")) {
    vrs_crsm A = small_crs();
    vrs_crsm_elmidx(&A, -1, 0);
  } else if (is(name, "ccsm_elmidx_released")) {
    /* target is still the released record from the top of this function. */
    vrs_ccsm_elmidx(&target, 0, 0);
  } else if (is(name, "ccsm_col_elmidxs_col_beyond")) {
    vrs_ccsm A = small_ccs(0);
    /* Column 3 is beyond columns 0 to 2; out serves as both output arrays. */
    vrs_ccsm_col_elmidxs(&A, 3, out, out);
  } else if (is(name, "ccsm_row_elmidxs_null_arrays")) {
    vrs_ccsm A = small_ccs(0);
    vrs_ccsm_row_elmidxs(&A, 0, NULL, NULL);
  } else if (is(name, "ccsm_col_maxnelms_released")) {
    return Rf_ScalarInteger(vrs_ccsm_col_maxnelms(&target));
  } else if (is(name, "ccsm_col_sort_no_values")) {
    vrs_ccsm A = small_ccs(1);
    vrs_ccsm_col_sort(&A);
  } else if (is(name, "ccsm_col_sort_row_beyond")) {
    vrs_ccsm A = small_ccs(0);
    /* Row 30 lies beyond the three rows. */
    A.rowidx[1] = 30;
    vrs_ccsm_col_sort(&A);
  } else if (is(name, "crsm_row_sort_duplicate")) {
    vrs_crsm A = small_crs();
    /* Row 0's column indices become 0 and 0, a duplicate. */
    A.colidx[1] = 0;
    vrs_crsm_row_sort(&A);
  } else if (is(name, "ccsm_drop_cols_beyond")) {
    vrs_ccsm A = small_ccs(0);
    /* 4 exceeds the three columns. */
    vrs_ccsm_drop_cols(&A, 4);
  } else if (is(name, "ccsm_drop_cols_negative")) {
    vrs_ccsm A = small_ccs(0);
    vrs_ccsm_drop_cols(&A, -1);
  } else if (is(name, "ccsm_restore_cols_negative")) {
    vrs_ccsm A = small_ccs(0);
    vrs_ccsm_restore_cols(&A, -2, 0);

    /* conversions */
  } else if (is(name, "ccsm2crsm_row_beyond")) {
    vrs_ccsm A = small_ccs(0);
    /* Row index 3 equals the row count. */
    A.rowidx[2] = 3;
    vrs_ccsm2crsm(&A, &target_rows);
  } else if (is(name, "ccsm2crsm_start_past_nnz")) {
    vrs_ccsm A = small_ccs(0);
    /* The closing start 9 lies past the 4 entries. */
    A.colptr[3] = 9;
    vrs_ccsm2crsm(&A, &target_rows);
  } else if (is(name, "ccsm2crsm_starts_fall")) {
    vrs_ccsm A = small_ccs(0);
    /* The starts become {0, 4, 3, 4}, falling from 4 to 3. */
    A.colptr[1] = 4;
    vrs_ccsm2crsm(&A, &target_rows);
  } else if (is(name, "crsm2ccsm_null_target")) {
    vrs_crsm A = small_crs();
    vrs_crsm2ccsm(&A, NULL);
  } else if (is(name, "crsm2ccsm_small_target")) {
    vrs_crsm A = small_crs();
    /* Room for 1 entry while the source has 4. */
    vrs_ccsm_alloc(&target, 3, 3, 1);
    vrs_crsm2ccsm(&A, &target);

    /* Jacobian check */
  } else if (is(name, "chkjacccs_null_func")) {
    vorsel_chkjacccs(NULL, ct_fjac_ccs, p, 2, 2, 3, &sound, err);
  } else if (is(name, "chkjacccs_null_fjac")) {
    vorsel_chkjacccs(ct_func, NULL, p, 2, 2, 3, &sound, err);
  } else if (is(name, "chkjacccs_null_err")) {
    vorsel_chkjacccs(ct_func, ct_fjac_ccs, p, 2, 2, 3, &sound, NULL);
  } else if (is(name, "chkjaccrs_null_p")) {
    vorsel_chkjaccrs(ct_func, ct_fjac_crs, NULL, 2, 2, 3, &sound, err);
  } else if (is(name, "chkjacccs_negative_nnz")) {
    vorsel_chkjacccs(ct_func, ct_fjac_ccs, p, 2, 2, -3, &sound, err);
  } else if (is(name, "chkjacccs_row_beyond")) {
    vorsel_chkjacccs(ct_func, ct_fjac_ccs, p, 2, 2, 3, &bad_row, err);
  } else if (is(name, "chkjacccs_start_past_nnz")) {
    vorsel_chkjacccs(ct_func, ct_fjac_ccs, p, 2, 2, 3, &past_nnz, err);
  } else if (is(name, "chkjaccrs_col_beyond")) {
    vorsel_chkjaccrs(ct_func, ct_fjac_crs, p, 2, 2, 3, &bad_row, err);
  } else if (is(name, "chkjac_core_null_jac")) {
    vorsel_chkjac_core(ct_func, NULL, p, 2, 2, NULL, err);
  } else if (is(name, "chkjac_core_wrong_shape")) {
    /* A 3 x 3 record for a problem of 2 measurements and 2 parameters. */
    vrs_ccsm A = small_ccs(0);
    vorsel_chkjac_core(ct_func, &A, p, 2, 2, NULL, err);
  } else if (is(name, "chkjac_core_no_values")) {
    vrs_ccsm A = small_ccs(1);
    /* Reshapes the record into the 2 x 2 pattern of ct_fjac_ccs (starts {0, 2, 3}, rows 0, 1, 1)
       but leaves it without values. */
    A.nr = A.nc = 2;
    A.colptr[2] = 3;
    A.rowidx[0] = 0;
    A.rowidx[1] = 1;
    A.rowidx[2] = 1;
    vorsel_chkjac_core(ct_func, &A, p, 2, 2, NULL, err);
  } else if (is(name, "chkjacccs_sound")) {
    vorsel_chkjacccs(ct_func, ct_fjac_ccs, p, 2, 2, 3, &sound, err);
    /* The two verdicts, one per measurement; memcpy allocates nothing, so the unprotected vector
       survives until it is returned. */
    SEXP verdicts = Rf_allocVector(REALSXP, 2);
    memcpy(REAL(verdicts), err, sizeof err);
    return verdicts;

    /* pattern plots */
  } else if (is(name, "ccsm2eps_null_record")) {
    vrs_ccsm2eps(NULL, NULL, NULL, 0, fname);
  } else if (is(name, "ccsm2eps_null_fname")) {
    vrs_ccsm A = small_ccs(1);
    vrs_ccsm2eps(&A, NULL, NULL, 0, NULL);
  } else if (is(name, "ccsm2eps_start_past_nnz")) {
    vrs_ccsm A = small_ccs(1);
    /* Starts {0, 2, 40, 40} run past the 4 entries. */
    A.colptr[2] = 40;
    A.colptr[3] = 40;
    vrs_ccsm2eps(&A, NULL, NULL, 0, fname);
  } else if (is(name, "crsm2eps_block_outside")) {
    vrs_crsm A = small_crs();
    /* Two blocks of four ints and three colour values each; the second block's 3 and 7 exceed the
       3 x 3 matrix. */
    const int blocks[] = {0, 0, 2, 2, 1, 1, 3, 7};
    const double colours[] = {1, 0, 0, 0, 0, 1};
    vrs_crsm2eps(&A, blocks, colours, 2, fname);
  } else if (is(name, "ccsm2eps_null_colours")) {
    vrs_ccsm A = small_ccs(1);
    const int blocks[] = {0, 0, 2, 2};
    /* One block is given but no colours for it. */
    vrs_ccsm2eps(&A, blocks, NULL, 1, fname);
  } else if (is(name, "ccsm2eps_full_disk")) {
    vrs_ccsm A = small_ccs(1);
    /* Writes to /dev/full fail for lack of space, exercising the write-error path. */
    vrs_ccsm2eps(&A, NULL, NULL, 0, "/dev/full");
  } else if (is(name, "crcsm2eps_full_disk")) {
    vrs_crsm A = small_crs();
    vrs_crcsm2eps(1, &A, NULL, NULL, 0, "/dev/full");
  } else if (is(name, "ccsm2eps_missing_folder")) {
    vrs_ccsm A = small_ccs(1);
    vrs_ccsm2eps(&A, NULL, NULL, 0, fname);

    /* allocation and the dgCMatrix copy */
  } else if (is(name, "emalloc_null_file")) {
    vrs_emalloc(NULL, 1, 16);
  } else if (is(name, "dgCMatrix_null_record")) {
    vorsel_dgCMatrix_to_vrs_ccsm(R_NilValue, NULL);
  } else {
    /* An unknown name is itself an R error, so the caller has to tell it apart from a refusal by
       its message. */
    Rf_error("no case %s", name);
  }
  /* Reached only by cases whose call returned without an error and without a value of its own. */
  return Rf_ScalarLogical(TRUE);
}
