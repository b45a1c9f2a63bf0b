// Test entry points for the normal equations: the exported kernels through
// the C-callables, the Simple-9 codec compiled in from the package sources
// and the library's galloping search from its header (they have no
// C-callable). Matrices come from R as
// dgCMatrix (compressed columns) or dgRMatrix (compressed rows).
//
// Calls into the library may end in an R error, which jumps over these
// frames; so nothing here lives in an object with a destructor.
#include <cstdlib>
#include <cstring>

#include "hessian/vrs_hessian.h"
#include "vorsel.h"
#include "vrs_host.h"

// vorsel registers the kernels of the dense blocks for its tests only;
// they are not in the installed header.
#define VRS_TEST_STUB(ret, name, params, args)                                                       \
  static ret name params {                                                                           \
    static ret(*fn) params = nullptr;                                                                \
    if (fn == nullptr) fn = reinterpret_cast<ret(*) params>(R_GetCCallable("vorsel", #name));        \
    return fn args;                                                                                  \
  }
VRS_TEST_STUB(int, vrs_get_AtA_ccsA_blocks,
              (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords, vrs_dense_blocks *blocks),
              (A, AtA, shape, quads, nwords, blocks))
VRS_TEST_STUB(void, vrs_calc_AtA_ccsA_blocks,
              (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads,
               const vrs_dense_blocks *blocks),
              (A, AtA, shape, quads, nquads, blocks))
VRS_TEST_STUB(void, vrs_dense_blocks_free, (vrs_dense_blocks *blocks), (blocks))
#undef VRS_TEST_STUB

namespace {

SEXP slot(SEXP obj, const char *name) { return R_do_slot(obj, Rf_install(name)); }

void ccs_from_R(SEXP M, vrs_ccsm *A) {
  const int *dim = INTEGER(slot(M, "Dim"));
  SEXP i = slot(M, "i"), p = slot(M, "p"), x = slot(M, "x");
  const int nnz = LENGTH(i);
  vrs_ccsm_alloc(A, dim[0], dim[1], nnz);
  std::memcpy(A->rowidx, INTEGER(i), sizeof(int) * nnz);
  std::memcpy(A->val, REAL(x), sizeof(double) * nnz);
  std::memcpy(A->colptr, INTEGER(p), sizeof(int) * (dim[1] + 1));
}

void crs_from_R(SEXP M, vrs_crsm *A) {
  const int *dim = INTEGER(slot(M, "Dim"));
  SEXP j = slot(M, "j"), p = slot(M, "p"), x = slot(M, "x");
  const int nnz = LENGTH(j);
  vrs_crsm_alloc(A, dim[0], dim[1], nnz);
  std::memcpy(A->colidx, INTEGER(j), sizeof(int) * nnz);
  std::memcpy(A->val, REAL(x), sizeof(double) * nnz);
  std::memcpy(A->rowptr, INTEGER(p), sizeof(int) * (dim[0] + 1));
}

SEXP int_vector(const int *v, int n) {
  SEXP out = Rf_allocVector(INTSXP, n);
  if (n > 0) std::memcpy(INTEGER(out), v, sizeof(int) * n);
  return out;
}

SEXP real_vector(const double *v, int n) {
  SEXP out = Rf_allocVector(REALSXP, n);
  if (n > 0) std::memcpy(REAL(out), v, sizeof(double) * n);
  return out;
}

SEXP named_list(int n, const char **names) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; ++k) SET_STRING_ELT(nms, k, Rf_mkChar(names[k]));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  UNPROTECT(2);
  return out;
}

// Decodes the first n values of one stream.
SEXP decode_stream(const uint32_t *words, int n, bool nondecreasing) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  int buf[28], prev = 0, filled = 0, used = 0;
  for (int t = 0; t < n; ++t) {
    if (used == filled) {
      filled = vrs::boundary([&] {
        return nondecreasing ? uncompressS9_ndecr(*words, &prev, buf) : uncompressS9(*words, &prev, buf);
      });
      ++words;
      used = 0;
    }
    INTEGER(out)[t] = buf[used++];
  }
  UNPROTECT(1);
  return out;
}

struct problem {
  int crs, nconvars, shape, dropped;
  vrs_ccsm ccs;
  vrs_crsm crs_rec;
  vrs_ccsm AtA;
};

// Copies the matrix and sets up the pattern of AtA (columns below
// nconvars hidden in the compressed-column case).
void problem_setup(problem *pb, SEXP M, SEXP crs, SEXP nconvars, SEXP shape) {
  pb->crs = Rf_asLogical(crs);
  pb->nconvars = Rf_asInteger(nconvars);
  pb->shape = Rf_asInteger(shape);
  pb->AtA = vrs_ccsm{-1, -1, -1, nullptr, nullptr, nullptr};
  if (pb->crs) {
    crs_from_R(M, &pb->crs_rec);
    vrs_setup_AtA_crsA(&pb->crs_rec, pb->nconvars, &pb->AtA, pb->shape);
  } else {
    ccs_from_R(M, &pb->ccs);
    pb->dropped = vrs_ccsm_drop_cols(&pb->ccs, pb->nconvars);
    vrs_setup_AtA_ccsA(&pb->ccs, &pb->AtA, pb->shape);
  }
}

void problem_free(problem *pb) {
  if (pb->crs) {
    vrs_crsm_free(&pb->crs_rec);
  } else {
    vrs_ccsm_restore_cols(&pb->ccs, pb->nconvars, pb->dropped);
    vrs_ccsm_free(&pb->ccs);
  }
  vrs_ccsm_free(&pb->AtA);
}

int problem_quads(problem *pb, vrs_quads *quads, int *nwords) {
  return pb->crs ? vrs_get_AtA_crsA_quads(&pb->crs_rec, pb->nconvars, &pb->AtA, pb->shape, quads, nwords)
                 : vrs_get_AtA_ccsA_quads(&pb->ccs, &pb->AtA, pb->shape, quads, nwords);
}

void problem_quad_values(problem *pb, const vrs_quads *quads, int nquads) {
  if (pb->crs) {
    vrs_calc_AtA_crsA_quads(&pb->crs_rec, pb->nconvars, &pb->AtA, pb->shape, quads, nquads);
  } else {
    vrs_calc_AtA_ccsA_quads(&pb->ccs, &pb->AtA, pb->shape, quads, nquads);
  }
}

void free_quads(vrs_quads *q) {
  std::free(q->first);
  std::free(q->second);
  std::free(q->third);
  std::free(q->fourth);
}

SEXP call_setup(void *data) {
  void **args = static_cast<void **>(data);
  vrs_setup_AtA_ccsA(static_cast<const vrs_ccsm *>(args[0]), static_cast<vrs_ccsm *>(args[1]), 1);
  return R_NilValue;
}

SEXP return_condition(SEXP cond, void *) { return cond; }

}  // namespace

extern "C" {

// Pattern and values of AtA and the product At e, by the quads (method 0),
// the direct products (method 1) or the quads with the dense blocks of a
// compressed-column A (method 2). The values are computed twice, to show
// that a second evaluation starts afresh.
SEXP hess_products(SEXP M, SEXP crs, SEXP nconvars, SEXP shape, SEXP method, SEXP e) {
  problem pb;
  problem_setup(&pb, M, crs, nconvars, shape);
  const int d = pb.AtA.nc, used = pb.AtA.colptr[d];
  const double *x = REAL(e);
  double *atx = reinterpret_cast<double *>(R_alloc(d > 0 ? d : 1, sizeof(double)));
  double *atx_alone = reinterpret_cast<double *>(R_alloc(d > 0 ? d : 1, sizeof(double)));
  double *first_values = reinterpret_cast<double *>(R_alloc(used > 0 ? used : 1, sizeof(double)));
  int nquads = -1, nwords[4] = {-1, -1, -1, -1};
  vrs_quads quads = {nullptr, nullptr, nullptr, nullptr};
  vrs_dense_blocks blocks = {0, nullptr, nullptr};
  for (int round = 0; round < 2; ++round) {
    if (Rf_asInteger(method) == 0) {
      if (round == 0) nquads = problem_quads(&pb, &quads, nwords);
      problem_quad_values(&pb, &quads, nquads);
    } else if (Rf_asInteger(method) == 2) {
      if (round == 0) nquads = vrs_get_AtA_ccsA_blocks(&pb.ccs, &pb.AtA, pb.shape, &quads, nwords, &blocks);
      vrs_calc_AtA_ccsA_blocks(&pb.ccs, &pb.AtA, pb.shape, &quads, nquads, &blocks);
    } else if (pb.crs) {
      vrs_calc_AtAx_crsA(&pb.crs_rec, pb.nconvars, &pb.AtA, pb.shape, x, atx);
    } else {
      vrs_calc_AtA_ccsA(&pb.ccs, &pb.AtA, pb.shape);
    }
    if (round == 0 && used > 0) std::memcpy(first_values, pb.AtA.val, sizeof(double) * used);
  }
  if (pb.crs) {
    vrs_calc_Atx_crsA(&pb.crs_rec, pb.nconvars, x, atx_alone);
  } else {
    vrs_calc_Atx_ccsA(&pb.ccs, x, atx_alone);
  }
  const char *names[] = {"p", "i", "x", "first_x", "nnz", "atx", "atx_onepass", "nquads", "nwords", "blocks"};
  SEXP out = PROTECT(named_list(10, names));
  SET_VECTOR_ELT(out, 0, int_vector(pb.AtA.colptr, d + 1));
  SET_VECTOR_ELT(out, 1, int_vector(pb.AtA.rowidx, used));
  SET_VECTOR_ELT(out, 2, real_vector(pb.AtA.val, used));
  SET_VECTOR_ELT(out, 3, real_vector(first_values, used));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(pb.AtA.nnz));
  SET_VECTOR_ELT(out, 5, real_vector(atx_alone, d));
  if (Rf_asInteger(method) == 1 && pb.crs) SET_VECTOR_ELT(out, 6, real_vector(atx, d));
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(nquads));
  SET_VECTOR_ELT(out, 8, int_vector(nwords, 4));
  SET_VECTOR_ELT(out, 9, int_vector(blocks.cols, 2 * blocks.nblocks));
  vrs_dense_blocks_free(&blocks);
  free_quads(&quads);
  problem_free(&pb);
  UNPROTECT(1);
  return out;
}

// The decoded quad streams, one integer vector per component.
SEXP hess_quads(SEXP M, SEXP crs, SEXP nconvars, SEXP shape) {
  problem pb;
  problem_setup(&pb, M, crs, nconvars, shape);
  int nwords[4];
  vrs_quads quads = {nullptr, nullptr, nullptr, nullptr};
  const int n = problem_quads(&pb, &quads, nwords);
  const char *names[] = {"len", "second", "third", "fourth", "nwords"};
  SEXP out = PROTECT(named_list(5, names));
  SET_VECTOR_ELT(out, 0, decode_stream(quads.first, n, false));
  SET_VECTOR_ELT(out, 1, decode_stream(quads.second, n, false));
  SET_VECTOR_ELT(out, 2, decode_stream(quads.third, n, false));
  SET_VECTOR_ELT(out, 3, decode_stream(quads.fourth, n, !pb.crs));
  SET_VECTOR_ELT(out, 4, int_vector(nwords, 4));
  free_quads(&quads);
  problem_free(&pb);
  UNPROTECT(1);
  return out;
}

// Lower-triangle set-up into a record preallocated with `capacity`
// entries; four sentinel entries (-7) lie behind the capacity. Returns the
// error condition (or NULL), nnz, the column starts and every row slot.
SEXP hess_prealloc(SEXP M, SEXP capacity) {
  vrs_ccsm A, AtA;
  ccs_from_R(M, &A);
  const int cap = Rf_asInteger(capacity), nc = A.nc;
  vrs_ccsm_alloc(&AtA, nc, nc, cap + 4);
  for (int k = cap; k < cap + 4; ++k) AtA.rowidx[k] = -7;
  AtA.nnz = cap;
  void *args[] = {&A, &AtA};
  SEXP cond = PROTECT(R_tryCatchError(call_setup, args, return_condition, nullptr));
  const char *names[] = {"condition", "nnz", "p", "slots"};
  SEXP out = PROTECT(named_list(4, names));
  SET_VECTOR_ELT(out, 0, cond);
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(AtA.nnz));
  SET_VECTOR_ELT(out, 2, int_vector(AtA.colptr, nc + 1));
  SET_VECTOR_ELT(out, 3, int_vector(AtA.rowidx, cap + 4));
  vrs_ccsm_free(&A);
  vrs_ccsm_free(&AtA);
  UNPROTECT(2);
  return out;
}

// A value computation or quad build handed a released AtA record. The
// error leaves this frame at once, so A only points into M's slots.
SEXP hess_unallocated(SEXP M, SEXP which) {
  const int *dim = INTEGER(slot(M, "Dim"));
  vrs_ccsm A = {dim[0], dim[1], LENGTH(slot(M, "i")), REAL(slot(M, "x")), INTEGER(slot(M, "i")),
                INTEGER(slot(M, "p"))};
  vrs_ccsm AtA = {-1, -1, -1, nullptr, nullptr, nullptr};
  int nwords[4];
  vrs_quads quads = {nullptr, nullptr, nullptr, nullptr};
  if (Rf_asInteger(which) == 0) {
    vrs_calc_AtA_ccsA(&A, &AtA, 1);
  } else {
    vrs_get_AtA_ccsA_quads(&A, &AtA, 1, &quads, nwords);
  }
  return R_NilValue;
}

// One coder state through a series of calls (value, flush): the words
// written, each call's result and the final previous value.
SEXP s9_code(SEXP values, SEXP flushes, SEXP nondecreasing) {
  const int n = LENGTH(values);
  const bool ndecr = Rf_asLogical(nondecreasing);
  uint32_t *words = reinterpret_cast<uint32_t *>(R_alloc(static_cast<size_t>(n) * 28 + 28, sizeof(uint32_t)));
  SEXP results = PROTECT(Rf_allocVector(INTSXP, n));
  int ring[31] = {0}, prev = 0, count = 0;
  for (int t = 0; t < n; ++t) {
    const uint32_t value = static_cast<uint32_t>(static_cast<int64_t>(REAL(values)[t]));
    const int flush = INTEGER(flushes)[t];
    const int written = vrs::boundary([&] {
      return ndecr ? compressS9_ndecr(value, &prev, ring, flush, words + count)
                   : compressS9(value, &prev, ring, flush, words + count);
    });
    INTEGER(results)[t] = written;
    count += written;
  }
  const char *names[] = {"words", "results", "prev"};
  SEXP out = PROTECT(named_list(3, names));
  SEXP w = Rf_allocVector(REALSXP, count);
  SET_VECTOR_ELT(out, 0, w);
  for (int t = 0; t < count; ++t) REAL(w)[t] = words[t];
  SET_VECTOR_ELT(out, 1, results);
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(prev));
  UNPROTECT(2);
  return out;
}

// Every value of the given words, decoded in order from a previous value 0.
SEXP s9_decode(SEXP words, SEXP nondecreasing) {
  const int n = LENGTH(words);
  const bool ndecr = Rf_asLogical(nondecreasing);
  int *values = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(n) * 28 + 1, sizeof(int)));
  int prev = 0, count = 0;
  for (int t = 0; t < n; ++t) {
    const uint32_t word = static_cast<uint32_t>(REAL(words)[t]);
    count += vrs::boundary([&] {
      return ndecr ? uncompressS9_ndecr(word, &prev, values + count) : uncompressS9(word, &prev, values + count);
    });
  }
  return int_vector(values, count);
}

SEXP first_at_least(SEXP a, SEXP keys) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, LENGTH(keys)));
  for (int t = 0; t < LENGTH(keys); ++t) INTEGER(out)[t] = vrs::first_at_least(INTEGER(a), LENGTH(a), INTEGER(keys)[t]);
  UNPROTECT(1);
  return out;
}

}  // extern "C"
