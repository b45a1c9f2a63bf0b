// Values of A^T A from quad lists: every product of two entries of A that
// contributes to an entry of A^T A is found once per fit and recorded in
// runs of consecutive positions, as four Simple-9 coded streams; each
// later evaluation is then one sequential pass over the streams.
//
// Compressed columns, quad (len, i, j, k):
//   AtA.val[k] += sum_{t < len} A.val[i + t] * A.val[j + t].
// Compressed rows, quad (len, r1, r2, idx):
//   AtA.val[idx + t] += A.val[r1] * A.val[r2 + t] for t < len.
// R's Fortran BLAS prototypes with the hidden lengths of character arguments.
#define USE_FC_LEN_T
#include <cstring>

#include "hessian/vrs_hessian.h"
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

namespace {

// The most words one coder call writes; every stream keeps this much room
// beyond its capacity, so a stream is only checked once per quad.
const int spare_words = 28;

struct stream_writer {
  vrs::heap_array<uint32_t> words;
  int count;         // words written
  int64_t capacity;  // words before the spare ones
  int prev;
  int ring[31];
  bool nondecreasing;

  void put(uint32_t value, int flush) {
    uint32_t *out = words.get() + count;
    count += nondecreasing ? compressS9_ndecr(value, &prev, ring, flush, out)
                           : compressS9(value, &prev, ring, flush, out);
  }
};

// The four streams of one builder, in the order of vrs_quads, and the run
// length of the last quad, which is coded when the next quad starts.
struct quad_builder {
  stream_writer stream[4];
  const char *caller;
  const char *const *labels;
  int nquads;
  int run;
};

uint64_t stream_bytes(int64_t capacity) {
  return (static_cast<uint64_t>(capacity) + spare_words) * sizeof(uint32_t);
}

void builder_init(quad_builder &b, int capacity, bool fourth_nondecreasing, const char *caller,
                  const char *const *labels) {
  b.caller = caller;
  b.labels = labels;
  b.nquads = 0;
  b.run = 0;
  for (int s = 0; s < 4; ++s) {
    stream_writer &w = b.stream[s];
    w.count = 0;
    w.capacity = capacity > 0 ? capacity : 1;
    w.prev = 0;
    std::memset(w.ring, 0, sizeof w.ring);
    w.nondecreasing = fourth_nondecreasing && s == 3;
    w.words.reset(vrs::obtain<uint32_t>(w.capacity + spare_words, __func__));
  }
}

// Doubles every stream that has reached its capacity. Doubling until the
// count is below the capacity again also covers capacities under the spare
// room, where one coder call can write more words than the capacity.
void builder_reserve(quad_builder &b) {
  for (int s = 0; s < 4; ++s) {
    stream_writer &w = b.stream[s];
    if (w.count < w.capacity) continue;
    while (w.count >= w.capacity) w.capacity *= 2;
    const uint64_t bytes = stream_bytes(w.capacity);
    void *grown = std::realloc(w.words.get(), bytes);
    if (!grown) {
      vrs::error("memory reallocation request for %d bytes failed in %s() [%s]\n", static_cast<int>(bytes),
                 b.caller, b.labels[s]);
    }
    w.words.release();
    w.words.reset(static_cast<uint32_t *>(grown));
  }
}

void builder_emit(quad_builder &b, int first, int second, int third) {
  builder_reserve(b);
  if (b.nquads > 0) b.stream[0].put(static_cast<uint32_t>(b.run), 0);
  b.stream[1].put(static_cast<uint32_t>(first), 0);
  b.stream[2].put(static_cast<uint32_t>(second), 0);
  b.stream[3].put(static_cast<uint32_t>(third), 0);
  ++b.nquads;
  b.run = 1;
}

// Codes the last run length (0 without quads), flushes the streams, cuts
// them to size and hands them over; returns the number of quads.
int builder_finish(quad_builder &b, vrs_quads *quads, int *nwords) {
  b.stream[0].put(static_cast<uint32_t>(b.run), 0);
  for (int s = 0; s < 4; ++s) b.stream[s].put(0, 1);
  // A stream without words (no quads) keeps one word, so that an empty
  // stream is not mistaken for a failed request.
  void *cut[4];
  for (int s = 0; s < 4; ++s) {
    const int count = b.stream[s].count;
    cut[s] = std::realloc(b.stream[s].words.get(), static_cast<size_t>(count > 0 ? count : 1) * sizeof(uint32_t));
  }
  bool failed = false;
  for (int s = 0; s < 4; ++s) {
    if (!cut[s]) {
      failed = true;
      continue;
    }
    b.stream[s].words.release();
    b.stream[s].words.reset(static_cast<uint32_t *>(cut[s]));
  }
  if (failed) vrs::error("one of the final memory reallocation requests failed in %s()\n", b.caller);
  for (int s = 0; s < 4; ++s) nwords[s] = b.stream[s].count;
  quads->first = b.stream[0].words.release();
  quads->second = b.stream[1].words.release();
  quads->third = b.stream[2].words.release();
  quads->fourth = b.stream[3].words.release();
  return b.nquads;
}

// Reads one stream value by value, decoding a word whenever the values of
// the previous one are used up.
template <bool NonDecreasing>
struct stream_reader {
  const uint32_t *word;
  int prev;
  int pos;
  int filled;
  int buf[28];

  explicit stream_reader(const uint32_t *words) : word(words), prev(0), pos(0), filled(0) {}

  int next() {
    if (pos == filled) {
      filled = NonDecreasing ? uncompressS9_ndecr(*word++, &prev, buf) : uncompressS9(*word++, &prev, buf);
      pos = 0;
    }
    return buf[pos++];
  }
};

// The four streams read together: the next n quads into four arrays.
template <bool NonDecreasingFourth>
struct quad_reader {
  stream_reader<false> first, second, third;
  stream_reader<NonDecreasingFourth> fourth;

  explicit quad_reader(const vrs_quads *quads)
      : first(quads->first), second(quads->second), third(quads->third), fourth(quads->fourth) {}

  void read(int n, int *a, int *b, int *c, int *d) {
    for (int t = 0; t < n; ++t) {
      a[t] = first.next();
      b[t] = second.next();
      c[t] = third.next();
      d[t] = fourth.next();
    }
  }
};

// sum_{t < len} a[t] * b[t] in a fixed association: a balanced tree of up
// to eight terms for the short runs that dominate, two interleaved partial
// sums for longer ones.
inline double run_dot(const double *a, const double *b, int len) {
  switch (len) {
    case 1: return a[0] * b[0];
    case 2: return a[0] * b[0] + a[1] * b[1];
    case 3: return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
    case 4: return (a[0] * b[0] + a[1] * b[1]) + (a[2] * b[2] + a[3] * b[3]);
    case 5: return ((a[0] * b[0] + a[4] * b[4]) + a[1] * b[1]) + (a[2] * b[2] + a[3] * b[3]);
    case 6:
      return ((a[0] * b[0] + a[4] * b[4]) + (a[1] * b[1] + a[5] * b[5])) + (a[2] * b[2] + a[3] * b[3]);
    case 7:
      return ((a[0] * b[0] + a[4] * b[4]) + (a[1] * b[1] + a[5] * b[5])) +
             ((a[2] * b[2] + a[6] * b[6]) + a[3] * b[3]);
    case 8:
      return ((a[0] * b[0] + a[4] * b[4]) + (a[1] * b[1] + a[5] * b[5])) +
             ((a[2] * b[2] + a[6] * b[6]) + (a[3] * b[3] + a[7] * b[7]));
    default: break;
  }
  double s0 = 0.0, s1 = 0.0;
  int t = 0;
  if (len & 1) {
    s0 = a[0] * b[0];
    t = 1;
  }
  for (; t < len; t += 2) {
    s0 += a[t] * b[t];
    s1 += a[t + 1] * b[t + 1];
  }
  return s0 + s1;
}

// Quads are decoded a batch ahead of their products, so that the scattered
// entries they read (of A) or update (of A^T A) are requested from memory
// while the products before them are formed.
const int quad_batch = 64;

const char *const ccs_labels[4] = {"len", "i", "j", "k"};
const char *const crs_labels[4] = {"len", "r1", "r2", "idx"};

}  // namespace

// One quad per maximal run of rows shared by columns r and c of A that sit
// at consecutive positions in both, for every lower entry (r, c) of AtA.
//
// The rows shared by column c and each later column r come from the rows
// of A: every row of column c lists the columns r >= c it meets. Sorted
// into one bucket per entry (r, c), in position order, they are the rows a
// merge of the two columns would meet, in the same order; but the cost is
// that of the products, not of the column lengths, which for long columns
// that share few rows is hundreds of times less.
//
// With block_last, the products of two columns of one dense block (c and
// r both in it, block_last[c] its last column) are left to the BLAS: the
// block's columns are consecutive, so in every row of column c they are the
// block_last[c] - c + 1 entries from the cursor on, and are stepped over.
// block_last[c] = c - 1 outside the blocks steps over nothing.
namespace {

// A read by rows (with the position in A of every entry), per row a cursor
// at the column being visited; per column r the column c whose bucket it
// has (stamp) and that bucket; the bucket bounds; the (position in column
// r, position in column c) pairs. A column's pairs come from distinct
// rows, so there are at most nnz.
struct bucket_scan {
  const int *row_start, *row_cols, *row_pos;
  int *cursor, *stamp, *bucket, *bound, *pairs;
};

// One bucket for each entry of column c of AtA from first_q on; returns
// their number.
int open_buckets(const vrs_ccsm *AtA, int c, int first_q, const bucket_scan &s) {
  const int nbuckets = AtA->colptr[c + 1] - first_q;
  for (int t = 0; t < nbuckets; ++t) {
    const int r = AtA->rowidx[first_q + t];
    s.stamp[r] = c;
    s.bucket[r] = t;
    s.bound[t + 1] = 0;
  }
  s.bound[0] = 0;
  return nbuckets;
}

// Count, then place: bound[t] runs from the start of bucket t to its end,
// which is the start of bucket t + 1. Moves the cursors of column c's rows
// on to the next column.
void fill_buckets(const vrs_ccsm *A, int c, int skip, int nbuckets, const bucket_scan &s) {
  for (int h = A->colptr[c]; h < A->colptr[c + 1]; ++h) {
    const int row = A->rowidx[h];
    for (int e = s.cursor[row] + skip; e < s.row_start[row + 1]; ++e)
      if (s.stamp[s.row_cols[e]] == c) ++s.bound[s.bucket[s.row_cols[e]] + 1];
  }
  for (int t = 0; t < nbuckets; ++t) s.bound[t + 1] += s.bound[t];
  for (int h = A->colptr[c]; h < A->colptr[c + 1]; ++h) {
    const int row = A->rowidx[h];
    for (int e = s.cursor[row] + skip; e < s.row_start[row + 1]; ++e) {
      if (s.stamp[s.row_cols[e]] != c) continue;
      const int at = s.bound[s.bucket[s.row_cols[e]]]++;
      s.pairs[2 * at] = s.row_pos[e];
      s.pairs[2 * at + 1] = h;
    }
    ++s.cursor[row];
  }
}

// Where the products of entry q = (r, c) of the lower triangle AtA go: to
// q itself, or, with upper_next, to entry (c, r) of the upper triangle in
// compressed columns, whose column r fills from upper_next[r] on. Column c
// of the lower triangle is visited after every column before it, so the
// rows of each upper column come in increasing order.
struct quad_target {
  const vrs_ccsm *AtA;
  int *upper_next;

  int take(int q) const { return upper_next == nullptr ? q : upper_next[AtA->rowidx[q]]++; }
};

// The quads of the filled buckets: a pair that follows the previous one of
// its bucket in both columns lengthens its run.
void emit_bucket_quads(quad_builder &b, int first_q, int nbuckets, const bucket_scan &s, const quad_target &target) {
  for (int t = 0, at = 0; t < nbuckets; ++t) {
    const int k = target.take(first_q + t);
    int m_prev = -2, h_prev = -2;
    for (; at < s.bound[t]; ++at) {
      const int m = s.pairs[2 * at], h = s.pairs[2 * at + 1];
      if (m == m_prev + 1 && h == h_prev + 1) {
        ++b.run;
      } else {
        builder_emit(b, m, h, k);
      }
      m_prev = m;
      h_prev = h;
    }
  }
}

int build_ccs_quads(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords,
                    const int *block_last, const quad_target &target) {
  const int nr = A->nr, nc = A->nc, nnz = A->colptr[nc];
  vrs::heap_array<int> rowwise(vrs_rowwise_pattern(A, true));
  const int64_t ints = static_cast<int64_t>(nr) + 3 * static_cast<int64_t>(nc) + 1 + 2 * static_cast<int64_t>(nnz);
  vrs::heap_array<int> work(vrs::obtain<int>(ints, __func__));
  int *cursor = work.get(), *stamp = cursor + nr, *bucket = stamp + nc, *bound = bucket + nc;
  const bucket_scan s = {rowwise.get(), rowwise.get() + nr + 1, rowwise.get() + nr + 1 + nnz, cursor, stamp,
                         bucket, bound, bound + nc + 1};
  std::memcpy(cursor, s.row_start, sizeof(int) * static_cast<size_t>(nr));
  for (int r = 0; r < nc; ++r) stamp[r] = -1;

  quad_builder b;
  builder_init(b, AtA->nnz, target.upper_next == nullptr, "vrs_get_AtA_ccsA_quads", ccs_labels);
  for (int c = 0; c < nc; ++c) {
    const int first_q = vrs::full_pattern(shape) ? vrs_AtA_lower_start(AtA, c) : AtA->colptr[c];
    const int nbuckets = open_buckets(AtA, c, first_q, s);
    fill_buckets(A, c, block_last == nullptr ? 0 : block_last[c] - c + 1, nbuckets, s);
    emit_bucket_quads(b, first_q, nbuckets, s, target);
  }
  return builder_finish(b, quads, nwords);
}

// AtA.val[k] += the run products of its quads; the positions k of the
// upper layout are not coded as a non-decreasing stream.
template <bool NonDecreasingTargets>
void apply_ccs_quads(const vrs_ccsm *A, vrs_ccsm *AtA, const vrs_quads *quads, int nquads) {
  const double *val = A->val;
  double *out = AtA->val;
  quad_reader<NonDecreasingTargets> reader(quads);
  int run[quad_batch], i[quad_batch], j[quad_batch], k[quad_batch];
  for (int done = 0; done < nquads; done += quad_batch) {
    const int batch = nquads - done < quad_batch ? nquads - done : quad_batch;
    reader.read(batch, run, i, j, k);
    for (int b = 0; b < batch; ++b) {
      __builtin_prefetch(val + i[b]);
      __builtin_prefetch(val + j[b]);
    }
    for (int b = 0; b < batch; ++b) out[k[b]] = run_dot(val + j[b], val + i[b], run[b]) + out[k[b]];
  }
}

// Dense blocks: at least this many consecutive columns with the same rows,
// and at least this many rows. Smaller ones gain nothing over their quads,
// whose runs already span the shared rows.
const int dense_block_min_cols = 16;
const int dense_block_min_rows = 16;

// The end of the run of columns from first on that hold the same rows.
int same_rows_end(const vrs_ccsm *A, int first) {
  int end = first + 1;
  while (end < A->nc && vrs::same_rows(A, end - 1)) ++end;
  return end;
}

// Whether the run of columns first to end - 1 is a dense block.
bool dense_run(const vrs_ccsm *A, int first, int end) {
  const int rows = A->colptr[first + 1] - A->colptr[first];
  return end - first >= dense_block_min_cols && rows >= dense_block_min_rows;
}

// Finds the dense blocks of A into blocks (released first) and returns the
// last column of each column's block, c - 1 for columns outside them, in
// one heap array for the caller.
int *find_dense_blocks(const vrs_ccsm *A, vrs_dense_blocks *blocks) {
  vrs::dense_blocks_free(blocks);
  const int nc = A->nc;
  vrs::heap_array<int> last(vrs::obtain<int>(static_cast<int64_t>(nc) + 1, __func__));
  int nblocks = 0, largest = 0;
  for (int first = 0; first < nc;) {
    const int end = same_rows_end(A, first);
    const bool dense = dense_run(A, first, end);
    for (int c = first; c < end; ++c) last[c] = dense ? end - 1 : c - 1;
    if (dense) {
      ++nblocks;
      if (end - first > largest) largest = end - first;
    }
    first = end;
  }
  if (nblocks > 0) {
    const uint64_t order = static_cast<uint64_t>(largest);
    vrs::heap_array<int> bounds(vrs::obtain<int>(2 * static_cast<int64_t>(nblocks), __func__));
    vrs::heap_array<double> work(vrs::obtain<double>(static_cast<int64_t>(order * order), __func__));
    int t = 0;
    for (int c = 0; c < nc; ++c) {
      if (last[c] >= c && (c == 0 || last[c - 1] != last[c])) {
        bounds[2 * t] = c;
        bounds[2 * t + 1] = last[c] + 1;
        ++t;
      }
    }
    blocks->cols = bounds.release();
    blocks->work = work.release();
  }
  blocks->nblocks = nblocks;
  return last.release();
}

// The lower triangle of the square of every dense block, B^T B by dsyrk
// on the block in place (column-major, one column per column of A), written
// to the entries of AtA that it holds: in column c, rows c to the block's
// last column, consecutive from the diagonal on.
void apply_dense_blocks(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_dense_blocks *blocks) {
  const char lower = 'L', transposed = 'T';
  const double one = 1.0, zero = 0.0;
  for (int t = 0; t < blocks->nblocks; ++t) {
    const int first = blocks->cols[2 * t], end = blocks->cols[2 * t + 1];
    const int order = end - first;
    const int rows = A->colptr[first + 1] - A->colptr[first];
    double *square = blocks->work;
    F77_CALL(dsyrk)(&lower, &transposed, &order, &rows, &one, A->val + A->colptr[first], &rows, &zero, square,
                    &order FCONE FCONE);
    for (int c = first; c < end; ++c) {
      const int diagonal = vrs::full_pattern(shape) ? vrs_AtA_lower_start(AtA, c) : AtA->colptr[c];
      const double *from = square + static_cast<size_t>(c - first) * static_cast<size_t>(order) + (c - first);
      std::memcpy(AtA->val + diagonal, from, sizeof(double) * static_cast<size_t>(end - c));
    }
  }
}

}  // namespace

int vrs::get_AtA_ccsA_quads(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords) {
  vrs::require(A, "vrs_get_AtA_ccsA_quads", "A");
  vrs::require(AtA, "vrs_get_AtA_ccsA_quads", "AtA");
  vrs::require(quads, "vrs_get_AtA_ccsA_quads", "quads");
  vrs::require(nwords, "vrs_get_AtA_ccsA_quads", "nwords");
  if (AtA->nnz <= 0) vrs::error("product matrix must have been preallocated in vrs_get_AtA_ccsA_quads()!\n");
  return build_ccs_quads(A, AtA, shape, quads, nwords, nullptr, {AtA, nullptr});
}

// AtA.val[k] = sum of the run products of its quads; mirrored for the full shape.
void vrs::calc_AtA_ccsA_quads(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads) {
  vrs::require(A, "vrs_calc_AtA_ccsA_quads", "A");
  vrs::require(AtA, "vrs_calc_AtA_ccsA_quads", "AtA");
  vrs::require(quads, "vrs_calc_AtA_ccsA_quads", "quads");
  if (AtA->nnz > 0) std::memset(AtA->val, 0, static_cast<size_t>(AtA->nnz) * sizeof(double));
  apply_ccs_quads<true>(A, AtA, quads, nquads);
  if (vrs::full_pattern(shape)) vrs_AtA_mirror_upper(AtA, A->nc);
}

// As vrs_get_AtA_ccsA_quads, with the dense blocks of A found first and
// their own products left out of the quads.
int vrs::get_AtA_ccsA_blocks(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords,
                             vrs_dense_blocks *blocks) {
  vrs::require(A, "vrs_get_AtA_ccsA_blocks", "A");
  vrs::require(AtA, "vrs_get_AtA_ccsA_blocks", "AtA");
  vrs::require(quads, "vrs_get_AtA_ccsA_blocks", "quads");
  vrs::require(nwords, "vrs_get_AtA_ccsA_blocks", "nwords");
  vrs::require(blocks, "vrs_get_AtA_ccsA_blocks", "blocks");
  if (AtA->nnz <= 0) vrs::error("product matrix must have been preallocated in vrs_get_AtA_ccsA_blocks()!\n");
  vrs::heap_array<int> block_last(find_dense_blocks(A, blocks));
  return build_ccs_quads(A, AtA, shape, quads, nwords, block_last.get(), {AtA, nullptr});
}

// The values of AtA from the quads and the dense blocks of
// vrs_get_AtA_ccsA_blocks; mirrored for the full shape.
void vrs::calc_AtA_ccsA_blocks(const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads,
                               const vrs_dense_blocks *blocks) {
  vrs::require(A, "vrs_calc_AtA_ccsA_blocks", "A");
  vrs::require(AtA, "vrs_calc_AtA_ccsA_blocks", "AtA");
  vrs::require(quads, "vrs_calc_AtA_ccsA_blocks", "quads");
  vrs::require(blocks, "vrs_calc_AtA_ccsA_blocks", "blocks");
  if (AtA->nnz > 0) std::memset(AtA->val, 0, static_cast<size_t>(AtA->nnz) * sizeof(double));
  apply_ccs_quads<true>(A, AtA, quads, nquads);
  apply_dense_blocks(A, AtA, shape, blocks);
  if (vrs::full_pattern(shape)) vrs_AtA_mirror_upper(AtA, A->nc);
}

bool vrs::has_dense_blocks(const vrs_ccsm *A) {
  for (int first = 0; first < A->nc;) {
    const int end = same_rows_end(A, first);
    if (dense_run(A, first, end)) return true;
    first = end;
  }
  return false;
}

// The quads are built on the lower triangle, writing to the upper one; the
// pattern turns into the upper triangle once they are made, so that its
// copy does not meet the quads' scratch.
int vrs::get_AtA_ccsA_upper_quads(const vrs_ccsm *A, vrs_ccsm *AtA, vrs_quads *quads, int *nwords) {
  if (AtA->nnz <= 0) vrs::error("product matrix must have been preallocated in vrs_get_AtA_ccsA_upper_quads()!\n");
  const int nc = AtA->nc;
  vrs::heap_array<int> upper_next(vrs::obtain<int>(static_cast<int64_t>(nc) + 1, __func__));
  vrs_upper_starts(AtA, upper_next.get());
  const int nquads = build_ccs_quads(A, AtA, shape_lower, quads, nwords, nullptr, {AtA, upper_next.get()});
  upper_next.reset();
  vrs_AtA_lower_to_upper(AtA);
  return nquads;
}

void vrs::calc_AtA_ccsA_upper_quads(const vrs_ccsm *A, vrs_ccsm *AtA, const vrs_quads *quads, int nquads) {
  if (AtA->nnz > 0) std::memset(AtA->val, 0, static_cast<size_t>(AtA->nnz) * sizeof(double));
  apply_ccs_quads<false>(A, AtA, quads, nquads);
}

void vrs::dense_blocks_free(vrs_dense_blocks *blocks) {
  vrs::require(blocks, "vrs_dense_blocks_free", "blocks");
  std::free(blocks->cols);
  std::free(blocks->work);
  blocks->nblocks = 0;
  blocks->cols = nullptr;
  blocks->work = nullptr;
}

// One quad per entry r1 of a row times the longest run of later entries of
// the same row whose products land at consecutive positions of AtA.
int vrs::get_AtA_crsA_quads(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, vrs_quads *quads,
                            int *nwords) {
  vrs::require(A, "vrs_get_AtA_crsA_quads", "A");
  if (nconvars < 0 || nconvars > A->nc)
    vrs::error("vrs_get_AtA_crsA_quads(): nconvars %d is outside 0..%d", nconvars, A->nc);
  vrs::require(AtA, "vrs_get_AtA_crsA_quads", "AtA");
  vrs::require(quads, "vrs_get_AtA_crsA_quads", "quads");
  vrs::require(nwords, "vrs_get_AtA_crsA_quads", "nwords");
  (void)shape;  // the quads always cover the lower triangle only
  quad_builder b;
  builder_init(b, AtA->nnz, false, "vrs_get_AtA_crsA_quads", crs_labels);
  int q_prev = -2;
  vrs_crs_lower_products(A, nconvars, AtA, [&](int, int p1, int p2, int q) {
    if (p2 > p1 && q == q_prev + 1) {
      ++b.run;
    } else {
      builder_emit(b, p1, p2, q);
    }
    q_prev = q;
  });
  return builder_finish(b, quads, nwords);
}

// AtA.val[idx + t] accumulates A.val[r1] * A.val[r2 + t]; mirrored for the full shape.
void vrs::calc_AtA_crsA_quads(const vrs_crsm *A, int nconvars, vrs_ccsm *AtA, int shape, const vrs_quads *quads,
                              int nquads) {
  vrs::require(A, "vrs_calc_AtA_crsA_quads", "A");
  if (nconvars < 0 || nconvars > A->nc)
    vrs::error("vrs_calc_AtA_crsA_quads(): nconvars %d is outside 0..%d", nconvars, A->nc);
  vrs::require(AtA, "vrs_calc_AtA_crsA_quads", "AtA");
  vrs::require(quads, "vrs_calc_AtA_crsA_quads", "quads");
  const double *val = A->val;
  double *out = AtA->val;
  if (AtA->nnz > 0) std::memset(out, 0, static_cast<size_t>(AtA->nnz) * sizeof(double));
  quad_reader<false> reader(quads);
  int run[quad_batch], r1[quad_batch], r2[quad_batch], idx[quad_batch];
  for (int done = 0; done < nquads; done += quad_batch) {
    const int batch = nquads - done < quad_batch ? nquads - done : quad_batch;
    reader.read(batch, run, r1, r2, idx);
    for (int b = 0; b < batch; ++b) __builtin_prefetch(out + idx[b]);
    for (int b = 0; b < batch; ++b) {
      const double v = val[r1[b]];
      const double *src = val + r2[b];
      double *dst = out + idx[b];
      for (int t = 0; t < run[b]; ++t) dst[t] = src[t] * v + dst[t];
    }
  }
  if (vrs::full_pattern(shape)) vrs_AtA_mirror_upper(AtA, A->nc - nconvars);
}
