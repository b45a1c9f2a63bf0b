// The operations and kernels of both compressed forms, written once over
// the view and the fields of vrs_sparse.h (major/minor naming there).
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

void alloc_record(const compressed_fields &A, int nmajor, int nminor, int nnz, bool with_values,
                  const request_site &site) {
  *A.nmajor = nmajor;
  *A.nminor = nminor;
  *A.nnz = nnz;
  if (!with_values) *A.val = nullptr;
  heap_array<double> values(with_values ? heap_new<double>(nnz) : nullptr);
  heap_array<int> indices(heap_new<int>(nnz));
  heap_array<int> starts(heap_new<int>(static_cast<int64_t>(nmajor) + 1));
  if ((with_values && !values) || !indices || !starts) allocation_failed(site);
  if (with_values) *A.val = values.release();
  *A.idx = indices.release();
  *A.ptr = starts.release();
}

void alloc_record_values(const compressed_fields &A, const request_site &site) {
  double *values = heap_new<double>(*A.nnz);
  if (values == nullptr) allocation_failed(site);
  *A.val = values;
}

// realloc leaves the old block in place when it fails, so the record keeps
// a valid pointer on the error path.
void resize_record(const compressed_fields &A, int nmajor, int nminor, int nnz, const request_site &idx_site,
                   const request_site &ptr_site) {
  *A.nnz = nnz;
  *A.nminor = nminor;
  int *indices = heap_resized(*A.idx, nnz);
  if (indices == nullptr) allocation_failed(idx_site);
  *A.idx = indices;
  if (nmajor == *A.nmajor) return;
  *A.nmajor = nmajor;
  int *starts = heap_resized(*A.ptr, static_cast<int64_t>(nmajor) + 1);
  if (starts == nullptr) allocation_failed(ptr_site);
  *A.ptr = starts;
}

void free_record(const compressed_fields &A) {
  std::free(*A.val);
  std::free(*A.idx);
  std::free(*A.ptr);
  *A.val = nullptr;
  *A.idx = nullptr;
  *A.ptr = nullptr;
  *A.nmajor = *A.nminor = *A.nnz = -1;
}

int find_entry(const compressed_view &A, int major, int minor) {
  int at;
  return bisect(A.idx, A.ptr[major], A.ptr[major + 1] - 1, minor, &at) ? at : -1;
}

// Among equal starts (empty majors) the search returns the first one it
// probes, which may be an empty major.
int find_major(const compressed_view &A, int k) {
  int at;
  return bisect(A.ptr, 0, A.nmajor, k, &at) ? at : at - 1;
}

int list_major(const compressed_view &A, int major, int *positions, int *minors) {
  const int begin = A.ptr[major], end = A.ptr[major + 1];
  for (int p = begin; p < end; ++p) {
    positions[p - begin] = p;
    minors[p - begin] = A.idx[p];
  }
  return end - begin;
}

int list_minor(const compressed_view &A, int minor, int *positions, int *majors) {
  int count = 0;
  for (int major = 0; major < A.nmajor; ++major) {
    const int p = find_entry(A, major, minor);
    if (p < 0) continue;
    positions[count] = p;
    majors[count] = major;
    ++count;
  }
  return count;
}

int longest_major(const compressed_view &A) {
  if (A.nmajor <= 0) return -1;
  int longest = 0;
  for (int major = 0; major < A.nmajor; ++major)
    if (A.ptr[major + 1] - A.ptr[major] > longest) longest = A.ptr[major + 1] - A.ptr[major];
  return longest;
}

// Bucket sort of each major over the minor range: distinct indices are
// ordered, duplicates are not merged.
void sort_majors(const compressed_fields &A, const char *function, const char *major_name) {
  const int nmajor = *A.nmajor, nminor = *A.nminor;
  const int *ptr = *A.ptr;
  int *idx = *A.idx;
  double *val = *A.val;
  heap_array<double> value_at(heap_new<double>(nminor));
  heap_array<int> present(heap_new_zeroed<int>(nminor));
  if (!value_at || !present) error("memory allocation request failed in %s()\n", function);
  for (int major = 0; major < nmajor; ++major) {
    for (int p = ptr[major]; p < ptr[major + 1]; ++p) {
      if (present[idx[p]])
        error("%s(): index %d appears twice in %s %d", function, idx[p], major_name, major);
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
// the indices within every major of the result come out increasing.
void transpose(const compressed_view &A, int nnz, int *out_ptr, int *out_idx, double *out_val, int *out_pos,
               const request_site &site) {
  heap_array<int> filled(heap_new_zeroed<int>(A.nminor));
  if (!filled) allocation_failed(site);
  for (int p = A.ptr[A.nmajor] - 1; p >= 0; --p) ++filled[A.idx[p]];
  starts_from_counts(filled.get(), A.nminor, out_ptr, nnz);
  const bool values = A.val != nullptr && out_val != nullptr;
  for (int major = 0; major < A.nmajor; ++major) {
    for (int p = A.ptr[major]; p < A.ptr[major + 1]; ++p) {
      const int q = out_ptr[A.idx[p]] + filled[A.idx[p]]++;
      out_idx[q] = major;
      if (values) out_val[q] = A.val[p];
      if (out_pos != nullptr) out_pos[q] = p;
    }
  }
}

}  // namespace vrs
