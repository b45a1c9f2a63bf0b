#' Tidy summaries of a vorsel fit
#'
#' Methods for the `tidy()`, `glance()` and `augment()` generics of the
#' generics package (which broom re-exports), with the columns of broom's
#' tidiers of [nls()] fits. They are registered when generics is loaded, so
#' vorsel needs neither package; they return tibbles when the tibble
#' package is installed, data frames otherwise.
#'
#' @param x A `"vorsel"` fit.
#' @param conf.int Whether to add confidence limits (`conf.low`,
#'   `conf.high`).
#' @param conf.level Their level.
#' @param conf.method `"profile"` (as broom gives them for [nls()] fits, a
#'   few refits per parameter) or `"wald"` (from the standard errors alone),
#'   as in [confint.vorsel()]; by default `"profile"` for fits of up to 64
#'   free parameters and `"wald"` for larger ones, whose profiles would take
#'   a few refits of the whole fit per parameter, and for robust fits, which
#'   have no profile likelihood.
#' @param data For `augment()`: a data frame of the observations to which
#'   the columns are added; by default the model frame of a formula fit
#'   (the variables of the formula, and `(weights)` with weights).
#' @param newdata For `augment()` of a formula fit: new data, to which only
#'   `.fitted` is added.
#' @param ... Not used.
#' @return `tidy()`: one row per free parameter with `term`, `estimate`,
#'   `std.error`, `statistic` and `p.value` (as [summary.vorsel()]).
#'   `glance()`: one row with `sigma`, `isConv`, `finTol` (the relative
#'   offset of nls's convergence test at the estimates: the square root of
#'   the share of the sum of squares that a Gauss-Newton step would still
#'   remove, relative to what it leaves), `logLik`, `AIC`, `BIC`,
#'   `deviance`, `df.residual`, `nobs` and `iterations` (`logLik`, `AIC`
#'   and `BIC` are `NA` for a robust fit). `augment()`: the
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
tidy.vorsel <- function(x, conf.int = FALSE, conf.level = 0.95, conf.method = NULL, ...) {
  coefficients <- summary.vorsel(x)$coefficients
  result <- data.frame(term = rownames(coefficients), estimate = unname(coefficients[, 1]),
                       std.error = unname(coefficients[, 2]), statistic = unname(coefficients[, 3]),
                       p.value = unname(coefficients[, 4]), stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    if (is.null(conf.method)) {
      conf.method <- if (sum(!x$fixed) <= solved_variances_limit && !robust(x$loss)) "profile" else "wald"
    }
    if (!is.character(conf.method) || length(conf.method) != 1L || !conf.method %in% c("profile", "wald")) {
      stop('`conf.method` must be "profile" or "wald"', call. = FALSE)
    }
    limits <- confint.vorsel(x, level = conf.level, method = conf.method)
    result$conf.low <- unname(limits[, 1])
    result$conf.high <- unname(limits[, 2])
  }
  as_tidy_table(result)
}

#' @rdname vorsel-tidiers
#' @exportS3Method generics::glance
glance.vorsel <- function(x, ...) {
  # a robust fit has no likelihood
  criteria <- if (robust(x$loss)) rep(NA_real_, 3L) else {
    likelihood <- logLik.vorsel(x)
    c(as.numeric(likelihood), stats::AIC(likelihood), stats::BIC(likelihood))
  }
  as_tidy_table(data.frame(sigma = sigma.vorsel(x), isConv = x$converged, finTol = relative_offset(x),
                           logLik = criteria[1], AIC = criteria[2],
                           BIC = criteria[3], deviance = x$ss_final, df.residual = x$df.residual,
                           nobs = x$nobs, iterations = x$iterations))
}

#' @rdname vorsel-tidiers
#' @exportS3Method generics::augment
augment.vorsel <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    result <- as.data.frame(newdata)
    result$.fitted <- predict.vorsel(x, newdata)
    return(as_tidy_table(result))
  }
  fitted <- fitted.vorsel(x)
  residuals <- residuals.vorsel(x)
  if (is.null(data) && !is.null(x$model_frame)) {
    data <- x$model_frame
    if (!is.null(x$na.action) && inherits(x$na.action, "exclude")) {
      fitted <- x$fitted.values
      residuals <- x$residuals
    }
    attr(data, "terms") <- NULL
    attr(data, "na.action") <- NULL
  }
  if (is.null(data)) return(as_tidy_table(data.frame(.fitted = fitted, .resid = residuals)))
  result <- as.data.frame(data)
  if (nrow(result) != length(fitted)) {
    stop(sprintf("`data` has %d rows, but the fit has %d observations", nrow(result), length(fitted)),
         call. = FALSE)
  }
  result$.fitted <- fitted
  result$.resid <- residuals
  as_tidy_table(result)
}

as_tidy_table <- function(frame) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(frame) else frame
}

# nls()'s convergence criterion at the estimates: the norm of the residuals'
# projection onto the columns of J relative to the norm of the rest, from a
# solve with a factor of J^T J (NA when it is singular).
relative_offset <- function(object) {
  fit <- if (any_at_bound(object)) interior_fit(object) else object
  r <- weighted_residuals(fit)
  nf <- normal_factor(fit$jacobian, sparse_L = FALSE)
  if (is.null(nf)) return(NA_real_)
  g <- as.vector(Matrix::crossprod(fit$jacobian, r)) * nf$scale
  half <- Matrix::solve(nf$factor, Matrix::solve(nf$factor, g, system = "P"), system = "L")
  projected <- sum(as.vector(half)^2)
  sqrt(projected / max(sum(r^2) - projected, .Machine$double.xmin))
}
