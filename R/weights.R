# Weighted fits: the solver minimises sum w_i (obs_i - f_i)^2 as the plain
# sum of squares of sqrt(w) * obs - sqrt(w) * f, so the model, its
# Jacobian and the observations are scaled row by row on the way in, and
# the fitted values and residuals are put back on the data scale at the end.

# weights as a double vector of n finite values >= 0, not all 0; NULL stays
# NULL.
check_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(weights) != n || !all(is.finite(weights)) || any(weights < 0)) {
    stop(sprintf("`weights` must be NULL or %d finite numbers >= 0, one per observation", n), call. = FALSE)
  }
  if (!any(weights > 0)) stop("`weights` are all 0: nothing is left to fit", call. = FALSE)
  as.double(weights)
}

# The model, Jacobian (NULL for finite differences), observations and
# starting values scaled by the square roots of the weights.
weighted_problem <- function(model, jacobian, obs, f0, weights) {
  force(model)
  force(jacobian)
  root <- sqrt(weights)
  list(model = function(p) root * check_model_values(model(p), NULL),
       jacobian = if (!is.null(jacobian)) function(p) scale_rows(jacobian(p), root),
       obs = root * obs, f0 = root * f0)
}

# diag(s) %*% J without changing J's pattern; a dgCMatrix keeps its class.
scale_rows <- function(J, s) {
  # the class test and the slot set without S4 dispatch, as this runs at
  # every evaluation of the Jacobian; the slots keep their types
  if ((isS4(J) && identical(class(J)[1], "dgCMatrix")) || is(J, "dgCMatrix")) {
    attr(J, "x") <- attr(J, "x") * s[attr(J, "i") + 1L]
    return(J)
  }
  if (is.matrix(J) && is.numeric(J)) return(s * J)
  Matrix::Diagonal(x = s) %*% J
}

# A fit made on the weighted scale, with fitted values and residuals on the
# data scale; the sums of squares and the Jacobian stay weighted, as the
# standard errors need them.
unweighted_fit <- function(fit, weights, obs) {
  fitted <- check_model_values(do.call(fit$model_function, c(list(fit$par), fit$model_args)), length(obs))
  fit$fitted.values <- fitted
  fit$residuals <- obs - fitted
  fit$weights <- weights
  # Observations of weight 0 take no part in the fit, as in nls().
  fit$nobs <- sum(weights > 0)
  fit$df.residual <- fit$nobs - sum(!fit$fixed)
  fit
}

# What a refit of the same model needs (predict(), profile intervals): fn,
# jac and the further arguments, and the pattern of a finite-difference
# fit.
with_model <- function(fit, fn, jac, args, pattern) {
  fit$model_function <- fn
  fit$jacobian_function <- jac
  fit$model_args <- args
  fit$pattern <- pattern
  fit
}

# sqrt(w) (obs - f), whose squares sum to the weighted sum of squares.
weighted_residuals <- function(object) {
  if (is.null(object$weights)) object$residuals else sqrt(object$weights) * object$residuals
}

#' @rdname vorsel-methods
#' @importFrom stats weights
#' @export
weights.vorsel <- function(object, ...) object$weights
