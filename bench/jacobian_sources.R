# What each Jacobian source of vorsel() costs on the Broyden tridiagonal
# system: an analytic dgCMatrix, grouped finite differences over the band
# pattern, and finite differences over a discovered pattern (2 m + 1 model
# evaluations first, each parameter moved at the start and at a second
# point, so its cost grows with m^2 for a model that costs O(m)).
# Also the standard errors of summary() for the same fits.
#
# Run against an installed vorsel:
#   R_LIBS=<library with vorsel> Rscript bench/jacobian_sources.R [sizes]
# sizes: comma-separated numbers of unknowns (default 20000,100000; the
# discovered pattern is skipped above 50000).
suppressPackageStartupMessages(library(vorsel))
source(file.path(local({
  a <- commandArgs(FALSE)
  dirname(normalizePath(sub("^--file=", "", a[grepl("^--file=", a)][1])))
}), "problems.R"))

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
  broyden <- broyden_problem(m)
  sources <- list(
    analytic = function() vorsel(broyden$start, broyden$residuals, sparse_jacobian(broyden)),
    band = function() vorsel(broyden$start, broyden$residuals, pattern = Matrix::bandSparse(m, m, -1:1)),
    discovered = function() vorsel(broyden$start, broyden$residuals))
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
