// Test entry points for the sparse records, through vorsel's C-callables.
// Records travel as R lists list(nr, nc, nnz, val, idx, ptr): idx holds the
// row indices of a compressed-column record or the column indices of a
// compressed-row one, ptr its column or row starts. The library raises R
// errors by long jump, so no object with a destructor lives here; scratch
// memory comes from R_alloc.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorsel.h"

static const double UNWRITTEN = -99.0;
static const int UNTOUCHED = -5;

static bool is_kind(SEXP kind, const char *name) { return std::strcmp(CHAR(STRING_ELT(kind, 0)), name) == 0; }

static SEXP element(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < XLENGTH(list); ++k)
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
  Rf_error("no element %s", name);
}

static int int_of(SEXP list, const char *name) { return Rf_asInteger(element(list, name)); }

// Uniform access to the two compressed records.
static int *&indices(vrs_ccsm &A) { return A.rowidx; }
static int *&indices(vrs_crsm &A) { return A.colidx; }
static int *&starts(vrs_ccsm &A) { return A.colptr; }
static int *&starts(vrs_crsm &A) { return A.rowptr; }
static int majors(const vrs_ccsm &A) { return A.nc; }
static int majors(const vrs_crsm &A) { return A.nr; }
static void alloc(vrs_ccsm *A, int nr, int nc, int nnz, bool values) {
  if (values)
    vrs_ccsm_alloc(A, nr, nc, nnz);
  else
    vrs_ccsm_alloc_novalues(A, nr, nc, nnz);
}
static void alloc(vrs_crsm *A, int nr, int nc, int nnz, bool values) {
  if (values)
    vrs_crsm_alloc(A, nr, nc, nnz);
  else
    vrs_crsm_alloc_novalues(A, nr, nc, nnz);
}
static void release(vrs_ccsm *A) { vrs_ccsm_free(A); }
static void release(vrs_crsm *A) { vrs_crsm_free(A); }

template <typename R>
static R from_list(SEXP x) {
  R A;
  SEXP val = element(x, "val"), idx = element(x, "idx"), ptr = element(x, "ptr");
  alloc(&A, int_of(x, "nr"), int_of(x, "nc"), LENGTH(idx), !Rf_isNull(val));
  if (LENGTH(ptr) != majors(A) + 1) Rf_error("ptr needs %d entries", majors(A) + 1);
  std::memcpy(indices(A), INTEGER(idx), sizeof(int) * LENGTH(idx));
  std::memcpy(starts(A), INTEGER(ptr), sizeof(int) * LENGTH(ptr));
  if (A.val != nullptr) std::memcpy(A.val, REAL(val), sizeof(double) * LENGTH(val));
  return A;
}

static SEXP int_vector(const int *x, int n) {
  SEXP out = Rf_allocVector(INTSXP, n < 0 ? 0 : n);
  if (n > 0) std::memcpy(INTEGER(out), x, sizeof(int) * n);
  return out;
}

// val comes back as the values when read_values, as TRUE when the record
// holds values that were never written (reading them would be undefined),
// and as NULL for a pattern-only record.
template <typename R>
static SEXP to_list(R &A, bool read_values) {
  const char *names[] = {"nr", "nc", "nnz", "val", "idx", "ptr", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(A.nr));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(A.nc));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(A.nnz));
  if (A.val != nullptr && read_values) {
    SEXP val = Rf_allocVector(REALSXP, A.nnz);
    SET_VECTOR_ELT(out, 3, val);
    if (A.nnz > 0) std::memcpy(REAL(val), A.val, sizeof(double) * A.nnz);
  } else if (A.val != nullptr) {
    SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(TRUE));
  }
  SET_VECTOR_ELT(out, 4, int_vector(indices(A), A.nnz));
  SET_VECTOR_ELT(out, 5, int_vector(starts(A), majors(A) + 1));
  UNPROTECT(1);
  return out;
}

// Triplets from list(nr, nc, i, j, x), x NULL for a pattern.
static vrs_stm stm_from_list(SEXP x) {
  SEXP i = element(x, "i"), j = element(x, "j"), v = element(x, "x");
  vrs_stm T;
  if (Rf_isNull(v))
    vrs_stm_alloc(&T, int_of(x, "nr"), int_of(x, "nc"), LENGTH(i));
  else
    vrs_stm_allocval(&T, int_of(x, "nr"), int_of(x, "nc"), LENGTH(i));
  for (int k = 0; k < LENGTH(i); ++k) {
    int added = Rf_isNull(v) ? vrs_stm_nonzero(&T, INTEGER(i)[k], INTEGER(j)[k])
                             : vrs_stm_nonzeroval(&T, INTEGER(i)[k], INTEGER(j)[k], REAL(v)[k]);
    if (!added) Rf_error("triplet %d refused", k);
  }
  return T;
}

// Never handed to free or written: a conversion that releases or writes
// the arrays of a target without values crashes here.
static int foreign_block[2];

// Sets up the target: "unset" has no values and pointers it does not own,
// "values" is allocated with values preset to UNWRITTEN, "pattern" without
// values.
template <typename R>
static void prepare_target(R *B, SEXP mode, int nr, int nc, int nnz) {
  if (is_kind(mode, "unset")) {
    B->nr = B->nc = B->nnz = -7;
    B->val = nullptr;
    indices(*B) = &foreign_block[0];
    starts(*B) = &foreign_block[1];
    return;
  }
  alloc(B, nr, nc, nnz, is_kind(mode, "values"));
  for (int k = 0; B->val != nullptr && k < nnz; ++k) B->val[k] = UNWRITTEN;
}

static void convert(const vrs_ccsm *A, vrs_crsm *B) { vrs_ccsm2crsm(A, B); }
static void convert(const vrs_crsm *A, vrs_ccsm *B) { vrs_crsm2ccsm(A, B); }
static void convert(const vrs_stm *T, vrs_ccsm *A) { vrs_stm2ccsm(T, A); }
static void convert(const vrs_stm *T, vrs_crsm *A) { vrs_stm2crsm(T, A); }
static void convert_arrays(const int *i, const int *j, const double *x, int nr, int nc, int nnz, vrs_ccsm *A) {
  vrs_tri2ccsm(i, j, x, nr, nc, nnz, A);
}
static void convert_arrays(const int *i, const int *j, const double *x, int nr, int nc, int nnz, vrs_crsm *A) {
  vrs_tri2crsm(i, j, x, nr, nc, nnz, A);
}
template <typename R>
struct transposed;
template <>
struct transposed<vrs_ccsm> {
  typedef vrs_crsm type;
};
template <>
struct transposed<vrs_crsm> {
  typedef vrs_ccsm type;
};

// from: "ccs" or "crs" (a record list of the other kind than the target),
// "stm" (list(nr, nc, i, j, x) added triplet by triplet) or "tri" (the
// same list handed over as plain arrays).
template <typename R>
static void convert_source(SEXP from, SEXP src, R *B) {
  if (is_kind(from, "tri")) {
    SEXP i = element(src, "i"), j = element(src, "j"), x = element(src, "x");
    convert_arrays(INTEGER(i), INTEGER(j), Rf_isNull(x) ? nullptr : REAL(x), int_of(src, "nr"), int_of(src, "nc"),
                   LENGTH(i), B);
  } else if (is_kind(from, "stm")) {
    vrs_stm T = stm_from_list(src);
    convert(&T, B);
    vrs_stm_free(&T);
  } else {
    typename transposed<R>::type A = from_list<typename transposed<R>::type>(src);
    convert(&A, B);
    release(&A);
  }
}

template <typename R>
static SEXP convert_into(SEXP from, SEXP src, SEXP mode) {
  bool triplets = is_kind(from, "tri") || is_kind(from, "stm");
  SEXP source_values = element(src, triplets ? "x" : "val");
  int nnz = LENGTH(element(src, triplets ? "i" : "idx"));
  R B;
  prepare_target(&B, mode, int_of(src, "nr"), int_of(src, "nc"), nnz);
  void *before[3] = {B.val, indices(B), starts(B)};
  convert_source(from, src, &B);
  bool in_place = before[0] == B.val && before[1] == indices(B) && before[2] == starts(B);
  const char *names[] = {"record", "in_place", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, to_list(B, !Rf_isNull(source_values) || is_kind(mode, "values")));
  SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(in_place));
  release(&B);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP sp_convert(SEXP from, SEXP to, SEXP src, SEXP mode) {
  return is_kind(to, "ccs") ? convert_into<vrs_ccsm>(from, src, mode) : convert_into<vrs_crsm>(from, src, mode);
}

static int find(const vrs_ccsm *A, int major, int minor) { return vrs_ccsm_elmidx(A, minor, major); }
static int find(const vrs_crsm *A, int major, int minor) { return vrs_crsm_elmidx(A, major, minor); }
static int major_of(const vrs_ccsm *A, int k) { return vrs_ccsm_elmcol(A, k); }
static int major_of(const vrs_crsm *A, int k) { return vrs_crsm_elmrow(A, k); }
static int longest(const vrs_ccsm *A) { return vrs_ccsm_col_maxnelms(A); }
static int longest(const vrs_crsm *A) { return vrs_crsm_row_maxnelms(A); }
static int list_major(const vrs_ccsm *A, int j, int *p, int *i) { return vrs_ccsm_col_elmidxs(A, j, p, i); }
static int list_major(const vrs_crsm *A, int i, int *p, int *j) { return vrs_crsm_row_elmidxs(A, i, p, j); }
static int list_minor(const vrs_ccsm *A, int i, int *p, int *j) { return vrs_ccsm_row_elmidxs(A, i, p, j); }
static int list_minor(const vrs_crsm *A, int j, int *p, int *i) { return vrs_crsm_col_elmidxs(A, j, p, i); }
static int minors(const vrs_ccsm &A) { return A.nr; }
static int minors(const vrs_crsm &A) { return A.nc; }

// One listing: its count and both buffers, preset to UNTOUCHED and sized
// `room`, so that writes past the count show.
template <typename R, typename F>
static SEXP listings(const R &A, int n, int room, F list) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  for (int k = 0; k < n; ++k) {
    SEXP entry = Rf_allocVector(VECSXP, 3);
    SET_VECTOR_ELT(out, k, entry);
    SEXP pos = Rf_allocVector(INTSXP, room), idx = Rf_allocVector(INTSXP, room);
    SET_VECTOR_ELT(entry, 1, pos);
    SET_VECTOR_ELT(entry, 2, idx);
    for (int s = 0; s < room; ++s) INTEGER(pos)[s] = INTEGER(idx)[s] = UNTOUCHED;
    SET_VECTOR_ELT(entry, 0, Rf_ScalarInteger(list(&A, k, INTEGER(pos), INTEGER(idx))));
  }
  UNPROTECT(1);
  return out;
}

// Every look-up of a record: the position of each (major, minor) pair, the
// major found for positions -1 .. nnz + 1, the longest major, and the
// listings along both dimensions.
template <typename R>
static SEXP lookups(SEXP src) {
  R A = from_list<R>(src);
  const char *names[] = {"find", "major_of", "longest", "majors", "minors", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP found = Rf_allocMatrix(INTSXP, majors(A), minors(A));
  SET_VECTOR_ELT(out, 0, found);
  for (int major = 0; major < majors(A); ++major)
    for (int minor = 0; minor < minors(A); ++minor)
      INTEGER(found)[major + majors(A) * minor] = find(&A, major, minor);
  SEXP owner = Rf_allocVector(INTSXP, A.nnz + 3);
  SET_VECTOR_ELT(out, 1, owner);
  for (int k = -1; k <= A.nnz + 1; ++k) INTEGER(owner)[k + 1] = major_of(&A, k);
  int room = longest(&A);
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(room));
  SET_VECTOR_ELT(out, 3, listings(A, majors(A), room < 1 ? 1 : room + 1, [](const R *M, int k, int *p, int *q) {
                   return list_major(M, k, p, q);
                 }));
  SET_VECTOR_ELT(out, 4, listings(A, minors(A), majors(A) + 1, [](const R *M, int k, int *p, int *q) {
                   return list_minor(M, k, p, q);
                 }));
  release(&A);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP sp_lookup(SEXP kind, SEXP src) {
  return is_kind(kind, "ccs") ? lookups<vrs_ccsm>(src) : lookups<vrs_crsm>(src);
}

// Drops ncols leading columns, scales the values of the kept ones through
// the dropped view, restores. Returns the count, the view, the restored
// record and whether counts and pointers came back exactly.
extern "C" SEXP sp_drop_restore(SEXP src, SEXP ncols_, SEXP scale) {
  vrs_ccsm A = from_list<vrs_ccsm>(src);
  vrs_ccsm before = A;
  int ncols = Rf_asInteger(ncols_);
  int dropped = vrs_ccsm_drop_cols(&A, ncols);
  const char *names[] = {"dropped", "view", "restored", "same", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(dropped));
  SET_VECTOR_ELT(out, 1, to_list(A, true));
  for (int k = 0; A.val != nullptr && k < A.nnz; ++k) A.val[k] *= Rf_asReal(scale);
  vrs_ccsm_restore_cols(&A, ncols, dropped);
  SET_VECTOR_ELT(out, 2, to_list(A, true));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(A.nr == before.nr && A.nc == before.nc && A.nnz == before.nnz &&
                                          A.val == before.val && A.rowidx == before.rowidx &&
                                          A.colptr == before.colptr));
  vrs_ccsm_free(&A);
  UNPROTECT(1);
  return out;
}

static void sort(vrs_ccsm *A) { vrs_ccsm_col_sort(A); }
static void sort(vrs_crsm *A) { vrs_crsm_row_sort(A); }
static void resize(vrs_ccsm *A, int nr, int nc, int nnz) { vrs_ccsm_realloc_novalues(A, nr, nc, nnz); }
static void resize(vrs_crsm *A, int nr, int nc, int nnz) { vrs_crsm_realloc_novalues(A, nr, nc, nnz); }
static void give_values(vrs_ccsm *A) { vrs_ccsm_alloc_values(A); }
static void give_values(vrs_crsm *A) { vrs_crsm_alloc_values(A); }

template <typename R>
static SEXP sorted(SEXP src) {
  R A = from_list<R>(src);
  sort(&A);
  SEXP out = to_list(A, true);
  release(&A);
  return out;
}

extern "C" SEXP sp_sort(SEXP kind, SEXP src) {
  return is_kind(kind, "ccs") ? sorted<vrs_ccsm>(src) : sorted<vrs_crsm>(src);
}

// Resizes a pattern-only record. Returns the new counts, the leading
// indices that must survive, the starts, and whether the starts kept their
// block.
template <typename R>
static SEXP resized(SEXP src, int nr, int nc, int nnz) {
  R A = from_list<R>(src);
  int *old_starts = starts(A), kept = A.nnz < nnz ? A.nnz : nnz;
  resize(&A, nr, nc, nnz);
  const char *names[] = {"nr", "nc", "nnz", "idx", "ptr", "same_starts", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(A.nr));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(A.nc));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(A.nnz));
  SET_VECTOR_ELT(out, 3, int_vector(indices(A), kept));
  SET_VECTOR_ELT(out, 4, int_vector(starts(A), starts(A) == old_starts ? majors(A) + 1 : 0));
  SET_VECTOR_ELT(out, 5, Rf_ScalarLogical(starts(A) == old_starts));
  release(&A);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP sp_resize(SEXP kind, SEXP src, SEXP nr, SEXP nc, SEXP nnz) {
  if (is_kind(kind, "ccs")) return resized<vrs_ccsm>(src, Rf_asInteger(nr), Rf_asInteger(nc), Rf_asInteger(nnz));
  return resized<vrs_crsm>(src, Rf_asInteger(nr), Rf_asInteger(nc), Rf_asInteger(nnz));
}

// Counts after freeing twice, and whether every pointer is null.
template <typename R>
static SEXP freed_twice(int nr, int nc, int nnz) {
  R A;
  alloc(&A, nr, nc, nnz, true);
  release(&A);
  release(&A);
  SEXP out = Rf_allocVector(INTSXP, 4);
  INTEGER(out)[0] = A.nr, INTEGER(out)[1] = A.nc, INTEGER(out)[2] = A.nnz;
  INTEGER(out)[3] = A.val == nullptr && indices(A) == nullptr && starts(A) == nullptr;
  return out;
}

extern "C" SEXP sp_free_twice(SEXP kind) {
  if (is_kind(kind, "ccs")) return freed_twice<vrs_ccsm>(3, 2, 4);
  if (is_kind(kind, "crs")) return freed_twice<vrs_crsm>(3, 2, 4);
  vrs_stm T;
  vrs_stm_allocval(&T, 3, 2, 4);
  vrs_stm_free(&T);
  vrs_stm_free(&T);
  SEXP out = Rf_allocVector(INTSXP, 5);
  INTEGER(out)[0] = T.nr, INTEGER(out)[1] = T.nc, INTEGER(out)[2] = T.nnz, INTEGER(out)[3] = T.maxnnz;
  INTEGER(out)[4] = T.val == nullptr && T.rowidx == nullptr && T.colidx == nullptr;
  return out;
}

// Adds the triplets (i[k], j[k], x[k]) one by one to a record of capacity
// maxnnz (without values when x is NULL); returns each answer and the record.
extern "C" SEXP sp_stm_add(SEXP dims, SEXP i, SEXP j, SEXP x) {
  vrs_stm T;
  if (Rf_isNull(x))
    vrs_stm_alloc(&T, INTEGER(dims)[0], INTEGER(dims)[1], INTEGER(dims)[2]);
  else
    vrs_stm_allocval(&T, INTEGER(dims)[0], INTEGER(dims)[1], INTEGER(dims)[2]);
  const char *names[] = {"added", "nnz", "i", "j", "x", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP added = Rf_allocVector(INTSXP, LENGTH(i));
  SET_VECTOR_ELT(out, 0, added);
  for (int k = 0; k < LENGTH(i); ++k)
    INTEGER(added)[k] = Rf_isNull(x) ? vrs_stm_nonzero(&T, INTEGER(i)[k], INTEGER(j)[k])
                                     : vrs_stm_nonzeroval(&T, INTEGER(i)[k], INTEGER(j)[k], REAL(x)[k]);
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(T.nnz));
  SET_VECTOR_ELT(out, 2, int_vector(T.rowidx, T.nnz));
  SET_VECTOR_ELT(out, 3, int_vector(T.colidx, T.nnz));
  if (T.val != nullptr) {
    SEXP val = Rf_allocVector(REALSXP, T.nnz);
    SET_VECTOR_ELT(out, 4, val);
    if (T.nnz > 0) std::memcpy(REAL(val), T.val, sizeof(double) * T.nnz);
  }
  vrs_stm_free(&T);
  UNPROTECT(1);
  return out;
}

// The block that sp_block resizes: kept reachable here because a refused
// resize ends the call by an R error and leaves the block in place.
static void *resizable = nullptr;

// Obtains a block of `bytes` (a double, to reach 2^62) through vrs_emalloc
// and releases it, or resizes the kept block through vrs_realloc; writes
// the block's last byte. TRUE when it got a block.
extern "C" SEXP sp_block(SEXP resize, SEXP bytes_, SEXP file, SEXP line) {
  uint64_t bytes = static_cast<uint64_t>(Rf_asReal(bytes_));
  const char *name = CHAR(STRING_ELT(file, 0));
  char *block;
  if (Rf_asLogical(resize)) {
    if (resizable == nullptr) resizable = vrs_emalloc(name, Rf_asInteger(line), 16);
    resizable = vrs_realloc(name, Rf_asInteger(line), resizable, bytes);
    block = static_cast<char *>(resizable);
  } else {
    block = static_cast<char *>(vrs_emalloc(name, Rf_asInteger(line), bytes));
  }
  bool obtained = block != nullptr;
  if (bytes > 0) block[bytes - 1] = 1;
  if (block != resizable) std::free(block);
  return Rf_ScalarLogical(obtained);
}

// One allocating operation by name, with the given counts; the record is
// released again when it succeeds.
extern "C" SEXP sp_allocate(SEXP op, SEXP counts) {
  int nr = INTEGER(counts)[0], nc = INTEGER(counts)[1], nnz = INTEGER(counts)[2];
  vrs_ccsm A;
  vrs_crsm B;
  vrs_stm T;
  if (is_kind(op, "vrs_ccsm_alloc") || is_kind(op, "vrs_ccsm_alloc_novalues")) {
    alloc(&A, nr, nc, nnz, is_kind(op, "vrs_ccsm_alloc"));
    release(&A);
  } else if (is_kind(op, "vrs_crsm_alloc") || is_kind(op, "vrs_crsm_alloc_novalues")) {
    alloc(&B, nr, nc, nnz, is_kind(op, "vrs_crsm_alloc"));
    release(&B);
  } else if (is_kind(op, "vrs_ccsm_alloc_values")) {
    alloc(&A, nr, nc, 0, false);
    A.nnz = nnz;
    give_values(&A);
    release(&A);
  } else if (is_kind(op, "vrs_crsm_alloc_values")) {
    alloc(&B, nr, nc, 0, false);
    B.nnz = nnz;
    give_values(&B);
    release(&B);
  } else if (is_kind(op, "vrs_ccsm_realloc_novalues")) {
    alloc(&A, 1, 1, 1, false);
    resize(&A, nr, nc, nnz);
    release(&A);
  } else if (is_kind(op, "vrs_crsm_realloc_novalues")) {
    alloc(&B, 1, 1, 1, false);
    resize(&B, nr, nc, nnz);
    release(&B);
  } else if (is_kind(op, "vrs_stm_alloc") || is_kind(op, "vrs_stm_allocval")) {
    if (is_kind(op, "vrs_stm_alloc"))
      vrs_stm_alloc(&T, nr, nc, nnz);
    else
      vrs_stm_allocval(&T, nr, nc, nnz);
    vrs_stm_free(&T);
  } else {
    Rf_error("unknown operation");
  }
  return Rf_ScalarLogical(TRUE);
}

extern "C" SEXP sp_gettime(void) { return Rf_ScalarReal(vrs_gettime()); }
