// Normal-equation kernels of vorsel driven through its C-callables, for
// bench/normal_equations.R. One problem record per Jacobian holds the
// copied Jacobian, the lower-triangle pattern of J^T J, its quad lists and
// the Cholesky series; R keeps it as an external pointer.
//
//   p <- .Call("ne_setup", J)              pattern and quads (dgCMatrix J)
//   .Call("ne_quad_values", p, reps)       J^T J values from the quads
//   .Call("ne_direct_values", p, reps)     J^T J values by column dot products
//   .Call("ne_lower", p)                   list(p, i, x) of J^T J
//   .Call("ne_streams", p)                 quads and words of the four streams
//   .Call("ne_solve", p, mode, mu)         (J^T J + mu I) x = J^T 1, x returned
#include <cstdlib>
#include <cstring>

#include "vorsel.h"

namespace {

struct ne_problem {
  vrs_ccsm J, JtJ;
  vrs_quads quads;
  int nquads, nwords[4];
  vrs_cholmod_state *chol;
  double *rhs, *solution;
  double setup_seconds;
};

SEXP slot(SEXP obj, const char *name) { return R_do_slot(obj, Rf_install(name)); }

ne_problem *problem_of(SEXP ptr) {
  ne_problem *pb = static_cast<ne_problem *>(R_ExternalPtrAddr(ptr));
  if (pb == nullptr) Rf_error("released problem");
  return pb;
}

void release(SEXP ptr) {
  ne_problem *pb = static_cast<ne_problem *>(R_ExternalPtrAddr(ptr));
  if (pb == nullptr) return;
  vrs_Axb_CHOLMOD(nullptr, nullptr, &pb->chol, 3, nullptr);
  vrs_ccsm_free(&pb->J);
  vrs_ccsm_free(&pb->JtJ);
  std::free(pb->quads.first);
  std::free(pb->quads.second);
  std::free(pb->quads.third);
  std::free(pb->quads.fourth);
  std::free(pb->rhs);
  std::free(pb->solution);
  std::free(pb);
  R_ClearExternalPtr(ptr);
}

}  // namespace

extern "C" {

SEXP ne_setup(SEXP M) {
  ne_problem *pb = static_cast<ne_problem *>(std::calloc(1, sizeof(ne_problem)));
  SEXP ptr = PROTECT(R_MakeExternalPtr(pb, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, release, TRUE);
  pb->JtJ = vrs_ccsm{-1, -1, -1, nullptr, nullptr, nullptr};
  const int *dim = INTEGER(slot(M, "Dim"));
  const int nnz = LENGTH(slot(M, "i"));
  vrs_ccsm_alloc(&pb->J, dim[0], dim[1], nnz);
  std::memcpy(pb->J.rowidx, INTEGER(slot(M, "i")), sizeof(int) * nnz);
  std::memcpy(pb->J.val, REAL(slot(M, "x")), sizeof(double) * nnz);
  std::memcpy(pb->J.colptr, INTEGER(slot(M, "p")), sizeof(int) * (dim[1] + 1));
  const double start = vrs_gettime();
  vrs_setup_AtA_ccsA(&pb->J, &pb->JtJ, 1);
  pb->nquads = vrs_get_AtA_ccsA_quads(&pb->J, &pb->JtJ, 1, &pb->quads, pb->nwords);
  pb->setup_seconds = vrs_gettime() - start;
  pb->rhs = static_cast<double *>(std::malloc(sizeof(double) * dim[1]));
  pb->solution = static_cast<double *>(std::malloc(sizeof(double) * dim[1]));
  double *ones = reinterpret_cast<double *>(R_alloc(dim[0], sizeof(double)));
  for (int i = 0; i < dim[0]; ++i) ones[i] = 1.0;
  vrs_calc_Atx_ccsA(&pb->J, ones, pb->rhs);
  vrs_calc_AtA_ccsA_quads(&pb->J, &pb->JtJ, 1, &pb->quads, pb->nquads);
  UNPROTECT(1);
  return ptr;
}

SEXP ne_quad_values(SEXP ptr, SEXP reps) {
  ne_problem *pb = problem_of(ptr);
  for (int r = 0; r < Rf_asInteger(reps); ++r) {
    vrs_calc_AtA_ccsA_quads(&pb->J, &pb->JtJ, 1, &pb->quads, pb->nquads);
  }
  return R_NilValue;
}

SEXP ne_direct_values(SEXP ptr, SEXP reps) {
  ne_problem *pb = problem_of(ptr);
  for (int r = 0; r < Rf_asInteger(reps); ++r) vrs_calc_AtA_ccsA(&pb->J, &pb->JtJ, 1);
  return R_NilValue;
}

SEXP ne_lower(SEXP ptr) {
  ne_problem *pb = problem_of(ptr);
  const int d = pb->JtJ.nc, nnz = pb->JtJ.colptr[d];
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, d + 1));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, nnz));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, nnz));
  std::memcpy(INTEGER(VECTOR_ELT(out, 0)), pb->JtJ.colptr, sizeof(int) * (d + 1));
  std::memcpy(INTEGER(VECTOR_ELT(out, 1)), pb->JtJ.rowidx, sizeof(int) * nnz);
  std::memcpy(REAL(VECTOR_ELT(out, 2)), pb->JtJ.val, sizeof(double) * nnz);
  UNPROTECT(1);
  return out;
}

SEXP ne_streams(SEXP ptr) {
  ne_problem *pb = problem_of(ptr);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 6));
  REAL(out)[0] = pb->nquads;
  for (int s = 0; s < 4; ++s) REAL(out)[1 + s] = pb->nwords[s];
  REAL(out)[5] = pb->setup_seconds;
  UNPROTECT(1);
  return out;
}

// Adds mu to the diagonal (the first entry of each non-empty column of the
// lower triangle) and solves; mode 1 analyses, mode 2 reuses the analysis.
SEXP ne_solve(SEXP ptr, SEXP mode, SEXP mu) {
  ne_problem *pb = problem_of(ptr);
  const int d = pb->JtJ.nc;
  for (int c = 0; c < d; ++c) {
    if (pb->JtJ.colptr[c] < pb->JtJ.colptr[c + 1]) pb->JtJ.val[pb->JtJ.colptr[c]] += Rf_asReal(mu);
  }
  const int solved = vrs_Axb_CHOLMOD(&pb->JtJ, pb->rhs, &pb->chol, Rf_asInteger(mode), pb->solution);
  if (!solved) Rf_error("factorization failed");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, d));
  std::memcpy(REAL(out), pb->solution, sizeof(double) * d);
  UNPROTECT(1);
  return out;
}

}  // extern "C"
