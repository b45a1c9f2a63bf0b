# vorsel() on classic nonlinear regressions: estimates and standard errors
# against nls(), minpack.lm and certified values, for every Jacobian source.

# The three ways vorsel() gets a Jacobian; central differences for the
# finite-difference ones keep the standard errors comparable.
fit_three_ways <- function(problem, data_arg) {
  central <- vorsel_control(delta = -1e-6)
  pattern <- matrix(1, length(problem[[data_arg]]), length(problem$start))
  args <- list(par = problem$start, fn = problem$fn, obs = problem[[if (data_arg == "conc") "rate" else "y"]])
  args[[data_arg]] <- problem[[data_arg]]
  without_solver_notes(list(
    analytic = suppressMessages(do.call(vorsel, c(args, list(jac = problem$jac)))),
    pattern = do.call(vorsel, c(args, list(pattern = pattern, control = central))),
    discovered = do.call(vorsel, c(args, list(control = central)))))
}

test_that("Puromycin: estimates and standard errors match nls() and nlsLM()", {
  skip_if_not_installed("minpack.lm")
  pur <- puromycin_problem()
  d <- data.frame(conc = pur$conc, rate = pur$rate)
  reference <- list(
    nls = summary(nls(rate ~ Vm * conc / (K + conc), d, start = pur$start, control = nls.control(tol = 1e-8))),
    nlsLM = summary(minpack.lm::nlsLM(rate ~ Vm * conc / (K + conc), d, start = pur$start,
                                      control = minpack.lm::nls.lm.control(ftol = 1e-14, ptol = 1e-14))))
  fits <- fit_three_ways(pur, "conc")
  for (way in names(fits)) {
    fit <- fits[[way]]
    expect_true(fit$converged, label = way)
    got <- coef(summary(fit))
    for (ref in names(reference)) {
      want <- coef(reference[[ref]])
      expect_equal(got[, "Estimate"], want[, "Estimate"], tolerance = 1e-7, label = paste(way, ref))
      expect_equal(got[, "Std. Error"], want[, "Std. Error"], tolerance = 1e-6, label = paste(way, ref))
      expect_equal(got[, "Pr(>|t|)"], want[, "Pr(>|t|)"], tolerance = 1e-4, label = paste(way, ref))
      expect_equal(sigma(fit), reference[[ref]]$sigma, tolerance = 1e-8, label = paste(way, ref))
    }
  }
})

test_that("Misra1a: certified estimates and standard errors, and those of nls() and nlsLM()", {
  skip_if_not_installed("minpack.lm")
  mis <- misra1a_problem()
  d <- data.frame(x = mis$x, y = mis$y)
  fits <- fit_three_ways(mis, "x")
  nls_fit <- nls(y ~ b1 * (1 - exp(-b2 * x)), d, start = mis$start)
  lm_fit <- minpack.lm::nlsLM(y ~ b1 * (1 - exp(-b2 * x)), d, start = mis$start,
                              control = minpack.lm::nls.lm.control(ftol = 1e-14, ptol = 1e-14))
  for (way in names(fits)) {
    got <- coef(summary(fits[[way]]))
    expect_equal(got[, "Estimate"], mis$certified, tolerance = 1e-8, label = way)
    expect_equal(got[, "Std. Error"], mis$certified_se, tolerance = 1e-6, label = way)
    # nls() stops on its own, looser criterion: 1.5e-7 from the certified values
    expect_equal(got[, "Estimate"], coef(nls_fit), tolerance = 1e-6, label = way)
    expect_equal(got[, "Estimate"], coef(lm_fit), tolerance = 1e-7, label = way)
    expect_equal(vcov(fits[[way]]), vcov(nls_fit), tolerance = 1e-5, label = way)
  }
})

test_that("a fit to zero solves a square system: Rosenbrock's residuals", {
  # obs = NULL fits fn(par) to zero; the unique zero is (1, 1).
  fn <- function(p) c(10 * (p[2] - p[1]^2), 1 - p[1])
  jac <- function(p) Matrix::sparseMatrix(i = c(1, 2, 1), j = c(1, 1, 2), x = c(-20 * p[1], -1, 10))
  fit <- vorsel(c(-1.2, 1), fn, jac, control = vorsel_control(eps3 = 0))
  expect_equal(unname(coef(fit)), c(1, 1), tolerance = 1e-8)
  expect_true(fit$converged)
  expect_lt(fit$ss_final, 1e-12)
  expect_equal(fit$ss_start, sum(fn(c(-1.2, 1))^2))
  expect_equal(residuals(fit), -fitted(fit))
  # a square system leaves no degrees of freedom for sigma
  expect_identical(df.residual(fit), 0L)
  expect_true(all(is.nan(coef(summary(fit))[, c("Std. Error", "Pr(>|t|)")])))
})

test_that("a fit whose Jacobian is one dense block, or holds one, finds the least-squares solution", {
  # tanh(X p) against noisy data, and the same with sparse columns around
  # the dense ones: the dense columns' part of J^T J comes from the BLAS.
  set.seed(21)
  n <- 120
  dense <- matrix(rnorm(n * 24), n, 24) / 5
  sparse <- as.matrix(Matrix::rsparsematrix(n, 6, 0.1))
  designs <- list(all_dense = dense, dense_within_sparse = cbind(sparse[, 1:3], dense, sparse[, 4:6]))
  for (kind in names(designs)) {
    X <- designs[[kind]]
    obs <- tanh(drop(X %*% rnorm(ncol(X)))) + rnorm(n, sd = 0.01)
    model <- function(p) tanh(drop(X %*% p))
    jacobian <- function(p) as((1 - tanh(drop(X %*% p))^2) * Matrix::Matrix(X, sparse = TRUE), "dgCMatrix")
    fit <- vorsel(numeric(ncol(X)), model, jacobian, obs = obs,
                  control = vorsel_control(eps1 = 1e-12, eps2 = 1e-12, eps3 = 1e-14))
    expect_true(fit$converged, label = kind)
    # At the minimum the gradient J^T r vanishes, and the linearised step
    # from there is nil.
    J <- as.matrix(jacobian(coef(fit)))
    expect_lt(max(abs(crossprod(J, residuals(fit)))), 1e-9 * max(abs(crossprod(J, obs))), label = kind)
    expect_equal(unname(coef(fit)), unname(coef(fit) + qr.solve(J, residuals(fit))), tolerance = 1e-8,
                 label = kind)
  }
})
