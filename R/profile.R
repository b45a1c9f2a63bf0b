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
  label <- parameter_labels(object)[j]
  function(theta) {
    par <- start
    par[j] <- theta
    par <- pmin(pmax(par, lower), upper)
    ss <- NULL
    utils::capture.output(ss <- tryCatch(
      if (all(held)) {
        held_sum_of_squares(object, par, obs)
      } else {
        arguments <- c(list(par, object$model_function, object$jacobian_function, obs), object$model_args,
                       list(pattern = pattern, fixed = held, weights = object$weights, lower = lower,
                            upper = upper, control = control))
        fit <- do.call(vorsel, arguments)
        par <- fit$par
        fit$ss_final
      },
      error = function(e) {
        if (is_surface_error(e)) return(NA_real_)
        stop(sprintf("the profile of %s could not refit at %s = %s: %s", label, label, format(theta, digits = 8),
                     conditionMessage(e)), call. = FALSE)
      }), type = "message")
    if (is.na(ss)) return(NA_real_)
    start <<- par
    structure(sqrt(max(ss - object$ss_final, 0) / sigma2), par = par)
  }
}

# The weighted sum of squares of the model at par, every parameter held.
held_sum_of_squares <- function(object, par, obs) {
  values <- check_model_values(do.call(object$model_function, c(list(par), object$model_args)), length(obs))
  w <- if (is.null(object$weights)) 1 else object$weights
  ss <- sum(w * (obs - values)^2)
  if (!is.finite(ss)) stop("the model values are not finite", call. = FALSE)
  ss
}

# Whether a refit failed because of the model at the point held (values or
# derivatives that are not finite there), which leaves that point out of
# the profile, rather than for a fault that every refit would meet.
is_surface_error <- function(e) grepl("not finite|non-finite", conditionMessage(e))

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

#' Profiles of the sum of squares of a vorsel fit
#'
#' For each chosen parameter \eqn{	heta}, the fit is repeated with
#' \eqn{	heta} held at a series of values on either side of its estimate
#' (refits by `fixed`, each started from the one before) and the profile
#' \eqn{	au(	heta) = \mathrm{sign}(	heta - \hat	heta)
#' \sqrt{(S(	heta) - S(\hat	heta)) / \sigma^2}} recorded, as
#' \code{\link{profile.nls}} does, until \eqn{|	au|} passes the cutoff
#' \eqn{\sqrt{F_{1, n - p}(1 - lpha_{max})}}, a bound, or `maxpts` points.
#' A refit that fails because the model is not finite at the held value
#' ends that side of the profile; any other error stops `profile()` with
#' its message.
#'
#' @param fitted A \code{"vorsel"} fit.
#' @param which Parameters to profile: names or positions among the free
#'   parameters; all free parameters by default.
#' @param maxpts Largest number of points on each side.
#' @param alphamax Largest significance level to reach.
#' @param delta.t Step of \eqn{	au} between points, about.
#' @param ... Not used.
#' @return A list of class \code{c("profile.vorsel", "profile")} with one
#'   data frame per profiled parameter, as \code{\link{profile.nls}} gives
#'   it: `tau` and `par.vals` (a matrix of all parameters at each point),
#'   ordered by the parameter's value.
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' pr <- profile(fit)
#' head(pr$K)
#' plot(pr)
#' @importFrom stats profile
#' @export
profile.vorsel <- function(fitted, which = NULL, maxpts = 100, alphamax = 0.01, delta.t = cutoff / 5, ...) {
  refuse_robust(fitted, "profile()")
  labels <- estimate_labels(fitted)
  chosen <- if (is.null(which)) seq_along(labels) else chosen_estimates(which, labels)
  if (fitted$df.residual <= 0) stop("a fit without residual degrees of freedom has no profile", call. = FALSE)
  if (!is_number(maxpts) || maxpts < 1) stop("`maxpts` must be a number >= 1", call. = FALSE)
  if (!is_number(alphamax) || alphamax <= 0 || alphamax >= 1) {
    stop("`alphamax` must be a single number between 0 and 1", call. = FALSE)
  }
  cutoff <- sqrt(stats::qf(1 - alphamax, 1L, fitted$df.residual))
  if (!is_number(delta.t) || delta.t <= 0) stop("`delta.t` must be a single number > 0", call. = FALSE)
  se <- suppressWarnings(sqrt(estimate_variances(fitted)))
  free <- which(!fitted$fixed)
  result <- list()
  for (k in chosen) {
    j <- free[k]
    refit <- profile_refitter(fitted, j)
    estimate <- fitted$par[[j]]
    step <- if (is.finite(se[k]) && se[k] > 0) delta.t * se[k] else 0.1 * max(abs(estimate), 1e-2)
    points <- list(list(tau = 0, par = fitted$par))
    for (side in c(-1, 1)) {
      limit <- if (side < 0) {
        if (is.null(fitted$lower)) -Inf else fitted$lower[j]
      } else {
        if (is.null(fitted$upper)) Inf else fitted$upper[j]
      }
      refit(estimate)
      theta <- estimate
      for (point in seq_len(maxpts)) {
        theta <- theta + side * step
        if (side * (theta - limit) >= 0) theta <- limit
        if (theta == estimate) break
        value <- refit(theta)
        if (is.na(value)) break
        points[[length(points) + 1L]] <- list(tau = side * as.numeric(value), par = attr(value, "par"))
        if (value >= cutoff || theta == limit) break
      }
    }
    tau <- vapply(points, function(q) q$tau, numeric(1))
    values <- do.call(rbind, lapply(points, function(q) q$par))
    colnames(values) <- parameter_labels(fitted)
    order <- order(values[, j])
    frame <- data.frame(tau = tau[order])
    frame$par.vals <- values[order, , drop = FALSE]
    result[[labels[k]]] <- frame
  }
  structure(result, original.fit = fitted, cutoff = cutoff, class = c("profile.vorsel", "profile"))
}

#' @rdname profile.vorsel
#' @param x A \code{"profile.vorsel"} object.
#' @param absVal Whether to plot \eqn{|	au|} rather than \eqn{	au}.
#' @param conf Confidence levels marked by horizontal lines (at the t
#'   quantiles that the profile intervals of those levels use).
#' @param ask Whether to wait for the user before each plot.
#' @importFrom graphics plot
#' @export
plot.profile.vorsel <- function(x, absVal = TRUE, conf = c(0.99, 0.95, 0.9, 0.8, 0.5), ask = FALSE, ...) {
  if (!is.logical(ask) || length(ask) != 1L || is.na(ask)) stop("`ask` must be TRUE or FALSE", call. = FALSE)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  df <- attr(x, "original.fit")$df.residual
  levels <- stats::qt((1 + conf) / 2, df)
  for (name in names(x)) {
    theta <- x[[name]]$par.vals[, name]
    tau <- x[[name]]$tau
    y <- if (absVal) abs(tau) else tau
    graphics::plot(theta, y, type = "b", xlab = name, ylab = if (absVal) "|tau|" else "tau", ...)
    graphics::abline(h = if (absVal) levels else c(-levels, levels), lty = 3, col = "grey")
  }
  invisible(x)
}
