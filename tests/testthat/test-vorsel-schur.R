# Block elimination (solver = "schur") and the automatic choice of solver.

# A grouped model: per group an amplitude and a rate, one shared slope.
grouped_problem <- function(groups = 30, per = 8, seed = 3) {
  withr::with_seed(seed, {
    g <- rep(seq_len(groups), each = per)
    x <- stats::runif(groups * per)
    y <- stats::rnorm(groups, 2)[g] * exp(-stats::runif(groups, 0.5, 1.5)[g] * x) + 0.7 * x +
      stats::rnorm(groups * per, sd = 0.01)
  })
  par <- c(stats::setNames(rep(1, groups), paste0("a", seq_len(groups))),
           stats::setNames(rep(1, groups), paste0("b", seq_len(groups))), k = 0)
  list(par = par, y = y, g = g,
       fn = function(p) p[g] * exp(-p[groups + g] * x) + p[["k"]] * x,
       jac = function(p) {
         e <- exp(-p[groups + g] * x)
         Matrix::sparseMatrix(i = rep(seq_along(x), 3), j = c(g, groups + g, rep(2 * groups + 1, length(x))),
                              x = c(e, -p[g] * x * e, x), dims = c(length(x), length(p)))
       },
       blocks = split(names(par)[seq_len(2 * groups)], rep(seq_len(groups), 2)))
}

# A tiny bundle adjustment in the plane: camera c (offsets o1, o2, scale s)
# sees point j (q1, q2) at s (q1, q2) + o; every point is seen by `views`
# cameras. The first camera is held to fix the gauge.
bundle_problem <- function(ncam = 5, npts = 40, views = 3, seed = 4) {
  withr::with_seed(seed, {
    first <- sample.int(ncam, npts, replace = TRUE)
    cam <- as.vector(t(outer(first, seq_len(views) - 1, function(a, k) (a - 1 + k) %% ncam + 1)))
    pt <- rep(seq_len(npts), each = views)
    true_cam <- cbind(o1 = stats::rnorm(ncam), o2 = stats::rnorm(ncam), s = stats::runif(ncam, 0.8, 1.2))
    true_pts <- matrix(stats::runif(2 * npts, -1, 1), npts, 2)
    u <- true_cam[cam, "s"] * true_pts[pt, ] + true_cam[cam, c("o1", "o2")]
    obs <- as.vector(t(u)) + stats::rnorm(2 * length(cam), sd = 0.01)
    start <- c(as.vector(t(true_cam)), as.vector(t(true_pts)) + stats::rnorm(2 * npts, sd = 0.1))
  })
  names(start) <- c(paste0(rep(c("o1_", "o2_", "s_"), ncam), rep(seq_len(ncam), each = 3)),
                    paste0(rep(c("q1_", "q2_"), npts), rep(seq_len(npts), each = 2)))
  first_pt <- 3 * ncam
  fn <- function(p) {
    C <- matrix(p[seq_len(first_pt)], ncam, 3, byrow = TRUE)
    Q <- matrix(p[-seq_len(first_pt)], npts, 2, byrow = TRUE)
    as.vector(t(C[cam, 3] * Q[pt, ] + C[cam, 1:2]))
  }
  jac <- function(p) {
    C <- matrix(p[seq_len(first_pt)], ncam, 3, byrow = TRUE)
    Q <- matrix(p[-seq_len(first_pt)], npts, 2, byrow = TRUE)
    k <- seq_along(cam)
    rows <- c(2 * k - 1, 2 * k, 2 * k - 1, 2 * k, 2 * k - 1, 2 * k)
    cols <- c(3 * cam - 2, 3 * cam - 1, 3 * cam, 3 * cam, first_pt + 2 * pt - 1, first_pt + 2 * pt)
    vals <- c(rep(1, 2 * length(k)), Q[pt, 1], Q[pt, 2], C[cam, 3], C[cam, 3])
    Matrix::sparseMatrix(i = rows, j = cols, x = vals, dims = c(2 * length(cam), length(p)))
  }
  list(par = start, y = obs, fn = fn, jac = jac, fixed = c("o1_1", "o2_1", "s_1"),
       blocks = split(names(start)[-seq_len(first_pt)], rep(seq_len(npts), each = 2)))
}

# Groups of unequal size, one seen by a single observation, and a few
# observations that depend on the shared rate alone (rows of J that touch
# no block): y = a_g exp(-k x), and y = exp(-k x) for the ungrouped ones.
# collinear: every group's amplitude split in two parameters that enter as
# their sum, so that each block of J^T J is singular.
offsets_problem <- function(sizes = c(1, 3, 4, 2, 5, 3), free = 4, collinear = FALSE, seed = 6) {
  g <- rep(seq_along(sizes), sizes)
  ng <- length(sizes)
  withr::with_seed(seed, {
    x <- stats::runif(length(g) + free, 0, 2)
    amp <- stats::runif(ng, 1, 3)
    y <- c(amp[g], rep(1, free)) * exp(-0.8 * x) + stats::rnorm(length(x), sd = 0.01)
  })
  grouped <- seq_along(g)
  n_amp <- if (collinear) 2 * ng else ng
  par <- c(stats::setNames(rep(1.5, n_amp), paste0("a", seq_len(n_amp))), k = 0.5)
  amplitude <- function(p) if (collinear) p[g] + p[ng + g] else p[g]
  list(par = par, y = y,
       fn = function(p) c(amplitude(p), rep(1, free)) * exp(-p[["k"]] * x),
       jac = function(p) {
         e <- exp(-p[["k"]] * x)
         amp_cols <- if (collinear) c(g, ng + g) else g
         amp_rows <- if (collinear) c(grouped, grouped) else grouped
         Matrix::sparseMatrix(i = c(amp_rows, seq_along(x)), j = c(amp_cols, rep(n_amp + 1, length(x))),
                              x = c(e[amp_rows], -c(amplitude(p), rep(1, free)) * x * e),
                              dims = c(length(x), length(par)))
       })
}

# One given block, a, that shares observations with many kept unknowns
# (more than a block's share of S is summed apart for): y = a x_i + c_i and
# y = c_i, linear.
wide_problem <- function(k = 600, block = 1, seed = 7) {
  withr::with_seed(seed, {
    x <- matrix(stats::runif(k * block, 1, 2), k, block)
    c0 <- stats::rnorm(k)
    y <- c(as.vector(x %*% rep(2, block)) + c0, c0) + stats::rnorm(2 * k, sd = 0.01)
  })
  A <- rbind(cbind(x, Matrix::Diagonal(k)), cbind(matrix(0, k, block), Matrix::Diagonal(k)))
  A <- methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix")
  a <- if (block == 1) "a" else paste0("a", seq_len(block))
  list(par = c(stats::setNames(rep(1, block), a), stats::setNames(rep(0, k), paste0("c", seq_len(k)))), y = y,
       fn = function(p) as.vector(A %*% p), jac = function(p) A)
}

# Tight stopping rules, so that two solvers' fits end within rounding of
# the same minimum rather than at different iterations' points.
tight <- function(solver, trace = FALSE) {
  vorsel_control(solver = solver, eps_gain = 0, eps1 = 1e-15, eps2 = 1e-15, maxiter = 500, trace = trace)
}

expect_same_fit <- function(fit, reference) {
  se <- summary(reference)$coefficients[, "Std. Error"]
  free <- names(se)[is.finite(se)]  # a parameter on a bound has none
  expect_lt(max(abs(coef(fit)[free] - coef(reference)[free]) / se[free]), 1e-5)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-6)
  expect_equal(summary(fit)$coefficients[, "Std. Error"], se, tolerance = 1e-5)
  expect_equal(fit$ss_final, reference$ss_final, tolerance = 1e-9)
}

test_that("block elimination gives the Cholesky solver's estimates and standard errors", {
  gp <- grouped_problem()
  bp <- bundle_problem()
  op <- offsets_problem()
  lower_a <- c(a3 = 2.7)  # above its unconstrained estimate (2.52): the bound is active
  # through: whether the elimination is formed from J (without bounds) or
  # from the assembled J^T J
  cases <- list(
    "grouped, blocks found" = list(p = gp, args = list(), through = TRUE),
    "grouped, blocks given" = list(p = gp, args = list(blocks = gp$blocks), through = TRUE),
    "grouped, bound active" = list(p = gp, args = list(lower = lower_a), start = c(a3 = 2.8), through = FALSE),
    "grouped, fixed parameters" = list(p = gp, args = list(fixed = c("k", "a2", "b5")), through = TRUE),
    "grouped, weights" = list(p = gp, args = list(weights = rep(c(1, 4), length.out = length(gp$y))), through = TRUE),
    "bundle, blocks found" = list(p = bp, args = list(fixed = bp$fixed), through = TRUE),
    "bundle, blocks given" = list(p = bp, args = list(fixed = bp$fixed, blocks = bp$blocks), through = TRUE),
    "bundle, weights" = list(p = bp, args = list(fixed = bp$fixed, weights = rep(1:3, length.out = length(bp$y))),
                             through = TRUE),
    # a block of one unknown seen by one observation; observations of no block
    "offsets, blocks found" = list(p = op, args = list(), through = TRUE),
    "offsets, blocks given" = list(p = op, args = list(blocks = as.list(paste0("a", 1:6))), through = TRUE),
    "one block beside 600 kept unknowns" = list(p = wide_problem(), args = list(blocks = list("a")), through = TRUE),
    "a block of three beside 600 kept unknowns" = list(p = wide_problem(block = 3),
                                                       args = list(blocks = list(c("a1", "a2", "a3"))), through = TRUE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    par <- case$p$par
    par[names(case$start)] <- case$start
    fit_with <- function(solver, trace = FALSE) {
      args <- case$args
      if (solver == "cholesky") args$blocks <- NULL
      do.call(vorsel, c(list(par, case$p$fn, case$p$jac, obs = case$p$y, control = tight(solver, trace)), args))
    }
    reference <- fit_with("cholesky")
    out <- capture.output(fit <- fit_with("schur", trace = TRUE), type = "output")
    expect_true(fit$converged, label = name)
    expect_same_fit(fit, reference)
    expect_identical(any(grepl("block elimination: .*, formed from J\\)", out)), case$through, label = name)
    if (!is.null(case$start)) expect_equal(coef(fit)[["a3"]], 2.7, label = name)
  }
})

test_that("block elimination through J takes J in rows or columns, with held unknowns, as Cholesky does", {
  # a linear bundle adjustment through the drivers' C interface, with two
  # observations of the cameras alone (rows of no block): the first camera
  # held (the leading unknowns), the points found as blocks
  bp <- bundle_problem(ncam = 4, npts = 30)
  A <- rbind(bp$jac(bp$par), Matrix::sparseMatrix(i = 1:2, j = c(5, 9), x = c(1, 2), dims = c(2, length(bp$par))))
  x <- c(bp$y, 0.1, -0.2)
  jacobian_steps <- vorsel:::solver_code[["note_jacobian_steps"]]
  by_form <- list()
  for (crs in 0:1) {
    fit <- function(solver, itmax = 100L, pcg_operator = 0L) {
      solver_fit("fit", "linear", bp$par, A = A, x = x, crs = crs, nconvars = 3L, itmax = itmax,
                 options = list(quiet = 1L, solver = solver, eps3 = 0, pcg_operator = pcg_operator))
    }
    # one damped step, the same system solved two ways; then the minimum
    expect_equal(fit(3L, 1L)$p, fit(1L, 1L)$p, tolerance = 1e-12, label = paste("crs", crs))
    cholesky <- fit(1L)
    schur <- fit(3L)
    expect_equal(schur$p, cholesky$p, tolerance = 1e-8, label = paste("crs", crs))
    # conjugate gradients on the reduced system (pcg_operator 3), solved in full
    reduced <- fit(2L, pcg_operator = 3L)
    expect_equal(reduced$p, cholesky$p, tolerance = 1e-8, label = paste("crs", crs))
    expect_true(bitwAnd(reduced$notes, jacobian_steps) != 0, label = paste("crs", crs))
    expect_identical(schur$p[1:3], unname(bp$par[1:3]))
    expect_true(bitwAnd(schur$notes, jacobian_steps) != 0, label = paste("crs", crs))
    expect_true(bitwAnd(cholesky$notes, jacobian_steps) == 0)
    by_form[[crs + 1]] <- schur$p
  }
  # rows or columns, the blocks are found alike and eliminated in one order
  expect_identical(by_form[[2]], by_form[[1]])
})

test_that("singular blocks through J: the fit damps them and ends where Cholesky's does", {
  # each group's amplitude in two parameters that enter as their sum: every
  # undamped block of two is singular, so the trust region's first
  # (undamped Gauss-Newton) step fails in the block and is damped instead
  op <- offsets_problem(collinear = TRUE)
  fit_with <- function(solver, trace = FALSE) {
    vorsel(op$par, op$fn, op$jac, obs = op$y, control = vorsel_control(solver = solver, trace = trace))
  }
  out <- capture.output(fit <- fit_with("schur", TRUE), type = "output")
  expect_true(any(grepl("block elimination: 12 of 13 unknowns in 6 blocks, .*, formed from J\\)", out)))
  reference <- fit_with("cholesky")
  expect_equal(fit$ss_final, reference$ss_final, tolerance = 1e-8)
  expect_equal(fitted(fit), fitted(reference), tolerance = 1e-6)
})

test_that("block elimination finds the points of a bundle adjustment and says so under trace", {
  bp <- bundle_problem(ncam = 4, npts = 30)
  out <- capture.output(fit <- vorsel(bp$par, bp$fn, bp$jac, obs = bp$y, fixed = bp$fixed,
                                      control = vorsel_control(solver = "schur", trace = TRUE)))
  # the 60 point coordinates eliminated (a point's two coordinates share no
  # observation, so each is a block of its own); 3 free cameras of 3 kept
  expect_true(any(grepl("block elimination: 60 of 69 unknowns in 60 blocks, reduced system of order 9", out)))
  expect_true(fit$converged)
  # a pattern with no block-diagonal set left: one dense row makes every
  # unknown a neighbour of every other, and the groups of equal
  # neighbourhoods are then larger than the blocks it eliminates
  dense <- function(p) c(p - 1, sum(p^2))
  dense_jac <- function(p) Matrix::Matrix(rbind(diag(length(p)), 2 * p), sparse = TRUE)
  start <- seq(0.5, 2, length.out = 80)
  out <- capture.output(fit <- vorsel(start, dense, dense_jac, control = vorsel_control(solver = "schur", trace = TRUE)))
  expect_true(any(grepl("no block-diagonal set of unknowns to eliminate, plain Cholesky", out)))
  reference <- vorsel(start, dense, dense_jac, control = vorsel_control(solver = "cholesky"))
  expect_identical(coef(fit), coef(reference))
})

test_that("the kept factor of block elimination serves the solves of the standard errors", {
  gp <- grouped_problem()
  fit <- vorsel(gp$par, gp$fn, gp$jac, obs = gp$y, control = tight("schur"))
  chosen <- c(1L, 31L, 61L)
  # from conjugate gradients preconditioned by the kept factor, against the
  # selected inverse of a new factorization of J^T J
  expect_equal(vorsel:::chosen_variances(fit, chosen), vorsel:::estimate_variances(fit)[chosen], tolerance = 1e-8)
  B <- diag(length(gp$par))[, chosen]
  X <- .Call(vorsel:::C_vorsel_kept_factor_solve, fit$factor, B)
  reference <- vorsel(gp$par, gp$fn, gp$jac, obs = gp$y, control = tight("cholesky"))
  # the two factorizations are of the damped J^T J at the solution with
  # dampings of the same order; their solves agree far beyond that
  Y <- .Call(vorsel:::C_vorsel_kept_factor_solve, reference$factor, B)
  expect_equal(X, Y, tolerance = 1e-3)
})

test_that("blocks are checked and refusals name the problem", {
  gp <- grouped_problem(groups = 4)
  fit <- function(blocks) vorsel(gp$par, gp$fn, gp$jac, obs = gp$y, blocks = blocks,
                                 control = vorsel_control(solver = "schur"))
  expect_error(fit(list(c("a1", "zz"))), "`blocks` names a parameter that `par` does not have: zz")
  expect_error(fit(list(c("a1", "b1"), c("b1", "a2"))), "`blocks` puts parameter b1 in more than one block")
  expect_error(fit("a"), "`blocks` must be a list of parameter groups")
  # a1 and b1 enter the same observations: two blocks of them are coupled
  expect_error(fit(list("a1", "b1")), "the blocks 1 and 2 to eliminate are coupled")
  # a factor over the parameters, NA for the kept ones, is the same set
  by_factor <- fit(factor(c(1:4, 1:4, NA)))
  by_list <- fit(gp$blocks)
  expect_identical(coef(by_factor), coef(by_list))
  # the C interface refuses a negative block number
  settings <- c(vorsel:::solver_settings(vorsel_control(solver = "schur")), list(blocks = c(-1L, rep(0L, 8))))
  raw <- .Call(vorsel:::C_vorsel_fit, gp$fn, gp$jac, gp$par, gp$y, 0L, length(gp$jac(gp$par)@x), -1L, 10L, settings, 0L,
               environment())
  expect_identical(raw[[6]], vorsel:::solver_code[["status_refused"]])
  expect_match(raw[[7]], "blocks\\[1\\] is -1")
})

test_that("solver = \"auto\" picks Cholesky for small fits, block elimination and conjugate gradients where they pay", {
  # small: the fit of solver = "cholesky" to the bit, with nothing said
  gp <- grouped_problem(groups = 20)
  out <- capture.output(auto <- vorsel(gp$par, gp$fn, gp$jac, obs = gp$y, control = vorsel_control(trace = TRUE)))
  cholesky <- vorsel(gp$par, gp$fn, gp$jac, obs = gp$y, control = vorsel_control(solver = "cholesky"))
  expect_identical(coef(auto), coef(cholesky))
  expect_identical(auto$counts, cholesky$counts)
  expect_false(any(grepl("auto", out)))
  # blocks given: block elimination
  out <- capture.output(vorsel(gp$par, gp$fn, gp$jac, obs = gp$y, blocks = gp$blocks,
                               control = vorsel_control(trace = TRUE)))
  expect_true(any(grepl("solver \"auto\" picked block elimination: 40 of 41 unknowns in 20 blocks given", out)))
  # 600 groups: 1200 unknowns to eliminate and one kept, but each coupled
  # to the kept one alone, where Cholesky is as quick
  large <- grouped_problem(groups = 600, per = 5)
  out <- capture.output(auto <- vorsel(large$par, large$fn, large$jac, obs = large$y,
                                       control = vorsel_control(trace = TRUE)))
  expect_true(any(grepl("solver \"auto\" picked Cholesky", out)))
  # a bundle adjustment of 520 points seen by 5 cameras each: every point
  # coordinate coupled to 10 camera unknowns (fewer where the held camera sees it)
  bp <- bundle_problem(ncam = 8, npts = 520, views = 5)
  out <- capture.output(auto <- vorsel(bp$par, bp$fn, bp$jac, obs = bp$y, fixed = bp$fixed,
                                       control = vorsel_control(trace = TRUE)))
  expect_true(any(grepl("solver \"auto\" picked block elimination: 1040 of 1061 unknowns in 1040 blocks", out)))
  expect_same_fit(auto, vorsel(bp$par, bp$fn, bp$jac, obs = bp$y, fixed = bp$fixed,
                               control = vorsel_control(solver = "cholesky")))
  # a dense row over 1200 unknowns: J^T J all but dense while J has two
  # entries per unknown, so conjugate gradients through J; with the steps
  # through J ruled out, the analysis finds the factor dense
  dense <- function(p) c(p - 1, sum(p^2))
  dense_jac <- function(p) Matrix::Matrix(rbind(diag(length(p)), 2 * p), sparse = TRUE)
  start <- seq(0.5, 2, length.out = 1200)
  out <- suppressMessages(capture.output(vorsel(start, dense, dense_jac, control = vorsel_control(trace = TRUE))))
  expect_true(any(grepl("solver \"auto\" picked conjugate gradients through J: J\\^T J would take .* products", out)))
  out <- capture.output(vorsel(start, dense, dense_jac, lower = rep(-Inf, 1200),
                               upper = c(rep(Inf, 1199), 10), control = vorsel_control(trace = TRUE)))
  expect_true(any(grepl("solver \"auto\" picked conjugate gradients: the Cholesky factor would take .*, all but dense",
                        out)))
  # a chain: Cholesky, with the figures of its factor
  out <- capture.output(vorsel(rep(-1, 2000), broyden_residual, broyden_jacobian,
                               control = vorsel_control(trace = TRUE)))
  expect_true(any(grepl("solver \"auto\" picked Cholesky: the Cholesky factor takes", out)))
})

test_that("each linear solver solves the damped normal equations of a bundle adjustment to rounding", {
  bp <- bundle_problem(ncam = 6, npts = 50)
  J <- bp$jac(bp$par)[, -(1:3)]
  A <- as(as(Matrix::tril(Matrix::crossprod(J)), "CsparseMatrix"), "generalMatrix")
  A <- A + Matrix::Diagonal(ncol(A), 1e-3 * mean(Matrix::diag(A)))
  A <- as(as(A, "CsparseMatrix"), "generalMatrix")
  b <- withr::with_seed(5, stats::rnorm(ncol(A)))
  exact <- solve(as.matrix(Matrix::forceSymmetric(A, "L")), b)
  solve_with <- function(solver, blocks = NULL, values = A@x) {
    .Call(vorsel:::C_vorsel_linear_solve, A@p, A@i, values, b, as.integer(solver), blocks, 2L)
  }
  point_blocks <- c(rep(0L, 15), rep(1:50, each = 2))
  cases <- list(cholesky = list(1), pcg = list(2), schur = list(3), "schur, given" = list(3, point_blocks),
                auto = list(4), "auto, given" = list(4, point_blocks))
  for (name in names(cases)) {
    out <- do.call(solve_with, cases[[name]])
    expect_equal(out[[1]], exact, tolerance = 1e-9, label = name)
    expect_length(out[[2]], 3L)
  }
  expect_match(solve_with(3)[[3]], "block elimination: 100 of 115 unknowns in 100 blocks")
  expect_match(solve_with(3, point_blocks)[[3]], "100 of 115 unknowns in 50 blocks given")
  # a block that is not positive definite: no solution, so that a fit damps more
  broken <- A@x
  broken[A@p[20] + 1L] <- -1  # the diagonal of an eliminated unknown
  expect_null(solve_with(3, values = broken)[[1]])
  expect_null(solve_with(1, values = broken)[[1]])
  # the reduced system's failure too: a kept unknown's diagonal
  broken <- A@x
  broken[A@p[5] + 1L] <- -1
  expect_null(solve_with(3, values = broken)[[1]])
  # two given blocks that share an entry
  coupled <- point_blocks
  coupled[1:2] <- 51L
  expect_error(solve_with(3, coupled), "the blocks .* to eliminate are coupled")
})

test_that("solver = \"auto\" factors a 2-D grid and iterates on a 3-D one", {
  laplacian <- function(dim, k) {
    T1 <- Matrix::bandSparse(k, k, -1:1, list(rep(-1, k - 1), rep(2, k), rep(-1, k - 1)))
    I <- Matrix::Diagonal(k)
    J <- if (dim == 2) kronecker(I, T1) + kronecker(T1, I) else
      kronecker(kronecker(I, I), T1) + kronecker(kronecker(I, T1), I) + kronecker(kronecker(T1, I), I)
    A <- Matrix::tril(Matrix::crossprod(J))
    as(as(A + Matrix::Diagonal(ncol(A), 1e-4 * mean(Matrix::diag(A))), "CsparseMatrix"), "generalMatrix")
  }
  for (case in list(list(dim = 2, k = 60, pick = "Cholesky"), list(dim = 3, k = 30, pick = "conjugate gradients"))) {
    A <- laplacian(case$dim, case$k)
    b <- rep(1, ncol(A))
    out <- .Call(vorsel:::C_vorsel_linear_solve, A@p, A@i, A@x, b, 4L, NULL, 1L)
    expect_match(out[[3]], sprintf("solver \"auto\" picked %s", case$pick), fixed = TRUE)
    residual <- Matrix::forceSymmetric(A, "L") %*% out[[1]] - b
    expect_lt(sqrt(sum(residual^2)), 1e-8 * sqrt(sum(b^2)))
  }
})

test_that("geodesic acceleration solves with the kept block elimination as with Cholesky", {
  gp <- grouped_problem()
  fit_with <- function(solver) {
    settings <- c(vorsel:::solver_settings(tight(solver)), geodesic = 1L)
    nnz <- length(gp$jac(gp$par)@x)
    .Call(vorsel:::C_vorsel_fit, gp$fn, gp$jac, gp$par, gp$y, 0L, nnz, -1L, 500L, settings, 0L, environment())
  }
  cholesky <- fit_with("cholesky")
  schur <- fit_with("schur")
  expect_identical(schur[[6]], vorsel:::solver_code[["status_converged"]])
  expect_equal(schur[[1]], cholesky[[1]], tolerance = 1e-7)
  expect_match(schur[[9]], "block elimination: 60 of 61 unknowns in 30 blocks")
})

test_that("threads form the reduced system and factor it to the one-thread fit's rounding, the same every time", {
  # 4,000 points, 8,000 blocks, with two observations of cameras alone
  # (rows of no block); two threads, as many as a package's checks may
  # take. 30 cameras: the blocks are shared by the threads, each with its
  # copy of S. 140 cameras: J is too small for another copy of S of 417
  # kept unknowns, so one thread forms S, and both factor it by tiles.
  for (ncam in c(30, 140)) {
    bp <- bundle_problem(ncam = ncam, npts = 4000, views = 5, seed = 11)
    fn <- function(p) c(bp$fn(p), p[["s_2"]] - 1, p[["o1_3"]])
    jac <- function(p) {
      extra <- Matrix::sparseMatrix(i = 1:2, j = match(c("s_2", "o1_3"), names(p)), x = 1, dims = c(2, length(p)))
      rbind(bp$jac(p), extra)
    }
    fit_with <- function(threads, trace = FALSE, maxiter = 100) {
      vorsel(bp$par, fn, jac, obs = c(bp$y, 0, 0), fixed = bp$fixed,
             control = vorsel_control(solver = "schur", threads = threads, trace = trace, maxiter = maxiter))
    }
    # the first step alone: the same system solved
    first_step <- function(threads) suppressWarnings(coef(fit_with(threads, maxiter = 1)))
    expect_equal(first_step(2), first_step(1), tolerance = 1e-12, label = ncam)
    one <- fit_with(1)
    out <- capture.output(two <- fit_with(2, trace = TRUE))
    shared <- if (ncam == 30) ", 2 threads" else ""
    expect_true(any(grepl(sprintf("reduced system of order %d \\(dense LAPACK Cholesky%s, formed from J\\)",
                                  3 * ncam - 3, shared), out)), label = ncam)
    expect_true(two$converged)
    expect_equal(coef(two), coef(one), tolerance = 1e-8, label = ncam)
    expect_equal(two$ss_final, one$ss_final, tolerance = 1e-10, label = ncam)
    expect_identical(coef(fit_with(2)), coef(two), label = ncam)
    if (ncam == 30) {
      # conjugate gradients on the reduced system share its products alike
      pcg_with <- function(threads, trace = FALSE) {
        vorsel(bp$par, fn, jac, obs = c(bp$y, 0, 0), fixed = bp$fixed,
               control = vorsel_control(solver = "pcg", pcg = "schur", pcg_forcing = 0, threads = threads,
                                        trace = trace))
      }
      out <- capture.output(pcg_two <- pcg_with(2, trace = TRUE))
      expect_true(any(grepl("preconditioned by 87 blocks of it \\(2 threads, formed from J\\)", out)))
      expect_equal(coef(pcg_two), coef(one), tolerance = 1e-8)
      expect_equal(coef(pcg_two), coef(pcg_with(1)), tolerance = 1e-10)
      expect_identical(coef(pcg_with(2)), coef(pcg_two))
      # a forked child (parallel::mclapply()) of a process that has run
      # threads: the fit completes, alike
      if (.Platform$OS.type == "unix") {
        job <- parallel::mcparallel(coef(fit_with(2)))
        child <- parallel::mccollect(job, wait = FALSE, timeout = 60)
        if (is.null(child)) tools::pskill(job$pid)
        expect_false(is.null(child))
        expect_identical(child[[1]], coef(two))
      }
    }
  }
})

test_that("threads are checked", {
  for (bad in list(0, 1.5, NA, "2", c(1, 2), 1e6)) {
    expect_error(vorsel_control(threads = bad), "`threads` must be a single whole number between 1 and 1024",
                 label = format(bad))
  }
  gp <- grouped_problem(groups = 4)
  settings <- vorsel:::solver_settings(vorsel_control(solver = "schur"))
  settings$threads <- 0L
  raw <- .Call(vorsel:::C_vorsel_fit, gp$fn, gp$jac, gp$par, gp$y, 0L, length(gp$jac(gp$par)@x), -1L, 10L, settings, 0L,
               environment())
  expect_identical(raw[[6]], vorsel:::solver_code[["status_refused"]])
  expect_identical(raw[[7]], "threads must be >= 1")
})

test_that("conjugate gradients on the reduced system give the Cholesky solver's estimates and standard errors", {
  gp <- grouped_problem()
  bp <- bundle_problem()
  op <- offsets_problem()
  cases <- list(
    "grouped, blocks found" = list(p = gp, args = list(), eliminated = "60 of 61 unknowns in 30 blocks"),
    "grouped, blocks given" = list(p = gp, args = list(blocks = gp$blocks),
                                   eliminated = "60 of 61 unknowns in 30 blocks given"),
    "grouped, fixed parameters" = list(p = gp, args = list(fixed = c("k", "a2", "b5")),
                                       eliminated = "58 of 58 unknowns in 30 blocks"),
    "grouped, weights" = list(p = gp, args = list(weights = rep(c(1, 4), length.out = length(gp$y))),
                              eliminated = "60 of 61 unknowns in 30 blocks"),
    "bundle, blocks found" = list(p = bp, args = list(fixed = bp$fixed), eliminated = "80 of 92 unknowns in 80 blocks"),
    "bundle, blocks given, weights" = list(p = bp, args = list(fixed = bp$fixed, blocks = bp$blocks,
                                                               weights = rep(1:3, length.out = length(bp$y))),
                                           eliminated = "80 of 92 unknowns in 40 blocks given"),
    # observations of no block
    "offsets, blocks found" = list(p = op, args = list(), eliminated = "6 of 7 unknowns in 6 blocks"))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit_with <- function(solver, ...) {
      args <- case$args
      if (solver == "cholesky") args$blocks <- NULL
      control <- vorsel_control(solver = solver, eps_gain = 0, eps1 = 1e-15, eps2 = 1e-15, maxiter = 500, ...)
      do.call(vorsel, c(list(case$p$par, case$p$fn, case$p$jac, obs = case$p$y, control = control), args))
    }
    reference <- fit_with("cholesky")
    for (forcing in c(0, 0.1)) {
      label <- paste(name, "forcing", forcing)
      out <- capture.output(fit <- without_solver_notes(fit_with("pcg", pcg = "schur", pcg_forcing = forcing,
                                                                 trace = TRUE)))
      expect_true(fit$converged, label = label)
      expect_same_fit(fit, reference)
      expect_true(any(grepl(paste("conjugate gradients on the reduced system of block elimination:", case$eliminated),
                            out, fixed = TRUE)), label = label)
    }
  }
})

test_that("one step of conjugate gradients on the reduced system is the Cholesky solver's step", {
  bp <- bundle_problem(ncam = 6, npts = 60)
  gp <- grouped_problem()
  cases <- list(bundle = list(p = bp, fixed = bp$fixed), grouped = list(p = gp, fixed = NULL))
  for (name in names(cases)) {
    case <- cases[[name]]
    first_step <- function(...) {
      control <- vorsel_control(maxiter = 1, method = "levenberg_marquardt", ...)
      suppressWarnings(coef(without_solver_notes(vorsel(case$p$par, case$p$fn, case$p$jac, obs = case$p$y,
                                                        fixed = case$fixed, control = control))))
    }
    step <- first_step(solver = "pcg", pcg = "schur", pcg_forcing = 0) - case$p$par
    reference <- first_step(solver = "cholesky") - case$p$par
    expect_gt(max(abs(reference)), 1e-3, label = name)
    expect_equal(step, reference, tolerance = 1e-8, label = name)
  }
})

test_that("solver = \"auto\" iterates on a reduced system too large to be factored densely, and says so", {
  # 24,500 unknowns a_i, each seen by 8 observations a_i x + c_k of as many
  # of 6,100 kept unknowns c_k, and one observation of each c_k: a_i are
  # the blocks, the 6,100 c_k the reduced system
  kept <- 6100
  blocks <- 24500
  per <- 8
  withr::with_seed(8, {
    i <- rep(seq_len(blocks), each = per)
    k <- as.vector(vapply(seq_len(blocks), function(b) sample.int(kept, per), integer(per)))
    x <- stats::runif(blocks * per, 0.5, 1.5)
    truth <- stats::rnorm(blocks + kept)
  })
  rows <- seq_len(blocks * per)
  A <- Matrix::sparseMatrix(i = c(rows, rows, blocks * per + seq_len(kept)),
                            j = c(i, blocks + k, blocks + seq_len(kept)), x = c(x, rep(1, length(rows) + kept)))
  y <- as.vector(A %*% truth)
  out <- capture.output(fit <- without_solver_notes(vorsel(rep(0, blocks + kept), function(p) as.vector(A %*% p),
                                                           function(p) A, obs = y,
                                                           control = vorsel_control(trace = TRUE))))
  expect_true(any(grepl(paste("solver \"auto\" picked conjugate gradients on the reduced system of block elimination:",
                              "24500 of 30600 unknowns in 24500 blocks, 6100 kept, .*: the reduced system of order",
                              "6100 is too large to be factored densely"), out)))
  expect_true(fit$converged)
  expect_lt(max(abs(coef(fit) - truth)), 1e-6)
})
