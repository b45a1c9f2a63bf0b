// Kernels shared by the compressed-column and compressed-row records, which
// mirror each other with rows and columns exchanged (see vrs_sparse.h for
// the major/minor naming).
#include "vrs_host.h"
#include "vrs_sparse.h"

namespace vrs {

void starts_from_counts(int *counts, int n, int *ptr, int total) {
  int start = 0;
  for (int k = 0; k < n; ++k) {
    ptr[k] = start;
    start += counts[k];
    counts[k] = 0;
  }
  ptr[n] = total;
}

bool alloc_compressed(double **val, int **idx, int **ptr, int nnz, int nmajor) {
  heap_array<double> values(val != nullptr ? heap_new<double>(nnz) : nullptr);
  heap_array<int> indices(heap_new<int>(nnz));
  heap_array<int> starts(heap_new<int>(static_cast<int64_t>(nmajor) + 1));
  if ((val != nullptr && !values) || !indices || !starts) return false;
  if (val != nullptr) *val = values.release();
  *idx = indices.release();
  *ptr = starts.release();
  return true;
}

// realloc leaves the old block in place when it fails, so the record keeps
// a valid pointer on the error path.
void resize_compressed(int **idx, int **ptr, int *nmajor, int new_nmajor, int nnz,
                       const request_site &idx_site, const request_site &ptr_site) {
  int *indices = heap_resized(*idx, nnz);
  if (indices == nullptr) allocation_failed(idx_site);
  *idx = indices;
  if (new_nmajor == *nmajor) return;
  *nmajor = new_nmajor;
  int *starts = heap_resized(*ptr, static_cast<int64_t>(new_nmajor) + 1);
  if (starts == nullptr) allocation_failed(ptr_site);
  *ptr = starts;
}

void free_compressed(double **val, int **idx, int **ptr) {
  std::free(*val);
  std::free(*idx);
  std::free(*ptr);
  *val = nullptr;
  *idx = nullptr;
  *ptr = nullptr;
}

// Binary search for key in the ascending a[lo..hi]: true with *at a
// position holding key, or false with *at the first position above key.
static bool bisect(const int *a, int lo, int hi, int key, int *at) {
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (key < a[mid]) {
      hi = mid - 1;
    } else if (key == a[mid]) {
      *at = mid;
      return true;
    } else {
      lo = mid + 1;
    }
  }
  *at = lo;
  return false;
}

int find_entry(const int *ptr, const int *idx, int major, int minor) {
  int at;
  return bisect(idx, ptr[major], ptr[major + 1] - 1, minor, &at) ? at : -1;
}

// Among equal starts (empty majors) the search returns the first one it
// probes, which may be an empty major.
int find_major(const int *ptr, int nmajor, int k) {
  int at;
  return bisect(ptr, 0, nmajor, k, &at) ? at : at - 1;
}

int list_major(const int *ptr, const int *idx, int major, int *positions, int *minors) {
  for (int p = ptr[major]; p < ptr[major + 1]; ++p) {
    positions[p - ptr[major]] = p;
    minors[p - ptr[major]] = idx[p];
  }
  return ptr[major + 1] - ptr[major];
}

int list_minor(const int *ptr, const int *idx, int nmajor, int minor, int *positions, int *majors) {
  int count = 0;
  for (int major = 0; major < nmajor; ++major) {
    int p = find_entry(ptr, idx, major, minor);
    if (p < 0) continue;
    positions[count] = p;
    majors[count] = major;
    ++count;
  }
  return count;
}

int longest_major(const int *ptr, int nmajor) {
  if (nmajor <= 0) return -1;
  int longest = 0;
  for (int major = 0; major < nmajor; ++major)
    if (ptr[major + 1] - ptr[major] > longest) longest = ptr[major + 1] - ptr[major];
  return longest;
}

// Bucket sort of each major over the minor range: distinct indices are
// ordered, duplicates are not merged.
void sort_majors(const int *ptr, int *idx, double *val, int nmajor, int nminor, const char *function) {
  heap_array<double> value_at(heap_new<double>(nminor));
  heap_array<int> present(heap_new_zeroed<int>(nminor));
  if (!value_at || !present) error("memory allocation request failed in %s()\n", function);
  for (int major = 0; major < nmajor; ++major) {
    for (int p = ptr[major]; p < ptr[major + 1]; ++p) {
      present[idx[p]] = 1;
      value_at[idx[p]] = val[p];
    }
    int q = ptr[major];
    for (int minor = 0; minor < nminor; ++minor) {
      if (!present[minor]) continue;
      idx[q] = minor;
      val[q] = value_at[minor];
      ++q;
      present[minor] = 0;
    }
  }
}

// Counting sort by minor index. Majors are visited in increasing order, so
// the indices within every minor of the target come out strictly increasing.
void transpose_compressed(const int *ptr, const int *idx, const double *val, int nmajor, int nminor,
                          int nnz, int *out_ptr, int *out_idx, double *out_val, const request_site &site) {
  heap_array<int> filled(heap_new_zeroed<int>(nminor));
  if (!filled) allocation_failed(site);
  for (int p = ptr[nmajor] - 1; p >= 0; --p) ++filled[idx[p]];
  starts_from_counts(filled.get(), nminor, out_ptr, nnz);
  for (int major = 0; major < nmajor; ++major) {
    for (int p = ptr[major]; p < ptr[major + 1]; ++p) {
      int q = out_ptr[idx[p]] + filled[idx[p]]++;
      out_idx[q] = major;
      if (val != nullptr && out_val != nullptr) out_val[q] = val[p];
    }
  }
}

}  // namespace vrs
