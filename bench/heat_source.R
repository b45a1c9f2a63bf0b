# One timed fit of the heat-source problem of bench/README.md (k = 317: 100,493
# unknowns), run by bench/heat_source.sh in a fresh process per case:
#   Rscript bench/heat_source.R free     its fit there
#   Rscript bench/heat_source.R bounded  the same with the source held off
#                                        its true place by bounds (amp <= 450,
#                                        cx >= 0.31, width >= 0.085; the truth
#                                        is 500, 0.3, 0.08) and the
#                                        temperatures >= 0
# The control is that of bench/README.md: tau = 1e-9 with the damping mu I.
# Prints one line: case, seconds of the fit, iterations, sum of squares,
# estimates on a bound, model evaluations outside the box, and the largest
# gradient entry of the free estimates relative to the largest at the start.
suppressPackageStartupMessages({
  library(vorsel)
  library(Matrix)
})
args <- commandArgs(trailingOnly = TRUE)
case <- if (length(args) > 0) args[1] else "free"
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "heat_problem.R"))
heat <- heat_source_problem(k = as.integer(Sys.getenv("HEAT_K", "317")), n_obs = 2000)
m <- length(heat$start)
control <- vorsel_control(tau = 1e-9, damping = "identity")

if (case == "free") {
  elapsed <- system.time(fit <- vorsel(heat$start, heat$model, heat$jacobian, obs = heat$obs,
                                       control = control))[["elapsed"]]
  cat(sprintf("free %.2f %d %.6f %d %d %.3g\n", elapsed, fit$iterations, fit$ss_final, 0L, 0L, NA))
} else {
  lower <- c(-Inf, 0.31, -Inf, 0.085, rep(0, m - 4))
  upper <- c(450, Inf, Inf, Inf, rep(Inf, m - 4))
  outside <- 0L
  watched <- function(p) {
    if (any(p < lower | p > upper)) outside <<- outside + 1L
    heat$model(p)
  }
  elapsed <- system.time(fit <- vorsel(heat$start, watched, heat$jacobian, obs = heat$obs, lower = lower,
                                       upper = upper, control = control))[["elapsed"]]
  # the box's optimality conditions: J^T e of the estimates inside the box
  g <- as.vector(crossprod(fit$jacobian, fit$residuals))
  g0 <- as.vector(crossprod(heat$jacobian(heat$start), heat$obs - heat$model(heat$start)))
  inside <- is.na(fit$at_bound)
  at_lower <- which(fit$at_bound == "lower")
  at_upper <- which(fit$at_bound == "upper")
  wrong_sign <- sum(g[at_lower] > 0) + sum(g[at_upper] < 0)
  cat(sprintf("bounded %.2f %d %.6f %d %d %.3g amp=%.4f wrong_sign=%d converged=%s reason=%d solves=%d\n",
              elapsed, fit$iterations, fit$ss_final, sum(!inside), outside, max(abs(g[inside])) / max(abs(g0)),
              coef(fit)[["amp"]], wrong_sign, fit$converged, fit$reason, as.integer(fit$counts[["solve"]])))
}
