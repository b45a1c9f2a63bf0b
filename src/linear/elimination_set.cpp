// The elimination sets of block elimination: the groups of unknowns whose
// blocks of J^T J are dense and share no entry with one another, from the
// caller's numbers or found from the pattern of J^T J.
#include <algorithm>
#include <cstdint>
#include <numeric>

#include "linear/vrs_linear.h"
#include "vrs_host.h"

namespace {

// The closed neighbourhoods of the unknowns in the pattern of the lower
// triangle of a symmetric matrix: each unknown's neighbours and itself,
// ascending.
struct neighbourhoods {
  std::vector<int64_t> start;
  std::vector<int> member;
  const int *begin(int i) const { return member.data() + start[i]; }
  const int *end(int i) const { return member.data() + start[i + 1]; }
  int64_t size(int i) const { return start[i + 1] - start[i]; }
};

neighbourhoods closed_neighbourhoods(const vrs_ccsm *lower) {
  const int n = lower->nc;
  std::vector<int64_t> before(static_cast<size_t>(n), 0);  // neighbours below the unknown's own number
  std::vector<int64_t> after(static_cast<size_t>(n), 0);
  for (int c = 0; c < n; ++c)
    for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
      const int r = lower->rowidx[q];
      if (r == c) continue;
      ++before[r];
      ++after[c];
    }
  neighbourhoods nb;
  nb.start.assign(static_cast<size_t>(n) + 1, 0);
  for (int i = 0; i < n; ++i) nb.start[i + 1] = nb.start[i] + before[i] + 1 + after[i];
  nb.member.resize(static_cast<size_t>(nb.start[n]));
  std::vector<int64_t> next(nb.start.begin(), nb.start.end() - 1);
  // Column c, taken in ascending order, adds c to the lists of its rows,
  // after the columns before it did the same: every list comes out
  // ascending, with the unknown itself in its place.
  for (int c = 0; c < n; ++c) {
    nb.member[next[c]++] = c;
    for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
      const int r = lower->rowidx[q];
      if (r == c) continue;
      nb.member[next[c]++] = r;
      nb.member[next[r]++] = c;
    }
  }
  return nb;
}

// The caller's blocks; two that share an entry of J^T J are an error.
vrs::elimination_set given_set(const vrs_ccsm *lower, const int *blocks) {
  const int n = lower->nc;
  vrs::elimination_set set = vrs::numbered_blocks(blocks, n);
  for (int c = 0; c < n; ++c)
    for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
      const int r = lower->rowidx[q];
      const int gr = set.group[r], gc = set.group[c];
      if (gr > 0 && gc > 0 && gr != gc)
        vrs::error("the blocks %d and %d to eliminate are coupled: an observation depends on unknowns of both",
                   std::min(blocks[r], blocks[c]), std::max(blocks[r], blocks[c]));
    }
  return set;
}

// Ceres's way: a greedy independent set over the groups of unknowns with
// the same closed neighbourhood, those with the fewest neighbours first,
// which takes many small blocks (points) before the few large ones
// (cameras) that each would exclude many.
vrs::elimination_set found_set(const vrs_ccsm *lower) {
  const int n = lower->nc;
  const neighbourhoods nb = closed_neighbourhoods(lower);
  std::vector<uint64_t> hash(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) hash[i] = vrs::index_list_hash(nb.begin(i), nb.end(i));
  std::vector<int> by_list(static_cast<size_t>(n));
  std::iota(by_list.begin(), by_list.end(), 0);
  std::sort(by_list.begin(), by_list.end(), [&](int a, int b) {
    if (nb.size(a) != nb.size(b)) return nb.size(a) < nb.size(b);
    if (hash[a] != hash[b]) return hash[a] < hash[b];
    return a < b;
  });
  // Runs of equal neighbourhoods (a collision of hashes only splits a run,
  // which costs a smaller block, never a wrong one).
  std::vector<int> run_start;
  for (int k = 0; k < n; ++k) {
    const int i = by_list[k];
    const bool same = k > 0 && nb.size(i) == nb.size(by_list[k - 1]) && hash[i] == hash[by_list[k - 1]] &&
                      std::equal(nb.begin(i), nb.end(i), nb.begin(by_list[k - 1]));
    if (!same) run_start.push_back(k);
  }
  run_start.push_back(n);
  const int nruns = static_cast<int>(run_start.size()) - 1;
  // by_list is ordered by neighbourhood size first, so the runs already
  // come fewest neighbours first; ties keep the order of the unknowns.
  vrs::elimination_set set;
  set.group.assign(static_cast<size_t>(n), 0);
  enum : char { untouched, taken, excluded };
  std::vector<char> state(static_cast<size_t>(n), untouched);
  for (int r = 0; r < nruns; ++r) {
    const int size = run_start[r + 1] - run_start[r];
    if (size > vrs::largest_found_block) continue;
    const int first = by_list[run_start[r]];
    bool free_of_taken = true;
    for (const int *p = nb.begin(first); p != nb.end(first) && free_of_taken; ++p) free_of_taken = state[*p] != taken;
    if (!free_of_taken) continue;
    ++set.nblocks;
    for (int k = run_start[r]; k < run_start[r + 1]; ++k) {
      state[by_list[k]] = taken;
      set.group[by_list[k]] = set.nblocks;
    }
    for (const int *p = nb.begin(first); p != nb.end(first); ++p)
      if (state[*p] == untouched) state[*p] = excluded;
    set.eliminated += size;
  }
  return set;
}

}  // namespace

vrs::elimination_set vrs::numbered_blocks(const int *blocks, int order) {
  elimination_set set;
  set.given = true;
  set.group.assign(static_cast<size_t>(order), 0);
  std::vector<int> numbers;
  for (int i = 0; i < order; ++i)
    if (blocks[i] > 0) numbers.push_back(blocks[i]);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (int i = 0; i < order; ++i)
    if (blocks[i] > 0) {
      set.group[i] = static_cast<int>(std::lower_bound(numbers.begin(), numbers.end(), blocks[i]) - numbers.begin()) + 1;
      ++set.eliminated;
    }
  set.nblocks = static_cast<int>(numbers.size());
  return set;
}

vrs::block_layout vrs::lay_out_blocks(const elimination_set &set) {
  const int order = static_cast<int>(set.group.size());
  block_layout layout;
  layout.kept_index.assign(static_cast<size_t>(order), -1);
  layout.place.assign(static_cast<size_t>(order), 0);
  layout.block_start.assign(static_cast<size_t>(set.nblocks) + 1, 0);
  for (int i = 0; i < order; ++i) {
    if (set.group[i] == 0) {
      layout.kept_index[i] = static_cast<int>(layout.kept.size());
      layout.kept.push_back(i);
    } else {
      ++layout.block_start[set.group[i]];
    }
  }
  for (int g = 0; g < set.nblocks; ++g) layout.block_start[g + 1] += layout.block_start[g];
  layout.members.resize(static_cast<size_t>(layout.block_start[set.nblocks]));
  std::vector<int> next(layout.block_start.begin(), layout.block_start.end() - 1);
  for (int i = 0; i < order; ++i)
    if (set.group[i] > 0) {
      const int g = set.group[i] - 1;
      layout.place[i] = next[g] - layout.block_start[g];
      layout.members[next[g]++] = i;
    }
  return layout;
}

uint64_t vrs::index_list_hash(const int *first, const int *last) {
  uint64_t h = index_hash_start;
  for (const int *p = first; p != last; ++p) h = index_hash_step(h, *p);
  return h;
}

vrs::elimination_set vrs::find_elimination_set(const vrs_ccsm *lower, const int *blocks) {
  return blocks != nullptr ? given_set(lower, blocks) : found_set(lower);
}

