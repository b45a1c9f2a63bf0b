# Normal equations of a Levenberg-Marquardt iteration, vorsel against the
# Matrix package, on a banded and a random sparse Jacobian of more than
# 10^6 stored entries each:
#   - J^T J values recomputed from the quad lists, by column dot products
#     (vrs_calc_AtA_ccsA) and by Matrix::crossprod;
#   - the damped system solved with the analysis kept (vrs_Axb_CHOLMOD
#     mode 2) against a fresh Matrix::Cholesky and its solve;
#   - bytes of the compressed quad streams against four plain ints a quad.
# Run after installing vorsel:  Rscript bench/normal_equations.R
suppressPackageStartupMessages({
  library(Matrix)
  library(vorsel)
})

bench_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1]))) else "bench"
})

# Compiles the C-callable shim beside this script into a temporary folder.
load_bench_shim <- function() {
  dir <- tempfile("ne_shim")
  dir.create(dir)
  file.copy(file.path(bench_dir, "normal_equations_shim.cpp"), dir)
  includes <- c(system.file("include", package = "vorsel"), system.file("include", package = "Matrix"))
  writeLines(c(paste("PKG_CPPFLAGS =", paste0("-I'", includes, "'", collapse = " ")), "CXX_STD = CXX17"),
             file.path(dir, "Makevars"))
  out <- withr::with_dir(dir, system2(file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", "ne_shim.so", "normal_equations_shim.cpp"), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  dyn.load(file.path(dir, "ne_shim.so"))
  invisible("ne_shim")
}

# Seconds per call: the best of three rounds, each repeated until it lasts
# a quarter of a second.
seconds_per_call <- function(f) {
  f()
  reps <- 1
  repeat {
    t <- system.time(for (k in seq_len(reps)) f())[["elapsed"]]
    if (t >= 0.25) break
    reps <- reps * 2
  }
  best <- t
  for (round in 1:2) best <- min(best, system.time(for (k in seq_len(reps)) f())[["elapsed"]])
  best / reps
}

# Column c has `width` consecutive rows, the band moving down evenly.
banded_jacobian <- function(nr, nc, width) {
  first <- floor((seq_len(nc) - 1) * (nr - width) / (nc - 1))
  i <- rep(first, each = width) + rep(seq_len(width), nc)
  sparseMatrix(i = i, j = rep(seq_len(nc), each = width), x = rnorm(nc * width), dims = c(nr, nc))
}

random_jacobian <- function(nr, nc, per_row) {
  j <- as.vector(replicate(nr, sample.int(nc, per_row)))
  sparseMatrix(i = rep(seq_len(nr), each = per_row), j = j, x = rnorm(nr * per_row), dims = c(nr, nc))
}

run_case <- function(name, J, mu = 1e-3) {
  J <- as(J, "dgCMatrix")
  problem <- .Call("ne_setup", J, PACKAGE = "ne_shim")
  streams <- .Call("ne_streams", problem, PACKAGE = "ne_shim")

  # The quads must reproduce crossprod before their speed means anything.
  lower <- .Call("ne_lower", problem, PACKAGE = "ne_shim")
  ours <- new("dgCMatrix", Dim = rep(ncol(J), 2), p = lower[[1]], i = lower[[2]], x = lower[[3]])
  reference <- as(tril(crossprod(J)), "generalMatrix")
  deviation <- max(abs(ours - reference)) / max(abs(reference@x))

  t_quads <- seconds_per_call(function() .Call("ne_quad_values", problem, 1L, PACKAGE = "ne_shim"))
  t_direct <- seconds_per_call(function() .Call("ne_direct_values", problem, 1L, PACKAGE = "ne_shim"))
  t_crossprod <- seconds_per_call(function() crossprod(J))

  # Same damped matrix on both sides: J^T J + mu I, right-hand side J^T 1.
  .Call("ne_quad_values", problem, 1L, PACKAGE = "ne_shim")
  .Call("ne_solve", problem, 1L, mu, PACKAGE = "ne_shim")
  rhs <- as.vector(crossprod(J, rep(1, nrow(J))))
  t_refactor <- seconds_per_call(function() .Call("ne_solve", problem, 2L, 0, PACKAGE = "ne_shim"))
  damped <- forceSymmetric(crossprod(J) + Diagonal(ncol(J), mu), "L")
  # Cholesky() caches its factor inside the matrix object; a copy without
  # the cache makes every call factorize afresh.
  uncached <- function() {
    fresh <- damped
    fresh@factors <- list()
    fresh
  }
  t_cholesky <- seconds_per_call(function() solve(Cholesky(uncached()), rhs))
  factor <- Cholesky(uncached())
  t_update <- seconds_per_call(function() solve(update(factor, uncached()), rhs))
  agreement <- max(abs(.Call("ne_solve", problem, 2L, 0, PACKAGE = "ne_shim") -
                       as.vector(solve(Cholesky(uncached()), rhs))))

  compressed <- 4 * sum(streams[2:5])
  raw <- 16 * streams[1]
  cat(sprintf("\n== %s: %d x %d, %d stored entries; J^T J lower triangle %d entries\n",
              name, nrow(J), ncol(J), length(J@x), length(lower[[2]])))
  cat(sprintf("   quads %.0f (mean run %.2f products); pattern and quad set-up %.2f s; max |quads - crossprod| / max|J^T J| = %.1e\n",
              streams[1], mean_run(J, streams[1]),
              streams[6], deviation))
  cat(sprintf("   J^T J values:  quads %8.2f ms | vrs_calc_AtA_ccsA %8.2f ms | Matrix::crossprod %8.2f ms\n",
              1e3 * t_quads, 1e3 * t_direct, 1e3 * t_crossprod))
  cat(sprintf("                  crossprod / quads %.2fx, direct / quads %.2fx\n",
              t_crossprod / t_quads, t_direct / t_quads))
  cat(sprintf("   solve:         vrs_Axb_CHOLMOD mode 2 %8.2f ms | fresh Matrix::Cholesky + solve %8.2f ms (%.2fx) | Matrix update + solve %8.2f ms\n",
              1e3 * t_refactor, 1e3 * t_cholesky, t_cholesky / t_refactor, 1e3 * t_update))
  cat(sprintf("                  max |x_vorsel - x_Matrix| = %.1e\n", agreement))
  cat(sprintf("   quad streams:  %.2f MB compressed (words: len %.0f, i %.0f, j %.0f, k %.0f) vs %.2f MB as four ints a quad: %.2fx smaller\n",
              compressed / 2^20, streams[2], streams[3], streams[4], streams[5], raw / 2^20, raw / compressed))
}

# Products behind J^T J's lower triangle: sum over rows of r (r + 1) / 2
# for r entries in the row; divided by the quads, the mean run length.
mean_run <- function(J, nquads) {
  per_row <- tabulate(J@i + 1, nrow(J))
  sum(per_row * (per_row + 1) / 2) / nquads
}

load_bench_shim()
set.seed(1)
cat(sprintf("vorsel %s, Matrix %s, %s\n", packageVersion("vorsel"), packageVersion("Matrix"), R.version.string))
run_case("banded", banded_jacobian(200000, 50000, 25))
run_case("random sparse", random_jacobian(100000, 1000, 10))
