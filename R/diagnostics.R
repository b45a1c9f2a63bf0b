#' Check an analytic Jacobian against forward differences
#'
#' Compares, measurement by measurement, the change of the model that a
#' Jacobian function predicts with a forward difference of the model, before
#' the Jacobian is handed to a fit. All parameters are moved at once, so the
#' check costs two evaluations of `fn` and one of `jac`, whatever the number
#' of parameters.
#'
#' Every parameter `p[j]` is moved by `2^-26 * abs(p[j])` (by `2^-26` when it
#' is 0). For measurement `i` the model change divided by `2^-26` is compared
#' with the prediction `g[i]`, row `i` of the Jacobian applied to the scaled
#' step (`abs(p[j])`, or 1 for a zero parameter), giving the relative
#' disagreement `d = 2^-26 * abs(df / 2^-26 - g[i]) / (abs(f0) + abs(f1))`,
#' where `f0` and `f1` are the values before and after the step and `df` their
#' difference. The verdict is 1 when `d` is at most the machine epsilon
#' `2^-52` (the row agrees), 0 when it is `2^-26` or more (the row is wrong)
#' and `log10(d / 2^-26) / log10(2^-26)` in between, which falls from 1 to 0
#' as `d` grows.
#'
#' A measurement whose model value is exactly 0 at `par` or at the moved
#' point, or whose value does not change measurably (by less than
#' `100 * 2^-52` relative to its value), gets 0 even when its row is right:
#' read such verdicts with the model in mind. A non-finite Jacobian entry can
#' make a verdict `NaN`.
#'
#' @param par Numeric vector of finite parameters: the point of the check.
#'   Its names are passed on to `fn` and `jac`.
#' @param fn Model function: `fn(par, ...)` returns the `n` model values as a
#'   numeric vector.
#' @param jac Jacobian function: `jac(par, ...)` returns the `n` x
#'   `length(par)` Jacobian of `fn` at `par`, as a matrix or any matrix of
#'   the Matrix package (sparse or dense).
#' @param ... Further arguments passed to `fn` and `jac`.
#' @return A numeric vector of class `"vorsel_jacobian_check"` with one
#'   verdict in \[0, 1\] per measurement, named by the row names of the
#'   Jacobian, and with the checked `par` (names kept) as attribute `"par"`.
#'   Printing it lists the rows that look wrong (verdict below 0.5, or
#'   `NaN`); `as.numeric()` gives the plain verdicts.
#' @examples
#' fn <- function(p) c(p[["a"]]^2, p[["a"]] * p[["b"]])
#' jac <- function(p) rbind(c(2 * p[["a"]], 0), c(p[["b"]], p[["a"]]))
#' check_jacobian(c(a = 1, b = 2), fn, jac)
#' wrong <- function(p) rbind(c(2 * p[["a"]], 0), c(p[["b"]], 10))
#' check_jacobian(c(a = 1, b = 2), fn, wrong)
#' @md
#' @importFrom methods as is
#' @importClassesFrom Matrix CsparseMatrix generalMatrix dMatrix
#' @export
check_jacobian <- function(par, fn, jac, ...) {
  if (!is.numeric(par) || length(par) == 0L || !all(is.finite(par))) {
    stop("`par` must be a non-empty numeric vector of finite values", call. = FALSE)
  }
  par <- stats::setNames(as.double(par), names(par))
  fn <- match.fun(fn)
  jac <- match.fun(jac)

  J <- as_jacobian(jac(par, ...), length(par))
  n <- nrow(J)
  model <- function(p) {
    value <- fn(p, ...)
    if (!is.numeric(value) || length(value) != n) {
      stop(sprintf("`fn(par, ...)` must return a numeric vector of length %d, as many as `jac(par, ...)` has rows",
                   n), call. = FALSE)
    }
    as.double(value)
  }
  # The Jacobian at par is already known: handing it back keeps the check at
  # one evaluation of jac.
  jacobian <- function(p) J

  verdicts <- .Call(C_check_jacobian, model, jacobian, par, n, length(J@x), environment())
  names(verdicts) <- rownames(J)
  structure(verdicts, par = par, class = "vorsel_jacobian_check")
}

# The Jacobian as a dgCMatrix, the form the library reads.
as_jacobian <- function(J, n_par) {
  if (is_matrix_object(J)) {
    # Matrix's conversions trust the slots, which attr<- may have damaged
    check_matrix_object(J, "`jac(par, ...)`")
  } else if (!is.matrix(J)) {
    stop("`jac(par, ...)` must return a matrix or a Matrix object, not an object of class ",
         class(J)[1], call. = FALSE)
  }
  J <- as(as(as(J, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (ncol(J) != n_par) {
    stop(sprintf("`jac(par, ...)` must have one column per parameter (%d), not %d", n_par, ncol(J)),
         call. = FALSE)
  }
  J
}

#' @param x A `"vorsel_jacobian_check"` object.
#' @param threshold Verdicts below it (or `NaN`) are reported as wrong rows.
#' @param max_rows Largest number of wrong rows listed.
#' @rdname check_jacobian
#' @method print vorsel_jacobian_check
#' @md
#' @export
print.vorsel_jacobian_check <- function(x, ..., threshold = 0.5, max_rows = 10L) {
  verdicts <- as.numeric(x)
  wrong <- which(!(verdicts >= threshold))
  cat(sprintf("Jacobian check of %d %s at %d %s: ", length(verdicts),
              ngettext(length(verdicts), "measurement", "measurements"), length(attr(x, "par")),
              ngettext(length(attr(x, "par")), "parameter", "parameters")))
  if (length(wrong) == 0L) {
    cat(sprintf("no row has a verdict below %g.\n", threshold))
    return(invisible(x))
  }
  shown <- wrong[seq_len(min(length(wrong), max_rows))]
  labels <- if (is.null(names(x))) shown else sprintf("%d (%s)", shown, names(x)[shown])
  cat(sprintf("%d %s wrong (verdict below %g): %s%s\n", length(wrong),
              ngettext(length(wrong), "row looks", "rows look"), threshold,
              paste(labels, collapse = ", "), if (length(wrong) > length(shown)) ", ..." else ""))
  invisible(x)
}

#' Plot the nonzero pattern of a sparse matrix to an EPS file
#'
#' Writes the pattern of stored entries of a sparse matrix as an
#' Encapsulated PostScript file: every stored entry (an explicitly stored
#' zero included) becomes a filled unit square on an A4 page, rows running
#' down and columns to the right from the top left corner, scaled to the
#' page and framed. Values are not looked at.
#'
#' Without `blocks` all stored entries are drawn in black. With `blocks`
#' only the entries inside the blocks are drawn, block by block in the order
#' of the rows of `blocks`, each in its colour; an entry in several blocks is
#' drawn once for each, so the last one shows.
#'
#' Entries are written in the storage order of `x`: column by column for a
#' compressed-column matrix, row by row for a compressed-row one. A matrix
#' with neither rows nor columns gives a valid file with an empty drawing.
#'
#' @param x A sparse matrix of the Matrix package, in compressed-column
#'   (`CsparseMatrix`) or compressed-row (`RsparseMatrix`) form; other
#'   matrices (triplet, diagonal, dense, base matrices) are converted to
#'   compressed-column form first, where only their nonzeros are stored.
#'   Symmetric and triangular matrices are drawn with both triangles and
#'   their diagonal.
#' @param file File name (the `~` is expanded); the file is created or
#'   overwritten. Its name is written in the file's title, each control
#'   character (a newline, say) as `?`.
#' @param blocks `NULL`, or a matrix with 4 columns and one row per block:
#'   first row, first column, last row, last column, all 1-based and
#'   inclusive, within the matrix. A vector of 4 is one block.
#' @param colours `NULL` (a palette from [grDevices::hcl.colors()]), or one
#'   colour per block: a matrix with one row per block and 3 columns of red,
#'   green and blue in \[0, 1\], or a character vector of colour names or
#'   `"#RRGGBB"` strings (one, recycled, or one per block). Only with `blocks`.
#' @return `file`, invisibly.
#' @examples
#' x <- Matrix::sparseMatrix(i = c(1, 3, 2, 1, 3), j = c(1, 1, 2, 4, 4), x = 1)
#' f <- tempfile(fileext = ".eps")
#' write_pattern_eps(x, f)
#' write_pattern_eps(x, f, blocks = rbind(c(1, 1, 2, 2), c(1, 2, 3, 4)),
#'                   colours = c("red", "blue"))
#' unlink(f)
#' @md
#' @importClassesFrom Matrix RsparseMatrix
#' @export
write_pattern_eps <- function(x, file, blocks = NULL, colours = NULL) {
  x <- as_pattern(x)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop("`file` must be a single file name", call. = FALSE)
  }
  if (is.null(blocks)) {
    if (!is.null(colours)) stop("`colours` needs `blocks`", call. = FALSE)
    block_ranges <- integer()
    block_colours <- double()
  } else {
    blocks <- check_blocks(blocks, dim(x))
    # Zero-based first row and column, exclusive ends, one block after another.
    block_ranges <- as.integer(t(blocks - rep(c(1L, 1L, 0L, 0L), each = nrow(blocks))))
    block_colours <- as.double(t(check_colours(colours, nrow(blocks))))
  }
  crs <- is(x, "RsparseMatrix")
  .Call(C_write_pattern_eps, x@Dim, if (crs) x@j else x@i, x@p, crs, block_ranges, block_colours, file)
  invisible(file)
}

# x in compressed-row or compressed-column form, with every stored entry of
# both triangles present.
as_pattern <- function(x) {
  if (is_matrix_object(x)) {
    # Matrix's conversions trust the slots, which attr<- may have damaged
    check_matrix_object(x, "`x`")
  } else if (!is.matrix(x)) {
    stop("`x` must be a sparse Matrix or a matrix, not an object of class ", class(x)[1], call. = FALSE)
  }
  if (!is(x, "RsparseMatrix")) x <- as(x, "CsparseMatrix")
  as(x, "generalMatrix")
}

check_blocks <- function(blocks, dims) {
  if (is.numeric(blocks) && is.null(dim(blocks)) && length(blocks) == 4L) blocks <- matrix(blocks, 1L)
  if (!is.numeric(blocks) || !is.matrix(blocks) || ncol(blocks) != 4L) {
    stop("`blocks` must be a matrix with 4 columns: first row, first column, last row, last column",
         call. = FALSE)
  }
  if (anyNA(blocks) || any(blocks != round(blocks))) {
    stop("`blocks` must hold whole numbers", call. = FALSE)
  }
  inside <- blocks[, 1] >= 1 & blocks[, 1] <= blocks[, 3] & blocks[, 3] <= dims[1] &
    blocks[, 2] >= 1 & blocks[, 2] <= blocks[, 4] & blocks[, 4] <= dims[2]
  if (!all(inside)) {
    stop(sprintf("`blocks` row %d is not a non-empty range of rows and columns within the %d x %d matrix",
                 which(!inside)[1], dims[1], dims[2]), call. = FALSE)
  }
  storage.mode(blocks) <- "integer"
  blocks
}

# One row of red, green and blue in [0, 1] per block.
check_colours <- function(colours, nblocks) {
  if (is.null(colours)) colours <- grDevices::hcl.colors(nblocks, "Dark 3")
  if (is.character(colours)) {
    if (length(colours) != 1L && length(colours) != nblocks) {
      stop(sprintf("`colours` must name 1 or %d colours, not %d", nblocks, length(colours)), call. = FALSE)
    }
    rgb <- tryCatch(grDevices::col2rgb(rep_len(colours, nblocks)),
                    error = function(e) stop("`colours`: ", conditionMessage(e), call. = FALSE))
    return(t(rgb) / 255)
  }
  if (!is.numeric(colours) || !is.matrix(colours) || nrow(colours) != nblocks || ncol(colours) != 3L) {
    stop(sprintf("`colours` must be a %d x 3 matrix of red, green and blue, or colour names", nblocks),
         call. = FALSE)
  }
  if (anyNA(colours) || any(colours < 0 | colours > 1)) {
    stop("`colours` must lie in [0, 1]", call. = FALSE)
  }
  colours
}
