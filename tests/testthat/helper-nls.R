# Fixtures of the comparisons with nls(): the R data sets its examples use,
# each as a formula, data and starting values.
nls_cases <- function() {
  list(
    puromycin = list(formula = rate ~ Vm * conc / (K + conc),
                     data = subset(datasets::Puromycin, state == "treated"),
                     start = c(Vm = 200, K = 0.1), newdata = data.frame(conc = c(0.03, 0.3, 1.5))),
    dnase = list(formula = density ~ Asym / (1 + exp((xmid - log(conc)) / scal)),
                 data = datasets::DNase[datasets::DNase$Run == 1, ],
                 start = c(Asym = 3, xmid = 0, scal = 1), newdata = data.frame(conc = c(0.1, 2, 10))),
    bod = list(formula = demand ~ A * (1 - exp(-exp(lrc) * Time)), data = datasets::BOD,
               start = c(A = 20, lrc = log(0.35)), newdata = data.frame(Time = c(1.5, 4, 9))))
}

# nls() run to the accuracy of its arithmetic: its relative-offset test
# cannot be met at a tight tolerance, so it stops at the iteration limit
# with the optimum found (about 1e-9 relative); warnOnly keeps that result.
nls_reference <- function(formula, data, start, ...) {
  control <- stats::nls.control(tol = 1e-10, warnOnly = TRUE, minFactor = 1e-12, maxiter = 40)
  suppressWarnings(stats::nls(formula, data = data, start = start, control = control, ...))
}

expect_relative <- function(object, expected, tolerance = 1e-6) {
  expect_equal(as.vector(object), as.vector(expected), tolerance = tolerance)
}
