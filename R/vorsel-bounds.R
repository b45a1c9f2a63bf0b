#' Bounds and weights in a vorsel fit
#'
#' How [vorsel()] keeps parameters in a box (`lower`, `upper`) and fits
#' with `weights`.
#'
#' @section Bounds:
#' `lower` and `upper` confine the parameters to a box. The model is never
#' evaluated outside it: not at trial points, nor in finite differences
#' (which step away from a bound, and use a shortened step on the side of a
#' bound that is closer than the step), nor in pattern discovery. The
#' method keeps the sparse normal equations, so it suits large problems:
#' each damped step starts as the Gauss-Newton step of all free parameters;
#' the parameters on a bound that this step pushes out of the box are held
#' there (their rows and columns of \eqn{J^T J} cut for the step) and the
#' others are solved again, until no parameter on a bound is pushed out; a
#' parameter inside the box whose step crosses a bound stops at it
#' (projection). The step is accepted by the reduction of the sum of squares
#' that the linear model predicts for it, as any step. Growing damping
#' turns the step towards the projected gradient, which lowers the sum of
#' squares unless the point satisfies the optimality conditions of the box:
#' each parameter inside the box has a zero gradient \eqn{J^T e}, and each
#' one on a bound a gradient that points out of the box. The gradient test
#' of the stopping rules leaves out the parameters on a bound whose
#' gradient points out. Without a finite bound on a free parameter none of
#' this runs; with bounds, a step that holds parameters costs a
#' factorization more per round of holding.
#'
#' The result has `lower`, `upper` and `at_bound` (`"lower"`, `"upper"` or
#' `NA` for each free parameter). An estimate on a bound has no standard
#' error: [summary.vorsel()] shows `NA` and says which estimates are on a
#' bound, and the standard errors of the others are computed with those
#' held there; the residual degrees of freedom still count every free
#' parameter, as `nls(algorithm = "port")` counts them. Profile intervals
#' ([confint.vorsel()] with `method = "profile"`) end at a bound that they
#' reach. A fit with bounds keeps no Cholesky factorization (`factor` is
#' empty).
#'
#' @section Weights:
#' With `weights` the fit minimises \eqn{\sum_i w_i (obs_i - f_i)^2}, and
#' the standard errors, `logLik()` and `anova()` are those of [nls()] with
#' the same weights. `fitted()` and `residuals()` are on the scale of the
#' data; `residuals(fit, type = "deviance")` and [weighted.residuals()] give
#' \eqn{\sqrt{w_i}} times the residuals, `deviance()` the weighted sum of
#' squares. Observations of weight 0 take no part in the fit nor in
#' `nobs()` and `df.residual()`. Weights scale the rows of the model and of
#' its Jacobian (the result's `jacobian` has its rows times
#' \eqn{\sqrt{w_i}}); the fit without them does no such work.
#'
#' @seealso [vorsel()], [summary.vorsel()], [vorsel-methods].
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' bounded <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1),
#'                   lower = c(K = 0.08))
#' bounded$at_bound
#' summary(bounded)
#'
#' weighted <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1),
#'                    weights = 1 / rate)
#' c(deviance = deviance(weighted), nobs = nobs(weighted))
#' @name vorsel-bounds
NULL
