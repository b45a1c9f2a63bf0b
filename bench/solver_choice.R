# What solver = "auto" picks on the damped J^T J of Poisson grids, and the
# time of one try (factorization and solve, or conjugate gradients) of
# each solver on the same matrix: the figures behind the thresholds of
# src/linear/auto_solver.cpp.
#   Rscript bench/solver_choice.R [out-file]
# J is the 5-point (2-D) or 7-point (3-D) Laplacian of a k^d grid; the
# matrix is the lower triangle of J^T J + 1e-4 mean(diag) I, solved with
# b = 1 through C_vorsel_linear_solve (wall clock, one try each).

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args) >= 1) args[1] else file.path(bench_dir, "results", "solver_choice.txt")
suppressPackageStartupMessages({
  library(vorsel)
  library(Matrix)
})

grid_matrix <- function(dim, k) {
  T1 <- bandSparse(k, k, -1:1, list(rep(-1, k - 1), rep(2, k), rep(-1, k - 1)))
  I <- Diagonal(k)
  J <- if (dim == 2) {
    kronecker(I, T1) + kronecker(T1, I)
  } else {
    kronecker(kronecker(I, I), T1) + kronecker(kronecker(I, T1), I) + kronecker(kronecker(T1, I), I)
  }
  A <- tril(crossprod(as(as(J, "CsparseMatrix"), "generalMatrix")))
  A <- A + Diagonal(ncol(A), 1e-4 * mean(diag(A)))
  as(as(A, "CsparseMatrix"), "generalMatrix")
}

try_solver <- function(A, solver) {
  out <- .Call(vorsel:::C_vorsel_linear_solve, A@p, A@i, A@x, rep(1, ncol(A)), as.integer(solver), NULL, 1L)
  list(seconds = out[[2]][2], note = out[[3]])
}

# (dimension, k, solvers to time besides auto)
grids <- list(c(2, 320, 1, 2), c(2, 1000, 0, 0), c(3, 12, 1, 2), c(3, 20, 1, 2), c(3, 30, 1, 2))
commit <- paste(system2("git", c("-C", bench_dir, "rev-parse", "--short", "HEAD"), stdout = TRUE), collapse = "")
lines <- c(sprintf("# Rscript bench/solver_choice.R, %s UTC, vorsel %s from %s, commit %s",
                   format(Sys.time(), tz = "UTC"), utils::packageVersion("vorsel"),
                   dirname(system.file(package = "vorsel")), commit),
           sprintf("# load average at the start: %s", paste(readLines("/proc/loadavg"), collapse = "")),
           sprintf("%-10s %9s %12s %12s %12s  %s", "grid", "unknowns", "cholesky s", "pcg s", "auto s", "auto's choice"))
for (g in grids) {
  A <- grid_matrix(g[1], g[2])
  chol <- if (g[3] > 0) try_solver(A, 1L)$seconds else NA
  pcg <- if (g[4] > 0) try_solver(A, 2L)$seconds else NA
  auto <- try_solver(A, 4L)
  line <- sprintf("%-10s %9d %12.3f %12.3f %12.3f  %s", sprintf("%d-D %d^%d", g[1], g[2], g[1]), ncol(A), chol, pcg,
                  auto$seconds, auto$note)
  cat(line, "\n")
  lines <- c(lines, line)
}
writeLines(lines, out_file)
