// The linear solvers a fit can ask for by number (VRS_SOLVER_* of vorsel.h).
#include "linear/vrs_linear.h"

namespace {

struct solver_entry {
  int number;
  std::unique_ptr<vrs::linear_solver> (*make)();
};

const solver_entry solvers[] = {
    {VRS_SOLVER_CHOLMOD, vrs::make_cholmod_solver},
    {VRS_SOLVER_PCG, vrs::make_pcg_solver},
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_linear_solver(int solver) {
  for (const solver_entry &entry : solvers)
    if (entry.number == solver) return entry.make();
  return nullptr;
}
