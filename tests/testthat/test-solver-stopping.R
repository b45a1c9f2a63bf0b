# Stopping rules, counters, the information vector and the refused
# arguments, on problems small enough to follow by hand.

identity3 <- Matrix::Diagonal(3)

test_that("every termination reason, with its return value and exact counters", {
  # m = 1 problems: f(p) = p with the right or the wrong sign of Jacobian,
  # f(p) = 1e-20 p (a nearly singular system), sqrt(p) (NaN below 0), p^2
  # (no gradient at 0). Columns: ret, iterations, reason, nfev, njev, nlss.
  no_eps1 <- c(1e-3, 0, 1e-12, 1e-12, 1e-6, 1)
  cases <- list(
    list(name = "small error at the start", args = list("linear", c(1, 2, 3), A = identity3, x = c(1, 2, 3)),
         want = c(0, 0, 6, 1, 0, 0), p = c(1, 2, 3)),
    list(name = "small gradient at the start", args = list("square", c(0, 0), x = c(-1, -1)),
         want = c(0, 0, 1, 1, 1, 0), p = c(0, 0)),
    list(name = "small step", args = list("linear", c(0, 0, 0), A = identity3, x = c(1, 1, 1),
                                          opts = c(1e-3, 1e-12, 1e-2, 1e-12, 1e-6, 1)),
         want = c(2, 2, 2, 2, 2, 2)),
    list(name = "iteration limit", args = list("linear", c(0, 0, 0), A = identity3, x = c(1, 1, 1), itmax = 1L),
         want = c(1, 1, 3, 2, 1, 1)),
    list(name = "singular system", args = list("linear", 1, A = Matrix::Matrix(1e-20, 1, 1), x = 1, opts = no_eps1),
         want = c(-1, 1, 4, 1, 1, 1), p = 1),
    list(name = "no reduction", args = list("linear", 0, A = Matrix::Matrix(1, 1, 1), x = 1, jac_sign = -1),
         want = c(1, 1, 5, 31, 1, 30), p = 0),
    list(name = "non-finite error", args = list("root", 1, x = 0), want = c(-1, 1, 7, 2, 1, 1), p = 1),
    list(name = "non-finite error in the last iteration", args = list("root", 1, x = 0, itmax = 1L),
         want = c(1, 1, 3, 2, 1, 1), p = 1),
    list(name = "singular system in the last iteration",
         args = list("linear", 1, A = Matrix::Matrix(1e-20, 1, 1), x = 1, itmax = 1L, opts = no_eps1),
         want = c(1, 1, 3, 1, 1, 1), p = 1))
  for (case in cases) {
    res <- do.call(solver_fit, c("derccs", case$args))
    info <- named_info(res)
    expect_identical(c(res$ret, info[c("iters", "reason", "nfev", "njev", "nlss")]),
                     as.numeric(case$want), ignore_attr = TRUE, label = case$name)
    expect_identical(res$nfunc, as.integer(info[["nfev"]]), label = case$name)
    expect_identical(res$njac, as.integer(info[["njev"]]), label = case$name)
    if (!is.null(case$p)) expect_identical(res$p, as.double(case$p), label = case$name)
  }
})

test_that("the information vector after a stop at the start or at the iteration limit", {
  p0 <- mgh_start("broyden", 50)
  start_error <- sum(mgh_residual("broyden", p0)^2)
  for (driver in c("derccs", "dercrs", "difccs")) {
    capture.output(res <- solver_fit(driver, "broyden", p0, itmax = 0L), type = "message")
    expect_identical(res$ret, 0L, label = driver)
    expect_identical(res$p, p0, label = driver)
    expect_equal(res$info, c(start_error, start_error, 0, .Machine$double.xmax, 0, 0, 3, 1, 0, 0),
                 tolerance = 1e-15, label = driver)
  }
  capture.output(found <- solver_fit("difccs", "broyden", p0, itmax = 0L, jac = FALSE), type = "message")
  expect_identical(found$info[8], 1 + 50 + 1)
  expect_identical(found$info[9:10], c(0, 0))

  # A gradient at most eps1 at the start: one Jacobian, no step, info[3] 0.
  res <- solver_fit("derccs", "square", c(0, 0), x = c(-1, -1))
  expect_identical(res$info, c(2, 2, 0, 0, 0, 0, 1, 1, 1, 0))

  # The limit overrides the other reasons found in the last iteration.
  res <- solver_fit("derccs", "rosenbrock", mgh_start("rosenbrock", 100), itmax = 5L)
  expect_identical(res$ret, 5L)
  expect_identical(res$info[6:7], c(5, 3))
})

test_that("the damping shrinks by at most 0.3333333334 and grows by 2, 4, 8, ... on rejections", {
  # f(p) = p, J = I: the model is exact, so the first step gains exactly
  # what it predicts and the damping takes the smallest factor allowed.
  res <- solver_fit("derccs", "linear", c(0, 0, 0), A = identity3, x = c(1, 1, 1), itmax = 1L)
  mu0 <- 1e-3
  mu1 <- mu0 * 0.3333333334
  expect_equal(res$info[5], mu1 / (1 + mu0 - mu1), tolerance = 1e-14)

  # A Jacobian of the wrong sign: 30 rejections raise the damping by
  # 2^(1 + 2 + ... + 30) = 2^465; the diagonal holds the 29th value.
  tau <- 1e-150
  res <- solver_fit("derccs", "linear", 0, A = Matrix::Matrix(1, 1, 1), x = 1, jac_sign = -1,
                    opts = c(tau, 1e-12, 1e-12, 1e-12, 1e-6, 1))
  mu30 <- tau * 2^465
  mu29 <- tau * 2^435
  expect_identical(res$info[7], 5)
  expect_equal(res$info[5], mu30 / ((1 + mu29) - mu30), tolerance = 1e-14)
})

test_that("held unknowns do not enter the gradient test", {
  # f(p) = p, x = (5, 3): the held p[1] = 0 has a gradient of 5, the free
  # p[2] = 3 none, so the fit stops at once with reason 1.
  for (driver in c("derccs", "dercrs")) {
    res <- solver_fit(driver, "linear", c(0, 3), A = Matrix::Diagonal(2), x = c(5, 3), nconvars = 1L)
    expect_identical(res$ret, 0L, label = driver)
    expect_identical(res$info[c(3, 7)], c(0, 1), label = driver)
    expect_identical(res$p, c(0, 3), label = driver)
  }
})

test_that("refused arguments print their message, return -1 and touch neither p nor info", {
  A23 <- Matrix::sparseMatrix(i = c(1, 2, 1), j = 1:3, x = 1, dims = c(2, 3))
  cases <- list(
    list(args = list("derccs", "linear", c(1, 2, 3), A = A23),
         msg = "vrs_core(): cannot solve a problem with fewer measurements [2] than unknowns [3]"),
    list(args = list("difccs", "linear", c(1, 2, 3), A = A23, jac = FALSE),
         msg = "vrs_core(): cannot solve a problem with fewer measurements [2] than unknowns [3]"),
    list(args = list("derccs", "linear", c(1, 2, 3), A = identity3, nconvars = -1L),
         msg = "vrs_core(): number of variables to be kept constant must be non negative ([-1])"),
    list(args = list("derccs", "linear", c(1, 2, 3), A = identity3, jac = FALSE),
         msg = "vrs_core(): a function computing the Jacobian should be supplied!"),
    list(args = list("dercrs", "linear", c(1, 2, 3), A = identity3, jac = FALSE),
         msg = "vrs_core(): a function computing the Jacobian should be supplied!"),
    list(args = list("difcrs", "linear", c(1, 2, 3), A = identity3, Jnnz = 0L),
         msg = "vrs_core(): invalid Jacobian size speficied, number of nonzero elements must be positive! [0]"))
  for (case in cases) {
    out <- do.call(solver_fit_messages, case$args)
    expect_identical(out$messages, case$msg)
    expect_identical(out$res$ret, -1L)
    expect_identical(out$res$p, c(1, 2, 3))
    expect_true(all(is.na(out$res$info)))
    expect_identical(out$res$nfunc, 0L)
  }
})

test_that("n = m runs, and the finite-difference drivers announce themselves", {
  out <- solver_fit_messages("derccs", "linear", c(0, 0, 0), A = identity3, x = c(1, 2, 3))
  expect_identical(out$messages, "")
  expect_gte(out$res$ret, 1L)
  slow <- "\n*** warning: no analytic Jacobian function supplied to vrs_core(), performance will suffer!\n"
  discover <- "\n*** warning: requested attempt to discover the Jacobian's nonzero pattern might fail quietly in vrs_core()!"
  out <- solver_fit_messages("difccs", "linear", c(0, 0, 0), A = identity3, x = c(1, 2, 3))
  expect_identical(out$messages, slow)
  expect_identical(out$res$njac, 1L)
  out <- solver_fit_messages("difccs", "linear", c(0, 0, 0), A = identity3, x = c(1, 2, 3), jac = FALSE)
  expect_identical(out$messages, paste0(discover, "\n", slow))
  expect_identical(out$res$njac, 0L)
  expect_equal(out$res$p, c(1, 2, 3), tolerance = 1e-9)
})

test_that("the solver number: 1.9 is CHOLMOD, others stop the fit naming the solver or the number", {
  cases <- list(
    list(solver = 2, msg = "unsupported sparse direct solver \"CSPARSE\" specified to vrs_core(), exiting!"),
    list(solver = 14.5, msg = "unsupported sparse direct solver \"MUMPS\" specified to vrs_core(), exiting!"),
    list(solver = 0, msg = "unknown sparse direct solver \"0\" specified to vrs_core(), exiting!"),
    list(solver = 15, msg = "unknown sparse direct solver \"15\" specified to vrs_core(), exiting!"),
    list(solver = -1.7, msg = "unknown sparse direct solver \"-1\" specified to vrs_core(), exiting!"),
    list(solver = NaN, msg = "unknown sparse direct solver \"-2147483648\" specified to vrs_core(), exiting!"),
    list(solver = 3e9, msg = "unknown sparse direct solver \"-2147483648\" specified to vrs_core(), exiting!"))
  for (case in cases) {
    opts <- c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, case$solver)
    expect_error(solver_fit("derccs", "linear", c(0, 0, 0), A = identity3, x = c(1, 2, 3), opts = opts),
                 case$msg, fixed = TRUE)
  }
  res <- solver_fit("derccs", "linear", c(0, 0, 0), A = identity3, x = c(1, 2, 3),
                    opts = c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 1.9))
  expect_identical(res, solver_fit("derccs", "linear", c(0, 0, 0), A = identity3, x = c(1, 2, 3)))
  # Pattern discovery runs before the number is looked at.
  shim <- solver_shim()
  .Call("slv_model_calls", PACKAGE = shim)
  expect_error(capture.output(solver_fit("difccs", "linear", c(0, 0, 0), A = identity3, jac = FALSE,
                                         opts = c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 2)), type = "message"),
               "CSPARSE", fixed = TRUE)
  expect_identical(.Call("slv_model_calls", PACKAGE = shim), 4L)
})

test_that("a free unknown that no measurement depends on stops the first iteration", {
  # Column 2 (index 1) of A is empty; with one held unknown in front the
  # index counts from the start of p.
  A <- Matrix::sparseMatrix(i = c(1, 2), j = c(1, 1), x = c(1, 2), dims = c(2, 2))
  A3 <- Matrix::sparseMatrix(i = c(1, 2, 3, 3), j = c(1, 2, 1, 2), x = 1, dims = c(3, 3))
  # R code tells this failure apart by the condition's class and reads the
  # column from its value, not from the message.
  for (driver in c("derccs", "dercrs", "difccs")) {
    err <- expect_error(capture.output(solver_fit(driver, "linear", c(1, 1), A = A, x = c(1, 1)), type = "message"),
                        "vrs_core(): Hessian's column 1 is empty, the corresponding Jacobian column is also empty?",
                        fixed = TRUE, class = "vorsel_empty_column")
    expect_identical(err$value, 1L)
    err <- expect_error(capture.output(solver_fit(driver, "linear", c(1, 1, 1), A = A3, x = c(1, 1, 1),
                                                  nconvars = 1L), type = "message"),
                        "vrs_core(): Hessian's column 2 is empty", fixed = TRUE, class = "vorsel_empty_column")
    expect_identical(err$value, 2L)
  }
})

test_that("the squared error is summed in blocks of eight, the leftovers from the last down", {
  in_order <- function(e) {
    s <- c(0, 0, 0, 0)
    n <- length(e)
    blocks <- n - n %% 8
    for (i in seq_len(blocks) - 1) s[i %% 4 + 1] <- s[i %% 4 + 1] + e[i + 1]^2
    for (t in rev(seq_len(n - blocks) - 1)) {
      slot <- c(3, 2, 1, 4)[t %% 4 + 1]
      s[slot] <- s[slot] + e[blocks + t + 1]^2
    }
    (s[1] + s[2]) + (s[3] + s[4])
  }
  left_to_right <- function(e) Reduce(function(s, v) s + v^2, e, 0)
  set.seed(3)
  p <- exp(rnorm(21, sd = 8)) * sign(rnorm(21))
  x <- exp(rnorm(21, sd = 8))
  # f(p) = p: the model values are p itself, the error x - p or -p.
  without_x <- solver_fit("derccs", "linear", p, A = Matrix::Diagonal(21), itmax = 0L)
  with_x <- solver_fit("derccs", "linear", p, A = Matrix::Diagonal(21), x = x, itmax = 0L)
  expect_identical(without_x$info[1:2], rep(in_order(-p), 2))
  expect_identical(with_x$info[1:2], rep(in_order(x - p), 2))
  # The fixture tells the orders apart.
  expect_false(identical(in_order(-p), left_to_right(-p)))
  expect_false(identical(in_order(x - p), left_to_right(x - p)))
})
