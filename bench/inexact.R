# Inexact steps (vorsel_control(solver = "pcg")) where a factorization's
# fill is the limit, in one process, from the same start:
#   dense: the penalty problem (residuals sqrt(1e-5) (x_i - 1), i = 1..m,
#     and sum(x^2) - 1/4; start x_i = i), whose one dense row makes J^T J
#     dense; against gslnls::gsl_nls_large(algorithm = "cgst") on the same
#     residuals and Jacobian;
#   grid: the 3-D version of problems.R's Poisson problem, -Laplace(u) + u^3
#     = 50 on a k x k x k grid (seven-point stencil, zero boundary), a
#     square system whose minimum is a zero sum of squares; against the
#     Cholesky solver up to cholesky_limit unknowns, and CHOLMOD's symbolic
#     analysis of J^T J (bench/cholmod_analysis.c: fill and flops of the
#     factorization with the Matrix package's default order) at every k.
#   Rscript bench/inexact.R dense [m ...]       (default 2000 5000)
#   Rscript bench/inexact.R grid [k ...]        (default 20 30)
#   Rscript bench/inexact.R analysis [k ...]    (the analysis alone)
# Configurations of solver = "pcg": "auto" is vorsel_control()'s default
# (pcg = "auto", pcg_forcing = 0.1); "jacobian, solved" and "normal,
# solved" fix the operator and solve every step to 1e-10 (pcg_forcing = 0).
# Prints per fit the time, iterations, linear solves, final sum of squares,
# the verdict, and the process's peak resident memory so far (VmHWM, which
# only grows: run a large k alone to read its own peak); the analysis of
# each k comes after its fits.

args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args) >= 1) args[1] else "dense"
sizes <- if (length(args) >= 2) as.integer(args[-1]) else if (part == "dense") c(2000L, 5000L) else c(20L, 30L)
cholesky_limit <- 40^3
normal_limit <- 50^3

suppressPackageStartupMessages({
  library(Matrix)
  library(vorsel)
})

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})

peak_memory_gb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  kb / 2^20
}

penalty_problem <- function(m) {
  list(name = sprintf("penalty (one dense row), %d unknowns", m), start = as.double(seq_len(m)),
       fn = function(x) c(sqrt(1e-5) * (x - 1), sum(x^2) - 0.25),
       jac = function(x) rbind(Diagonal(m, sqrt(1e-5)), Matrix(2 * x, nrow = 1, sparse = TRUE)))
}

poisson3_problem <- function(k, source = 50) {
  m <- k^3
  h <- 1 / (k + 1)
  idx <- array(seq_len(m), c(k, k, k))
  a <- as.vector(idx[-1, , ])
  b <- as.vector(idx[, -1, ])
  c3 <- as.vector(idx[, , -1])
  rows <- c(seq_len(m), a, a - 1L, b, b - k, c3, c3 - k * k)
  cols <- c(seq_len(m), a - 1L, a, b - k, b, c3 - k * k, c3)
  off_diagonal <- length(rows) - m
  ord <- order(cols, rows)
  J <- new("dgCMatrix", Dim = as.integer(c(m, m)), i = as.integer(rows[ord] - 1L),
           p = c(0L, cumsum(tabulate(cols, nbins = m))), x = numeric(length(ord)))
  laplacian <- function(u) {
    lap <- 6 * u
    lap[-1, , ] <- lap[-1, , ] - u[-k, , ]
    lap[-k, , ] <- lap[-k, , ] - u[-1, , ]
    lap[, -1, ] <- lap[, -1, ] - u[, -k, ]
    lap[, -k, ] <- lap[, -k, ] - u[, -1, ]
    lap[, , -1] <- lap[, , -1] - u[, , -k]
    lap[, , -k] <- lap[, , -k] - u[, , -1]
    lap
  }
  list(name = sprintf("3-D Poisson %d^3, %d unknowns", k, m), start = rep(0, m),
       fn = function(x) as.vector(laplacian(array(x, c(k, k, k)))) / h^2 + x^3 - source,
       jac = function(x) {
         J@x <- c(6 / h^2 + 3 * x^2, rep(-1 / h^2, off_diagonal))[ord]
         J
       })
}

configurations <- list(
  "defaults" = list(),
  "pcg auto" = list(solver = "pcg"),
  "pcg jacobian, solved" = list(solver = "pcg", pcg = "jacobian", pcg_forcing = 0),
  "pcg normal, solved" = list(solver = "pcg", pcg = "normal", pcg_forcing = 0),
  "cholesky" = list(solver = "cholesky"))

run_vorsel <- function(problem, configuration) {
  settings <- configuration[names(configuration) != "label"]
  control <- do.call(vorsel_control, c(settings, list(maxiter = 1000L)))
  gc()
  time <- system.time(fit <- vorsel(problem$start, problem$fn, problem$jac, control = control))[["elapsed"]]
  cat(sprintf("  %-22s %8.2f s  %4d iterations %5d solves  ss %-12.6g converged %-5s  peak %.2f GB\n",
              configuration$label, time, fit$iterations, as.integer(fit$info[["solves"]]), fit$ss_final,
              fit$converged, peak_memory_gb()))
  invisible(list(time = time, fit = fit))
}

run_gsl_cgst <- function(problem) {
  start <- stats::setNames(problem$start, paste0("x", seq_along(problem$start)))
  n <- length(problem$fn(problem$start))
  gc()
  time <- system.time(fit <- gslnls::gsl_nls_large(problem$fn, y = numeric(n), start = start,
                                                   algorithm = "cgst", jac = problem$jac))[["elapsed"]]
  ss <- sum(problem$fn(stats::coef(fit))^2)
  cat(sprintf("  %-22s %8.2f s  %4d iterations                ss %-12.6g converged %-5s  peak %.2f GB\n",
              "gslnls cgst", time, as.integer(fit$convInfo$finIter), ss, fit$convInfo$isConv, peak_memory_gb()))
  invisible(list(time = time, ss = ss))
}

compile_analysis <- function() {
  dir <- tempfile("cholmod_analysis")
  dir.create(dir)
  file.copy(file.path(bench_dir, "cholmod_analysis.c"), dir)
  writeLines(paste0("PKG_CPPFLAGS = -I'", system.file("include", package = "Matrix"), "'"),
             file.path(dir, "Makevars"))
  out <- withr::with_dir(dir, system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "cholmod_analysis.c"),
                                      stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  dyn.load(file.path(dir, paste0("cholmod_analysis", .Platform$dynlib.ext)))
}

# The factorization of J^T J at the start (its pattern is that of every
# iteration): nnz(L), flops, and the memory of the factor's values and
# row indices.
report_analysis <- function(problem) {
  J <- problem$jac(problem$start)
  A <- as(crossprod(J), "symmetricMatrix")
  a <- .Call("cholmod_analysis", A, PACKAGE = "cholmod_analysis")
  if (a[5] < 0) {
    cat(sprintf("  CHOLMOD analysis of J^T J: nnz(L) %.3g (%.2f GB of values), %.3g flops; status %d: %s\n",
                a[1], a[1] * 8 / 2^30, a[2], as.integer(a[5]),
                "too large for CHOLMOD's integer indices (supernodal symbolic analysis refused)"))
  } else {
    cat(sprintf("  CHOLMOD analysis of J^T J: nnz(L) %.3g, %.3g flops, factor values %.3g (%.2f GB), %s\n",
                a[1], a[2], a[3], a[3] * 8 / 2^30, if (a[4] == 1) "supernodal" else "simplicial"))
  }
}

cat(sprintf("vorsel %s, Matrix %s, gslnls %s, R %s; %s; one run each, times elapsed\n",
            utils::packageVersion("vorsel"), utils::packageVersion("Matrix"),
            if (requireNamespace("gslnls", quietly = TRUE)) utils::packageVersion("gslnls") else "-",
            getRversion(), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))

if (part == "dense") {
  for (m in sizes) {
    problem <- penalty_problem(m)
    cat("\n", problem$name, "\n", sep = "")
    defaults <- run_vorsel(problem, c(configurations[["defaults"]], label = "defaults"))
    auto <- run_vorsel(problem, c(configurations[["pcg auto"]], label = "pcg auto"))
    run_vorsel(problem, c(configurations[["pcg jacobian, solved"]], label = "pcg jacobian, solved"))
    run_vorsel(problem, c(configurations[["pcg normal, solved"]], label = "pcg normal, solved"))
    gsl <- run_gsl_cgst(problem)
    cat(sprintf("  time ratio gslnls cgst / pcg auto: %.1f; ss pcg auto - ss gslnls: %.3g\n",
                gsl$time / auto$time, auto$fit$ss_final - gsl$ss))
    cat(sprintf("  time ratio gslnls cgst / defaults: %.1f; ss defaults - ss gslnls: %.3g\n",
                gsl$time / defaults$time, defaults$fit$ss_final - gsl$ss))
  }
} else if (part == "analysis") {
  compile_analysis()
  for (k in sizes) {
    problem <- poisson3_problem(k)
    cat("\n", problem$name, "\n", sep = "")
    time <- system.time(report_analysis(problem))[["elapsed"]]
    cat(sprintf("  (analysis and J^T J in R: %.1f s, peak %.2f GB)\n", time, peak_memory_gb()))
  }
} else {
  compile_analysis()
  for (k in sizes) {
    problem <- poisson3_problem(k)
    cat("\n", problem$name, "\n", sep = "")
    auto <- run_vorsel(problem, c(configurations[["pcg auto"]], label = "pcg auto"))
    if (k^3 <= normal_limit) {
      run_vorsel(problem, c(configurations[["pcg jacobian, solved"]], label = "pcg jacobian, solved"))
      run_vorsel(problem, c(configurations[["pcg normal, solved"]], label = "pcg normal, solved"))
    }
    if (k^3 <= cholesky_limit) {
      chol <- run_vorsel(problem, c(configurations[["cholesky"]], label = "cholesky"))
      cat(sprintf("  time ratio cholesky / pcg auto: %.1f; max |difference| of the estimates: %.2g\n",
                  chol$time / auto$time, max(abs(coef(chol$fit) - coef(auto$fit)))))
    }
    # after the fits, so that their peaks are their own
    report_analysis(problem)
  }
}
