# Steps by the Cholesky factorization against steps by conjugate gradients
# (vorsel_control(solver = "pcg")) where the factorization's fill is the
# limit, in the same process, from the same start:
#   dense row: the Broyden tridiagonal system of m unknowns and one more
#     residual that every unknown enters (a constraint on sum(x^2)), which
#     makes J^T J dense; gslnls::gsl_nls_large(algorithm = "cgst") too,
#     when installed;
#   3-D grid: a smoothed field on a k x k x k grid, the residuals of
#     -Laplace(u) + u^3 / 10 = f (seven-point stencil) beside the distance
#     to noisy data, whose J^T J has the 25-point pattern of a squared
#     Laplacian, with the fill of a 3-D nested dissection.
#   Rscript bench/pcg.R [m] [k] [repeats]
# Defaults: m = 2000, k = 30 (27,000 unknowns), repeats = 1. Prints per
# fit the median time, the iterations and linear solves, the final sum of
# squares, the largest difference of the estimates relative to their
# largest magnitude, and the time ratio cholesky / pcg (> 1: pcg faster).

args <- commandArgs(trailingOnly = TRUE)
m <- if (length(args) >= 1) as.integer(args[1]) else 2000L
k <- if (length(args) >= 2) as.integer(args[2]) else 30L
repeats <- if (length(args) >= 3) as.integer(args[3]) else 1L

suppressPackageStartupMessages({
  library(Matrix)
  library(vorsel)
})

dense_row_problem <- function(m) {
  broyden <- function(x) (3 - 2 * x) * x - c(0, x[-m]) - 2 * c(x[-1], 0) + 1
  band <- function(x) {
    bandSparse(m, m, -1:1, list(rep(-1, m - 1), 3 - 4 * x, rep(-2, m - 1)))
  }
  # the target of the dense row is that of the root that the tridiagonal
  # system alone reaches from the start, so that the minimum is a zero sum
  # of squares that every solver can reach
  root <- coef(vorsel(rep(-1, m), broyden, band))
  target <- sum(root^2)
  list(name = sprintf("dense row, %d unknowns", m), start = rep(-1, m),
       fn = function(x) c(broyden(x), (sum(x^2) - target) / sqrt(m)),
       jac = function(x) rbind(band(x), Matrix(2 * x / sqrt(m), nrow = 1, sparse = TRUE)))
}

grid_problem <- function(k) {
  one <- bandSparse(k, k, -1:1, list(rep(-1, k - 1), rep(2, k), rep(-1, k - 1)))
  I <- Diagonal(k)
  laplacian <- as(kronecker(kronecker(one, I), I) + kronecker(kronecker(I, one), I) +
                    kronecker(kronecker(I, I), one), "CsparseMatrix")
  grid <- (seq_len(k) - 0.5) / k
  truth <- as.vector(outer(outer(sin(pi * grid), sin(2 * pi * grid)), sin(pi * grid)))
  source <- as.vector(laplacian %*% truth) + truth^3 / 10
  set.seed(1)
  data <- truth + rnorm(k^3, sd = 0.05)
  n <- k^3
  list(name = sprintf("3-D grid %d^3, %d unknowns", k, n), start = rep(0, n),
       fn = function(u) c(as.vector(laplacian %*% u) + u^3 / 10 - source, u - data),
       jac = function(u) rbind(laplacian + Diagonal(x = 0.3 * u^2), Diagonal(n)))
}

run <- function(problem, solver) {
  times <- numeric(repeats)
  for (r in seq_len(repeats)) {
    gc()
    times[r] <- system.time(fit <- vorsel(problem$start, problem$fn, problem$jac,
                                          control = vorsel_control(solver = solver)))[["elapsed"]]
  }
  list(time = median(times), fit = fit)
}

# gslnls's conjugate-gradient trust region (Steihaug-Toint) on the same
# residuals and Jacobian, its default stopping rules.
run_gsl_cgst <- function(problem) {
  start <- stats::setNames(problem$start, paste0("x", seq_along(problem$start)))
  n <- length(problem$fn(problem$start))
  times <- numeric(repeats)
  for (r in seq_len(repeats)) {
    gc()
    times[r] <- system.time(fit <- gslnls::gsl_nls_large(problem$fn, y = numeric(n), start = start,
                                                         algorithm = "cgst", jac = problem$jac))[["elapsed"]]
  }
  list(time = median(times), fit = fit)
}

cat(sprintf("vorsel %s, R %s, %d run(s) each; times in seconds\n", packageVersion("vorsel"),
            getRversion(), repeats))
for (problem in list(dense_row_problem(m), grid_problem(k))) {
  runs <- list(cholesky = run(problem, "cholesky"), pcg = run(problem, "pcg"))
  scale <- max(abs(coef(runs$cholesky$fit)))
  cat(sprintf("\n%s\n", problem$name))
  for (solver in names(runs)) {
    fit <- runs[[solver]]$fit
    cat(sprintf("  %-8s %8.2f s  %3d iterations %4d solves  ss %.4g  converged %s  max rel diff %.1e\n",
                solver, runs[[solver]]$time, fit$counts[["jac"]], fit$counts[["solve"]], fit$ss_final,
                fit$converged, max(abs(coef(fit) - coef(runs$cholesky$fit))) / scale))
  }
  cat(sprintf("  time ratio cholesky / pcg: %.2f\n", runs$cholesky$time / runs$pcg$time))
  if (startsWith(problem$name, "dense row") && requireNamespace("gslnls", quietly = TRUE)) {
    gsl <- run_gsl_cgst(problem)
    cat(sprintf("  gslnls cgst %5.2f s  %3d iterations  ss %.4g  %s  max rel diff %.1e\n", gsl$time,
                gsl$fit$convInfo$finIter, sum(stats::residuals(gsl$fit)^2), gsl$fit$convInfo$stopMessage,
                max(abs(stats::coef(gsl$fit) - coef(runs$cholesky$fit))) / scale))
    cat(sprintf("  time ratio gslnls cgst / pcg: %.2f\n", gsl$time / runs$pcg$time))
  }
}
