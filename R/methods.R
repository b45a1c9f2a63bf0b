#' Methods for vorsel fits
#'
#' The usual accessors of a model fit for the result of [vorsel()].
#' `coef()` gives all parameters (held ones included); the covariance
#' methods ([vcov.vorsel()], [summary.vorsel()], `confint()`) cover the
#' free parameters only.
#'
#' @param object,x A `"vorsel"` fit.
#' @param parm Parameters for the intervals: names or indices among the free
#'   parameters; all free parameters when missing. Up to 64 of them get
#'   their variances alone, one solve each with the Cholesky factor of
#'   \eqn{J^T J}; more take the whole diagonal of its inverse, as
#'   [summary.vorsel()] does.
#' @param level Confidence level of the intervals.
#' @param method `"wald"` (default): the estimate plus or minus a t quantile
#'   times the standard error, from the curvature at the solution only.
#'   `"profile"`: profile-likelihood intervals, as `confint()` gives them for
#'   [nls()] fits: the values of the parameter at which the sum of squares,
#'   minimised over the other free parameters with this one held (a refit
#'   by `fixed`), exceeds its minimum by \eqn{\sigma^2 t^2}, with the same t
#'   quantile. Each end costs a few refits, each a sparse fit, so choose the
#'   parameters with `parm` on large fits. An end that would lie beyond a
#'   bound is the bound; an end that cannot be found is `NA`, with a
#'   warning.
#' @param max_print Largest number of estimates printed.
#' @param type Residuals on the data scale (`"response"`, `obs` minus the
#'   fitted values), weighted (`"deviance"`, times the square roots of the
#'   weights: their squares sum to `deviance()`), or weighted and divided by
#'   `sigma()` (`"pearson"`), as for [nls()] fits.
#' @param ... Not used.
#' @return `coef()`: the named fitted parameters. `fitted()`,
#'   `residuals()`: the model values and `obs` minus them (on the data
#'   scale; see `type`), with `NA` for the observations that
#'   \code{na.action = na.exclude} left out of a formula fit. `weights()`: the weights of the fit, or `NULL`.
#'   `deviance()`: the residual sum of squares, weighted when the fit has
#'   weights. `df.residual()`: observations minus free
#'   parameters. `nobs()`: the number of observations. `sigma()`: the
#'   residual standard error. `confint()`: a matrix of intervals, one row
#'   per parameter; Wald intervals use the quantile of the t distribution on
#'   `df.residual()` degrees of freedom (`NA` for a parameter on a bound).
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(c(Vm = 200, K = 0.1), function(p) p[1] * d$conc / (p[2] + d$conc), obs = d$rate)
#' coef(fit)
#' confint(fit)
#' deviance(fit)
#' c(df.residual(fit), nobs(fit), sigma(fit))
#' head(residuals(fit))
#' @name vorsel-methods
NULL

#' @rdname vorsel-methods
#' @importFrom stats coef
#' @export
coef.vorsel <- function(object, ...) object$par

#' @rdname vorsel-methods
#' @importFrom stats fitted
#' @export
fitted.vorsel <- function(object, ...) stats::napredict(object$na.action, object$fitted.values)

#' @rdname vorsel-methods
#' @importFrom stats residuals
#' @export
residuals.vorsel <- function(object, type = c("response", "deviance", "pearson"), ...) {
  type <- match.arg(type)
  values <- switch(type,
                   response = object$residuals,
                   deviance = weighted_residuals(object),
                   pearson = weighted_residuals(object) / sigma.vorsel(object))
  stats::naresid(object$na.action, values)
}

#' @rdname vorsel-methods
#' @importFrom stats deviance
#' @export
deviance.vorsel <- function(object, ...) object$ss_final

#' @rdname vorsel-methods
#' @importFrom stats df.residual
#' @export
df.residual.vorsel <- function(object, ...) object$df.residual

#' @rdname vorsel-methods
#' @importFrom stats nobs
#' @export
nobs.vorsel <- function(object, ...) object$nobs

#' @rdname vorsel-methods
#' @importFrom stats sigma
#' @export
sigma.vorsel <- function(object, ...) sqrt(residual_variance(object))

#' @rdname vorsel-methods
#' @importFrom stats confint
#' @export
confint.vorsel <- function(object, parm, level = 0.95, method = c("wald", "profile"), ...) {
  if (!is_number(level) || level <= 0 || level >= 1) {
    stop("`level` must be a single number between 0 and 1", call. = FALSE)
  }
  method <- match.arg(method)
  labels <- estimate_labels(object)
  chosen <- if (missing(parm)) seq_along(labels) else chosen_estimates(parm, labels)
  if (method == "profile") {
    refuse_robust(object, "confint(method = \"profile\")")
    return(profile_intervals(object, chosen, level))
  }
  estimates <- object$par[!object$fixed][chosen]
  se <- sqrt(chosen_variances(object, if (!missing(parm)) chosen))
  alpha <- (1 - level) / 2
  quantile <- if (object$df.residual > 0) stats::qt(1 - alpha, object$df.residual) else NaN
  bounds <- cbind(estimates - quantile * se, estimates + quantile * se)
  dimnames(bounds) <- list(labels[chosen], sprintf("%s %%", format(100 * c(alpha, 1 - alpha), trim = TRUE)))
  bounds
}

# Labels of the parameters: their names, or "p[j]" for the j-th parameter
# of an unnamed par.
parameter_labels <- function(object) {
  if (is.null(names(object$par))) sprintf("p[%d]", seq_along(object$par)) else names(object$par)
}

estimate_labels <- function(object) parameter_labels(object)[!object$fixed]

# Positions among the free parameters of parm (labels or positions).
chosen_estimates <- function(parm, labels) {
  if (is.character(parm)) {
    chosen <- match(parm, labels)
    if (anyNA(chosen)) {
      stop("`parm` names no free parameter: ", paste(parm[is.na(chosen)], collapse = ", "), call. = FALSE)
    }
    return(chosen)
  }
  if (!is.numeric(parm) || anyNA(parm) || any(parm != round(parm)) || any(parm < 1 | parm > length(labels))) {
    stop(sprintf("`parm` must name free parameters or give their positions, 1 to %d", length(labels)),
         call. = FALSE)
  }
  as.integer(parm)
}

#' Leverages and influence of the observations of a vorsel fit
#'
#' `hatvalues()` gives the diagonal of the hat matrix
#' \eqn{H = J (J^T J)^{-1} J^T} of the Jacobian \eqn{J} at the solution
#' (its rows times \eqn{\sqrt{w_i}} in a weighted fit), the leverages of
#' the linearised model; `cooks.distance()` gives
#' \eqn{e_i^2 h_i / (p \sigma^2 (1 - h_i)^2)} with the weighted residuals
#' \eqn{e_i} and \eqn{p} the free parameters, as for linear models. Both are
#' computed by sparse solves with a Cholesky factor of \eqn{J^T J}, one per
#' observation, without any dense matrix of the size of \eqn{H}. Estimates on
#' a bound count as held there.
#'
#' For a robust fit (a `loss` of [vorsel()]) both are those of the
#' IRLS-weighted fit, as robust regression software reports them: its
#' minimum is the weighted least-squares fit with weights
#' \eqn{w_i = \rho'(r_i^2 / a^2)} (times the fit's own), so \eqn{J} has its
#' rows times \eqn{\sqrt{w_i}}, \eqn{e_i^2} becomes \eqn{w_i e_i^2} and
#' \eqn{\sigma^2} becomes \eqn{\sum_i w_i e_i^2 / (n - p)}. An outlier that a
#' redescending loss (Tukey's) ignores has weight 0 and leverage 0.
#'
#' @param model A \code{"vorsel"} fit.
#' @param ... Not used.
#' @return A numeric vector with one value per observation (`NA` where
#'   \code{na.action = na.exclude} left observations out of a formula fit).
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' hatvalues(fit)
#' cooks.distance(fit)
#' @name vorsel-influence
NULL

#' @rdname vorsel-influence
#' @importFrom stats hatvalues
#' @export
hatvalues.vorsel <- function(model, ...) stats::naresid(model$na.action, leverages(model))

#' @rdname vorsel-influence
#' @importFrom stats cooks.distance
#' @export
cooks.distance.vorsel <- function(model, ...) {
  h <- leverages(model)
  p <- sum(!model$fixed) - sum(!is.na(model$at_bound))
  weight <- if (robust(model$loss)) irls_weights(model) else 1
  distance <- weight * weighted_residuals(model)^2 * h / (p * observation_variance(model) * (1 - h)^2)
  stats::naresid(model$na.action, distance)
}

leverages <- function(model) {
  fit <- if (any_at_bound(model)) interior_fit(model) else model
  J <- fit$jacobian
  if (robust(model$loss)) J <- Matrix::Diagonal(x = sqrt(irls_weights(model))) %*% J
  nf <- normal_factor(J, sparse_L = FALSE)
  if (is.null(nf)) {
    warn_singular()
    return(rep(NA_real_, nrow(J)))
  }
  right <- Matrix::t(J %*% Matrix::Diagonal(x = nf$scale))
  half <- Matrix::solve(nf$factor, Matrix::solve(nf$factor, right, system = "P"), system = "L")
  Matrix::colSums(half^2)
}

#' @rdname vorsel-methods
#' @param formula A \code{"vorsel"} fit, for `model.frame()`.
#' @importFrom stats model.frame
#' @export
model.frame.vorsel <- function(formula, ...) {
  if (is.null(formula$formula)) stop("a fit of a model function has no model frame", call. = FALSE)
  frame <- formula$model_frame
  if (is.null(frame)) stop("this formula fit has no variables with one value per observation", call. = FALSE)
  frame
}
