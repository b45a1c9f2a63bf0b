#include <Rinternals.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

/* Bytes of the C heap in use (small blocks and mapped large ones), or NA
   where the C library does not say. */
SEXP heap_bytes_in_use(void) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 info = mallinfo2();
  return Rf_ScalarReal((double)info.uordblks + (double)info.hblkhd);
#else
  return Rf_ScalarReal(NA_REAL);
#endif
}
