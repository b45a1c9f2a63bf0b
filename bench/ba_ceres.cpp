// The bundle-adjustment benchmark fitted with Ceres Solver: the problem file
// of ba_generate, the residuals and analytic derivatives of ba_model.h, the
// stopping thresholds of settings.h, Levenberg-Marquardt with the linear
// solver and thread count of the command line.
//
//   ba_ceres FILE SOLVER THREADS TRACE
//
// SOLVER: SPARSE_SCHUR, DENSE_SCHUR, ITERATIVE_SCHUR (SCHUR_JACOBI
// preconditioner) or SPARSE_NORMAL_CHOLESKY (SuiteSparse for the sparse
// ones). Writes the cost after every iteration to TRACE ("seconds sum of
// squares", seconds since Solve() was called) and prints one line
// "RESULT key=value ...".
#include <ceres/ceres.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ba_model.h"
#include "settings.h"

namespace {

// The residual is the predicted pixel minus the observed one, two rows long, over one camera block
// of BA_CAMERA_SZ values and one point block of BA_POINT_SZ values.
class Reprojection : public ceres::SizedCostFunction<2, BA_CAMERA_SZ, BA_POINT_SZ> {
 public:
  Reprojection(double u, double v) : u_(u), v_(v) {}

  bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
    double uv[2], d[2][BA_LOCAL_SZ];
    // Ceres may ask for either Jacobian block alone, or for none, so ba_project computes
    // derivatives only when at least one block is wanted.
    bool derivatives = jacobians != nullptr && (jacobians[0] != nullptr || jacobians[1] != nullptr);
    // If the point lies on the camera's plane (P3 = 0), ba_project fails and returning false tells
    // Ceres that the cost cannot be evaluated at these parameters.
    if (!ba_project(parameters[0], parameters[1], uv, derivatives ? d : nullptr)) return false;
    residuals[0] = uv[0] - u_;
    residuals[1] = uv[1] - v_;
    if (!derivatives) return true;
    // Ceres wants each block row-major, two rows by the block's size, while d holds camera columns
    // 0..8 and then point columns 9..11. For example, jacobians[1][1 * 3 + 2] takes d[1][11].
    for (int r = 0; r < 2; ++r) {
      if (jacobians[0] != nullptr)
        for (int l = 0; l < BA_CAMERA_SZ; ++l) jacobians[0][r * BA_CAMERA_SZ + l] = d[r][l];
      if (jacobians[1] != nullptr)
        for (int l = 0; l < BA_POINT_SZ; ++l) jacobians[1][r * BA_POINT_SZ + l] = d[r][BA_CAMERA_SZ + l];
    }
    return true;
  }

 private:
  // The observed pixel (u, v) that the prediction is compared against.
  double u_, v_;
};

// Ceres's cost is half the sum of squares.
class Trace : public ceres::IterationCallback {
 public:
  explicit Trace(std::FILE *out) : out_(out) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary &s) override {
    // Doubling the cost puts the trace on the same sum-of-squares scale as ss0 and ss in the
    // RESULT line; the time is the one Ceres measures itself.
    std::fprintf(out_, "%.6f %.17g\n", s.cumulative_time_in_seconds, 2.0 * s.cost);
    return ceres::SOLVER_CONTINUE;
  }

 private:
  std::FILE *out_;
};

// True only when all count items were read.
bool read_all(std::FILE *in, void *to, size_t size, size_t count) { return std::fread(to, size, count, in) == count; }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ba_ceres FILE SOLVER THREADS TRACE\n");
    return 2;
  }
  std::FILE *in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  int32_t head[4];
  // The header holds the magic number, ncam, npts and nobs. A short read or the wrong magic ends
  // the program with status 2 and no message.
  if (!read_all(in, head, sizeof(int32_t), 4) || head[0] != BA_FILE_MAGIC) return 2;
  const int ncam = head[1], npts = head[2], nobs = head[3];
  std::vector<int32_t> cam(nobs), pt(nobs);
  std::vector<double> uv(2 * static_cast<size_t>(nobs));
  // The unknowns are stored cameras first, then points: with ncam = 2 and npts = 3 that is 27
  // doubles, and point j starts at 18 + 3j.
  std::vector<double> x(static_cast<size_t>(BA_CAMERA_SZ) * ncam + static_cast<size_t>(BA_POINT_SZ) * npts);
  // The reads must follow the file's order: camera indices, point indices, pixels, start values.
  if (!read_all(in, cam.data(), sizeof(int32_t), nobs) || !read_all(in, pt.data(), sizeof(int32_t), nobs) ||
      !read_all(in, uv.data(), sizeof(double), uv.size()) || !read_all(in, x.data(), sizeof(double), x.size()))
    return 2;
  std::fclose(in);

  ceres::Solver::Options options;
  const std::string solver = argv[2];
  if (solver == "SPARSE_SCHUR") {
    options.linear_solver_type = ceres::SPARSE_SCHUR;
  } else if (solver == "DENSE_SCHUR") {
    options.linear_solver_type = ceres::DENSE_SCHUR;
  } else if (solver == "ITERATIVE_SCHUR") {
    options.linear_solver_type = ceres::ITERATIVE_SCHUR;
    // A preconditioner is set only for the iterative solver.
    options.preconditioner_type = ceres::SCHUR_JACOBI;
  } else if (solver == "SPARSE_NORMAL_CHOLESKY") {
    options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
  } else {
    std::fprintf(stderr, "unknown solver %s\n", argv[2]);
    return 2;
  }
  options.sparse_linear_algebra_library_type = ceres::SUITE_SPARSE;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options.num_threads = std::atoi(argv[3]);
  options.max_num_iterations = BENCH_BA_ITMAX;
  options.function_tolerance = BENCH_FTOL;
  options.gradient_tolerance = BENCH_GTOL;
  options.parameter_tolerance = BENCH_XTOL;
  options.logging_type = ceres::SILENT;
  std::FILE *trace = std::fopen(argv[4], "w");
  if (trace == nullptr) return 2;
  Trace callback(trace);
  // Solve uses the callback through this pointer, so callback must stay alive until Solve returns.
  options.callbacks.push_back(&callback);

  ceres::Problem problem;
  // Each observation becomes one residual block. Its parameter blocks are addresses inside x, so
  // Solve leaves the fitted values in x and observations that share a camera or a point share that
  // block.
  for (int k = 0; k < nobs; ++k)
    problem.AddResidualBlock(new Reprojection(uv[2 * k], uv[2 * k + 1]), nullptr,
                             &x[static_cast<size_t>(BA_CAMERA_SZ) * cam[k]],
                             &x[static_cast<size_t>(BA_CAMERA_SZ) * ncam + static_cast<size_t>(BA_POINT_SZ) * pt[k]]);

  ceres::Solver::Summary summary;
  auto t0 = std::chrono::steady_clock::now();
  ceres::Solve(options, &problem, &summary);
  // This wall time covers all of Solve, preprocessing included.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fclose(trace);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // The iteration count is successful plus unsuccessful steps.
  std::printf("RESULT time=%.6f ss0=%.17g ss=%.17g iterations=%d accepted=%d maxrss_kb=%ld status=%s\n", seconds,
              2.0 * summary.initial_cost, 2.0 * summary.final_cost,
              summary.num_successful_steps + summary.num_unsuccessful_steps, summary.num_successful_steps,
              usage.ru_maxrss, ceres::TerminationTypeToString(summary.termination_type));
  std::fprintf(stderr, "%s\n", summary.BriefReport().c_str());
  // Only FAILURE gives exit status 1; running out of iterations still exits with 0.
  return summary.termination_type == ceres::FAILURE ? 1 : 0;
}
