// Linear solvers of the damped normal equations (J^T J + damping) x = b,
// behind one interface, and the factory that picks one for a fit.
//
// A fit asks its solver once how J^T J is to be stored (analyse), then
// hands it the damped matrix and a right-hand side at every trial step
// (factor_and_solve). The solver keeps whatever it needs between the two;
// when the fit is over its last factorization can serve later solves
// (standard errors, confidence intervals) through the same object, kept
// for R behind an external pointer (kept_factor.cpp).
#ifndef VRS_LINEAR_H
#define VRS_LINEAR_H

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorsel.h"

namespace vrs {

// The triangle of J^T J over the free unknowns in which a solver takes its
// matrices, in compressed columns.
enum class stored_triangle { lower, upper };

// J over the free unknowns, its rows scaled as the fit's objective scales
// them, in the one of its two forms that the fit holds (the other null);
// the free unknowns are its columns from first on.
struct jacobian_view {
  const vrs_ccsm *ccs;
  const vrs_crsm *crs;
  int first;
};

// What an iterative solver takes from a fit's settings.
struct iteration_settings {
  int operator_choice;  // VRS_PCG_*
  double forcing;       // > 0: steps stop early by the quadratic model's test; 0: solved in full
};

class linear_solver {
 public:
  virtual ~linear_solver() = default;

  // Analyses the pattern of lower, the lower triangle of J^T J over the
  // free unknowns (its values are not read). upper_allowed: the assembler
  // can write the upper triangle instead. Returns the triangle in which
  // every matrix of factor_and_solve comes. Called once, before any solve.
  virtual stored_triangle analyse(const vrs_ccsm *lower, bool upper_allowed) = 0;

  // x = A^-1 b for A of the analysed pattern, in the triangle analyse
  // chose; x may be b. Returns false, with x untouched, when A is not
  // numerically positive definite (the fit then raises the damping).
  virtual bool factor_and_solve(const vrs_ccsm *A, const double *b, double *x) = 0;

  // Whether the last factorization can serve solve_factored: there was
  // one and it succeeded.
  virtual bool has_factor() const = 0;

  // X = M^-1 B for the ncol columns of B (order() x ncol, column-major),
  // M the matrix of the last successful factorization. Requires has_factor().
  virtual void solve_factored(const double *B, int ncol, double *X) = 0;

  // The order of the matrices, the free unknowns of the fit.
  virtual int order() const = 0;

  // The rest serves solvers that work with products by J and J^T rather
  // than with J^T J; a factorization ignores it.

  // The fit's settings for iterative steps, before anything else.
  virtual void configure(const iteration_settings &settings) { (void)settings; }

  // The threads (>= 1) the solver may use for its own work, before
  // anything but configure; a solver without parallel work ignores it.
  virtual void use_threads(int threads) { (void)threads; }

  // Whether a step may be an approximate solution: the fit then predicts
  // its reduction from J times the step, not from the damped equations.
  virtual bool approximate_steps() const { return false; }

  // Whether each solve iterates (conjugate gradients) rather than
  // factoring: its cost grows with the system's condition, so that a
  // search for the damping that starts from the undamped system pays most.
  virtual bool iterates() const { return false; }

  // Asked once, by a fit without bounds, with the first J and before
  // analyse: whether each step is to come from J and the damped diagonal
  // (solve_with_jacobian) instead of the assembled J^T J, which the fit
  // then never forms. jacobian_entries: J's entries in the free columns;
  // normal_products: the sum over J's rows of k (k + 1) / 2 for k such
  // entries, the products of one assembly of J^T J's lower triangle and a
  // bound on its entries.
  virtual bool takes_jacobian(const jacobian_view &J, int order, double jacobian_entries, double normal_products) {
    (void)J;
    (void)order;
    (void)jacobian_entries;
    (void)normal_products;
    return false;
  }

  // x = (J^T J + diag(damped - undamped))^-1 b: undamped is the diagonal
  // of J^T J (the squared column norms of J), damped the same with the
  // damping added. J is borrowed until the next call or keep_borrowed.
  // Returns false as factor_and_solve does.
  virtual bool solve_with_jacobian(const jacobian_view &J, const double *damped, const double *undamped,
                                   const double *b, double *x) {
    (void)J;
    (void)damped;
    (void)undamped;
    (void)b;
    (void)x;
    return false;
  }

  // Before the fit hands the solver on for later solves (and releases its
  // J): a copy of whatever the solver borrowed.
  virtual void keep_borrowed() {}
  // One line on how the systems are solved, for a trace: which solver an
  // automatic choice took and why, or what the elimination found. Empty
  // when there is nothing to say beyond the solver's name.
  virtual std::string description() const { return std::string(); }

  // The size of the Cholesky factor that analyse planned: its entries and
  // the floating-point operations of one factorization; false for a
  // solver that makes no such factor.
  virtual bool factor_cost(double *entries, double *flops) const {
    (void)entries;
    (void)flops;
    return false;
  }
};

// Unknowns to be eliminated block by block: groups whose blocks of J^T J
// are dense and which share no entry of J^T J with one another (an
// independent set), so that their part of the matrix is block diagonal.
struct elimination_set {
  std::vector<int> group;  // per unknown: 0 kept, else its block, 1..nblocks
  int nblocks = 0;
  int eliminated = 0;      // unknowns in the blocks
  bool given = false;      // the caller's blocks rather than the pattern's
};

// Groups of unknowns found from a pattern are eliminated only up to this
// size: a block costs b^3 / 3 operations to factor and b^2 values to keep,
// and a larger group of unknowns with the same neighbours (a dense
// problem) is better left to the factorization of the kept system.
constexpr int largest_found_block = 64;
// A reduced system is factored densely up to this order, where its array
// (8 n^2 bytes) reaches 288 MB.
constexpr int largest_dense_reduced_order = 6000;

// The caller's blocks (a number per unknown of order, 0 for the kept ones,
// equal numbers for one block) renumbered 1.. in the order of their
// numbers; whether two blocks are coupled is for the caller to check.
elimination_set numbered_blocks(const int *blocks, int order);

// Where the unknowns of an elimination set go: the kept ones in their
// order (kept; kept_index per unknown, -1 for an eliminated one), and the
// members of block g (from 0), ascending, at members[block_start[g]] up
// to members[block_start[g + 1]]; place: each eliminated unknown's
// position within its block.
struct block_layout {
  std::vector<int> kept, kept_index, block_start, members, place;
};
block_layout lay_out_blocks(const elimination_set &set);

// A hash of the integers in [first, last), for grouping equal lists.
uint64_t index_list_hash(const int *first, const int *last);
// The same built one index at a time (FNV-1a): h = index_hash_start, then
// h = index_hash_step(h, i) for each i of the list in order.
constexpr uint64_t index_hash_start = 1469598103934665603ULL;
inline uint64_t index_hash_step(uint64_t h, int i) {
  return (h ^ static_cast<uint64_t>(static_cast<uint32_t>(i))) * 1099511628211ULL;
}

// Cholesky factor of the b x b block D (column-major, lower triangle
// read) in place; false when D is not numerically positive definite.
// Inline, with the two solves, for the loops over many small blocks.
inline bool block_cholesky(double *D, int b) {
  for (int j = 0; j < b; ++j) {
    double d = D[j + b * j];
    for (int k = 0; k < j; ++k) d -= D[j + b * k] * D[j + b * k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double root = std::sqrt(d);
    D[j + b * j] = root;
    for (int i = j + 1; i < b; ++i) {
      double s = D[i + b * j];
      for (int k = 0; k < j; ++k) s -= D[i + b * k] * D[j + b * k];
      D[i + b * j] = s / root;
    }
  }
  return true;
}

// v = L^-1 v for the factor of block_cholesky.
inline void block_forward_solve(const double *L, int b, double *v) {
  for (int i = 0; i < b; ++i) {
    double s = v[i];
    for (int k = 0; k < i; ++k) s -= L[i + b * k] * v[k];
    v[i] = s / L[i + b * i];
  }
}

// v = L^-T v.
inline void block_backward_solve(const double *L, int b, double *v) {
  for (int i = b - 1; i >= 0; --i) {
    double s = v[i];
    for (int k = i + 1; k < b; ++k) s -= L[k + b * i] * v[k];
    v[i] = s / L[i + b * i];
  }
}

// The elimination set of the pattern of lower (the lower triangle of
// J^T J): from blocks when it is not null (a number per unknown, 0 for the
// kept ones, equal numbers for one block; two blocks that share an entry
// of J^T J are an error naming them), else found greedily: unknowns with
// the same neighbours in J^T J form one group (the coordinates of one
// point), and groups of few neighbours are taken first, each excluding its
// neighbours.
elimination_set find_elimination_set(const vrs_ccsm *lower, const int *blocks);

// A solver for the number given in the fit's options (VRS_SOLVER_*), or
// null for a number that names none. blocks: the caller's elimination set
// over the free unknowns (see find_elimination_set), or null; read by the
// block-eliminating and the automatic solvers only.
std::unique_ptr<linear_solver> make_linear_solver(int solver, const int *blocks = nullptr);

// The sparse Cholesky factorization of the Matrix package's CHOLMOD.
std::unique_ptr<linear_solver> make_cholmod_solver();

// Conjugate gradients on the damped normal equations, assembled
// (preconditioned by their block diagonal) or through products with J and
// J^T (preconditioned by their diagonal), or on the reduced system of
// J's blocks (VRS_PCG_SCHUR: blocks as for make_jacobian_schur_solver).
std::unique_ptr<linear_solver> make_pcg_solver(const int *blocks = nullptr);

// Relative residual ||A x - b|| <= cg_tolerance ||b|| ends the conjugate
// gradients of a step (unless the forcing test ends them first) and of
// every solve with a kept matrix; the latter serve the standard errors'
// own iterations (R/covariance.R) as a preconditioner that is all but
// the matrix's inverse.
constexpr double cg_tolerance = 1e-10;

// x = A^-1 b for the symmetric positive definite A of order n, from 0, by
// conjugate gradients: multiply(v, y) sets y = A v, precondition(r, z)
// z = M^-1 r. They stop at the relative residual cg_tolerance or, with
// forcing > 0, once iteration i lowers the quadratic model
// q(x) = x^T A x / 2 - b^T x by less than forcing |q_i| / i; false when
// their limit (twice the order, at least 100) comes first, the curvature
// of a direction is not positive, or a number is not finite. work: 4 n.
bool conjugate_gradients(int n, const double *b, double forcing,
                         const std::function<void(const double *, double *)> &multiply,
                         const std::function<void(const double *, double *)> &precondition, double *x,
                         double *work);

// Block elimination: the elimination set's blocks are inverted exactly and
// the reduced system of the kept unknowns (their Schur complement) is
// factored, densely by LAPACK when it is small or dense, else by CHOLMOD.
// Without any block to eliminate it is the Cholesky solver.
std::unique_ptr<linear_solver> make_schur_solver(const int *blocks);
// The same with the elimination set already found.
std::unique_ptr<linear_solver> make_schur_solver(elimination_set set);

// What the elimination through J found: unknowns eliminated and kept, and
// the entries of J^T J that couple an eliminated unknown with a kept one.
struct jacobian_elimination {
  int eliminated;
  int kept;
  double couplings;
};

// Runs work(t) for t = 0 .. count - 1, each on a thread of its own where
// the build has OpenMP, one after the other where it has not. work never
// calls R. An exception from any call is rethrown, once all are done.
void run_in_parallel(int count, const std::function<void(int)> &work);

// J's rows, whichever its form.
inline int jacobian_rows(const jacobian_view &J) { return J.ccs != nullptr ? J.ccs->nr : J.crs->nr; }

// f(r, j, q) for every entry of J in a free column: row r, free column j,
// position q in J's values, in J's storage order. Either order visits the
// entries of a row by ascending column.
template <class F>
void for_each_jacobian_entry(const jacobian_view &J, int order, F f) {
  if (J.crs != nullptr) {
    const vrs_crsm &A = *J.crs;
    for (int r = 0; r < A.nr; ++r)
      for (int q = A.rowptr[r]; q < A.rowptr[r + 1]; ++q)
        if (A.colidx[q] >= J.first) f(r, A.colidx[q] - J.first, q);
    return;
  }
  const vrs_ccsm &A = *J.ccs;
  for (int j = 0; j < order; ++j)
    for (int q = A.colptr[J.first + j]; q < A.colptr[J.first + j + 1]; ++q) f(A.rowidx[q], j, q);
}

// for_each_jacobian_entry for an f that writes only what belongs to row
// r: with J in compressed rows, runs of rows go to up to threads threads.
template <class F>
void for_each_jacobian_entry_by_rows(const jacobian_view &J, int order, int threads, F f) {
  if (J.crs == nullptr || threads <= 1) {
    for_each_jacobian_entry(J, order, f);
    return;
  }
  const vrs_crsm &A = *J.crs;
  run_in_parallel(threads, [&](int t) {
    const int first = static_cast<int>(static_cast<int64_t>(A.nr) * t / threads);
    const int last = static_cast<int>(static_cast<int64_t>(A.nr) * (t + 1) / threads);
    for (int r = first; r < last; ++r)
      for (int q = A.rowptr[r]; q < A.rowptr[r + 1]; ++q)
        if (A.colidx[q] >= J.first) f(r, A.colidx[q] - J.first, q);
  });
}

// J's rows laid out by the blocks of an elimination set, for a plan of
// J's entries block by block: the plan's rows are those of block 1, then
// block 2, ..., then those of no block, at block_rows[g] to
// block_rows[g + 1] for block g + 1 (nblocks + 2 values; rows without
// entries in the free columns are left out); plan row i holds the entries
// entry_start[i] to entry_start[i + 1], its eliminated_in_row[i]
// eliminated ones first. next_eliminated[r] and next_kept[r] (per row of
// J): where row r's first eliminated and first kept entry go, for the
// caller's pass that writes the plan. Ints: the caller's vector of int.
template <class Ints>
struct block_rows_plan {
  std::vector<int> block_rows;
  Ints entry_start, eliminated_in_row, next_eliminated, next_kept;
};

// group: per free unknown 0 (kept) or its block, 1 to nblocks. The passes
// over J take up to threads threads where J is in compressed rows.
template <class Ints>
block_rows_plan<Ints> plan_block_rows(const jacobian_view &J, int order, const std::vector<int> &group, int nblocks,
                                      int threads) {
  const int n = jacobian_rows(J);
  block_rows_plan<Ints> plan;
  // per row: its block (0 none), then its place among the plan's rows;
  // its eliminated and its kept entries, then where the next of each goes
  Ints row_block(static_cast<size_t>(n), 0);
  Ints &eliminated = plan.next_eliminated, &kept = plan.next_kept;
  eliminated.assign(static_cast<size_t>(n), 0);
  kept.assign(static_cast<size_t>(n), 0);
  for_each_jacobian_entry_by_rows(J, order, threads, [&](int r, int j, int) {
    if (group[j] > 0) {
      row_block[r] = group[j];
      ++eliminated[r];
    } else {
      ++kept[r];
    }
  });
  std::vector<int> &block_rows = plan.block_rows;
  block_rows.assign(static_cast<size_t>(nblocks) + 2, 0);  // the last run: rows of no block
  for (int r = 0; r < n; ++r)
    if (eliminated[r] + kept[r] > 0) ++block_rows[(row_block[r] > 0 ? row_block[r] - 1 : nblocks) + 1];
  for (int g = 0; g <= nblocks; ++g) block_rows[g + 1] += block_rows[g];
  const int used_rows = block_rows[nblocks + 1];
  plan.entry_start.assign(static_cast<size_t>(used_rows) + 1, 0);
  plan.eliminated_in_row.assign(static_cast<size_t>(used_rows), 0);
  {
    // row_block becomes each row's place in the plan (-1: no entries)
    std::vector<int> next(block_rows.begin(), block_rows.end() - 1);
    for (int r = 0; r < n; ++r) {
      if (eliminated[r] + kept[r] == 0) {
        row_block[r] = -1;
        continue;
      }
      const int i = next[row_block[r] > 0 ? row_block[r] - 1 : nblocks]++;
      row_block[r] = i;
      plan.eliminated_in_row[i] = eliminated[r];
      plan.entry_start[i + 1] = eliminated[r] + kept[r];
    }
  }
  for (int i = 0; i < used_rows; ++i) plan.entry_start[i + 1] += plan.entry_start[i];
  for (int r = 0; r < n; ++r)
    if (row_block[r] >= 0) {
      eliminated[r] = plan.entry_start[row_block[r]];
      kept[r] = eliminated[r] + plan.eliminated_in_row[row_block[r]];
    }
  return plan;
}

// The blocks of J's order free columns to eliminate: the caller's (a
// number per free unknown, 0 kept; two blocks in one row are an error
// naming them), or, when blocks is null, groups of columns with the same
// rows, taken greedily (those whose rows hold the fewest entries of J
// first), each taking its rows away from the groups after it, so that no
// two taken groups share a row. Found groups have at most
// largest_found_block columns.
elimination_set jacobian_elimination_set(const jacobian_view &J, int order, const int *blocks);

// A given block larger than this is no block to invert densely (b^2
// values): elimination through J leaves such a set alone.
constexpr int largest_given_block = 1000;

// Block elimination that takes its steps from J (solve_with_jacobian),
// never forming J^T J, for J's pattern over order free unknowns: the
// blocks are groups of columns with the same rows that share no row with
// one another, or the caller's blocks (an error names two that share a
// row). Null, with the summary filled, when nothing is eliminated, when
// the reduced system is too large to be factored densely, or when found
// blocks keep more than largest_kept_share of the unknowns.
// threads: as many as it may use for forming the reduced system and
// back-substituting.
std::unique_ptr<linear_solver> make_jacobian_schur_solver(const jacobian_view &J, int order, const int *blocks,
                                                          double largest_kept_share, int threads,
                                                          jacobian_elimination *summary);

// Conjugate gradients on the reduced system of block elimination through
// J, the system never formed: each product with it goes through J's
// entries block by block, and the preconditioner is its block diagonal
// over groups of kept columns with the same rows (a camera's
// parameters). set: from jacobian_elimination_set; null when a block has
// more than largest_given_block unknowns. forcing as for
// conjugate_gradients; threads: as many as the products through J may
// use; summary: as for make_jacobian_schur_solver.
std::unique_ptr<linear_solver> make_schur_pcg_solver(const jacobian_view &J, int order, elimination_set set,
                                                     double forcing, int threads, jacobian_elimination *summary);

// Cholesky, block elimination or conjugate gradients, picked in analyse
// from the pattern.
std::unique_ptr<linear_solver> make_auto_solver(const int *blocks);

// The Cholesky factor L of the n x n matrix A (column-major, lower
// triangle read and overwritten by L), as LAPACK's dpotrf; with more than
// one thread, large matrices by tiles with up to threads threads (the
// factor then differs from dpotrf's in its last bits, but not between
// thread counts). False when A is not numerically positive definite.
bool dense_cholesky(double *A, int n, int threads);

// An external pointer, with a finalizer, that takes a fit's kept solver
// by R_SetExternalPtrAddr; made before the fit so that nothing allocates
// between the fit and the hand-over.
SEXP kept_factor_handle();
// The solver behind such a handle when its factorization can serve for
// solves, or null (a handle restored from a saved object points nowhere).
linear_solver *usable_kept_factor(SEXP handle);
// X = M^-1 B for the ncol columns of B (order x ncol), M the kept factorization.
void kept_factor_solve(linear_solver *solver, const double *B, int ncol, double *X);

}  // namespace vrs

#endif
