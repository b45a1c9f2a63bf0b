# The convergence checks of the defaults: the penalty problem with one dense
# row (Moré, Garbow and Hillstrom's penalty function I, from x_i = i)
# against its minimum, found in one dimension (every x_i is equal there),
# and the README's heat-source fit from several grid sizes.
#   Rscript bench/convergence_goals.R [penalty sizes] [-- heat grid sizes]
# (default 500 2000 -- 150 200)
suppressPackageStartupMessages({
  library(vorsel)
  library(Matrix)
})
source(file.path(local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grepl("^--file=", a)])
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
}), "heat_problem.R"))

args <- commandArgs(trailingOnly = TRUE)
split <- match("--", args)
penalty_sizes <- as.integer(if (is.na(split)) args else args[seq_len(split - 1L)])
heat_sizes <- as.integer(if (is.na(split)) character() else args[-seq_len(split)])
if (length(args) == 0) {
  penalty_sizes <- c(500L, 2000L)
  heat_sizes <- c(150L, 200L)
}

penalty_problem <- function(N) {
  root <- sqrt(1e-5)
  list(start = as.double(seq_len(N)), obs = numeric(N + 1),
       fn = function(x) c(root * (x - 1), sum(x^2) - 0.25),
       jac = function(x) {
         sparseMatrix(i = c(seq_len(N), rep(N + 1L, N)), j = c(seq_len(N), seq_len(N)),
                      x = c(rep(root, N), 2 * x), dims = c(N + 1L, N))
       })
}
penalty_minimum <- function(N) {
  stats::optimize(function(t) 1e-5 * N * (t - 1)^2 + (N * t^2 - 0.25)^2, c(0, 1), tol = 1e-15)$objective
}

cat(sprintf("vorsel %s, Matrix %s, R %s; %s; one run each, times elapsed\n", utils::packageVersion("vorsel"),
            utils::packageVersion("Matrix"), getRversion(), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))
for (N in penalty_sizes) {
  P <- penalty_problem(N)
  time <- system.time(fit <- vorsel(P$start, P$fn, P$jac, obs = P$obs,
                                    control = vorsel_control(maxiter = 1000)))[["elapsed"]]
  best <- penalty_minimum(N)
  cat(sprintf("penalty %d: ss %.10g, relative gap to the minimum %.2g, %d iterations, %d solves, %.2f s, converged %s\n",
              N, fit$ss_final, (fit$ss_final - best) / best, fit$iterations, as.integer(fit$counts[["solve"]]),
              time, fit$converged))
}
for (k in heat_sizes) {
  heat <- heat_source_problem(k, n_obs = 2000)
  time <- system.time(fit <- vorsel(heat$start, heat$model, heat$jacobian, obs = heat$obs))[["elapsed"]]
  cat(sprintf("heat k = %d: ss %.8g, %d iterations, %d solves, %.1f s, converged %s\n", k, fit$ss_final,
              fit$iterations, as.integer(fit$counts[["solve"]]), time, fit$converged))
}
