# What `converged` promises: a fit reports convergence only at a solution,
# and says why when it stopped anywhere else. Each case is one an R user
# meets by accident, checked against nls() or nlsLM() where they fit the
# same model.

# Exponential decay A exp(-k t), its Jacobian, and data with a deterministic
# one-percent wiggle on the given scale.
decay <- function(p, t) p[["A"]] * exp(-p[["k"]] * t)
decay_jac <- function(p, t) cbind(A = exp(-p[["k"]] * t), k = -p[["A"]] * t * exp(-p[["k"]] * t))
decay_data <- function(A, k, t) A * exp(-k * t) * (1 + 0.01 * sin(3 * t))

logistic <- function(p, t) p[["Asym"]] / (1 + exp((p[["xmid"]] - t) / p[["scal"]]))

# The fit, with the warnings it gave kept aside.
fit_with_warnings <- function(expr) {
  warnings <- character()
  fit <- withCallingHandlers(suppressMessages(expr), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(fit = fit, warnings = warnings)
}

test_that("a Jacobian with NaN or Inf stops the fit with an error naming its columns", {
  pur <- puromycin_problem()
  spoil <- function(column, value, from_call) {
    calls <- 0L
    function(p, conc) {
      calls <<- calls + 1L
      J <- pur$jac(p, conc)
      if (calls >= from_call) J[, column] <- value
      as(J, "CsparseMatrix")
    }
  }
  cases <- list(
    list(jac = function(p, conc) pur$jac(p, conc) * NaN, columns = "in the columns of parameters Vm, K"),
    list(jac = spoil("K", Inf, 1L), columns = "in the column of parameter K"),
    # from the third evaluation on: stops in the middle of the fit
    list(jac = spoil("Vm", NaN, 3L), columns = "in the column of parameter Vm"))
  for (case in cases) {
    expect_error(suppressMessages(vorsel(pur$start, pur$fn, case$jac, obs = pur$rate, conc = pur$conc)),
                 paste("has non-finite values (NaN or Inf)", case$columns), fixed = TRUE)
  }
  # Finite differences of a model that is not finite next to the start.
  edge <- function(p, t) p[["a"]] * t + (1 - p[["b"]])^0.5 * t^2
  expect_error(without_solver_notes(vorsel(c(a = 1, b = 1), edge, obs = 1:5, t = 1:5,
                                           pattern = matrix(1, 5, 2))),
               "finite-difference Jacobian at the start has non-finite values (NaN or Inf) in the column of parameter b",
               fixed = TRUE)
})

test_that("the C interface ends a fit whose J^T e is not finite as a failure, never as a small gradient", {
  fjac <- function(p) Matrix::sparseMatrix(i = 1:3, j = c(1, 2, 2), x = c(NaN, 1, 1), dims = c(3, 2))
  for (start in list(c(0.5, 0.5), c(2, 3))) {
    res <- .Call(vorsel:::C_vorsel, function(p) c(p[1], p[2], p[2]), fjac, start, c(1, 2, 3), 0L, 3L, -1L, 50L,
                 c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 1), FALSE, environment())
    expect_identical(res[[2]], -1L)
    expect_identical(res[[3]][7], 8)
    expect_identical(res[[3]][6], 0)
    expect_true(is.nan(res[[3]][3]))
    expect_identical(res[[1]], start)
  }
})

test_that("a fit in which no step lowered the sum of squares has not converged, and says so", {
  pur <- puromycin_problem()
  d <- data.frame(conc = pur$conc, rate = pur$rate)
  reference <- coef(nls(rate ~ Vm * conc / (K + conc), d, start = pur$start))
  wrong_sign <- list(
    dense = function(p, conc) -pur$jac(p, conc),
    sparse = function(p, conc) -as(pur$jac(p, conc), "CsparseMatrix"))
  for (way in names(wrong_sign)) {
    run <- fit_with_warnings(vorsel(pur$start, pur$fn, wrong_sign[[way]], obs = pur$rate, conc = pur$conc))
    expect_false(run$fit$converged, label = way)
    expect_identical(run$fit$ss_final, run$fit$ss_start, label = way)
    expect_match(run$fit$message, "^no step reduced the sum of squares", label = way)
    expect_identical(run$warnings, paste("vorsel() did not converge:", run$fit$message), label = way)
    expect_match(capture.output(print(run$fit)), "^Did not converge after", all = FALSE)
  }
  # From the origin no step is small against the estimates, so the damping
  # grows until the step predicts a reduction within the rounding error of
  # the sum of squares: that is the damping's doing, not a minimum.
  decay <- function(p, t) p[1] * exp(-p[2] * t)
  uphill <- function(p, t) -cbind(exp(-p[2] * t), -p[1] * t * exp(-p[2] * t))
  t <- seq(0, 5, length.out = 40)
  from_origin <- fit_with_warnings(vorsel(c(0, 0), decay, uphill, obs = decay(c(3, 0.7), t), t = t))
  expect_false(from_origin$fit$converged)
  expect_identical(from_origin$fit$ss_final, from_origin$fit$ss_start)
  right <- fit_with_warnings(vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc))
  expect_true(right$fit$converged)
  expect_length(right$warnings, 0L)
  expect_equal(coef(right$fit), reference, tolerance = 1e-6)

  # a refit from its own estimates cannot lower the sum of squares either,
  # and stops at once (there J^T e vanishes whatever the sign of J): with
  # the right Jacobian it has converged; with the wrong sign the model's
  # slope at the stopping point gives the Jacobian away, and the fit says
  # so, naming both columns, with the estimates unchanged. By
  # default the first step's predicted reduction, within the rounding error
  # of the sum of squares, ends the fit there (rule 9). Tried all the same
  # (eps_gain = 0, from the estimates of a fit without it), the steps change
  # the sum of squares in its last bits only: from tau = 2.5e-6 one
  # wrong-sign step happens to lower it by one unit in the last place, from
  # tau = 1e-5 none does, which is the case checked here.
  estimates <- list(coef(right$fit),
                    coef(vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc,
                                control = vorsel_control(eps_gain = 0))))
  refits <- list(right = pur$jac, wrong_sign = wrong_sign$dense)
  for (way in names(refits)) {
    for (eps_gain in c(1e-4, 0)) {
      label <- paste(way, "eps_gain", eps_gain)
      start <- estimates[[if (eps_gain > 0) 1 else 2]]
      again <- fit_with_warnings(vorsel(start, pur$fn, refits[[way]], obs = pur$rate, conc = pur$conc,
                                        control = vorsel_control(tau = 1e-5, eps_gain = eps_gain)))
      expect_equal(coef(again$fit), coef(right$fit), tolerance = 1e-8, label = label)
      if (way == "right") {
        expect_true(again$fit$converged, label = label)
        expect_length(again$warnings, 0L)
      } else {
        expect_false(again$fit$converged, label = label)
        expect_match(again$warnings, "Jacobian disagrees with the model .*columns of Vm, K\\)", label = label)
      }
      if (eps_gain > 0) {
        expect_identical(c(again$fit$reason, again$fit$iterations), c(9L, 0L), label = label)
      }
    }
  }
})

test_that("discovery keeps entries that are zero only at the start", {
  t <- 1:20
  y <- logistic(c(Asym = 100, xmid = 11.3, scal = 2.5), t) * (1 + 0.02 * cos(2 * t))
  # xmid = 10 is one of the times: d f(10) / d scal is exactly 0 there.
  start <- c(Asym = 90, xmid = 10, scal = 3)
  reference <- nls(y ~ Asym / (1 + exp((xmid - t) / scal)), start = start)
  fit <- without_solver_notes(vorsel(start, logistic, obs = y, t = t))
  expect_true(fit$converged)
  expect_length(fit$jacobian@x, 60L)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-6)
  expect_equal(fit$ss_final, deviance(reference), tolerance = 1e-9)

  # A factor that starts at 0: every derivative in b is 0 at the start.
  x <- seq(0.1, 2, by = 0.1)
  z <- 2 * exp(0.7 * x) * (1 + 0.01 * sin(5 * x))
  growth <- function(p, x) p[["a"]] * exp(p[["b"]] * x)
  from_zero <- without_solver_notes(vorsel(c(a = 0, b = 0.5), growth, obs = z, x = x))
  expect_true(from_zero$converged)
  expect_equal(coef(from_zero), coef(nls(z ~ a * exp(b * x), start = c(a = 1, b = 0.5))), tolerance = 1e-6)
})

test_that("data on any scale fit alike: the default thresholds are relative to the start", {
  t <- seq(0, 5, by = 0.25)
  for (scale in c(1e-8, 1e-6, 1, 1e6)) {
    y <- decay_data(2 * scale, 0.8, t)
    start <- c(A = scale, k = 0.3)
    reference <- nls(y ~ A * exp(-k * t), start = start)
    fits <- list(jac = suppressMessages(vorsel(start, decay, decay_jac, obs = y, t = t)),
                 differences = without_solver_notes(vorsel(start, decay, obs = y, t = t)))
    for (way in names(fits)) {
      label <- paste(way, "at scale", scale)
      expect_true(fits[[way]]$converged, label = label)
      expect_gt(fits[[way]]$iterations, 2L, label = label)
      expect_equal(coef(fits[[way]]), coef(reference), tolerance = 1e-6, label = label)
    }
  }
  # The absolute thresholds remain: 1e-12 is more than this whole sum of
  # squares, so the fit stops where it starts.
  y <- decay_data(2e-8, 0.8, t)
  absolute <- suppressMessages(vorsel(c(A = 1e-8, k = 0.3), decay, decay_jac, obs = y, t = t,
                                      control = vorsel_control(eps1 = 1e-12, eps3 = 1e-12, relative = FALSE)))
  expect_identical(absolute$iterations, 0L)
  expect_identical(absolute$reason, 6L)
})

test_that("a large parameter next to small ones fits without a Jacobian", {
  t <- 1:10
  y <- decay_data(3e6, 0.7, t)
  starts <- list(c(A = 1e6, k = 1), c(A = 2e6, k = 0.5), c(A = 5e6, k = 1))
  for (start in starts) {
    reference <- nls(y ~ A * exp(-k * t), start = start)
    fit <- without_solver_notes(vorsel(start, decay, obs = y, t = t))
    expect_true(fit$converged)
    expect_equal(coef(fit), coef(reference), tolerance = 1e-6, label = paste(start, collapse = ", "))
  }
  tl <- 1:20
  yl <- logistic(c(Asym = 5e5, xmid = 11.88, scal = 2.92), tl) * (1 + 0.01 * cos(2 * tl))
  reference <- nls(yl ~ SSlogis(tl, Asym, xmid, scal))
  for (start in list(c(Asym = 1e5, xmid = 5, scal = 1), c(Asym = 1e6, xmid = 15, scal = 5))) {
    fit <- without_solver_notes(vorsel(start, logistic, obs = yl, t = tl))
    expect_true(fit$converged)
    expect_equal(coef(fit), coef(reference), tolerance = 1e-6, label = paste(start, collapse = ", "))
  }
})

test_that("reaching the iteration limit warns, as nlsLM() does, and is not converged", {
  skip_if_not_installed("minpack.lm")
  pur <- puromycin_problem()
  d <- data.frame(conc = pur$conc, rate = pur$rate)
  expect_warning(minpack.lm::nlsLM(rate ~ Vm * conc / (K + conc), d, start = pur$start,
                                   control = minpack.lm::nls.lm.control(maxiter = 2)),
                 "maxiter")
  run <- fit_with_warnings(vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc,
                                  control = vorsel_control(maxiter = 2)))
  expect_false(run$fit$converged)
  expect_identical(run$fit$reason, 3L)
  expect_identical(run$warnings, "vorsel() did not converge: the iteration limit (maxiter) was reached")
})

test_that("a dense Jacobian is noted once, and warned about when it is mostly zeros", {
  n <- 40
  band <- function(x) as.matrix(broyden_jacobian(x))
  run <- fit_with_warnings(vorsel(rep(-1, n), broyden_residual, band))
  expect_true(run$fit$converged)
  expect_length(run$warnings, 1L)
  expect_match(run$warnings, "`jac` returns a dense matrix that is mostly zeros: all 40 x 40 entries count",
               fixed = TRUE)
  expect_match(run$warnings, "Matrix::sparseMatrix()", fixed = TRUE)
  # A dense problem given densely: one note that says how to give a sparse
  # Jacobian, no warning.
  pur <- puromycin_problem()
  notes <- character()
  fit <- withCallingHandlers(vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc),
                             message = function(m) {
                               notes <<- c(notes, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
  expect_length(notes, 1L)
  expect_match(notes, "sparseMatrix() keeps stored zeros", fixed = TRUE)
  # Matrix(sparse = TRUE) drops the zeros of the first evaluation; the error
  # that follows says how to keep them.
  dropping <- function(p, t) Matrix::Matrix(cbind(1, 2 * pmax(p[[2]] - t, 0)), sparse = TRUE)
  kink <- function(p, t) p[[1]] + pmax(p[[2]] - t, 0)^2
  expect_error(vorsel(c(0, 2.5), kink, dropping, obs = kink(c(1, 6.5), 1:10), t = 1:10),
               "Build it with Matrix::sparseMatrix(i, j, x = ...), which keeps stored zeros", fixed = TRUE)
})

test_that("a fit of data that its model reproduces to 13 digits runs to the minimum of the sum of squares", {
  # Three exponentials rounded to 13 significant digits (as NIST's
  # Lanczos1): residuals near 1e-13 make the gradient 1e-14 of its start
  # value before the sum of squares is down to its minimum, where sigma
  # and every standard error are read. The cosines between the residuals
  # and the columns of J are not small there yet, so even the gradient rule
  # alone (eps_gain = 0) goes on to the minimum.
  x <- seq(0, 1.15, by = 0.05)
  model <- function(b) b[1] * exp(-b[2] * x) + b[3] * exp(-b[4] * x) + b[5] * exp(-b[6] * x)
  jac <- function(b) {
    cbind(exp(-b[2] * x), -b[1] * x * exp(-b[2] * x), exp(-b[4] * x), -b[3] * x * exp(-b[4] * x),
          exp(-b[6] * x), -b[5] * x * exp(-b[6] * x))
  }
  y <- signif(model(c(0.0951, 1, 0.8607, 3, 1.5576, 5)), 13)
  sigma_of <- function(fit) sqrt(fit$ss_final / fit$df.residual)
  for (start in list(c(1.2, 0.3, 5.6, 5.5, 6.5, 7.6), c(0.5, 0.7, 3.6, 4.2, 4, 6.3))) {
    label <- paste("start", start[1])
    run <- function(...) suppressWarnings(vorsel(start, model, jac, obs = y, control = vorsel_control(eps3 = 0, maxiter = 1000, ...)))
    gradient_only <- run(eps_gain = 0)
    default <- run()
    # until no step lowers the sum of squares
    tight <- run(eps1 = 0, eps2 = 0, eps_gain = 0)
    for (fit in list(gradient_only, default)) {
      expect_true(fit$converged, label = label)
      expect_equal(sigma_of(fit), sigma_of(tight), tolerance = 1e-4, label = label)
      expect_lte(fit$iterations, tight$iterations, label = label)
    }
    expect_false(tight$converged, label = label)
  }
})

test_that("every step rule reaches the bottom of a curved valley, the trust region in the fewest iterations", {
  # Rosenbrock's valley as residuals, from its classic start
  fn <- function(p) c(10 * (p[2] - p[1]^2), 1 - p[1])
  jac <- function(p) Matrix::sparseMatrix(i = c(1, 1, 2), j = c(1, 2, 1), x = c(-20 * p[1], 10, -1), dims = c(2, 2))
  fits <- list()
  for (method in c("trust_region", "levenberg_marquardt")) {
    for (geodesic in c(FALSE, TRUE)) {
      fit <- vorsel(c(-1.2, 1), fn, jac, obs = c(0, 0), control = vorsel_control(method = method, geodesic = geodesic))
      label <- paste(method, geodesic)
      expect_true(fit$converged, label = label)
      expect_equal(unname(coef(fit)), c(1, 1), tolerance = 1e-8, label = label)
      fits[[label]] <- fit
    }
  }
  expect_lt(fits[["trust_region FALSE"]]$iterations, fits[["levenberg_marquardt FALSE"]]$iterations)
  # the acceleration costs one more evaluation per try
  expect_gt(fits[["trust_region TRUE"]]$counts[["fn"]], fits[["trust_region TRUE"]]$iterations * 2)
})
