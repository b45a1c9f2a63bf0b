// One benchmark fit with Ceres Solver: sparse normal Cholesky, analytic
// Jacobians, one scalar parameter block per unknown and one residual block
// per residual of bench/problems.h.
//
//   ceres_bench PROBLEM SIZE
//
// prints one line "RESULT key=value ..." (the keys of bench/case.R).
#include <ceres/ceres.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "problems.h"
#include "ceres_options.h"
#include "settings.h"

namespace {

// Wraps one residual row of a bp_problem as a Ceres cost with a single residual and one scalar
// parameter block for each unknown the row touches, so block c stands for unknown cols_[c].
class RowCost : public ceres::CostFunction {
 public:
  RowCost(const bp_problem *problem, int row) : problem_(problem), row_(row) {
    // The order in which bp_row_cols writes cols_ fixes the order of the parameter blocks, and
    // main must pass &x[cols_[c]] in that same order.
    ncols_ = bp_row_cols(problem, row, cols_);
    set_num_residuals(1);
    for (int c = 0; c < ncols_; ++c) mutable_parameter_block_sizes()->push_back(1);
  }

  bool Evaluate(double const *const *parameters, double *residuals,
                double **jacobians) const override {
    double xc[BP_MAXCOLS], dr[BP_MAXCOLS];
    for (int c = 0; c < ncols_; ++c) xc[c] = parameters[c][0];
    // Derivatives are computed only when Ceres asks for Jacobians, and dr[c] is the derivative by
    // unknown cols_[c]. A single jacobians[c] may still be null, so each one is written only when
    // present.
    residuals[0] = bp_row_eval(problem_, row_, cols_, ncols_, xc, jacobians ? dr : nullptr);
    if (jacobians) {
      for (int c = 0; c < ncols_; ++c) {
        if (jacobians[c]) jacobians[c][0] = dr[c];
      }
    }
    return true;
  }

  const int *cols() const { return cols_; }
  int ncols() const { return ncols_; }

 private:
  const bp_problem *problem_;
  int row_;
  int cols_[BP_MAXCOLS];
  int ncols_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ceres_bench PROBLEM SIZE\n");
    return 2;
  }
  bp_problem P;
  if (bp_init(&P, argv[1], std::atoi(argv[2])) != 0) {
    std::fprintf(stderr, "unknown problem %s\n", argv[1]);
    return 2;
  }

  auto t_setup = std::chrono::steady_clock::now();
  std::vector<double> x(P.m);
  bp_start(&P, x.data());
  ceres::Problem problem;
  std::vector<double *> blocks;
  // Each of the P.m rows becomes one residual block whose blocks point into x, so Ceres updates x
  // in place.
  for (int i = 0; i < P.m; ++i) {
    RowCost *cost = new RowCost(&P, i);
    blocks.clear();
    for (int c = 0; c < cost->ncols(); ++c) blocks.push_back(&x[cost->cols()[c]]);
    problem.AddResidualBlock(cost, nullptr, blocks);
  }
  // The setup time covers the start point and the problem build only, not the solve.
  double setup_time = seconds_since(t_setup);

  const ceres::Solver::Options options = bench_solver_options();

  ceres::Solver::Summary summary;
  auto t_solve = std::chrono::steady_clock::now();
  ceres::Solve(options, &problem, &summary);
  double solve_time = seconds_since(t_solve);

  // Ceres reports half the sum of squares, so both costs are doubled. Iterations count the
  // successful and unsuccessful steps, and m and n are both P.m.
  std::printf("RESULT solver=ceres problem=%s m=%d n=%d time=%.6g setup=%.6g ss0=%.17g ss=%.17g "
              "iters=%d nfev=%d njev=%d status=%s\n",
              argv[1], P.m, P.m, solve_time, setup_time, 2.0 * summary.initial_cost,
              2.0 * summary.final_cost,
              summary.num_successful_steps + summary.num_unsuccessful_steps,
              summary.num_residual_evaluations, summary.num_jacobian_evaluations,
              ceres::TerminationTypeToString(summary.termination_type));
  std::fprintf(stderr, "%s\n", summary.BriefReport().c_str());
  std::fprintf(stderr, "%s\n", summary.message.c_str());
  return 0;
}
