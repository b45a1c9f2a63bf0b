# The model of puromycin_problem() that records every parameter vector it
# is evaluated at, so that a test can see whether any left the box.
recording_model <- function() {
  env <- new.env()
  env$points <- list()
  list(fn = function(p, conc) {
    env$points[[length(env$points) + 1L]] <- p
    p[["Vm"]] * conc / (p[["K"]] + conc)
  }, points = function() do.call(rbind, env$points))
}

port_reference <- function(lower, upper, weights = NULL) {
  d <- subset(datasets::Puromycin, state == "treated")
  d$w <- if (is.null(weights)) 1 else weights
  stats::nls(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1), algorithm = "port",
             lower = lower, upper = upper, weights = w,
             control = stats::nls.control(tol = 1e-10, warnOnly = TRUE, maxiter = 200))
}

# The box's optimality conditions at the solution: a parameter on its
# lower bound has J^T e <= 0 (the descent direction leaves the box), on its
# upper bound J^T e >= 0, inside the box J^T e = 0; to tolerance times the
# scale of J^T e.
expect_box_optimal <- function(fit, lower, upper, tolerance = 1e-6) {
  free <- !fit$fixed
  g <- as.vector(Matrix::crossprod(fit$jacobian, weighted_residuals_of(fit)))
  q <- coef(fit)[free]
  scale <- max(abs(g), sqrt(colSums(as.matrix(fit$jacobian)^2)) * sqrt(deviance(fit)))
  at_lower <- q <= lower[free]
  at_upper <- q >= upper[free]
  expect_true(all(g[at_lower] <= tolerance * scale))
  expect_true(all(g[at_upper] >= -tolerance * scale))
  expect_true(all(abs(g[!at_lower & !at_upper]) <= tolerance * scale))
}

weighted_residuals_of <- function(fit) residuals(fit, type = "deviance")

test_that("Puromycin with K >= 0.08 reaches the constrained optimum of nls(algorithm = \"port\") from every Jacobian", {
  p <- puromycin_problem()
  port <- port_reference(lower = c(0, 0.08), upper = c(Inf, Inf))
  expect_equal(unname(coef(port)), c(222.2759, 0.08), tolerance = 1e-6)
  expect_equal(deviance(port), 1524.68, tolerance = 1e-5)
  d <- subset(datasets::Puromycin, state == "treated")
  lower <- c(Vm = -Inf, K = 0.08)
  sources <- list(
    analytic = function(fn) vorsel(p$start, fn, p$jac, obs = p$rate, conc = p$conc, lower = lower),
    discovered = function(fn) vorsel(p$start, fn, obs = p$rate, conc = p$conc, lower = c(K = 0.08)),
    pattern = function(fn) vorsel(p$start, fn, obs = p$rate, conc = p$conc, pattern = matrix(1, 12, 2),
                                  lower = c(-Inf, 0.08)),
    forward = function(fn) vorsel(p$start, fn, obs = p$rate, conc = p$conc, lower = lower,
                                  control = vorsel_control(differences = "forward")),
    classic = function(fn) vorsel(p$start, fn, obs = p$rate, conc = p$conc, lower = lower,
                                  control = vorsel_control(differences = "classic", delta = -1e-6)),
    formula = function(fn) vorsel(rate ~ fn(c(Vm = Vm, K = K), conc), data = d, start = p$start,
                                  lower = lower))
  for (name in names(sources)) {
    recorder <- recording_model()
    fit <- suppressMessages(without_solver_notes(sources[[name]](recorder$fn)))
    points <- recorder$points()
    expect_true(fit$converged, label = name)
    expect_true(all(points[, "K"] >= 0.08), label = paste(name, "stays in the box"))
    expect_relative(coef(fit), coef(port))
    expect_identical(coef(fit)[["K"]], 0.08, label = name)
    expect_relative(deviance(fit), deviance(port))
    expect_identical(fit$at_bound, c(Vm = NA, K = "lower"), label = name)
    expect_box_optimal(fit, lower, c(Inf, Inf))
  }
})

test_that("upper bounds, weights and bounds far from the optimum", {
  p <- puromycin_problem()
  free_fit <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc))
  # an upper bound on Vm that binds
  port <- port_reference(lower = c(-Inf, -Inf), upper = c(200, Inf))
  capped <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc, upper = c(Vm = 200)))
  expect_relative(coef(capped), coef(port))
  expect_identical(capped$at_bound, c(Vm = "upper", K = NA))
  expect_box_optimal(capped, c(-Inf, -Inf), c(200, Inf))

  # weighted and bounded, through the formula
  d <- subset(datasets::Puromycin, state == "treated")
  weighted_port <- port_reference(lower = c(0, 0.08), upper = c(Inf, Inf), weights = 1 / d$rate)
  weighted <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = p$start, weights = 1 / rate,
                     lower = c(0, 0.08))
  expect_relative(coef(weighted), coef(weighted_port))
  expect_relative(deviance(weighted), deviance(weighted_port))
  expect_box_optimal(weighted, c(0, 0.08), c(Inf, Inf))

  # the ways of giving bounds: by name (in any order), in order with partial
  # names, one for all
  ways <- list(list(lower = c(K = 0.08, Vm = 0)), list(lower = c(Vm = 0, 0.08)), list(lower = c(0, 0.08)),
               list(lower = c(Vm = 0, K = 0.08), upper = 1e4))
  for (way in ways) {
    fit <- suppressMessages(do.call(vorsel, c(list(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc), way)))
    expect_identical(fit$lower, c(0, 0.08), label = deparse(way))
    expect_identical(fit$at_bound, c(Vm = NA, K = "lower"), label = deparse(way))
  }

  # bounds that do not bind leave the fit as without them
  loose <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc, lower = 0, upper = 1e3))
  expect_equal(coef(loose), coef(free_fit), tolerance = 1e-9)
  expect_true(all(is.na(loose$at_bound)))
  expect_equal(coef(summary(loose)), coef(summary(free_fit)), tolerance = 1e-8)
})

test_that("a start on a bound is differenced from inside the box, and lower == upper holds a parameter", {
  p <- puromycin_problem()
  free_fit <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc))
  for (rule in c("forward", "central", "classic")) {
    recorder <- recording_model()
    # K starts on its upper bound, above the optimum at 0.064: forward steps
    # must go down, central ones be one-sided
    fit <- without_solver_notes(vorsel(c(Vm = 200, K = 0.1), recorder$fn, obs = p$rate, conc = p$conc,
                                       upper = c(K = 0.1), control = vorsel_control(differences = rule)))
    expect_true(all(recorder$points()[, "K"] <= 0.1), label = rule)
    expect_relative(coef(fit), coef(free_fit), tolerance = 1e-6)
    expect_identical(fit$at_bound, c(Vm = NA_character_, K = NA_character_))
  }

  pinned <- suppressMessages(vorsel(c(Vm = 200, K = 0.07), p$fn, p$jac, obs = p$rate, conc = p$conc,
                                    lower = c(K = 0.07), upper = c(K = 0.07)))
  held <- suppressMessages(vorsel(c(Vm = 200, K = 0.07), p$fn, p$jac, obs = p$rate, conc = p$conc, fixed = "K"))
  expect_equal(coef(pinned), coef(held), tolerance = 1e-10)
})

test_that("an estimate on a bound has no standard error, the others are those with it held there", {
  p <- puromycin_problem()
  bounded <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc, lower = c(K = 0.08)))
  held <- suppressMessages(vorsel(c(Vm = 200, K = 0.08), p$fn, p$jac, obs = p$rate, conc = p$conc, fixed = "K"))
  table <- coef(summary(bounded))
  expect_true(all(is.na(table["K", 2:4])))
  # the bounded fit keeps the residual degrees of freedom of two
  # estimates, as nls(algorithm = "port") does; the held fit has one more
  expect_identical(df.residual(bounded), df.residual(held) - 1L)
  variance_ratio <- df.residual(held) / df.residual(bounded)
  expect_equal(table["Vm", 1:2], coef(summary(held))["Vm", 1:2] * c(1, sqrt(variance_ratio)), tolerance = 1e-8)
  expect_identical(summary(bounded)$at_bound, c(K = "lower"))
  expect_output(print(summary(bounded)), "On a bound, without standard error .*: K \\(lower\\)")

  covariance <- vcov(bounded)
  expect_true(all(is.na(covariance["K", ])) && all(is.na(covariance[, "K"])))
  expect_equal(covariance["Vm", "Vm"], vcov(held)[1, 1] * variance_ratio, tolerance = 1e-8)
  sparse <- vcov(bounded, dense = FALSE)
  expect_equal(sparse["Vm", "Vm"], covariance["Vm", "Vm"])
  expect_true(is.na(sparse["K", "K"]))
  expect_true(all(is.na(confint(bounded)["K", ])))

  # the profile interval of K starts at the bound
  profile <- confint(bounded, method = "profile")
  expect_identical(profile["K", 1], 0.08)
  expect_gt(profile["K", 2], 0.08)
})

test_that("a sparse system with a few active bounds satisfies the box's optimality conditions", {
  n <- 400
  upper <- rep(Inf, n)
  capped <- c(50, 51, 200, 333)
  # the Broyden solution is near -0.71 away from the ends: a few are
  # capped below it, one is held above it
  upper[capped] <- -0.75
  lower <- rep(-Inf, n)
  lower[7] <- -0.3
  start <- pmin(pmax(rep(-1, n), lower), upper)
  env <- new.env()
  env$outside <- 0L
  tracked <- function(x) {
    if (any(x < lower | x > upper)) env$outside <- env$outside + 1L
    broyden_residual(x)
  }
  for (jacobian in c("analytic", "pattern")) {
    env$outside <- 0L
    fit <- without_solver_notes(if (jacobian == "analytic") {
      vorsel(start, tracked, broyden_jacobian, lower = lower, upper = upper)
    } else {
      vorsel(start, tracked, pattern = Matrix::bandSparse(n, n, -1:1), lower = lower, upper = upper)
    })
    expect_identical(env$outside, 0L, label = jacobian)
    expect_true(fit$converged, label = jacobian)
    expect_setequal(unname(which(fit$at_bound == "upper")), capped)
    expect_identical(unname(which(fit$at_bound == "lower")), 7L)
    expect_box_optimal(fit, lower, upper, tolerance = 1e-7)
  }
})

test_that("bounds are checked, in R and in the solver", {
  p <- puromycin_problem()
  fit_with <- function(...) suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc, ...))
  bad <- list(
    list(list(lower = c(K = 0.2)), "starting value of parameter K must lie within"),
    list(list(upper = c(150, 1)), "starting value of parameter Vm must lie within"),
    list(list(lower = 1, upper = 0), "`lower` exceeds `upper` for parameters Vm, K"),
    list(list(lower = c(0, 0, 0)), "`lower` has 3 values: give 1, 2"),
    list(list(upper = NA), "`upper` must be numbers without NA"),
    list(list(upper = "a"), "`upper` must be numbers"),
    list(list(lower = c(Z = 0)), "`lower` names parameters that `par` does not have, or names one twice: Z"),
    list(list(lower = c(K = 0, K = 0.01)), "names one twice: K"))
  for (case in bad) expect_error(do.call(fit_with, case[[1]]), case[[2]], label = deparse(case[[1]]))

  # the solver refuses a start outside the box and crossed bounds itself
  call_fit <- function(lower, upper) {
    settings <- list(lower = lower, upper = upper)
    .Call(vorsel:::C_vorsel_fit, function(q) q * c(1, 2), function(q) Matrix::sparseMatrix(1:2, 1:2, x = c(1, 2)),
          c(1, 1), c(3, 4), 0L, 2L, -1L, 10L, settings, 0L, environment())
  }
  expect_error(call_fit(c(2, -Inf), c(Inf, Inf)), "unknown 1 starts at 1, outside its bounds")
  expect_error(call_fit(c(0, 1), c(Inf, 0)), "bounds of unknown 2 are crossed")
  expect_error(call_fit(c(0, 0), c(NaN, 5)), "bounds of unknown 1 are crossed")
  expect_error(call_fit(c(0, 0, 0), c(5, 5)), "settings\\$lower is not a numeric vector of length\\(p\\)")
  solved <- call_fit(c(0, 0), c(2, 1.5))
  expect_equal(solved[[1]], c(2, 1.5))
})

test_that("bounded fits through vorsel_fit() solve nonnegative least squares from every Jacobian source", {
  set.seed(11)
  m <- 30
  A <- Matrix::rsparsematrix(60, m, density = 0.15) + rbind(Matrix::Diagonal(m), Matrix::Matrix(0, 30, m))
  x <- rnorm(60)
  lower <- rep(0, m)
  solutions <- list()
  sources <- list(analytic_ccs = list(jac_mode = 0L, crs = 0L), analytic_crs = list(jac_mode = 0L, crs = 1L),
                  pattern = list(jac_mode = 1L, crs = 0L), discovered = list(jac_mode = 2L, jac = FALSE))
  for (driver in names(sources)) {
    res <- do.call(solver_fit, c(list("fit", "linear", rep(1, m), x = x, A = A,
                                      options = list(lower = lower, quiet = 1L)), sources[[driver]]))
    expect_gte(res$ret, 0)
    expect_identical(res$outside, 0L, label = driver)
    p <- res$p
    g <- as.vector(Matrix::crossprod(A, x - A %*% p))
    scale <- max(abs(Matrix::crossprod(A, x)))
    expect_true(all(p >= 0), label = driver)
    expect_true(any(p == 0), label = driver)
    expect_true(all(abs(g[p > 0]) <= 1e-6 * scale), label = driver)
    expect_true(all(g[p == 0] <= 1e-6 * scale), label = driver)
    solutions[[driver]] <- p
  }
  for (p in solutions[-1]) expect_equal(p, solutions[[1]], tolerance = 1e-6)

  # held leading unknowns: their bounds are not read, even when they exclude them
  held <- solver_fit("fit", "linear", rep(1, m), x = x, A = A, nconvars = 3L, crs = 1L,
                     options = list(lower = c(rep(5, 3), rep(0, m - 3)), quiet = 1L))
  expect_gte(held$ret, 0)
  expect_identical(held$p[1:3], c(1, 1, 1))
  expect_true(all(held$p[-(1:3)] >= 0))
})

test_that("print() names the estimates on a bound", {
  p <- puromycin_problem()
  bounded <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc, lower = c(K = 0.08)))
  expect_output(print(bounded), "On a bound: K \\(lower\\)")
  free <- suppressMessages(vorsel(p$start, p$fn, p$jac, obs = p$rate, conc = p$conc, lower = 0))
  expect_false(any(grepl("On a bound", capture.output(print(free)))))
})
