# vorsel() on the problems of the comparison (bench/problems.R) under each
# step rule, with the comparison's thresholds (settings.h): iterations,
# linear solves (each a factorization), seconds of the fit (the best of
# three, the rules taking turns in this process, so that the first fit's
# start-up costs fall on neither) and the final sum of squares.
#   Rscript bench/step_rules_problems.R [problem:size ...]
# (default broyden:1e6 rosenbrock:1e6 bvp:1e4 poisson:102400)
suppressPackageStartupMessages(library(vorsel))
source(file.path(local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grepl("^--file=", a)])
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
}), "problems.R"))
settings <- read_settings()
cases <- commandArgs(TRUE)
if (!length(cases)) cases <- c("broyden:1e6", "rosenbrock:1e6", "bvp:1e4", "poisson:102400")

cat("| problem | unknowns | rule | iterations | solves | seconds | sum of squares |\n")
cat("|---|---:|---|---:|---:|---:|---:|\n")
for (case in cases) {
  spec <- strsplit(case, ":", fixed = TRUE)[[1]]
  P <- make_problem(spec[1], as.numeric(spec[2]))
  jac <- sparse_jacobian(P)
  methods <- c("trust_region", "levenberg_marquardt")
  fits <- list()
  seconds <- c(trust_region = Inf, levenberg_marquardt = Inf)
  for (round in 1:3) {
    for (method in methods) {
      control <- vorsel_control(maxiter = settings$itmax, eps1 = settings$gtol, eps2 = settings$xtol, eps3 = 0,
                                method = method)
      t <- system.time(fits[[method]] <- vorsel(P$start, P$residuals, jac, control = control))[["elapsed"]]
      seconds[[method]] <- min(seconds[[method]], t)
    }
  }
  for (method in methods) {
    fit <- fits[[method]]
    cat(sprintf("| %s | %s | %s | %d | %d | %.2f | %.6g |\n", spec[1], format(P$m, big.mark = ","),
                if (method == "trust_region") "trust region (default)" else "Levenberg-Marquardt",
                fit$iterations, fit$counts[["solve"]], seconds[[method]], fit$ss_final))
  }
}
