# The everyday fits of R's data sets with vorsel() against nls(),
# nls(algorithm = "port") and minpack.lm::nlsLM() (and gslnls::gsl_nls()
# when installed), all from the same starting values:
#   Rscript bench/small_fits.R [repetitions]
# For each fit: the estimates, the residual sum of squares, the largest
# relative difference of estimates and standard errors from those of
# vorsel, and the time of a fit: the median, over the repetitions (default
# 7), of the mean time of a loop of 200 fits, the solvers taking turns
# within each repetition so that a change of the machine's load falls on
# all of them alike. "vorsel / this" is vorsel's median over this one's.
# Prints a markdown table headed by the date and the build.
suppressPackageStartupMessages(library(vorsel))
bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
has_lm <- requireNamespace("minpack.lm", quietly = TRUE)
has_gsl <- requireNamespace("gslnls", quietly = TRUE)

repetitions <- as.integer(commandArgs(TRUE)[1])
if (is.na(repetitions)) repetitions <- 7L
loop_length <- 200L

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
  "Puromycin, both states" = list(
    vorsel = function() vorsel(mm, data = Puromycin, start = start_mm),
    nls = function() nls(mm, data = Puromycin, start = start_mm),
    port = function() nls(mm, data = Puromycin, start = start_mm, algorithm = "port"),
    nlsLM = function() minpack.lm::nlsLM(mm, data = Puromycin, start = start_mm),
    gsl_nls = function() gslnls::gsl_nls(mm, data = Puromycin, start = start_mm)),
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

# Milliseconds per fit of each solver of a problem: the median over the
# repetitions of loops of loop_length fits, the solvers taking turns.
median_ms <- function(fits) {
  for (make in fits) for (k in 1:20) make()
  times <- matrix(NA_real_, repetitions, length(fits), dimnames = list(NULL, names(fits)))
  for (r in seq_len(repetitions)) {
    for (solver in names(fits)) {
      make <- fits[[solver]]
      times[r, solver] <- 1000 * system.time(for (k in seq_len(loop_length)) make())[["elapsed"]] / loop_length
    }
  }
  apply(times, 2, stats::median)
}

# Standard errors as each package reports them (NA for a vorsel estimate
# on a bound).
standard_errors <- function(fit) suppressWarnings(coef(summary(fit))[, 2])

rows <- character()
for (problem in names(problems)) {
  fits <- problems[[problem]][names(available)[available]]
  fits <- fits[!vapply(fits, is.null, logical(1))]
  reference <- fits$vorsel()
  reference_se <- standard_errors(reference)
  failed <- list()
  for (solver in names(fits)) {
    fit <- tryCatch(fits[[solver]](), error = function(e) e)
    if (inherits(fit, "error")) failed[[solver]] <- fit
  }
  times <- median_ms(fits[setdiff(names(fits), names(failed))])
  for (solver in names(fits)) {
    if (!is.null(failed[[solver]])) {
      rows <- c(rows, sprintf("| %s | %s | fails: %s | | | | | |", problem, labels[solver],
                              conditionMessage(failed[[solver]])))
      next
    }
    fit <- fits[[solver]]()
    estimates <- coef(fit)
    se <- standard_errors(fit)
    shared <- is.finite(reference_se) & is.finite(se)
    rows <- c(rows, sprintf("| %s | %s | %s | %.6g | %.1e | %s | %.3f | %.2f |", problem, labels[solver],
                            paste(sprintf("%s = %.7g", names(estimates), estimates), collapse = ", "),
                            deviance(fit), max(abs(estimates / coef(reference) - 1)),
                            if (any(shared)) sprintf("%.1e", max(abs(se[shared] / reference_se[shared] - 1))) else "",
                            times[[solver]], times[["vorsel"]] / times[[solver]]))
  }
}
build <- function(package) if (requireNamespace(package, quietly = TRUE)) as.character(utils::packageVersion(package)) else "absent"
commit <- tryCatch(system2("git", c("-C", bench_dir, "rev-parse", "--short", "HEAD"), stdout = TRUE, stderr = FALSE),
                   error = function(e) "unknown", warning = function(w) "unknown")
cat(sprintf("Run %s UTC: vorsel %s (commit %s), %s, Matrix %s, minpack.lm %s, gslnls %s; %d repetitions of %d fits.\n\n",
            format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"), build("vorsel"), paste(commit, collapse = ""),
            R.version.string, build("Matrix"), build("minpack.lm"), build("gslnls"), repetitions, loop_length))
cat("| data | solver | estimates | sum of squares | estimates vs vorsel | SEs vs vorsel | ms per fit (median) | vorsel / this |\n")
cat("|---|---|---|---|---|---|---|---|\n")
cat(rows, sep = "\n")
cat("\n")
