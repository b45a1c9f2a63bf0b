# The benchmark problems for the R solvers: the formulas of bench/problems.h,
# vectorised. A problem is a list with m (= n), the starting point `start`,
# `residuals(x)`, and the Jacobian's pattern (`rows`, `cols`, 1-based) with
# `jac_values(x)` in the same order; `sparse_jacobian` and `dense_jacobian`
# turn those into the matrices the solvers take.

bench_dir <- function() {
  args <- commandArgs(FALSE)
  file <- sub("^--file=", "", args[grepl("^--file=", args)])
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
}

# Stopping rules: the numbers of settings.h, shared with the compiled drivers.
read_settings <- function(path = file.path(bench_dir(), "settings.h")) {
  lines <- grep("^#define BENCH_", readLines(path), value = TRUE)
  parts <- strsplit(sub("^#define BENCH_", "", lines), "[[:space:]]+")
  stats::setNames(lapply(parts, function(p) as.numeric(p[2])),
                  tolower(vapply(parts, `[`, "", 1)))
}

# A tridiagonal pattern, bands in the order lower, diagonal, upper.
tridiagonal_pattern <- function(m) {
  list(rows = c(2:m, 1:m, 1:(m - 1)), cols = c(1:(m - 1), 1:m, 2:m))
}

rosenbrock_problem <- function(size) {
  m <- size - size %% 2
  a <- seq(1, m, by = 2)
  list(m = m, start = rep(c(-1.2, 1), m / 2),
       residuals = function(x) {
         r <- numeric(m)
         r[a] <- 10 * (x[a + 1] - x[a]^2)
         r[a + 1] <- 1 - x[a]
         r
       },
       rows = c(a, a, a + 1), cols = c(a, a + 1, a),
       jac_values = function(x) c(-20 * x[a], rep(10, m / 2), rep(-1, m / 2)))
}

broyden_problem <- function(size) {
  m <- size
  c(list(m = m, start = rep(-1, m),
         residuals = function(x) (3 - 2 * x) * x - c(0, x[-m]) - 2 * c(x[-1], 0) + 1,
         jac_values = function(x) c(rep(-1, m - 1), 3 - 4 * x, rep(-2, m - 1))),
    tridiagonal_pattern(m))
}

bvp_problem <- function(size) {
  m <- size
  h <- 1 / (m + 1)
  t <- (1:m) * h
  c(list(m = m, start = t * (t - 1),
         residuals = function(x) {
           (2 * x - c(0, x[-m]) - c(x[-1], 0)) / h^2 + (x + t + 1)^3 / 2
         },
         jac_values = function(x) {
           c(rep(-1 / h^2, m - 1), 2 / h^2 + 1.5 * (x + t + 1)^2, rep(-1 / h^2, m - 1))
         }),
    tridiagonal_pattern(m))
}

# Unknown (r, s) of the k x k grid is x[r * k + s + 1]; s runs fastest.
poisson_problem <- function(size, source = 50) {
  k <- round(sqrt(size))
  m <- k * k
  h <- 1 / (k + 1)
  idx <- matrix(seq_len(m), k, k)  # idx[s + 1, r + 1]
  west <- idx[-1, , drop = FALSE]; north <- idx[, -1, drop = FALSE]
  list(m = m, start = rep(0, m),
       residuals = function(x) {
         u <- matrix(x, k, k)
         lap <- 4 * u
         lap[-1, ] <- lap[-1, ] - u[-k, ]
         lap[-k, ] <- lap[-k, ] - u[-1, ]
         lap[, -1] <- lap[, -1] - u[, -k]
         lap[, -k] <- lap[, -k] - u[, -1]
         as.vector(lap) / h^2 + x^3 - source
       },
       rows = c(seq_len(m), west, west - 1L, north, north - k),
       cols = c(seq_len(m), west - 1L, west, north - k, north),
       jac_values = function(x) {
         c(4 / h^2 + 3 * x^2, rep(-1 / h^2, 2 * length(west) + 2 * length(north)))
       })
}

make_problem <- function(name, size) {
  build <- switch(name, rosenbrock = rosenbrock_problem, broyden = broyden_problem,
                  bvp = bvp_problem, poisson = poisson_problem,
                  stop("unknown problem ", name))
  build(size)
}

# A function of x giving the Jacobian as a dgCMatrix whose pattern is built
# once; each call only refills the values.
sparse_jacobian <- function(P) {
  ord <- order(P$cols, P$rows)
  J <- methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")), Dim = as.integer(c(P$m, P$m)),
                    i = as.integer(P$rows[ord] - 1L),
                    p = c(0L, cumsum(tabulate(P$cols, nbins = P$m))),
                    x = numeric(length(ord)))
  function(x) {
    J@x <- P$jac_values(x)[ord]
    J
  }
}

dense_jacobian <- function(P) {
  where <- cbind(P$rows, P$cols)
  function(x) {
    D <- matrix(0, P$m, P$m)
    D[where] <- P$jac_values(x)
    D
  }
}
