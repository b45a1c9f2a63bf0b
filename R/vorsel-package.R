#' vorsel: sparse nonlinear least squares by Levenberg-Marquardt
#'
#' Fits nonlinear least-squares models with thousands to millions of
#' unknowns whose Jacobian is sparse, and small models as [nls()] does.
#'
#' * Fitting: [vorsel()] with a formula or a model function; options in
#'   [vorsel_control()]; the details in [vorsel-jacobian], [vorsel-bounds]
#'   and [vorsel-convergence].
#' * Results: [summary.vorsel()], [vcov.vorsel()], [confint.vorsel()],
#'   [predict.vorsel()], [plot.vorsel()], [vorsel-methods],
#'   [vorsel-likelihood] and [vorsel-tidiers].
#' * Jacobians: [check_jacobian()], [write_pattern_eps()],
#'   [add_assign_col_inplace()].
#'
#' The vignettes show the way in: `vignette("vorsel")` for users of
#' [nls()], `vignette("large-sparse", package = "vorsel")` for large sparse
#' problems and `vignette("c-library", package = "vorsel")` for package
#' authors who call the solver from compiled code.
#'
#' @useDynLib vorsel, .registration = TRUE
#' @keywords internal
"_PACKAGE"
