/* Stopping rules of the compiled drivers; bench/problems.R holds the same
 * numbers for the R solvers. */
#ifndef BENCH_SETTINGS_H
#define BENCH_SETTINGS_H
#define BENCH_ITMAX 200
#define BENCH_XTOL 1e-10
#define BENCH_FTOL 1e-12
#define BENCH_GTOL 1e-10
#endif
