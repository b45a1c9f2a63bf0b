// The Matrix package's CHOLMOD entry points, looked up through
// R_GetCCallable on first use. Compiled in this one translation unit only.
// The stubs of Matrix before 1.6-2 use R's unprefixed error() and warning().
#undef R_NO_REMAP
#if __has_include(<Matrix/version.h>)
#include <Matrix/stubs.c>
#else
#include <Matrix_stubs.c>
#endif
