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

class schur_pcg final : public vrs::linear_solver {
 public:
  schur_pcg(const vrs::jacobian_view &J, int order, vrs::elimination_set set, double forcing)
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
    char text[240];
    std::snprintf(text, sizeof text,
                  "conjugate gradients on the reduced system of block elimination: %d of %d unknowns in %d "
                  "blocks%s, %d kept, preconditioned by %d blocks of it (formed from J)",
                  set_.eliminated, order_, set_.nblocks, set_.given ? " given" : "", nkept_, ngroups_);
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
    block_work_.assign(static_cast<size_t>(largest_block), 0.0);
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
    coupling_work_.assign(widest, 0.0);
    group_base_.assign(static_cast<size_t>(ngroups_), -1);
  }

  int group_size(int c) const { return group_start_[c + 1] - group_start_[c]; }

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
    // J's values lie scattered in the plan's order: each is asked for a few rows ahead of its copy
    const size_t entries = source_.size();
    for (size_t t = 0; t < entries; ++t) {
      if (t + prefetch_distance < entries) __builtin_prefetch(fit_values_ + source_[t + prefetch_distance]);
      values_[t] = fit_values_[source_[t]];
    }
    std::fill(group_factor_.begin(), group_factor_.end(), 0.0);
    for (int c = 0; c < ngroups_; ++c) {
      double *P = group_factor_.data() + group_factor_offset_[c];
      const int s = group_size(c);
      for (int a = 0; a < s; ++a) P[a + s * a] = damping_[kept_[group_members_[group_start_[c] + a]]];
    }
    for (int g = 0; g < set_.nblocks; ++g)
      if (!eliminate_block(g)) return false;
    const int nblocks = set_.nblocks;
    for (int i = block_rows_[nblocks]; i < block_rows_[nblocks + 1]; ++i)
      add_group_products(entry_start_[i], entry_start_[i + 1]);
    for (int c = 0; c < ngroups_; ++c)
      if (!vrs::block_cholesky(group_factor_.data() + group_factor_offset_[c], group_size(c))) return false;
    return true;
  }

  // F_c^T F_c of one row's kept entries [first, last) into the blocks of
  // their groups (lower triangles): the entries of a group come in one
  // run, by position.
  void add_group_products(int first, int last) {
    for (int u = first; u < last;) {
      const int c = group_of_[index_[u]];
      int end = u + 1;
      while (end < last && group_of_[index_[end]] == c) ++end;
      const int s = group_size(c);
      double *P = group_factor_.data() + group_factor_offset_[c];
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
  bool eliminate_block(int g) {
    const int b = block_size(g);
    const int *member = members_.data() + block_start_[g];
    double *C = block_factor_.data() + block_factor_offset_[g];
    double *G = coupling_work_.data();
    std::fill(C, C + b * b, 0.0);
    touched_.clear();
    int columns = 0;
    for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
      const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
      for (int t = first; t < middle; ++t)
        for (int u = first; u < middle; ++u)
          if (index_[u] >= index_[t]) C[index_[u] + b * index_[t]] += value(u) * value(t);
      for (int u = middle; u < last; ++u) {
        const int c = group_of_[index_[u]];
        if (group_base_[c] < 0) {
          group_base_[c] = columns;
          touched_.push_back(c);
          std::fill(G + static_cast<size_t>(b) * columns, G + static_cast<size_t>(b) * (columns + group_size(c)), 0.0);
          columns += group_size(c);
        }
        double *column = G + static_cast<size_t>(b) * (group_base_[c] + position_in_group_[index_[u]]);
        const double f = value(u);
        for (int t = first; t < middle; ++t) column[index_[t]] += value(t) * f;
      }
      add_group_products(middle, last);
    }
    for (int a = 0; a < b; ++a) C[a + b * a] += damping_[member[a]];
    bool positive = vrs::block_cholesky(C, b);
    if (positive) {
      for (int s = 0; s < columns; ++s) vrs::block_forward_solve(C, b, G + static_cast<size_t>(b) * s);
      for (int c : touched_) {
        const int s = group_size(c);
        double *P = group_factor_.data() + group_factor_offset_[c];
        const double *Z = G + static_cast<size_t>(b) * group_base_[c];
        for (int w = 0; w < s; ++w)
          for (int u = w; u < s; ++u) {
            double dot = 0.0;
            for (int a = 0; a < b; ++a) dot += Z[a + b * u] * Z[a + b * w];
            P[u + s * w] -= dot;
          }
      }
    }
    for (int c : touched_) group_base_[c] = -1;
    return positive;
  }

  // y = S v over the kept unknowns.
  void multiply(const double *v, double *y) {
    for (int k = 0; k < nkept_; ++k) y[k] = damping_[kept_[k]] * v[k];
    double *w = block_work_.data();
    for (int g = 0; g < set_.nblocks; ++g) {
      const int b = block_size(g);
      std::fill(w, w + b, 0.0);
      for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
        const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
        double d = 0.0;
        for (int t = middle; t < last; ++t) d += value(t) * v[index_[t]];
        for (int t = middle; t < last; ++t) y[index_[t]] += value(t) * d;
        for (int t = first; t < middle; ++t) w[index_[t]] += value(t) * d;
      }
      const double *L = block_factor_.data() + block_factor_offset_[g];
      vrs::block_forward_solve(L, b, w);
      vrs::block_backward_solve(L, b, w);
      for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
        const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
        double d = 0.0;
        for (int t = first; t < middle; ++t) d += value(t) * w[index_[t]];
        for (int t = middle; t < last; ++t) y[index_[t]] -= value(t) * d;
      }
    }
    const int nblocks = set_.nblocks;
    for (int i = block_rows_[nblocks]; i < block_rows_[nblocks + 1]; ++i) {
      double d = 0.0;
      for (int t = entry_start_[i]; t < entry_start_[i + 1]; ++t) d += value(t) * v[index_[t]];
      for (int t = entry_start_[i]; t < entry_start_[i + 1]; ++t) y[index_[t]] += value(t) * d;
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
    double *r = reduced_rhs_.data(), *w = block_work_.data();
    for (int k = 0; k < nkept_; ++k) r[k] = b[kept_[k]];
    for (int g = 0; g < set_.nblocks; ++g) {
      const int bs = block_size(g);
      const int *member = members_.data() + block_start_[g];
      const double *L = block_factor_.data() + block_factor_offset_[g];
      for (int a = 0; a < bs; ++a) w[a] = b[member[a]];
      vrs::block_forward_solve(L, bs, w);
      vrs::block_backward_solve(L, bs, w);
      for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
        const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
        double d = 0.0;
        for (int t = first; t < middle; ++t) d += value(t) * w[index_[t]];
        for (int t = middle; t < last; ++t) r[index_[t]] -= d * value(t);
      }
    }
    double *xf = reduced_x_.data();
    if (!vrs::conjugate_gradients(
            nkept_, r, forcing, [this](const double *v, double *y) { multiply(v, y); },
            [this](const double *res, double *z) { precondition(res, z); }, xf, cg_work_.data()))
      return false;
    for (int g = 0; g < set_.nblocks; ++g) {
      const int bs = block_size(g);
      const int *member = members_.data() + block_start_[g];
      for (int a = 0; a < bs; ++a) w[a] = b[member[a]];
      for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
        const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
        double d = 0.0;
        for (int t = middle; t < last; ++t) d += value(t) * xf[index_[t]];
        for (int t = first; t < middle; ++t) w[index_[t]] -= value(t) * d;
      }
      const double *L = block_factor_.data() + block_factor_offset_[g];
      vrs::block_forward_solve(L, bs, w);
      vrs::block_backward_solve(L, bs, w);
      for (int a = 0; a < bs; ++a) x[member[a]] = w[a];
    }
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
  std::vector<int> group_of_, position_in_group_, group_start_, group_members_, group_base_, touched_;
  std::vector<int64_t> block_factor_offset_, group_factor_offset_;
  // J's values: the fit's, borrowed for the length of a try, and the
  // plan's copy in the plan's order, read by every product of the
  // iterations as one stream
  const double *fit_values_ = nullptr;
  std::vector<double> values_, damping_, block_factor_, group_factor_;
  std::vector<double> block_work_, group_work_, coupling_work_, reduced_rhs_, reduced_x_, cg_work_;
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_schur_pcg_solver(const jacobian_view &J, int order, elimination_set set,
                                                               double forcing, jacobian_elimination *summary) {
  *summary = {set.eliminated, order - set.eliminated, 0.0};
  std::vector<int> block_sizes(static_cast<size_t>(set.nblocks) + 1, 0);
  for (int g : set.group) ++block_sizes[g];
  for (int g = 1; g <= set.nblocks; ++g)
    if (block_sizes[g] > vrs::largest_given_block) return nullptr;
  std::unique_ptr<schur_pcg> solver(new schur_pcg(J, order, std::move(set), forcing));
  summary->couplings = solver->couplings();
  return std::unique_ptr<vrs::linear_solver>(solver.release());
}
