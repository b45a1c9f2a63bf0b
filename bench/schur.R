# Block elimination against the Cholesky solver: the time per linear solve
# of each, on bundle adjustments (bench/bundle_adjustment_problem.R: 7
# unknowns a camera, 3 a point) and on a grouped model (two parameters per
# group, a few shared ones), with the same fits otherwise.
#   Rscript bench/schur.R [out-file]
# How it is measured: the wall clock of each fit, less the wall clock
# inside the R model and Jacobian functions (timed around each call), per
# linear solve (counts["solve"]). What is left is J^T J and J^T e (the same
# for both solvers), the linear solver, and the loop; the difference
# between the two columns is the solvers' own. Each fit runs `repeats`
# times, alternating the solvers; the median is reported.

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args) >= 1) args[1] else file.path(bench_dir, "results", "schur.txt")
repeats <- 3L

suppressPackageStartupMessages({
  library(vorsel)
  library(Matrix)
})
source(file.path(bench_dir, "bundle_adjustment_problem.R"))

grouped_problem <- function(groups, per = 6, shared = 4, seed = 1) {
  withr::with_seed(seed, {
    g <- rep(seq_len(groups), each = per)
    x <- stats::runif(groups * per)
    h <- rep_len(seq_len(shared), groups * per)  # the shared slope each observation takes
    y <- stats::rnorm(groups, 2)[g] * exp(-stats::runif(groups, 0.5, 1.5)[g] * x) + (0.5 + h / 10) * x +
      stats::rnorm(groups * per, sd = 0.01)
  })
  n <- length(x)
  list(start = c(rep(1, 2 * groups), rep(0, shared)), obs = y,
       fn = function(p) p[g] * exp(-p[groups + g] * x) + p[2 * groups + h] * x,
       jac = function(p) {
         e <- exp(-p[groups + g] * x)
         sparseMatrix(i = rep(seq_len(n), 3), j = c(g, groups + g, 2 * groups + h),
                      x = c(e, -p[g] * x * e, x), dims = c(n, length(p)))
       })
}

# The fit with the callbacks timed; seconds outside them per solve.
timed_fit <- function(start, fn, jac, obs, solver) {
  inside <- 0
  timed <- function(f) function(p) {
    t0 <- proc.time()[["elapsed"]]
    on.exit(inside <<- inside + proc.time()[["elapsed"]] - t0)
    f(p)
  }
  t0 <- proc.time()[["elapsed"]]
  fit <- vorsel(start, timed(fn), timed(jac), obs = obs, control = vorsel_control(solver = solver, maxiter = 200))
  total <- proc.time()[["elapsed"]] - t0
  list(per_solve = (total - inside) / fit$counts[["solve"]], total = total, callbacks = inside,
       solves = fit$counts[["solve"]], iterations = fit$iterations, ss = fit$ss_final, coef = coef(fit))
}

problems <- list(
  "bundle 50 cameras x 5,000 points" = function() {
    P <- make_bundle_problem(50, 5000, views = 6)
    list(start = P$start, fn = bundle_model(P), jac = bundle_jacobian(P), obs = P$obs)
  },
  "bundle 100 cameras x 20,000 points" = function() {
    P <- make_bundle_problem(100, 20000, views = 6)
    list(start = P$start, fn = bundle_model(P), jac = bundle_jacobian(P), obs = P$obs)
  },
  "grouped 20,000 groups + 4 shared" = function() {
    G <- grouped_problem(20000)
    list(start = G$start, fn = G$fn, jac = G$jac, obs = G$obs)
  }
)

commit <- paste(system2("git", c("-C", bench_dir, "rev-parse", "--short", "HEAD"), stdout = TRUE), collapse = "")
lines <- c(sprintf("# Rscript bench/schur.R, %s UTC, vorsel %s from %s, commit %s", format(Sys.time(), tz = "UTC"),
                   utils::packageVersion("vorsel"), dirname(system.file(package = "vorsel")), commit),
           sprintf("# median of %d alternating runs; ms outside the R callbacks per linear solve", repeats),
           sprintf("%-36s %8s %8s %8s %7s %7s %11s %11s %9s", "problem", "unknowns", "cholesky", "schur", "ratio",
                   "solves", "total chol", "total schur", "max |dp|"))
for (name in names(problems)) {
  pr <- problems[[name]]()
  runs <- list(cholesky = list(), schur = list())
  for (r in seq_len(repeats)) {
    for (solver in names(runs)) runs[[solver]][[r]] <- timed_fit(pr$start, pr$fn, pr$jac, pr$obs, solver)
  }
  median_of <- function(solver, field) stats::median(vapply(runs[[solver]], function(x) x[[field]], 0))
  chol_ms <- 1000 * median_of("cholesky", "per_solve")
  schur_ms <- 1000 * median_of("schur", "per_solve")
  line <- sprintf("%-36s %8d %8.2f %8.2f %7.2f %3d/%-3d %10.2fs %10.2fs %9.2g", name, length(pr$start), chol_ms,
                  schur_ms, schur_ms / chol_ms, runs$cholesky[[1]]$solves, runs$schur[[1]]$solves,
                  median_of("cholesky", "total"), median_of("schur", "total"),
                  max(abs(runs$cholesky[[1]]$coef - runs$schur[[1]]$coef)))
  cat(line, "\n")
  lines <- c(lines, line)
}
writeLines(lines, out_file)
