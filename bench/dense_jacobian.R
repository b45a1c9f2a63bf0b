# A fit whose Jacobian is dense: n = 2000 observations of a model in which
# every residual depends on all m = 1000 parameters, solved by vorsel with
# the Jacobian as a sparse matrix without zeros and by minpack.lm::nls.lm
# with the same Jacobian as a base matrix, from the same start, in the same
# process; the heat-source fit of bench/README.md is timed after them.
#   Rscript bench/dense_jacobian.R [n] [m] [repeats]
# Prints the median solver times of `repeats` runs (default 3) and their
# ratio (< 1: vorsel faster).

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
m <- if (length(args) >= 2) as.integer(args[2]) else 1000L
repeats <- if (length(args) >= 3) as.integer(args[3]) else 3L

suppressPackageStartupMessages({
  library(Matrix)
  library(vorsel)
  library(minpack.lm)
})

# f(p) = tanh(X p / sqrt(m)): a smooth, mildly nonlinear dense model.
set.seed(42)
X <- matrix(rnorm(n * m), n, m) / sqrt(m)
truth <- rnorm(m)
obs <- tanh(drop(X %*% truth)) + rnorm(n, sd = 0.01)
model <- function(p) tanh(drop(X %*% p))
dense_jacobian <- function(p) (1 - tanh(drop(X %*% p))^2) * X
# One dgCMatrix that holds every entry, refilled in place: the pattern of a
# dense matrix is fixed, so only the values change.
sparse_J <- as(as(as(X, "CsparseMatrix"), "generalMatrix"), "dMatrix")
sparse_jacobian <- function(p) {
  sparse_J@x <- as.vector(dense_jacobian(p))
  sparse_J
}
start <- numeric(m)

median_time <- function(run) {
  times <- numeric(repeats)
  for (r in seq_len(repeats)) {
    gc()
    times[r] <- system.time(result <<- run())[["elapsed"]]
  }
  list(time = median(times), result = result)
}

result <- NULL
ours <- median_time(function() {
  vorsel(start, model, sparse_jacobian, obs = obs,
         control = vorsel_control(maxiter = 200, eps1 = 1e-10, eps2 = 1e-10, eps3 = 1e-12))
})
theirs <- median_time(function() {
  nls.lm(start, fn = function(p) model(p) - obs, jac = function(p) dense_jacobian(p),
         control = nls.lm.control(maxiter = 200, ftol = 1e-12, ptol = 1e-10, gtol = 1e-10))
})

cat(sprintf("dense Jacobian %d x %d, %d runs each, %s BLAS\n", n, m, repeats, basename(extSoftVersion()[["BLAS"]])))
cat(sprintf("vorsel: %.2f s, %d iterations, SS %.6g\n", ours$time, ours$result$iterations, ours$result$ss_final))
cat(sprintf("nls.lm: %.2f s, %d iterations, SS %.6g\n", theirs$time, theirs$result$niter,
            sum(theirs$result$fvec^2)))
cat(sprintf("time ratio vorsel / nls.lm: %.2f\n", ours$time / theirs$time))
