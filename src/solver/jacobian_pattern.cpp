// The check of what a caller's Jacobian (or pattern) function filled in.
#include "solver/vrs.h"
#include "vrs_host.h"

// nmajor + 1 starts rising from 0 to at most the room the function was
// given, and minor indices in range and increasing within each major;
// anything else would send the kernels outside J's arrays. The cost is
// one pass over the entries, small beside the products that follow.
void vrs::check_jacobian_pattern(const compressed_view &J, int room, const char *major) {
  if (J.ptr[0] != 0) vrs::error("vrs_core(): the Jacobian function's pattern does not start at 0");
  for (int k = 0; k < J.nmajor; ++k) {
    if (J.ptr[k + 1] < J.ptr[k] || J.ptr[k + 1] > room)
      vrs::error("vrs_core(): the Jacobian function's pattern has a start out of order or past its %d entries "
                 "(%s %d)",
                 room, major, k + 1);
    int previous = -1;
    for (int q = J.ptr[k]; q < J.ptr[k + 1]; ++q) {
      if (J.idx[q] <= previous || J.idx[q] >= J.nminor)
        vrs::error("vrs_core(): the Jacobian function's pattern has an index out of range or out of order in "
                   "%s %d",
                   major, k + 1);
      previous = J.idx[q];
    }
  }
}
