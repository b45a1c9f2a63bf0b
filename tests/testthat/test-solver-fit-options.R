# vorsel_fit() and its options record, through the C-callables: the
# defaults are the drivers, the damping and difference rules change the
# iteration as documented, the notes replace the printed warnings.

fit_with <- function(kind, p, ..., options = NULL) {
  solver_fit_messages("fit", kind, p, ..., options = options)
}

test_that("with default options vorsel_fit() is the driver of its Jacobian mode, bit for bit and print for print", {
  cases <- list(
    list(driver = "derccs", jac_mode = 0L, crs = 0L, jac = TRUE),
    list(driver = "dercrs", jac_mode = 0L, crs = 1L, jac = TRUE),
    list(driver = "difccs", jac_mode = 1L, crs = 0L, jac = TRUE),
    list(driver = "difcrs", jac_mode = 1L, crs = 1L, jac = TRUE),
    list(driver = "difccs", jac_mode = 2L, crs = 0L, jac = FALSE))
  for (kind in c("rosenbrock", "boundary")) {
    p0 <- mgh_start(kind, 40)
    for (case in cases) {
      label <- paste(kind, case$driver, case$jac_mode)
      old <- solver_fit_messages(case$driver, kind, p0, jac = case$jac)
      for (options in list(NULL, list(), list(eps_gain = 0))) {
        new <- fit_with(kind, p0, jac = case$jac, jac_mode = case$jac_mode, crs = case$crs, options = options)
        expect_identical(new$res[c("ret", "p", "info", "nfunc", "njac")],
                         old$res[c("ret", "p", "info", "nfunc", "njac")], label = label)
        expect_identical(new$messages, old$messages, label = label)
        expect_identical(new$res$notes, 0L, label = label)
      }
    }
  }
})

test_that("quiet fits print nothing and return the notes instead", {
  p0 <- mgh_start("broyden", 20)
  cases <- list(list(jac_mode = 0L, jac = TRUE, notes = 0L),
                list(jac_mode = 1L, jac = TRUE, notes = 1L),
                list(jac_mode = 2L, jac = FALSE, notes = 3L))
  for (case in cases) {
    loud <- fit_with("broyden", p0, jac = case$jac, jac_mode = case$jac_mode, options = list())
    quiet <- fit_with("broyden", p0, jac = case$jac, jac_mode = case$jac_mode, options = list(quiet = 1L))
    expect_identical(quiet$messages, "", label = case$jac_mode)
    expect_identical(quiet$res$notes, case$notes, label = case$jac_mode)
    expect_identical(quiet$res$info, loud$res$info, label = case$jac_mode)
    expect_identical(nzchar(loud$messages), case$notes != 0L, label = case$jac_mode)
  }
})

test_that("settings out of range and inconsistent Jacobian modes are errors", {
  p0 <- mgh_start("broyden", 10)
  cases <- list(
    list(args = list(options = list(damping = 2L)), msg = "unknown damping 2"),
    list(args = list(options = list(fd_rule = -1L)), msg = "unknown finite-difference rule -1"),
    list(args = list(options = list(fd_step = 5L)), msg = "unknown finite-difference step rule 5"),
    list(args = list(options = list(fd_delta = 0)), msg = "fd_delta must be positive and finite"),
    list(args = list(options = list(fd_delta = NaN)), msg = "fd_delta must be positive and finite"),
    list(args = list(options = list(eps_gain = -1)), msg = "eps_gain must be finite and >= 0"),
    list(args = list(options = list(eps_gain = Inf)), msg = "eps_gain must be finite and >= 0"),
    list(args = list(options = list(solver = 0L)), msg = "unknown linear solver 0"),
    list(args = list(options = list(solver = 5L)), msg = "unknown linear solver 5"),
    list(args = list(options = list(eps_cosine = -1)), msg = "eps_cosine must be finite and >= 0"),
    list(args = list(options = list(eps_cosine = NaN)), msg = "eps_cosine must be finite and >= 0"),
    list(args = list(options = list(step = 2L)), msg = "unknown step rule 2"),
    list(args = list(jac_mode = 3L), msg = "unknown jac_mode 3"),
    list(args = list(jac_mode = 2L, jac = TRUE), msg = "pattern discovery takes no Jacobian function"),
    list(args = list(jac_mode = 1L, jac = FALSE), msg = "finite differences over a pattern need the pattern function"))
  for (case in cases) {
    expect_error(do.call(fit_with, c(list("broyden", p0), case$args)), case$msg, fixed = TRUE, label = case$msg)
  }
})

test_that("conjugate-gradient steps (VRS_SOLVER_PCG) reach the factorization's solution in every Jacobian form", {
  cases <- list(
    list(jac_mode = 0L, crs = 0L, jac = TRUE, nconvars = 0L),
    list(jac_mode = 0L, crs = 1L, jac = TRUE, nconvars = 0L),
    list(jac_mode = 0L, crs = 0L, jac = TRUE, nconvars = 3L),
    list(jac_mode = 0L, crs = 1L, jac = TRUE, nconvars = 3L),
    list(jac_mode = 1L, crs = 0L, jac = TRUE, nconvars = 0L),
    list(jac_mode = 2L, crs = 0L, jac = FALSE, nconvars = 0L))
  # the default (assembled, solved), then through J, solved and forced.
  # Forced steps take another path to the solution than the factorization,
  # and the drivers' eps3 = 1e-12 stops a zero-residual problem (boundary)
  # up to 2e-5 from it: both fits go on to 1e-24 here.
  settings <- list(list(), list(pcg_operator = 1L), list(pcg_operator = 1L, pcg_forcing = 0.1),
                   list(pcg_operator = 2L, pcg_forcing = 0.1))
  for (kind in c("rosenbrock", "broyden", "boundary")) {
    p0 <- mgh_start(kind, 40)
    for (case in cases) {
      args <- list(kind, p0, jac = case$jac, jac_mode = case$jac_mode, crs = case$crs, nconvars = case$nconvars)
      cholesky <- do.call(fit_with, c(args, list(options = list(quiet = 1L, eps3 = 1e-24))))$res
      for (setting in settings) {
        label <- paste(kind, case$jac_mode, case$crs, case$nconvars, paste(names(setting), setting, collapse = " "))
        pcg <- do.call(fit_with, c(args, list(options = c(list(quiet = 1L, solver = 2L, eps3 = 1e-24), setting))))$res
        expect_gte(pcg$ret, 0L, label = label)
        expect_true(pcg$info[[7]] %in% c(1, 2, 6), label = label)
        expect_lt(max(abs(pcg$p - cholesky$p)), 1e-6 * max(abs(cholesky$p)), label = label)
        expect_identical(pcg$p[seq_len(case$nconvars)], p0[seq_len(case$nconvars)], label = label)
      }
    }
  }
})

test_that("scaled damping damps each parameter by its own curvature: mu starts at tau, info[5] is mu", {
  p0 <- mgh_start("rosenbrock", 2)
  # One step from the start: J^T J + tau D with D = diag(J^T J) is
  # (1 + tau) diag(J^T J) plus the off-diagonal part, solved here in R.
  one <- fit_with("rosenbrock", p0, itmax = 1L, options = list(damping = 1L, tau = 0.5))$res
  J <- rbind(c(-20 * p0[1], 10), c(-1, 0))
  A <- crossprod(J)
  diag(A) <- diag(A) * 1.5
  step <- solve(A, crossprod(J, -mgh_residual("rosenbrock", p0)))
  expect_equal(one$p, p0 + as.vector(step), tolerance = 1e-12)
  mu <- named_info(one)[["mu"]]
  t <- 2 * (named_info(one)[["e0"]] - named_info(one)[["e"]]) /
    sum(step * (0.5 * diag(crossprod(J)) * step + crossprod(J, -mgh_residual("rosenbrock", p0)))) - 1
  expect_equal(mu, 0.5 * max(1 - t^3, 0.3333333334), tolerance = 1e-10)
})

test_that("scaled damping follows the same path whatever the units of the parameters; mu I does not", {
  # A model in which the parameters enter as u = s * q: Rosenbrock written
  # in q, with scales six orders of magnitude apart.
  scales <- c(1e3, 1e-3)
  rosen <- function(u) c(10 * (u[2] - u[1]^2), 1 - u[1])
  # Eight iterations are the point: the iteration limit's warning is muffled.
  run <- function(s, damping) {
    suppressWarnings(vorsel(c(-1.2, 1) / s, function(q) rosen(q * s), obs = c(0, 0),
           jac = function(q) Matrix::Matrix(cbind(c(-20 * q[1] * s[1]^2, -s[1]), c(10 * s[2], 0)), sparse = FALSE),
           control = vorsel_control(damping = damping, eps1 = 0, eps2 = 0, eps3 = 0, maxiter = 8)))
  }
  # The stopping rules on |J^T e| and ||dp|| are not invariant themselves:
  # the path is compared over eight iterations.
  for (damping in c("scaled", "identity")) {
    plain <- run(c(1, 1), damping)
    scaled <- run(scales, damping)
    if (damping == "scaled") {
      expect_equal(coef(scaled) * scales, coef(plain), tolerance = 1e-9)
      expect_equal(scaled$ss_final, plain$ss_final, tolerance = 1e-9)
    } else {
      expect_gt(max(abs(coef(scaled) * scales - coef(plain))), 1e-3)
    }
  }
})

test_that("a non-finite model at a trial point ends the drivers' fit, but only shortens the step when rejected", {
  ends <- solver_fit("derccs", "root", 1, x = 0)
  expect_identical(named_info(ends)[["reason"]], 7)
  for (damping in 0:1) {
    goes_on <- fit_with("root", 1, x = 0, options = list(reject_nonfinite = 1L, damping = damping))$res
    info <- named_info(goes_on)
    expect_gte(goes_on$ret, 1)
    expect_false(info[["reason"]] == 7)
    expect_true(goes_on$p >= 0)
    expect_lt(info[["e"]], 1e-6)
    # the rejected trials were evaluated and counted
    expect_gt(info[["nlss"]], info[["iters"]])
  }
})

test_that("relative finite-difference steps give accurate Jacobians where the floor rule cannot", {
  # Parameters near 1e-7 and near 1e+4; the floor of 1e-6 swamps the first
  # and 1e-4 |p| is a crude step for the second.
  p <- c(a = 3e-7, b = 2e4)
  model <- function(q) c(exp(q[["a"]] * 1e7), log(q[["b"]]) * q[["a"]] * 1e7, sin(q[["b"]] / 1e4))
  exact <- function(q) rbind(c(1e7 * exp(q[["a"]] * 1e7), 0), c(log(q[["b"]]) * 1e7, q[["a"]] * 1e7 / q[["b"]]),
                             c(0, cos(q[["b"]] / 1e4) / 1e4))
  obs <- model(p) + c(0.01, -0.02, 0.005)
  cases <- list(list(differences = "central", tolerance = 1e-8),
                list(differences = "forward", tolerance = 1e-6),
                list(differences = "classic", tolerance = NA))
  for (case in cases) {
    # Only the Jacobian at the end is compared: with the crude classic steps
    # no step lowers the sum of squares, which vorsel() warns about.
    fit <- suppressWarnings(vorsel(p, model, obs = obs, pattern = matrix(1, 3, 2),
                                   control = vorsel_control(differences = case$differences)))
    J <- exact(coef(fit))
    worst <- max(abs(as.matrix(fit$jacobian) - J) / pmax(abs(J), 1e-300) * (J != 0))
    if (is.na(case$tolerance)) expect_gt(worst, 1e-3, label = case$differences)
    else expect_lt(worst, case$tolerance, label = case$differences)
  }
})

test_that("eps_gain: a small gradient stops only with a small predicted reduction; rounding-level steps stop", {
  A <- Matrix::Matrix(c(1, 1, 1, 0, 1, 2), 3, 2)
  least_squares <- c(0.5, 0.5)  # of A p = (1, 0, 2), residual sum of squares 3
  linear <- list("linear", c(0, 0), A = A, x = c(1, 0, 2))
  # want: reasons without and with eps_gain = 1e-4
  cases <- list(
    # Three observations that A p reproduces: after two steps the gradient
    # is below 1e-3 while the sum of squares is 6e-12, and every step still
    # predicts to remove all of it, so only the sum-of-squares rule ends it.
    list(name = "zero residual", args = list("linear", c(0, 0), A = A, x = c(1, 2, 3)),
         options = list(eps1 = 1e-3, eps3 = 1e-20), want = c(1L, 6L)),
    # f = p^2 fitted to 0, as many observations as unknowns: no sigma, so
    # the gradient alone decides, as without eps_gain.
    list(name = "square system", args = list("square", c(1, 1), x = c(0, 0)),
         options = list(eps1 = 1e-3, eps3 = 1e-20), want = c(1L, 1L)),
    # Residuals of 3: near the solution the step predicts almost nothing,
    # so the gradient rule stops at the same point, after one more solve.
    list(name = "non-zero residual, small gradient", args = linear, options = list(eps1 = 1e-6),
         want = c(1L, 1L)),
    # Without the gradient rule the old fit rejects trial after trial whose
    # gain is lost in rounding until the step is small.
    list(name = "non-zero residual, rounding", args = linear, options = list(), want = c(2L, 9L)))
  for (case in cases) {
    old <- do.call(fit_with, c(case$args, list(options = c(case$options, eps_gain = 0))))$res
    new <- do.call(fit_with, c(case$args, list(options = c(case$options, eps_gain = 1e-4))))$res
    expect_identical(as.integer(c(named_info(old)[["reason"]], named_info(new)[["reason"]])), case$want,
                     label = case$name)
    if (case$name == "zero residual") {
      expect_gt(named_info(old)[["e"]], 1e-12)
      expect_lte(named_info(new)[["e"]], 1e-20)
    } else if (case$name == "square system") {
      expect_identical(new[c("ret", "p", "info")], old[c("ret", "p", "info")])
    } else {
      expect_equal(new$p, least_squares, tolerance = 1e-8, label = case$name)
      expect_lte(named_info(new)[["nfev"]], named_info(old)[["nfev"]], label = case$name)
    }
    if (case$name == "non-zero residual, small gradient") {
      expect_identical(new$p, old$p)
      expect_identical(named_info(new)[c("iters", "nfev")], named_info(old)[c("iters", "nfev")])
      expect_identical(named_info(new)[["nlss"]], named_info(old)[["nlss"]] + 1)
    }
    if (case$name == "non-zero residual, rounding") {
      expect_lt(named_info(new)[["nlss"]], named_info(old)[["nlss"]])
    }
  }
})

test_that("fail_nonfinite_start: a start whose sum of squares overflows fails at once, and only when asked", {
  p0 <- mgh_start("broyden", 10)
  far <- rep(1e200, 10)
  strict <- fit_with("broyden", p0, x = far, options = list(fail_nonfinite_start = 1L))$res
  expect_identical(strict$ret, -1L)
  expect_identical(named_info(strict)[["reason"]], 7)
  expect_identical(named_info(strict)[["iters"]], 0)
  expect_identical(strict$p, p0)
  expect_identical(named_info(strict)[["e0"]], Inf)
  # the drivers' record starts from it and iterates
  plain <- fit_with("broyden", p0, x = far, options = list())$res
  expect_gt(named_info(plain)[["iters"]], 0)
})

test_that("geodesic acceleration reaches the plain steps' minimum, with one probe of the model per solve", {
  p0 <- mgh_start("rosenbrock", 2)
  plain <- fit_with("rosenbrock", p0, options = list(eps1 = 1e-15, eps3 = 0))$res
  accelerated <- fit_with("rosenbrock", p0, options = list(eps1 = 1e-15, eps3 = 0, geodesic = 1L))$res
  expect_equal(accelerated$p, c(1, 1), tolerance = 1e-8)
  expect_equal(accelerated$p, plain$p, tolerance = 1e-8)
  info <- named_info(accelerated)
  # the start, then per solve a probe and (unless a rule stops first) a trial
  expect_gt(info[["nfev"]], info[["nlss"]] + 1)
  expect_lte(info[["nfev"]], 2 * info[["nlss"]] + 1)
})

test_that("a robust loss reaches its minimum with the Jacobian in rows or in columns, few rows rescaled or all", {
  # a quadratic trend with three gross outliers; Huber's loss rescales only
  # their rows, Cauchy's every row
  set.seed(5)
  t <- seq(0, 1, length.out = 60)
  A <- cbind(1, t, t^2)
  y <- drop(A %*% c(1, -2, 3)) + stats::rnorm(60, sd = 0.01)
  y[c(7, 30, 51)] <- y[c(7, 30, 51)] + c(1, -2, 1.5)
  a <- 0.05
  rho <- list(huber = function(z) ifelse(z <= 1, z, 2 * sqrt(z) - 1), cauchy = log1p)
  first <- list(huber = function(z) ifelse(z <= 1, 1, 1 / sqrt(z)), cauchy = function(z) 1 / (1 + z))
  for (loss in names(rho)) {
    objective <- function(p) a^2 * sum(rho[[loss]]((y - A %*% p)^2 / a^2))
    gradient <- function(p) {
      r <- drop(y - A %*% p)
      -2 * drop(crossprod(A, r * first[[loss]](r^2 / a^2)))
    }
    ref <- stats::nlminb(c(0, 0, 0), objective, gradient, control = list(rel.tol = 1e-15, x.tol = 1e-15))
    for (crs in 0:1) {
      label <- paste(loss, if (crs == 1L) "rows" else "columns")
      fit <- fit_with("linear", c(0, 0, 0), A = A, x = y, crs = crs, itmax = 200L,
                      options = list(quiet = 1L, loss = if (loss == "huber") 1L else 3L, loss_scale = a,
                                     eps1 = 1e-14, eps2 = 1e-14, eps3 = 0))$res
      expect_true(fit$info[[7]] %in% c(1, 2, 6), label = label)
      expect_lt(max(abs(fit$p - ref$par) / abs(ref$par)), 1e-6, label = label)
      expect_equal(fit$info[[2]], objective(fit$p), tolerance = 1e-12, label = label)
    }
  }
})
