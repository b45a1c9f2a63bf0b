# Standard errors of the README's heat-source fit (100,493 unknowns): the
# time of confint() for the four source parameters, of summary() and of
# vcov(), after the fit that the README shows.
#   Rscript bench/standard_errors.R
# The problem is the README's own code, read from README.md.

suppressPackageStartupMessages({
  library(Matrix)
  library(vorsel)
})

readme <- readLines(file.path(local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))) else "."
}), "README.md"))
first <- grep("^heat_source_problem <- function", readme)
last <- first - 1 + match("}", readme[first:length(readme)])
eval(parse(text = readme[first:last]))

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
