#' Jacobians, sparsity patterns and finite differences
#'
#' [vorsel()] gets the Jacobian of the model in one of three ways, from
#' fastest to most convenient. A formula fit takes the first when [deriv()]
#' can differentiate its right-hand side and the third otherwise.
#'
#' @section An analytic Jacobian, `jac`:
#' `jac(par, ...)` returns the `n` x `length(par)` matrix of derivatives of
#' the model values with respect to all parameters (held ones included),
#' best as a sparse `dgCMatrix` of the Matrix package. Its stored entries
#' at the first evaluation fix the pattern for the whole fit: store every
#' entry that can become nonzero (stored zeros are fine). Later evaluations
#' may drop entries that became exact zeros (as [Matrix::sparseMatrix()]
#' and arithmetic on sparse matrices do); they are put back as zeros. An
#' entry outside the first pattern is an error: build the Jacobian with
#' [Matrix::sparseMatrix()], which keeps stored zeros, rather than
#' `Matrix(..., sparse = TRUE)` or [Matrix::drop0()], which leave out the
#' entries that are zero at the moment. Other Matrix classes and base
#' matrices are converted at every evaluation, with a note once that says
#' how to return a `dgCMatrix`; a dense matrix counts as fully populated, so
#' \eqn{J^T J} is dense, and one that is mostly zeros is warned about.
#'
#' A Jacobian function that keeps one sparse matrix and changes only a few
#' of its columns can update them in place with [add_assign_col_inplace()]
#' instead of building a new matrix at every evaluation. Test a `jac`
#' against finite differences with [check_jacobian()] before a long fit.
#'
#' @section A known pattern, `pattern`:
#' Finite differences over a known pattern: any sparse or dense `n` x
#' `length(par)` matrix whose nonzero entries mark the model values that
#' depend on each parameter. Columns that share no row are differenced
#' together, so a Jacobian costs one model evaluation per group (two with
#' central differences): a banded Jacobian of bandwidth `b` needs about `b`
#' groups.
#'
#' @section A discovered pattern (neither):
#' The pattern is discovered first by moving each free parameter in turn,
#' at the start and again at a second point moved slightly away from it
#' (`2 m + 1` model evaluations up front), then the fit proceeds as with
#' `pattern`. The pattern is the union of the two: a derivative that is
#' zero at the start only by accident (a location parameter that starts at
#' one of the data times, a factor that starts at 0) is nonzero at the
#' second point, so its entry is kept. A model value that changes at
#' neither point (a flat spot around the start) is left out of the pattern
#' for the whole fit. The discovered pattern is kept in the result
#' (`jacobian`, over the free parameters) and can be handed to the next fit
#' of the same model as `pattern` when no parameter is held.
#'
#' @section Finite differences:
#' By default the differences are central with steps scaled to each
#' parameter (`differences` and `delta` in [vorsel_control()] give the
#' rules): about 10 correct digits, against 8 for forward differences. With
#' `trace = TRUE` a message says when the Jacobian comes from finite
#' differences (and when its pattern was discovered); [suppressMessages()]
#' silences it.
#'
#' @seealso [vorsel()], [check_jacobian()], [write_pattern_eps()] to draw a
#'   pattern, [add_assign_col_inplace()].
#' @examples
#' # The Broyden tridiagonal system: a banded pattern, or its analytic Jacobian
#' broyden <- function(x) {
#'   n <- length(x)
#'   (3 - 2 * x) * x - c(0, x[-n]) - 2 * c(x[-1], 0) + 1
#' }
#' broyden_jac <- function(x) {
#'   n <- length(x)
#'   Matrix::bandSparse(n, n, -1:1, list(rep(-1, n - 1), 3 - 4 * x, rep(-2, n - 1)))
#' }
#' n <- 2000
#' by_pattern <- vorsel(rep(-1, n), broyden, pattern = Matrix::bandSparse(n, n, -1:1))
#' analytic <- vorsel(rep(-1, n), broyden, broyden_jac)
#' rbind(by_pattern = by_pattern$counts, analytic = analytic$counts)
#' @name vorsel-jacobian
NULL
