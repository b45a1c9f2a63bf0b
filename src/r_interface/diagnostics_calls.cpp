// The .Call routines of check_jacobian() and write_pattern_eps(). The R
// front ends validate and convert the user's arguments (index ranges and
// blocks included); the tests here cover only the types and the lengths of
// the vectors handed over. Like the other .Call routines, plain C-style R
// API code that enters the library through a boundary.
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

// Every block is a range within the nr x nc matrix; the plot walks the
// columns or rows it names.
bool blocks_inside(const int *blocks, int nblocks, int nr, int nc) {
  for (int b = 0; b < nblocks; ++b) {
    const int *block = blocks + VRS_EPS_BLOCK_SZ * b;
    const int first_row = block[VRS_EPS_FIRST_ROW], end_row = block[VRS_EPS_END_ROW];
    const int first_col = block[VRS_EPS_FIRST_COL], end_col = block[VRS_EPS_END_COL];
    if (first_row < 0 || first_row > end_row || end_row > nr) return false;
    if (first_col < 0 || first_col > end_col || end_col > nc) return false;
  }
  return true;
}

}  // namespace

// One verdict per measurement for the Jacobian that jac(par) returns, a
// dgCMatrix with nobs rows, length(par) columns and nnz stored entries.
SEXP check_jacobian_call(SEXP fn, SEXP jac, SEXP par, SEXP nobs, SEXP nnz, SEXP rho) {
  if (!Rf_isFunction(fn)) Rf_error("fn is not a function");
  if (!Rf_isFunction(jac)) Rf_error("jac is not a function");
  if (!Rf_isReal(par)) Rf_error("par is not a numeric vector");
  if (!is_count(nobs)) Rf_error("nobs is not a count");
  if (!is_count(nnz)) Rf_error("nnz is not a count");
  if (!Rf_isEnvironment(rho)) Rf_error("rho is not an environment");
  const int n = INTEGER(nobs)[0];
  SEXP verdicts = PROTECT(Rf_allocVector(REALSXP, n));
  vorsel_callback_data data = {fn, jac, Rf_getAttrib(par, R_NamesSymbol), rho};
  vrs::boundary([&] {
    vrs::chkjacccs(vorsel_func, vorsel_fjac, REAL(par), Rf_length(par), n, INTEGER(nnz)[0], &data,
                   REAL(verdicts));
  });
  UNPROTECT(1);
  return verdicts;
}

// Plots the pattern given by dim (rows, columns), the compressed starts and
// the indices of the other dimension: a dgCMatrix's p and i (crs FALSE) or
// a dgRMatrix's p and j (crs TRUE). blocks holds 4 zero-based ints per
// block (first row, first column, end row, end column; ends exclusive),
// colours 3 components per block. The R front end checks the blocks with
// messages for the user; the tests here guard the memory the plot reads.
SEXP write_pattern_eps_call(SEXP dim, SEXP index, SEXP start, SEXP crs, SEXP blocks, SEXP colours, SEXP file) {
  if (!Rf_isInteger(dim) || Rf_length(dim) != 2 || INTEGER(dim)[0] < 0 || INTEGER(dim)[1] < 0)
    Rf_error("dim is not two counts");
  if (!Rf_isLogical(crs) || Rf_length(crs) != 1 || LOGICAL(crs)[0] == NA_LOGICAL)
    Rf_error("crs is not TRUE or FALSE");
  const int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
  const bool by_rows = LOGICAL(crs)[0];
  const int nmajor = by_rows ? nr : nc;
  if (!Rf_isInteger(start) || XLENGTH(start) != static_cast<R_xlen_t>(nmajor) + 1)
    Rf_error("start does not match dim");
  const int nnz = INTEGER(start)[nmajor];
  if (!Rf_isInteger(index) || Rf_length(index) < nnz) Rf_error("index is shorter than start says");
  // Slots of a Matrix object can be overwritten without any check; the
  // plot walks start and index, so they must describe a pattern inside
  // the matrix whoever calls.
  if (!is_pattern(INTEGER(start), INTEGER(index), nmajor, by_rows ? nc : nr))
    Rf_error("start and index are not a compressed pattern of a %d x %d matrix", nr, nc);
  if (!Rf_isInteger(blocks) || Rf_length(blocks) % VRS_EPS_BLOCK_SZ != 0) Rf_error("blocks is not 4 ints per block");
  const int nblocks = Rf_length(blocks) / VRS_EPS_BLOCK_SZ;
  if (!blocks_inside(INTEGER(blocks), nblocks, nr, nc)) Rf_error("blocks are not ranges inside dim");
  if (!Rf_isReal(colours) || Rf_length(colours) != VRS_EPS_COLOUR_SZ * nblocks) Rf_error("colours is not 3 per block");
  if (!Rf_isString(file) || Rf_length(file) != 1 || STRING_ELT(file, 0) == NA_STRING)
    Rf_error("file is not a file name");

  const char *fname = R_ExpandFileName(Rf_translateChar(STRING_ELT(file, 0)));
  const int *block_data = nblocks > 0 ? INTEGER(blocks) : nullptr;
  vrs::boundary([&] {
    if (by_rows) {
      vrs_crsm A = {nr, nc, nnz, nullptr, INTEGER(index), INTEGER(start)};
      vrs::crsm2eps(&A, block_data, REAL(colours), nblocks, fname);
    } else {
      vrs_ccsm A = {nr, nc, nnz, nullptr, INTEGER(index), INTEGER(start)};
      vrs::ccsm2eps(&A, block_data, REAL(colours), nblocks, fname);
    }
  });
  return R_NilValue;
}
