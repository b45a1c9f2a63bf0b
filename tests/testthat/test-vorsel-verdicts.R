# Fits that look finished but are not: a start whose sum of squares
# overflows, a Jacobian that is wrong only away from the start (given, or
# by differences over a pattern that lacks entries), weights that
# leave too few observations, and a start whose curvature dwarfs the
# solution's. Each gets the verdict it deserves, or the minimum itself.

# Penalty function I of Moré, Garbow and Hillstrom at N unknowns, from
# x_i = i: residuals sqrt(1e-5) (x_i - 1) and sum x_i^2 - 1/4.
penalty_problem <- function(N) {
  root <- sqrt(1e-5)
  list(start = as.double(seq_len(N)), obs = numeric(N + 1),
       fn = function(x) c(root * (x - 1), sum(x^2) - 0.25),
       jac = function(x) {
         Matrix::sparseMatrix(i = c(seq_len(N), rep(N + 1L, N)), j = c(seq_len(N), seq_len(N)),
                              x = c(rep(root, N), 2 * x), dims = c(N + 1L, N))
       })
}

# Its minimum has every x_i equal (the problem is symmetric and convex
# along that line), which one dimension finds to full precision.
penalty_minimum <- function(N) {
  ss <- function(t) 1e-5 * N * (t - 1)^2 + (N * t^2 - 0.25)^2
  stats::optimize(ss, c(0, 1), tol = 1e-15)$objective
}

test_that("each case ends with the verdict it deserves", {
  overflow <- data.frame(x = 1:20)
  overflow$y <- 3e160 * overflow$x
  plain <- data.frame(x = 1:20, y = 3 * (1:20) + sin(1:20))
  pur <- puromycin_problem()
  # the derivative in K without its square: right at K = 0 only
  wrong_jac <- function(p, conc) cbind(Vm = conc / (p[["K"]] + conc), K = -p[["Vm"]] * conc / (p[["K"]] + conc))
  # two decays beside a constant, from a start where their derivatives
  # vanish in the constant's rounding at most x: a pattern discovered there
  # lacks them
  x <- 10 * (0:32)
  decays <- 0.375 + 1.94 * exp(-0.0129 * x) - 1.46 * exp(-0.0221 * x) + 1e-3 * sin(x)
  decays_fn <- function(b) b[1] + b[2] * exp(-x * b[4]) + b[3] * exp(-x * b[5])
  decays_start <- c(b1 = 50, b2 = 150, b3 = -100, b4 = 1, b5 = 2)
  short_pattern <- matrix(1, 33, 5)
  short_pattern[20:33, 5] <- 0
  cases <- list(
    list(name = "overflow of the residuals",
         fit = function() vorsel(y ~ a * x, overflow, c(a = 1e160)),
         warning = "the sum of squares at the start is not finite"),
    list(name = "overflow through a weight of 1e308",
         fit = function() vorsel(y ~ a * x, plain, c(a = 1), weights = c(1e308, rep(1, 19))),
         warning = "the sum of squares at the start is not finite"),
    list(name = "a Jacobian wrong in K",
         fit = function() vorsel(pur$start, pur$fn, wrong_jac, obs = pur$rate, conc = pur$conc),
         warning = "Jacobian disagrees with the model .*columns of K\\)"),
    list(name = "the right Jacobian",
         fit = function() vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc),
         warning = NULL),
    list(name = "a pattern discovered where derivatives vanish in rounding",
         fit = function() vorsel(decays_start, decays_fn, obs = decays),
         warning = "Jacobian disagrees .*: the pattern discovered at the start lacks entries"),
    list(name = "a given pattern without some entries of b5",
         fit = function() vorsel(decays_start, decays_fn, obs = decays, pattern = short_pattern),
         warning = "Jacobian disagrees .*columns of b5\\): `pattern` lacks entries"),
    list(name = "the full pattern",
         fit = function() vorsel(decays_start, decays_fn, obs = decays, pattern = matrix(1, 33, 5)),
         warning = NULL))
  for (case in cases) {
    warnings <- character()
    fit <- withCallingHandlers(suppressMessages(case$fit()), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_identical(fit$converged, is.null(case$warning), info = case$name)
    if (is.null(case$warning)) {
      expect_length(warnings, 0L)
    } else {
      expect_match(warnings, case$warning, all = FALSE, info = case$name)
    }
  }
})

test_that("the wrong Jacobian's stopping point is not nls()'s minimum, the right one's is", {
  pur <- puromycin_problem()
  wrong_jac <- function(p, conc) cbind(Vm = conc / (p[["K"]] + conc), K = -p[["Vm"]] * conc / (p[["K"]] + conc))
  wrong <- suppressMessages(suppressWarnings(vorsel(pur$start, pur$fn, wrong_jac, obs = pur$rate, conc = pur$conc)))
  right <- suppressMessages(vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc))
  reference <- nls(rate ~ Vm * conc / (K + conc), data.frame(rate = pur$rate, conc = pur$conc), start = pur$start)
  expect_gt(wrong$ss_final, 1.01 * deviance(reference))
  expect_equal(right$ss_final, deviance(reference), tolerance = 1e-8)
})

test_that("weights leaving fewer observations than free parameters are refused, naming the argument", {
  d <- data.frame(x = 1:20, y = 3 * (1:20) + sin(1:20))
  expect_error(vorsel(y ~ a * x + b, d, c(a = 1, b = 0), weights = c(1, rep(0, 19))),
               "`weights` leave 1 observation of positive weight, fewer than the 2 free parameters")
  # as many as there are free parameters is a fit, with no degrees of freedom left
  fit <- vorsel(y ~ a * x + b, d, c(a = 1, b = 0), weights = c(1, 1, rep(0, 18)))
  expect_equal(unname(coef(fit)[c("b", "a")]), unname(coef(lm(y ~ x, d[1:2, ]))), tolerance = 1e-8)
  expect_identical(fit$df.residual, 0L)
})

test_that("the penalty problem from a far start ends at its minimum, not where the gradient shrank", {
  P <- penalty_problem(500)
  fit <- vorsel(P$start, P$fn, P$jac, obs = P$obs, control = vorsel_control(maxiter = 1000))
  expect_true(fit$converged)
  expect_lte(abs(fit$ss_final - penalty_minimum(500)), 1e-8 * penalty_minimum(500))
  # the search for mu reuses what it has (a rejected step's factor, the last
  # search's mu) rather than factoring four times an iteration
  expect_lt(fit$counts[["solve"]], 3.5 * fit$iterations)
})

test_that("conjugate-gradient steps take the damped rule, and say so", {
  P <- penalty_problem(60)
  fit_with <- function(..., solver = "pcg") {
    vorsel(P$start, P$fn, P$jac, obs = P$obs, control = vorsel_control(maxiter = 1000, solver = solver, ...))
  }
  expect_message(capture.output(default <- fit_with(trace = TRUE)), "Levenberg-Marquardt steps, not the trust region's")
  damped <- fit_with(method = "levenberg_marquardt")
  expect_true(default$converged)
  expect_identical(coef(default), coef(damped))
  expect_identical(default$counts, damped$counts)
  expect_lte(abs(default$ss_final - penalty_minimum(60)), 1e-8 * penalty_minimum(60))
  # so do steps solved in full, and a factorization keeps the trust region
  expect_message(capture.output(fit_with(trace = TRUE, pcg_forcing = 0)), "Levenberg-Marquardt steps, not the trust region's")
  factored <- capture_messages(capture.output(fit_with(trace = TRUE, solver = "cholesky")))
  expect_false(any(grepl("Levenberg-Marquardt steps", factored)))
})
