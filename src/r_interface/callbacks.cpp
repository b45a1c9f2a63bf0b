#include "r_interface/r_interface.h"

int vorsel_dgCMatrix_to_vrs_ccsm(SEXP, vrs_ccsm *) { return 1; }
