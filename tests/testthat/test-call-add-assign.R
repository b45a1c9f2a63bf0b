# "C_add_assign_col_inplace": adding to stored entries of one column of a
# dgCMatrix in the object's own storage, and every argument check.

# 4 x 3; column 2 stores rows 1, 3 and 4 (values 20, 30, 40).
add_fixture <- function() {
  Matrix::sparseMatrix(i = c(1, 1, 3, 4, 2), j = c(1, 2, 2, 2, 3), x = c(10, 20, 30, 40, 50),
                       dims = c(4L, 3L))
}

add_assign <- function(x, i, j = 2L, value = rep(1, length(i)), validate = TRUE) {
  .Call(vorsel:::C_add_assign_col_inplace, x, i, j, value, validate)
}

with_slot <- function(x, slot, value) {
  attr(x, slot) <- value
  x
}

test_that("values are added in place: every variable bound to the matrix sees them", {
  for (validate in c(TRUE, FALSE)) {
    x <- add_fixture()
    alias <- x
    result <- add_assign(x, c(1L, 4L), 2L, c(0.5, 2), validate)
    expected <- c(10, 20.5, 30, 42, 50)
    expect_identical(x@x, expected)
    expect_identical(alias@x, expected)
    expect_identical(result@x, expected)
    expect_identical(x@i, c(0L, 0L, 2L, 3L, 1L))
    expect_identical(x@p, c(0L, 1L, 4L, 5L))
  }
})

test_that("an empty i changes nothing; Inf is accepted", {
  x <- add_fixture()
  add_assign(x, integer(0), 3L, numeric(0))
  expect_identical(x@x, c(10, 20, 30, 40, 50))
  add_assign(x, 2L, 3L, Inf)
  expect_identical(x@x, c(10, 20, 30, 40, Inf))
})

test_that("a row that is not stored stops the call before anything is added", {
  # Rows before the absent one must not have been added: an error never
  # leaves the caller's matrix half updated, with either value of validate.
  cases <- list(
    list(i = 2L, validate = TRUE, msg = "nonzero not present at x[2,2]"),
    list(i = c(1L, 2L), validate = TRUE, msg = "nonzero not present at x[2,2]"),
    list(i = c(1L, 2L), validate = FALSE, msg = "nonzero not present at x[2,2]"),
    list(i = c(1L, 3L, 4L, 3L), validate = FALSE, msg = "nonzero not present at x[3,2]"),
    # unvalidated rows out of order: the merge only moves forward
    list(i = c(4L, 1L), validate = FALSE, msg = "nonzero not present at x[1,2]"),
    list(i = c(3L, NA), validate = FALSE, msg = "nonzero not present at x["))
  for (case in cases) {
    x <- add_fixture()
    expect_error(add_assign(x, case$i, 2L, validate = case$validate), case$msg, fixed = TRUE)
    expect_identical(x@x, c(10, 20, 30, 40, 50), label = deparse(case$i))
  }
})

test_that("without validation a repeated row adds to the same entry twice", {
  x <- add_fixture()
  add_assign(x, c(3L, 3L), 2L, c(1, 2), validate = FALSE)
  expect_identical(x@x, c(10, 20, 33, 40, 50))
})

test_that("a dgCMatrix class entry anywhere in the class attribute is accepted", {
  x <- with_slot(add_fixture(), "class", c("vrsColumns", "dgCMatrix"))
  add_assign(x, 4L, 2L, 1)
  expect_identical(x@x, c(10, 20, 30, 41, 50))
})

test_that("every check stops with its message, in order, before anything changes", {
  x0 <- add_fixture()
  cases <- list(
    # the matrix and its slots
    list(x = as.matrix(x0), msg = "x is not an S4 object"),
    list(x = as(x0, "TsparseMatrix"), msg = "x is not a dgCMatrix object"),
    list(x = with_slot(x0, "class", c("dgTMatrix", "other")), msg = "x is not a dgCMatrix object"),
    list(x = with_slot(x0, "Dim", NULL), msg = "x does not have Dim slot"),
    list(x = with_slot(x0, "i", NULL), msg = "x does not have i slot"),
    list(x = with_slot(x0, "p", NULL), msg = "x does not have p slot"),
    list(x = with_slot(x0, "x", NULL), msg = "x does not have x slot"),
    list(x = with_slot(x0, "Dim", c(4, 3)), msg = "Dim slot of x is not integer vector of length 2"),
    list(x = with_slot(x0, "Dim", 4L), msg = "Dim slot of x is not integer vector of length 2"),
    list(x = with_slot(x0, "i", as.double(x0@i)), msg = "i slot of x is not integer vector"),
    list(x = with_slot(x0, "p", as.double(x0@p)),
         msg = "p slot of x is not integer vector of length ncol(x)+1"),
    list(x = with_slot(x0, "p", c(0L, 1L, 4L)),
         msg = "p slot of x is not integer vector of length ncol(x)+1"),
    list(x = with_slot(with_slot(x0, "Dim", c(4L, -1L)), "p", integer(0)),
         msg = "p slot of x is not integer vector of length ncol(x)+1"),
    list(x = with_slot(x0, "x", 1:5), msg = "x slot of x is not numeric"),
    list(x = with_slot(x0, "x", c(1, 2, 3, 4)), msg = "i and x slots have different lengths"),
    list(x = with_slot(with_slot(x0, "x", c(1, 2, 3, 4)), "i", 0:3),
         msg = "last entry of p does not match length of x slot"),
    # the arguments (the slot checks come first: see the case with both bad)
    list(i = c(1, 3), msg = "i is not an integer vector of length less than or equal to dim(x)[1]"),
    list(i = 1:5, validate = FALSE,
         msg = "i is not an integer vector of length less than or equal to dim(x)[1]"),
    list(x = with_slot(x0, "x", 1:5), i = 1:5, msg = "x slot of x is not numeric"),
    list(j = 0L, msg = "j is not an integer vector of length 1 referencing a valid column"),
    list(j = 4L, msg = "j is not an integer vector of length 1 referencing a valid column"),
    list(j = 2, msg = "j is not an integer vector of length 1 referencing a valid column"),
    list(j = c(2L, 2L), msg = "j is not an integer vector of length 1 referencing a valid column"),
    list(j = NA_integer_, msg = "j is not an integer vector of length 1 referencing a valid column"),
    list(j = 0L, i = c(1, 3), msg = "i is not an integer vector of length less than or equal to dim(x)[1]"),
    list(value = c(1L, 1L), msg = "value is not a numeric vector of length length(i)"),
    list(value = 1, msg = "value is not a numeric vector of length length(i)"),
    list(validate = c(TRUE, TRUE), msg = "validate is not a logical scalar"),
    list(validate = 1L, msg = "validate is not a logical scalar"),
    list(validate = NA, msg = "validate is NA"),
    list(validate = NA, value = 1, msg = "value is not a numeric vector of length length(i)"),
    # contents, validated: i element by element, then value, then the p slot
    list(i = c(1L, NA), msg = "i contains NA"),
    list(i = c(0L, NA), msg = "i contains out-of-range row index"),
    list(i = c(1L, 5L), msg = "i contains out-of-range row index"),
    list(i = c(3L, 1L), msg = "i must be strictly increasing"),
    list(i = c(3L, 3L), msg = "i must be strictly increasing"),
    list(i = c(3L, 1L, 0L), value = c(1, 1, 1), msg = "i must be strictly increasing"),
    list(i = c(3L, 1L), value = c(NaN, 1), msg = "i must be strictly increasing"),
    list(value = c(1, NaN), msg = "value contains NA or NaN"),
    list(value = c(NA, 1), msg = "value contains NA or NaN"),
    list(x = with_slot(x0, "p", c(0L, 4L, 1L, 5L)), value = c(1, NA),
         msg = "value contains NA or NaN"),
    list(x = with_slot(x0, "p", c(0L, 4L, 1L, 5L)), i = integer(0), value = numeric(0),
         msg = "p slot is not nondecreasing"),
    # column bounds, tested with and without validation
    list(x = with_slot(x0, "p", c(0L, 4L, 1L, 5L)), validate = FALSE,
         msg = "nonzero not present at x[1,2]"),
    list(x = with_slot(x0, "p", c(0L, 1L, 6L, 5L)), validate = FALSE,
         msg = "column bounds in p slot of x outside sparse data"),
    list(x = with_slot(x0, "p", c(0L, -1L, 4L, 5L)), validate = FALSE,
         msg = "column bounds in p slot of x outside sparse data"),
    list(x = with_slot(x0, "p", c(0L, 1L, 6L, 5L)), msg = "p slot is not nondecreasing"))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    args <- list(x = add_fixture(), i = c(1L, 3L), j = 2L, value = c(1, 1), validate = TRUE)
    args[setdiff(names(case), "msg")] <- case[setdiff(names(case), "msg")]
    before <- if (isS4(args$x) && is.double(attr(args$x, "x"))) attr(args$x, "x")
    expect_error(add_assign(args$x, args$i, args$j, args$value, args$validate), case$msg, fixed = TRUE,
                 label = sprintf("case %d (%s)", k, case$msg))
    if (!is.null(before)) expect_identical(attr(args$x, "x"), before)
  }
})
