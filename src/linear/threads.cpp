// The one place where the package starts threads.
#include <exception>

#include "linear/vrs_linear.h"

void vrs::run_in_parallel(int count, const std::function<void(int)> &work) {
  std::exception_ptr failure;
#if defined(_OPENMP)
#pragma omp parallel for num_threads(count) schedule(static, 1) if (count > 1)
#endif
  for (int t = 0; t < count; ++t) {
    try {
      work(t);
    } catch (...) {
#if defined(_OPENMP)
#pragma omp critical(vorsel_parallel_failure)
#endif
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}
