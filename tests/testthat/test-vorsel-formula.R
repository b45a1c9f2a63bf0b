test_that("formula fits agree with nls() on Puromycin, DNase and BOD", {
  for (name in names(nls_cases())) {
    case <- nls_cases()[[name]]
    reference <- nls_reference(case$formula, case$data, case$start)
    fit <- vorsel(case$formula, data = case$data, start = case$start)
    label <- paste("case", name)
    expect_true(fit$converged, label = label)
    expect_identical(fit$derivatives, "symbolic", label = label)
    expect_relative(coef(fit), coef(reference))
    expect_relative(coef(summary(fit))[, 1:2], coef(summary(reference))[, 1:2])
    expect_relative(sigma(fit), sigma(reference))
    expect_relative(deviance(fit), deviance(reference))
    expect_relative(fitted(fit), fitted(reference))
    expect_relative(residuals(fit), residuals(reference))
    expect_relative(logLik(fit), logLik(reference))
    expect_identical(attr(logLik(fit), "df"), attr(logLik(reference), "df"))
    expect_relative(c(AIC(fit), BIC(fit)), c(AIC(reference), BIC(reference)))
    expect_relative(predict(fit, case$newdata), predict(reference, case$newdata))
    expect_equal(df.residual(fit), df.residual(reference))
    expect_equal(nobs(fit), nobs(reference))
    expect_identical(formula(fit), case$formula)
  }
})

test_that("nls()'s positional data and start, lists and environments as data, and a list as start work", {
  case <- nls_cases()$puromycin
  reference <- vorsel(case$formula, data = case$data, start = case$start)
  env <- list2env(as.list(case$data))
  variants <- list(
    positional = vorsel(case$formula, case$data, case$start),
    list_data = vorsel(case$formula, data = as.list(case$data), start = as.list(case$start)),
    environment_data = vorsel(case$formula, data = env, start = case$start))
  for (name in names(variants)) {
    expect_equal(coef(variants[[name]]), coef(reference), tolerance = 1e-12, label = name)
  }

  # Variables not in data come from the formula's environment.
  conc <- case$data$conc
  rate <- case$data$rate
  local_fit <- vorsel(rate ~ Vm * conc / (K + conc), start = case$start)
  expect_equal(coef(local_fit), coef(reference), tolerance = 1e-12)
})

test_that("a right-hand side that deriv() cannot differentiate is fitted by finite differences", {
  case <- nls_cases()$puromycin
  symbolic <- vorsel(case$formula, data = case$data, start = case$start)
  # deriv() knows no user function; the solver then discovers the pattern
  michaelis <- function(conc, Vm, K) Vm * conc / (K + conc)
  opaque <- without_solver_notes(vorsel(rate ~ michaelis(conc, Vm, K), data = case$data, start = case$start))
  expect_identical(opaque$derivatives, "finite differences")
  expect_relative(coef(opaque), coef(symbolic))
  expect_relative(coef(summary(opaque))[, 2], coef(summary(symbolic))[, 2], tolerance = 1e-5)

  # vector parameters: b[1] + b[2] * x as intercept and slope
  x <- 1:12
  y <- 2 + 3 * x + sin(x)
  vector_fit <- without_solver_notes(vorsel(y ~ b[1] + b[2] * x, start = list(b = c(1, 1))))
  expect_identical(names(coef(vector_fit)), c("b1", "b2"))
  expect_equal(unname(coef(vector_fit)), unname(coef(lm(y ~ x))), tolerance = 1e-7)
  # vector and scalar parameters mixed, with a parameter held by name
  mixed <- without_solver_notes(vorsel(y ~ a + b[1] * x + b[2] * x^2, start = list(a = 0, b = c(1, 0)),
                                       fixed = "b2"))
  expect_identical(names(coef(mixed)), c("a", "b1", "b2"))
  expect_identical(coef(mixed)[["b2"]], 0)
  expect_equal(unname(coef(mixed)[1:2]), unname(coef(lm(y ~ x))), tolerance = 1e-7)
})

test_that("a one-sided formula fits its right-hand side to zero, and a constant right-hand side recycles", {
  x <- c(1, 2, 4)
  roots <- vorsel(~ a^2 - x, start = c(a = 1))
  expect_equal(coef(roots)[["a"]], sqrt(mean(x)), tolerance = 1e-8)

  y <- c(1, 2, 6)
  mean_fit <- vorsel(y ~ m + 0 * y, start = c(m = 0))
  constant <- vorsel(y ~ m, start = c(m = 0))
  expect_equal(coef(constant)[["m"]], 3, tolerance = 1e-10)
  expect_equal(coef(constant), coef(mean_fit), tolerance = 1e-10)
  expect_equal(fitted(constant), rep(3, 3), tolerance = 1e-10)
})

test_that("formula arguments are checked with messages that name them", {
  d <- nls_cases()$puromycin$data
  f <- rate ~ Vm * conc / (K + conc)
  s <- c(Vm = 200, K = 0.1)
  bad <- list(
    list(quote(vorsel(rate ~ exp(conc), data = d)), "needs `start` .* unless its right-hand side is a selfStart model"),
    list(quote(vorsel(~ Vm * conc / (K + conc), data = d, start = s, algorithm = "plinear")),
         'algorithm = "plinear" needs a response'),
    list(quote(vorsel(f, data = d, start = s, algorithm = "gauss")), '`algorithm` must be "default", "port" or "plinear"'),
    list(quote(vorsel(f, data = d, start = s, trace = NA)), "`trace` must be TRUE or FALSE"),
    list(quote(vorsel(f, data = d, start = c(200, 0.1))), "`start` must name every parameter"),
    list(quote(vorsel(f, data = d, start = c(Vm = 200, K = 0.1, Z = 1))), "does not use: Z"),
    list(quote(vorsel(f, data = d, start = c(Vm = 200, K = NA))), "`start` must hold finite numbers for K"),
    list(quote(vorsel(f, data = d, start = "a")), "`start` must be a named numeric vector"),
    list(quote(vorsel(f, data = 3, start = s)), "`data` must be a data frame"),
    list(quote(vorsel(f, data = d, start = s, obs = d$rate)), "`obs` is for model functions"),
    list(quote(vorsel(f, data = d, start = s, cons = 1)),
         "further arguments are `formula`, `data`, `start`, `subset`, `na.action`, `model`.*, not `cons`"),
    list(quote(vorsel(f, d, s, NULL, 1)), "with a formula, the further arguments must be named"),
    list(quote(vorsel(rate ~ Vm * conc / (K + conc) + Z, data = d, start = s)),
         "the formula uses `Z`, which is neither in `data` nor in the formula's environment"),
    list(quote(vorsel(rate ~ Vm * log(conc - 0.05) / (K + conc), data = d, start = s)),
         "the right-hand side of the formula is not finite \\(NaN\\) at the starting values for observation 1 and 1 more"),
    list(quote(vorsel(rate ~ Vm * log(conc - 0.05) / (K + conc), data = Puromycin, start = s, subset = 13:23)),
         "for observation 1 \\(row \"13\" of the data\\) and 1 more"),
    list(quote(vorsel(data = d, start = s)), "`par` is missing: give starting values and a model function"),
    list(quote(vorsel(f, data = d, start = s, na.action = na.fail, subset = c(NA, 2:12))), "missing values"),
    list(quote(vorsel(f, data = Puromycin, start = s, subset = stat == "treated")),
         "`subset` could not be evaluated among the variables of `data` .*: object 'stat' not found"),
    list(quote(vorsel(f, data = d, start = s, weights = 1 / rates)),
         "`weights` could not be evaluated .*: object 'rates' not found"),
    list(quote(vorsel(f, function(p) p, start = s)), "second argument is `data`"),
    list(quote(vorsel(rate / 0 ~ Vm * conc / (K + conc), data = d, start = s)),
         "response rate/0 must be a numeric vector of finite values"))
  for (case in bad) expect_error(suppressWarnings(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
})
