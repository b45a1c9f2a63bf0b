#include "r_interface/r_interface.h"

SEXP vorsel(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  Rf_error("not yet built");
}
