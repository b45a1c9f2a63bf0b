# The model of the worked examples: f(p) = (p1^2, p1 p2), whose Jacobian is
# ((2 p1, 0), (p2, p1)).
square_model <- function(p) c(p[[1]]^2, p[[1]] * p[[2]])
square_jacobian <- function(p) rbind(c(2 * p[[1]], 0), c(p[[2]], p[[1]]))

# The verdict for a relative disagreement of d times the step 2^-26, 2^-26 < d < 1.
log_verdict <- function(d) log10(d) / log10(2^-26)

test_that("the library's verdicts follow the worked examples, for CCS and CRS Jacobians alike", {
  shim <- load_shim("diagnostics.c")
  # model 1 is square_model; model 2 is f(p) = (1 + p1, 1 + 2 p2), whose first
  # parameter is 0 below (stepped by 2^-26, its column scaled by 1); model 3
  # is f(p) = (5, 1 + p1 + p2), whose first value does not change.
  cases <- list(
    list("exact Jacobian", 1L, c(1, 2), rbind(c(2, 0), c(2, 1)), c(1, 1)),
    list("df2/dp2 = 10", 1L, c(1, 2), rbind(c(2, 0), c(2, 10)), c(1, 0)),
    list("df2/dp2 = 1.1", 1L, c(1, 2), rbind(c(2, 0), c(2, 1.1)), c(1, log_verdict(0.2 / 4))),
    list("values exactly 0 at p", 1L, c(0, 2), rbind(c(0, 0), c(2, 0)), c(0, 0)),
    list("a zero parameter", 2L, c(0, 3), rbind(c(1, 0), c(0, 2)), c(1, 1)),
    list("a value that does not change", 3L, c(1, 2), rbind(c(0, 0), c(1, 1)), c(0, 1)),
    list("no measurements", 0L, c(1, 2), matrix(0, 0, 2), numeric())
  )
  for (case in cases) {
    for (crs in c(FALSE, TRUE)) {
      label <- paste(case[[1]], if (crs) "(CRS)" else "(CCS)")
      res <- .Call("dg_chkjac", case[[2]], case[[3]], case[[4]], crs, PACKAGE = shim)
      expect_equal(res[[1]], case[[5]], tolerance = 1e-6, label = label)
      expect_identical(res[[2]], case[[3]], label = paste(label, "p afterwards"))
      expect_identical(c(res[[3]], res[[4]]), c(2L, 1L), label = paste(label, "calls of func and fjac"))
    }
  }
})

test_that("an open verdict lies strictly between 0 and 1 and falls as the error grows", {
  shim <- load_shim("diagnostics.c")
  verdict <- function(entry) {
    .Call("dg_chkjac", 1L, c(1, 2), rbind(c(2, 0), c(2, entry)), FALSE, PACKAGE = shim)[[1]][2]
  }
  open <- vapply(c(1.1, 1.5, 2), verdict, numeric(1))
  expect_true(all(open > 0 & open < 1))
  expect_true(all(diff(open) < 0))
})

test_that("check_jacobian gives the same verdicts from R functions, sparse or dense", {
  sparse_jacobian <- function(p) Matrix::Matrix(square_jacobian(p), sparse = TRUE)
  wrong <- function(p) {
    J <- square_jacobian(p)
    J[2, 2] <- 10
    J
  }
  cases <- list(
    list(c(1, 2), square_jacobian, c(1, 1)),
    list(c(1, 2), sparse_jacobian, c(1, 1)),
    list(c(1, 2), function(p) as(sparse_jacobian(p), "TsparseMatrix"), c(1, 1)),
    list(c(1, 2), wrong, c(1, 0)),
    list(c(0, 2), square_jacobian, c(0, 0))
  )
  for (case in cases) {
    expect_equal(as.numeric(check_jacobian(case[[1]], square_model, case[[2]])), case[[3]])
  }
})

test_that("check_jacobian evaluates fn twice and jac once, with par's names and the extra arguments", {
  calls <- new.env()
  calls$fn <- calls$jac <- 0L
  fn <- function(p, scale) {
    calls$fn <- calls$fn + 1L
    expect_named(p, c("a", "b"))
    scale * square_model(p)
  }
  jac <- function(p, scale) {
    calls$jac <- calls$jac + 1L
    expect_named(p, c("a", "b"))
    J <- scale * square_jacobian(p)
    dimnames(J) <- list(c("y1", "y2"), names(p))
    J
  }
  res <- check_jacobian(c(a = 1, b = 2), fn, jac, scale = 3)
  expect_identical(c(calls$fn, calls$jac), c(2L, 1L))
  expect_s3_class(res, "vorsel_jacobian_check")
  expect_identical(names(res), c("y1", "y2"))
  expect_identical(attr(res, "par"), c(a = 1, b = 2))
  expect_equal(as.numeric(res), c(1, 1))
})

test_that("printing names the rows that look wrong", {
  fn <- function(p) rep(square_model(p), 7)
  jac <- function(p) do.call(rbind, rep(list(square_jacobian(p)), 7))
  expect_output(print(check_jacobian(c(1, 2), fn, jac)),
                "Jacobian check of 14 measurements at 2 parameters: no row has a verdict below 0.5.", fixed = TRUE)
  bad <- function(p) {
    J <- jac(p)
    J[c(2, 4, 6, 8, 10, 12, 14), 2] <- 10
    J
  }
  expect_output(print(check_jacobian(c(1, 2), fn, bad), max_rows = 3),
                "7 rows look wrong (verdict below 0.5): 2, 4, 6, ...", fixed = TRUE)
  named <- function(p) {
    J <- square_jacobian(p)
    J[2, 2] <- 10
    dimnames(J) <- list(c("area", "product"), NULL)
    J
  }
  expect_output(print(check_jacobian(c(1, 2), square_model, named)),
                "1 row looks wrong (verdict below 0.5): 2 (product)", fixed = TRUE)
})

test_that("check_jacobian refuses bad arguments with messages that name them", {
  cases <- list(
    list(list("a", square_model, square_jacobian), "`par` must be a non-empty numeric vector of finite values"),
    list(list(c(1, NA), square_model, square_jacobian), "`par` must be a non-empty numeric vector"),
    list(list(c(1, 2), square_model, function(p) list(1)),
         "`jac(par, ...)` must return a matrix or a Matrix object, not an object of class list"),
    list(list(c(1, 2), square_model, function(p) square_jacobian(p)[, 1, drop = FALSE]),
         "`jac(par, ...)` must have one column per parameter (2), not 1"),
    list(list(c(1, 2), function(p) 1, square_jacobian),
         "`fn(par, ...)` must return a numeric vector of length 2"),
    list(list(c(1, 2), function(p) stop("model failed"), square_jacobian), "model failed")
  )
  for (case in cases) {
    expect_error(do.call(check_jacobian, case[[1]]), case[[2]], fixed = TRUE)
  }
})
