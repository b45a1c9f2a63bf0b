// The synthetic bundle adjustment of bench/bundle_adjustment_problem.R fitted
// with Ceres Solver: the same residuals (automatic derivatives), the same
// start read from the file that the R side writes, the same stopping
// thresholds (bench/settings.h), Levenberg-Marquardt with sparse normal
// Cholesky, one thread.
//
//   bundle_adjustment PROBLEM_FILE
//
// prints one line "RESULT key=value ...".
#include <ceres/ceres.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ceres_options.h"
#include "settings.h"

namespace {

// P = Rz(a) Ry(b) Rx(g) X + t, (u, v) = f (P1, P2) / P3.
struct Reprojection {
  Reprojection(double u, double v) : u_(u), v_(v) {}

  template <typename T>
  bool operator()(const T *camera, const T *point, T *residuals) const {
    using std::cos;
    using std::sin;
    const T ca = cos(camera[0]), sa = sin(camera[0]);
    const T cb = cos(camera[1]), sb = sin(camera[1]);
    const T cg = cos(camera[2]), sg = sin(camera[2]);
    // Rx X
    const T x1 = point[0];
    const T x2 = cg * point[1] - sg * point[2];
    const T x3 = sg * point[1] + cg * point[2];
    // Ry (Rx X)
    const T y1 = cb * x1 + sb * x3;
    const T y2 = x2;
    const T y3 = -sb * x1 + cb * x3;
    // Rz (Ry Rx X) + t
    const T p1 = ca * y1 - sa * y2 + camera[3];
    const T p2 = sa * y1 + ca * y2 + camera[4];
    const T p3 = y3 + camera[5];
    residuals[0] = camera[6] * p1 / p3 - u_;
    residuals[1] = camera[6] * p2 / p3 - v_;
    return true;
  }

  double u_, v_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bundle_adjustment PROBLEM_FILE\n");
    return 2;
  }
  std::FILE *in = std::fopen(argv[1], "r");
  if (in == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  int ncam = 0, npts = 0, nobs = 0;
  if (std::fscanf(in, "%d %d %d", &ncam, &npts, &nobs) != 3) return 2;
  std::vector<int> cam(nobs), pt(nobs);
  std::vector<double> u(nobs), v(nobs);
  for (int k = 0; k < nobs; ++k)
    if (std::fscanf(in, "%d %d %lf %lf", &cam[k], &pt[k], &u[k], &v[k]) != 4) return 2;
  std::vector<double> x(7 * ncam + 3 * npts);
  for (double &value : x)
    if (std::fscanf(in, "%lf", &value) != 1) return 2;
  std::fclose(in);

  ceres::Problem problem;
  for (int k = 0; k < nobs; ++k) {
    auto *cost = new ceres::AutoDiffCostFunction<Reprojection, 2, 7, 3>(new Reprojection(u[k], v[k]));
    problem.AddResidualBlock(cost, nullptr, &x[7 * cam[k]], &x[7 * ncam + 3 * pt[k]]);
  }

  const ceres::Solver::Options options = bench_solver_options();

  ceres::Solver::Summary summary;
  auto t_solve = std::chrono::steady_clock::now();
  ceres::Solve(options, &problem, &summary);
  double solve_time = seconds_since(t_solve);

  std::printf("RESULT solver=ceres m=%zu n=%d time=%.6g ss0=%.17g ss=%.17g iters=%d accepted=%d status=%s\n",
              x.size(), 2 * nobs, solve_time, 2.0 * summary.initial_cost, 2.0 * summary.final_cost,
              summary.num_successful_steps + summary.num_unsuccessful_steps, summary.num_successful_steps,
              ceres::TerminationTypeToString(summary.termination_type));
  std::fprintf(stderr, "%s\n", summary.BriefReport().c_str());
  return 0;
}
