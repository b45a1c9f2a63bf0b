# Steps by conjugate gradients (solver = "pcg") against the Cholesky
# factorization: the same estimates, standard errors from the kept matrix,
# and the solver number refused by the fit's options in C. The iterations
# run on the assembled J^T J ("normal") or through products with J and J^T
# ("jacobian"), each step solved in full or stopped early by the forcing
# test; fits with bounds assemble whatever the setting.

# A dense row: J^T J is dense where J has two entries per column.
penalty_problem <- function(m = 60) {
  list(start = as.double(seq_len(m)),
       fn = function(x) c(sqrt(1e-5) * (x - 1), sum(x^2) - 0.25),
       jac = function(x) rbind(Matrix::Diagonal(m, sqrt(1e-5)), Matrix::Matrix(2 * x, nrow = 1, sparse = TRUE)))
}

pcg_cases <- function() {
  set.seed(25)
  puromycin <- puromycin_problem()
  poisson <- poisson_problem()
  penalty <- penalty_problem()
  weights <- stats::runif(2 * 144, 0.5, 2)
  list(
    puromycin = function(control) {
      vorsel(rate ~ Vm * conc / (K + conc), data = subset(datasets::Puromycin, state == "treated"),
             start = puromycin$start, control = control)
    },
    puromycin_jac = function(control) {
      # a dense Jacobian of two columns: the note on its conversion is not news here
      without_solver_notes(vorsel(puromycin$start, puromycin$fn, puromycin$jac, obs = puromycin$rate,
                                  conc = puromycin$conc, control = control))
    },
    broyden = function(control) {
      vorsel(rep(-1, 500), broyden_residual, broyden_jacobian, control = control)
    },
    poisson = function(control) {
      vorsel(poisson$start, poisson$fn, poisson$jac, control = control)
    },
    poisson_weighted = function(control) {
      vorsel(poisson$start, poisson$fn, poisson$jac, weights = weights, control = control)
    },
    poisson_bounded = function(control) {
      vorsel(poisson$start, poisson$fn, poisson$jac, lower = -0.5, upper = 0.5, control = control)
    },
    poisson_fixed = function(control) {
      vorsel(poisson$start, poisson$fn, poisson$jac, fixed = c(1, 50, 144), control = control)
    },
    dense_row = function(control) {
      control$maxiter <- 1000L
      vorsel(penalty$start, penalty$fn, penalty$jac, control = control)
    })
}

# The dense row's minimum is flat (curvature 2e-5 against a start far
# away): the gradient rule stops the Cholesky fit itself 2.8e-6 away from
# the exact estimates, so that agreement beyond 1e-5 is chance.
estimate_tolerance <- function(name) if (name == "dense_row") 1e-5 else 1e-6

pcg_controls <- list(
  normal = vorsel_control(solver = "pcg", pcg = "normal", pcg_forcing = 0),
  normal_forcing = vorsel_control(solver = "pcg", pcg = "normal"),
  jacobian = vorsel_control(solver = "pcg", pcg = "jacobian", pcg_forcing = 0),
  jacobian_forcing = vorsel_control(solver = "pcg", pcg = "jacobian"),
  auto = vorsel_control(solver = "pcg"))

test_that("fits with solver = \"pcg\" reach the estimates and standard errors of the Cholesky fits", {
  cases <- pcg_cases()
  for (name in names(cases)) {
    cholesky <- cases[[name]](vorsel_control())
    expect_true(cholesky$converged, label = name)
    se_cholesky <- if (cholesky$df.residual > 0) summary(cholesky)$coefficients[, "Std. Error"]
    for (setting in names(pcg_controls)) {
      label <- paste(name, setting)
      pcg <- cases[[name]](pcg_controls[[setting]])
      expect_true(pcg$converged, label = label)
      scale <- max(abs(coef(cholesky)))
      expect_lt(max(abs(coef(pcg) - coef(cholesky))) / scale, estimate_tolerance(name), label = label)
      expect_equal(pcg$ss_final, cholesky$ss_final, tolerance = 1e-6, label = label)
      if (!is.null(se_cholesky)) {
        se_pcg <- summary(pcg)$coefficients[, "Std. Error"]
        # estimates on a bound have none
        expect_identical(is.finite(se_pcg), is.finite(se_cholesky), label = label)
        expect_gt(sum(is.finite(se_pcg)), length(se_pcg) / 2, label = label)
        expect_equal(se_pcg, se_cholesky, tolerance = 1e-6, label = label)
      }
    }
  }
})

test_that("steps through J form no J^T J when the fit asks for them or J^T J is much denser than J", {
  set.seed(25)
  poisson <- poisson_problem()
  penalty <- penalty_problem()
  # the notes of a fit by the settings list of vorsel()'s solver call
  notes_of <- function(problem, operator, lower = NULL) {
    settings <- list(solver = vorsel:::solver_code[["solver_pcg"]],
                     pcg_operator = vorsel:::solver_code[[paste0("pcg_", operator)]], lower = lower)
    observations <- numeric(length(problem$fn(problem$start)))
    entries <- length(problem$jac(problem$start)@x)
    raw <- .Call(vorsel:::C_vorsel_fit, problem$fn, problem$jac, problem$start, observations, 0L, entries, -1L, 500L,
                 settings[!vapply(settings, is.null, TRUE)], 0L, environment())
    expect_identical(raw[[6]], vorsel:::solver_code[["status_converged"]], label = operator)
    bitwAnd(raw[[4]], vorsel:::solver_code[["note_jacobian_steps"]]) != 0L
  }
  broyden <- list(start = rep(-1, 200), fn = broyden_residual, jac = broyden_jacobian)
  expect_true(notes_of(penalty, "jacobian"))
  expect_true(notes_of(penalty, "auto"))
  expect_false(notes_of(penalty, "normal"))
  # three entries a row: assembling J^T J costs no more than a product with J
  expect_false(notes_of(broyden, "auto"))
  expect_true(notes_of(broyden, "jacobian"))
  # a box holds unknowns by cutting J^T J, which is then assembled
  expect_false(notes_of(penalty, "jacobian", lower = rep(-Inf, 60)))
})

test_that("steps through J reach the dense row's minimum at 70,000 unknowns, where J^T J has 2.4e9 entries", {
  m <- 70000
  penalty <- penalty_problem(m)
  fit <- vorsel(rep(1, m) / sqrt(m), penalty$fn, penalty$jac, control = vorsel_control(solver = "pcg"))
  expect_true(fit$converged)
  # the minimum lies along (1, ..., 1): 2e-5 (c - 1) + 4 c (m c^2 - 1/4) = 0
  c_min <- uniroot(function(c) 2e-5 * (c - 1) + 4 * c * (m * c^2 - 0.25), c(1e-6, 1), tol = 1e-14)$root
  expect_lt(max(abs(coef(fit) / c_min - 1)), 1e-6)
})

test_that("a few standard errors of a pcg fit come from the iterations on its kept matrix", {
  set.seed(25)
  poisson <- poisson_problem()
  exact <- NULL
  for (operator in c("normal", "jacobian")) {
    fit <- vorsel(poisson$start, poisson$fn, poisson$jac, control = vorsel_control(solver = "pcg", pcg = operator))
    chosen <- c(3L, 77L)
    kept <- vorsel:::kept_factor_inverse_diagonal(fit, chosen)
    expect_false(is.null(kept), label = operator)
    if (is.null(exact)) exact <- diag(solve(as.matrix(Matrix::crossprod(fit$jacobian))))[chosen]
    expect_equal(kept, exact, tolerance = 1e-8, label = operator)
    # the kept matrix itself: one solve against the damped J^T J of the last step
    unit <- matrix(0, 144, 1)
    unit[chosen[1]] <- 1
    direct <- .Call(vorsel:::C_vorsel_kept_factor_solve, fit$factor, unit)
    expect_equal(direct[chosen[1]], exact[1], tolerance = 1e-3, label = operator)
  }
  # a column the iterations cannot solve is NaN, and the variances then
  # come from elsewhere
  unsolvable <- cbind(c(Inf, rep(0, 143)), 1)
  X <- .Call(vorsel:::C_vorsel_kept_factor_solve, fit$factor, unsolvable)
  expect_true(all(is.nan(X[, 1])))
  expect_true(all(is.finite(X[, 2])))
  expect_null(vorsel:::kept_factor_quadratic(fit, unsolvable))
})

test_that("vorsel_control() checks the solver's name and the settings of pcg", {
  expect_identical(vorsel_control()$solver, "auto")
  expect_identical(vorsel_control(solver = "pcg")$solver, "pcg")
  expect_error(vorsel_control(solver = "lu"), "`solver` must be one of \"auto\", \"cholesky\", \"pcg\", \"schur\"",
               fixed = TRUE)
  expect_identical(vorsel_control()$pcg, "auto")
  expect_identical(vorsel_control(pcg = "jacobian")$pcg, "jacobian")
  expect_error(vorsel_control(pcg = "dense"), "`pcg` must be one of \"auto\", \"jacobian\", \"normal\", \"schur\"",
               fixed = TRUE)
  for (forcing in list(-0.1, 1, NA_real_, c(0.1, 0.2), "0.1")) {
    expect_error(vorsel_control(pcg_forcing = forcing), "`pcg_forcing` must be a single number >= 0 and < 1",
                 fixed = TRUE, label = format(forcing))
  }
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
  fit_pcg <- function(...) {
    raw <- .Call(vorsel:::C_vorsel_fit, function(q) q * c(1, 2), identity_jacobian, c(1, 1), c(2, 4), 0L, 2L,
                 -1L, 20L, list(solver = 2, ...), 0L, environment())
    list(par = raw[[1]], status = raw[[6]], message = raw[[7]])
  }
  for (operator in 0:3) {
    for (forcing in c(0, 0.5)) {
      raw <- fit_pcg(pcg_operator = operator, pcg_forcing = forcing)
      expect_identical(raw$status, vorsel:::solver_code[["status_converged"]], label = operator)
      expect_equal(raw$par, c(2, 2), tolerance = 1e-8, label = operator)
    }
  }
  refused <- list(list(pcg_operator = 4, message = "unknown pcg_operator 4"),
                  list(pcg_operator = -1, message = "unknown pcg_operator -1"),
                  list(pcg_forcing = 1, message = "pcg_forcing must be >= 0 and < 1"),
                  list(pcg_forcing = -0.5, message = "pcg_forcing must be >= 0 and < 1"),
                  list(pcg_forcing = NaN, message = "pcg_forcing must be >= 0 and < 1"))
  for (case in refused) {
    raw <- do.call(fit_pcg, case[names(case) != "message"])
    expect_identical(raw$status, vorsel:::solver_code[["status_refused"]], label = case$message)
    expect_identical(raw$message, case$message, label = case$message)
  }
})
