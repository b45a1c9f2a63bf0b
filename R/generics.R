#' Tidy summaries of a vorsel fit
#'
#' Methods for the `tidy()`, `glance()` and `augment()` generics of the
#' generics package (which broom re-exports). They are registered when
#' generics is loaded, so vorsel needs neither package; they return plain
#' data frames.
#'
#' @param x A `"vorsel"` fit.
#' @param conf.int Whether to add confidence limits (`conf.low`,
#'   `conf.high`).
#' @param conf.level Their level.
#' @param conf.method `"wald"` or `"profile"`, as in [confint.vorsel()].
#' @param data For `augment()`: a data frame of the observations to which
#'   the columns are added; by default the data of a formula fit, if it was
#'   a data frame.
#' @param newdata For `augment()` of a formula fit: new data, to which only
#'   `.fitted` is added.
#' @param ... Not used.
#' @return `tidy()`: one row per free parameter with `term`, `estimate`,
#'   `std.error`, `statistic` and `p.value` (as [summary.vorsel()]).
#'   `glance()`: one row with `sigma`, `isConv`, `iterations`, `logLik`,
#'   `AIC`, `BIC`, `deviance`, `df.residual` and `nobs`. `augment()`: the
#'   data with `.fitted` and `.resid` (residuals on the data scale).
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' generics::tidy(fit, conf.int = TRUE)
#' generics::glance(fit)
#' head(generics::augment(fit))
#' @name vorsel-tidiers
NULL

#' @rdname vorsel-tidiers
#' @exportS3Method generics::tidy
tidy.vorsel <- function(x, conf.int = FALSE, conf.level = 0.95, conf.method = c("wald", "profile"), ...) {
  coefficients <- summary.vorsel(x)$coefficients
  result <- data.frame(term = rownames(coefficients), estimate = unname(coefficients[, 1]),
                       std.error = unname(coefficients[, 2]), statistic = unname(coefficients[, 3]),
                       p.value = unname(coefficients[, 4]), stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    limits <- confint.vorsel(x, level = conf.level, method = match.arg(conf.method))
    result$conf.low <- unname(limits[, 1])
    result$conf.high <- unname(limits[, 2])
  }
  result
}

#' @rdname vorsel-tidiers
#' @exportS3Method generics::glance
glance.vorsel <- function(x, ...) {
  likelihood <- logLik.vorsel(x)
  data.frame(sigma = sigma.vorsel(x), isConv = x$converged, iterations = x$iterations,
             logLik = as.numeric(likelihood), AIC = stats::AIC(likelihood), BIC = stats::BIC(likelihood),
             deviance = x$ss_final, df.residual = x$df.residual, nobs = x$nobs)
}

#' @rdname vorsel-tidiers
#' @exportS3Method generics::augment
augment.vorsel <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    result <- as.data.frame(newdata)
    result$.fitted <- predict.vorsel(x, newdata)
    return(result)
  }
  if (is.null(data) && is.data.frame(x$data)) data <- x$data
  n <- length(x$fitted.values)
  if (is.null(data)) return(data.frame(.fitted = x$fitted.values, .resid = x$residuals))
  result <- as.data.frame(data)
  if (nrow(result) != n) {
    stop(sprintf("`data` has %d rows, but the fit has %d observations", nrow(result), n), call. = FALSE)
  }
  result$.fitted <- x$fitted.values
  result$.resid <- x$residuals
  result
}
