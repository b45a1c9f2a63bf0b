// The one place where the package starts threads.
#include <exception>

#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#endif

#include "linear/vrs_linear.h"

namespace {

// GNU OpenMP's threads do not survive a fork: a child that opens a
// parallel region after its parent had one waits forever (a fit inside
// parallel::mclapply()). A forked child runs every share in its own
// thread, one after the other: the same work, and the same results.
bool in_forked_child = false;

#if defined(_OPENMP) && !defined(_WIN32)
void note_fork() { in_forked_child = true; }
// Registered when the library is loaded; the C library drops the handler
// when it is unloaded.
struct fork_watch {
  fork_watch() { pthread_atfork(nullptr, nullptr, note_fork); }
} const watching_forks;
#endif

// work(t), its exception kept in failure unless one is there already.
void run_share(int t, const std::function<void(int)> &work, std::exception_ptr &failure) {
  try {
    work(t);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

}  // namespace

void vrs::run_in_parallel(int count, const std::function<void(int)> &work) {
  std::exception_ptr failure;
#if defined(_OPENMP)
  if (count > 1 && !in_forked_child) {
#pragma omp parallel for num_threads(count) schedule(static, 1)
    for (int t = 0; t < count; ++t) {
      std::exception_ptr own;
      run_share(t, work, own);
      if (own) {
#pragma omp critical(vorsel_parallel_failure)
        if (!failure) failure = own;
      }
    }
    if (failure) std::rethrow_exception(failure);
    return;
  }
#endif
  for (int t = 0; t < count; ++t) run_share(t, work, failure);
  if (failure) std::rethrow_exception(failure);
}
