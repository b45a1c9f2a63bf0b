# The R callbacks of a fit: results of func, the dgCMatrix that fjac returns
# and its conversion into the solver's compressed-column record.

test_that("a func result of the wrong length or type stops the fit", {
  length_msg <- "evaluation of func function not expected length!"
  type_msg <- "evaluation of func function returns non-real value!"
  cases <- list(
    list(function(p) c(p[[1]], p[[2]]), length_msg),
    list(function(p) c(p[[1]], p[[2]], 0, 0), length_msg),
    list(function(p) NULL, length_msg),
    list(function(p) 1:2, length_msg),  # length is tested before type
    list(function(p) 1:3, type_msg),
    list(function(p) c(TRUE, FALSE, TRUE), type_msg),
    list(function(p) as.character(1:3), type_msg),
    list(function(p) as.list(c(1, 2, 3)), type_msg))
  for (case in cases) {
    expect_error(call_vorsel(call_args(func = case[[1]])), case[[2]], fixed = TRUE,
                 label = deparse(body(case[[1]])))
  }
})

test_that("every refused Jacobian warns with the failed test, then stops the fit", {
  J <- call_jacobian()
  tampered <- function(slot, value) {
    K <- J
    attr(K, slot) <- value
    K
  }
  derived <- setClass("vrsDerivedJacobian", contains = "dgCMatrix", where = new.env())
  dense <- as.matrix(J)
  dense[3, 1] <- 0  # a zero the conversion to sparse storage drops
  cases <- list(
    list(as.matrix(J), "Rf_isS4"),
    list(list(J), "Rf_isS4"),
    list(as(J, "TsparseMatrix"), "dgCMatrix"),
    list(as(J, "RsparseMatrix"), "dgCMatrix"),
    list(new("dgeMatrix", Dim = c(3L, 2L), x = as.vector(as.matrix(J))), "dgCMatrix"),
    list(derived(J), "dgCMatrix"),
    list(tampered("class", c("dgTMatrix", "dgCMatrix")), "dgCMatrix"),
    list(tampered("Dim", NULL), "Dim"),
    list(tampered("i", NULL), "i"),
    list(tampered("p", NULL), "p"),
    list(tampered("x", NULL), "x"),
    list(Matrix::t(J), "Dim_slot"),
    list(tampered("Dim", c(3, 2)), "Dim_slot"),
    list(tampered("Dim", c(3L, 2L, 1L)), "Dim_slot"),
    list(as(dense, "CsparseMatrix"), "i_slot"),
    list(Matrix::sparseMatrix(i = c(1, 2, 3, 2, 3), j = c(1, 1, 1, 2, 2), x = 1,
                              dims = c(3L, 2L)), "i_slot"),
    list(tampered("i", as.double(J@i)), "i_slot"),
    list(tampered("i", c(2L, 0L, 1L, 2L)), "i_slot"),
    list(tampered("i", c(0L, 0L, 1L, 2L)), "i_slot"),
    list(tampered("i", c(0L, 3L, 1L, 2L)), "i_slot"),
    list(tampered("i", c(-1L, 2L, 1L, 2L)), "i_slot"),
    list(tampered("p", c(0, 2, 4)), "p_slot"),
    list(tampered("p", c(0L, 2L, 2L, 4L)), "p_slot"),
    list(tampered("x", 1:4), "x_slot"),
    list(tampered("x", c(1, 1, 1)), "x_slot"),
    list(tampered("p", c(1L, 2L, 4L)), "p_slot"),
    list(tampered("p", c(0L, 2L, 3L)), "p_slot"),
    list(tampered("p", c(0L, 5L, 4L)), "p_slot"),
    list(tampered("p", c(0L, -1L, 4L)), "p_slot"))
  for (case in cases) {
    jacobian <- case[[1]]
    outcome <- call_conditions(call_vorsel(call_args(fjac = function(p) jacobian)))
    expect_identical(outcome,
                     list(warnings = case[[2]],
                          error = "fjac did not return expected dgCMatrix object"),
                     label = paste(class(jacobian)[1], "refused with", case[[2]]))
  }
})

test_that("a Jacobian is accepted whatever precedes dgCMatrix in its class, and with stored zeros", {
  J <- call_jacobian()
  relabelled <- J
  attr(relabelled, "class") <- c("vrsJacobian", "dgCMatrix")
  stored_zero <- J
  stored_zero@x[2] <- 0  # kept as a stored entry, so nnz stays 4
  for (jacobian in list(relabelled, stored_zero)) {
    outcome <- call_conditions(result <- call_vorsel(call_args(fjac = function(p) jacobian)))
    expect_identical(outcome, list(warnings = character(), error = NULL))
    expect_gte(result[[2]], 0L)
  }
})

test_that("fjac is called once per fit under finite differences, once per Jacobian otherwise", {
  for (dif in c(TRUE, FALSE)) {
    calls <- 0
    args <- call_args(dif = dif, fjac = function(p) {
      calls <<- calls + 1
      call_jacobian()
    })
    # finite differences make the solver print a performance note
    capture.output(result <- call_vorsel(args), type = "message")
    expect_equal(as.vector(result[[1]]), c(1, 2), tolerance = 1e-6)
    if (dif) {
      expect_identical(calls, 1)
    } else {
      expect_identical(calls, result[[3]][9])
      expect_gte(calls, 1)
    }
  }
})

test_that("the conversion copies a dgCMatrix into the record, or refuses it with 1 and a warning", {
  shim <- load_shim("rif_convert.c")
  convert <- function(obj, nr, nc, nnz) .Call("rif_convert", obj, c(nr, nc, nnz), PACKAGE = shim)
  A <- Matrix::sparseMatrix(i = c(2, 4, 1, 3, 4), j = c(1, 1, 3, 3, 3), x = c(1.5, -2, 3, 0.25, 7),
                            dims = c(4L, 4L))  # columns 2 and 4 empty
  expect_identical(convert(A, 4L, 4L, 5L),
                   list(status = 0L, dims = c(4L, 4L, 5L), colptr = c(0L, 2L, 2L, 5L, 5L),
                        rowidx = c(1L, 3L, 0L, 2L, 3L), val = c(1.5, -2, 3, 0.25, 7)))
  empty <- Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0), dims = c(2L, 3L))
  expect_identical(convert(empty, 2L, 3L, 0L),
                   list(status = 0L, dims = c(2L, 3L, 0L), colptr = c(0L, 0L, 0L, 0L),
                        rowidx = integer(0), val = numeric(0)))

  expect_warning(refused <- convert(A, 4L, 5L, 5L), "^Dim_slot$")
  expect_identical(refused$status, 1L)
  expect_identical(refused$dims, c(4L, 5L, 5L))
  # under options(warn = 2) the warning becomes an error that leaves the conversion
  withr::local_options(warn = 2)
  expect_error(convert(A, 4L, 4L, 4L), "i_slot", fixed = TRUE)
})
