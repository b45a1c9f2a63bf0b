#' Predictions of a vorsel fit
#'
#' Model values at the fitted parameters for new data, with standard errors
#' and confidence or prediction intervals by the delta method if asked. For
#' a fit of a formula, the right-hand side is evaluated with the variables
#' of `newdata`; variables that `newdata` lacks are taken from the data of
#' the fit. For a fit of a model function, `fn(coef(object), ...)` is
#' evaluated with the further arguments given here in place of those of the
#' fit (named ones replace the fit's arguments of the same name and keep
#' the others; unnamed ones replace them all).
#'
#' The standard error of a predicted value \eqn{f(x, \hat p)} is
#' \eqn{\sqrt{g^T V g}}, where \eqn{g} is its gradient with respect to the
#' free parameters and \eqn{V = \sigma^2 (J^T J)^{-1}} the covariance of the
#' estimates ([vcov.vorsel()]), computed without any dense inverse: by a
#' few conjugate-gradient steps preconditioned with the fit's kept
#' factorization (`factor`), or, without one (a reloaded fit, bounds), by
#' sparse solves with a new Cholesky factor of \eqn{J^T J}. The gradient comes from [deriv()] or the selfStart model's
#' gradient for a formula, from `jac` for a model function, and otherwise
#' from central differences (two model evaluations per free parameter).
#' Confidence intervals are the value plus or minus the t quantile on
#' `df.residual()` degrees of freedom times the standard error; prediction
#' intervals add the variance \eqn{\sigma^2} of a new observation (of weight
#' 1 in a weighted fit), as \code{\link{predict.lm}} does. Estimates on a
#' bound count as held there.
#'
#' For a robust fit (a `loss` of [vorsel()]), \eqn{V} is the sandwich
#' covariance of [vcov.vorsel()], reached by one sparse solve with a
#' Cholesky factor of \eqn{J^T diag(\psi') J} per predicted value, at any
#' number of parameters. A new observation's variance in prediction
#' intervals (and `residual.scale`) is that of the IRLS-weighted fit, as
#' robust regression software has it: the robust minimum is the weighted
#' least-squares fit with weights \eqn{w_i = \rho'(r_i^2 / a^2)}, and
#' \eqn{\sum_i w_i r_i^2 / (n - p)} counts an outlier by its weight instead
#' of its square, which \eqn{\sigma^2} of [sigma()] does not.
#'
#' @param object A \code{"vorsel"} fit.
#' @param newdata For a formula fit: a data frame, list or environment of
#'   the variables; missing or `NULL` gives the fitted values.
#' @param se.fit Whether to return standard errors too.
#' @param interval \code{"none"} (default), \code{"confidence"} or
#'   \code{"prediction"}.
#' @param level Confidence level of the intervals.
#' @param ... For a model-function fit: further arguments of `fn`; none
#'   gives the fitted values.
#' @return The model values, on the data scale (weights play no part); with
#'   an interval, a matrix with columns `fit`, `lwr` and `upr`. With
#'   \code{se.fit = TRUE}, a list of `fit` (those values), `se.fit`, `df`
#'   (residual degrees of freedom) and `residual.scale` (sigma), as
#'   \code{\link{predict.lm}} gives it. Without new data the fitted values
#'   are padded with `NA` where \code{na.action = na.exclude} left
#'   observations out.
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' predict(fit, data.frame(conc = c(0.05, 0.5)))
#' predict(fit, data.frame(conc = c(0.05, 0.5)), interval = "confidence")
#' predict(fit, data.frame(conc = c(0.05, 0.5)), interval = "prediction", level = 0.9)
#'
#' mm <- function(p, conc) p[["Vm"]] * conc / (p[["K"]] + conc)
#' fit <- vorsel(c(Vm = 200, K = 0.1), mm, obs = d$rate, conc = d$conc)
#' predict(fit, conc = c(0.05, 0.5), se.fit = TRUE)
#' @importFrom stats predict
#' @export
predict.vorsel <- function(object, newdata, se.fit = FALSE, interval = c("none", "confidence", "prediction"),
                           level = 0.95, ...) {
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit)) {
    stop("`se.fit` must be TRUE or FALSE", call. = FALSE)
  }
  interval <- if (identical(interval, eval(formals(predict.vorsel)$interval))) "none" else interval
  if (!is.character(interval) || length(interval) != 1L || !interval %in% c("none", "confidence", "prediction")) {
    stop('`interval` must be "none", "confidence" or "prediction"', call. = FALSE)
  }
  if (!is_number(level) || level <= 0 || level >= 1) {
    stop("`level` must be a single number between 0 and 1", call. = FALSE)
  }
  if (!is.null(object$formula)) {
    if (...length() > 0L) {
      stop("a formula fit takes its new values from `newdata`; the other arguments are `se.fit`, `interval` ",
           "and `level`", call. = FALSE)
    }
    own <- missing(newdata) || is.null(newdata)
    at <- prediction_model(object, if (!own) newdata)
  } else {
    if (!missing(newdata)) {
      stop("`newdata` is for formula fits: give the new arguments of `fn` by name", call. = FALSE)
    }
    own <- ...length() == 0L
    at <- prediction_model(object, NULL, list(...))
  }
  values <- if (own) object$fitted.values else at$values(object$par)
  pad <- function(v) if (own) stats::napredict(object$na.action, v) else v
  if (!se.fit && interval == "none") return(pad(values))
  se <- prediction_se(object, at)
  result <- values
  if (interval != "none") {
    quantile <- if (object$df.residual > 0) stats::qt((1 + level) / 2, object$df.residual) else NaN
    spread <- if (interval == "confidence") se else sqrt(se^2 + observation_variance(object))
    result <- cbind(fit = values, lwr = values - quantile * spread, upr = values + quantile * spread)
  }
  result <- pad(result)
  if (!se.fit) return(result)
  list(fit = result, se.fit = pad(se), df = object$df.residual, residual.scale = sqrt(observation_variance(object)))
}

# The model at new data (NULL: the fit's own) as functions of the full
# parameter vector: `values` and, when the fit can give it, `jacobian` (over
# all parameters); for a model-function fit, `arguments` replace fn's.
prediction_model <- function(object, newdata, arguments = list()) {
  if (!is.null(object$formula)) {
    rhs <- object$formula[[length(object$formula)]]
    shapes <- object$shapes
    if (is.null(newdata)) {
      env <- object$environment
      rows <- length(object$fitted.values)
    } else {
      variables <- setdiff(all.vars(rhs), names(shapes))
      env <- copy_variables(variables, newdata, new.env(parent = object$environment), "newdata")
      rows <- if (is.data.frame(newdata)) nrow(newdata) else 1L
    }
    cache <- new.env(parent = emptyenv())
    values <- function(p) formula_values(rhs, env, p, shapes, rows, cache)
    jacobian <- symbolic_jacobian(rhs, env, shapes, rows)
    if (is.null(jacobian) && identical(object$derivatives, "gradient attribute")) {
      values(object$par)
      jacobian <- gradient_jacobian(rhs, env, shapes, rows, cache)
    }
    return(list(values = values, jacobian = jacobian))
  }
  if (length(arguments) > 0L) {
    named <- names(arguments)
    if (!is.null(named) && all(named != "")) {
      replaced <- arguments
      arguments <- object$model_args
      arguments[named] <- replaced
    }
  } else {
    arguments <- object$model_args
  }
  fn <- object$model_function
  jac <- object$jacobian_function
  list(values = function(p) check_model_values(do.call(fn, c(list(p), arguments)), NULL),
       jacobian = if (!is.null(jac)) function(p) jacobian_matrix(do.call(jac, c(list(p), arguments))))
}

# The gradients of the predicted values with respect to the free
# parameters, one row per value: from the model's Jacobian, or central
# differences.
prediction_gradient <- function(object, at) {
  free <- !object$fixed
  p <- object$par
  if (!is.null(at$jacobian)) {
    G <- at$jacobian(p)
    return(methods::as(G[, free, drop = FALSE], "CsparseMatrix"))
  }
  columns <- lapply(which(free), function(j) {
    h <- .Machine$double.eps^(1 / 3) * max(abs(p[[j]]), 1)
    up <- p
    down <- p
    up[j] <- p[j] + h
    down[j] <- p[j] - h
    (at$values(up) - at$values(down)) / (2 * h)
  })
  methods::as(do.call(cbind, columns), "CsparseMatrix")
}

# Predicted values whose gradients go through conjugate gradients at once:
# a dense block of that many columns over the free parameters.
prediction_block <- 64L

# Standard errors of the predicted values, sqrt(g^T V g) for each row g of
# the gradient: from the fit's kept factorization (a few preconditioned
# conjugate-gradient steps per block of values, no new factorization), or
# else from sparse solves with a new factor of J^T J (one column of the
# right-hand side per predicted value).
prediction_se <- function(object, at) {
  G <- prediction_gradient(object, at)
  fit <- object
  if (robust(object$loss)) {
    if (any_at_bound(object)) {
      G <- G[, is.na(object$at_bound), drop = FALSE]
      fit <- interior_fit(object)
    }
    parts <- sandwich_parts(fit)
    if (is.null(parts)) return(rep(NA_real_, nrow(G)))
    return(sqrt(sandwich_quadratic(parts, Matrix::t(G))))
  }
  if (any_at_bound(object)) {
    inside <- is.na(object$at_bound)
    fit <- interior_fit(object)
    G <- G[, inside, drop = FALSE]
  } else if (nrow(G) > 0L) {
    blocks <- split(seq_len(nrow(G)), (seq_len(nrow(G)) - 1L) %/% prediction_block)
    quadratic <- lapply(blocks, function(rows) {
      right <- as.matrix(Matrix::t(G[rows, , drop = FALSE]))
      if (any(colSums(right^2) == 0)) return(NULL)
      kept_factor_quadratic(object, right)
    })
    if (!any(vapply(quadratic, is.null, logical(1)))) {
      return(sqrt(residual_variance(object) * unlist(quadratic, use.names = FALSE)))
    }
  }
  nf <- normal_factor(fit$jacobian, sparse_L = FALSE)
  if (is.null(nf)) {
    warn_singular()
    return(rep(NA_real_, nrow(G)))
  }
  right <- Matrix::t(G %*% Matrix::Diagonal(x = nf$scale))
  half <- Matrix::solve(nf$factor, Matrix::solve(nf$factor, right, system = "P"), system = "L")
  sqrt(residual_variance(fit) * Matrix::colSums(half^2))
}
