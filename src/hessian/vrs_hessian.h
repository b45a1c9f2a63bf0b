// Normal equations: the pattern of J^T J, its quad lists and the products.
// The Simple-9 codec and findFirstGE are internal to this subsystem.
#ifndef VRS_HESSIAN_H
#define VRS_HESSIAN_H

#include <cstdint>

// R's unprefixed names (error, length, ...) would clash with the library's
// own; test shims that compile these sources include this header first.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include "sparse/vrs_sparse.h"
#include "vorsel.h"

// Dense blocks of a compressed-column A: runs of consecutive columns that
// hold the same rows, whose part of A^T A the BLAS forms (dsyrk). Starts
// as {0, NULL, NULL}; vrs_dense_blocks_free releases it.
typedef struct vrs_dense_blocks {
  int nblocks;
  int *cols;    // 2 nblocks ints: first column, one past the last
  double *work; // order^2 doubles of the largest block
} vrs_dense_blocks;

// The kernels behind the exported vrs_* functions of vorsel.h
// (src/exports/exports.cpp wraps them for C callers), and those of the
// dense blocks, registered for the tests only (src/exports/test_exports.h).
namespace vrs {
void setup_AtA_ccsA(const vrs_ccsm *A, vrs_ccsm *AtA, int shape);
void setup_AtA_crsA(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape);
void calc_Atx_ccsA(const vrs_ccsm *A, const double *x, double *y);
void calc_Atx_crsA(const vrs_crsm *A, int nconvars, const double *x, double *y);
void calc_AtA_ccsA(const vrs_ccsm *A, vrs_ccsm *AtA, int shape);
void calc_AtAx_crsA(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, const double *x, double *y);
int get_AtA_ccsA_quads(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords);
void calc_AtA_ccsA_quads(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads);
int get_AtA_ccsA_blocks(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords,
                        vrs_dense_blocks *blocks);
void calc_AtA_ccsA_blocks(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads,
                          const vrs_dense_blocks *blocks);
void dense_blocks_free(vrs_dense_blocks *blocks);
// Whether get_AtA_ccsA_blocks would find dense blocks in A.
bool has_dense_blocks(const vrs_ccsm *A);
// The upper layout of the core, for A without dense blocks: AtA, the
// lower triangle that setup_AtA_ccsA (shape_lower) made, becomes the same
// entries as the upper triangle in compressed columns, and the quads write
// there. Its values come from calc_AtA_ccsA_upper_quads only.
int get_AtA_ccsA_upper_quads(const vrs_ccsm *A, vrs_ccsm *AtA, vrs_quads *quads, int *nwords);
void calc_AtA_ccsA_upper_quads(const vrs_ccsm *A, vrs_ccsm *AtA, const vrs_quads *quads, int nquads);
int get_AtA_crsA_quads(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, vrs_quads *quads,
                       int *nwords);
void calc_AtA_crsA_quads(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, const vrs_quads *quads,
                         int nquads);
}  // namespace vrs

// Simple-9 coding of difference streams. A coder state is a previous value
// plus a ring of 31 ints, both zeroed before the first value of a stream.
// A coder call buffers one value (flush 0) or writes out the buffer
// (flush 1, value 0) and returns the number of words it wrote at out.
int compressS9(uint32_t value, int *prev, int *ring, int flush, uint32_t *out);
int compressS9_ndecr(uint32_t value, int *prev, int *ring, int flush, uint32_t *out);

// Decodes one word into out (room for 28 ints); returns the values written.
int uncompressS9(uint32_t word, int *prev, int *out);
int uncompressS9_ndecr(uint32_t word, int *prev, int *out);

namespace vrs {

// The shape argument of the kernels: the lower triangle of A^T A (rows >=
// columns), or, for any other value, the full symmetric pattern, whose
// entries above the diagonal the kernels fill by mirroring.
const int shape_lower = 1;
const int shape_full = 2;
inline bool full_pattern(int shape) { return shape != shape_lower; }

// Whether columns c and c + 1 of A hold the same rows.
bool same_rows(const vrs_ccsm *A, int c);

}  // namespace vrs

// Copies the lower-triangle values of a full-pattern d x d AtA into the
// entries above the diagonal.
void vrs_AtA_mirror_upper(vrs_ccsm *AtA, int d);

// The pattern of A read by rows, in one heap block for the caller
// to free: nr + 1 row starts, then the columns of each row (increasing),
// then, with positions, the position in A of each of those entries.
int *vrs_rowwise_pattern(const vrs_ccsm *A, bool with_positions);

// The column starts (nc + 1) of the upper triangle in compressed columns
// whose lower triangle is the nc x nc AtA.
void vrs_upper_starts(const vrs_ccsm *AtA, int *starts);
// Rewrites the pattern of the lower triangle AtA as that of its upper
// triangle in compressed columns (entry (r, c) as (c, r)).
void vrs_AtA_lower_to_upper(vrs_ccsm *AtA);

// First position of column c of AtA whose row is c or more (where the
// lower triangle of a full pattern starts); colptr[c + 1] if there is none.
int vrs_AtA_lower_start(const vrs_ccsm *AtA, int c);

// Position of entry (row, c) of AtA, given the position q of an entry of
// column c with a smaller row (or -1 for none yet). Rows are visited in
// increasing order, so the entry is usually the next one; otherwise a
// search goes on from q. AtA must hold the entry.
inline int vrs_AtA_next_entry(const vrs_ccsm *AtA, int c, int q, int row) {
  const int end = AtA->colptr[c + 1];
  if (q >= 0 && q + 1 < end && AtA->rowidx[q + 1] == row) return q + 1;
  const int from = q >= 0 ? q : AtA->colptr[c];
  return from + vrs::first_at_least(AtA->rowidx + from, end - from, row);
}

// Calls visit(i, p1, p2, q) for every product A(i, c1) * A(i, c2) with
// nconvars <= c1 <= c2, where p1 <= p2 are the positions of the two
// entries in row i and q the position of entry (c2, c1) of AtA (columns
// counted from nconvars); rows from the last, positions increasing.
template <typename Visit>
inline void vrs_crs_lower_products(const vrs_crsm *A, int nconvars, const vrs_ccsm *AtA, Visit &&visit) {
  const int *colidx = A->colidx, *rowptr = A->rowptr;
  for (int i = A->nr - 1; i >= 0; --i) {
    const int row_end = rowptr[i + 1];
    const int t = vrs::first_at_least(colidx + rowptr[i], row_end - rowptr[i], nconvars);
    if (t < 0) continue;
    for (int p1 = rowptr[i] + t; p1 < row_end; ++p1) {
      const int c1 = colidx[p1] - nconvars;
      int q = -1;
      for (int p2 = p1; p2 < row_end; ++p2) {
        q = vrs_AtA_next_entry(AtA, c1, q, colidx[p2] - nconvars);
        visit(i, p1, p2, q);
      }
    }
  }
}

#endif
