// The checks of compressed patterns and Matrix objects that the .Call
// routines share; each caller turns a failed check into its own message.
#include "r_interface/r_interface.h"

const char *missing_dgCMatrix_slot(SEXP obj) {
  static const char *const slots[] = {"Dim", "i", "p", "x"};
  for (const char *slot : slots)
    if (!R_has_slot(obj, Rf_install(slot))) return slot;
  return nullptr;
}

int first_decreasing_start(const int *start, int nmajor) {
  for (int k = 0; k < nmajor; k++)
    if (start[k + 1] < start[k]) return k;
  return -1;
}

int first_bad_major(const int *start, const int *index, int nmajor, int nminor, bool ordered) {
  for (int k = 0; k < nmajor; k++) {
    for (int q = start[k]; q < start[k + 1]; q++) {
      if (index[q] < 0 || index[q] >= nminor) return k;
      if (ordered && q > start[k] && index[q] <= index[q - 1]) return k;
    }
  }
  return -1;
}
