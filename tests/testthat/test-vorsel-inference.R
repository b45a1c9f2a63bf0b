test_that("anova() of nested fits gives nls()'s table, whichever interface made the fits", {
  case <- nls_cases()$puromycin
  ctl <- stats::nls.control(tol = 1e-10, warnOnly = TRUE, minFactor = 1e-12, maxiter = 40)
  small_nls <- suppressWarnings(stats::nls(rate ~ Vm * conc / (0.06 + conc), data = case$data,
                                           start = c(Vm = 200), control = ctl))
  big_nls <- nls_reference(case$formula, case$data, case$start)
  expected <- anova(small_nls, big_nls)

  small <- vorsel(rate ~ Vm * conc / (0.06 + conc), data = case$data, start = c(Vm = 200))
  big <- vorsel(case$formula, data = case$data, start = case$start)
  table <- anova(small, big)
  expect_s3_class(table, "anova")
  expect_identical(names(table), names(expected))
  expect_relative(as.matrix(table)[2, ], as.matrix(expected)[2, ])
  expect_relative(as.matrix(table)[, 1:2], as.matrix(expected)[, 1:2])
  # the reverse order tests the same hypothesis, as anova.nls() does
  expect_relative(as.matrix(anova(big, small))[2, 5:6], as.matrix(anova(big_nls, small_nls))[2, 5:6])

  # the same nesting by holding K with `fixed` in the function interface
  p <- puromycin_problem()
  held <- suppressMessages(vorsel(c(Vm = 200, K = 0.06), p$fn, p$jac, obs = p$rate, conc = p$conc, fixed = "K"))
  free <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc))
  expect_relative(as.matrix(anova(held, free))[2, ], as.matrix(expected)[2, ])
  # a held parameter is no parameter of the likelihood
  expect_identical(attr(logLik(held), "df"), 2L)
  expect_relative(AIC(held, free)$AIC, AIC(small_nls, big_nls)$AIC)

  expect_error(anova(big), "two or more")
  expect_error(anova(big, lm(rate ~ conc, case$data)), "vorsel fits only")
  expect_error(anova(big, vorsel(rate ~ Vm * conc / (K + conc), data = case$data[-1, ], start = case$start)),
               "different numbers of observations")
  expect_error(logLik(big, REML = TRUE), "REML")
})

test_that("predict() evaluates the model at the estimates for new data or new arguments", {
  case <- nls_cases()$puromycin
  fit <- vorsel(case$formula, data = case$data, start = case$start)
  expect_identical(predict(fit), fitted(fit))
  Vm <- coef(fit)[["Vm"]]
  K <- coef(fit)[["K"]]
  conc <- c(0, 0.1, 2)
  expect_equal(predict(fit, data.frame(conc = conc)), Vm * conc / (K + conc))
  expect_equal(predict(fit, list(conc = conc)), Vm * conc / (K + conc))
  expect_error(predict(fit, 3), "`newdata` must be")
  expect_error(predict(fit, conc = 1), "from `newdata`")

  p <- puromycin_problem()
  scaled <- function(p, conc, factor = 1) factor * p[["Vm"]] * conc / (p[["K"]] + conc)
  fn_fit <- vorsel(p$start, scaled, obs = p$rate, conc = p$conc, factor = 1) |> without_solver_notes()
  expect_identical(predict(fn_fit), fitted(fn_fit))
  at <- coef(fn_fit)
  # named new arguments replace those of the fit by name and keep the others
  expect_equal(predict(fn_fit, conc = conc), scaled(at, conc))
  expect_equal(predict(fn_fit, factor = 2), scaled(at, p$conc, 2))
  expect_equal(predict(fn_fit, conc = conc, factor = 3), scaled(at, conc, 3))
  expect_error(predict(fn_fit, data.frame(conc = 1)), "formula fits")
  # weights play no part in predictions
  weighted <- vorsel(p$start, scaled, obs = p$rate, conc = p$conc, weights = 1 / p$rate) |> without_solver_notes()
  expect_equal(predict(weighted, conc = conc), scaled(coef(weighted), conc))
})

test_that("profile intervals end where the held refit's sum of squares rises by sigma^2 t^2", {
  for (name in c("puromycin", "bod")) {
    case <- nls_cases()[[name]]
    fit <- vorsel(case$formula, data = case$data, start = case$start)
    intervals <- confint(fit, method = "profile", level = 0.9)
    expect_identical(dimnames(intervals), list(names(case$start), c("5 %", "95 %")))
    target <- deviance(fit) + sigma(fit)^2 * stats::qt(0.95, df.residual(fit))^2
    for (parm in names(case$start)) {
      for (end in intervals[parm, ]) {
        start <- coef(fit)
        start[[parm]] <- end
        held <- vorsel(case$formula, data = case$data, start = start, fixed = parm)
        expect_relative(deviance(held), target, tolerance = 1e-7)
      }
      # the profile interval is not the Wald one: the model is not linear
      expect_false(isTRUE(all.equal(intervals[parm, ], confint(fit, parm, level = 0.9)[1, ], tolerance = 1e-3)))
    }
    # nls() interpolates its profile between a few refits by splines: it
    # agrees to its interpolation error only (its confint() needs MASS
    # before R 4.4)
    skip_if_not_installed("MASS")
    reference <- suppressMessages(confint(stats::nls(case$formula, case$data, case$start), level = 0.9))
    expect_relative(intervals, reference, tolerance = 5e-3)
  }
})

test_that("profile intervals of a function fit choose parameters and refit over the same pattern", {
  n <- 200
  x <- seq(0, 1, length.out = n)
  # separate exponential decays in blocks of 20 observations: a sparse Jacobian
  block <- rep(1:10, each = 20)
  truth <- c(seq(1, 2, length.out = 10), seq(2, 4, length.out = 10))
  model <- function(p, x) p[block] * exp(-p[10 + block] * x)
  set.seed(3)
  y <- model(truth, x) + rnorm(n, sd = 0.01)
  fit <- without_solver_notes(vorsel(rep(1, 20), model, obs = y, x = x))
  expect_true(fit$converged)
  intervals <- confint(fit, parm = c(3, 15), method = "profile")
  expect_identical(rownames(intervals), c("p[3]", "p[15]"))
  wald <- confint(fit, parm = c(3, 15))
  expect_true(all(intervals[, 1] < coef(fit)[c(3, 15)] & intervals[, 2] > coef(fit)[c(3, 15)]))
  # nearly linear at this noise: the profile is close to the Wald interval
  expect_equal(intervals, wald, tolerance = 1e-2)
  expect_error(confint(fit, method = "bootstrap"), "should be one of")
})

test_that("plot() draws the residual and Q-Q plots", {
  fit <- vorsel(nls_cases()$bod$formula, data = datasets::BOD, start = nls_cases()$bod$start)
  file <- withr::local_tempfile(fileext = "-%d.png")
  grDevices::png(file)
  returned <- withVisible(plot(fit))
  grDevices::dev.off()
  expect_false(returned$visible)
  expect_identical(returned$value, fit)
  pages <- sprintf(file, 1:3)
  expect_identical(file.exists(pages), c(TRUE, TRUE, FALSE))
  expect_error(plot(fit, which = 3), "`which`")
  expect_error(plot(fit, ask = NA), "`ask`")
})

test_that("tidy(), glance() and augment() give the summary's figures in the columns of broom's nls tidiers", {
  case <- nls_cases()$puromycin
  fit <- vorsel(case$formula, data = case$data, start = case$start)
  tidied <- vorsel:::tidy.vorsel(fit, conf.int = TRUE)
  coefficients <- coef(summary(fit))
  expect_identical(tidied$term, c("Vm", "K"))
  expect_equal(as.matrix(tidied[, c("estimate", "std.error", "statistic", "p.value")]), unname(coefficients),
               ignore_attr = TRUE)
  # profile limits by default, as broom gives them for nls fits; Wald on request
  expect_equal(as.matrix(tidied[, c("conf.low", "conf.high")]), unname(confint(fit, method = "profile")),
               ignore_attr = TRUE)
  wald <- vorsel:::tidy.vorsel(fit, conf.int = TRUE, conf.method = "wald")
  expect_equal(as.matrix(wald[, c("conf.low", "conf.high")]), unname(confint(fit)), ignore_attr = TRUE)
  expect_error(vorsel:::tidy.vorsel(fit, conf.int = TRUE, conf.method = "bootstrap"), "`conf.method` must be")

  glanced <- vorsel:::glance.vorsel(fit)
  expect_equal(unlist(glanced[c("sigma", "logLik", "AIC", "BIC", "deviance", "df.residual", "nobs")]),
               c(sigma = sigma(fit), logLik = as.numeric(logLik(fit)), AIC = AIC(fit), BIC = BIC(fit),
                 deviance = deviance(fit), df.residual = 10, nobs = 12))
  expect_true(glanced$isConv)
  # finTol is nls's relative offset, here at the estimates
  reference <- nls_reference(case$formula, case$data, case$start)
  reference$m$setPars(coef(fit))
  expect_equal(glanced$finTol, reference$m$conv(), tolerance = 1e-4)

  augmented <- vorsel:::augment.vorsel(fit)
  expect_identical(names(augmented), c("rate", "conc", ".fitted", ".resid"))
  expect_equal(augmented$.resid, residuals(fit))
  expect_equal(vorsel:::augment.vorsel(fit, newdata = case$newdata)$.fitted, predict(fit, case$newdata))
  expect_error(vorsel:::augment.vorsel(fit, data = case$data[-1, ]), "has 11 rows")
  # a weighted fit has the weights column of broom's nls tidier
  weighted <- vorsel(case$formula, data = case$data, start = case$start, weights = 1 / rate)
  weighted_augmented <- vorsel:::augment.vorsel(weighted)
  expect_identical(names(weighted_augmented), c("rate", "conc", "(weights)", ".fitted", ".resid"))
  expect_equal(weighted_augmented[["(weights)"]], 1 / case$data$rate)
  expect_equal(weighted_augmented$.resid, residuals(weighted))

  skip_if_not_installed("generics")
  expect_identical(generics::tidy(fit), vorsel:::tidy.vorsel(fit))
  expect_identical(generics::glance(fit), glanced)
  expect_identical(generics::augment(fit), augmented)
})
