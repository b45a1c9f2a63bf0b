# NIST StRD nonlinear regression problems with certified estimates and
# standard errors (data from the NISTnls package): fits with an analytic
# Jacobian and by each finite-difference rule must agree with the certified
# values to at least four significant digits (log relative error >= 4),
# their standard errors to a relative 1e-3. The full table of both starts
# of every problem is in bench/nist.R.

nist_case <- function(name, model) {
  skip_if_not_installed("NISTnls")
  lines <- readLines(system.file("original", paste0(name, ".dat"), package = "NISTnls"))
  rows <- grep("^\\s*b[0-9]+\\s*=", lines, value = TRUE)
  numbers <- do.call(rbind, lapply(strsplit(trimws(sub("^\\s*b[0-9]+\\s*=", "", rows)), "\\s+"), as.numeric))
  pars <- sub("^\\s*(b[0-9]+).*", "\\1", rows)
  store <- new.env()
  utils::data(list = name, package = "NISTnls", envir = store)
  data <- store[[name]]
  gradient <- stats::deriv(model, pars, function.arg = FALSE)
  at <- function(b) list2env(c(as.list(b), list(x = data$x)), parent = baseenv())
  list(fn = function(b) as.vector(eval(model, at(b))),
       jac = function(b) {
         J <- attr(eval(gradient, at(b)), "gradient")
         Matrix::sparseMatrix(i = rep(seq_len(nrow(J)), ncol(J)), j = rep(seq_len(ncol(J)), each = nrow(J)),
                              x = as.vector(J), dims = dim(J))
       },
       obs = data$y, start = list(stats::setNames(numbers[, 1], pars), stats::setNames(numbers[, 2], pars)),
       certified = stats::setNames(numbers[, 3], pars), sd = stats::setNames(numbers[, 4], pars))
}

log_relative_error <- function(estimate, certified) -log10(abs(estimate - certified) / abs(certified))

test_that("badly scaled NIST problems fit to the certified digits, with and without a Jacobian", {
  models <- list(
    Misra1d = quote(b1 * b2 * x * ((1 + b2 * x)^(-1))),
    MGH09 = quote(b1 * (x^2 + x * b2) / (x^2 + x * b3 + b4)),
    Hahn1 = quote((b1 + b2 * x + b3 * x^2 + b4 * x^3) / (1 + b5 * x + b6 * x^2 + b7 * x^3)),
    Kirby2 = quote((b1 + b2 * x + b3 * x^2) / (1 + b4 * x + b5 * x^2)),
    Eckerle4 = quote((b1 / b2) * exp(-0.5 * ((x - b3) / b2)^2)))
  # Misra1d from its second start fails under mu I damping (LRE near 1);
  # Hahn1's and Kirby2's parameters near 1e-7 to 1e-9 defeat the classic
  # step floor of 1e-6.
  cases <- list(
    list(name = "Misra1d", start = 2, jac = TRUE, differences = "central"),
    list(name = "MGH09", start = 1, jac = TRUE, differences = "central"),
    list(name = "Eckerle4", start = 1, jac = TRUE, differences = "central"),
    list(name = "Hahn1", start = 1, jac = FALSE, differences = "central"),
    list(name = "Kirby2", start = 2, jac = FALSE, differences = "central"),
    list(name = "Kirby2", start = 1, jac = FALSE, differences = "forward"),
    list(name = "Misra1d", start = 2, jac = FALSE, differences = "forward"))
  for (case in cases) {
    P <- nist_case(case$name, models[[case$name]])
    label <- paste(case$name, "start", case$start, if (case$jac) "jac" else case$differences)
    start <- P$start[[case$start]]
    control <- vorsel_control(eps3 = 0, maxiter = 200, differences = case$differences)
    fit <- if (case$jac) {
      vorsel(start, P$fn, P$jac, obs = P$obs, control = control)
    } else {
      vorsel(start, P$fn, obs = P$obs, pattern = matrix(1, length(P$obs), length(start)), control = control)
    }
    expect_true(fit$converged, label = label)
    expect_gte(min(log_relative_error(coef(fit), P$certified)), 4, label = label)
    se <- coef(summary(fit))[, "Std. Error"]
    expect_lt(max(abs(se / P$sd - 1)), 1e-3, label = label)
  }
})
