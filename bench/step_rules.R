# The step rules of vorsel_control() on the 52 NIST StRD fits (both starts,
# analytic Jacobians, the default scaled damping, maxiter = 1000, eps3 = 0
# as in bench/nist.R): total iterations, model evaluations and linear
# solves (each a factorization, the geodesic acceleration's solves with
# the step's factor not counted), the fits below LRE 4 or at the iteration
# limit, and MGH10 from its first start.
#   Rscript bench/step_rules.R            (needs the NISTnls package)
suppressPackageStartupMessages(library(vorsel))
if (!requireNamespace("NISTnls", quietly = TRUE)) stop("the NISTnls package is needed")
source(file.path(local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grepl("^--file=", a)])
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
}), "nist_problems.R"))

rules <- list(
  "trust region (default)" = list(method = "trust_region", geodesic = FALSE),
  "trust region, geodesic" = list(method = "trust_region", geodesic = TRUE),
  "Levenberg-Marquardt" = list(method = "levenberg_marquardt", geodesic = FALSE),
  "Levenberg-Marquardt, geodesic" = list(method = "levenberg_marquardt", geodesic = TRUE))

cat("| rule | iterations | model evaluations | solves | fits short of LRE 4 or at 1,000 iterations | MGH10 start 1 |\n")
cat("|---|---:|---:|---:|---|---:|\n")
for (label in names(rules)) {
  totals <- c(iterations = 0, fn = 0, solve = 0)
  short <- character()
  mgh10 <- NA
  for (name in names(nist_models)) {
    P <- nist_problem(name)
    for (s in c("start1", "start2")) {
      control <- do.call(vorsel_control, c(list(maxiter = 1000, eps3 = 0), rules[[label]]))
      fit <- tryCatch(suppressWarnings(vorsel(P[[s]], P$fn, P$jac, obs = P$obs, control = control)),
                      error = function(e) NULL)
      iterations <- if (is.null(fit)) 1000 else fit$iterations
      worst <- if (is.null(fit)) 0 else min(lre(coef(fit), P$certified))
      if (!is.null(fit)) totals <- totals + c(fit$iterations, fit$counts[["fn"]], fit$counts[["solve"]])
      if (worst < 4 || iterations >= 1000) short <- c(short, sprintf("%s %s (LRE %.1f)", name, s, worst))
      if (name == "MGH10" && s == "start1") mgh10 <- iterations
    }
  }
  cat(sprintf("| %s | %d | %d | %d | %s | %d |\n", label, totals[["iterations"]], totals[["fn"]], totals[["solve"]],
              if (length(short)) paste(short, collapse = ", ") else "none", mgh10))
}
