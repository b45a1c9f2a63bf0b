// .Call routine that adds values to stored entries of one dgCMatrix column.
//
// It writes straight into the data of the matrix's x slot: R code that
// accumulates into a fixed pattern many times must not pay for a copy of
// the matrix at every call, so every variable bound to the object sees the
// change. Plain C-style R API code; every failure is an Rf_error.
#include <cstring>

#include "r_interface/r_interface.h"

namespace {

bool has_class_entry(SEXP obj, const char *name) {
  SEXP klass = Rf_getAttrib(obj, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP) return false;
  for (R_xlen_t k = 0; k < XLENGTH(klass); k++)
    if (std::strcmp(CHAR(STRING_ELT(klass, k)), name) == 0) return true;
  return false;
}

// The slots of the dgCMatrix being updated. They are reachable from the
// matrix, an argument of the call, and nothing allocates while they are
// used: they need no protection.
struct column_store {
  int nrow, ncol;
  R_xlen_t nstored;
  const int *colstart, *stored_row;
  double *stored_value;
};

column_store check_matrix(SEXP x) {
  if (!Rf_isS4(x)) Rf_error("x is not an S4 object");
  if (!has_class_entry(x, "dgCMatrix")) Rf_error("x is not a dgCMatrix object");
  const char *missing = missing_dgCMatrix_slot(x);
  if (missing != nullptr) Rf_error("x does not have %s slot", missing);

  SEXP dim = R_do_slot(x, Rf_install("Dim"));
  if (!Rf_isInteger(dim) || XLENGTH(dim) != 2) Rf_error("Dim slot of x is not integer vector of length 2");
  const int nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
  SEXP islot = R_do_slot(x, Rf_install("i"));
  if (!Rf_isInteger(islot)) Rf_error("i slot of x is not integer vector");
  SEXP pslot = R_do_slot(x, Rf_install("p"));
  // A negative ncol admits no p slot at all; without the test, ncol = -1
  // would let an empty p slot through to the reads below.
  if (!Rf_isInteger(pslot) || ncol < 0 || XLENGTH(pslot) != (R_xlen_t)ncol + 1)
    Rf_error("p slot of x is not integer vector of length ncol(x)+1");
  SEXP xslot = R_do_slot(x, Rf_install("x"));
  if (!Rf_isReal(xslot)) Rf_error("x slot of x is not numeric");
  const R_xlen_t nstored = XLENGTH(xslot);
  if (XLENGTH(islot) != nstored) Rf_error("i and x slots have different lengths");
  const int *colstart = INTEGER(pslot);
  if (colstart[ncol] != nstored) Rf_error("last entry of p does not match length of x slot");
  return {nrow, ncol, nstored, colstart, INTEGER(islot), REAL(xslot)};
}

// The optional checks of validate = TRUE: rows in range and increasing,
// values not NA, column starts nondecreasing.
void check_contents(const column_store &m, const int *rows, const double *addend, R_xlen_t nrows_given) {
  for (R_xlen_t s = 0; s < nrows_given; s++) {
    if (rows[s] == NA_INTEGER) Rf_error("i contains NA");
    if (rows[s] < 1 || rows[s] > m.nrow) Rf_error("i contains out-of-range row index");
    if (s > 0 && rows[s] <= rows[s - 1]) Rf_error("i must be strictly increasing");
  }
  for (R_xlen_t s = 0; s < nrows_given; s++)
    if (ISNAN(addend[s])) Rf_error("value contains NA or NaN");
  if (first_decreasing_start(m.colstart, m.ncol) >= 0) Rf_error("p slot is not nondecreasing");
}

// Two forward merges of the rows of i with the column's sorted rows: the
// first only finds that every row is stored, so that an absent row stops
// the call before anything is added and the caller's matrix is never left
// half updated; the second adds. The position stays on a match, so a
// repeated row adds to the same entry again.
void add_to_column(const column_store &m, int col, const int *rows, const double *addend, R_xlen_t nrows_given) {
  const R_xlen_t start = m.colstart[col - 1], end = m.colstart[col];
  if (start < 0 || end < 0 || start > m.nstored || end > m.nstored)
    Rf_error("column bounds in p slot of x outside sparse data");
  for (int adding = 0; adding <= 1; adding++) {
    R_xlen_t k = start;
    for (R_xlen_t s = 0; s < nrows_given; s++) {
      // 64-bit, since an unvalidated NA row minus 1 would overflow an int
      const R_xlen_t wanted = (R_xlen_t)rows[s] - 1;
      while (k < end && m.stored_row[k] < wanted) k++;
      if (k >= end || m.stored_row[k] > wanted) Rf_error("nonzero not present at x[%i,%i]", rows[s], col);
      if (adding) m.stored_value[k] += addend[s];
    }
  }
}

}  // namespace

// x[i, j] += value over rows i (1-based, increasing) stored in column j;
// returns x itself.
SEXP add_assign_col_inplace(SEXP x, SEXP i, SEXP j, SEXP value, SEXP validate) {
  const column_store m = check_matrix(x);
  if (!Rf_isInteger(i) || XLENGTH(i) > m.nrow)
    Rf_error("i is not an integer vector of length less than or equal to dim(x)[1]");
  const int col = Rf_isInteger(j) && XLENGTH(j) == 1 ? INTEGER(j)[0] : NA_INTEGER;
  if (col < 1 || col > m.ncol) Rf_error("j is not an integer vector of length 1 referencing a valid column");
  const R_xlen_t nrows_given = XLENGTH(i);
  if (!Rf_isReal(value) || XLENGTH(value) != nrows_given)
    Rf_error("value is not a numeric vector of length length(i)");
  if (!Rf_isLogical(validate) || XLENGTH(validate) != 1) Rf_error("validate is not a logical scalar");
  const int validating = Rf_asLogical(validate);
  if (validating == NA_LOGICAL) Rf_error("validate is NA");

  if (validating) check_contents(m, INTEGER(i), REAL(value), nrows_given);
  add_to_column(m, col, INTEGER(i), REAL(value), nrows_given);
  return x;
}
