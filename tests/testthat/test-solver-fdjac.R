# The grouped finite-difference Jacobian (vrs_fdjac_ccs) and pattern
# discovery.

pattern <- function(rows, cols, nrow, ncol) {
  Matrix::sparseMatrix(i = rows, j = cols, x = seq_along(rows) + 0.5, dims = c(nrow, ncol))
}

test_that("columns that share no row share an evaluation", {
  # Columns given as their rows (1-based); nfev counts one evaluation per
  # group, two with central differences.
  cases <- list(
    list(name = "diagonal", A = Matrix::Diagonal(4, c(2, 3, 4, 5)), groups = 1),
    list(name = "dense first row", A = pattern(c(1, 1, 1, 2, 3), c(1, 2, 3, 2, 3), 3, 3), groups = 3),
    list(name = "0 and 2 apart, 1 between", A = pattern(c(1, 1, 2, 2), c(1, 2, 2, 3), 2, 3), groups = 2),
    list(name = "empty column met in a scan", A = pattern(c(1, 1), c(1, 3), 1, 3), groups = 2),
    list(name = "later columns join an empty seed", A = pattern(c(1, 1), c(2, 3), 1, 3), groups = 2),
    list(name = "a lone empty column is still evaluated", A = pattern(integer(0), integer(0), 1, 1), groups = 1),
    list(name = "tridiagonal", A = Matrix::bandSparse(7, k = -1:1, diagonals = list(1:6, 11:17, 21:26)),
         groups = 3))
  for (case in cases) {
    A <- methods::as(methods::as(case$A, "CsparseMatrix"), "generalMatrix")
    p <- seq_len(ncol(A)) / 3
    forward <- solver_fdjac("linear", p, delta = 1e-6, forward = TRUE, A = A)
    central <- solver_fdjac("linear", p, delta = 1e-6, forward = FALSE, A = A)
    expect_identical(forward$nfev, as.integer(case$groups), label = case$name)
    expect_identical(central$nfev, as.integer(2 * case$groups), label = case$name)
    # A linear model: the quotients are A's entries up to rounding.
    expect_equal(forward$val, A@x, tolerance = 1e-8, label = case$name)
    expect_equal(central$val, A@x, tolerance = 1e-8, label = case$name)
  }
})

test_that("steps are 1e-4 |p| but at least delta; forward and central quotients", {
  # f = p^2: a forward quotient is 2 p + h, a central one 2 p.
  p <- c(1000, 0, 0.5, -3, 1e-3)
  h <- c(0.1, 1e-6, 5e-5, 3e-4, 1e-6)
  expect_equal(solver_fdjac("square", p, forward = TRUE)$val, 2 * p + h, tolerance = 1e-9)
  expect_equal(solver_fdjac("square", p, forward = FALSE)$val, 2 * p, tolerance = 1e-9)
  expect_equal(solver_fdjac("square", p, delta = 0.01, forward = TRUE)$val, 2 * p + pmax(0.01, h),
               tolerance = 1e-9)
})

test_that("the stepped unknowns come back exactly; f(p) stays in hx with forward differences", {
  # For these values p + h - h is not p in floating point.
  p <- c(1e-8, 2e-8, 3e-8, -1e-8, 0.7)
  fwd <- solver_fdjac("square", p, forward = TRUE)
  expect_identical(fwd$p, p)
  expect_identical(fwd$hx, p^2)
  ctr <- solver_fdjac("square", p, forward = FALSE)
  expect_identical(ctr$p, p)
  tri <- Matrix::bandSparse(5, k = -1:1, diagonals = list(1:4, 11:15, 21:24))
  expect_identical(solver_fdjac("linear", p, forward = FALSE, A = tri)$p, p)
})

test_that("evaluation counts of a fit: start, groups per Jacobian, trials, discovery", {
  # f(p) = p, one step: start + one group (two central) + one trial; pattern
  # discovery adds m + 1.
  cases <- list(
    list(driver = "difccs", delta = 1e-6, jac = TRUE, nfev = 3),
    list(driver = "difcrs", delta = -1e-6, jac = TRUE, nfev = 4),
    list(driver = "difccs", delta = 1e-6, jac = FALSE, nfev = 3 + 4),
    list(driver = "difcrs", delta = -1e-6, jac = FALSE, nfev = 4 + 4))
  for (case in cases) {
    capture.output(res <- solver_fit(case$driver, "linear", c(0.5, 0.5, 0.5), A = Matrix::Diagonal(3), x = c(1, 2, 3),
                                     itmax = 1L, jac = case$jac, opts = c(1e-3, 1e-12, 1e-12, 1e-12, case$delta, 1)),
                   type = "message")
    label <- paste(case$driver, case$delta, case$jac)
    expect_identical(res$info[c(6, 8:10)], c(1, case$nfev, 1, 1), label = label)
    expect_identical(res$nfunc, as.integer(case$nfev), label = label)
  }
})

test_that("discovery leaves out what does not move, and grows its room from any start", {
  # Central differences make discovery step by 1e-4 |p| alone: p[2] = 0 is
  # never moved, its column is found empty and the fit stops.
  opts <- c(1e-3, 1e-12, 1e-12, 1e-12, -1e-6, 1)
  expect_error(capture.output(solver_fit("difccs", "square", c(1, 0, 2), x = c(1, 1, 1), jac = FALSE, opts = opts),
                              type = "message"),
               "vrs_core(): Hessian's column 1 is empty", fixed = TRUE)
  opts[5] <- 1e-6
  capture.output(res <- solver_fit("difccs", "square", c(1, 0, 2), x = c(1, 1, 1), jac = FALSE, opts = opts),
                 type = "message")
  expect_gte(res$ret, 1L)
  expect_equal(abs(res$p), c(1, 1, 1), tolerance = 1e-6)

  # A dense 40 x 40 pattern (1600 entries) found from room for 1 entry, 128
  # (the default) or more than needed: the same fit every time.
  A <- Matrix::Matrix(outer(1:40, 1:40, function(i, j) 1 / (i + j)) + diag(2, 40), sparse = TRUE)
  fits <- lapply(c(1L, -1L, 5000L), function(Jnnz) {
    capture.output(r <- solver_fit("difccs", "linear", numeric(40), A = A, x = rep(1, 40), jac = FALSE,
                                   Jnnz = Jnnz, itmax = 3L),
                   type = "message")
    r
  })
  expect_identical(fits[[2]], fits[[1]])
  expect_identical(fits[[3]], fits[[1]])
  expect_identical(fits[[1]]$info[8], 1 + 41 + 3 * 40 + fits[[1]]$info[10])
})
