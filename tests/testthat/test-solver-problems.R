# Complete fits of Moré-Garbow-Hillstrom problems at a few thousand unknowns,
# through all four drivers and every source of the Jacobian.

tight <- c(1e-3, 1e-20, 1e-12, 1e-30, 1e-6, 1)
mgh_sizes <- c(rosenbrock = 4000, broyden = 3000, boundary = 2000)

# The zeros of the tridiagonal problems by Newton's method in R, with the
# Jacobian written out here; the extended Rosenbrock zero is all ones.
mgh_solution <- function(kind, m) {
  if (kind == "rosenbrock") return(rep(1, m))
  p <- mgh_start(kind, m)
  h <- 1 / (m + 1)
  for (it in 1:30) {
    if (kind == "broyden") {
      J <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), 3 - 4 * p, rep(-2, m - 1)))
    } else {
      d <- 2 + 1.5 * h^2 * (p + seq_len(m) * h + 1)^2
      J <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), d, rep(-1, m - 1)))
    }
    p <- p - as.vector(Matrix::solve(J, mgh_residual(kind, p)))
  }
  p
}

mgh_solutions <- local({
  cache <- list()
  function(kind) {
    if (is.null(cache[[kind]])) cache[[kind]] <<- mgh_solution(kind, mgh_sizes[[kind]])
    cache[[kind]]
  }
})

# Every way of giving the Jacobian: analytic in either storage, differences
# over a given pattern (forward and central, either storage), and
# differences over a discovered pattern, starting from one entry of room.
jacobian_sources <- list(
  list(name = "analytic CCS", driver = "derccs"),
  list(name = "analytic CRS", driver = "dercrs"),
  list(name = "forward CCS pattern", driver = "difccs"),
  list(name = "central CCS pattern", driver = "difccs", delta = -1e-6),
  list(name = "forward CRS pattern", driver = "difcrs"),
  list(name = "central CRS pattern", driver = "difcrs", delta = -1e-6),
  list(name = "discovered pattern", driver = "difccs", jac = FALSE, Jnnz = 1L))

fit_source <- function(src, kind, m, ...) {
  opts <- tight
  if (!is.null(src$delta)) opts[5] <- src$delta
  args <- list(src$driver, kind, mgh_start(kind, m), opts = opts, itmax = 200L, ...)
  if (!is.null(src$jac)) args$jac <- src$jac
  if (!is.null(src$Jnnz)) args$Jnnz <- src$Jnnz
  capture.output(res <- do.call(solver_fit, args), type = "message")
  res
}

test_that("every Jacobian source fits the Moré-Garbow-Hillstrom problems to their zeros", {
  for (kind in names(mgh_sizes)) {
    m <- mgh_sizes[[kind]]
    solution <- mgh_solutions(kind)
    for (src in jacobian_sources) {
      label <- paste(kind, src$name)
      res <- fit_source(src, kind, m)
      info <- named_info(res)
      expect_gt(res$ret, 0, label = label)
      expect_equal(res$ret, info[["iters"]], label = label)
      expect_true(info[["reason"]] %in% c(1, 2, 6), label = label)
      expect_lt(info[["e"]], 1e-20, label = label)
      expect_equal(info[["e"]], sum(mgh_residual(kind, res$p)^2), tolerance = 1e-6, label = label)
      expect_equal(info[["e0"]], sum(mgh_residual(kind, mgh_start(kind, m))^2), label = label)
      expect_lt(max(abs(res$p - solution)), 1e-10, label = label)
      expect_equal(info[["nfev"]], res$nfunc, label = label)
    }
  }
})

test_that("analytic CCS and CRS Jacobians give the same fit", {
  for (kind in names(mgh_sizes)) {
    m <- mgh_sizes[[kind]]
    ccs <- fit_source(jacobian_sources[[1]], kind, m)
    crs <- fit_source(jacobian_sources[[2]], kind, m)
    expect_equal(crs$p, ccs$p, tolerance = 1e-13, label = kind)
    expect_identical(crs$info[6:10], ccs$info[6:10], label = kind)
    expect_identical(ccs$njac, ccs$ret + 0L, label = kind)
  }
})

test_that("a discovered pattern gives the fit of the given pattern, at m + 1 more evaluations", {
  # Every entry of these Jacobians moves under the discovery step, so the
  # discovered pattern is the given one, entry for entry.
  for (kind in names(mgh_sizes)) {
    m <- mgh_sizes[[kind]]
    given <- fit_source(jacobian_sources[[3]], kind, m)
    for (Jnnz in c(1L, -1L, 5L * m)) {
      found <- fit_source(list(driver = "difcrs", jac = FALSE, Jnnz = Jnnz), kind, m)
      expect_identical(found$p, given$p, label = paste(kind, Jnnz))
      expect_identical(found$info[-8], given$info[-8], label = paste(kind, Jnnz))
      expect_identical(found$info[8] - given$info[8], m + 1, label = paste(kind, Jnnz))
      expect_identical(found$njac, 0L)
    }
  }
})

test_that("held leading unknowns keep their values and leave the fit of the others alone", {
  m <- 300
  p0 <- mgh_start("broyden", m)
  p0[1:2] <- c(-0.5, 0.25)
  fits <- list(
    ccs = solver_fit("derccs", "broyden", p0, nconvars = 2L, opts = tight),
    crs = solver_fit("dercrs", "broyden", p0, nconvars = 2L, opts = tight),
    central = {
      opts <- replace(tight, 5, -1e-6)
      capture.output(r <- solver_fit("difccs", "broyden", p0, nconvars = 2L, opts = opts), type = "message")
      r
    })
  # Least squares over the free unknowns: their columns of J^T e vanish.
  free_gradient <- function(p) {
    J <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), 3 - 4 * p, rep(-2, m - 1)))
    as.vector(Matrix::crossprod(J, mgh_residual("broyden", p)))[-(1:2)]
  }
  for (name in names(fits)) {
    res <- fits[[name]]
    expect_gte(res$ret, 1, label = name)
    expect_identical(res$p[1:2], p0[1:2], label = name)
    expect_lt(max(abs(free_gradient(res$p))), 1e-7, label = name)
    expect_equal(res$p, fits$ccs$p, tolerance = 1e-9, label = name)
  }
})

test_that("repeated fits are bit-identical", {
  for (src in jacobian_sources[c(1, 2, 4, 7)]) {
    first <- fit_source(src, "broyden", 2000)
    expect_identical(fit_source(src, "broyden", 2000), first, label = src$name)
  }
})

test_that("options: null equals the defaults, signs of the first four do not count, x null is zero", {
  m <- 1000
  p0 <- mgh_start("rosenbrock", m)
  defaults <- c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 1)
  base <- solver_fit("derccs", "rosenbrock", p0, opts = defaults)
  expect_identical(solver_fit("derccs", "rosenbrock", p0), base)
  expect_identical(solver_fit("derccs", "rosenbrock", p0, opts = defaults * c(-1, -1, -1, -1, 1, 1)), base)
  expect_identical(solver_fit("derccs", "rosenbrock", p0, opts = replace(defaults, 6, 1.9)), base)
  expect_identical(solver_fit("derccs", "rosenbrock", p0, x = numeric(m)), base)
  # Without an information vector the fit is the same and nothing is written.
  quiet <- solver_fit("derccs", "rosenbrock", p0, info = FALSE)
  expect_identical(quiet[c("ret", "p")], base[c("ret", "p")])
  expect_true(all(is.na(quiet$info)))
})

test_that("measurements x shift the fit: a linear model reaches A p = x", {
  A <- Matrix::sparseMatrix(i = c(1, 2, 2, 3, 4, 4), j = c(1, 1, 2, 2, 3, 1), x = c(2, 1, 3, -1, 4, 0.5),
                            dims = c(4, 3))
  x <- c(1, 2, 3, 4)
  res <- solver_fit("derccs", "linear", c(0, 0, 0), A = A, x = x, opts = tight)
  ls <- as.vector(qr.solve(as.matrix(A), x))
  expect_equal(res$p, ls, tolerance = 1e-10)
  expect_equal(res$info[1], sum(x^2))
  expect_equal(res$info[2], sum((x - as.vector(A %*% ls))^2), tolerance = 1e-8)
})

test_that("a given count of J^T J entries preallocates the lower triangle", {
  # Broyden's J^T J is pentadiagonal: 5 m - 6 entries, 3 m - 3 of them in
  # the lower triangle. The free part after two held unknowns has m - 2.
  m <- 300
  p0 <- mgh_start("broyden", m)
  counted <- solver_fit("derccs", "broyden", p0, JtJnnz = -1L)
  for (driver in c("derccs", "dercrs", "difccs")) {
    capture.output(exact <- solver_fit(driver, "broyden", p0, JtJnnz = 5L * m - 6L), type = "message")
    expect_equal(exact$p, counted$p, tolerance = 1e-9, label = driver)
    held <- solver_fit("derccs", "broyden", p0, nconvars = 2L, JtJnnz = 5L * (m - 2L) - 6L)
    expect_identical(held, solver_fit("derccs", "broyden", p0, nconvars = 2L), label = driver)
  }
  # Room for two entries more than the pattern needs: a warning, same fit.
  out <- solver_fit_messages("derccs", "broyden", p0, JtJnnz = 5L * m - 2L)
  expect_match(out$messages, "[899 != 897]", fixed = TRUE)
  expect_identical(out$res, counted)
  # Too little room stops the fit; discovery ignores the count.
  expect_error(solver_fit("derccs", "broyden", p0, JtJnnz = 5L * m - 10L), "[895 != 897]", fixed = TRUE)
  capture.output(found <- solver_fit("difccs", "broyden", p0, jac = FALSE, JtJnnz = 10L), type = "message")
  expect_gte(found$ret, 1L)
})
