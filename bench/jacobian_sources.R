# What each Jacobian source of vorsel() costs on the Broyden tridiagonal
# system: an analytic dgCMatrix, grouped finite differences over the band
# pattern, and finite differences over a discovered pattern (m + 1 model
# evaluations first, so its cost grows with m^2 for a model that costs O(m)).
# Also the standard errors of summary() for the same fits.
#
# Run against an installed vorsel:
#   R_LIBS=<library with vorsel> Rscript bench/jacobian_sources.R [sizes]
# sizes: comma-separated numbers of unknowns (default 20000,100000; the
# discovered pattern is skipped above 50000).
suppressPackageStartupMessages(library(vorsel))

broyden <- function(x) {
  n <- length(x)
  (3 - 2 * x) * x - c(0, x[-n]) - 2 * c(x[-1], 0) + 1
}
broyden_jacobian <- function(x) {
  n <- length(x)
  Matrix::bandSparse(n, n, -1:1, list(rep(-1, n - 1), 3 - 4 * x, rep(-2, n - 1)))
}

args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args) > 0) as.numeric(strsplit(args[1], ",")[[1]]) else c(20000, 100000)

timed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

cat(sprintf("%-10s %-11s %9s %6s %8s %6s %10s %12s\n", "m", "Jacobian", "fit (s)", "iter", "fn", "jac",
            "SS", "summary (s)"))
for (m in sizes) {
  sources <- list(
    analytic = function() vorsel(rep(-1, m), broyden, broyden_jacobian),
    band = function() vorsel(rep(-1, m), broyden, pattern = Matrix::bandSparse(m, m, -1:1)),
    discovered = function() vorsel(rep(-1, m), broyden))
  if (m > 50000) sources$discovered <- NULL
  for (name in names(sources)) {
    run <- NULL
    utils::capture.output(run <- timed(sources[[name]]()), type = "message")
    fit <- run$value
    se <- timed(summary(fit))
    cat(sprintf("%-10d %-11s %9.2f %6d %8d %6d %10.2e %12.2f\n", as.integer(m), name, run$seconds,
                fit$iterations, as.integer(fit$counts[["fn"]]), as.integer(fit$counts[["jac"]]), fit$ss_final,
                se$seconds))
  }
}
