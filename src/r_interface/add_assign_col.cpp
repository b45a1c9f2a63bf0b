// .Call routine that adds values to stored entries of one dgCMatrix column.
//
// It writes straight into the data of the matrix's x slot: R code that
// accumulates into a fixed pattern many times must not pay for a copy of
// the matrix at every call, so every variable bound to the object sees the
// change. Plain C-style R API code; every failure is an Rf_error.
#include <cstring>

#include "r_interface/r_interface.h"

static bool has_class_entry(SEXP obj, const char *name) {
  SEXP klass = Rf_getAttrib(obj, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP) return false;
  for (R_xlen_t k = 0; k < XLENGTH(klass); k++)
    if (std::strcmp(CHAR(STRING_ELT(klass, k)), name) == 0) return true;
  return false;
}

// x[i, j] += value over rows i (1-based, increasing) stored in column j;
// returns x itself.
SEXP add_assign_col_inplace(SEXP x, SEXP i, SEXP j, SEXP value, SEXP validate) {
  if (!Rf_isS4(x)) Rf_error("x is not an S4 object");
  if (!has_class_entry(x, "dgCMatrix")) Rf_error("x is not a dgCMatrix object");
  SEXP dim_sym = Rf_install("Dim"), i_sym = Rf_install("i");
  SEXP p_sym = Rf_install("p"), x_sym = Rf_install("x");
  if (!R_has_slot(x, dim_sym)) Rf_error("x does not have Dim slot");
  if (!R_has_slot(x, i_sym)) Rf_error("x does not have i slot");
  if (!R_has_slot(x, p_sym)) Rf_error("x does not have p slot");
  if (!R_has_slot(x, x_sym)) Rf_error("x does not have x slot");

  // Slots of x are reachable from x, an argument of this call, and nothing
  // below allocates: they need no protection.
  SEXP dim = R_do_slot(x, dim_sym);
  if (!Rf_isInteger(dim) || XLENGTH(dim) != 2)
    Rf_error("Dim slot of x is not integer vector of length 2");
  const int nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
  SEXP islot = R_do_slot(x, i_sym);
  if (!Rf_isInteger(islot)) Rf_error("i slot of x is not integer vector");
  SEXP pslot = R_do_slot(x, p_sym);
  // A negative ncol admits no p slot at all; without the test, ncol = -1
  // would let an empty p slot through to the reads below.
  if (!Rf_isInteger(pslot) || ncol < 0 || XLENGTH(pslot) != (R_xlen_t)ncol + 1)
    Rf_error("p slot of x is not integer vector of length ncol(x)+1");
  SEXP xslot = R_do_slot(x, x_sym);
  if (!Rf_isReal(xslot)) Rf_error("x slot of x is not numeric");
  const R_xlen_t nstored = XLENGTH(xslot);
  if (XLENGTH(islot) != nstored) Rf_error("i and x slots have different lengths");
  const int *colstart = INTEGER(pslot);
  if (colstart[ncol] != nstored) Rf_error("last entry of p does not match length of x slot");

  if (!Rf_isInteger(i) || XLENGTH(i) > nrow)
    Rf_error("i is not an integer vector of length less than or equal to dim(x)[1]");
  const int col = Rf_isInteger(j) && XLENGTH(j) == 1 ? INTEGER(j)[0] : NA_INTEGER;
  if (col < 1 || col > ncol)
    Rf_error("j is not an integer vector of length 1 referencing a valid column");
  const R_xlen_t nrows_given = XLENGTH(i);
  if (!Rf_isReal(value) || XLENGTH(value) != nrows_given)
    Rf_error("value is not a numeric vector of length length(i)");
  if (!Rf_isLogical(validate) || XLENGTH(validate) != 1) Rf_error("validate is not a logical scalar");
  const int check_contents = Rf_asLogical(validate);
  if (check_contents == NA_LOGICAL) Rf_error("validate is NA");

  const int *rows = INTEGER(i);
  const double *addend = REAL(value);
  if (check_contents) {
    for (R_xlen_t s = 0; s < nrows_given; s++) {
      if (rows[s] == NA_INTEGER) Rf_error("i contains NA");
      if (rows[s] < 1 || rows[s] > nrow) Rf_error("i contains out-of-range row index");
      if (s > 0 && rows[s] <= rows[s - 1]) Rf_error("i must be strictly increasing");
    }
    for (R_xlen_t s = 0; s < nrows_given; s++)
      if (ISNAN(addend[s])) Rf_error("value contains NA or NaN");
    for (int k = 1; k <= ncol; k++)
      if (colstart[k] < colstart[k - 1]) Rf_error("p slot is not nondecreasing");
  }

  const R_xlen_t start = colstart[col - 1], end = colstart[col];
  if (start < 0 || end < 0 || start > nstored || end > nstored)
    Rf_error("column bounds in p slot of x outside sparse data");

  // Two forward merges of the rows of i with the column's sorted rows: the
  // first only finds that every row is stored, so that an absent row stops
  // the call before anything is added and the caller's matrix is never left
  // half updated; the second adds. The position stays on a match, so a
  // repeated row adds to the same entry again.
  const int *stored_row = INTEGER(islot);
  double *stored_value = REAL(xslot);
  for (int adding = 0; adding <= 1; adding++) {
    R_xlen_t k = start;
    for (R_xlen_t s = 0; s < nrows_given; s++) {
      // 64-bit, since an unvalidated NA row minus 1 would overflow an int
      const R_xlen_t wanted = (R_xlen_t)rows[s] - 1;
      while (k < end && stored_row[k] < wanted) k++;
      if (k >= end || stored_row[k] > wanted) Rf_error("nonzero not present at x[%i,%i]", rows[s], col);
      if (adding) stored_value[k] += addend[s];
    }
  }
  return x;
}
