// Block elimination formed straight from J, without J^T J.
//
// Split J's free columns into E (eliminated) and F (kept). When every row
// of J touches at most one block of E (the blocks share no observation),
// E^T E is block diagonal and the damped normal equations reduce to
//   S x_F = b_F - sum_p G_p^T C_p^-1 b_p,
//   S = F^T F + D_F - sum_p G_p^T C_p^-1 G_p,
// with, for block p and its rows R_p, C_p = E_p^T E_p + D_p (a small dense
// matrix) and G_p = E_p^T F over the kept columns that R_p touches. Each
// term comes from the rows of one block, so a try reads J's entries once
// to form S and once more to back-substitute x_p = C_p^-1 (b_p - G_p x_F);
// S is factored densely by LAPACK. The one-time set-up is a few passes
// over J's entries: no pattern of J^T J, no lists of its products, no
// symbolic analysis. This is how bundle adjustment is solved where J^T J
// has far more entries than J (every point couples all cameras that see
// it), and why the route is taken only where S is small enough to be
// dense (a few thousand kept unknowns).
//
// The set-up orders J's entries by block and row once (their positions in
// J's values and, for each, its place within the block or among the
// block's kept columns), so that every try reads the values in that order
// from whichever storage the fit holds. The factors of the last try (the
// blocks' Cholesky factors and S's) serve later solves together with J's
// values, which are copied, and the factors made anew from them, when the
// fit hands the solver on.
#define USE_FC_LEN_T
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numeric>
#include <utility>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "linear/vrs_linear.h"
#include "vrs_host.h"

#ifndef FCONE
#define FCONE
#endif

namespace {

// A block's share of S is summed apart when it has at most this many kept
// columns (a dense array of their square).
const int largest_local_share = 512;
// How far ahead in the plan J's values are asked for (a few rows: each
// kept value of a row lies in a column, and a cache line, of its own).
const int prefetch_distance = 48;
// Each thread that forms part of the reduced system takes at least this
// many blocks: fewer are not worth its start and its copy of S.
const int least_blocks_per_thread = 256;

// The plan's arrays hold a few values per entry of J: at 100,000 points
// tens of megabytes, written once in the set-up, where faulting in their
// pages one by one cost as much as the writes themselves. Large arrays
// are therefore asked for in huge pages where the system offers them on
// request.
const size_t huge_page = size_t(1) << 21;

template <class T>
struct plan_allocator {
  using value_type = T;
  plan_allocator() = default;
  template <class U>
  plan_allocator(const plan_allocator<U> &) {}
  T *allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    void *p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= 2 * huge_page) {
      if (posix_memalign(&p, huge_page, bytes) != 0) throw std::bad_alloc();
      madvise(p, bytes, MADV_HUGEPAGE);
      return static_cast<T *>(p);
    }
#endif
    p = std::malloc(bytes);
    if (p == nullptr && bytes > 0) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t) { std::free(p); }
  // resize(n) leaves new values unset: the plan writes each before reading it
  template <class U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T, class U>
bool operator==(const plan_allocator<T> &, const plan_allocator<U> &) { return true; }
template <class T, class U>
bool operator!=(const plan_allocator<T> &, const plan_allocator<U> &) { return false; }

template <class T>
using plan_vector = std::vector<T, plan_allocator<T>>;

// What one thread writes while it eliminates its blocks: its share of S
// (the first thread's is S itself) and of the reduced right-hand side, and
// room for one block at a time.
struct workspace {
  double *S = nullptr, *reduced_rhs = nullptr;
  std::unique_ptr<double[]> own_S;
  std::vector<double> own_rhs, Z, M, e, t, row_values;
  std::vector<int> row_kept;
};

class jacobian_schur final : public vrs::linear_solver {
 public:
  // The plan of the elimination for J's pattern; see make_jacobian_schur_solver.
  jacobian_schur(const vrs::jacobian_view &J, int order, vrs::elimination_set set, int threads)
      : set_(std::move(set)), order_(order), threads_(threads) {
    number_blocks_by_kept_columns(J);
    place_unknowns();
    plan_entries(J);
    plan_threads();
    char text[240], threads_used[40] = "";
    if (work_.size() > 1) std::snprintf(threads_used, sizeof threads_used, ", %d threads", static_cast<int>(work_.size()));
    std::snprintf(text, sizeof text,
                  "block elimination: %d of %d unknowns in %d blocks%s, reduced system of order %d (%s%s, formed from J)",
                  set_.eliminated, order_, set_.nblocks, set_.given ? " given" : "", nkept_,
                  nkept_ == 0 ? "none" : "dense LAPACK Cholesky", threads_used);
    description_ = text;
  }

  // Entries of J^T J that couple an eliminated unknown with a kept one.
  double couplings() const {
    double sum = 0.0;
    for (int g = 0; g < set_.nblocks; ++g) sum += static_cast<double>(block_size(g)) * neighbour_count(g);
    return sum;
  }

  // A fit takes this solver's steps through J only (it is made once J has
  // been seen); there is no assembled matrix to analyse or factor.
  vrs::stored_triangle analyse(const vrs_ccsm *, bool) override { return vrs::stored_triangle::lower; }
  bool factor_and_solve(const vrs_ccsm *, const double *, double *) override { return false; }

  bool solve_with_jacobian(const vrs::jacobian_view &J, const double *damped, const double *undamped,
                           const double *b, double *x) override {
    values_ = J.ccs != nullptr ? J.ccs->val : J.crs->val;
    values_count_ = J.ccs != nullptr ? static_cast<size_t>(J.ccs->colptr[J.ccs->nc])
                                     : static_cast<size_t>(J.crs->rowptr[J.crs->nr]);
    for (int j = 0; j < order_; ++j) last_damping_[j] = damped[j] - undamped[j];
    return factor_and_solve_values(damped, undamped, b, x);
  }

  bool has_factor() const override { return factored_; }

  void solve_factored(const double *B, int ncol, double *X) override {
    const size_t n = static_cast<size_t>(order_);
    for (int k = 0; k < ncol; ++k) {
      const double *b = B + n * k;
      std::copy(b, b + order_, rhs_.begin());
      reduce(rhs_.data(), reduced_rhs_.data());
      if (nkept_ > 0) solve_reduced(reduced_rhs_.data());
      back_substitute(rhs_.data(), reduced_rhs_.data(), X + n * k);
    }
  }

  // The factors refer to J's values by position, and the fit's J goes
  // away; it may also have moved on since the last try (a fit that stops
  // on its gradient at a new point). So the values are copied and the
  // factors made anew from them with the last try's damping.
  void keep_borrowed() override {
    if (!factored_) return;
    kept_values_.assign(values_, values_ + values_count_);
    values_ = kept_values_.data();
    std::vector<double> zero(static_cast<size_t>(order_), 0.0), x(static_cast<size_t>(order_));
    factor_and_solve_values(last_damping_.data(), zero.data(), zero.data(), x.data());
  }

  int order() const override { return order_; }
  std::string description() const override { return description_; }

 private:
  // The step for the damping damped - undamped with J's values in values_.
  // Each thread sums the shares of its run of blocks into its own S and
  // reduced right-hand side (the first into S_ itself), and these are
  // added in thread order: a thread count gives the same step every time.
  bool factor_and_solve_values(const double *damped, const double *undamped, const double *b, double *x) {
    factored_ = false;
    std::copy(b, b + order_, rhs_.begin());
    const int nthreads = static_cast<int>(work_.size());
    std::vector<char> positive(static_cast<size_t>(nthreads), 1);
    vrs::run_in_parallel(nthreads, [&](int t) {
      workspace &w = work_[t];
      clear_lower_triangle(w.S);
      std::fill(w.reduced_rhs, w.reduced_rhs + nkept_, 0.0);
      if (t == 0) {
        const size_t nk = static_cast<size_t>(nkept_);
        for (int j = 0; j < nkept_; ++j) {
          w.S[j + nk * j] = damped[kept_[j]] - undamped[kept_[j]];
          w.reduced_rhs[j] = rhs_[kept_[j]];
        }
      }
      for (int g = block_chunk_[t]; g < block_chunk_[t + 1]; ++g) {
        const bool done = block_size(g) == 3 ? eliminate_triple(g, damped, undamped, w)
                                             : eliminate_block(g, damped, undamped, w);
        if (!done) {
          positive[t] = 0;
          return;
        }
      }
    });
    for (char p : positive)
      if (!p) return false;
    add_thread_shares();
    const int nblocks = set_.nblocks;
    for (int i = block_rows_[nblocks]; i < block_rows_[nblocks + 1]; ++i)
      add_kept_products(entry_start_[i], entry_start_[i + 1], nullptr, work_[0]);
    const size_t nk = static_cast<size_t>(nkept_);
    for (int j = 0; j < nkept_; ++j)
      for (int i = j; i < nkept_; ++i)
        if (!std::isfinite(S_[i + nk * j])) return false;
    if (nkept_ > 0) {
      if (!vrs::dense_cholesky(S_.data(), nkept_, threads_)) return false;
      solve_reduced(reduced_rhs_.data());
    }
    back_substitute(rhs_.data(), reduced_rhs_.data(), x);
    factored_ = true;
    return true;
  }

  // Zero of the lower triangle of an nkept x nkept array, the part a try writes.
  void clear_lower_triangle(double *S) const {
    const size_t nk = static_cast<size_t>(nkept_);
    for (size_t j = 0; j < nk; ++j) std::fill(S + j + nk * j, S + nk * (j + 1), 0.0);
  }

  // S_ and reduced_rhs_ += the other threads' shares, the columns of S in
  // runs of about equal area, one run a thread.
  void add_thread_shares() {
    const int nthreads = static_cast<int>(work_.size());
    if (nthreads == 1) return;
    const size_t nk = static_cast<size_t>(nkept_);
    vrs::run_in_parallel(nthreads, [&](int t) {
      for (int j = column_chunk_[t]; j < column_chunk_[t + 1]; ++j) {
        double *column = S_.data() + nk * j;
        for (int u = 1; u < nthreads; ++u) {
          const double *share = work_[u].S + nk * j;
          for (size_t i = static_cast<size_t>(j); i < nk; ++i) column[i] += share[i];
        }
      }
    });
    for (int u = 1; u < nthreads; ++u)
      for (int j = 0; j < nkept_; ++j) reduced_rhs_[j] += work_[u].reduced_rhs[j];
  }

  int block_size(int g) const { return block_start_[g + 1] - block_start_[g]; }
  int neighbour_count(int g) const { return static_cast<int>(neighbour_start_[g + 1] - neighbour_start_[g]); }

  // Blocks are numbered, and so laid out and eliminated, in the order of
  // the first kept column they touch: points seen by the same cameras come
  // one after the other, and their shares go to the same parts of S, which
  // then stay in the cache.
  void number_blocks_by_kept_columns(const vrs::jacobian_view &J) {
    const int nblocks = set_.nblocks;
    std::vector<int> row_block(static_cast<size_t>(vrs::jacobian_rows(J)), 0);
    vrs::for_each_jacobian_entry_by_rows(J, order_, threads_, [&](int r, int j, int) {
      if (set_.group[j] > 0) row_block[r] = set_.group[j];
    });
    std::vector<int> first_kept(static_cast<size_t>(nblocks) + 1, order_), last_kept(first_kept.size(), -1);
    vrs::for_each_jacobian_entry(J, order_, [&](int r, int j, int) {
      const int g = row_block[r];
      if (g == 0 || set_.group[j] > 0) return;
      first_kept[g] = std::min(first_kept[g], j);
      last_kept[g] = std::max(last_kept[g], j);
    });
    std::vector<int> by_first(static_cast<size_t>(nblocks));
    std::iota(by_first.begin(), by_first.end(), 1);
    std::stable_sort(by_first.begin(), by_first.end(), [&](int a, int b) {
      return first_kept[a] != first_kept[b] ? first_kept[a] < first_kept[b] : last_kept[a] < last_kept[b];
    });
    std::vector<int> number(static_cast<size_t>(nblocks) + 1, 0);
    for (int k = 0; k < nblocks; ++k) number[by_first[k]] = k + 1;
    for (int &g : set_.group) g = number[g];
  }

  void place_unknowns() {
    vrs::block_layout layout = vrs::lay_out_blocks(set_);
    kept_ = std::move(layout.kept);
    kept_index_ = std::move(layout.kept_index);
    place_ = std::move(layout.place);
    block_start_ = std::move(layout.block_start);
    members_ = std::move(layout.members);
    nkept_ = static_cast<int>(kept_.size());
  }

  // The rows of each block, then the rows of no block; within a row its
  // eliminated entries (with their place in the block) before its kept
  // ones (with their place among the block's kept columns, or their kept
  // index in a row of no block). Places fit in 16 bits: blocks are small
  // and the kept unknowns at most vrs::largest_dense_reduced_order. Built in two
  // passes over J in its own order (every array touched for the first
  // time costs its pages, so there are as few as the tries need).
  void plan_entries(const vrs::jacobian_view &J) {
    const int nblocks = set_.nblocks;
    vrs::block_rows_plan<plan_vector<int>> rows =
        vrs::plan_block_rows<plan_vector<int>>(J, order_, set_.group, nblocks, threads_);
    block_rows_ = std::move(rows.block_rows);
    entry_start_ = std::move(rows.entry_start);
    eliminated_in_row_ = std::move(rows.eliminated_in_row);
    const int used_rows = block_rows_[nblocks + 1];
    size_t eliminated_entries = 0;
    for (int i = 0; i < used_rows; ++i) eliminated_entries += static_cast<size_t>(eliminated_in_row_[i]);
    const size_t entries = static_cast<size_t>(entry_start_[used_rows]);
    source_.resize(entries);
    index_.resize(entries);
    plan_vector<int> &eliminated = rows.next_eliminated, &kept_entries = rows.next_kept;
    vrs::for_each_jacobian_entry_by_rows(J, order_, threads_, [&](int r, int j, int q) {
      const int t = set_.group[j] > 0 ? eliminated[r]++ : kept_entries[r]++;
      source_[t] = q;
      index_[t] = static_cast<uint16_t>(set_.group[j] > 0 ? place_[j] : kept_index_[j]);
    });
    // each block's kept columns, ascending, and its entries' places among them
    neighbour_start_.assign(static_cast<size_t>(nblocks) + 1, 0);
    neighbours_.clear();
    // at most a block's kept entries: reserved pages that stay untouched cost nothing
    neighbours_.reserve(static_cast<size_t>(entry_start_[block_rows_[nblocks]]) - eliminated_entries);
    std::vector<int> mark(static_cast<size_t>(nkept_), -1), slot(static_cast<size_t>(nkept_), 0);
    int longest_row = 0;
    for (int g = 0; g < nblocks; ++g) {
      const size_t first = neighbours_.size();
      for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i)
        for (int t = entry_start_[i] + eliminated_in_row_[i]; t < entry_start_[i + 1]; ++t)
          if (mark[index_[t]] != g) {
            mark[index_[t]] = g;
            neighbours_.push_back(index_[t]);
          }
      std::sort(neighbours_.begin() + static_cast<std::ptrdiff_t>(first), neighbours_.end());
      neighbour_start_[g + 1] = static_cast<int64_t>(neighbours_.size());
      for (int64_t q = neighbour_start_[g]; q < neighbour_start_[g + 1]; ++q)
        slot[neighbours_[q]] = static_cast<int>(q - neighbour_start_[g]);
      for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i)
        for (int t = entry_start_[i] + eliminated_in_row_[i]; t < entry_start_[i + 1]; ++t)
          index_[t] = static_cast<uint16_t>(slot[index_[t]]);
      largest_block_ = std::max(largest_block_, block_size(g));
      largest_neighbours_ = std::max(largest_neighbours_, neighbour_count(g));
    }
    for (int i = 0; i < used_rows; ++i) longest_row = std::max(longest_row, entry_start_[i + 1] - entry_start_[i]);
    const size_t nk = static_cast<size_t>(nkept_);
    S_.assign(nk * nk, 0.0);
    reduced_rhs_.assign(nk, 0.0);
    rhs_.assign(static_cast<size_t>(order_), 0.0);
    last_damping_.assign(static_cast<size_t>(order_), 0.0);
    block_factor_offset_.assign(static_cast<size_t>(nblocks) + 1, 0);
    for (int g = 0; g < nblocks; ++g)
      block_factor_offset_[g + 1] = block_factor_offset_[g] + static_cast<int64_t>(block_size(g)) * block_size(g);
    block_factor_.assign(static_cast<size_t>(block_factor_offset_[nblocks]), 0.0);
    longest_row_ = longest_row;
  }

  // Threads for the blocks: as many as asked for while each has enough
  // blocks and their copies of S together stay within the size of J's
  // values, runs of blocks of about equal entries of J.
  void plan_threads() {
    const int threads = threads_;
    const int nblocks = set_.nblocks;
    const double nk = nkept_, entries = static_cast<double>(entry_start_.back());
    int count = std::max(1, std::min(threads, nblocks / least_blocks_per_thread));
    if (nk > 0) count = std::max(1, std::min(count, 1 + static_cast<int>(entries / (nk * nk))));
    work_.resize(static_cast<size_t>(count));
    const size_t nkept = static_cast<size_t>(nkept_);
    for (int t = 0; t < count; ++t) {
      workspace &w = work_[t];
      if (t == 0) {
        w.S = S_.data();
        w.reduced_rhs = reduced_rhs_.data();
      } else {
        // pages that a try never writes (S's upper triangle) are never touched
        w.own_S.reset(new double[nkept * nkept]);
        w.own_rhs.assign(nkept, 0.0);
        w.S = w.own_S.get();
        w.reduced_rhs = w.own_rhs.data();
      }
      w.Z.assign(static_cast<size_t>(largest_block_) * largest_neighbours_, 0.0);
      const size_t local = static_cast<size_t>(std::min(largest_neighbours_, largest_local_share));
      w.M.assign(local * local, 0.0);
      w.e.assign(static_cast<size_t>(largest_block_), 0.0);
      w.t.assign(static_cast<size_t>(largest_block_), 0.0);
      w.row_kept.assign(static_cast<size_t>(std::max(longest_row_, largest_neighbours_ + 1)), 0);
      w.row_values.assign(static_cast<size_t>(longest_row_), 0.0);
    }
    block_chunk_.assign(static_cast<size_t>(count) + 1, nblocks);
    block_chunk_[0] = 0;
    const double block_entries = entry_start_[block_rows_[nblocks]];
    for (int g = 0, t = 1; g < nblocks && t < count; ++g)
      if (entry_start_[block_rows_[g]] >= block_entries * t / count) block_chunk_[t++] = g;
    column_chunk_.assign(static_cast<size_t>(count) + 1, nkept_);
    column_chunk_[0] = 0;
    const double area = 0.5 * nk * (nk + 1.0);
    double before = 0.0;
    for (int j = 0, t = 1; j < nkept_ && t < count; ++j) {
      if (before >= area * t / count) column_chunk_[t++] = j;
      before += nk - j;
    }
  }

  // The values of the plan's entries [first, last) shifted by the distance
  // ahead: they lie scattered in J, and are asked for before they are read.
  void fetch_ahead(int first, int last) const {
    const int end = std::min(last + prefetch_distance, entry_start_.back());
    for (int t = first + prefetch_distance; t < end; ++t) __builtin_prefetch(values_ + source_[t]);
  }

  // F^T F of one row into S: the pairs of its kept entries, whose kept
  // indices are kept[index] (or the index itself in a row of no block).
  void add_kept_products(int first, int last, const int *kept, workspace &w) {
    int *k = w.row_kept.data();
    double *v = w.row_values.data();
    const int count = last - first;
    for (int a = 0; a < count; ++a) {
      k[a] = kept != nullptr ? kept[index_[first + a]] : index_[first + a];
      v[a] = values_[source_[first + a]];
    }
    const size_t nk = static_cast<size_t>(nkept_);
    for (int a = 0; a < count; ++a)
      for (int c = 0; c < count; ++c)
        if (k[c] >= k[a]) w.S[static_cast<size_t>(k[c]) + nk * k[a]] += v[a] * v[c];
  }

  // C_p, its factor, G_p's share of S and of the reduced right-hand side
  // for a block of any size. The block's share of S, F^T F over its rows
  // less G_p^T C_p^-1 G_p, is summed in a dense matrix of its kept columns
  // and added to S once: the rows of a point all add to the same few
  // camera blocks of S, which is far larger than the cache.
  bool eliminate_block(int g, const double *damped, const double *undamped, workspace &w) {
    const int b = block_size(g), k = neighbour_count(g);
    const int *kept = neighbours_.data() + neighbour_start_[g];
    const int *member = members_.data() + block_start_[g];
    double *C = block_factor_.data() + block_factor_offset_[g], *Z = w.Z.data(), *e = w.e.data();
    const bool local = k <= largest_local_share;
    double *M = w.M.data();  // zero between blocks
    std::fill(C, C + b * b, 0.0);
    std::fill(Z, Z + static_cast<size_t>(b) * k, 0.0);
    for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
      const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
      std::fill(e, e + b, 0.0);
      for (int t = first; t < middle; ++t) e[index_[t]] = values_[source_[t]];
      for (int a = 0; a < b; ++a)
        for (int c = a; c < b; ++c) C[c + b * a] += e[c] * e[a];
      double *f = w.row_values.data();
      const uint16_t *place = index_.data() + middle;
      const int count = last - middle;
      for (int u = 0; u < count; ++u) f[u] = values_[source_[middle + u]];
      fetch_ahead(first, last);
      for (int u = 0; u < count; ++u) {
        double *z = Z + static_cast<size_t>(b) * place[u];
        for (int a = 0; a < b; ++a) z[a] += e[a] * f[u];
      }
      if (!local) {
        add_kept_products(middle, last, kept, w);
        continue;
      }
      // a row's kept columns come ascending: its pairs u >= w are M's lower triangle
      for (int w = 0; w < count; ++w) {
        double *column = M + static_cast<size_t>(k) * place[w];
        for (int u = w; u < count; ++u) column[place[u]] += f[w] * f[u];
      }
    }
    for (int a = 0; a < b; ++a) C[a + b * a] += damped[member[a]] - undamped[member[a]];
    if (!vrs::block_cholesky(C, b)) return false;
    // G^T C^-1 G = Z^T Z and G^T C^-1 b_p = Z^T t with Z = L^-1 G, t = L^-1 b_p
    double *t = w.t.data();
    for (int a = 0; a < b; ++a) t[a] = rhs_[member[a]];
    vrs::block_forward_solve(C, b, t);
    double *inverse = e;  // the row is done with e
    for (int a = 0; a < b; ++a) inverse[a] = 1.0 / C[a + b * a];
    for (int s = 0; s < k; ++s) {
      double *z = Z + static_cast<size_t>(b) * s;
      for (int a = 0; a < b; ++a) {
        double sum = z[a];
        for (int c = 0; c < a; ++c) sum -= C[a + b * c] * z[c];
        z[a] = sum * inverse[a];
      }
    }
    const size_t nk = static_cast<size_t>(nkept_);
    for (int s = 0; s < k; ++s) {
      const double *zs = Z + static_cast<size_t>(b) * s;
      double sum = 0.0;
      for (int a = 0; a < b; ++a) sum += zs[a] * t[a];
      w.reduced_rhs[kept[s]] -= sum;
      // kept is ascending, so (kept[u], kept[s]) for u >= s is in the lower triangle
      double *column = w.S + nk * kept[s];
      const double *own = M + static_cast<size_t>(k) * s;
      for (int u = s; u < k; ++u) {
        const double *zu = Z + static_cast<size_t>(b) * u;
        double dot = 0.0;
        for (int a = 0; a < b; ++a) dot += zu[a] * zs[a];
        column[kept[u]] += (local ? own[u] : 0.0) - dot;
      }
      // the next block finds M zero: its lower triangle is all that rows write
      if (local) std::fill(M + static_cast<size_t>(k) * s + s, M + static_cast<size_t>(k) * (s + 1), 0.0);
    }
    return true;
  }

  // eliminate_block for blocks of 3 unknowns (the points of bundle
  // adjustment), where nearly all of a try's time goes. Z = L^-1 G is held
  // as three rows over the block's kept columns, so that each sum below
  // runs along contiguous memory; its kept columns come in runs of
  // consecutive kept indices (a camera's parameters), so Z^T Z enters each
  // column of S as a few contiguous segments; and a row's F^T F goes
  // straight into S: its kept entries lie in one run, a small block of S
  // that the block's other rows and its Z^T Z are about to touch anyway.
  bool eliminate_triple(int g, const double *damped, const double *undamped, workspace &w) {
    const int k = neighbour_count(g);
    const int *kept = neighbours_.data() + neighbour_start_[g];
    const int *member = members_.data() + block_start_[g];
    double *C = block_factor_.data() + block_factor_offset_[g];
    double *__restrict Z0 = w.Z.data();
    double *__restrict Z1 = Z0 + k;
    double *__restrict Z2 = Z1 + k;
    std::fill(Z0, Z0 + 3 * static_cast<size_t>(k), 0.0);
    const bool local = k <= largest_local_share;
    double *M = w.M.data();  // zero between blocks
    bool rows_span_runs = false;
    double c00 = 0.0, c10 = 0.0, c20 = 0.0, c11 = 0.0, c21 = 0.0, c22 = 0.0;
    const size_t nk = static_cast<size_t>(nkept_);
    double *S = w.S;
    double *f = w.row_values.data();
    int *column_of = w.row_kept.data();
    for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
      const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
      double e[3] = {0.0, 0.0, 0.0};
      for (int t = first; t < middle; ++t) e[index_[t]] = values_[source_[t]];
      c00 += e[0] * e[0];
      c10 += e[1] * e[0];
      c20 += e[2] * e[0];
      c11 += e[1] * e[1];
      c21 += e[2] * e[1];
      c22 += e[2] * e[2];
      const uint16_t *place = index_.data() + middle;
      const int count = last - middle;
      for (int u = 0; u < count; ++u) {
        f[u] = values_[source_[middle + u]];
        column_of[u] = kept[place[u]];
      }
      fetch_ahead(first, last);
      // a row's kept entries with consecutive indices lie in one run: its F^T F
      // stays in M's blocks on the diagonal of runs
      rows_span_runs = rows_span_runs || (count > 0 && column_of[count - 1] - column_of[0] != count - 1);
      for (int u = 0; u < count; ++u) {
        const int p = place[u];
        Z0[p] += e[0] * f[u];
        Z1[p] += e[1] * f[u];
        Z2[p] += e[2] * f[u];
      }
      if (!local) {
        for (int w = 0; w < count; ++w) {
          double *column = S + nk * column_of[w];
          const double fw = f[w];
          for (int u = w; u < count; ++u) column[column_of[u]] += fw * f[u];
        }
        continue;
      }
      // a row's kept columns come ascending: its pairs u >= w are M's lower triangle
      for (int w = 0; w < count; ++w) {
        double *column = M + static_cast<size_t>(k) * place[w];
        const double fw = f[w];
        for (int u = w; u < count; ++u) column[place[u]] += fw * f[u];
      }
    }
    C[0] = c00 + (damped[member[0]] - undamped[member[0]]);
    C[1] = c10;
    C[2] = c20;
    C[4] = c11 + (damped[member[1]] - undamped[member[1]]);
    C[5] = c21;
    C[8] = c22 + (damped[member[2]] - undamped[member[2]]);
    if (!vrs::block_cholesky(C, 3)) return false;
    double t[3] = {rhs_[member[0]], rhs_[member[1]], rhs_[member[2]]};
    vrs::block_forward_solve(C, 3, t);
    const double inverse0 = 1.0 / C[0], inverse1 = 1.0 / C[4], inverse2 = 1.0 / C[8];
    const double l10 = C[1], l20 = C[2], l21 = C[5];
    for (int s = 0; s < k; ++s) Z0[s] *= inverse0;
    for (int s = 0; s < k; ++s) Z1[s] = (Z1[s] - l10 * Z0[s]) * inverse1;
    for (int s = 0; s < k; ++s) Z2[s] = (Z2[s] - l20 * Z0[s] - l21 * Z1[s]) * inverse2;
    for (int s = 0; s < k; ++s) w.reduced_rhs[kept[s]] -= Z0[s] * t[0] + Z1[s] * t[1] + Z2[s] * t[2];
    // runs of consecutive kept indices among the block's kept columns
    int *run = column_of;  // the rows are done with it
    int nruns = 0;
    for (int s = 0; s < k; ++s)
      if (s == 0 || kept[s] != kept[s - 1] + 1) run[nruns++] = s;
    run[nruns] = k;
    for (int r = 0, s = 0; r < nruns; ++r)
      for (; s < run[r + 1]; ++s) {
        const double a0 = Z0[s], a1 = Z1[s], a2 = Z2[s];
        double *column = S + nk * kept[s];
        double *own = M + static_cast<size_t>(k) * s;
        for (int q = r; q < nruns; ++q) {
          const int u0 = q == r ? s : run[q], u1 = run[q + 1];
          // d[v] is S(kept[u0 + v], kept[s]) along the run
          double *__restrict d = column + kept[u0];
          const double *y0 = Z0 + u0, *y1 = Z1 + u0, *y2 = Z2 + u0;
          const int length = u1 - u0;
          if (local && (q == r || rows_span_runs)) {
            double *__restrict m = own + u0;
            for (int v = 0; v < length; ++v) {
              d[v] += m[v] - (y0[v] * a0 + y1[v] * a1 + y2[v] * a2);
              m[v] = 0.0;
            }
          } else {
            for (int v = 0; v < length; ++v) d[v] -= y0[v] * a0 + y1[v] * a1 + y2[v] * a2;
          }
        }
      }
    return true;
  }

  // r = b_F - sum_p G_p^T C_p^-1 b_p with the kept factors.
  void reduce(const double *b, double *r) {
    for (int j = 0; j < nkept_; ++j) r[j] = b[kept_[j]];
    double *w = work_[0].t.data();
    for (int g = 0; g < set_.nblocks; ++g) {
      const int bs = block_size(g);
      const int *kept = neighbours_.data() + neighbour_start_[g];
      const int *member = members_.data() + block_start_[g];
      const double *L = block_factor_.data() + block_factor_offset_[g];
      for (int a = 0; a < bs; ++a) w[a] = b[member[a]];
      vrs::block_forward_solve(L, bs, w);
      vrs::block_backward_solve(L, bs, w);
      for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
        const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
        double d = 0.0;
        for (int t = first; t < middle; ++t) d += values_[source_[t]] * w[index_[t]];
        for (int t = middle; t < last; ++t) r[kept[index_[t]]] -= d * values_[source_[t]];
      }
    }
  }

  void solve_reduced(double *B) {
    int n = nkept_, nrhs = 1, info = 0;
    F77_CALL(dpotrs)("L", &n, &nrhs, S_.data(), &n, B, &n, &info FCONE);
  }

  // x_F = xf, x_p = C_p^-1 (b_p - G_p x_F), each thread its run of blocks.
  void back_substitute(const double *b, const double *xf, double *x) {
    vrs::run_in_parallel(static_cast<int>(work_.size()), [&](int t) {
      double *u = work_[t].t.data();
      for (int g = block_chunk_[t]; g < block_chunk_[t + 1]; ++g) {
        const int bs = block_size(g);
        const int *kept = neighbours_.data() + neighbour_start_[g];
        const int *member = members_.data() + block_start_[g];
        for (int a = 0; a < bs; ++a) u[a] = b[member[a]];
        for (int i = block_rows_[g]; i < block_rows_[g + 1]; ++i) {
          const int first = entry_start_[i], middle = first + eliminated_in_row_[i], last = entry_start_[i + 1];
          fetch_ahead(first, last);
          double d = 0.0;
          for (int q = middle; q < last; ++q) d += values_[source_[q]] * xf[kept[index_[q]]];
          for (int q = first; q < middle; ++q) u[index_[q]] -= values_[source_[q]] * d;
        }
        const double *L = block_factor_.data() + block_factor_offset_[g];
        vrs::block_forward_solve(L, bs, u);
        vrs::block_backward_solve(L, bs, u);
        for (int a = 0; a < bs; ++a) x[member[a]] = u[a];
      }
    });
    for (int j = 0; j < nkept_; ++j) x[kept_[j]] = xf[j];
  }

  vrs::elimination_set set_;
  int order_ = 0, nkept_ = 0;
  int threads_ = 1;  // as many as the fit allows: the set-up and the factor of S take them all
  bool factored_ = false;
  std::string description_;
  std::vector<int> kept_, kept_index_, place_, block_start_, members_;
  plan_vector<int> neighbours_;
  std::vector<int64_t> neighbour_start_, block_factor_offset_;
  int largest_block_ = 0, largest_neighbours_ = 0;
  std::vector<int> block_rows_;
  plan_vector<int> entry_start_, eliminated_in_row_, source_;
  plan_vector<uint16_t> index_;
  const double *values_ = nullptr;  // J's values: the fit's, or kept_values_
  size_t values_count_ = 0;
  std::vector<double> kept_values_, last_damping_;
  std::vector<double> block_factor_, S_, rhs_, reduced_rhs_;
  int longest_row_ = 0;
  // a thread's blocks are block_chunk_[t] to block_chunk_[t + 1], its
  // columns of S to add column_chunk_[t] to column_chunk_[t + 1]
  std::vector<workspace> work_;
  std::vector<int> block_chunk_, column_chunk_;
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_jacobian_schur_solver(const jacobian_view &J, int order,
                                                                    const int *blocks, double largest_kept_share,
                                                                    int threads, jacobian_elimination *summary) {
  elimination_set set = vrs::jacobian_elimination_set(J, order, blocks);
  const int kept = order - set.eliminated;
  *summary = {set.eliminated, kept, 0.0};
  if (set.eliminated == 0 || kept > vrs::largest_dense_reduced_order || (!set.given && kept > largest_kept_share * order))
    return nullptr;
  // a block's dense factor has b^2 values: a given block of thousands is no block
  std::vector<int> block_sizes(static_cast<size_t>(set.nblocks) + 1, 0);
  for (int g : set.group) ++block_sizes[g];
  for (int g = 1; g <= set.nblocks; ++g)
    if (block_sizes[g] > vrs::largest_given_block) return nullptr;
  std::unique_ptr<jacobian_schur> solver(new jacobian_schur(J, order, std::move(set), threads));
  summary->couplings = solver->couplings();
  return std::unique_ptr<vrs::linear_solver>(solver.release());
}
