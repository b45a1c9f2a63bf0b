# The S3 methods of a fit, the covariance in its dense and sparse forms,
# and fits whose covariance cannot be had.

puromycin_fit <- function(...) {
  pur <- puromycin_problem()
  suppressMessages(vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc, ...))
}

test_that("the accessors agree with each other and with the fit's data", {
  pur <- puromycin_problem()
  fit <- puromycin_fit()
  expect_s3_class(fit, "vorsel")
  expect_identical(coef(fit), fit$par)
  expect_identical(names(coef(fit)), c("Vm", "K"))
  expect_equal(fitted(fit) + residuals(fit), pur$rate)
  expect_equal(fitted(fit), pur$fn(coef(fit), pur$conc))
  expect_equal(deviance(fit), sum(residuals(fit)^2), tolerance = 1e-12)
  expect_identical(nobs(fit), 12L)
  expect_identical(df.residual(fit), 10L)
  expect_equal(sigma(fit), sqrt(deviance(fit) / 10))
  expect_equal(fit$gradient, max(abs(crossprod(as.matrix(fit$jacobian), residuals(fit)))))
  expect_lt(fit$gradient, 1e-3)
  expect_identical(fit$info[["iterations"]], as.double(fit$iterations))
  expect_identical(unname(fit$counts), unname(fit$info[c("fn_evaluations", "jac_evaluations", "solves")]))
  expect_identical(fit$call[[1]], quote(vorsel))
})

test_that("vcov(), its sparse form, summary() and confint() tell the same story", {
  fit <- puromycin_fit()
  J <- as.matrix(fit$jacobian)
  expected <- sigma(fit)^2 * solve(crossprod(J))
  expect_equal(vcov(fit), expected, tolerance = 1e-10)
  sparse <- vcov(fit, dense = FALSE)
  expect_s4_class(sparse, "dsCMatrix")
  expect_equal(as.matrix(sparse), expected, tolerance = 1e-10)
  s <- summary(fit)
  expect_s3_class(s, "summary.vorsel")
  expect_equal(coef(s)[, "Std. Error"], sqrt(diag(expected)), tolerance = 1e-10)
  expect_equal(coef(s)[, "t value"], coef(fit) / sqrt(diag(expected)), tolerance = 1e-10)
  ci <- confint(fit, "K", level = 0.9)
  expect_equal(as.vector(ci), coef(fit)[["K"]] + c(-1, 1) * qt(0.95, 10) * sqrt(expected[2, 2]))
  expect_identical(dimnames(ci), list("K", c("5 %", "95 %")))
  expect_identical(rownames(confint(fit, 2)), "K")
  expect_error(confint(fit, "Km"), "`parm` names no free parameter: Km", fixed = TRUE)
  expect_error(confint(fit, level = 2), "`level` must be a single number between 0 and 1", fixed = TRUE)
  expect_error(vcov(fit, dense = NA), "`dense` must be TRUE, FALSE or NULL", fixed = TRUE)
})

test_that("print methods show the estimates, the sum of squares and the stopping rule", {
  fit <- puromycin_fit()
  out <- capture.output(print(fit))
  expect_match(out[1], "vorsel fit: 2 parameters (2 free), 12 observations", fixed = TRUE)
  expect_true(any(grepl("Sum of squares: 1195.449 (start ", out, fixed = TRUE)))
  expect_match(out[length(out)], "^Converged after [0-9]+ iterations: ")
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^Vm +2\\.127e\\+02 +6\\.947e\\+00 +30\\.61", out)))
  expect_true(any(grepl("Residual standard error: 10.93 on 10 degrees of freedom", out, fixed = TRUE)))
  out <- capture.output(print(vorsel(rep(-1, 100), broyden_residual, broyden_jacobian), max_print = 3))
  expect_true(any(grepl("Estimates (first 3 of 100):", out, fixed = TRUE)))
})

test_that("large fits give a sparse covariance unless a dense one is asked for", {
  fit <- vorsel(rep(-1, 2500), broyden_residual, broyden_jacobian, obs = rep(0.01, 2500))
  covariance <- vcov(fit)
  expect_s4_class(covariance, "dsCMatrix")
  J <- fit$jacobian
  # The tridiagonal J^T J is pentadiagonal: its Cholesky factor is banded,
  # so the selection holds the band of width 2 of the covariance.
  unit <- Matrix::sparseMatrix(i = 1240:1260, j = 1:21, x = 1, dims = c(2500, 21))
  columns <- as.matrix(Matrix::solve(Matrix::crossprod(J), unit)) * sigma(fit)^2
  expect_equal(as.vector(Matrix::diag(covariance)[1240:1260]), diag(columns[1240:1260, ]), tolerance = 1e-9)
  expect_equal(covariance[1250, 1251], columns[1250, 11], tolerance = 1e-9)
  expect_equal(coef(summary(fit))[1240:1260, "Std. Error"], sqrt(diag(columns[1240:1260, ])), tolerance = 1e-9,
               ignore_attr = TRUE)
  expect_true(is.matrix(vcov(fit, dense = TRUE)))
})

test_that("confint() of a few parameters, solved with the factor, agrees with the full diagonal", {
  # Broyden's equations and a pull of each unknown towards 0.5, against
  # noisy data: 5000 residuals, so that the intervals are finite
  set.seed(13)
  fn <- function(p) c(broyden_residual(p), 0.3 * (p - 0.5))
  jac <- function(p) rbind(broyden_jacobian(p), Matrix::Diagonal(length(p), 0.3))
  fit <- vorsel(rep(-1, 2500), fn, jac, obs = rnorm(5000, sd = 0.01))
  all_intervals <- confint(fit, level = 0.8)
  expect_true(all(is.finite(all_intervals)))
  limit <- vorsel:::solved_variances_limit
  # single, unordered, repeated, at and just past the number solved one by one
  choices <- list(1L, 2500L, c(1800L, 3L, 1250L), c(7L, 7L), seq_len(limit), seq_len(limit + 1L) + 100L)
  for (parm in choices) {
    expect_equal(confint(fit, parm, level = 0.8), all_intervals[parm, , drop = FALSE], tolerance = 1e-9,
                 label = sprintf("confint(fit, c(%s))", paste(utils::head(parm, 4), collapse = ", ")))
  }
  # against a direct solve of J^T J for the chosen columns
  parm <- c(2500L, 1L, 900L)
  unit <- Matrix::sparseMatrix(i = parm, j = seq_along(parm), x = 1, dims = c(2500, 3))
  exact <- sigma(fit)^2 * Matrix::colSums(unit * Matrix::solve(Matrix::crossprod(fit$jacobian), unit))
  half <- qt(0.9, df.residual(fit)) * sqrt(exact)
  expect_equal(unname(confint(fit, parm, level = 0.8)), cbind(coef(fit)[parm] - half, coef(fit)[parm] + half),
               tolerance = 1e-9)
})

test_that("confint() from the fit's kept factorization agrees with a new factorization of J^T J", {
  set.seed(13)
  fn <- function(p) c(broyden_residual(p), 0.3 * (p - 0.5))
  jac <- function(p) rbind(broyden_jacobian(p), Matrix::Diagonal(length(p), 0.3))
  obs <- rnorm(1000, sd = 0.01)
  # converged (little damping left), stopped early (damping still large),
  # and a small dense problem
  fits <- list(
    converged = vorsel(rep(-1, 500), fn, jac, obs = obs),
    stopped_early = suppressWarnings(vorsel(rep(-1, 500), fn, jac, obs = obs,
                                            control = vorsel_control(maxiter = 2, tau = 1e3))),
    puromycin = puromycin_fit())
  for (name in names(fits)) {
    fit <- fits[[name]]
    parm <- unique(c(1L, length(coef(fit)), 2L))
    # a saved and reloaded fit has lost the factorization and factorizes
    reloaded <- unserialize(serialize(fit, NULL))
    expect_null(vorsel:::kept_factor_inverse_diagonal(reloaded, parm), label = name)
    expect_equal(confint(fit, parm), confint(reloaded, parm), tolerance = 1e-8, label = name)
  }
  # the converged fits take their variances from the kept factorization
  for (name in c("converged", "puromycin")) {
    expect_false(is.null(vorsel:::kept_factor_inverse_diagonal(fits[[name]], 1L)), label = name)
  }
})

test_that("the kept factorization is refused where it cannot serve and checked where it can", {
  solve_kept <- function(handle, B) .Call(vorsel:::C_vorsel_kept_factor_solve, handle, B)
  fit <- puromycin_fit()
  # the inverse of a positive definite matrix: symmetric, positive eigenvalues
  inverse <- solve_kept(fit$factor, diag(2))
  expect_equal(inverse, t(inverse), tolerance = 1e-12)
  expect_true(all(eigen(inverse, symmetric = TRUE)$values > 0))
  expect_error(solve_kept(fit$factor, diag(3)), "B must be a double matrix with 2 rows", fixed = TRUE)
  expect_null(solve_kept(NULL, diag(2)))
  # a bounded fit hands no factorization over
  bounded <- puromycin_fit(lower = c(0, 0.08))
  expect_null(solve_kept(bounded$factor, diag(2)))
  expect_equal(confint(bounded, 1:2), confint(unserialize(serialize(bounded, NULL)), 1:2))
})

test_that("the diagonal read from a supernodal factor is that of the factor as a sparse matrix", {
  set.seed(12)
  spd <- list(
    banded = Matrix::bandSparse(300, 300, 0:-2, list(rep(6, 300), rep(-1, 299), rep(0.5, 298)), symmetric = TRUE),
    random = Matrix::crossprod(Matrix::rsparsematrix(400, 200, 0.03)) + Matrix::Diagonal(200),
    dense_corner = Matrix::crossprod(cbind(Matrix::Matrix(rnorm(3000), 500, 6), Matrix::Diagonal(500)[, 1:150])),
    one = Matrix::Matrix(4, 1, 1, sparse = TRUE))
  for (kind in names(spd)) {
    A <- as(as(spd[[kind]], "CsparseMatrix"), "symmetricMatrix")
    factor <- Matrix::Cholesky(A, perm = TRUE, LDL = FALSE, super = TRUE)
    L <- as(factor, "CsparseMatrix")
    expect_equal(vorsel:::supernodal_diagonal(factor), Matrix::diag(L), tolerance = 1e-14, label = kind)
  }
})

test_that("a singular J^T J gives NA standard errors with a warning", {
  # a and b enter only through their sum: the data cannot tell them apart
  fn <- function(p, x) (p[["a"]] + p[["b"]]) * x
  fit <- without_solver_notes(vorsel(c(a = 1, b = 1), fn, obs = c(1, 2, 3.2), x = 1:3, pattern = matrix(1, 3, 2)))
  expect_equal(sum(coef(fit)), sum(1:3 * c(1, 2, 3.2)) / 14, tolerance = 1e-6)
  expect_warning(s <- summary(fit), "J^T J is singular at the solution", fixed = TRUE)
  expect_true(all(is.na(coef(s)[, "Std. Error"])))
  expect_warning(v <- vcov(fit), "J^T J is singular", fixed = TRUE)
  expect_true(all(is.na(v)))
  expect_warning(v <- vcov(fit, dense = FALSE), "J^T J is singular", fixed = TRUE)
  expect_true(all(is.na(Matrix::diag(v))))
  expect_warning(expect_true(all(is.na(confint(fit)))), "J^T J is singular", fixed = TRUE)
  expect_warning(ci <- confint(fit, "b"), "J^T J is singular", fixed = TRUE)
  expect_identical(dim(ci), c(1L, 2L))
  expect_true(all(is.na(ci)))
})

test_that("a fit stopped by the iteration limit reports it and is summarised with a warning", {
  expect_warning(fit <- puromycin_fit(control = vorsel_control(maxiter = 2)),
                 "vorsel() did not converge: the iteration limit (maxiter) was reached", fixed = TRUE)
  expect_false(fit$converged)
  expect_identical(fit$reason, 3L)
  expect_identical(fit$iterations, 2L)
  expect_identical(fit$message, "the iteration limit (maxiter) was reached")
  out <- capture.output(print(fit))
  expect_match(out[length(out)], "^Did not converge after 2 iterations")
  expect_warning(s <- summary(fit), "the fit did not converge (the iteration limit (maxiter) was reached)",
                 fixed = TRUE)
  expect_true(all(is.finite(coef(s)[, "Std. Error"])))
})

test_that("trace prints the sum of squares as the fit improves it", {
  out <- capture.output(fit <- puromycin_fit(control = vorsel_control(trace = TRUE)))
  expect_match(out[1], "vorsel: 2 free parameters, 12 observations, sum of squares 7964.185", fixed = TRUE)
  steps <- as.numeric(sub(".*sum of squares ([^ ]+) after.*", "\\1", grep("after [0-9]+ model", out, value = TRUE)))
  expect_gt(length(steps), 2)
  expect_true(all(diff(steps) <= 0))
  expect_lt(steps[length(steps)], steps[1])
  expect_match(out[length(out)], paste0("vorsel: ", fit$message, " after ", fit$iterations, " iterations"),
               fixed = TRUE)
  expect_silent(puromycin_fit())
})

test_that("the entries of the inverse match solve() and need the factor's fill", {
  # L with rows 2 and 3 below the diagonal of column 1: column 2 must hold
  # row 3 as well, or (L L^T)^-1 cannot be had on the pattern.
  L <- Matrix::sparseMatrix(i = c(1, 2, 3, 2, 3, 3), j = c(1, 1, 1, 2, 2, 3), x = c(2, 0.5, 0.3, 1.5, 0.2, 1.1),
                            dims = c(3, 3))
  inverse <- .Call(vorsel:::C_vorsel_selected_inverse, L@p, L@i, L@x)
  expect_equal(inverse, solve(tcrossprod(as.matrix(L)))[lower.tri(diag(3), diag = TRUE)], tolerance = 1e-12)
  without_fill <- Matrix::sparseMatrix(i = c(1, 2, 3, 2, 3), j = c(1, 1, 1, 2, 3), x = c(2, 0.5, 0.3, 1.5, 1.1))
  expect_error(.Call(vorsel:::C_vorsel_selected_inverse, without_fill@p, without_fill@i, without_fill@x),
               "the factor lacks the fill of column 1", fixed = TRUE)
  upper <- Matrix::t(L)
  expect_error(.Call(vorsel:::C_vorsel_selected_inverse, upper@p, upper@i, upper@x),
               "column 2 does not start with a positive diagonal entry", fixed = TRUE)
  # columns 1 and 2 share rows 3 and 4, but column 3 lacks row 4
  shared_without_fill <- Matrix::sparseMatrix(i = c(1, 2, 3, 4, 2, 3, 4, 3, 4), j = c(1, 1, 1, 1, 2, 2, 2, 3, 4),
                                              x = c(3, 0.1, 0.2, 0.3, 3, 0.1, 0.2, 3, 3))
  expect_error(.Call(vorsel:::C_vorsel_selected_inverse, shared_without_fill@p, shared_without_fill@i,
                     shared_without_fill@x),
               "the factor lacks the fill of column 2", fixed = TRUE)
})

test_that("the entries of the inverse match solve() on factors of every structure", {
  set.seed(11)
  # Factors with long runs of columns sharing their rows (banded, the
  # supernodal form with its stored zeros), with none (diagonal blocks) and
  # in between.
  spd <- list(
    banded = function(m) Matrix::bandSparse(m, m, 0:-3, list(rep(8, m), rep(-1, m - 1), rep(0.5, m - 2),
                                                             rep(0.25, m - 3)), symmetric = TRUE),
    random = function(m) Matrix::crossprod(Matrix::rsparsematrix(2 * m, m, 0.04)) + Matrix::Diagonal(m),
    denser = function(m) Matrix::crossprod(Matrix::rsparsematrix(m, m, 0.2)) + Matrix::Diagonal(m),
    blocks = function(m) Matrix::bdiag(lapply(seq_len(m / 4), function(k) crossprod(matrix(rnorm(16), 4)) + diag(4))),
    arrow = function(m) {
      A <- Matrix::Diagonal(m, 10)
      A[m, ] <- A[, m] <- 1
      A[m, m] <- m
      A
    })
  for (kind in names(spd)) {
    for (super in c(FALSE, TRUE)) {
      for (m in c(4L, 40L, 200L)) {
        A <- as(as(spd[[kind]](m), "CsparseMatrix"), "symmetricMatrix")
        L <- vorsel:::lower_factor(Matrix::Cholesky(A, perm = TRUE, LDL = FALSE, super = super))
        inverse <- .Call(vorsel:::C_vorsel_selected_inverse, L@p, L@i, L@x)
        expected <- solve(tcrossprod(as.matrix(L)))[cbind(L@i + 1L, rep.int(seq_len(m), diff(L@p)))]
        expect_equal(inverse, expected, tolerance = 1e-10, label = sprintf("%s, m = %d, super = %s", kind, m, super))
      }
    }
  }
  expect_identical(.Call(vorsel:::C_vorsel_selected_inverse, 0:1, 0L, 2), 0.25)
})
