// The linear solvers a fit can ask for by number (VRS_SOLVER_* of vorsel.h).
#include "linear/vrs_linear.h"

namespace {

// Pairs a solver number with the function that makes that solver from the caller's blocks.
struct solver_entry {
  int number;
  std::unique_ptr<vrs::linear_solver> (*make)(const int *blocks);
};

// The Cholesky maker ignores the blocks; the other three pass them on.
const solver_entry solvers[] = {
    {VRS_SOLVER_CHOLMOD, [](const int *) { return vrs::make_cholmod_solver(); }},
    {VRS_SOLVER_PCG, [](const int *blocks) { return vrs::make_pcg_solver(blocks); }},
    {VRS_SOLVER_SCHUR, [](const int *blocks) { return vrs::make_schur_solver(blocks); }},
    {VRS_SOLVER_AUTO, vrs::make_auto_solver},
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_linear_solver(int solver, const int *blocks) {
  for (const solver_entry &entry : solvers)
    if (entry.number == solver) return entry.make(blocks);
  // A number not in the table yields a null pointer rather than a default solver.
  return nullptr;
}
