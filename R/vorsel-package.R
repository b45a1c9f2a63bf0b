#' vorsel: sparse nonlinear least squares by Levenberg-Marquardt
#'
#' Fits models with many unknowns whose Jacobian is sparse.
#'
#' @useDynLib vorsel, .registration = TRUE
#' @keywords internal
"_PACKAGE"
