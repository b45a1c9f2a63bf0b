# J^T J of a banded Jacobian is factorized in the natural order (stored as
# its upper triangle, which CHOLMOD reads in place, and solved in place);
# the same problem with its parameters scrambled fills L in the natural
# order and goes the fill-reducing way (the lower triangle and CHOLMOD's
# own solve). Both must reach the same fit, in every variant of the core
# that touches J^T J or the model values.

# Broyden's residuals plus a pull of every parameter towards a target, so
# that the residuals stay nonzero at the solution and the standard errors
# mean something: J is tridiagonal over 0.1 I, J^T J pentadiagonal.
pulled_broyden <- function(n) {
  target <- seq(-1.2, -0.2, length.out = n)
  list(start = stats::setNames(rep(-1, n), paste0("x", seq_len(n))),
       fn = function(x) c(broyden_residual(x), 0.1 * (x - target)),
       jac = function(x) rbind(broyden_jacobian(x), Matrix::Diagonal(n, 0.1)))
}

# The same problem in the parameters q = x[order], fitted from the same
# point; its estimates come back in the order of x.
scrambled <- function(problem, order) {
  back <- order(order)
  list(start = problem$start[order],
       fn = function(q) problem$fn(q[back]),
       jac = function(q) problem$jac(q[back])[, order, drop = FALSE],
       back = back)
}

test_that("natural-order and fill-reducing factorizations reach the same fits", {
  withr::local_seed(11)
  n <- 60L
  problem <- pulled_broyden(n)
  order <- sample(n)
  mixed <- scrambled(problem, order)
  variants <- list(
    scaled = list(),
    identity = list(control = vorsel_control(damping = "identity")),
    # the pull drives parameters 1 to 6 above -0.95, where the box holds
    # them: rows and columns of J^T J are cut for them
    bounded = list(upper = c(rep(-0.95, 6), rep(Inf, n - 6))),
    fixed = list(fixed = c(3L, 30L, 31L)),
    differences = list(jac = NULL, pattern = problem$jac(problem$start) != 0)
  )
  for (name in names(variants)) {
    v <- variants[[name]]
    natural_args <- utils::modifyList(list(par = problem$start, fn = problem$fn, jac = problem$jac), v)
    fit_natural <- without_solver_notes(do.call(vorsel, natural_args))
    mixed_v <- v
    if (!is.null(v$upper)) mixed_v$upper <- v$upper[order]
    if (!is.null(v$fixed)) mixed_v$fixed <- match(v$fixed, order)
    if (!is.null(v$pattern)) mixed_v$pattern <- v$pattern[, order]
    mixed_args <- utils::modifyList(list(par = mixed$start, fn = mixed$fn, jac = mixed$jac), mixed_v)
    if ("jac" %in% names(v)) mixed_args["jac"] <- list(NULL)
    fit_mixed <- without_solver_notes(do.call(vorsel, mixed_args))

    # rounding may end the differences' fits by another rule, at the same point
    tolerance <- if (name == "differences") 1e-7 else 1e-9
    expect_true(fit_natural$converged, label = name)
    expect_true(fit_mixed$converged, label = name)
    if (name != "differences") expect_identical(fit_mixed$iterations, fit_natural$iterations, label = name)
    expect_equal(fit_mixed$par[names(fit_natural$par)], fit_natural$par, tolerance = tolerance, label = name)
    expect_equal(fit_mixed$ss_final, fit_natural$ss_final, tolerance = tolerance, label = name)
    if (name != "bounded") {
      se_natural <- sqrt(diag(vcov(fit_natural)))
      se_mixed <- sqrt(diag(vcov(fit_mixed)))[names(se_natural)]
      expect_equal(se_mixed, se_natural, tolerance = 1e3 * tolerance, label = name)
    }
  }
})

test_that("a fit in the natural order holds the bounds it reaches and the parameters it fixes", {
  n <- 60L
  problem <- pulled_broyden(n)
  bound <- rep(Inf, n)
  bound[1:6] <- -0.95
  fit <- vorsel(problem$start, problem$fn, problem$jac, upper = bound)
  expect_true(fit$converged)
  expect_true(all(fit$par <= bound))
  expect_identical(unname(fit$par[1:6]), rep(-0.95, 6))
  # at a bound the gradient of the sum of squares points out of the box
  g <- as.vector(Matrix::crossprod(problem$jac(fit$par), problem$fn(fit$par)))
  expect_true(all(g[1:6] < 0))
  expect_lt(max(abs(g[-(1:6)])), 1e-6)

  held <- vorsel(problem$start, problem$fn, problem$jac, fixed = c(3L, 30L, 31L))
  expect_identical(held$par[c(3L, 30L, 31L)], problem$start[c(3L, 30L, 31L)])
  g <- as.vector(Matrix::crossprod(problem$jac(held$par), problem$fn(held$par)))
  expect_lt(max(abs(g[-c(3L, 30L, 31L)])), 1e-6)
})

test_that("a parameter in every residual, first in the natural order, leaves the fit to the fill-reducing order", {
  # J = [1 | I] over (1, 0, ..., 0): in the natural order L is dense,
  # about 2.5e9 entries, more than CHOLMOD's int indices hold; AMD orders
  # the shared parameter last and L keeps 2 entries a column.
  n <- 70000L
  target <- sin(seq_len(n))
  fn <- function(p) c(p[-1] + p[1] - target, p[1])
  jac <- function(p) rbind(cbind(1, Matrix::Diagonal(n)), Matrix::sparseMatrix(1, 1, x = 1, dims = c(1, n + 1)))
  fit <- vorsel(numeric(n + 1L), fn, jac)
  expect_true(fit$converged)
  expect_lt(fit$ss_final, 1e-12 * fit$ss_start)
  expect_equal(unname(fit$par[-1]), target, tolerance = 1e-8)
})
