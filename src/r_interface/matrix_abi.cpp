// The Matrix binary interface vorsel was compiled against, for the check
// that the package makes when it is loaded (R/load.R): CHOLMOD's records
// are kept by value here, so a Matrix of another interface would write
// past them.
#include "cholmod/vrs_cholmod.h"
#include "r_interface/r_interface.h"

SEXP vorsel_matrix_abi() { return Rf_ScalarInteger(vrs_built_matrix_abi()); }
