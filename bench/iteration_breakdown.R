# Where one fit's time goes, per iteration, for large problems with C
# callbacks and an analytic Jacobian. Run after installing vorsel:
#   Rscript bench/iteration_breakdown.R [repeats] [problem:size[:crs],...]
# e.g. Rscript bench/iteration_breakdown.R 3 broyden:1e5,broyden:1e6,broyden:1e7
#
# How it is measured (the solver itself carries no timers):
# - total: wall clock around the driver call (vorsel_derccs or
#   vorsel_dercrs) in bench/iteration_breakdown.c;
# - callbacks: wall clock inside the C model and Jacobian callbacks;
# - CHOLMOD: wall clock inside cholmod_analyze, cholmod_factorize and
#   cholmod_solve during the fit, through timing wrappers registered in
#   their place in the Matrix package's table of C-callables;
# - J^T J and J^T e: the exported kernels replayed on the fit's last
#   Jacobian and error vector, with the calls the fit makes (pattern and
#   quad lists once, values and J^T e once per Jacobian);
# - rest: total minus the three above (set-up, error sums, steps, damping
#   updates, the Cholesky bridge's own work, calling through R's unwind
#   protection).
# As a cross-check, vrs_Axb_CHOLMOD is also replayed on the last J^T J
# with the first iteration's damping (mode 1 once, mode 2 for every later
# solve). Replays report the median of `repeats` runs (default 5). The
# goal: the time outside the callbacks and CHOLMOD under 25% of CHOLMOD's.

args <- commandArgs(trailingOnly = TRUE)
repeats <- if (length(args) >= 1) as.integer(args[1]) else 5L

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})

loadNamespace("Matrix")
loadNamespace("vorsel")

compile_shim <- function() {
  dir <- tempfile("iteration_breakdown")
  dir.create(dir)
  file.copy(file.path(bench_dir, c("iteration_breakdown.c", "cholmod_timers.h", "problems.h", "settings.h")), dir)
  writeLines(paste0("PKG_CPPFLAGS = -I'", system.file("include", package = "vorsel"), "'"),
             file.path(dir, "Makevars"))
  out <- withr::with_dir(dir, system2(file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "iteration_breakdown.c"), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  dyn.load(file.path(dir, paste0("iteration_breakdown", .Platform$dynlib.ext)))
}

breakdown <- function(problem, size, crs) {
  fit <- .Call("ib_fit", problem, as.integer(size), crs, PACKAGE = "iteration_breakdown")
  replay <- .Call("ib_replay", fit$handle, repeats, PACKAGE = "iteration_breakdown")
  info <- fit$info
  iters <- info[6]
  njev <- info[9]
  nlss <- info[10]
  callbacks <- fit$t_func + fit$t_jac
  normal <- replay$setup + njev * replay$normal
  cholmod <- fit$t_cholmod
  cholmod_replayed <- replay$chol1 + (nlss - 1) * replay$chol2
  rest <- fit$total - callbacks - normal - cholmod
  ms <- function(t) round(1000 * t / iters, 2)
  data.frame(
    problem = problem, m = fit$m, nnz = fit$nnz, J = if (crs) "CRS" else "CCS",
    iters = iters, njev = njev, nlss = nlss, reason = info[7],
    total_ms = ms(fit$total), callbacks_ms = ms(callbacks), normal_ms = ms(normal),
    cholmod_ms = ms(cholmod), rest_ms = ms(rest), cholmod_replayed_ms = ms(cholmod_replayed),
    outside_over_cholmod = round((normal + rest) / cholmod, 3),
    setup_ms_once = round(1000 * replay$setup, 2), normal_ms_each = round(1000 * replay$normal, 2),
    analyse_ms_once = round(1000 * replay$chol1, 2), factor_solve_ms_each = round(1000 * replay$chol2, 2))
}

compile_shim()
invisible(.Call("ib_time_cholmod", PACKAGE = "iteration_breakdown"))
invisible(.Call("ib_fit", "poisson", 2500L, FALSE, PACKAGE = "iteration_breakdown")) # first calls resolve the C-callables

cases <- if (length(args) >= 2) {
  lapply(strsplit(strsplit(args[2], ",")[[1]], ":"), function(f) {
    list(f[1], as.numeric(f[2]), length(f) > 2 && f[3] == "crs")
  })
} else {
  list(
    list("poisson", 102400, FALSE),
    list("poisson", 102400, TRUE),
    list("broyden", 1000000, FALSE),
    list("rosenbrock", 1000000, FALSE))
}
rows <- do.call(rbind, lapply(cases, function(case) do.call(breakdown, case)))
cat("Per-iteration milliseconds (callbacks, J^T J + J^T e, CHOLMOD, rest), repeats =", repeats, "\n\n")
print(rows[, c("problem", "m", "nnz", "J", "iters", "njev", "nlss", "reason", "total_ms", "callbacks_ms",
               "normal_ms", "cholmod_ms", "rest_ms", "outside_over_cholmod")], row.names = FALSE)
cat("\nReplayed kernels, once per fit and per call, and CHOLMOD per iteration replayed (ms):\n\n")
print(rows[, c("problem", "J", "setup_ms_once", "normal_ms_each", "analyse_ms_once", "factor_solve_ms_each",
               "cholmod_replayed_ms")],
      row.names = FALSE)
