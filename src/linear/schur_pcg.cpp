// Conjugate gradients on the reduced system of block elimination through
// J, the system itself never formed.
//
// With J's free columns split into E (the blocks, which share no row) and
// F (kept), the damped normal equations reduce to
//   S x_F = b_F - sum_p G_p^T C_p^-1 b_p,
//   S = F^T F + D_F - sum_p G_p^T C_p^-1 G_p,
// C_p = E_p^T E_p + D_p and G_p = E_p^T F over the rows of block p, as in
// jacobian_schur.cpp. Where S is too large to be dense (tens of thousands
// of cameras), or too costly to form at every try, the iterations need
// only its products: S v = F^T F v + D_F v - sum_p G_p^T C_p^-1 (G_p v),
// each a pass over J's entries block by block with the small factors of
// C_p. The preconditioner is S's block diagonal over groups of kept
// columns with the same rows (a camera's parameters; a kept column alone
// is a block of one), formed once per try from the same passes:
// F_c^T F_c + D_c - sum_p G_pc^T C_p^-1 G_pc. The reduced system is far
// better conditioned than the damped normal equations, and its order is
// that of F only.
//
// The set-up orders J's entries by block and row once (their positions in
// J's values, and each one's place within its block or its kept index);
// every try copies the values into that order from whichever storage the
// fit holds, so that the iterations' products read them as one stream.
// The kept "factor" is that copy with the blocks' factors and the
// preconditioner, made anew from the fit's last J when the fit hands the
// solver on: a solve after the fit runs the iterations per column, always
// to the small residual.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

#include "linear/vrs_linear.h"
#include "vrs_host.h"

namespace {

// How far ahead of the copy into the plan's order J's values are asked for.
const size_t prefetch_distance = 48;
// Each thread takes at least this many blocks.
const int least_blocks_per_thread = 256;

// What one thread writes while its run of blocks is eliminated or
// multiplied: its share of the preconditioner's blocks and of a product
// (the first thread's are the solver's own), and room for one block.
struct share {
  std::vector<double> group_factor, product, block_work, coupling_work;
  std::vector<int> group_base, touched;
};

class schur_pcg final : public vrs::linear_solver {
 public:
  schur_pcg(const vrs::jacobian_view &J, int order, vrs::elimination_set set, double forcing, int threads)
      : set_(std::move(set)), order_(order), forcing_(forcing) {
    vrs::block_layout layout = vrs::lay_out_blocks(set_);
    kept_ = std::move(layout.kept);
    kept_index_ = std::move(layout.kept_index);
    place_ = std::move(layout.place);
    block_start_ = std::move(layout.block_start);
    members_ = std::move(layout.members);
    nkept_ = static_cast<int>(kept_.size());
    plan_entries(J);
    group_kept_columns(J);
    plan_threads(threads);
    char text[260], threads_used[40] = "";
    if (shares_.size() > 1)
      std::snprintf(threads_used, sizeof threads_used, "%d threads, ", static_cast<int>(shares_.size()));
    std::snprintf(text, sizeof text,
                  "conjugate gradients on the reduced system of block elimination: %d of %d unknowns in %d "
                  "blocks%s, %d kept, preconditioned by %d blocks of it (%sformed from J)",
                  set_.eliminated, order_, set_.nblocks, set_.given ? " given" : "", nkept_, ngroups_, threads_used);
    description_ = text;
  }

  // Entries of J^T J that couple an eliminated unknown with a kept one.
  double couplings() const { return couplings_; }

  bool approximate_steps() const override { return forcing_ > 0.0; }
  bool iterates() const override { return true; }

  // Steps come through J only; there is no assembled matrix.
  vrs::stored_triangle analyse(const vrs_ccsm *, bool) override { return vrs::stored_triangle::lower; }
  bool factor_and_solve(const vrs_ccsm *, const double *, double *) override { return false; }

  bool solve_with_jacobian(const vrs::jacobian_view &J, const double *damped, const double *undamped,
                           const double *b, double *x) override {
    factored_ = false;
    fit_values_ = J.ccs != nullptr ? J.ccs->val : J.crs->val;
    for (int j = 0; j < order_; ++j) damping_[j] = damped[j] - undamped[j];
    if (!factor()) return false;
    if (!solve(b, forcing_, x)) return false;
    factored_ = true;
    return true;
  }

  bool has_factor() const override { return factored_; }

  // A column that the iterations do not solve comes back as NaN, which
  // the caller takes for a matrix that cannot serve.
  void solve_factored(const double *B, int ncol, double *X) override {
    const size_t n = static_cast<size_t>(order_);
    for (int k = 0; k < ncol; ++k) {
      double *column = X + n * static_cast<size_t>(k);
      if (!solve(B + n * static_cast<size_t>(k), 0.0, column)) std::fill(column, column + n, std::nan(""));
    }
  }

  // The plan holds its own copy of J's values, but the fit's J may have
  // moved on since the last try (a fit that stops on its gradient at a new
  // point): the factors are made anew from its values, with the last
  // try's damping, before it goes away.
  void keep_borrowed() override {
    if (!factored_) return;
    factored_ = factor();
    fit_values_ = nullptr;
  }

  int order() const override { return order_; }
  std::string description() const override { return description_; }

 private:
  int block_size(int g) const { return block_start_[g + 1] - block_start_[g]; }
  double value(int t) const { return values_[t]; }

  // The rows of each block, then the rows of no block; within a row its
  // eliminated entries (with their place in the block) before its kept
  // ones (with their kept index).
  void plan_entries(const vrs::jacobian_view &J) {
    const int nblocks = set_.nblocks;
    vrs::block_rows_plan<std::vector<int>> rows =
        vrs::plan_block_rows<std::vector<int>>(J, order_, set_.group, nblocks, 1);
    block_rows_ = std::move(rows.block_rows);
    entry_start_ = std::move(rows.entry_start);
    eliminated_in_row_ = std::move(rows.eliminated_in_row);
    std::vector<int> &eliminated = rows.next_eliminated, &kept_entries = rows.next_kept;
    source_.resize(static_cast<size_t>(entry_start_.back()));
    index_.resize(source_.size());
    values_.resize(source_.size());
    vrs::for_each_jacobian_entry(J, order_, [&](int r, int j, int q) {
      const int t = set_.group[j] > 0 ? eliminated[r]++ : kept_entries[r]++;
      source_[t] = q;
      index_[t] = set_.group[j] > 0 ? place_[j] : kept_index_[j];
    });
    block_factor_offset_.assign(static_cast<size_t>(nblocks) + 1, 0);
    int largest_block = 0;
    std::vector<int> mark(static_cast<size_t>(nkept_), -1);
    couplings_ = 0.0;
    for (int g = 0; g < nblocks; ++g) {
      const int b = block_size(g);
      largest_block = std::max(largest_block, b);
      block_factor_offset_[g + 1] = block_factor_offset_[g] + static_cast<int64_t>(b) * b;
      for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i)
        for (int t = entry_start_[i] + eliminated_in_row_[i]; t < entry_start_[i + 1]; ++t)
          if (mark[index_[t]] != g) {
            mark[index_[t]] = g;
            couplings_ += b;
          }
    }
    block_factor_.assign(static_cast<size_t>(block_factor_offset_[nblocks]), 0.0);
    largest_block_ = static_cast<size_t>(largest_block);
    damping_.assign(static_cast<size_t>(order_), 0.0);
    reduced_rhs_.assign(static_cast<size_t>(nkept_), 0.0);
    reduced_x_.assign(static_cast<size_t>(nkept_), 0.0);
    cg_work_.assign(4 * static_cast<size_t>(nkept_), 0.0);
  }

  // The preconditioner's groups: kept columns with equal counts and hashes
  // of their rows, up to largest_found_block each. A collision of hashes
  // would only join columns of different rows into one block of S's
  // diagonal, which serves as a preconditioner all the same.
  void group_kept_columns(const vrs::jacobian_view &J) {
    const size_t nk = static_cast<size_t>(nkept_);
    std::vector<int> count(nk, 0);
    std::vector<uint64_t> hash(nk, vrs::index_hash_start);
    vrs::for_each_jacobian_entry(J, order_, [&](int r, int j, int) {
      const int k = kept_index_[j];
      if (k < 0) return;
      ++count[k];
      hash[k] = vrs::index_hash_step(hash[k], r);
    });
    std::vector<int> by_rows(nk);
    std::iota(by_rows.begin(), by_rows.end(), 0);
    std::sort(by_rows.begin(), by_rows.end(), [&](int a, int b) {
      if (count[a] != count[b]) return count[a] < count[b];
      if (hash[a] != hash[b]) return hash[a] < hash[b];
      return a < b;
    });
    group_of_.assign(nk, 0);
    position_in_group_.assign(nk, 0);
    group_start_.assign(1, 0);
    group_members_.clear();
    for (int s = 0; s < nkept_; ++s) {
      const int k = by_rows[s];
      const int size = static_cast<int>(group_members_.size()) - group_start_.back();
      const bool joins = s > 0 && size < vrs::largest_found_block && count[k] == count[by_rows[s - 1]] &&
                         hash[k] == hash[by_rows[s - 1]];
      if (s > 0 && !joins) group_start_.push_back(static_cast<int>(group_members_.size()));
      group_of_[k] = static_cast<int>(group_start_.size()) - 1;
      position_in_group_[k] = static_cast<int>(group_members_.size()) - group_start_.back();
      group_members_.push_back(k);
    }
    group_start_.push_back(nkept_);
    ngroups_ = nkept_ > 0 ? static_cast<int>(group_start_.size()) - 1 : 0;
    group_factor_offset_.assign(static_cast<size_t>(ngroups_) + 1, 0);
    int largest_group = 0;
    for (int c = 0; c < ngroups_; ++c) {
      const int s = group_size(c);
      largest_group = std::max(largest_group, s);
      group_factor_offset_[c + 1] = group_factor_offset_[c] + static_cast<int64_t>(s) * s;
    }
    group_factor_.assign(static_cast<size_t>(group_factor_offset_[ngroups_]), 0.0);
    group_work_.assign(static_cast<size_t>(largest_group), 0.0);
    order_kept_entries_by_group();
    // per block: room for G_p over the groups it touches, b rows by their columns
    size_t widest = 0;
    std::vector<int> mark(static_cast<size_t>(ngroups_), -1);
    for (int g = 0; g < set_.nblocks; ++g) {
      size_t columns = 0;
      for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i)
        for (int t = entry_start_[i] + eliminated_in_row_[i]; t < entry_start_[i + 1]; ++t) {
          const int c = group_of_[index_[t]];
          if (mark[c] != g) {
            mark[c] = g;
            columns += static_cast<size_t>(group_size(c));
          }
        }
      widest = std::max(widest, columns * static_cast<size_t>(block_size(g)));
    }
    widest_coupling_ = widest;
  }

  int group_size(int c) const { return group_start_[c + 1] - group_start_[c]; }

  // As many threads as asked for while each has enough blocks, each a run
  // of blocks of about equal entries of J.
  void plan_threads(int threads) {
    const int nblocks = set_.nblocks;
    const int count = std::max(1, std::min(threads, nblocks / least_blocks_per_thread));
    shares_.resize(static_cast<size_t>(count));
    for (int t = 0; t < count; ++t) {
      share &own = shares_[t];
      if (t > 0) {
        own.group_factor.assign(group_factor_.size(), 0.0);
        own.product.assign(static_cast<size_t>(nkept_), 0.0);
      }
      own.block_work.assign(largest_block_, 0.0);
      own.coupling_work.assign(widest_coupling_, 0.0);
      own.group_base.assign(static_cast<size_t>(ngroups_), -1);
    }
    block_chunk_.assign(static_cast<size_t>(count) + 1, nblocks);
    block_chunk_[0] = 0;
    const double block_entries = entry_start_[block_rows_[nblocks]];
    for (int g = 0, t = 1; g < nblocks && t < count; ++g)
      if (entry_start_[block_rows_[g]] >= block_entries * t / count) block_chunk_[t++] = g;
  }

  int thread_count() const { return static_cast<int>(shares_.size()); }

  // The first thread writes into the solver's own arrays, the others into
  // their shares, added afterwards in thread order: a thread count gives
  // the same result every time.
  double *group_target(int t) { return t == 0 ? group_factor_.data() : shares_[t].group_factor.data(); }

  // Each row's kept entries by group and their position in it, so that
  // a row's share of a group's block is a dense triangle of one run.
  void order_kept_entries_by_group() {
    std::vector<std::pair<int64_t, int>> row;  // (group, position) as one key; the entry's source
    const int used_rows = static_cast<int>(entry_start_.size()) - 1;
    for (int i = 0; i < used_rows; ++i) {
      const int middle = entry_start_[i] + eliminated_in_row_[i], last = entry_start_[i + 1];
      row.clear();
      for (int t = middle; t < last; ++t) {
        const int k = index_[t];
        row.emplace_back(static_cast<int64_t>(group_of_[k]) * vrs::largest_found_block + position_in_group_[k],
                         source_[t]);
      }
      std::sort(row.begin(), row.end());
      for (int t = middle; t < last; ++t) {
        const int64_t key = row[t - middle].first;
        const int c = static_cast<int>(key / vrs::largest_found_block);
        index_[t] = group_members_[group_start_[c] + static_cast<int>(key % vrs::largest_found_block)];
        source_[t] = row[t - middle].second;
      }
    }
  }

  // C_p and its factor for every block, and the preconditioner's blocks
  // and their factors, for the damping in damping_; false when one of
  // them is not numerically positive definite, as none of a positive
  // definite system is.
  bool factor() {
    const int count = thread_count();
    // J's values lie scattered in the plan's order: each is asked for a few rows ahead of its copy
    const size_t entries = source_.size();
    vrs::run_in_parallel(count, [&](int t) {
      const size_t first = entries * t / count, last = entries * (t + 1) / count;
      for (size_t q = first; q < last; ++q) {
        if (q + prefetch_distance < last) __builtin_prefetch(fit_values_ + source_[q + prefetch_distance]);
        values_[q] = fit_values_[source_[q]];
      }
    });
    std::fill(group_factor_.begin(), group_factor_.end(), 0.0);
    for (int c = 0; c < ngroups_; ++c) {
      double *P = group_factor_.data() + group_factor_offset_[c];
      const int s = group_size(c);
      for (int a = 0; a < s; ++a) P[a + s * a] = damping_[kept_[group_members_[group_start_[c] + a]]];
    }
    std::vector<char> positive(static_cast<size_t>(count), 1);
    vrs::run_in_parallel(count, [&](int t) {
      double *groups = group_target(t);
      if (t > 0) std::fill(shares_[t].group_factor.begin(), shares_[t].group_factor.end(), 0.0);
      for (int g = block_chunk_[t]; g < block_chunk_[t + 1]; ++g)
        if (!eliminate_block(g, shares_[t], groups)) {
          positive[t] = 0;
          return;
        }
    });
    for (char p : positive)
      if (!p) return false;
    for (int t = 1; t < count; ++t)
      for (size_t q = 0; q < group_factor_.size(); ++q) group_factor_[q] += shares_[t].group_factor[q];
    const int nblocks = set_.nblocks;
    for (int i = block_rows_[nblocks]; i < block_rows_[nblocks + 1]; ++i)
      add_group_products(entry_start_[i], entry_start_[i + 1], group_factor_.data());
    for (int c = 0; c < ngroups_; ++c)
      if (!vrs::block_cholesky(group_factor_.data() + group_factor_offset_[c], group_size(c))) return false;
    return true;
  }

  // F_c^T F_c of one row's kept entries [first, last) into the blocks of
  // their groups (lower triangles): the entries of a group come in one
  // run, by position.
  void add_group_products(int first, int last, double *groups) {
    for (int u = first; u < last;) {
      const int c = group_of_[index_[u]];
      int end = u + 1;
      while (end < last && group_of_[index_[end]] == c) ++end;
      const int s = group_size(c);
      double *P = groups + group_factor_offset_[c];
      for (int a = u; a < end; ++a) {
        double *column = P + static_cast<size_t>(s) * position_in_group_[index_[a]];
        const double fa = value(a);
        for (int w = a; w < end; ++w) column[position_in_group_[index_[w]]] += fa * value(w);
      }
      u = end;
    }
  }

  // C_p = E_p^T E_p + D_p, factored; G_p over the groups its rows touch
  // (their columns one group after the other); F_c^T F_c of its rows and
  // -G_pc^T C_p^-1 G_pc = -Z^T Z, Z = L^-1 G_pc, into the groups' blocks.
  bool eliminate_block(int g, share &own, double *groups) {
    const int b = block_size(g);
    const int *member = members_.data() + block_start_[g];
    double *C = block_factor_.data() + block_factor_offset_[g];
    double *G = own.coupling_work.data();
    std::vector<int> &group_base = own.group_base, &touched = own.touched;
    std::fill(C, C + b * b, 0.0);
    touched.clear();
    int columns = 0;
    for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
      const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
      for (int t = first; t < middle; ++t)
        for (int u = first; u < middle; ++u)
          if (index_[u] >= index_[t]) C[index_[u] + b * index_[t]] += value(u) * value(t);
      for (int u = middle; u < last; ++u) {
        const int c = group_of_[index_[u]];
        if (group_base[c] < 0) {
          group_base[c] = columns;
          touched.push_back(c);
          std::fill(G + static_cast<size_t>(b) * columns, G + static_cast<size_t>(b) * (columns + group_size(c)), 0.0);
          columns += group_size(c);
        }
        double *column = G + static_cast<size_t>(b) * (group_base[c] + position_in_group_[index_[u]]);
        const double f = value(u);
        for (int t = first; t < middle; ++t) column[index_[t]] += value(t) * f;
      }
      add_group_products(middle, last, groups);
    }
    for (int a = 0; a < b; ++a) C[a + b * a] += damping_[member[a]];
    bool positive = vrs::block_cholesky(C, b);
    if (positive) {
      for (int s = 0; s < columns; ++s) vrs::block_forward_solve(C, b, G + static_cast<size_t>(b) * s);
      for (int c : touched) {
        const int s = group_size(c);
        double *P = groups + group_factor_offset_[c];
        const double *Z = G + static_cast<size_t>(b) * group_base[c];
        for (int w = 0; w < s; ++w)
          for (int u = w; u < s; ++u) {
            double dot = 0.0;
            for (int a = 0; a < b; ++a) dot += Z[a + b * u] * Z[a + b * w];
            P[u + s * w] -= dot;
          }
      }
    }
    for (int c : touched) group_base[c] = -1;
    return positive;
  }

  // y = S v over the kept unknowns.
  void multiply(const double *v, double *y) {
    const int count = thread_count();
    vrs::run_in_parallel(count, [&](int t) {
      double *out = t == 0 ? y : shares_[t].product.data();
      if (t == 0)
        for (int k = 0; k < nkept_; ++k) out[k] = damping_[kept_[k]] * v[k];
      else
        std::fill(out, out + nkept_, 0.0);
      double *w = shares_[t].block_work.data();
      for (int g = block_chunk_[t]; g < block_chunk_[t + 1]; ++g) {
        const int b = block_size(g);
        std::fill(w, w + b, 0.0);
        for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
          const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
          double d = 0.0;
          for (int q = middle; q < last; ++q) d += value(q) * v[index_[q]];
          for (int q = middle; q < last; ++q) out[index_[q]] += value(q) * d;
          for (int q = first; q < middle; ++q) w[index_[q]] += value(q) * d;
        }
        const double *L = block_factor_.data() + block_factor_offset_[g];
        vrs::block_forward_solve(L, b, w);
        vrs::block_backward_solve(L, b, w);
        subtract_couplings(g, w, out);
      }
    });
    add_products(y);
    const int nblocks = set_.nblocks;
    for (int i = block_rows_[nblocks]; i < block_rows_[nblocks + 1]; ++i) {
      double d = 0.0;
      for (int t = entry_start_[i]; t < entry_start_[i + 1]; ++t) d += value(t) * v[index_[t]];
      for (int t = entry_start_[i]; t < entry_start_[i + 1]; ++t) y[index_[t]] += value(t) * d;
    }
  }

  // out -= G_p^T w over the kept unknowns, w over block g's unknowns.
  void subtract_couplings(int g, const double *w, double *out) const {
    for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
      const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
      double d = 0.0;
      for (int q = first; q < middle; ++q) d += value(q) * w[index_[q]];
      for (int q = middle; q < last; ++q) out[index_[q]] -= value(q) * d;
    }
  }

  // y += the other threads' products, in thread order.
  void add_products(double *y) {
    for (int t = 1; t < thread_count(); ++t) {
      const double *share_of_y = shares_[t].product.data();
      for (int k = 0; k < nkept_; ++k) y[k] += share_of_y[k];
    }
  }

  // z = P^-1 r, P the block diagonal of S.
  void precondition(const double *r, double *z) {
    double *u = group_work_.data();
    for (int c = 0; c < ngroups_; ++c) {
      const int s = group_size(c);
      const int *member = group_members_.data() + group_start_[c];
      for (int a = 0; a < s; ++a) u[a] = r[member[a]];
      const double *L = group_factor_.data() + group_factor_offset_[c];
      vrs::block_forward_solve(L, s, u);
      vrs::block_backward_solve(L, s, u);
      for (int a = 0; a < s; ++a) z[member[a]] = u[a];
    }
  }

  // x = the damped equations' solution for b with the current factors: the
  // reduced right-hand side, the iterations on S, the back-substitution.
  bool solve(const double *b, double forcing, double *x) {
    const int count = thread_count();
    double *r = reduced_rhs_.data();
    vrs::run_in_parallel(count, [&](int t) {
      double *out = t == 0 ? r : shares_[t].product.data();
      if (t == 0)
        for (int k = 0; k < nkept_; ++k) out[k] = b[kept_[k]];
      else
        std::fill(out, out + nkept_, 0.0);
      double *w = shares_[t].block_work.data();
      for (int g = block_chunk_[t]; g < block_chunk_[t + 1]; ++g) {
        const int bs = block_size(g);
        const int *member = members_.data() + block_start_[g];
        const double *L = block_factor_.data() + block_factor_offset_[g];
        for (int a = 0; a < bs; ++a) w[a] = b[member[a]];
        vrs::block_forward_solve(L, bs, w);
        vrs::block_backward_solve(L, bs, w);
        subtract_couplings(g, w, out);
      }
    });
    add_products(r);
    double *xf = reduced_x_.data();
    if (!vrs::conjugate_gradients(
            nkept_, r, forcing, [this](const double *v, double *y) { multiply(v, y); },
            [this](const double *res, double *z) { precondition(res, z); }, xf, cg_work_.data()))
      return false;
    vrs::run_in_parallel(count, [&](int t) {
      double *w = shares_[t].block_work.data();
      for (int g = block_chunk_[t]; g < block_chunk_[t + 1]; ++g) {
        const int bs = block_size(g);
        const int *member = members_.data() + block_start_[g];
        for (int a = 0; a < bs; ++a) w[a] = b[member[a]];
        for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
          const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
          double d = 0.0;
          for (int q = middle; q < last; ++q) d += value(q) * xf[index_[q]];
          for (int q = first; q < middle; ++q) w[index_[q]] -= value(q) * d;
        }
        const double *L = block_factor_.data() + block_factor_offset_[g];
        vrs::block_forward_solve(L, bs, w);
        vrs::block_backward_solve(L, bs, w);
        for (int a = 0; a < bs; ++a) x[member[a]] = w[a];
      }
    });
    for (int k = 0; k < nkept_; ++k) x[kept_[k]] = xf[k];
    return true;
  }

  vrs::elimination_set set_;
  int order_ = 0, nkept_ = 0;
  double forcing_ = 0.0;
  bool factored_ = false;
  std::string description_;
  std::vector<int> kept_, kept_index_, place_, block_start_, members_;
  // the plan: runs of rows per block (the last of no block), each row's
  // entries, the eliminated ones first; their positions in J's values and
  // their places in the block or kept indices
  std::vector<int> block_rows_, entry_start_, eliminated_in_row_, source_, index_;
  double couplings_ = 0.0;
  // the preconditioner's groups of kept unknowns
  int ngroups_ = 0;
  std::vector<int> group_of_, position_in_group_, group_start_, group_members_;
  std::vector<int64_t> block_factor_offset_, group_factor_offset_;
  // J's values: the fit's, borrowed for the length of a try, and the
  // plan's copy in the plan's order, read by every product of the
  // iterations as one stream
  const double *fit_values_ = nullptr;
  std::vector<double> values_, damping_, block_factor_, group_factor_;
  std::vector<double> group_work_, reduced_rhs_, reduced_x_, cg_work_;
  // room for one block and for its couplings, per thread
  size_t largest_block_ = 0, widest_coupling_ = 0;
  // a thread's blocks are block_chunk_[t] to block_chunk_[t + 1]
  std::vector<share> shares_;
  std::vector<int> block_chunk_;
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_schur_pcg_solver(const jacobian_view &J, int order, elimination_set set,
                                                               double forcing, int threads,
                                                               jacobian_elimination *summary) {
  *summary = {set.eliminated, order - set.eliminated, 0.0};
  std::vector<int> block_sizes(static_cast<size_t>(set.nblocks) + 1, 0);
  for (int g : set.group) ++block_sizes[g];
  for (int g = 1; g <= set.nblocks; ++g)
    if (block_sizes[g] > vrs::largest_given_block) return nullptr;
  std::unique_ptr<schur_pcg> solver(new schur_pcg(J, order, std::move(set), forcing, threads));
  summary->couplings = solver->couplings();
  return std::unique_ptr<vrs::linear_solver>(solver.release());
}
