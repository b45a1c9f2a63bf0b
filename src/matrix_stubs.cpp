// The Matrix package's CHOLMOD entry points, looked up through
// R_GetCCallable on first use. Compiled in this one translation unit only.
// The stubs use R's unprefixed error() and warning().
#undef R_NO_REMAP
#include <Matrix_stubs.c>
