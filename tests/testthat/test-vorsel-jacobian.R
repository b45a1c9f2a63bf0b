# What jac may return: other matrix classes (converted, with one note),
# later evaluations that drop exact zeros, a matrix updated in place; and
# add_assign_col_inplace() itself.

test_that("other matrix classes are converted, with one note per fit", {
  pur <- puromycin_problem()
  reference <- vorsel(pur$start, pur$fn, function(p, conc) as(pur$jac(p, conc), "CsparseMatrix"),
                      obs = pur$rate, conc = pur$conc)
  makers <- list(
    matrix = identity,
    dgeMatrix = function(J) Matrix::Matrix(J, sparse = FALSE),
    dgTMatrix = function(J) as(as(J, "CsparseMatrix"), "TsparseMatrix"),
    dgRMatrix = function(J) as(as(J, "CsparseMatrix"), "RsparseMatrix"))
  for (cls in names(makers)) {
    jac <- function(p, conc) makers[[cls]](pur$jac(p, conc))
    notes <- character()
    fit <- withCallingHandlers(
      vorsel(pur$start, pur$fn, jac, obs = pur$rate, conc = pur$conc),
      message = function(m) {
        notes <<- c(notes, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_length(notes, 1)
    expect_match(notes, paste0("`jac` returns a ", cls, "; it is converted to a dgCMatrix"), fixed = TRUE)
    expect_equal(coef(fit), coef(reference), tolerance = 1e-10, label = cls)
    expect_identical(fit$iterations, reference$iterations, label = cls)
  }
})

test_that("entries that later become exact zeros and are dropped keep the first pattern", {
  # d f_i / d b = 2 max(b - t_i, 0) is exactly 0 once b falls below t_i;
  # drop0() then leaves those entries out of the later Jacobians.
  t <- 1:10
  fn <- function(p) p[["a"]] + pmax(p[["b"]] - t, 0)^2
  slope <- function(p) 2 * pmax(p[["b"]] - t, 0)
  stored <- integer()
  sparse_jac <- function(p) {
    J <- Matrix::drop0(Matrix::sparseMatrix(i = c(1:10, 1:10), j = rep(1:2, each = 10), x = c(rep(1, 10), slope(p))))
    stored <<- c(stored, length(J@x))
    J
  }
  dense_jac <- function(p) cbind(1, slope(p))
  obs <- fn(c(a = 1, b = 5.5))
  start <- c(a = 0, b = 12)
  fit <- vorsel(start, fn, sparse_jac, obs = obs)
  expect_identical(stored[1], 20L)
  expect_lt(min(stored), 20L)
  expect_equal(coef(fit), c(a = 1, b = 5.5), tolerance = 1e-6)
  expect_identical(coef(fit), coef(suppressMessages(vorsel(start, fn, dense_jac, obs = obs))))
  expect_length(fit$jacobian@x, 20L)
})

test_that("a Jacobian updated in place with add_assign_col_inplace() fits like fresh ones", {
  pur <- puromycin_problem()
  J <- as(pur$jac(pur$start, pur$conc), "CsparseMatrix")
  rows <- seq_along(pur$conc)
  in_place <- function(p, conc) {
    new <- pur$jac(p, conc)
    for (j in 1:2) {
      add_assign_col_inplace(J, rows, j, new[, j] - J@x[J@p[j] + rows], validate = FALSE)
    }
    J
  }
  fit <- vorsel(pur$start, pur$fn, in_place, obs = pur$rate, conc = pur$conc)
  fresh <- suppressMessages(vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc))
  expect_equal(coef(fit), coef(fresh), tolerance = 1e-12)
  expect_equal(unname(as.matrix(J)), unname(pur$jac(coef(fit), pur$conc)), tolerance = 1e-12)
  # the fit keeps its own copy of the values
  in_place(pur$start, pur$conc)
  expect_equal(as.vector(fit$jacobian@x), as.vector(pur$jac(coef(fit), pur$conc)), tolerance = 1e-12)
})

test_that("add_assign_col_inplace() adds to stored entries in place, for every variable that shares them", {
  x <- Matrix::sparseMatrix(i = c(1, 3, 4, 2), j = c(2, 2, 2, 3), x = c(1, 2, 3, 4), dims = c(4, 3))
  shared <- x
  result <- withVisible(add_assign_col_inplace(x, c(1, 4), 2, c(0.5, 2)))
  expect_false(result$visible)
  expect_identical(as.vector(x[, 2]), c(1.5, 0, 2, 5))
  expect_identical(as.vector(shared[, 2]), c(1.5, 0, 2, 5))
  add_assign_col_inplace(x, 2L, 3L, 1L)
  expect_identical(x[2, 3], 5)
  expect_error(add_assign_col_inplace(x, 2, 2, 1), "nonzero not present at x[2,2]", fixed = TRUE)
  expect_error(add_assign_col_inplace(x, c(3, 1), 2, c(1, 1)), "i must be strictly increasing", fixed = TRUE)
  expect_error(add_assign_col_inplace(as.matrix(x), 1, 2, 1), "x is not an S4 object", fixed = TRUE)
  bad <- list(
    list(list(i = "1"), "`i` must be a numeric vector of row numbers"),
    list(list(j = c(1, 2)), "`j` must be a single column number"),
    list(list(j = "2"), "`j` must be a single column number"),
    list(list(value = "1"), "`value` must be a numeric vector"))
  for (case in bad) {
    args <- list(x = x, i = 1, j = 2, value = 1)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(add_assign_col_inplace, args), case[[2]], fixed = TRUE)
  }
  expect_identical(as.vector(x[, 2]), c(1.5, 0, 2, 5))
  # an absent row after stored ones: refused before the stored ones change
  for (validate in c(TRUE, FALSE)) {
    expect_error(add_assign_col_inplace(x, c(1, 2, 4), 2, c(1, 1, 1), validate = validate),
                 "nonzero not present at x[2,2]", fixed = TRUE)
    expect_identical(as.vector(x[, 2]), c(1.5, 0, 2, 5), label = paste("validate =", validate))
  }
})

test_that("finite-difference fits print nothing; under trace they say so in messages that can be silenced", {
  n <- 50
  cases <- list(list(pattern = Matrix::bandSparse(n, n, -1:1), says = "central finite differences"),
                list(pattern = NULL, says = c("pattern was discovered", "central finite differences")))
  for (case in cases) {
    label <- if (is.null(case$pattern)) "discovered" else "pattern"
    stderr_lines <- capture.output(type = "message",
                                   fit <- vorsel(rep(-1, n), broyden_residual, pattern = case$pattern))
    expect_identical(stderr_lines, character(), label = label)
    expect_true(fit$converged, label = label)

    traced <- function() {
      utils::capture.output(vorsel(rep(-1, n), broyden_residual, pattern = case$pattern,
                                   control = vorsel_control(trace = TRUE)))
    }
    said <- character()
    withCallingHandlers(traced(), message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    expect_length(said, length(case$says))
    for (k in seq_along(case$says)) expect_match(said[k], case$says[k], fixed = TRUE, label = label)
    expect_identical(capture.output(type = "message", suppressMessages(traced())), character(), label = label)
  }
})

test_that("under trace a long pattern discovery shows its progress, and a short one does not", {
  traced <- function(n) {
    out <- utils::capture.output(suppressMessages(
      fit <- vorsel(rep(-1, n), broyden_residual, control = vorsel_control(trace = TRUE))))
    list(out = paste(out, collapse = "\n"), fit = fit)
  }
  long <- traced(60)   # 2 m + 2 = 122 evaluations
  expect_match(long$out, "discovering the Jacobian's pattern", fixed = TRUE)
  expect_match(long$out, "100%", fixed = TRUE)
  expect_true(long$fit$converged)
  short <- traced(20)
  expect_false(grepl("discovering", short$out, fixed = TRUE))
})
