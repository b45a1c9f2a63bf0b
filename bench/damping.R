# The damping settings of vorsel() side by side on problems that pull them
# in different directions: the Moré-Garbow-Hillstrom problems of the
# benchmark table, the synthetic bundle adjustment (parameters whose
# curvatures span six orders of magnitude), the heat-source fit of bench/README.md
# at several grid sizes (a source amplitude whose column is nearly in the
# span of the grid's columns) and the NIST StRD problems from both starts
# with analytic Jacobians. For each setting and problem: iterations (accepted
# steps), final sum of squares and whether vorsel() reports convergence; for
# NIST the number of fits whose every estimate has a log relative error of
# at least 4 and the iterations summed over the 52 fits.
#   Rscript bench/damping.R [heat grid sizes, default 150,200,317]
# The NIST rows need the NISTnls package and are left out without it.
suppressPackageStartupMessages({
  library(vorsel)
  library(Matrix)
})
here <- local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grepl("^--file=", a)])
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(here, "problems.R"))
source(file.path(here, "bundle_adjustment_problem.R"))
source(file.path(here, "heat_problem.R"))
with_nist <- requireNamespace("NISTnls", quietly = TRUE)
if (with_nist) source(file.path(here, "nist_problems.R"))
settings <- read_settings(file.path(here, "settings.h"))
args <- commandArgs(TRUE)
heat_sizes <- as.integer(strsplit(if (length(args)) args[1] else "150,200,317", ",")[[1]])

# The default's start, starts around it and far from it on either side,
# and mu I at its default start and at that of the heat-source fit of
# bench/README.md.
rules <- list(
  "scaled (default, tau 2.5e-6)" = list(damping = "scaled", tau = NULL),
  "scaled, tau 3e-6" = list(damping = "scaled", tau = 3e-6),
  "scaled, tau 1e-5" = list(damping = "scaled", tau = 1e-5),
  "scaled, tau 1e-7" = list(damping = "scaled", tau = 1e-7),
  "scaled, tau 1e-8" = list(damping = "scaled", tau = 1e-8),
  "scaled, tau 0.1" = list(damping = "scaled", tau = 0.1),
  "identity (tau 1e-3)" = list(damping = "identity", tau = NULL),
  "identity, tau 1e-9" = list(damping = "identity", tau = 1e-9)
)

# A fit's cell: iterations, sum of squares, and "no" unless converged.
quiet_fit <- function(...) suppressWarnings(vorsel(...))
cell <- function(fit) {
  sprintf("%d, %.6g%s", fit$iterations, fit$ss_final, if (isTRUE(fit$converged)) "" else ", no")
}

benchmark_cells <- function(rule) {
  ctl <- vorsel_control(maxiter = settings$itmax, eps1 = settings$gtol, eps2 = settings$xtol, eps3 = 0,
                        damping = rule$damping, tau = rule$tau)
  cells <- list()
  for (case in list(c("rosenbrock", 1000), c("broyden", 1000), c("bvp", 1000), c("bvp", 10000),
                    c("poisson", 1024), c("poisson", 10000))) {
    P <- make_problem(case[1], as.integer(case[2]))
    cells[[paste(case[1], case[2])]] <- cell(quiet_fit(P$start, P$residuals, sparse_jacobian(P), control = ctl))
  }
  for (size in list(c(30, 1500), c(60, 5000))) {
    P <- make_bundle_problem(size[1], size[2], views = 6)
    cells[[paste("bundle adjustment", length(P$start))]] <-
      cell(quiet_fit(P$start, bundle_model(P), bundle_jacobian(P), obs = P$obs, control = ctl))
  }
  # The settings of bench/README.md's fit: vorsel_control() defaults but for the damping.
  heat_ctl <- vorsel_control(damping = rule$damping, tau = rule$tau)
  for (k in heat_sizes) {
    heat <- heat_source_problem(k = k, n_obs = 2000)
    fit <- quiet_fit(heat$start, heat$model, heat$jacobian, obs = heat$obs, control = heat_ctl)
    cells[[sprintf("heat source, k = %d", k)]] <- sprintf("%s, amp %.4g", cell(fit), fit$par[["amp"]])
  }
  if (with_nist) {
    solved <- 0
    iterations <- 0
    nist_ctl <- vorsel_control(maxiter = 1000, eps3 = 0, damping = rule$damping, tau = rule$tau)
    for (name in names(nist_models)) {
      P <- nist_problem(name)
      for (start in list(P$start1, P$start2)) {
        fit <- tryCatch(quiet_fit(start, P$fn, P$jac, obs = P$obs, control = nist_ctl), error = function(e) NULL)
        if (is.null(fit)) next
        iterations <- iterations + fit$iterations
        if (min(lre(coef(fit), P$certified)) >= 4) solved <- solved + 1
      }
    }
    cells[["NIST StRD, 52 fits: solved (iterations)"]] <- sprintf("%d (%d)", solved, iterations)
  }
  cells
}

columns <- lapply(rules, benchmark_cells)
cat(sprintf("Damping settings of vorsel(); run of %s, %s\n", format(Sys.time(), "%Y-%m-%d %H:%M"),
            R.version.string))
cat("Cells: iterations, final sum of squares (\", no\": not converged)\n\n")
cat("| problem |", paste(names(rules), collapse = " | "), "|\n")
cat("|---|", paste(rep("---", length(rules)), collapse = " | "), "|\n")
for (problem in names(columns[[1]])) {
  cat("|", problem, "|", paste(vapply(columns, `[[`, "", problem), collapse = " | "), "|\n")
}
