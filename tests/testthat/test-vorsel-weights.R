test_that("weighted fits agree with weighted nls() in both interfaces", {
  d <- subset(datasets::Puromycin, state == "treated")
  d$w <- 1 / d$rate
  reference <- suppressWarnings(stats::nls(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1),
                                           weights = w, control = stats::nls.control(tol = 1e-10, warnOnly = TRUE,
                                                                                     minFactor = 1e-12, maxiter = 40)))
  p <- puromycin_problem()
  fits <- list(
    formula_column = vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1), weights = w),
    formula_expression = vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1),
                                weights = 1 / rate),
    analytic = suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc, weights = 1 / p$rate)),
    differences = without_solver_notes(vorsel(p$start, p$fn, obs = p$rate, conc = p$conc, weights = 1 / p$rate)))
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_true(fit$converged, label = name)
    expect_relative(coef(fit), coef(reference))
    expect_relative(coef(summary(fit))[, 1:2], coef(summary(reference))[, 1:2],
                    tolerance = if (name == "differences") 1e-5 else 1e-6)
    expect_relative(deviance(fit), deviance(reference))
    expect_relative(sigma(fit), sigma(reference))
    expect_relative(logLik(fit), logLik(reference))
    expect_relative(AIC(fit), AIC(reference))
    # residuals and fitted values on the data scale, weighted ones apart
    expect_relative(fitted(fit), fitted(reference))
    expect_relative(residuals(fit), residuals(reference))
    expect_relative(residuals(fit), d$rate - fitted(fit))
    expect_relative(weighted.residuals(fit), sqrt(d$w) * residuals(fit))
    expect_relative(sum(weighted.residuals(fit)^2), deviance(fit))
    expect_relative(residuals(fit, type = "pearson"), residuals(reference, type = "pearson"))
    expect_equal(weights(fit), d$w)
  }
})

test_that("an observation of weight 0 counts as if it were not there", {
  p <- puromycin_problem()
  dropped <- c(2L, 7L)
  w <- rep(1, length(p$rate))
  w[dropped] <- 0
  weighted <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc, weights = w))
  subset_fit <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate[-dropped], conc = p$conc[-dropped]))
  expect_equal(coef(weighted), coef(subset_fit), tolerance = 1e-9)
  expect_equal(coef(summary(weighted)), coef(summary(subset_fit)), tolerance = 1e-8)
  expect_equal(c(nobs(weighted), df.residual(weighted)), c(nobs(subset_fit), df.residual(subset_fit)))
  expect_equal(logLik(weighted), logLik(subset_fit), tolerance = 1e-9)
  expect_equal(weighted.residuals(weighted), residuals(subset_fit), tolerance = 1e-8)
  # the dropped observations still get fitted values and residuals
  expect_length(residuals(weighted), length(p$rate))
  expect_equal(fitted(weighted)[dropped], p$fn(coef(weighted), p$conc[dropped]))
})

test_that("weights are checked", {
  p <- puromycin_problem()
  n <- length(p$rate)
  bad <- list(list(rep(1, n - 1), "12 finite numbers >= 0"), list(c(-1, rep(1, n - 1)), ">= 0"),
              list(c(NA, rep(1, n - 1)), ">= 0"), list(rep("a", n), ">= 0"), list(rep(0, n), "all 0"))
  for (case in bad) {
    expect_error(suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc, weights = case[[1]])),
                 case[[2]])
  }
})
