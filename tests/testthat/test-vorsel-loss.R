# Robust losses: each fit must reach the minimum of its own objective, the
# linear loss must leave the plain fit untouched, and the methods that need
# a likelihood must refuse robust fits.

# A decay with gross outliers, and its robust objective written out in R,
# independently of the package, with the gradient for a general optimiser.
outlier_problem <- function() {
  set.seed(24)
  x <- seq(0, 5, length.out = 40)
  y <- 3 * exp(-0.7 * x) + stats::rnorm(40, sd = 0.05)
  y[c(5, 17, 30)] <- y[c(5, 17, 30)] + c(2, -1.5, 3)
  list(x = x, y = y, start = c(A = 2.5, k = 0.6), weights = rep(c(1, 4), 20),
       fn = function(p, x) p[["A"]] * exp(-p[["k"]] * x),
       jac = function(p, x) cbind(A = exp(-p[["k"]] * x), k = -p[["A"]] * x * exp(-p[["k"]] * x)))
}

rho_reference <- list(
  huber = function(z) list(ifelse(z <= 1, z, 2 * sqrt(z) - 1), ifelse(z <= 1, 1, 1 / sqrt(z))),
  soft_l1 = function(z) list(2 * (sqrt(1 + z) - 1), 1 / sqrt(1 + z)),
  cauchy = function(z) list(log(1 + z), 1 / (1 + z)),
  arctan = function(z) list(atan(z), 1 / (1 + z^2)),
  tukey = function(z) list(ifelse(z <= 1, (1 - (1 - z)^3) / 3, 1 / 3), ifelse(z <= 1, (1 - z)^2, 0)))

# sum a^2 rho(w r^2 / a^2) and its gradient in the parameters.
robust_objective <- function(problem, loss, scale, weights) {
  w <- if (is.null(weights)) 1 else weights
  rho <- rho_reference[[loss]]
  list(value = function(p) {
         r <- problem$y - problem$fn(p, problem$x)
         sum(scale^2 * rho(w * r^2 / scale^2)[[1]])
       },
       gradient = function(p) {
         r <- problem$y - problem$fn(p, problem$x)
         -2 * colSums(problem$jac(p, problem$x) * (w * r * rho(w * r^2 / scale^2)[[2]]))
       })
}

# The largest relative difference, labelled by the case.
expect_close <- function(object, expected, tolerance, label) {
  expect_lte(max(abs(object - expected) / abs(expected)), tolerance, label = label)
}

test_that("each loss reaches the minimum of its own objective, whatever the Jacobian", {
  p <- outlier_problem()
  cases <- expand.grid(loss = names(rho_reference), jacobian = c("analytic", "pattern", "discovered"),
                       weighted = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste(case$loss, case$jacobian, if (case$weighted) "weighted")
    scale <- if (case$loss == "tukey") 0.3 else 0.1
    weights <- if (case$weighted) p$weights
    fit <- suppressMessages(without_solver_notes(vorsel(
      p$start, p$fn, if (case$jacobian == "analytic") p$jac, obs = p$y, x = p$x,
      pattern = if (case$jacobian == "pattern") matrix(1, 40, 2), weights = weights,
      loss = vorsel_loss(case$loss, scale))))
    objective <- robust_objective(p, case$loss, scale, weights)
    reference <- stats::nlminb(p$start, objective$value, objective$gradient,
                               control = list(rel.tol = 1e-15, x.tol = 1e-15, iter.max = 500, eval.max = 1000))
    expect_true(fit$converged, label = label)
    expect_close(coef(fit), reference$par, 1e-6, label)
    expect_close(fit$ss_final, objective$value(coef(fit)), 1e-12, label)
    expect_lte(fit$ss_final, reference$objective * (1 + 1e-12), label = label)
    # the outliers no longer pull the estimates: within 3 % of the truth
    expect_close(coef(fit), c(A = 3, k = 0.7), 0.03, label)
  }
})

test_that("a bounded robust fit reaches the minimum of its objective within the box", {
  p <- outlier_problem()
  for (loss in c("huber", "cauchy", "tukey")) {
    scale <- if (loss == "tukey") 0.3 else 0.1
    fit <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$y, x = p$x, upper = c(k = 0.69),
                                   loss = vorsel_loss(loss, scale)))
    objective <- robust_objective(p, loss, scale, NULL)
    reference <- stats::nlminb(p$start, objective$value, objective$gradient, upper = c(Inf, 0.69),
                               control = list(rel.tol = 1e-15, x.tol = 1e-15, iter.max = 500, eval.max = 1000))
    expect_true(fit$converged, label = loss)
    expect_identical(unname(fit$at_bound), c(NA, "upper"), label = loss)
    expect_close(coef(fit), reference$par, 1e-6, loss)
  }
})

test_that("a loss of the user's is fitted as the built-in one it copies, and with its curvature", {
  p <- outlier_problem()
  cauchy <- function(z) list(log1p(z), 1 / (1 + z), -1 / (1 + z)^2)
  d <- data.frame(x = p$x, y = p$y)
  builtin <- vorsel(y ~ A * exp(-k * x), data = d, start = p$start, loss = vorsel_loss("cauchy", 0.1))
  own <- vorsel(y ~ A * exp(-k * x), data = d, start = p$start, loss = vorsel_loss(cauchy, 0.1))
  expect_equal(coef(own), coef(builtin), tolerance = 1e-10)
  expect_equal(own$ss_final, builtin$ss_final, tolerance = 1e-12)
  expect_output(print(summary(own)), "user's loss, scale 0.1")
  # rho'' > 0 everywhere: the residuals and rows take Triggs' full correction
  steep <- function(z) list(z + z^2 / 20, 1 + z / 10, rep(1 / 10, length(z)))
  fit <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$y, x = p$x, loss = vorsel_loss(steep, 0.5)))
  value <- function(q) {
    z <- (p$y - p$fn(q, p$x))^2 / 0.25
    0.25 * sum(z + z^2 / 20)
  }
  gradient <- function(q) {
    r <- p$y - p$fn(q, p$x)
    -2 * colSums(p$jac(q, p$x) * (r * (1 + r^2 / 0.25 / 10)))
  }
  reference <- stats::nlminb(p$start, value, gradient, control = list(rel.tol = 1e-15, x.tol = 1e-15))
  expect_true(fit$converged)
  expect_close(coef(fit), reference$par, 1e-6, "steep")
  expect_close(fit$ss_final, value(coef(fit)), 1e-12, "steep")
  # an error of the loss function ends the fit with its message
  failing <- vorsel_loss(function(z) if (length(z) > 5L) stop("no loss today") else cauchy(z))
  expect_error(vorsel(y ~ A * exp(-k * x), data = d, start = p$start, loss = failing), "no loss today")
})

test_that("the linear loss is the fit without a loss, in both interfaces", {
  p <- outlier_problem()
  d <- data.frame(x = p$x, y = p$y, w = p$weights)
  same <- function(a, b) {
    for (part in c("par", "fitted.values", "residuals", "info", "counts", "message", "jacobian", "gradient")) {
      expect_identical(a[[part]], b[[part]], label = part)
    }
    expect_null(a$loss)
  }
  same(suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$y, x = p$x, loss = "linear")),
       suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$y, x = p$x)))
  same(vorsel(y ~ A * exp(-k * x), data = d, start = p$start, weights = w, loss = vorsel_loss("linear", 7)),
       vorsel(y ~ A * exp(-k * x), data = d, start = p$start, weights = w))
})

test_that("robust fits name their loss and refuse the methods of a likelihood", {
  p <- outlier_problem()
  d <- data.frame(x = p$x, y = p$y)
  fit <- vorsel(y ~ A * exp(-k * x), data = d, start = p$start, loss = "cauchy")
  expect_identical(fit$loss, vorsel_loss("cauchy", 1))
  expect_output(print(summary(fit)), "cauchy loss, scale 1")
  expect_output(print(fit), "Robust objective \\(cauchy loss, scale 1\\)")
  refused <- "not available for a robust fit \\(cauchy loss, scale 1\\): its objective is no likelihood"
  expect_error(logLik(fit), refused)
  expect_error(AIC(fit), refused)
  expect_error(anova(vorsel(y ~ A * exp(-k * x), data = d, start = p$start), fit), refused)
  expect_error(confint(fit, method = "profile"), refused)
  expect_error(profile(fit), refused)
  if (requireNamespace("generics", quietly = TRUE)) {
    glanced <- generics::glance(fit)
    expect_true(all(is.na(c(glanced$logLik, glanced$AIC, glanced$BIC))))
    expect_equal(generics::tidy(fit, conf.int = TRUE)$conf.high, unname(confint(fit)[, 2]))
  }
  # Wald intervals from the sandwich covariance
  se <- sqrt(diag(vcov(fit)))
  expect_equal(coef(summary(fit))[, "Std. Error"], se)
  expect_equal(unname(confint(fit)[, 2] - coef(fit)), unname(stats::qt(0.975, 38) * se))
})

test_that("the sandwich covariance of a robust fit is A^-1 B A^-1 of its influence function", {
  # a straight line, whose Jacobian does not depend on the parameters:
  # the covariance then follows from the residuals alone
  set.seed(3)
  x <- 1:30
  y <- 1 + 0.5 * x + stats::rnorm(30, sd = 0.2)
  y[c(4, 20)] <- y[c(4, 20)] + 5
  fit <- vorsel(y ~ a + b * x, start = c(a = 0, b = 1), loss = vorsel_loss("huber", 0.3))
  r <- residuals(fit)
  z <- r^2 / 0.09
  psi <- ifelse(z <= 1, r, 0.3 * sign(r))
  slope <- as.numeric(z <= 1)
  X <- cbind(1, x)
  A <- crossprod(X * slope, X)
  B <- crossprod(X * psi)
  expected <- 30 / 28 * solve(A) %*% B %*% solve(A)
  expect_equal(unname(vcov(fit)), unname(expected), tolerance = 1e-8)
  expect_equal(unname(as.matrix(vcov(fit, dense = FALSE))), unname(expected), tolerance = 1e-8)
})

test_that("a loss is checked where it is given", {
  p <- outlier_problem()
  expect_error(vorsel_loss("hubber"), "`name` must be a function or one of")
  expect_error(vorsel_loss(c("huber", "cauchy")), "`name` must be a function or one of")
  expect_error(vorsel_loss(function(z) z), "`name` as a function must return list\\(value, first, second\\)")
  expect_error(vorsel_loss(function(z) list(z + 1, 1 + 0 * z, 0 * z)), "rho\\(0\\) = 0, rho'\\(0\\) = 1")
  for (scale in list(0, -1, Inf, NA_real_, "1", c(1, 2))) {
    expect_error(vorsel_loss("huber", scale), "`scale` must be a single positive finite number")
  }
  expect_error(vorsel(p$start, p$fn, p$jac, obs = p$y, x = p$x, loss = "l1"), "`loss` must be a vorsel_loss")
  expect_error(vorsel(y ~ A * exp(-k * x), data = p[c("x", "y")], start = p$start, loss = 2),
               "`loss` must be a vorsel_loss")
  # the C interface refuses a loss it does not know and a scale that is not positive
  settings <- c(vorsel:::solver_settings(vorsel_control()), loss = 9)
  expect_error(.Call(vorsel:::C_vorsel_fit, function(q) p$fn(q, p$x), NULL, p$start, p$y, 0L, 1L, -1L, 10L,
                     settings, 2L, environment()), "settings\\$loss is not a loss code")
  raw <- .Call(vorsel:::C_vorsel_fit, function(q) p$fn(q, p$x), NULL, p$start, p$y, 0L, 1L, -1L, 10L,
               c(settings[names(settings) != "loss"], loss = 1, loss_scale = 0), 2L, environment())
  expect_identical(raw[[6]], vorsel:::solver_code[["status_refused"]])
  expect_match(raw[[7]], "loss_scale must be positive and finite")
})

# Huber's influence psi(r) = rho'(z) r and its slope, z = r^2 / a^2,
# written out for the tests below.
huber_influence <- function(r, a) {
  inside <- abs(r) <= a
  list(psi = ifelse(inside, r, a * sign(r)), slope = as.numeric(inside), weight = ifelse(inside, 1, a / abs(r)))
}

test_that("beyond 2000 free parameters the sandwich covariance comes from sparse solves, as the dense formula has it", {
  # a profile observed through tanh() and through the differences of
  # neighbours, with gross outliers: 2010 free parameters
  set.seed(11)
  m <- 2010L
  truth <- sin(seq(0, 6 * pi, length.out = m))
  direct <- tanh(truth) + stats::rnorm(m, sd = 0.01)
  bad <- sample(m, 20)
  direct[bad] <- direct[bad] + 1
  obs <- c(direct, diff(truth) + stats::rnorm(m - 1, sd = 0.01))
  D <- Matrix::bandSparse(m - 1, m, 0:1, list(rep(-1, m - 1), rep(1, m - 1)))
  fit <- vorsel(rep(0, m), function(u) c(tanh(u), diff(u)), function(u) rbind(Matrix::Diagonal(x = 1 - tanh(u)^2), D),
                obs = obs, loss = vorsel_loss("huber", 0.05))
  J <- as.matrix(fit$jacobian)
  influence <- huber_influence(residuals(fit), 0.05)
  inverse_A <- solve(crossprod(J, influence$slope * J))
  n <- length(obs)
  expected <- n / (n - m) * inverse_A %*% crossprod(influence$psi * J) %*% inverse_A

  se <- coef(summary(fit))[, "Std. Error"]
  expect_equal(unname(se), sqrt(diag(expected)), tolerance = 1e-8)
  chosen <- c(1L, 700L, 2010L)
  expect_equal(unname(confint(fit, parm = chosen)[, 2] - coef(fit)[chosen]),
               stats::qt(0.975, n - m) * sqrt(diag(expected)[chosen]), tolerance = 1e-8)
  expect_equal(unname(vcov(fit, dense = TRUE)), unname(expected), tolerance = 1e-8)
  # the selection: entries on the pattern of the factor, the whole diagonal among them
  entries <- Matrix::summary(as(vcov(fit), "TsparseMatrix"))
  expect_setequal(entries$i[entries$i == entries$j], seq_len(m))
  expect_equal(entries$x, expected[cbind(entries$i, entries$j)], tolerance = 1e-8)
  # the fitted values' standard errors: the delta method with the sandwich
  se_fit <- predict(fit, se.fit = TRUE)$se.fit
  shown <- c(1:3, m + 1:3)
  expect_equal(se_fit[shown], sqrt(rowSums((J[shown, ] %*% expected) * J[shown, ])), tolerance = 1e-8)
})

test_that("intervals and influence of a robust fit are those of its IRLS-weighted fit", {
  set.seed(3)
  x <- 1:30
  y <- 1 + 0.5 * x + stats::rnorm(30, sd = 0.2)
  y[c(4, 20)] <- y[c(4, 20)] + 5
  fit <- vorsel(y ~ a + b * x, start = c(a = 0, b = 1), loss = vorsel_loss("huber", 0.3))
  r <- residuals(fit)
  influence <- huber_influence(r, 0.3)
  X <- cbind(1, x)
  inverse_A <- solve(crossprod(X * influence$slope, X))
  V <- 30 / 28 * inverse_A %*% crossprod(X * influence$psi) %*% inverse_A
  s2 <- sum(influence$weight * r^2) / 28
  new <- data.frame(x = c(0, 12.5, 40))
  G <- cbind(1, new$x)
  se <- sqrt(rowSums((G %*% V) * G))
  predicted <- predict(fit, new, se.fit = TRUE, interval = "prediction")
  expect_equal(unname(predicted$se.fit), se, tolerance = 1e-8)
  expect_equal(predicted$residual.scale, sqrt(s2), tolerance = 1e-10)
  expect_equal(unname(predicted$fit[, "upr"] - predicted$fit[, "fit"]), stats::qt(0.975, 28) * sqrt(se^2 + s2),
               tolerance = 1e-8)
  expect_equal(unname(predict(fit, new, interval = "confidence")[, "lwr"]), drop(G %*% coef(fit)) - stats::qt(0.975, 28) * se,
               tolerance = 1e-8)
  Xw <- sqrt(influence$weight) * X
  h <- rowSums((Xw %*% solve(crossprod(Xw))) * Xw)
  expect_equal(unname(hatvalues(fit)), h, tolerance = 1e-8)
  expect_equal(unname(cooks.distance(fit)), influence$weight * r^2 * h / (2 * s2 * (1 - h)^2), tolerance = 1e-8)
  # a redescending loss leaves the gross outliers no weight and no leverage
  tukey <- vorsel(y ~ a + b * x, start = coef(fit), loss = vorsel_loss("tukey", 1))
  expect_equal(unname(hatvalues(tukey)[c(4, 20)]), c(0, 0))
  expect_equal(unname(cooks.distance(tukey)[c(4, 20)]), c(0, 0))
})
