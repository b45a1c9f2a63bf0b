# Checks that problems.R states the same problems as problems.h: equal
# starting points, residuals and Jacobians at a random point, for every
# problem at a small size. Stops with an error otherwise.
#   BENCH_SHIM=path/vorsel_shim.so Rscript bench/check.R

source(file.path(local({
  a <- commandArgs(FALSE)
  dirname(normalizePath(sub("^--file=", "", a[grepl("^--file=", a)][1])))
}), "problems.R"))

shim <- Sys.getenv("BENCH_SHIM")
invisible(loadNamespace("vorsel"))
dyn.load(shim)
pkg <- tools::file_path_sans_ext(basename(shim))

set.seed(1)
for (problem in c("broyden", "rosenbrock", "bvp", "poisson")) {
  size <- 50L
  P <- make_problem(problem, size)
  x0 <- .Call("bench_start", problem, size, PACKAGE = pkg)
  stopifnot(isTRUE(all.equal(x0, P$start, tolerance = 0)))
  x <- P$start + stats::rnorm(P$m, sd = 0.3)
  ref <- .Call("bench_problem_eval", problem, size, x, PACKAGE = pkg)
  J <- sparse_jacobian(P)(x)
  close <- function(a, b) isTRUE(all.equal(a, b, tolerance = 1e-13))
  if (!close(P$residuals(x), ref$residuals) || !identical(J@p, ref$colptr) ||
      !identical(J@i, ref$rowidx) || !close(J@x, ref$values) ||
      !close(dense_jacobian(P)(x), as.matrix(J))) {
    stop("problems.R and problems.h differ for ", problem)
  }
}
cat("problems.R and problems.h agree\n")
