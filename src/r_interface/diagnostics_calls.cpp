// The .Call routines of check_jacobian() and write_pattern_eps(). The R
// front ends validate and convert the user's arguments (index ranges and
// blocks included); the tests here cover only the types and the lengths of
// the vectors handed over.
#include "diagnostics/vrs_diagnostics.h"
#include "r_interface/r_interface.h"

namespace {

bool is_count(SEXP x) { return Rf_isInteger(x) && Rf_length(x) == 1 && INTEGER(x)[0] >= 0; }

// start[0..nmajor] rises from 0 and every index of the start[nmajor]
// entries lies in [0, nminor); the plot takes them in any order.
bool is_pattern(const int *start, const int *index, int nmajor, int nminor) {
  return start[0] == 0 && first_decreasing_start(start, nmajor) < 0 &&
         first_bad_major(start, index, nmajor, nminor, false) < 0;
}

// Every block (first row, first column, end row, end column) is a range
// within the nr x nc matrix; the plot walks the columns or rows it names.
bool blocks_inside(const int *blocks, int nblocks, int nr, int nc) {
  for (int b = 0; b < nblocks; ++b) {
    const int *block = blocks + 4 * b;
    if (block[0] < 0 || block[0] > block[2] || block[2] > nr) return false;
    if (block[1] < 0 || block[1] > block[3] || block[3] > nc) return false;
  }
  return true;
}

}  // namespace

// One verdict per measurement for the Jacobian that jac(par) returns, a
// dgCMatrix with nobs rows, length(par) columns and nnz stored entries.
SEXP check_jacobian_call(SEXP fn, SEXP jac, SEXP par, SEXP nobs, SEXP nnz, SEXP rho) {
  return vrs::boundary([&] {
    if (!Rf_isFunction(fn)) vrs::error("fn is not a function");
    if (!Rf_isFunction(jac)) vrs::error("jac is not a function");
    if (!Rf_isReal(par)) vrs::error("par is not a numeric vector");
    if (!is_count(nobs)) vrs::error("nobs is not a count");
    if (!is_count(nnz)) vrs::error("nnz is not a count");
    if (!Rf_isEnvironment(rho)) vrs::error("rho is not an environment");
    int n = INTEGER(nobs)[0];
    SEXP verdicts = R_NilValue;
    vrs::unwind_protect([&] { verdicts = Rf_protect(Rf_allocVector(REALSXP, n)); });
    vorsel_callback_data data = {fn, jac, Rf_getAttrib(par, R_NamesSymbol), rho};
    vrs::chkjacccs(vorsel_func, vorsel_fjac, REAL(par), Rf_length(par), n, INTEGER(nnz)[0], &data,
                   REAL(verdicts));
    Rf_unprotect(1);
    return verdicts;
  });
}

// Plots the pattern given by dim (rows, columns), the compressed starts and
// the indices of the other dimension: a dgCMatrix's p and i (crs FALSE) or
// a dgRMatrix's p and j (crs TRUE). blocks holds 4 zero-based ints per
// block (first row, first column, end row, end column; ends exclusive),
// colours 3 components per block. The R front end checks the blocks with
// messages for the user; the tests here guard the memory the plot reads.
SEXP write_pattern_eps_call(SEXP dim, SEXP index, SEXP start, SEXP crs, SEXP blocks, SEXP colours, SEXP file) {
  return vrs::boundary([&] {
    if (!Rf_isInteger(dim) || Rf_length(dim) != 2 || INTEGER(dim)[0] < 0 || INTEGER(dim)[1] < 0)
      vrs::error("dim is not two counts");
    if (!Rf_isLogical(crs) || Rf_length(crs) != 1 || LOGICAL(crs)[0] == NA_LOGICAL)
      vrs::error("crs is not TRUE or FALSE");
    int nr = INTEGER(dim)[0];
    int nc = INTEGER(dim)[1];
    bool by_rows = LOGICAL(crs)[0];
    int nmajor = by_rows ? nr : nc;
    if (!Rf_isInteger(start) || XLENGTH(start) != static_cast<R_xlen_t>(nmajor) + 1)
      vrs::error("start does not match dim");
    int nnz = INTEGER(start)[nmajor];
    if (!Rf_isInteger(index) || Rf_length(index) < nnz) vrs::error("index is shorter than start says");
    // Slots of a Matrix object can be overwritten without any check; the
    // plot walks start and index, so they must describe a pattern inside
    // the matrix whoever calls.
    if (!is_pattern(INTEGER(start), INTEGER(index), nmajor, by_rows ? nc : nr))
      vrs::error("start and index are not a compressed pattern of a %d x %d matrix", nr, nc);
    if (!Rf_isInteger(blocks) || Rf_length(blocks) % 4 != 0) vrs::error("blocks is not 4 ints per block");
    int nblocks = Rf_length(blocks) / 4;
    if (!blocks_inside(INTEGER(blocks), nblocks, nr, nc)) vrs::error("blocks are not ranges inside dim");
    if (!Rf_isReal(colours) || Rf_length(colours) != 3 * nblocks) vrs::error("colours is not 3 per block");
    if (!Rf_isString(file) || Rf_length(file) != 1 || STRING_ELT(file, 0) == NA_STRING)
      vrs::error("file is not a file name");

    const char *fname = nullptr;
    vrs::unwind_protect([&] { fname = R_ExpandFileName(Rf_translateChar(STRING_ELT(file, 0))); });
    const int *block_data = nblocks > 0 ? INTEGER(blocks) : nullptr;
    if (by_rows) {
      vrs_crsm A = {nr, nc, nnz, nullptr, INTEGER(index), INTEGER(start)};
      vrs::crsm2eps(&A, block_data, REAL(colours), nblocks, fname);
    } else {
      vrs_ccsm A = {nr, nc, nnz, nullptr, INTEGER(index), INTEGER(start)};
      vrs::ccsm2eps(&A, block_data, REAL(colours), nblocks, fname);
    }
    return R_NilValue;
  });
}
