#include <string.h>

#include "vorsel.h"

/* Converts obj into a record of dims = (nr, nc, nnz) whose arrays live in
 * R's transient memory; returns the status, the record's sizes after the
 * call and its arrays. */
SEXP rif_convert(SEXP obj, SEXP dims) {
  const int *d = INTEGER(dims);
  vrs_ccsm rec;
  rec.nr = d[0];
  rec.nc = d[1];
  rec.nnz = d[2];
  rec.val = (double *)R_alloc((size_t)rec.nnz, sizeof(double));
  rec.rowidx = (int *)R_alloc((size_t)rec.nnz, sizeof(int));
  rec.colptr = (int *)R_alloc((size_t)rec.nc + 1, sizeof(int));
  int status = vorsel_dgCMatrix_to_vrs_ccsm(obj, &rec);

  const char *names[] = {"status", "dims", "colptr", "rowidx", "val", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
  SEXP sizes = Rf_allocVector(INTSXP, 3);
  SET_VECTOR_ELT(out, 1, sizes);
  INTEGER(sizes)[0] = rec.nr;
  INTEGER(sizes)[1] = rec.nc;
  INTEGER(sizes)[2] = rec.nnz;
  if (status == 0) {
    SEXP colptr = Rf_allocVector(INTSXP, rec.nc + 1);
    SET_VECTOR_ELT(out, 2, colptr);
    memcpy(INTEGER(colptr), rec.colptr, sizeof(int) * ((size_t)rec.nc + 1));
    SEXP rowidx = Rf_allocVector(INTSXP, rec.nnz);
    SET_VECTOR_ELT(out, 3, rowidx);
    if (rec.nnz > 0) memcpy(INTEGER(rowidx), rec.rowidx, sizeof(int) * (size_t)rec.nnz);
    SEXP val = Rf_allocVector(REALSXP, rec.nnz);
    SET_VECTOR_ELT(out, 4, val);
    if (rec.nnz > 0) memcpy(REAL(val), rec.val, sizeof(double) * (size_t)rec.nnz);
  }
  UNPROTECT(1);
  return out;
}
