#' Diagnostic plots of a vorsel fit
#'
#' Two plots in base graphics: the residuals against the fitted values, with
#' a line at zero, and a normal Q-Q plot of the residuals with a line
#' through the quartiles. The residuals are weighted ([residuals.vorsel()]
#' with `type = "deviance"`), on whose scale a fit assumes equal variances;
#' without weights they are the plain residuals.
#'
#' @param x A `"vorsel"` fit.
#' @param which The plots to draw: 1 residuals against fitted values, 2
#'   normal Q-Q plot.
#' @param ask Whether to wait for the user before each plot, as in
#'   [plot.lm()].
#' @param ... Further graphical arguments passed to [plot.default()] and
#'   [qqnorm()].
#' @return `x`, invisibly.
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' plot(fit)
#' @importFrom graphics plot
#' @export
plot.vorsel <- function(x, which = 1:2, ask = FALSE, ...) {
  if (!is.numeric(which) || length(which) == 0L || anyNA(which) || any(!which %in% 1:2)) {
    stop("`which` must hold plot numbers 1 and/or 2", call. = FALSE)
  }
  if (!is.logical(ask) || length(ask) != 1L || is.na(ask)) stop("`ask` must be TRUE or FALSE", call. = FALSE)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  res <- weighted_residuals(x)
  label <- if (is.null(x$weights)) "Residuals" else "Weighted residuals"
  if (1L %in% which) {
    graphics::plot(x$fitted.values, res, xlab = "Fitted values", ylab = label,
                   main = "Residuals vs fitted", ...)
    graphics::abline(h = 0, lty = 3, col = "grey")
  }
  if (2L %in% which) {
    stats::qqnorm(res, ylab = label, main = "Normal Q-Q", ...)
    stats::qqline(res, lty = 3, col = "grey")
  }
  invisible(x)
}
