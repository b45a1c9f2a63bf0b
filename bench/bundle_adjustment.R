# Badly scaled problems: the synthetic bundle adjustment of
# bundle_adjustment_problem.R at two sizes, fitted by vorsel's solver from
# compiled code (bundle_adjustment_shim.c: vorsel_fit with C residuals and
# analytic Jacobian, like Ceres), by vorsel() (residuals and sparse Jacobian
# in R), each under both dampings (and vorsel() under the Levenberg-Marquardt
# step rule beside its default trust region), and by Ceres's Levenberg-Marquardt with
# SPARSE_NORMAL_CHOLESKY (bundle_adjustment.cpp), from the same start with
# the same thresholds (settings.h), in the same run. Prints a markdown
# table: iterations (accepted steps / linear solves), time (best of three),
# final sum of squares, and the time ratio to Ceres.
#   Rscript bench/bundle_adjustment.R
# BENCH_CERES_BA names a compiled bundle_adjustment program; without it the
# program is compiled here (Ceres from Debian's libceres-dev).
suppressPackageStartupMessages(library(vorsel))
here <- local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grepl("^--file=", a)])
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(here, "problems.R"))
source(file.path(here, "bundle_adjustment_problem.R"))
settings <- read_settings(file.path(here, "settings.h"))

ceres <- Sys.getenv("BENCH_CERES_BA")
if (!nzchar(ceres)) {
  ceres <- tempfile("bundle_adjustment")
  status <- system2("g++", c("-std=gnu++17", "-O2", "-I/usr/include/eigen3", paste0("-I", here),
                             file.path(here, "bundle_adjustment.cpp"), "-o", ceres, "-lceres", "-lglog"))
  if (status != 0) stop("compiling the Ceres program failed (is libceres-dev installed?)")
}

# The C statement of the problem, checked against the R one.
shim <- local({
  dir <- tempfile("ba_shim")
  dir.create(dir)
  file.copy(file.path(here, "bundle_adjustment_shim.c"), dir)
  writeLines(sprintf('PKG_CPPFLAGS = -I"%s" -I"%s"', system.file("include", package = "vorsel"), here),
             file.path(dir, "Makevars"))
  out <- withr::with_dir(dir, system2(file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", "bundle_adjustment_shim.so", "bundle_adjustment_shim.c"), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  dyn.load(file.path(dir, "bundle_adjustment_shim.so"))
  "bundle_adjustment_shim"
})
local({
  P <- make_bundle_problem(5, 40, views = 3)
  C <- .Call("bench_bundle_eval", P$cam - 1L, P$pt - 1L, as.integer(P$ncam), P$start, PACKAGE = shim)
  J <- bundle_jacobian(P)(P$start)
  if (max(abs(C$values - bundle_model(P)(P$start))) > 1e-9 || !identical(C$colptr, J@p) ||
      !identical(C$rowidx, J@i) || max(abs(C$jacobian - J@x)) > 1e-9 * max(abs(J@x))) {
    stop("the C and R statements of the bundle adjustment differ")
  }
})

best_of <- function(k, run) {
  results <- lapply(seq_len(k), function(i) run())
  results[[which.min(vapply(results, `[[`, 0, "time"))]]
}

run_vorsel <- function(P, damping, method = NULL) {
  fn <- bundle_model(P)
  jac <- bundle_jacobian(P)
  control <- vorsel_control(maxiter = settings$itmax, eps1 = settings$gtol, eps2 = settings$xtol, eps3 = 0,
                            damping = damping, method = method)
  best_of(3, function() {
    t0 <- Sys.time()
    fit <- vorsel(P$start, fn, jac, obs = P$obs, control = control)
    list(time = as.double(Sys.time() - t0, units = "secs"), ss = fit$ss_final, accepted = fit$iterations,
         steps = fit$counts[["solve"]], status = paste("reason", fit$reason))
  })
}

run_vorsel_c <- function(P, damping) {
  best_of(3, function() {
    out <- .Call("bench_bundle_fit", P$cam - 1L, P$pt - 1L, P$obs, P$start, as.integer(P$ncam),
                 damping == "scaled", PACKAGE = shim)
    list(time = out$time, ss = out$ss, accepted = as.integer(out$accepted), steps = as.integer(out$steps),
         status = paste("reason", out$reason))
  })
}

run_ceres <- function(P) {
  file <- tempfile(fileext = ".txt")
  on.exit(unlink(file))
  write_bundle_problem(P, file)
  best_of(3, function() {
    line <- grep("^RESULT", system2(ceres, file, stdout = TRUE, stderr = FALSE), value = TRUE)
    fields <- strsplit(sub("^RESULT ", "", line), " ")[[1]]
    kv <- stats::setNames(sub("^[^=]*=", "", fields), sub("=.*", "", fields))
    list(time = as.numeric(kv[["time"]]), ss = as.numeric(kv[["ss"]]), accepted = as.integer(kv[["accepted"]]),
         steps = as.integer(kv[["iters"]]), status = kv[["status"]])
  })
}

sizes <- list(c(cameras = 30, points = 1500), c(cameras = 60, points = 5000))
cat(sprintf("Synthetic bundle adjustment, 6 views a point, 0.5 px noise; run of %s, %s\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), R.version.string))
cat("| unknowns | residuals | solver | iterations (accepted / solves) | time | sum of squares | status | time / Ceres |\n")
cat("|---:|---:|---|---|---:|---:|---|---:|\n")
for (size in sizes) {
  P <- make_bundle_problem(size[["cameras"]], size[["points"]], views = 6)
  m <- length(P$start)
  n <- length(P$obs)
  runs <- list(`Ceres (C++) LM, SPARSE_NORMAL_CHOLESKY` = run_ceres(P),
               `vorsel (C), scaled damping (vorsel()'s default)` = run_vorsel_c(P, "scaled"),
               `vorsel (C), identity damping` = run_vorsel_c(P, "identity"),
               `vorsel() (R model), scaled damping (default: trust region)` = run_vorsel(P, "scaled"),
               `vorsel() (R model), scaled damping, Levenberg-Marquardt` =
                 run_vorsel(P, "scaled", "levenberg_marquardt"),
               `vorsel() (R model), identity damping` = run_vorsel(P, "identity"))
  for (label in names(runs)) {
    r <- runs[[label]]
    cat(sprintf("| %s | %s | %s | %d / %d | %.3f s | %.10g | %s | %.2f |\n", format(m, big.mark = ","),
                format(n, big.mark = ","), label, r$accepted, r$steps, r$time, r$ss, r$status,
                r$time / runs[[1]]$time))
  }
}
