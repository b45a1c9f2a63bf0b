#include "r_interface/r_interface.h"

SEXP add_assign_col_inplace(SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("not yet built"); }
