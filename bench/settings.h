/* Stopping rules of the compiled drivers; bench/problems.R holds the same
 * numbers for the R solvers. */
#ifndef BENCH_SETTINGS_H
#define BENCH_SETTINGS_H
#define BENCH_ITMAX 200
/* the bundle-adjustment benchmark (ba_ceres.cpp, ba_vorsel.c) */
#define BENCH_BA_ITMAX 100
#define BENCH_XTOL 1e-10
#define BENCH_FTOL 1e-12
#define BENCH_GTOL 1e-10
#endif
