# Independent fits side by side with parallel::mclapply: 16 fits of the
# Broyden tridiagonal system with 200,000 unknowns, each from its own start,
# on 1, 2 and 4 cores.
#   Rscript bench/parallel_fits.R
suppressPackageStartupMessages({
  library(Matrix)
  library(parallel)
  library(vorsel)
})

broyden_residual <- function(x) {
  n <- length(x)
  (3 - 2 * x) * x - c(0, x[-n]) - 2 * c(x[-1], 0) + 1
}
broyden_jacobian <- function(x) {
  n <- length(x)
  bandSparse(n, n, -1:1, list(rep(-1, n - 1), 3 - 4 * x, rep(-2, n - 1)))
}
one_fit <- function(k) {
  set.seed(k)
  vorsel(-1 + runif(2e5, -0.1, 0.1), broyden_residual, broyden_jacobian)$ss_final
}

for (cores in c(1, 2, 4)) {
  elapsed <- system.time(ss <- mclapply(1:16, one_fit, mc.cores = cores))[["elapsed"]]
  cat(sprintf("mc.cores = %d: 16 fits in %.1f s, all solved: %s\n", cores, elapsed,
              all(vapply(ss, function(s) is.numeric(s) && s < 1e-10, logical(1)))))
}
