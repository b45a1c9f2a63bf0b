#' @rdname vorsel-methods
#' @method print vorsel
#' @export
print.vorsel <- function(x, max_print = 20L, ...) {
  cat(sprintf("vorsel fit: %d %s (%d free), %d %s\n", length(x$par), ngettext(length(x$par), "parameter", "parameters"),
              sum(!x$fixed), x$nobs, ngettext(x$nobs, "observation", "observations")))
  print_head(x$par, max_print, "Estimates")
  if (robust(x$loss)) {
    cat(sprintf("Robust objective (%s): %s (start %s)\n", loss_label(x$loss), format(x$ss_final, digits = 7),
                format(x$ss_start, digits = 7)))
  } else {
    cat(sprintf("Sum of squares: %s (start %s)\n", format(x$ss_final, digits = 7), format(x$ss_start, digits = 7)))
  }
  if (any_at_bound(x)) {
    on_bound <- bound_report(x)
    shown <- utils::head(on_bound, max_print)
    cat("On a bound: ", paste0(names(shown), " (", shown, ")", collapse = ", "),
        if (length(on_bound) > length(shown)) ", ...", "\n", sep = "")
  }
  cat(stop_line(x), "\n", sep = "")
  invisible(x)
}

print_head <- function(values, max_print, title) {
  shown <- utils::head(values, max_print)
  cat(title, if (length(values) > length(shown)) sprintf(" (first %d of %d)", length(shown), length(values)),
      ":\n", sep = "")
  print(shown)
}

stop_line <- function(x) {
  sprintf("%s after %d %s: %s", if (x$converged) "Converged" else "Did not converge", x$iterations,
          ngettext(x$iterations, "iteration", "iterations"), x$message)
}

#' Summary of a vorsel fit
#'
#' Estimates of the free parameters with their standard errors, t values
#' and p values, and the residual standard error, as [summary.nls()] gives
#' them: the standard errors are the square roots of the diagonal of
#' \eqn{\sigma^2 (J^T J)^{-1}} ([vcov.vorsel()]). They are computed from a
#' sparse Cholesky factorization of \eqn{J^T J} and the entries of its
#' inverse on the pattern of the factor, so no dense matrix is built
#' whatever the number of parameters.
#'
#' An estimate that ended on a bound of a bounded fit has no standard error
#' (`NA`), and the summary says so; the standard errors of the others are
#' those with it held at the bound.
#'
#' When \eqn{J^T J} is singular at the solution (parameters the data cannot
#' tell apart) the standard errors are `NA`, with a warning. A fit that did
#' not converge is summarised at its last point, with a warning. A fit with
#' as many observations as free parameters (a square system) has no
#' residual degrees of freedom: its `sigma` and standard errors are `NaN`.
#'
#' A robust fit (see [vorsel_loss()]) names its loss, and its standard
#' errors are those of the sandwich covariance of [vcov.vorsel()].
#'
#' @param object A `"vorsel"` fit.
#' @param x A `"summary.vorsel"` object.
#' @param digits Significant digits printed.
#' @param signif.stars Whether to flag small p values with stars.
#' @param max_print Largest number of parameters printed.
#' @param ... Not used.
#' @return A list of class `"summary.vorsel"`: `coefficients` (a matrix
#'   with columns `Estimate`, `Std. Error`, `t value` and `Pr(>|t|)`, one row
#'   per free parameter), `sigma` (residual standard error), `df` (free
#'   parameters, residual degrees of freedom), `fixed` (the held parameters
#'   with their values), `at_bound` (the estimates that ended on a bound,
#'   with `"lower"` or `"upper"`), and the fit's `call`, `ss_final`,
#'   `iterations`, `message`, `converged` and `loss` (`NULL` for least
#'   squares).
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(c(Vm = 200, K = 0.1), function(p) p[1] * d$conc / (p[2] + d$conc), obs = d$rate)
#' summary(fit)
#' coef(summary(fit))
#' @method summary vorsel
#' @export
summary.vorsel <- function(object, ...) {
  if (!object$converged) {
    warning("the fit did not converge (", object$message, "): the summary describes its last point",
            call. = FALSE)
  }
  estimates <- object$par[!object$fixed]
  se <- sqrt(estimate_variances(object))
  t_value <- estimates / se
  coefficients <- cbind(Estimate = estimates, `Std. Error` = se, `t value` = t_value,
                        `Pr(>|t|)` = if (object$df.residual > 0) 2 * stats::pt(-abs(t_value), object$df.residual) else NaN)
  rownames(coefficients) <- estimate_labels(object)
  structure(list(call = object$call, coefficients = coefficients, sigma = sigma.vorsel(object),
                 df = c(length(estimates), object$df.residual), fixed = stats::setNames(object$par[object$fixed], parameter_labels(object)[object$fixed]),
                 ss_final = object$ss_final, iterations = object$iterations, message = object$message,
                 converged = object$converged, at_bound = bound_report(object), loss = object$loss),
            class = "summary.vorsel")
}

#' @rdname summary.vorsel
#' @method print summary.vorsel
#' @export
print.summary.vorsel <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"), max_print = 50L, ...) {
  cat("\nCall:\n", paste(deparse(x$call, width.cutoff = 80L, nlines = 5L), collapse = "\n"), "\n\n", sep = "")
  shown <- utils::head(seq_len(nrow(x$coefficients)), max_print)
  cat("Parameters", if (length(shown) < nrow(x$coefficients)) {
    sprintf(" (first %d of %d; all in coef(summary(fit)))", length(shown), nrow(x$coefficients))
  }, ":\n", sep = "")
  stats::printCoefmat(x$coefficients[shown, , drop = FALSE], digits = digits, signif.stars = signif.stars,
                      na.print = "NA")
  if (length(x$fixed) > 0L) {
    held <- utils::head(x$fixed, max_print)
    cat("Held at their starting values: ", paste(names(held), "=", format(held, digits = digits), collapse = ", "),
        if (length(x$fixed) > length(held)) ", ...", "\n", sep = "")
  }
  print_bound_report(x$at_bound, max_print, digits)
  if (robust(x$loss)) {
    cat(sprintf("\nRobust fit: %s; objective %s; sandwich standard errors\n", loss_label(x$loss),
                format(x$ss_final, digits = digits)))
  }
  cat(sprintf("\nResidual standard error: %s on %d degrees of freedom\n", format(x$sigma, digits = digits),
              x$df[2]))
  cat(stop_line(x), "\n", sep = "")
  invisible(x)
}

#' @rdname summary.vorsel
#' @method coef summary.vorsel
#' @export
coef.summary.vorsel <- function(object, ...) object$coefficients
