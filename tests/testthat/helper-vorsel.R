# Fixtures of the vorsel() tests: classic regression problems with their
# models and Jacobians, and the Broyden tridiagonal system.

# Michaelis-Menten kinetics of the treated cells of Puromycin.
puromycin_problem <- function() {
  d <- subset(datasets::Puromycin, state == "treated")
  list(conc = d$conc, rate = d$rate, start = c(Vm = 200, K = 0.1),
       fn = function(p, conc) p[["Vm"]] * conc / (p[["K"]] + conc),
       jac = function(p, conc) {
         cbind(Vm = conc / (p[["K"]] + conc), K = -p[["Vm"]] * conc / (p[["K"]] + conc)^2)
       })
}

# Misra1a of the NIST nonlinear regression reference data sets, with its
# certified estimates and standard errors.
misra1a_problem <- function() {
  list(x = c(77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0),
       y = c(10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78),
       start = c(b1 = 500, b2 = 1e-4),
       certified = c(b1 = 2.3894212918E+02, b2 = 5.5015643181E-04),
       certified_se = c(b1 = 2.7070075241E+00, b2 = 7.2668688436E-06),
       fn = function(p, x) p[["b1"]] * (1 - exp(-p[["b2"]] * x)),
       jac = function(p, x) {
         cbind(b1 = 1 - exp(-p[["b2"]] * x), b2 = p[["b1"]] * x * exp(-p[["b2"]] * x))
       })
}

# f_i(x) = (3 - 2 x_i) x_i - x_{i-1} - 2 x_{i+1} + 1, with x_0 = x_{n+1} = 0
broyden_residual <- function(x) {
  n <- length(x)
  (3 - 2 * x) * x - c(0, x[-n]) - 2 * c(x[-1], 0) + 1
}

broyden_jacobian <- function(x) {
  n <- length(x)
  Matrix::bandSparse(n, n, -1:1, list(rep(-1, n - 1), 3 - 4 * x, rep(-2, n - 1)))
}

# Runs expr and returns its value, keeping the solver's notes on R's error
# stream out of the test output.
without_solver_notes <- function(expr) {
  value <- NULL
  utils::capture.output(value <- expr, type = "message")
  value
}

# A smoothed 2-D field on a k x k grid: the discretised equation
# -Laplace(u) + u^3 / 10 = f (five-point stencil, zero boundary) as the
# first k^2 residuals, and the distance to noisy data as the next k^2,
# so that the fit has residual degrees of freedom and standard errors.
poisson_problem <- function(k = 12) {
  one <- Matrix::bandSparse(k, k, -1:1, list(rep(-1, k - 1), rep(2, k), rep(-1, k - 1)))
  laplacian <- Matrix::kronecker(Matrix::Diagonal(k), one) + Matrix::kronecker(one, Matrix::Diagonal(k))
  grid <- (seq_len(k) - 0.5) / k
  truth <- as.vector(outer(sin(pi * grid), sin(2 * pi * grid)))
  source <- as.vector(laplacian %*% truth) + truth^3 / 10
  data <- truth + stats::rnorm(k^2, sd = 0.05)
  list(start = rep(0, k^2),
       fn = function(u) c(as.vector(laplacian %*% u) + u^3 / 10 - source, u - data),
       jac = function(u) rbind(laplacian + Matrix::Diagonal(x = 0.3 * u^2), Matrix::Diagonal(k^2)))
}
