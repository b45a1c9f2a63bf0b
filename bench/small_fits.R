# The everyday fits of R's data sets with vorsel() against nls(),
# nls(algorithm = "port") and minpack.lm::nlsLM() (and gslnls::gsl_nls()
# when installed), all from the same starting values:
#   Rscript bench/small_fits.R
# For each fit: the estimates, the residual sum of squares, the largest
# relative difference of estimates and standard errors from those of
# vorsel, and the mean time of a fit over 50 runs with its ratio to
# vorsel's. Prints a markdown table.
suppressPackageStartupMessages(library(vorsel))
has_lm <- requireNamespace("minpack.lm", quietly = TRUE)
has_gsl <- requireNamespace("gslnls", quietly = TRUE)

puromycin <- subset(Puromycin, state == "treated")
puromycin$w <- 1 / puromycin$rate
mm <- rate ~ Vm * conc / (K + conc)
start_mm <- c(Vm = 200, K = 0.1)
dnase <- DNase[DNase$Run == 1, ]
logistic <- density ~ Asym / (1 + exp((xmid - log(conc)) / scal))
start_logistic <- c(Asym = 3, xmid = 0, scal = 1)
bod <- demand ~ A * (1 - exp(-exp(lrc) * Time))
start_bod <- c(A = 20, lrc = log(0.35))

# Each problem: how each solver fits it (NULL: the solver cannot).
problems <- list(
  "Puromycin" = list(
    vorsel = function() vorsel(mm, data = puromycin, start = start_mm),
    nls = function() nls(mm, data = puromycin, start = start_mm),
    port = function() nls(mm, data = puromycin, start = start_mm, algorithm = "port"),
    nlsLM = function() minpack.lm::nlsLM(mm, data = puromycin, start = start_mm),
    gsl_nls = function() gslnls::gsl_nls(mm, data = puromycin, start = start_mm)),
  "Puromycin, weights 1/rate" = list(
    vorsel = function() vorsel(mm, data = puromycin, start = start_mm, weights = w),
    nls = function() nls(mm, data = puromycin, start = start_mm, weights = w),
    port = function() nls(mm, data = puromycin, start = start_mm, weights = w, algorithm = "port"),
    nlsLM = function() minpack.lm::nlsLM(mm, data = puromycin, start = start_mm, weights = w),
    gsl_nls = function() gslnls::gsl_nls(mm, data = puromycin, start = start_mm, weights = puromycin$w)),
  "DNase 1, logistic" = list(
    vorsel = function() vorsel(logistic, data = dnase, start = start_logistic),
    nls = function() nls(logistic, data = dnase, start = start_logistic),
    port = function() nls(logistic, data = dnase, start = start_logistic, algorithm = "port"),
    nlsLM = function() minpack.lm::nlsLM(logistic, data = dnase, start = start_logistic),
    gsl_nls = function() gslnls::gsl_nls(logistic, data = dnase, start = start_logistic)),
  "BOD" = list(
    vorsel = function() vorsel(bod, data = BOD, start = start_bod),
    nls = function() nls(bod, data = BOD, start = start_bod),
    port = function() nls(bod, data = BOD, start = start_bod, algorithm = "port"),
    nlsLM = function() minpack.lm::nlsLM(bod, data = BOD, start = start_bod),
    gsl_nls = function() gslnls::gsl_nls(bod, data = BOD, start = start_bod)),
  "Puromycin, K >= 0.08" = list(
    vorsel = function() vorsel(mm, data = puromycin, start = start_mm, lower = c(K = 0.08)),
    nls = NULL,
    port = function() nls(mm, data = puromycin, start = start_mm, algorithm = "port", lower = c(-Inf, 0.08)),
    nlsLM = function() minpack.lm::nlsLM(mm, data = puromycin, start = start_mm, lower = c(-Inf, 0.08)),
    gsl_nls = function() gslnls::gsl_nls(mm, data = puromycin, start = start_mm, lower = c(Vm = -Inf, K = 0.08))))

available <- c(vorsel = TRUE, nls = TRUE, port = TRUE, nlsLM = has_lm, gsl_nls = has_gsl)
labels <- c(vorsel = "vorsel", nls = "nls", port = "nls port", nlsLM = "nlsLM", gsl_nls = "gsl_nls")

# Milliseconds per fit, from the time of 50 fits in a row.
mean_ms <- function(fit, runs = 50L) 1000 * system.time(for (i in seq_len(runs)) fit())[["elapsed"]] / runs

# Standard errors as each package reports them (NA for a vorsel estimate
# on a bound).
standard_errors <- function(fit) suppressWarnings(coef(summary(fit))[, 2])

rows <- character()
for (problem in names(problems)) {
  fits <- problems[[problem]]
  reference <- fits$vorsel()
  reference_se <- standard_errors(reference)
  reference_time <- mean_ms(fits$vorsel)
  for (solver in names(available)[available]) {
    make <- fits[[solver]]
    if (is.null(make)) next
    fit <- tryCatch(make(), error = function(e) e)
    if (inherits(fit, "error")) {
      rows <- c(rows, sprintf("| %s | %s | fails: %s | | | | |", problem, labels[solver], conditionMessage(fit)))
      next
    }
    estimates <- coef(fit)
    se <- standard_errors(fit)
    shared <- is.finite(reference_se) & is.finite(se)
    time <- mean_ms(make)
    rows <- c(rows, sprintf("| %s | %s | %s | %.6g | %.1e | %s | %.2f (%.2f) |", problem, labels[solver],
                            paste(sprintf("%s = %.7g", names(estimates), estimates), collapse = ", "),
                            deviance(fit), max(abs(estimates / coef(reference) - 1)),
                            if (any(shared)) sprintf("%.1e", max(abs(se[shared] / reference_se[shared] - 1))) else "",
                            time, time / reference_time))
  }
}
cat("| data | solver | estimates | sum of squares | estimates vs vorsel | SEs vs vorsel | ms (ratio to vorsel) |\n")
cat("|---|---|---|---|---|---|---|\n")
cat(rows, sep = "\n")
cat("\n")
