# Block elimination against the Cholesky solver, on bundle adjustments
# (bench/bundle_adjustment_problem.R: 7 unknowns a camera, 3 a point) and
# on a grouped model (two parameters per group, a few shared ones).
#   Rscript bench/schur.R [out-file]
# Two measures:
# - linear algebra: the damped J^T J at the solution of the Cholesky fit
#   (J^T J + 1e-4 mean(diag) I) solved by each solver through
#   C_vorsel_linear_solve, which times the analysis (once per fit) and each
#   factorization with its solve (once per try of a fit), wall clock;
#   median of `tries` tries;
# - whole fits: the wall clock of each fit, less the wall clock inside the
#   R model and Jacobian functions (timed around each call), per linear
#   solve (counts["solve"]): J^T J and J^T e (the same for both solvers),
#   the linear solver, and the loop. Each fit runs `repeats` times,
#   alternating the solvers; the median is reported.

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args) >= 1) args[1] else file.path(bench_dir, "results", "schur.txt")
repeats <- 3L
tries <- 10L

suppressPackageStartupMessages({
  library(vorsel)
  library(Matrix)
})
source(file.path(bench_dir, "bundle_adjustment_problem.R"))

grouped_problem <- function(groups, per = 6, shared = 4, seed = 1) {
  withr::with_seed(seed, {
    g <- rep(seq_len(groups), each = per)
    x <- stats::runif(groups * per, 0, 2)
    h <- rep_len(seq_len(shared), groups * per)  # the shared slope each observation takes
    amplitude <- stats::runif(groups, 1, 3)
    rate <- stats::runif(groups, 0.5, 1.5)
    slope <- 0.5 + seq_len(shared) / 10
    y <- amplitude[g] * exp(-rate[g] * x) + slope[h] * x + stats::rnorm(groups * per, sd = 0.01)
    start <- c(amplitude * (1 + stats::rnorm(groups, 0, 0.1)), rate * (1 + stats::rnorm(groups, 0, 0.1)),
               rep(0.5, shared))
  })
  n <- length(x)
  list(start = start, obs = y,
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

# Times of the analysis and of a try (factorization and solve) of a solver
# on the lower triangle A, and its solution.
linear_algebra <- function(A, b, solver) {
  out <- .Call(vorsel:::C_vorsel_linear_solve, A@p, A@i, A@x, b, as.integer(solver), NULL, tries)
  list(analyse = out[[2]][1], try = stats::median(out[[2]][-1]), x = out[[1]], note = out[[3]])
}

damped_lower <- function(J) {
  A <- as(as(Matrix::tril(Matrix::crossprod(J)), "CsparseMatrix"), "generalMatrix")
  A <- A + Matrix::Diagonal(ncol(A), 1e-4 * mean(Matrix::diag(A)))
  as(as(A, "CsparseMatrix"), "generalMatrix")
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
           sprintf("# load average at the start: %s", paste(readLines("/proc/loadavg"), collapse = "")),
           "",
           sprintf("## linear algebra: ms, median of %d tries on the damped J^T J at the solution", tries),
           sprintf("%-36s %8s %10s %10s %8s %10s %10s %9s", "problem", "unknowns", "chol try", "schur try", "ratio",
                   "chol anal.", "schur anal.", "rel diff"))
fits <- c("", sprintf("## whole fits: ms outside the R callbacks per linear solve, median of %d alternating runs",
                      repeats),
          sprintf("%-36s %8s %8s %8s %7s %7s %11s %11s %9s", "problem", "unknowns", "cholesky", "schur", "ratio",
                  "solves", "total chol", "total schur", "max |dp|"))
notes <- c("", "## what block elimination did")
for (name in names(problems)) {
  pr <- problems[[name]]()
  runs <- list(cholesky = list(), schur = list())
  for (r in seq_len(repeats)) {
    for (solver in names(runs)) runs[[solver]][[r]] <- timed_fit(pr$start, pr$fn, pr$jac, pr$obs, solver)
  }
  A <- damped_lower(pr$jac(runs$cholesky[[1]]$coef))
  b <- withr::with_seed(1, stats::rnorm(ncol(A)))
  chol <- linear_algebra(A, b, 1L)
  schur <- linear_algebra(A, b, 3L)
  line <- sprintf("%-36s %8d %10.2f %10.2f %8.2f %10.1f %10.1f %9.1e", name, ncol(A), 1000 * chol$try,
                  1000 * schur$try, schur$try / chol$try, 1000 * chol$analyse, 1000 * schur$analyse,
                  max(abs(chol$x - schur$x)) / max(abs(chol$x)))
  cat(line, "\n")
  lines <- c(lines, line)
  notes <- c(notes, sprintf("%-36s %s", name, schur$note))
  median_of <- function(solver, field) stats::median(vapply(runs[[solver]], function(x) x[[field]], 0))
  chol_ms <- 1000 * median_of("cholesky", "per_solve")
  schur_ms <- 1000 * median_of("schur", "per_solve")
  line <- sprintf("%-36s %8d %8.2f %8.2f %7.2f %3d/%-3d %10.2fs %10.2fs %9.2g", name, length(pr$start), chol_ms,
                  schur_ms, schur_ms / chol_ms, runs$cholesky[[1]]$solves, runs$schur[[1]]$solves,
                  median_of("cholesky", "total"), median_of("schur", "total"),
                  max(abs(runs$cholesky[[1]]$coef - runs$schur[[1]]$coef)))
  cat(line, "\n")
  fits <- c(fits, line)
}
writeLines(c(lines, fits, notes), out_file)
