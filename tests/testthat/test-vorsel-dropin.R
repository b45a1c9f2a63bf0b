# vorsel() as a drop-in for nls(): the arguments and methods that nls()
# users reach for, each compared with nls(), lm() or MASS.

test_that("a selfStart model needs no start: getInitial() gives it and its gradient attribute is the Jacobian", {
  lob <- datasets::Loblolly[datasets::Loblolly$Seed == "301", ]
  cases <- list(
    asymp = list(formula = height ~ SSasymp(age, Asym, R0, lrc), data = lob),
    logis = list(formula = weight ~ SSlogis(Time, Asym, xmid, scal),
                 data = data.frame(Time = datasets::ChickWeight$Time[datasets::ChickWeight$Chick == 1],
                                   weight = datasets::ChickWeight$weight[datasets::ChickWeight$Chick == 1])),
    micmen = list(formula = rate ~ SSmicmen(conc, Vm, K), data = nls_cases()$puromycin$data))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- vorsel(case$formula, data = case$data)
    start <- getInitial(case$formula, data = case$data)
    reference <- nls_reference(case$formula, case$data, start)
    expect_identical(fit$derivatives, "gradient attribute", label = name)
    expect_relative(coef(fit), coef(reference), tolerance = 1e-6)
    expect_relative(coef(summary(fit))[, 2], coef(summary(reference))[, 2], tolerance = 1e-5)
    # the model's own gradient, not finite differences over a pattern
    expect_lt(fit$counts[["fn"]], 2 * length(start) + 1)
  }
  # neither start nor a selfStart model: as in nls(), the unknown names start at 1
  expect_warning(guessed <- vorsel(height ~ Asym + R0 * age, data = lob), "the parameters Asym, R0 .* start at 1")
  expect_equal(unname(coef(guessed)), unname(coef(lm(height ~ age, data = lob))), tolerance = 1e-8)
})

test_that("subset, weights and na.action are taken among the data as nls() takes them", {
  formula <- rate ~ Vm * conc / (K + conc)
  start <- c(Vm = 200, K = 0.1)
  treated <- subset(datasets::Puromycin, state == "treated")
  subsetted <- vorsel(formula, data = datasets::Puromycin, start = start, subset = state == "treated",
                      weights = 1 / rate)
  reference <- nls(formula, data = datasets::Puromycin, start = start, subset = state == "treated",
                   weights = 1 / rate, control = nls.control(tol = 1e-10, warnOnly = TRUE, minFactor = 1e-12))
  expect_relative(coef(subsetted), coef(reference))
  expect_relative(coef(summary(subsetted))[, 2], coef(summary(reference))[, 2])
  expect_equal(weights(subsetted), 1 / treated$rate)
  expect_equal(nobs(subsetted), 12)

  holed <- treated
  holed$rate[3] <- NA
  holed$conc[8] <- NA
  omitted <- vorsel(formula, data = holed, start = start)
  expect_equal(coef(omitted), coef(vorsel(formula, data = treated[-c(3, 8), ], start = start)), tolerance = 1e-10)
  expect_length(residuals(omitted), 10)
  excluded <- vorsel(formula, data = holed, start = start, na.action = na.exclude)
  reference <- nls(formula, data = holed, start = start, na.action = na.exclude,
                   control = nls.control(tol = 1e-10, warnOnly = TRUE, minFactor = 1e-12))
  padded <- list(residuals = list(residuals(excluded), residuals(reference)),
                 fitted = list(fitted(excluded), fitted(reference)),
                 predict = list(predict(excluded), predict(reference)),
                 hatvalues = list(hatvalues(excluded), NULL))
  for (name in names(padded)) {
    values <- padded[[name]]
    expect_length(values[[1]], 12)
    expect_identical(which(is.na(values[[1]])), c(3L, 8L), label = name)
    if (!is.null(values[[2]])) expect_relative(na.omit(values[[1]]), na.omit(values[[2]]))
  }
  expect_error(vorsel(formula, data = holed, start = start, na.action = na.fail), "missing values")
})

test_that("update(), eval(fit$call) and model.frame() work on formula fits", {
  case <- nls_cases()$puromycin
  fit <- vorsel(case$formula, case$data, case$start)
  expect_identical(names(fit$call)[2:4], c("formula", "data", "start"))
  expect_equal(coef(eval(fit$call)), coef(fit), tolerance = 1e-12)
  untreated <- subset(datasets::Puromycin, state == "untreated")
  updated <- update(fit, data = untreated)
  expect_relative(coef(updated), coef(nls_reference(case$formula, untreated, case$start)))
  restarted <- update(fit, start = c(Vm = 150, K = 0.2))
  expect_equal(coef(restarted), coef(fit), tolerance = 1e-7)
  expect_equal(restarted$call$start, quote(c(Vm = 150, K = 0.2)))
  frame <- model.frame(fit)
  expect_identical(names(frame), c("rate", "conc"))
  expect_equal(frame$conc, case$data$conc)
  expect_null(fit$model)
  expect_identical(vorsel(case$formula, case$data, case$start, model = TRUE)$model, frame)
  mm <- function(p, conc) p[["Vm"]] * conc / (p[["K"]] + conc)
  function_fit <- vorsel(case$start, mm, obs = case$data$rate, conc = case$data$conc)
  expect_error(model.frame(function_fit), "has no model frame")
  expect_equal(coef(update(function_fit, par = c(Vm = 210, K = 0.07))), coef(function_fit), tolerance = 1e-7)
})

test_that("refusals: duplicated parameter names, anova() of fits to different data", {
  mm <- function(p, conc) p[[1]] * conc / (p[[2]] + conc)
  d <- nls_cases()$puromycin$data
  expect_error(vorsel(c(Vm = 200, Vm = 0.1), mm, obs = d$rate, conc = d$conc), "`par` names a parameter twice: Vm")
  small <- vorsel(rate ~ Vm * conc / (0.06 + conc), data = d, start = c(Vm = 200))
  big <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
  expect_s3_class(anova(small, big), "anova")
  other <- update(big, data = transform(d, rate = rev(rate)))
  expect_error(anova(small, other), "different observations or weights \\(model 2 against model 1\\)")
  expect_error(anova(small, update(big, weights = 1 / rate)), "different observations or weights")
})

test_that("predictions with standard errors and intervals, leverages and Cook's distances agree with lm()", {
  set.seed(3)
  x <- seq(1, 10, length.out = 25)
  y <- 2 + 0.7 * x + rnorm(25, sd = 0.5)
  w <- runif(25, 0.5, 2)
  new <- data.frame(x = c(0, 4.5, 12))
  for (weighted in c(FALSE, TRUE)) {
    fit <- if (weighted) vorsel(y ~ a + b * x, start = c(a = 0, b = 1), weights = w) else
      vorsel(y ~ a + b * x, start = c(a = 0, b = 1))
    reference <- if (weighted) lm(y ~ x, weights = w) else lm(y ~ x)
    label <- if (weighted) "weighted" else "unweighted"
    for (interval in c("confidence", "prediction")) {
      ours <- predict(fit, new, interval = interval, level = 0.9, se.fit = TRUE)
      theirs <- suppressWarnings(predict(reference, new, interval = interval, level = 0.9, se.fit = TRUE))
      expect_relative(ours$fit, theirs$fit, tolerance = 1e-7)
      expect_relative(ours$se.fit, theirs$se.fit, tolerance = 1e-7)
      expect_identical(colnames(ours$fit), c("fit", "lwr", "upr"))
    }
    expect_relative(hatvalues(fit), hatvalues(reference), tolerance = 1e-7)
    expect_relative(cooks.distance(fit), cooks.distance(reference), tolerance = 1e-6)
  }
})

test_that("predictions with intervals, standard errors, leverages and Cook's distances agree with gslnls's", {
  skip_if_not_installed("gslnls")
  # every value within 1e-5 of gslnls's, relative
  expect_close <- function(ours, theirs, what) {
    expect_lt(max(abs(as.vector(ours) / as.vector(theirs) - 1)), 1e-5, label = what)
  }
  treated <- nls_cases()$puromycin
  dnase <- nls_cases()$dnase
  # examples of ?nls: the treated cells of Puromycin (weighted by 1 / rate
  # too), and the logistic fits of DNase run 1, with start and as a selfStart
  # model
  cases <- list(
    Treated = c(treated, list(weights = NULL)),
    Treated_weighted = c(treated, list(weights = 1 / treated$data$rate)),
    fm3DNase1 = c(dnase, list(weights = NULL)),
    fm1DNase1 = list(formula = density ~ SSlogis(log(conc), Asym, xmid, scal), data = dnase$data, start = NULL,
                     newdata = dnase$newdata, weights = NULL))
  tight <- gslnls::gsl_nls_control(xtol = 1e-12, ftol = 1e-12, gtol = 1e-12)
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- vorsel(case$formula, data = case$data, start = case$start, weights = case$weights)
    start <- if (is.null(case$start)) getInitial(case$formula, data = case$data) else case$start
    # gsl_nls() looks for `weights` where nls() does, in the formula's
    # environment: do.call() hands it the values
    theirs <- do.call(gslnls::gsl_nls, list(case$formula, data = case$data, start = start, weights = case$weights,
                                            control = tight))
    for (interval in c("confidence", "prediction")) {
      label <- paste(name, interval)
      expect_close(predict(fit, case$newdata, interval = interval, level = 0.9),
                   predict(theirs, case$newdata, interval = interval, level = 0.9), paste(label, "at new data"))
      expect_close(predict(fit, interval = interval, level = 0.9), predict(theirs, interval = interval, level = 0.9),
                   paste(label, "at the data"))
    }
    # gslnls gives no se.fit: its confidence limits are the value plus or
    # minus the t quantile times the standard error
    limits <- predict(theirs, case$newdata, interval = "confidence", level = 0.9)
    expect_close(predict(fit, case$newdata, se.fit = TRUE)$se.fit,
                 (limits[, "upr"] - limits[, "fit"]) / qt(0.95, df.residual(theirs)), paste(name, "se.fit"))
    expect_close(hatvalues(fit), hatvalues(theirs), paste(name, "hatvalues"))
    expect_close(cooks.distance(fit), cooks.distance(theirs), paste(name, "cooks.distance"))
  }
})

test_that("delta-method standard errors of a nonlinear fit agree with those from nls()'s gradient", {
  for (name in names(nls_cases())) {
    case <- nls_cases()[[name]]
    fit <- vorsel(case$formula, data = case$data, start = case$start)
    reference <- nls_reference(case$formula, case$data, case$start)
    gradient <- attr(eval(stats::deriv(case$formula[[3]], names(case$start)),
                          c(as.list(case$newdata), as.list(coef(reference)))), "gradient")
    se <- sqrt(rowSums((gradient %*% vcov(reference)) * gradient))
    expect_relative(predict(fit, case$newdata, se.fit = TRUE)$se.fit, se, tolerance = 1e-5)
    # a model function without jac: central differences give the gradient
    values <- function(p, points) eval(case$formula[[3]], c(as.list(points), as.list(p)))
    function_fit <- without_solver_notes(vorsel(case$start, values, obs = eval(case$formula[[2]], case$data),
                                                points = case$data))
    ours <- predict(function_fit, points = case$newdata, se.fit = TRUE, interval = "confidence")
    expect_relative(ours$se.fit, se, tolerance = 1e-5)
    expect_relative(ours$fit[, "upr"] - ours$fit[, "fit"], qt(0.975, df.residual(fit)) * se, tolerance = 1e-5)
  }
  d <- nls_cases()$puromycin$data
  fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
  expect_error(predict(fit, d, interval = "both"), "`interval` must be")
  expect_error(predict(fit, d, level = 2), "`level` must be")
  expect_error(predict(fit, d, conc = 1), "takes its new values from `newdata`")
})

test_that("profile() gives nls's profile t statistics, plots, and intervals of one free parameter", {
  case <- nls_cases()$puromycin
  fit <- vorsel(case$formula, data = case$data, start = case$start)
  pr <- profile(fit, which = "K")
  expect_s3_class(pr, "profile")
  expect_identical(names(pr), "K")
  K <- pr$K$par.vals[, "K"]
  expect_true(any(pr$K$tau < -2.5) && any(pr$K$tau > 2.5))
  # tau at each point from nls() refits with K held there
  for (k in c(1, length(K))) {
    held <- nls_reference(rate ~ Vm * conc / (K0 + conc), transform(case$data, K0 = K[k]), c(Vm = 200))
    tau <- sign(K[k] - coef(fit)[["K"]]) * sqrt((deviance(held) - deviance(fit)) / sigma(fit)^2)
    expect_relative(pr$K$tau[k], tau, tolerance = 1e-6)
  }
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_identical(plot(pr), pr)
  grDevices::dev.off()
  expect_true(file.exists(file))

  skip_if_not_installed("MASS")
  one <- vorsel(rate ~ 212.68 * conc / (K + conc), data = case$data, start = c(K = 0.1))
  reference <- nls_reference(rate ~ 212.68 * conc / (K + conc), case$data, c(K = 0.1))
  expect_relative(confint(one, method = "profile"), suppressMessages(confint(reference)), tolerance = 1e-4)
})

test_that("a refit error that is not about the profile surface stops profile() and confint()", {
  p <- puromycin_problem()
  fit <- vorsel(p$start, p$fn, obs = p$rate, conc = p$conc)
  upper_K <- confint(fit, parm = "K", method = "profile")[, 2]
  fit$model_function <- function(p, conc) stop("could not find function \"michaelis\"")
  expect_error(confint(fit, method = "profile"), "the profile of Vm could not refit at Vm = .*: could not find")
  expect_error(profile(fit), "could not find")
  # a model that is not finite beyond a point (K < 0.05) ends the profile there
  undefined_below <- function(par, conc) if (par[["K"]] < 0.05) rep(NaN, length(conc)) else p$fn(par, conc)
  cut_fit <- vorsel(p$start, undefined_below, p$jac, obs = p$rate, conc = p$conc)
  expect_warning(intervals <- confint(cut_fit, parm = "K", method = "profile"), "did not reach the cutoff")
  expect_true(is.na(intervals["K", 1]))
  expect_equal(intervals["K", 2], upper_K, tolerance = 1e-6)
})

test_that("control takes nls.control()'s names", {
  case <- nls_cases()$puromycin
  cases <- list(list(stats::nls.control(maxiter = 7, tol = 1e-3), list(maxiter = 7L, eps_gain = 1e-6)),
                list(list(maxiter = 3, printEval = FALSE, nDcentral = TRUE),
                     list(maxiter = 3L, trace = FALSE, differences = "central")))
  for (case_control in cases) {
    control <- vorsel:::as_vorsel_control(case_control[[1]])
    expect_identical(unclass(control)[names(case_control[[2]])], case_control[[2]])
  }
  expect_message(vorsel:::as_vorsel_control(stats::nls.control(minFactor = 1e-8, scaleOffset = 1)),
                 "without a counterpart in vorsel are ignored: minFactor, scaleOffset")
  expect_error(vorsel:::as_vorsel_control(list(maxiter = 5, mxiter = 2)),
               "neither vorsel_control\\(\\) nor nls.control\\(\\) knows: mxiter")
  fit <- vorsel(case$formula, data = case$data, start = case$start, control = stats::nls.control())
  expect_relative(coef(fit), coef(nls_reference(case$formula, case$data, case$start)))
})

test_that("indexed parameters get their pattern from their indices, without discovery", {
  set.seed(5)
  groups <- 40
  g <- factor(rep(seq_len(groups), each = 5))
  x <- rep(1:5, groups)
  y <- runif(groups, 1, 2)[g] * exp(-0.3 * x) + 0.5 + rnorm(5 * groups, sd = 0.01)
  start <- list(A = rep(1, groups), k = 0.1, c = 0)
  fit <- vorsel(y ~ A[g] * exp(-k * x) + c, start = start)
  expected <- Matrix::sparseMatrix(i = c(seq_along(x), rep(seq_along(x), 2)),
                                   j = c(as.integer(g), rep(groups + 1:2, each = length(x))), x = 1)
  given <- vorsel(y ~ A[g] * exp(-k * x) + c, start = start, pattern = expected)
  expect_identical(fit$counts, given$counts)
  expect_equal(coef(fit), coef(given), tolerance = 1e-12)
  # discovery would take 2 m + 1 evaluations before the first step
  expect_lt(fit$counts[["fn"]], 2 * (groups + 2) + 1)
  # standard errors of predictions: from the kept factorization, from a new
  # one, and from the dense covariance agree
  new <- data.frame(g = factor(c(1, 7, 40), levels = levels(g)), x = c(0.5, 2, 7))
  kept <- predict(fit, new, se.fit = TRUE)$se.fit
  refactored <- fit
  refactored$factor <- NULL
  gradient <- vorsel:::prediction_gradient(fit, vorsel:::prediction_model(fit, new))
  dense <- sqrt(rowSums(as.matrix(gradient %*% vcov(fit)) * as.matrix(gradient)))
  expect_relative(kept, dense, tolerance = 1e-7)
  expect_relative(predict(refactored, new, se.fit = TRUE)$se.fit, dense, tolerance = 1e-7)
  uses <- vorsel:::parameter_uses(quote(A[g] * exp(-k * x) + A[1]), c("A", "k"))
  expect_identical(uses$A, list(quote(g), 1))
  expect_null(vorsel:::parameter_uses(quote(A[g + k]), c("A", "k")))
})

test_that("model values as a matrix or a classed vector, overlong dgCMatrix slots, patterns of the wrong size", {
  p <- puromycin_problem()
  reference <- vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc)
  long_jac <- function(par, conc) {
    J <- methods::as(p$jac(par, conc), "CsparseMatrix")
    # valid for Matrix: entries beyond p[ncol + 1] are ignored
    J@i <- c(J@i, 0L, 1L)
    J@x <- c(J@x, 99, 99)
    J
  }
  variants <- list(
    matrix = vorsel(p$start, function(par, conc) matrix(p$fn(par, conc)), p$jac, obs = p$rate, conc = p$conc),
    classed = vorsel(p$start, function(par, conc) structure(p$fn(par, conc), class = "units"), p$jac,
                     obs = p$rate, conc = p$conc),
    long_slots = vorsel(p$start, p$fn, long_jac, obs = p$rate, conc = p$conc))
  for (name in names(variants)) {
    expect_equal(coef(variants[[name]]), coef(reference), tolerance = 1e-10, label = name)
    expect_identical(variants[[name]]$counts, reference$counts, label = name)
  }
  huge <- methods::new("ngCMatrix", i = 0L, p = c(0L, 1L, 1L), Dim = c(.Machine$integer.max, 2L))
  expect_error(vorsel(p$start, p$fn, obs = p$rate, conc = p$conc, pattern = huge),
               "`pattern` must be 12 x 2 \\(observations x parameters\\), not 2147483647 x 2")
  # lower == upper holds the parameter, also when the pattern is discovered
  pinned <- without_solver_notes(vorsel(c(Vm = 200, K = 0.07), p$fn, obs = p$rate, conc = p$conc,
                                        lower = c(K = 0.07), upper = c(K = 0.07)))
  held <- vorsel(c(Vm = 200, K = 0.07), p$fn, p$jac, obs = p$rate, conc = p$conc, fixed = "K")
  expect_equal(coef(pinned), coef(held), tolerance = 1e-8)
})
