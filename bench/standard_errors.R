# Standard errors of the heat-source fit of bench/README.md (100,493
# unknowns): the time of confint() for the four source parameters, of
# summary() and of vcov(), after that fit.
#   Rscript bench/standard_errors.R

suppressPackageStartupMessages({
  library(Matrix)
  library(vorsel)
})

source(file.path(local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
}), "heat_problem.R"))

heat <- heat_source_problem(k = 317, n_obs = 2000)
fit_time <- system.time(fit <- vorsel(heat$start, heat$model, heat$jacobian, obs = heat$obs,
                                      control = vorsel_control(damping = "identity", tau = 1e-9)))
cat(sprintf("%s BLAS; fit: %.1f s, %d iterations, sum of squares %.7g\n", basename(extSoftVersion()[["BLAS"]]),
            fit_time[["elapsed"]], fit$iterations, fit$ss_final))
timed <- function(label, expr) {
  elapsed <- system.time(value <- expr)[["elapsed"]]
  cat(sprintf("%-40s %6.2f s\n", label, elapsed))
  invisible(value)
}
intervals <- timed("confint(fit, <the 4 source parameters>)", confint(fit, c("amp", "cx", "cy", "width")))
timed("summary(fit)", summary(fit))
timed("vcov(fit)", vcov(fit))
print(intervals, digits = 10)
