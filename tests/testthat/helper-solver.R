# Fits and finite-difference Jacobians through the drivers' C-callables, with
# the C test problems of shim/solver.c.

solver_kinds <- c(rosenbrock = 1L, broyden = 2L, boundary = 3L, linear = 4L, root = 5L, square = 6L)

# The fits reach CHOLMOD through the Matrix package's registered routines,
# which exist once its namespace is loaded.
solver_shim <- function() {
  loadNamespace("Matrix")
  load_shim("solver.c")
}

# One fit: driver is "derccs", "dercrs", "difccs" or "difcrs"; the other
# arguments become the problem's spec (see slv_fit in shim/solver.c).
# Returns list(ret, p, info, nfunc, njac).
solver_fit <- function(driver, kind, p, ...) {
  shim <- solver_shim()
  spec <- list(kind = solver_kinds[[kind]], p = as.double(p), ...)
  if (!is.null(spec$x)) spec$x <- as.double(spec$x)
  if (!is.null(spec$A)) spec$A <- solver_matrix(spec$A)
  .Call("slv_fit", driver, spec, PACKAGE = shim)
}

# Like solver_fit, and also what the fit printed on R's error stream.
solver_fit_messages <- function(...) {
  res <- NULL
  msgs <- capture.output(res <- solver_fit(...), type = "message")
  list(res = res, messages = paste(msgs, collapse = "\n"))
}

# One call of vrs_fdjac_ccs over the problem's pattern at p.
solver_fdjac <- function(kind, p, delta = 1e-6, forward = TRUE, A = NULL) {
  shim <- solver_shim()
  spec <- list(kind = solver_kinds[[kind]], p = as.double(p))
  if (!is.null(A)) spec$A <- solver_matrix(A)
  .Call("slv_fdjac", spec, as.double(delta), as.integer(forward), PACKAGE = shim)
}

# A linear model's matrix in the shim's form (compressed columns).
solver_matrix <- function(A) {
  A <- methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix")
  list(p = A@p, i = A@i, x = as.double(A@x), nrow = nrow(A))
}

# Starting points and residuals of the Moré-Garbow-Hillstrom problems, the
# residuals written independently of the shim's C code.
mgh_start <- function(kind, m) {
  t <- seq_len(m) / (m + 1)
  switch(kind,
    rosenbrock = rep(c(-1.2, 1), m / 2),
    broyden = rep(-1, m),
    boundary = t * (t - 1))
}

mgh_residual <- function(kind, p) {
  m <- length(p)
  left <- c(0, p[-m])
  right <- c(p[-1], 0)
  switch(kind,
    rosenbrock = {
      odd <- seq(1, m, by = 2)
      r <- numeric(m)
      r[odd] <- 10 * (p[odd + 1] - p[odd]^2)
      r[odd + 1] <- 1 - p[odd]
      r
    },
    broyden = (3 - 2 * p) * p - left - 2 * right + 1,
    boundary = {
      h <- 1 / (m + 1)
      2 * p - left - right + h^2 * (p + seq_len(m) * h + 1)^3 / 2
    })
}

info_names <- c("e0", "e", "gmax", "dp", "mu", "iters", "reason", "nfev", "njev", "nlss")
named_info <- function(res) stats::setNames(res$info, info_names)
