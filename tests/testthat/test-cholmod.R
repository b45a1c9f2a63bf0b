shim <- load_shim("cholmod.c")

# The four slots of a compressed-column record (dim, p, i, x).
record <- function(M) list(M@Dim, M@p, M@i, M@x)
lower_record <- function(A) record(as(Matrix::tril(as(A, "generalMatrix")), "CsparseMatrix"))
full_record <- function(A) record(as(as(A, "generalMatrix"), "CsparseMatrix"))
scalar_record <- function(a) list(c(1L, 1L), c(0L, 1L), 0L, a)

random_spd <- function(n, density) {
  J <- Matrix::rsparsematrix(2 * n, n, density)
  Matrix::forceSymmetric(Matrix::crossprod(J) + Matrix::Diagonal(n))
}

# Symmetric, dense (so factorized supernodally) and with eigenvalue -1.
indefinite <- function(n) {
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  M <- Q %*% diag(c(-1, rep(1, n - 1))) %*% t(Q)
  Matrix::forceSymmetric(Matrix::Matrix((M + t(M)) / 2, sparse = TRUE))
}

new_series <- function() .Call("chol_new_series", PACKAGE = shim)
has_state <- function(series) .Call("chol_has_state", series, PACKAGE = shim)
call_mode <- function(series, A, b, mode, alias = FALSE) {
  out <- .Call("chol_solve", series, A, b, as.integer(mode), alias, PACKAGE = shim)
  list(result = out[[1]], x = out[[2]])
}
reference <- function(A, b) as.vector(Matrix::solve(A, b))

test_that("mode 0 solves positive definite systems like solve() and keeps no state", {
  withr::local_seed(1)
  cases <- list(c(n = 5, density = 0.6), c(n = 60, density = 0.05),
                c(n = 400, density = 0.005), c(n = 120, density = 1))
  series <- new_series()
  for (case in cases) {
    A <- random_spd(case[["n"]], case[["density"]])
    b <- rnorm(case[["n"]])
    out <- call_mode(series, lower_record(A), b, 0)
    expect_identical(out$result, 1L)
    expect_equal(out$x, reference(A, b), tolerance = 1e-9)
    expect_false(has_state(series))
    # x may be the right-hand side array itself
    expect_identical(call_mode(series, lower_record(A), b, 0, alias = TRUE)$x, out$x)
  }
})

test_that("entries above the diagonal are ignored: full storage solves alike", {
  withr::local_seed(2)
  A <- random_spd(80, 0.05)
  b <- rnorm(80)
  series <- new_series()
  expect_gt(length(full_record(A)[[4]]), length(lower_record(A)[[4]]))
  expect_identical(call_mode(series, full_record(A), b, 0), call_mode(series, lower_record(A), b, 0))
})

test_that("1 x 1 systems give b / a, and 0 with x unwritten for a <= 0", {
  # CHOLMOD warns of a zero pivot itself; a negative one is found in D
  cases <- list(list(a = 4, result = 1L, x = 0.75, warns = FALSE),
                list(a = 0.5, result = 1L, x = 6, warns = FALSE),
                list(a = -2, result = 0L, x = NA_real_, warns = FALSE),
                list(a = 0, result = 0L, x = NA_real_, warns = TRUE))
  series <- new_series()
  for (case in cases) {
    solve_it <- function() call_mode(series, scalar_record(case$a), 3, 0)
    if (case$warns) expect_warning(out <- solve_it(), "not positive definite") else expect_silent(out <- solve_it())
    expect_identical(out, list(result = case$result, x = case$x), label = paste("a =", case$a))
    expect_false(has_state(series))
  }
})

test_that("a matrix that is not positive definite gives 0, keeps the state, and mode 2 recovers", {
  withr::local_seed(3)
  A <- indefinite(100)
  b <- rnorm(100)
  # Sparse and tridiagonal, so factorized simplicially, with no zero pivot:
  # an LDL' factorization would go through and "solve" it.
  tri <- Matrix::bandSparse(30, 30, 0:1, list(rep(1, 30), rep(2, 29)), symmetric = TRUE)
  # CHOLMOD itself warns when its LL' stops or at a zero pivot; the
  # negative pivot of the tridiagonal matrix is found without a warning.
  cases <- list(list(A = lower_record(A), b = b, fixed = lower_record(A + Matrix::Diagonal(100, 2)),
                     solution = reference(A + Matrix::Diagonal(100, 2), b), warns = TRUE),
                list(A = lower_record(tri), b = b[1:30], fixed = lower_record(tri + Matrix::Diagonal(30, 5)),
                     solution = reference(tri + Matrix::Diagonal(30, 5), b[1:30]), warns = FALSE),
                list(A = scalar_record(0), b = 3, fixed = scalar_record(2), solution = 1.5, warns = TRUE))
  for (case in cases) {
    failing <- function(expr) {
      if (case$warns) expect_warning(expr, "not positive definite") else expect_silent(expr)
    }
    once <- new_series()
    printed <- capture.output(type = "message", failing(out <- call_mode(once, case$A, case$b, 0)))
    expect_identical(printed, character())
    expect_identical(out$result, 0L)
    expect_true(all(is.na(out$x)))
    expect_false(has_state(once))

    series <- new_series()
    failing(out <- call_mode(series, case$A, case$b, 1))
    expect_identical(out$result, 0L)
    expect_true(has_state(series))
    out <- call_mode(series, case$fixed, case$b, 2)
    expect_identical(out$result, 1L)
    expect_equal(out$x, case$solution, tolerance = 1e-9)
    expect_identical(call_mode(series, NULL, NULL, 3), list(result = 1L, x = NULL))
    expect_false(has_state(series))
  }
})

test_that("mode 2 solves new values of the pattern analysed in mode 1; mode 3 releases", {
  withr::local_seed(4)
  n <- 300
  A <- random_spd(n, 0.01)
  b <- rnorm(n)
  series <- new_series()
  first <- call_mode(series, lower_record(A), b, 1)
  expect_identical(first$result, 1L)
  expect_equal(first$x, reference(A, b), tolerance = 1e-9)
  for (k in 1:4) {
    D <- Matrix::Diagonal(n, runif(n, 0.5, 2))
    Ak <- Matrix::forceSymmetric(D %*% A %*% D + Matrix::Diagonal(n, k))
    rec <- lower_record(Ak)
    expect_identical(rec[1:3], lower_record(A)[1:3])
    out <- call_mode(series, rec, b, 2)
    expect_identical(out$result, 1L)
    expect_equal(out$x, reference(Ak, b), tolerance = 1e-9)
    expect_true(has_state(series))
  }
  expect_identical(call_mode(series, NULL, NULL, 3), list(result = 1L, x = NULL))
  expect_false(has_state(series))
})

test_that("unknown modes and non-square matrices are refused with the state untouched", {
  square <- scalar_record(2)
  wide <- list(c(3L, 4L), 0:4, c(0L, 1L, 2L, 2L), c(1, 1, 1, 1))
  unknown <- function(mode) sprintf("Unknown mode %d in vrs_Axb_CHOLMOD()!\n", mode)
  non_square <- "Non-square matrix passed to vrs_Axb_CHOLMOD()!\n"
  cases <- list(list(A = square, mode = 4L, message = unknown(4L)),
                list(A = NULL, mode = -1L, message = unknown(-1L)),
                list(A = wide, mode = 0L, message = non_square),
                list(A = wide, mode = 1L, message = non_square),
                list(A = wide, mode = 2L, message = non_square),
                list(A = wide, mode = 3L, message = non_square),
                # the shape test comes before the mode test
                list(A = wide, mode = 7L, message = non_square))
  for (case in cases) {
    series <- new_series()
    expect_identical(call_mode(series, square, 1, 1)$result, 1L)
    expect_error(call_mode(series, case$A, c(1, 1, 1), case$mode), case$message, fixed = TRUE)
    expect_true(has_state(series))
    expect_identical(call_mode(series, square, 4, 2), list(result = 1L, x = 2))
  }
  expect_error(call_mode(new_series(), square, 1, 2),
               "vrs_Axb_CHOLMOD(): mode 2 without a series begun in mode 1\n", fixed = TRUE)
})

test_that("an R error inside CHOLMOD unwinds to the caller and leaves the state for mode 3", {
  # CHOLMOD's warning becomes an R error raised from within the factorization
  escalating <- function(code) {
    withCallingHandlers(code, warning = function(w) stop("escalated: ", conditionMessage(w)))
  }
  for (mode in 0:1) {
    series <- new_series()
    expect_error(escalating(call_mode(series, scalar_record(0), 1, mode)), "escalated: .*not positive definite")
    expect_true(has_state(series))
    expect_identical(call_mode(series, NULL, NULL, 3)$result, 1L)
    expect_false(has_state(series))
  }
  series <- new_series()
  expect_identical(call_mode(series, scalar_record(2), 1, 1), list(result = 1L, x = 0.5))
  # an exiting handler gets its condition: R's unwinding resumed intact
  caught <- tryCatch(escalating(call_mode(series, scalar_record(0), 1, 2)), error = conditionMessage)
  expect_match(caught, "escalated: .*not positive definite")
  expect_true(has_state(series))
  expect_identical(call_mode(series, NULL, NULL, 3)$result, 1L)
})

test_that("hundreds of series give the same solutions and leave the heap as they found it", {
  withr::local_seed(5)
  A <- random_spd(60, 0.1)
  b <- rnorm(60)
  # each series: mode 1, three mode 2 calls on scaled values, mode 3, mode 0
  out <- .Call("chol_churn", lower_record(A), b, 300L, 4L, PACKAGE = shim)
  expect_identical(out[[1]], 0L)
  if (is.na(out[[2]])) skip("the C library does not report heap use")
  # A leak of anything per series (the state record alone is hundreds of
  # bytes) grows the heap by tens of kilobytes over 300 series; a one-off
  # allocation elsewhere in the process may show as a few hundred bytes.
  expect_lt(out[[2]], 4096)
})
