// The selected inverse of a sparse Cholesky factor: the entries of
// (L L^T)^-1 on the pattern of L, from which the standard errors of a fit
// come without forming the dense inverse.
#include <cstddef>
#include <new>

#include "cholmod/vrs_cholmod.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

// Z = (L L^T)^-1 on the pattern of L, column by column from the last:
// Z[i,j] = (delta_ij / L[j,j] - sum_{k>j} Z[i,k] L[k,j]) / L[j,j].
// Every Z[i,k] needed lies on the pattern, because the rows below the
// diagonal of a column of a Cholesky factor reappear in the column of each
// of them; a pattern without that fill is refused.
//
// Consecutive columns whose rows below the diagonal are the next column
// followed by that column's rows (a supernode) need the same entries of Z:
// those are gathered once into a dense block, and each column is then a
// dense product with it. A supernode whose block would be too large, and
// every single column, takes the sparse route instead.

namespace {

// Largest order of a supernode's dense block (128 MB).
const int dense_block_limit = 4096;

// Multiply-adds between two looks for an interrupt: some milliseconds of
// work, so that a Ctrl-C ends a long inverse at once while the looks
// cost nothing measurable. An interrupt leaves through an exception,
// which releases the scratch on its way.
const double work_between_checks = 1 << 24;

struct interrupt_pacer {
  double work = 0;
  void add(double amount) {
    work += amount;
    if (work < work_between_checks) return;
    work = 0;
    vrs::check_interrupt();
  }
};

struct inverse_work {
  int m;
  const int *Lp, *Li;
  const double *Lx;
  double *Z;
  int *mark;        // mark[i] == j: row i lies below the diagonal of column j
  double *column;   // L[i,j] for the marked rows
  double *sum;      // sum_k Z[i,k] L[k,j] for the marked rows
  int *position;    // position[i]: row i's place in the current block, or -1
  double *block;    // Z on the rows and columns of the current supernode
  interrupt_pacer pacer;
};

// Column j of Z, reading each column k below its diagonal from Z itself.
void inverse_column(inverse_work &w, int j) {
  const int *Lp = w.Lp, *Li = w.Li;
  const double *Lx = w.Lx;
  double *Z = w.Z;
  const int diag = Lp[j], end = Lp[j + 1];
  for (int q = diag + 1; q < end; q++) {
    w.mark[Li[q]] = j;
    w.column[Li[q]] = Lx[q];
    w.sum[Li[q]] = 0;
  }
  // each stored Z[i,k] (i > k) serves both Z[i,k] and Z[k,i]
  for (int q = diag + 1; q < end; q++) {
    const int k = Li[q];
    w.sum[k] += Z[Lp[k]] * Lx[q];
    int found = 0;
    for (int r = Lp[k] + 1; r < Lp[k + 1]; r++) {
      const int i = Li[r];
      if (w.mark[i] != j) continue;
      w.sum[i] += Z[r] * Lx[q];
      w.sum[k] += Z[r] * w.column[i];
      found++;
    }
    if (found != end - q - 1) vrs::error("the factor lacks the fill of column %d", j + 1);
    w.pacer.add(Lp[k + 1] - Lp[k]);
  }
  double offdiag = 0;
  for (int q = diag + 1; q < end; q++) {
    Z[q] = -w.sum[Li[q]] / Lx[diag];
    offdiag += Z[q] * Lx[q];
  }
  Z[diag] = (1 / Lx[diag] - offdiag) / Lx[diag];
}

// Whether column c + 1 continues the supernode of column c.
bool continues(const inverse_work &w, int c) {
  const int *Lp = w.Lp, *Li = w.Li;
  if (c + 1 >= w.m) return false;
  const int below = Lp[c + 1] - Lp[c] - 1;
  if (below == 0 || below != Lp[c + 2] - Lp[c + 1] || Li[Lp[c] + 1] != c + 1) return false;
  for (int t = 1; t < below; t++)
    if (Li[Lp[c] + 1 + t] != Li[Lp[c + 1] + t]) return false;
  return true;
}

// Columns first..last of Z, a supernode whose first column's rows P (its
// own and those below) have n entries: P holds first..last, then the rows
// R below last. Z[R,R] is gathered into the block, then each column from
// the last is Z[P_below,c] = -block[P_below,P_below] L[P_below,c] / L[c,c].
void inverse_supernode(inverse_work &w, int first, int last) {
  const int *Lp = w.Lp, *Li = w.Li;
  const double *Lx = w.Lx;
  double *Z = w.Z, *B = w.block;
  const int *P = Li + Lp[first];
  const int n = Lp[first + 1] - Lp[first];
  const std::size_t ld = static_cast<std::size_t>(n);
  for (int t = 0; t < n; t++) w.position[P[t]] = t;
  for (int t = last - first + 1; t < n; t++) {
    const int r = P[t];
    int found = 0;
    for (int q = Lp[r]; q < Lp[r + 1]; q++) {
      const int u = w.position[Li[q]];
      if (u < 0) continue;
      B[u + t * ld] = B[t + u * ld] = Z[q];
      found++;
    }
    if (found != n - t) vrs::error("the factor lacks the fill of column %d", last + 1);
    w.pacer.add(Lp[r + 1] - Lp[r]);
  }
  for (int t = 0; t < n; t++) w.position[P[t]] = -1;

  double *z = w.sum;
  for (int c = last; c >= first; c--) {
    const int a = c - first;
    const double *v = Lx + Lp[c] - a;  // v[u] = L[P[u],c] for u > a
    const double d = Lx[Lp[c]];
    for (int u = a + 1; u < n; u++) z[u] = 0;
    for (int b = a + 1; b < n; b++) {
      const double *Bb = B + b * ld;
      const double vb = v[b];
      for (int u = a + 1; u < n; u++) z[u] += Bb[u] * vb;
    }
    double offdiag = 0;
    for (int u = a + 1; u < n; u++) {
      const double zu = -z[u] / d;
      Z[Lp[c] + u - a] = B[u + a * ld] = B[a + u * ld] = zu;
      offdiag += zu * v[u];
    }
    Z[Lp[c]] = B[a + a * ld] = (1 / d - offdiag) / d;
    w.pacer.add(static_cast<double>(n - a) * (n - a));
  }
}

// Scratch of count items; exhaustion ends the call like any failed request.
template <typename T>
vrs::heap_array<T> scratch(int64_t count) {
  vrs::heap_array<T> block(vrs::heap_new<T>(count));
  if (!block) throw std::bad_alloc();
  return block;
}

}  // namespace

void vrs::selected_inverse(int m, const int *Lp, const int *Li, const double *Lx, double *Z) {
  heap_array<int> mark = scratch<int>(m), position = scratch<int>(m), supernode_start = scratch<int>(m);
  heap_array<double> column = scratch<double>(m), sum = scratch<double>(m), block;
  inverse_work w = {m, Lp, Li, Lx, Z, mark.get(), column.get(), sum.get(), position.get(), nullptr, {}};
  for (int i = 0; i < m; i++) w.mark[i] = w.position[i] = -1;

  // supernode_start[c]: the first column of c's supernode
  int largest = 0;
  for (int first = 0; first < m;) {
    int last = first;
    while (continues(w, last)) last++;
    for (int c = first; c <= last; c++) supernode_start[c] = first;
    const int n = Lp[first + 1] - Lp[first];
    if (last > first && n <= dense_block_limit && n > largest) largest = n;
    first = last + 1;
  }
  if (largest > 0) {
    block = scratch<double>(static_cast<int64_t>(largest) * largest);
    w.block = block.get();
  }

  for (int last = m - 1; last >= 0;) {
    const int first = supernode_start[last];
    if (last > first && Lp[first + 1] - Lp[first] <= dense_block_limit) {
      inverse_supernode(w, first, last);
    } else {
      for (int c = last; c >= first; c--) inverse_column(w, c);
    }
    last = first - 1;
  }
}
