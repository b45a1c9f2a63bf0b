# Steps by conjugate gradients (solver = "pcg") against the Cholesky
# factorization: the same estimates, standard errors from the kept matrix,
# and the solver number refused by the fit's options in C.

pcg_cases <- function() {
  set.seed(25)
  puromycin <- puromycin_problem()
  poisson <- poisson_problem()
  list(
    puromycin = function(solver) {
      vorsel(rate ~ Vm * conc / (K + conc), data = subset(datasets::Puromycin, state == "treated"),
             start = puromycin$start, control = vorsel_control(solver = solver))
    },
    puromycin_jac = function(solver) {
      # a dense Jacobian of two columns: the note on its conversion is not news here
      without_solver_notes(vorsel(puromycin$start, puromycin$fn, puromycin$jac, obs = puromycin$rate,
                                  conc = puromycin$conc, control = vorsel_control(solver = solver)))
    },
    broyden = function(solver) {
      vorsel(rep(-1, 500), broyden_residual, broyden_jacobian, control = vorsel_control(solver = solver))
    },
    poisson = function(solver) {
      vorsel(poisson$start, poisson$fn, poisson$jac, control = vorsel_control(solver = solver))
    },
    poisson_bounded = function(solver) {
      vorsel(poisson$start, poisson$fn, poisson$jac, lower = -0.5, upper = 0.5,
             control = vorsel_control(solver = solver))
    },
    poisson_fixed = function(solver) {
      vorsel(poisson$start, poisson$fn, poisson$jac, fixed = c(1, 50, 144),
             control = vorsel_control(solver = solver))
    })
}

test_that("fits with solver = \"pcg\" reach the estimates and standard errors of the Cholesky fits", {
  for (name in names(pcg_cases())) {
    fit <- pcg_cases()[[name]]
    cholesky <- fit("cholesky")
    pcg <- fit("pcg")
    expect_true(cholesky$converged, label = name)
    expect_true(pcg$converged, label = name)
    scale <- max(abs(coef(cholesky)))
    expect_lt(max(abs(coef(pcg) - coef(cholesky))) / scale, 1e-6, label = name)
    expect_equal(pcg$ss_final, cholesky$ss_final, tolerance = 1e-6, label = name)
    if (cholesky$df.residual > 0) {
      se_cholesky <- summary(cholesky)$coefficients[, "Std. Error"]
      se_pcg <- summary(pcg)$coefficients[, "Std. Error"]
      # estimates on a bound have none
      expect_identical(is.finite(se_pcg), is.finite(se_cholesky), label = name)
      expect_gt(sum(is.finite(se_pcg)), length(se_pcg) / 2, label = name)
      expect_equal(se_pcg, se_cholesky, tolerance = 1e-6, label = name)
    }
  }
})

test_that("a few standard errors of a pcg fit come from the iterations on its kept matrix", {
  set.seed(25)
  poisson <- poisson_problem()
  fit <- vorsel(poisson$start, poisson$fn, poisson$jac, control = vorsel_control(solver = "pcg"))
  chosen <- c(3L, 77L)
  kept <- vorsel:::kept_factor_inverse_diagonal(fit, chosen)
  expect_false(is.null(kept))
  exact <- diag(solve(as.matrix(Matrix::crossprod(fit$jacobian))))[chosen]
  expect_equal(kept, exact, tolerance = 1e-8)
  # a column the iterations cannot solve is NaN, and the variances then
  # come from elsewhere
  unsolvable <- cbind(c(Inf, rep(0, 143)), 1)
  X <- .Call(vorsel:::C_vorsel_kept_factor_solve, fit$factor, unsolvable)
  expect_true(all(is.nan(X[, 1])))
  expect_true(all(is.finite(X[, 2])))
  expect_null(vorsel:::kept_factor_quadratic(fit, unsolvable))
})

test_that("vorsel_control() checks the solver's name", {
  expect_identical(vorsel_control()$solver, "auto")
  expect_identical(vorsel_control(solver = "pcg")$solver, "pcg")
  expect_error(vorsel_control(solver = "lu"), "`solver` must be one of \"auto\", \"cholesky\", \"pcg\", \"schur\"",
               fixed = TRUE)
})

test_that("the fit's settings list takes a solver number, refusing one that names no solver", {
  identity_jacobian <- function(q) Matrix::sparseMatrix(1:2, 1:2, x = c(1, 2))
  fit_solver <- function(solver) {
    raw <- .Call(vorsel:::C_vorsel_fit, function(q) q * c(1, 2), identity_jacobian, c(1, 1), c(2, 4), 0L, 2L,
                 -1L, 20L, list(solver = solver), 0L, environment())
    list(par = raw[[1]], status = raw[[6]], message = raw[[7]])
  }
  for (solver in c(1, 2, 3, 4)) {
    raw <- fit_solver(solver)
    expect_identical(raw$status, vorsel:::solver_code[["status_converged"]], label = solver)
    expect_equal(raw$par, c(2, 2), tolerance = 1e-8, label = solver)
  }
  for (solver in c(0, 5, -2)) {
    raw <- fit_solver(solver)
    expect_identical(raw$status, vorsel:::solver_code[["status_refused"]], label = solver)
    expect_identical(raw$message, sprintf("unknown linear solver %d", solver), label = solver)
  }
  for (solver in list(1.5, 3e9, NA_real_, "pcg")) {
    expect_error(fit_solver(solver), "settings$solver is", fixed = TRUE, label = format(solver))
  }
})
