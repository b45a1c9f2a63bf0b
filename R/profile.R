# Profile-likelihood intervals: for a parameter theta, S(theta) is the sum
# of squares minimised over the other free parameters with theta held, and
# the interval is where tau(theta) = sqrt((S(theta) - S) / sigma^2) stays
# below the t quantile of the Wald interval, as for nls() fits. Each ending
# is bracketed by steps of growing length from the estimate, then found by
# uniroot(); every S(theta) is a refit of the same model started from the
# last one.

profile_intervals <- function(object, chosen, level) {
  labels <- estimate_labels(object)
  alpha <- (1 - level) / 2
  ends <- matrix(NA_real_, length(chosen), 2L,
                 dimnames = list(labels[chosen], sprintf("%s %%", format(100 * c(alpha, 1 - alpha), trim = TRUE))))
  if (object$df.residual <= 0) {
    warning("a fit without residual degrees of freedom has no profile intervals", call. = FALSE)
    return(ends)
  }
  cutoff <- stats::qt(1 - alpha, object$df.residual)
  se <- suppressWarnings(sqrt(estimate_variances(object)))
  free <- which(!object$fixed)
  for (r in seq_along(chosen)) {
    k <- chosen[r]
    refit <- profile_refitter(object, free[k])
    for (side in 1:2) {
      ends[r, side] <- profile_end(object, refit, free[k], if (side == 1L) -1 else 1, se[k], cutoff)
    }
  }
  failed <- rownames(ends)[rowSums(is.na(ends)) > 0L]
  if (length(failed) > 0L) {
    warning("the profile of ", paste(failed, collapse = ", "), " did not reach the cutoff on every side: ",
            "those ends are NA", call. = FALSE)
  }
  ends
}

# tau(theta) for parameter j: each call refits with j held at theta,
# starting from the estimates of the previous refit.
profile_refitter <- function(object, j) {
  sigma2 <- residual_variance(object)
  start <- object$par
  held <- object$fixed
  held[j] <- TRUE
  control <- object$control
  control$trace <- FALSE
  obs <- object$fitted.values + object$residuals
  pattern <- if (is.null(object$jacobian_function)) full_pattern(object)
  lower <- if (is.null(object$lower)) -Inf else object$lower
  upper <- if (is.null(object$upper)) Inf else object$upper
  function(theta) {
    par <- start
    par[j] <- theta
    par <- pmin(pmax(par, lower), upper)
    arguments <- c(list(par, object$model_function, object$jacobian_function, obs), object$model_args,
                   list(pattern = pattern, fixed = held, weights = object$weights, lower = lower, upper = upper,
                        control = control))
    fit <- NULL
    utils::capture.output(fit <- tryCatch(do.call(vorsel, arguments), error = function(e) NULL), type = "message")
    if (is.null(fit)) return(NA_real_)
    start <<- fit$par
    sqrt(max(fit$ss_final - object$ss_final, 0) / sigma2)
  }
}

# The finite-difference pattern of the fit over all parameters (held
# columns empty), so that refits need not discover it again.
full_pattern <- function(object) {
  J <- object$jacobian
  counts <- integer(length(object$par))
  counts[!object$fixed] <- diff(J@p)
  new("dgCMatrix", i = J@i, p = c(0L, cumsum(counts)), x = rep(1, length(J@i)),
      Dim = c(J@Dim[1], length(object$par)))
}

# The end of the interval on one side (-1 below, +1 above the estimate).
profile_end <- function(object, tau, j, side, se, cutoff) {
  estimate <- object$par[[j]]
  limit <- if (side < 0) {
    if (is.null(object$lower)) -Inf else object$lower[j]
  } else {
    if (is.null(object$upper)) Inf else object$upper[j]
  }
  step <- if (is.finite(se) && se > 0) se else 0.1 * max(abs(estimate), 1e-2)
  inner <- estimate
  for (attempt in seq_len(40L)) {
    outer <- estimate + side * step
    if (side * (outer - limit) >= 0) outer <- limit
    if (outer == inner) return(limit)
    value <- tau(outer)
    if (is.na(value)) return(NA_real_)
    if (value >= cutoff) {
      root <- tryCatch(stats::uniroot(function(theta) tau(theta) - cutoff, sort(c(inner, outer)),
                                      tol = 1e-10 * max(abs(estimate), step))$root,
                       error = function(e) NA_real_)
      return(root)
    }
    if (outer == limit) return(limit)
    inner <- outer
    step <- 2 * step
  }
  NA_real_
}
