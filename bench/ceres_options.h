// The Ceres settings every comparison uses: Levenberg-Marquardt on the
// normal equations by sparse Cholesky (the method vorsel uses), one thread,
// and the iteration limit and thresholds of settings.h.
#ifndef BENCH_CERES_OPTIONS_H
#define BENCH_CERES_OPTIONS_H

#include <ceres/ceres.h>

#include "settings.h"

inline ceres::Solver::Options bench_solver_options() {
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
  options.sparse_linear_algebra_library_type = ceres::SUITE_SPARSE;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options.num_threads = 1;
  options.max_num_iterations = BENCH_ITMAX;
  options.parameter_tolerance = BENCH_XTOL;
  options.function_tolerance = BENCH_FTOL;
  options.gradient_tolerance = BENCH_GTOL;
  options.logging_type = ceres::SILENT;
  return options;
}

#endif
