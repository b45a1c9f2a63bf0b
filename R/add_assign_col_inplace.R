#' Add values to stored entries of one column of a sparse matrix, in place
#'
#' `x[i, j] <- x[i, j] + value` for the listed rows `i` of column `j` of a
#' `dgCMatrix`, written straight into the matrix's storage without copying
#' it. Meant for Jacobian functions that keep one sparse matrix with a fixed
#' pattern and update the columns that change from one evaluation to the
#' next: for a matrix with many columns, updating a few of them costs only
#' those entries, where R's own assignment copies the whole matrix.
#'
#' **The update happens in place, against R's usual copy semantics.** Every
#' R variable that refers to the same object sees the new values, including
#' copies made by plain assignment (`y <- x` shares storage with `x` until
#' one of them is modified by R) and the object a fit or a function received
#' earlier. Keep the matrix private to the code that updates it, and make
#' an explicit copy (for instance `y <- x * 1`, which computes a new matrix)
#' when an unchanged version is needed. The pattern never changes: every row in `i`
#' must already be stored in column `j`, otherwise it is an error. Every
#' error is raised before any change, with either value of `validate`: all
#' rows are looked up first, then the values are added, so an error leaves
#' `x` as it was.
#'
#' @param x A `dgCMatrix` (compressed-column sparse matrix of the Matrix
#'   package). It is modified.
#' @param i Row numbers (1-based), strictly increasing, each stored in column
#'   `j`; converted to integer.
#' @param j One column number (1-based); converted to integer.
#' @param value Values to add, one per row in `i`; converted to double.
#' @param validate `TRUE` (default) checks that `i` is in range and strictly
#'   increasing, that `value` holds no `NA` or `NaN` and that the matrix's
#'   column starts are sound before changing anything. `FALSE` skips these
#'   checks (for code that has checked its data once and updates many
#'   times); with unsorted or repeated rows the result is then undefined.
#' @return `x`, invisibly (the same object, already updated).
#' @examples
#' x <- Matrix::sparseMatrix(i = c(1, 3, 4, 2), j = c(2, 2, 2, 3), x = 1, dims = c(4, 3))
#' shared <- x
#' add_assign_col_inplace(x, c(1, 4), 2, c(0.5, 2))
#' x[, 2]
#' shared[, 2] # the same object: updated as well
#' @export
add_assign_col_inplace <- function(x, i, j, value, validate = TRUE) {
  if (!is.numeric(i)) stop("`i` must be a numeric vector of row numbers", call. = FALSE)
  if (!is.numeric(j) || length(j) != 1L) stop("`j` must be a single column number", call. = FALSE)
  if (!is.numeric(value)) stop("`value` must be a numeric vector", call. = FALSE)
  invisible(.Call(C_add_assign_col_inplace, x, as.integer(i), as.integer(j), as.double(value), validate))
}
