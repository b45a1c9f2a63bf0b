// The Matrix package's C API, whichever layout the installed Matrix has.
// From Matrix 1.6-2 on the headers live under Matrix/, the start routine is
// M_cholmod_start and <Matrix/version.h> records the binary interface
// (the layout of cholmod_common and the other records, which vorsel keeps
// by value); before that the headers sit at the top of the include path,
// the start routine is M_R_cholmod_start and no version is recorded.
#ifndef VRS_MATRIX_API_H
#define VRS_MATRIX_API_H

#if __has_include(<Matrix/version.h>)
#include <Matrix/version.h>
#include <Matrix/cholmod.h>
#define vrs_matrix_cholmod_start M_cholmod_start
#else
#include <cholmod.h>
#define vrs_matrix_cholmod_start M_R_cholmod_start
#endif

// The Matrix binary interface this build of vorsel is compiled against;
// 0 stands for the Matrix versions that record none (before 1.6-2).
#ifdef R_MATRIX_ABI_VERSION
#define VRS_MATRIX_ABI R_MATRIX_ABI_VERSION
#else
#define VRS_MATRIX_ABI 0
#endif

#endif
