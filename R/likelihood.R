#' Likelihood and comparison of vorsel fits
#'
#' `logLik()` is the Gaussian log-likelihood at the estimates with the
#' error variance estimated by maximum likelihood, as [stats::logLik()]
#' gives it for [nls()] fits: with weights \eqn{w_i} the errors have variances
#' \eqn{\sigma^2 / w_i}, and observations of weight 0 do not count. Its
#' degrees of freedom are the free parameters plus one (the variance), so
#' [AIC()] and [BIC()] work as for [nls()] fits.
#'
#' `anova()` compares nested fits of the same observations by F tests on
#' their residual sums of squares, in the order given, as [anova()] does
#' for [nls()] fits; fits to different observations or with different
#' weights are refused.
#'
#' Both refuse robust fits (a `loss` of [vorsel()] other than `"linear"`):
#' their objective is no Gaussian likelihood.
#'
#' @param object A `"vorsel"` fit.
#' @param REML Not available for least-squares fits; must be `FALSE`.
#' @param ... For `anova()`: further `"vorsel"` fits; otherwise not used.
#' @return `logLik()`: an object of class `"logLik"`. `anova()`: an
#'   analysis-of-variance table with columns `Res.Df`, `Res.Sum Sq`, `Df`,
#'   `Sum Sq`, `F value` and `Pr(>F)`, one row per fit.
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' small <- vorsel(rate ~ Vm * conc / (0.06 + conc), data = d, start = c(Vm = 200))
#' big <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' logLik(big)
#' AIC(small, big)
#' anova(small, big)
#' @name vorsel-likelihood
NULL

#' @rdname vorsel-likelihood
#' @importFrom stats logLik
#' @export
logLik.vorsel <- function(object, REML = FALSE, ...) {
  refuse_robust(object, "logLik() (and with it AIC() and BIC())")
  if (!identical(REML, FALSE)) stop("`REML` is not available for least-squares fits", call. = FALSE)
  res <- weighted_residuals(object)
  w <- if (is.null(object$weights)) rep_len(1, length(res)) else object$weights
  zero <- w == 0
  N <- sum(!zero)
  value <- -N * (log(2 * pi) + 1 - log(N) - sum(log(w + zero)) / N + log(sum(res^2))) / 2
  structure(value, df = 1L + sum(!object$fixed), nobs = N, nall = N, class = "logLik")
}

#' @rdname vorsel-likelihood
#' @importFrom stats anova
#' @export
anova.vorsel <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L) stop("`anova()` compares two or more vorsel fits", call. = FALSE)
  if (!all(vapply(fits, inherits, logical(1), "vorsel"))) {
    stop("`anova()` compares vorsel fits only", call. = FALSE)
  }
  for (fit in fits) refuse_robust(fit, "anova()")
  observations <- vapply(fits, function(f) length(f$residuals), integer(1))
  if (any(observations != observations[1])) {
    stop("the fits have different numbers of observations: they are not nested", call. = FALSE)
  }
  same_data <- vapply(fits[-1L], function(f) same_observations(f, object), logical(1))
  if (!all(same_data)) {
    stop("the fits are to different observations or weights (model ", paste(which(!same_data) + 1L, collapse = ", "),
         " against model 1): only fits to the same data compare", call. = FALSE)
  }
  n_fits <- length(fits)
  df_r <- vapply(fits, df.residual, numeric(1))
  ss_r <- vapply(fits, deviance, numeric(1))
  df <- c(NA, -diff(df_r))
  ss <- c(NA, -diff(ss_r))
  ms <- ss / df
  f_value <- p_value <- rep_len(NA_real_, n_fits)
  for (i in 2:n_fits) {
    if (df[i] > 0) {
      f_value[i] <- ms[i] / (ss_r[i] / df_r[i])
      p_value[i] <- stats::pf(f_value[i], df[i], df_r[i], lower.tail = FALSE)
    } else if (df[i] < 0) {
      f_value[i] <- ms[i] / (ss_r[i - 1] / df_r[i - 1])
      p_value[i] <- stats::pf(f_value[i], -df[i], df_r[i - 1], lower.tail = FALSE)
    } else {
      ss[i] <- 0
    }
  }
  table <- data.frame(df_r, ss_r, df, ss, f_value, p_value)
  dimnames(table) <- list(seq_len(n_fits), c("Res.Df", "Res.Sum Sq", "Df", "Sum Sq", "F value", "Pr(>F)"))
  models <- vapply(fits, fit_description, character(1))
  structure(table, heading = c("Analysis of Variance Table\n",
                               paste0("Model ", format(seq_len(n_fits)), ": ", models, collapse = "\n")),
            class = c("anova", "data.frame"))
}

# A one-line description of a fit for tables: its formula, or its call.
fit_description <- function(fit) {
  if (!is.null(fit$formula)) return(paste(deparse(fit$formula, width.cutoff = 500L), collapse = " "))
  paste(deparse(fit$call, width.cutoff = 500L, nlines = 1L), collapse = " ")
}

# Whether two fits have the same observations and weights, up to the
# rounding of fitted values plus residuals.
same_observations <- function(a, b) {
  observed <- function(f) f$fitted.values + f$residuals
  weights_of <- function(f) if (is.null(f$weights)) rep_len(1, length(f$residuals)) else f$weights
  isTRUE(all.equal(observed(a), observed(b), tolerance = 1e-10, check.attributes = FALSE)) &&
    isTRUE(all.equal(weights_of(a), weights_of(b), tolerance = 1e-12, check.attributes = FALSE))
}
