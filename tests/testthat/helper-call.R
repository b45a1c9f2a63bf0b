# Fixtures for the tests of the .Call routines: the 3 x 2 linear model
# f(p) = (p1, p2, p1 + p2), its Jacobian (rows 1, 3 in column 1, rows 2, 3
# in column 2) and a complete, valid argument list of "C_vorsel" for it.

call_jacobian <- function() {
  Matrix::sparseMatrix(i = c(1, 3, 2, 3), j = c(1, 1, 2, 2), x = 1, dims = c(3L, 2L))
}

call_args <- function(...) {
  args <- list(
    func = function(p) c(p[[1]], p[[2]], p[[1]] + p[[2]]),
    fjac = function(p) call_jacobian(),
    p = c(0.5, 0.5), x = c(1, 2, 3), nconvars = 0L, Jnnz = 4L, JtJnnz = -1L, itmax = 50L,
    opts = c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 1), dif = FALSE, rho = globalenv())
  changes <- list(...)
  args[names(changes)] <- changes
  args
}

# quote = TRUE: argument values such as calls must reach .Call unevaluated
call_vorsel <- function(args) {
  do.call(.Call, c(list(vorsel:::C_vorsel), unname(args)), quote = TRUE)
}

# The warnings and the error (NULL when none) of evaluating expr.
call_conditions <- function(expr) {
  warnings <- character()
  error <- withCallingHandlers(
    tryCatch({
      expr
      NULL
    }, error = conditionMessage),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(warnings = warnings, error = error)
}
