// Block elimination of the damped normal equations: the Schur complement.
//
// Order the unknowns as E (eliminated) and C (kept), A = [A_EE A_EC; A_CE
// A_CC], with A_EE block diagonal: groups of unknowns whose dense blocks of
// J^T J share no entry with one another (the three coordinates of each
// point in bundle adjustment, the parameters of each group of a grouped
// model). Then
//   S x_C = b_C - A_CE A_EE^-1 b_E,  S = A_CC - A_CE A_EE^-1 A_EC,
//   x_E = A_EE^-1 (b_E - A_EC x_C),
// and A_EE^-1 costs one small dense Cholesky factorization per block. A
// is positive definite exactly when every block and S are, so a failed
// block or a failed S is a matrix that needs more damping.
//
// The pattern of S (A_CC plus a clique over the kept neighbours of every
// block) is found once in analyse; each try forms its values. A small or
// dense S is factored by LAPACK's dense Cholesky, a large sparse one by
// CHOLMOD through the Cholesky solver of the fit, with its analysis kept.
// Without bounds, and when S is small enough to be dense, the elimination
// is formed from J instead (jacobian_schur.cpp), without J^T J.
// The block factors and the coupling blocks A_EC of the last try are kept,
// so that the last factorization serves later solves (standard errors,
// intervals) through the same elimination.
#define USE_FC_LEN_T
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "linear/vrs_linear.h"
#include "vrs_host.h"

#ifndef FCONE
#define FCONE
#endif

namespace {

// A reduced system of up to this order is factored densely: LAPACK's
// blocked Cholesky of a few hundred unknowns takes well under a
// millisecond, less than CHOLMOD's bookkeeping for the same matrix.
const int dense_reduced_order = 400;
// A larger one is factored densely too when its lower triangle is at
// least this full (the supernodes of a sparse factorization would be
// dense anyway), up to an order whose dense array stays small (8 n^2
// bytes: 288 MB at 6000). The reduced camera systems of bundle adjustment
// fill a third of their triangle; there a try with the dense factor took
// 0.06 s against CHOLMOD's 0.13 s at order 450, and 0.53 s against 0.79 s
// at order 1,350.
const double dense_reduced_share = 0.25;
// Blocks found in J are eliminated through J only when the kept unknowns
// are at most this share of all.
const double jacobian_largest_kept_share = 0.5;

class schur_solver final : public vrs::linear_solver {
 public:
  explicit schur_solver(const int *blocks) : blocks_(blocks) {}
  explicit schur_solver(vrs::elimination_set set) : set_(std::move(set)), have_set_(true) {}

  vrs::stored_triangle analyse(const vrs_ccsm *lower, bool upper_allowed) override {
    order_ = lower->nc;
    factored_ = false;
    if (!have_set_) set_ = vrs::find_elimination_set(lower, blocks_);
    if (set_.eliminated == 0) {
      plain_ = vrs::make_cholmod_solver();
      description_ = "block elimination: no block-diagonal set of unknowns to eliminate, plain Cholesky";
      return plain_->analyse(lower, upper_allowed);
    }
    place_unknowns(lower);
    plan_reduced_system(lower);
    locate_blocks(lower);
    char text[200];
    std::snprintf(text, sizeof text,
                  "block elimination: %d of %d unknowns in %d blocks%s, reduced system of order %d (%s)",
                  set_.eliminated, order_, set_.nblocks, set_.given ? " given" : "", nkept_,
                  nkept_ == 0 ? "none" : dense_ ? "dense LAPACK Cholesky" : "sparse CHOLMOD");
    description_ = text;
    return vrs::stored_triangle::lower;
  }

  // Without bounds the elimination is formed from J when its reduced
  // system is small enough to be dense and, for blocks found rather than
  // given, when they hold most of the unknowns (a few blocks beside a
  // large kept system save nothing); the fit then never forms J^T J.
  void use_threads(int threads) override { threads_ = threads; }

  bool takes_jacobian(const vrs::jacobian_view &J, int order, double, double) override {
    if (have_set_) return false;
    vrs::jacobian_elimination found;
    through_jacobian_ = vrs::make_jacobian_schur_solver(J, order, blocks_, jacobian_largest_kept_share, threads_, &found);
    if (!through_jacobian_) return false;
    order_ = order;
    description_ = through_jacobian_->description();
    return true;
  }

  bool solve_with_jacobian(const vrs::jacobian_view &J, const double *damped, const double *undamped,
                           const double *b, double *x) override {
    return through_jacobian_->solve_with_jacobian(J, damped, undamped, b, x);
  }

  void keep_borrowed() override {
    if (through_jacobian_) through_jacobian_->keep_borrowed();
  }

  bool factor_and_solve(const vrs_ccsm *A, const double *b, double *x) override {
    if (plain_) return plain_->factor_and_solve(A, b, x);
    factored_ = false;
    if (!eliminate_blocks(A)) return false;
    std::copy(b, b + order_, rhs_.begin());
    reduce(rhs_.data(), reduced_rhs_.data());
    if (dense_) {
      if (!factor_dense()) return false;
      solve_dense(reduced_rhs_.data(), 1);
      kept_x_.assign(reduced_rhs_.begin(), reduced_rhs_.end());
    } else if (nkept_ > 0) {
      if (!reduced_->factor_and_solve(&S_, reduced_rhs_.data(), kept_x_.data())) return false;
    }
    back_substitute(rhs_.data(), kept_x_.data(), x);
    factored_ = true;
    return true;
  }

  bool has_factor() const override {
    if (through_jacobian_) return through_jacobian_->has_factor();
    if (plain_) return plain_->has_factor();
    return factored_ && (dense_ || nkept_ == 0 || reduced_->has_factor());
  }

  void solve_factored(const double *B, int ncol, double *X) override {
    if (through_jacobian_) {
      through_jacobian_->solve_factored(B, ncol, X);
      return;
    }
    if (plain_) {
      plain_->solve_factored(B, ncol, X);
      return;
    }
    const size_t n = static_cast<size_t>(order_), nc = static_cast<size_t>(nkept_);
    std::vector<double> R(nc * static_cast<size_t>(ncol)), XC(nc * static_cast<size_t>(ncol));
    for (int k = 0; k < ncol; ++k) reduce(B + n * k, R.data() + nc * k);
    if (dense_) {
      solve_dense(R.data(), ncol);
      XC.swap(R);
    } else if (nkept_ > 0) {
      reduced_->solve_factored(R.data(), ncol, XC.data());
    }
    for (int k = 0; k < ncol; ++k) back_substitute(B + n * k, XC.data() + nc * k, X + n * k);
  }

  int order() const override { return order_; }

  std::string description() const override { return description_; }

  bool factor_cost(double *entries, double *flops) const override {
    return plain_ ? plain_->factor_cost(entries, flops) : false;
  }

 private:
  // The kept unknowns in their order, and the members of each block.
  void place_unknowns(const vrs_ccsm *lower) {
    vrs::block_layout layout = vrs::lay_out_blocks(set_);
    kept_ = std::move(layout.kept);
    kept_index_ = std::move(layout.kept_index);
    block_start_ = std::move(layout.block_start);
    members_ = std::move(layout.members);
    nkept_ = static_cast<int>(kept_.size());
    // The kept neighbours of each block (indices into the kept unknowns,
    // ascending), from the block's columns and rows of the triangle: every
    // coupling entry, counted per block and laid out flat, then each
    // block's run made unique. A list per block would cost an allocation
    // and its regrowth for each of many small blocks.
    const int nblocks = set_.nblocks;
    std::vector<int64_t> found_start(static_cast<size_t>(nblocks) + 1, 0);
    for (int c = 0; c < order_; ++c)
      for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
        const int gr = set_.group[lower->rowidx[q]], gc = set_.group[c];
        if ((gr == 0) != (gc == 0)) ++found_start[gr + gc];
      }
    for (int g = 0; g < nblocks; ++g) found_start[g + 1] += found_start[g];
    std::vector<int> found(static_cast<size_t>(found_start[nblocks]));
    {
      std::vector<int64_t> next(found_start.begin(), found_start.end() - 1);
      for (int c = 0; c < order_; ++c)
        for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
          const int r = lower->rowidx[q];
          const int gr = set_.group[r], gc = set_.group[c];
          if (gc > 0 && gr == 0) found[next[gc - 1]++] = kept_index_[r];
          if (gr > 0 && gc == 0) found[next[gr - 1]++] = kept_index_[c];
        }
    }
    neighbour_start_.assign(static_cast<size_t>(nblocks) + 1, 0);
    neighbours_.clear();
    std::vector<int> seen(static_cast<size_t>(nkept_), -1);
    for (int g = 0; g < nblocks; ++g) {
      const size_t first = neighbours_.size();
      for (int64_t t = found_start[g]; t < found_start[g + 1]; ++t)
        if (seen[found[t]] != g) {
          seen[found[t]] = g;
          neighbours_.push_back(found[t]);
        }
      std::sort(neighbours_.begin() + static_cast<std::ptrdiff_t>(first), neighbours_.end());
      neighbour_start_[g + 1] = static_cast<int64_t>(neighbours_.size());
    }
  }

  int block_size(int g) const { return block_start_[g + 1] - block_start_[g]; }
  int neighbour_count(int g) const { return static_cast<int>(neighbour_start_[g + 1] - neighbour_start_[g]); }

  // The pattern of S over the kept unknowns: A_CC and, for every block, all
  // pairs of its kept neighbours; dense or sparse by its size and fill.
  void plan_reduced_system(const vrs_ccsm *lower) {
    const int nc = nkept_;
    // the blocks next to each kept unknown
    std::vector<int64_t> touch_start(static_cast<size_t>(nc) + 1, 0);
    for (int k : neighbours_) ++touch_start[k + 1];
    for (int j = 0; j < nc; ++j) touch_start[j + 1] += touch_start[j];
    std::vector<int> touching(neighbours_.size());
    {
      std::vector<int64_t> next(touch_start.begin(), touch_start.end() - 1);
      for (int g = 0; g < set_.nblocks; ++g)
        for (int64_t q = neighbour_start_[g]; q < neighbour_start_[g + 1]; ++q) touching[next[neighbours_[q]]++] = g;
    }
    std::vector<int> colptr(static_cast<size_t>(nc) + 1, 0), rows;
    std::vector<int> mark(static_cast<size_t>(nc), -1);
    std::vector<int> own, previous_own;
    for (int j = 0; j < nc; ++j) {
      const size_t first = rows.size();
      // The unknowns of one camera have the same blocks next to them and
      // the same entries in A_CC: the column of the second is that of the
      // first without its diagonal, and is copied.
      if (j > 0 && twin_of_previous(lower, j, touch_start, touching, &own, &previous_own) &&
          colptr[j] - colptr[j - 1] >= 2 && rows[colptr[j - 1] + 1] == j) {
        rows.insert(rows.end(), rows.begin() + colptr[j - 1] + 1, rows.begin() + colptr[j]);
        colptr[j + 1] = static_cast<int>(rows.size());
        continue;
      }
      const int c = kept_[j];
      for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
        const int r = kept_index_[lower->rowidx[q]];
        if (r >= 0 && mark[r] != j) {
          mark[r] = j;
          rows.push_back(r);
        }
      }
      if (mark[j] != j) {  // the diagonal, present whatever A_CC holds
        mark[j] = j;
        rows.push_back(j);
      }
      for (int64_t t = touch_start[j]; t < touch_start[j + 1]; ++t) {
        const int g = touching[t];
        const int *first_neighbour = neighbours_.data() + neighbour_start_[g];
        const int *last = neighbours_.data() + neighbour_start_[g + 1];
        for (const int *r = std::lower_bound(first_neighbour, last, j); r != last; ++r)
          if (mark[*r] != j) {
            mark[*r] = j;
            rows.push_back(*r);
          }
      }
      std::sort(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end());
      if (rows.size() > static_cast<size_t>(INT32_MAX))
        vrs::error("block elimination: the reduced system has more than %d entries", INT32_MAX);
      colptr[j + 1] = static_cast<int>(rows.size());
    }
    const double triangle = 0.5 * static_cast<double>(nc) * (nc + 1.0);
    dense_ = nc > 0 && (nc <= dense_reduced_order ||
                        (nc <= vrs::largest_dense_reduced_order && static_cast<double>(rows.size()) >= dense_reduced_share * triangle));
    S_colptr_.swap(colptr);
    S_rowidx_.swap(rows);
    if (dense_) {
      S_dense_.assign(static_cast<size_t>(nc) * nc, 0.0);
    } else if (nc > 0) {
      S_values_.assign(S_rowidx_.size(), 0.0);
      S_ = {nc, nc, static_cast<int>(S_rowidx_.size()), S_values_.data(), S_rowidx_.data(), S_colptr_.data()};
      reduced_ = vrs::make_cholmod_solver();
      reduced_->analyse(&S_, false);
    }
    // A_CC's entries and their places in S
    kept_entries_.clear();
    for (int j = 0; j < nc; ++j) {
      const int c = kept_[j];
      for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
        const int r = kept_index_[lower->rowidx[q]];
        if (r >= 0) kept_entries_.push_back({q, reduced_position(r, j)});
      }
    }
    reduced_rhs_.assign(static_cast<size_t>(nc), 0.0);
    kept_x_.assign(static_cast<size_t>(nc), 0.0);
    rhs_.assign(static_cast<size_t>(order_), 0.0);
  }

  // The kept rows at or below from of kept column j of A, ascending, into out.
  void kept_rows(const vrs_ccsm *lower, int j, int from, std::vector<int> *out) const {
    out->clear();
    const int c = kept_[j];
    for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
      const int r = kept_index_[lower->rowidx[q]];
      if (r >= from) out->push_back(r);
    }
  }

  // Whether kept column j has the blocks of column j - 1 next to it and
  // the entries of column j - 1 below j in A_CC (its diagonal besides), so
  // that its column of S is that of j - 1 without the diagonal.
  bool twin_of_previous(const vrs_ccsm *lower, int j, const std::vector<int64_t> &touch_start,
                        const std::vector<int> &touching, std::vector<int> *own, std::vector<int> *previous) const {
    const int64_t count = touch_start[j + 1] - touch_start[j];
    if (count != touch_start[j] - touch_start[j - 1] ||
        !std::equal(touching.begin() + touch_start[j], touching.begin() + touch_start[j + 1],
                    touching.begin() + touch_start[j - 1]))
      return false;
    kept_rows(lower, j, j, own);
    if (own->empty() || own->front() != j) own->insert(own->begin(), j);
    kept_rows(lower, j - 1, j, previous);
    return *own == *previous;
  }

  // Where entry (r, j), r >= j, of S lives in its values.
  int64_t reduced_position(int r, int j) const {
    if (dense_) return r + static_cast<int64_t>(nkept_) * j;
    const int *first = S_rowidx_.data() + S_colptr_[j], *last = S_rowidx_.data() + S_colptr_[j + 1];
    return std::lower_bound(first, last, r) - S_rowidx_.data();
  }

  // The position of (r, j) in S's values, given that of an entry of
  // column j at or above row r: the kept neighbours of a block come in
  // runs (a camera's unknowns), which sit next to one another in S's
  // columns, so the next row is mostly the next entry.
  int64_t next_position(int64_t q, int r, int j) const {
    if (dense_) return r + static_cast<int64_t>(nkept_) * j;
    if (S_rowidx_[q] == r) return q;
    if (S_rowidx_[q + 1] == r) return q + 1;
    const int *last = S_rowidx_.data() + S_colptr_[j + 1];
    return std::lower_bound(S_rowidx_.data() + q, last, r) - S_rowidx_.data();
  }

  // The positions in A's values of each block (b x b, its lower triangle;
  // -1 where the pattern has no entry) and of its coupling A_EC (b x k),
  // found in one pass over the columns and one over the rows of each
  // block's unknowns, and room for their values at every try.
  void locate_blocks(const vrs_ccsm *lower) {
    block_offset_.assign(static_cast<size_t>(set_.nblocks) + 1, 0);
    coupling_offset_.assign(static_cast<size_t>(set_.nblocks) + 1, 0);
    largest_coupling_ = 0;
    for (int g = 0; g < set_.nblocks; ++g) {
      const int64_t b = block_size(g), k = neighbour_count(g);
      block_offset_[g + 1] = block_offset_[g] + b * b;
      coupling_offset_[g + 1] = coupling_offset_[g] + b * k;
      largest_coupling_ = std::max(largest_coupling_, b * std::max<int64_t>(k, 1));
    }
    std::vector<int> place(static_cast<size_t>(order_), -1);  // an unknown's place in its block
    for (int g = 0; g < set_.nblocks; ++g)
      for (int a = 0; a < block_size(g); ++a) place[members_[block_start_[g] + a]] = a;
    // The couplings are read in the order of A's values: the blocks of the
    // points meet the long columns of the cameras at scattered places,
    // and a pass in storage order costs a fraction of reading them block
    // by block. So they are found in that order too, in one pass over A.
    // A coupling entry's column among its block's kept neighbours is found
    // by walking the block's ascending list: in a block's column the kept
    // rows come ascending; in a kept column the blocks are met in
    // ascending order of the kept unknowns, so each block keeps where its
    // walk stopped. Entries that the pattern lacks stay 0.
    int64_t ncoupling = 0;
    for (int c = 0; c < order_; ++c)
      for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q)
        if ((set_.group[lower->rowidx[q]] == 0) != (set_.group[c] == 0)) ++ncoupling;
    // Positions of 32 bits halve the list that every try reads.
    if (coupling_offset_[set_.nblocks] > static_cast<int64_t>(INT32_MAX))
      vrs::error("block elimination: the eliminated blocks have more than %d coupling entries", INT32_MAX);
    std::vector<coupling_entry>(static_cast<size_t>(ncoupling)).swap(coupling_entries_);
    block_position_.assign(static_cast<size_t>(block_offset_[set_.nblocks]), -1);
    std::vector<int> walked(static_cast<size_t>(set_.nblocks), 0);
    int64_t found = 0;
    for (int c = 0; c < order_; ++c) {
      const int gc = set_.group[c];
      if (gc == 0) {
        const int kc = kept_index_[c];
        for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
          const int r = lower->rowidx[q], g = set_.group[r] - 1;
          if (g < 0) continue;
          const int *kept = neighbours_.data() + neighbour_start_[g];
          int &slot = walked[g];
          while (kept[slot] < kc) ++slot;
          coupling_entries_[found++] = {q, static_cast<int>(coupling_offset_[g]) + place[r] + block_size(g) * slot};
        }
      } else {
        const int g = gc - 1, b = block_size(g), a = place[c];
        const int *kept = neighbours_.data() + neighbour_start_[g];
        int *dpos = block_position_.data() + block_offset_[g];
        int slot = 0;
        for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
          const int r = lower->rowidx[q];
          const int kr = kept_index_[r];
          if (kr >= 0) {
            while (kept[slot] < kr) ++slot;
            coupling_entries_[found++] = {q, static_cast<int>(coupling_offset_[g]) + a + b * slot};
          } else {
            dpos[place[r] + b * a] = q;  // within the block, below its diagonal
          }
        }
      }
    }
    block_factor_.assign(block_position_.size(), 0.0);
    coupling_.assign(static_cast<size_t>(coupling_offset_[set_.nblocks]), 0.0);
    scratch_.assign(static_cast<size_t>(largest_coupling_), 0.0);
  }

  // Factors every block, keeps the couplings, and forms S's values.
  bool eliminate_blocks(const vrs_ccsm *A) {
    double *S = dense_ ? S_dense_.data() : S_values_.data();
    if (dense_)
      std::fill(S_dense_.begin(), S_dense_.end(), 0.0);
    else
      std::fill(S_values_.begin(), S_values_.end(), 0.0);
    for (const kept_entry &e : kept_entries_) S[e.reduced] = A->val[e.source];
    for (const coupling_entry &e : coupling_entries_) coupling_[e.coupling] = A->val[e.source];
    for (int g = 0; g < set_.nblocks; ++g) {
      const int b = block_size(g), k = neighbour_count(g);
      double *L = block_factor_.data() + block_offset_[g];
      const int *dpos = block_position_.data() + block_offset_[g];
      for (int q = 0; q < b * b; ++q) L[q] = dpos[q] >= 0 ? A->val[dpos[q]] : 0.0;
      if (!vrs::block_cholesky(L, b)) return false;
      // W^T D^-1 W = Z^T Z with Z = L^-1 W: one triangular solve per
      // column, and a product of Z with itself
      const double *W = coupling_.data() + coupling_offset_[g];
      double *Z = scratch_.data();
      std::copy(W, W + b * k, Z);
      for (int j = 0; j < k; ++j) vrs::block_forward_solve(L, b, Z + b * j);
      const int *kept = neighbours_.data() + neighbour_start_[g];
      // the points of bundle adjustment: blocks of three, their sums unrolled
      if (b == 3)
        subtract_product<3>(Z, b, k, kept, S);
      else
        subtract_product<0>(Z, b, k, kept, S);
    }
    // Entries beyond double precision make no factor that a step can trust.
    const std::vector<double> &values = dense_ ? S_dense_ : S_values_;
    for (double v : values)
      if (!std::isfinite(v)) return false;
    return true;
  }

  // S(K_i, K_j) -= Z_i^T Z_j for i >= j, the columns Z_i of b entries;
  // B > 0: b is B.
  template <int B>
  void subtract_product(const double *Z, int b, int k, const int *kept, double *S) const {
    const int length = B > 0 ? B : b;
    for (int j = 0; j < k; ++j) {
      const double *zj = Z + length * j;
      int64_t q = reduced_position(kept[j], kept[j]);
      for (int i = j; i < k; ++i) {
        const double *zi = Z + length * i;
        double sum = 0.0;
        for (int a = 0; a < length; ++a) sum += zi[a] * zj[a];
        q = next_position(q, kept[i], kept[j]);
        S[q] -= sum;
      }
    }
  }

  // r = b_C - A_CE A_EE^-1 b_E
  void reduce(const double *b, double *r) {
    for (int j = 0; j < nkept_; ++j) r[j] = b[kept_[j]];
    double *t = scratch_.data();
    for (int g = 0; g < set_.nblocks; ++g) {
      const int bs = block_size(g), k = neighbour_count(g);
      const int *member = members_.data() + block_start_[g];
      for (int a = 0; a < bs; ++a) t[a] = b[member[a]];
      vrs::block_forward_solve(block_factor_.data() + block_offset_[g], bs, t);
      vrs::block_backward_solve(block_factor_.data() + block_offset_[g], bs, t);
      const double *W = coupling_.data() + coupling_offset_[g];
      const int *kept = neighbours_.data() + neighbour_start_[g];
      for (int i = 0; i < k; ++i) {
        double sum = 0.0;
        for (int a = 0; a < bs; ++a) sum += W[a + bs * i] * t[a];
        r[kept[i]] -= sum;
      }
    }
  }

  // x_C = xc, x_E = A_EE^-1 (b_E - A_EC x_C); x may be b.
  void back_substitute(const double *b, const double *xc, double *x) {
    double *u = scratch_.data();
    for (int g = 0; g < set_.nblocks; ++g) {
      const int bs = block_size(g), k = neighbour_count(g);
      const int *member = members_.data() + block_start_[g];
      const double *W = coupling_.data() + coupling_offset_[g];
      const int *kept = neighbours_.data() + neighbour_start_[g];
      for (int a = 0; a < bs; ++a) {
        double s = b[member[a]];
        for (int i = 0; i < k; ++i) s -= W[a + bs * i] * xc[kept[i]];
        u[a] = s;
      }
      vrs::block_forward_solve(block_factor_.data() + block_offset_[g], bs, u);
      vrs::block_backward_solve(block_factor_.data() + block_offset_[g], bs, u);
      for (int a = 0; a < bs; ++a) x[member[a]] = u[a];
    }
    for (int j = 0; j < nkept_; ++j) x[kept_[j]] = xc[j];
  }

  bool factor_dense() {
    int n = nkept_, info = 0;
    F77_CALL(dpotrf)("L", &n, S_dense_.data(), &n, &info FCONE);
    return info == 0;
  }

  void solve_dense(double *B, int ncol) {
    int n = nkept_, nrhs = ncol, info = 0;
    F77_CALL(dpotrs)("L", &n, &nrhs, S_dense_.data(), &n, B, &n, &info FCONE);
  }

  struct kept_entry {
    int source;       // position in A's values
    int64_t reduced;  // position in S's values
  };
  struct coupling_entry {
    int source;        // position in A's values
    int coupling;      // position in the couplings
  };

  const int *blocks_ = nullptr;
  vrs::elimination_set set_;
  bool have_set_ = false;
  int order_ = 0, nkept_ = 0;
  bool dense_ = false, factored_ = false;
  std::string description_;
  std::unique_ptr<vrs::linear_solver> plain_;    // no elimination: the Cholesky solver
  std::unique_ptr<vrs::linear_solver> reduced_;  // CHOLMOD for a sparse S
  std::unique_ptr<vrs::linear_solver> through_jacobian_;  // the elimination formed from J
  int threads_ = 1;
  std::vector<int> kept_, kept_index_, block_start_, members_, neighbours_;
  std::vector<int64_t> neighbour_start_, block_offset_, coupling_offset_;
  std::vector<int> block_position_;
  std::vector<double> block_factor_, coupling_, scratch_;
  int64_t largest_coupling_ = 0;
  std::vector<int> S_colptr_, S_rowidx_;
  std::vector<double> S_values_, S_dense_;
  vrs_ccsm S_ = {0, 0, 0, nullptr, nullptr, nullptr};
  std::vector<kept_entry> kept_entries_;
  std::vector<coupling_entry> coupling_entries_;
  std::vector<double> rhs_, reduced_rhs_, kept_x_;
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_schur_solver(const int *blocks) {
  return std::unique_ptr<vrs::linear_solver>(new schur_solver(blocks));
}

std::unique_ptr<vrs::linear_solver> vrs::make_schur_solver(elimination_set set) {
  return std::unique_ptr<vrs::linear_solver>(new schur_solver(std::move(set)));
}
