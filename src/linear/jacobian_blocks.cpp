// The blocks that elimination through J takes, found from J's pattern or
// given by the caller: groups of columns that share no row with one
// another, so that their part of J^T J is block diagonal. Both solvers
// that step through J's blocks (the factored reduced system and the
// conjugate gradients on it) take the same set.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

#include "linear/vrs_linear.h"
#include "vrs_host.h"

namespace {

// The rows of each free column: J's own arrays in compressed columns, a
// transposition in compressed rows.
struct column_rows {
  const int *start = nullptr, *row = nullptr;
  std::vector<int> own_start, own_row;
};

column_rows rows_of_columns(const vrs::jacobian_view &J, int order) {
  column_rows C;
  if (J.ccs != nullptr) {
    C.start = J.ccs->colptr + J.first;
    C.row = J.ccs->rowidx;
    return C;
  }
  C.own_start.assign(static_cast<size_t>(order) + 1, 0);
  vrs::for_each_jacobian_entry(J, order, [&](int, int j, int) { ++C.own_start[j + 1]; });
  for (int j = 0; j < order; ++j) C.own_start[j + 1] += C.own_start[j];
  C.own_row.resize(static_cast<size_t>(C.own_start[order]));
  std::vector<int> next(C.own_start.begin(), C.own_start.end() - 1);
  vrs::for_each_jacobian_entry(J, order, [&](int r, int j, int) { C.own_row[next[j]++] = r; });
  C.start = C.own_start.data();
  C.row = C.own_row.data();
  return C;
}

// The caller's blocks (a number per free unknown, 0 kept); two blocks in
// one row are an error.
vrs::elimination_set given_set(const vrs::jacobian_view &J, int order, const int *blocks) {
  vrs::elimination_set set = vrs::numbered_blocks(blocks, order);
  std::vector<int> row_member(static_cast<size_t>(vrs::jacobian_rows(J)), -1);  // an eliminated unknown of the row
  vrs::for_each_jacobian_entry(J, order, [&](int r, int j, int) {
    if (set.group[j] == 0) return;
    const int seen = row_member[r];
    if (seen >= 0 && set.group[seen] != set.group[j])
      vrs::error("the blocks %d and %d to eliminate are coupled: an observation depends on unknowns of both",
                 std::min(blocks[seen], blocks[j]), std::max(blocks[seen], blocks[j]));
    row_member[r] = j;
  });
  return set;
}

// The greedy choice of both ways of finding blocks: runs of columns with
// the same rows (run g: the columns by_list[run_start[g]] to
// by_list[run_start[g + 1] - 1], whose rows rows_of(g) gives as a
// [first, last) pair of pointers) taken in ascending weight, each while
// its rows are free, each taking them; a run larger than
// largest_found_block, or whose columns have no entries (left to the
// fit's own error), is not taken.
template <class Rows>
vrs::elimination_set take_runs(int order, int nrows, const std::vector<int> &by_list, const std::vector<int> &run_start,
                               const std::vector<double> &weight, Rows rows_of) {
  const int nruns = static_cast<int>(run_start.size()) - 1;
  std::vector<int> by_weight(static_cast<size_t>(nruns));
  std::iota(by_weight.begin(), by_weight.end(), 0);
  std::stable_sort(by_weight.begin(), by_weight.end(), [&](int a, int b) { return weight[a] < weight[b]; });
  vrs::elimination_set set;
  set.group.assign(static_cast<size_t>(order), 0);
  std::vector<char> row_taken(static_cast<size_t>(nrows), 0);
  for (int g : by_weight) {
    const int size = run_start[g + 1] - run_start[g];
    const std::pair<const int *, const int *> rows = rows_of(g);
    if (size > vrs::largest_found_block || rows.first == rows.second) continue;
    bool free_rows = true;
    for (const int *r = rows.first; r != rows.second && free_rows; ++r) free_rows = !row_taken[*r];
    if (!free_rows) continue;
    ++set.nblocks;
    for (int k = run_start[g]; k < run_start[g + 1]; ++k) set.group[by_list[k]] = set.nblocks;
    for (const int *r = rows.first; r != rows.second; ++r) row_taken[*r] = 1;
    set.eliminated += size;
  }
  return set;
}

// found_set for J in compressed rows, without its transposition (the
// greater part of the set-up's time and memory): one pass over the rows
// gives each column's count, the hash of its rows and its weight; a
// second confirms that the columns of each run of equal hashes have the
// same rows (each row that holds one holds them all, and their counts are
// equal); a third lists the rows of one column of each run that may be
// taken. The set is the one found_set makes from the transposition. False
// when a collision of hashes joined columns with different rows.
bool found_set_by_rows(const vrs::jacobian_view &J, int order, vrs::elimination_set *out) {
  const vrs_crsm &A = *J.crs;
  const size_t n = static_cast<size_t>(order);
  std::vector<int> count(n, 0);
  std::vector<uint64_t> hash(n, vrs::index_hash_start);
  std::vector<double> column_weight(n, 0.0);
  auto free_entries = [&](int r, auto f) {
    for (int q = A.rowptr[r]; q < A.rowptr[r + 1]; ++q)
      if (A.colidx[q] >= J.first) f(A.colidx[q] - J.first);
  };
  for (int r = 0; r < A.nr; ++r) {
    int entries = 0;
    free_entries(r, [&](int) { ++entries; });
    free_entries(r, [&](int j) {
      ++count[j];
      hash[j] = vrs::index_hash_step(hash[j], r);
      column_weight[j] += entries;
    });
  }
  std::vector<int> by_list(n);
  std::iota(by_list.begin(), by_list.end(), 0);
  std::sort(by_list.begin(), by_list.end(), [&](int a, int b) {
    if (count[a] != count[b]) return count[a] < count[b];
    if (hash[a] != hash[b]) return hash[a] < hash[b];
    return a < b;
  });
  std::vector<int> run_start, run_of(n);
  for (int k = 0; k < order; ++k) {
    const int j = by_list[k], i = k > 0 ? by_list[k - 1] : 0;
    if (k == 0 || count[j] != count[i] || hash[j] != hash[i]) run_start.push_back(k);
    run_of[j] = static_cast<int>(run_start.size()) - 1;
  }
  run_start.push_back(order);
  const int nruns = static_cast<int>(run_start.size()) - 1;
  auto run_size = [&](int g) { return run_start[g + 1] - run_start[g]; };
  {
    std::vector<int> last_row(static_cast<size_t>(nruns), -1), seen(static_cast<size_t>(nruns), 0);
    for (int r = 0; r < A.nr; ++r) {
      free_entries(r, [&](int j) {
        const int g = run_of[j];
        if (last_row[g] != r) {
          last_row[g] = r;
          seen[g] = 0;
        }
        ++seen[g];
      });
      bool whole = true;
      free_entries(r, [&](int j) { whole = whole && seen[run_of[j]] == run_size(run_of[j]); });
      if (!whole) return false;
    }
  }
  // the rows of each run that may be taken: a column without entries is
  // left to the fit's own error
  auto candidate = [&](int g) {
    return run_size(g) <= vrs::largest_found_block && count[by_list[run_start[g]]] > 0;
  };
  std::vector<int64_t> rows_start(static_cast<size_t>(nruns) + 1, 0);
  for (int g = 0; g < nruns; ++g) rows_start[g + 1] = rows_start[g] + (candidate(g) ? count[by_list[run_start[g]]] : 0);
  std::vector<int> rows(static_cast<size_t>(rows_start[nruns]));
  {
    std::vector<int64_t> next(rows_start.begin(), rows_start.end() - 1);
    for (int r = 0; r < A.nr; ++r)
      free_entries(r, [&](int j) {
        const int g = run_of[j];
        if (j == by_list[run_start[g]] && candidate(g)) rows[next[g]++] = r;
      });
  }
  std::vector<double> weight(static_cast<size_t>(nruns));
  for (int g = 0; g < nruns; ++g) weight[g] = column_weight[by_list[run_start[g]]];
  *out = take_runs(order, A.nr, by_list, run_start, weight, [&](int g) {
    return std::make_pair(rows.data() + rows_start[g], rows.data() + rows_start[g + 1]);
  });
  return true;
}

// Columns with the same rows form a group (the coordinates of a point,
// the parameters of a camera or of a group); groups are taken greedily,
// those whose rows hold the fewest entries of J first (those that share
// entries of J^T J with the fewest unknowns), each taking its rows away
// from the groups after it, so that no two taken groups share a row.
vrs::elimination_set found_set(const vrs::jacobian_view &J, int order) {
  if (J.crs != nullptr) {
    vrs::elimination_set set;
    if (found_set_by_rows(J, order, &set)) return set;
  }
  const column_rows C = rows_of_columns(J, order);
  std::vector<int> row_entries(static_cast<size_t>(vrs::jacobian_rows(J)), 0);
  vrs::for_each_jacobian_entry(J, order, [&](int r, int, int) { ++row_entries[r]; });
  std::vector<uint64_t> hash(static_cast<size_t>(order));
  const int *rows = C.row;
  for (int j = 0; j < order; ++j) hash[j] = vrs::index_list_hash(rows + C.start[j], rows + C.start[j + 1]);
  auto count = [&](int j) { return C.start[j + 1] - C.start[j]; };
  std::vector<int> by_list(static_cast<size_t>(order));
  std::iota(by_list.begin(), by_list.end(), 0);
  std::sort(by_list.begin(), by_list.end(), [&](int a, int b) {
    if (count(a) != count(b)) return count(a) < count(b);
    if (hash[a] != hash[b]) return hash[a] < hash[b];
    return a < b;
  });
  // runs of equal row lists (a collision of hashes only splits a run)
  std::vector<int> run_start;
  for (int k = 0; k < order; ++k) {
    const int j = by_list[k];
    const bool same = k > 0 && count(j) == count(by_list[k - 1]) && hash[j] == hash[by_list[k - 1]] &&
                      std::equal(rows + C.start[j], rows + C.start[j + 1], rows + C.start[by_list[k - 1]]);
    if (!same) run_start.push_back(k);
  }
  run_start.push_back(order);
  const int nruns = static_cast<int>(run_start.size()) - 1;
  std::vector<double> weight(static_cast<size_t>(nruns), 0.0);
  for (int g = 0; g < nruns; ++g) {
    const int j = by_list[run_start[g]];
    for (int t = C.start[j]; t < C.start[j + 1]; ++t) weight[g] += row_entries[rows[t]];
  }
  return take_runs(order, static_cast<int>(row_entries.size()), by_list, run_start, weight, [&](int g) {
    const int j = by_list[run_start[g]];
    return std::make_pair(rows + C.start[j], rows + C.start[j + 1]);
  });
}

}  // namespace

vrs::elimination_set vrs::jacobian_elimination_set(const jacobian_view &J, int order, const int *blocks) {
  return blocks != nullptr ? given_set(J, order, blocks) : found_set(J, order);
}
