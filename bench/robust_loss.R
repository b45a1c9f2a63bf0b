# Robust losses, in one run:
#  1. each loss reaches the minimum of its own objective: vorsel() against
#     nlminb() on the objective written out in R, and against SciPy's
#     least_squares(loss =, f_scale =) (Debian's python3-scipy) on the same
#     data, from the same start (relative differences of the estimates);
#  2. a sparse problem of 10^5 unknowns with 1 % gross outliers: the plain
#     and the Huber fit, their times and errors against the truth (the cost
#     per linear solve is bench/robust_cost.R's);
#  3. gslnls's robust fits (when installed) beside vorsel's, and vorsel
#     refitted at gslnls's final scale.
# Timings are best of three, on a machine shared with other work.
#   Rscript bench/robust_loss.R
# BENCH_ROBUST_M sets the number of unknowns of part 2 (default 1e5);
# BENCH_PYTHON the Python with SciPy (default /usr/bin/python3).
suppressPackageStartupMessages(library(vorsel))
library(Matrix)

# --- 1. small problem: a decay with three gross outliers
set.seed(24)
x <- seq(0, 5, length.out = 40)
y <- 3 * exp(-0.7 * x) + rnorm(40, sd = 0.05)
y[c(5, 17, 30)] <- y[c(5, 17, 30)] + c(2, -1.5, 3)
start <- c(A = 2.5, k = 0.6)
scale <- 0.1
fn <- function(p) p[["A"]] * exp(-p[["k"]] * x)
jac <- function(p) cbind(A = exp(-p[["k"]] * x), k = -p[["A"]] * x * exp(-p[["k"]] * x))
rho <- list(
  linear = function(z) list(z, rep(1, length(z))),
  huber = function(z) list(ifelse(z <= 1, z, 2 * sqrt(z) - 1), ifelse(z <= 1, 1, 1 / sqrt(z))),
  soft_l1 = function(z) list(2 * (sqrt(1 + z) - 1), 1 / sqrt(1 + z)),
  cauchy = function(z) list(log1p(z), 1 / (1 + z)),
  arctan = function(z) list(atan(z), 1 / (1 + z^2)),
  tukey = function(z) list(ifelse(z <= 1, (1 - (1 - z)^3) / 3, 1 / 3), ifelse(z <= 1, (1 - z)^2, 0)))

scipy_fit <- function(loss) {
  if (loss == "tukey") return(c(NA, NA))
  script <- tempfile(fileext = ".py")
  writeLines(c(
    "import numpy as np, sys",
    "from scipy.optimize import least_squares",
    sprintf("x = np.array([%s])", paste(sprintf("%.17g", x), collapse = ",")),
    sprintf("y = np.array([%s])", paste(sprintf("%.17g", y), collapse = ",")),
    "f = lambda p: p[0] * np.exp(-p[1] * x) - y",
    "J = lambda p: np.column_stack([np.exp(-p[1] * x), -p[0] * x * np.exp(-p[1] * x)])",
    sprintf("r = least_squares(f, [%g, %g], jac=J, loss='%s', f_scale=%g, method='trf', xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=10000)",
            start[1], start[2], loss, scale),
    "print('%.17g %.17g' % (r.x[0], r.x[1]))"), script)
  out <- system2(Sys.getenv("BENCH_PYTHON", "/usr/bin/python3"), script, stdout = TRUE, stderr = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}

cat("## 1. Minima of each loss (scale 0.1, 40 observations, 3 gross outliers)\n\n")
cat("| loss | A | k | objective | max rel. diff. to nlminb | max rel. diff. to scipy |\n|---|---|---|---|---|---|\n")
for (loss in names(rho)) {
  fit <- suppressMessages(vorsel(start, fn, jac, obs = y, loss = vorsel_loss(loss, scale)))
  objective <- function(p) sum(scale^2 * rho[[loss]]((y - fn(p))^2 / scale^2)[[1]])
  gradient <- function(p) {
    r <- y - fn(p)
    -2 * colSums(jac(p) * (r * rho[[loss]](r^2 / scale^2)[[2]]))
  }
  ref <- nlminb(start, objective, gradient, control = list(rel.tol = 1e-15, x.tol = 1e-15, iter.max = 500))
  sp <- scipy_fit(loss)
  cat(sprintf("| %s | %.10f | %.10f | %.10g | %.1e | %s |\n", loss, coef(fit)[1], coef(fit)[2], fit$ss_final,
              max(abs(coef(fit) - ref$par) / abs(ref$par)),
              if (anyNA(sp)) "(no tukey in scipy)" else sprintf("%.1e", max(abs(coef(fit) - sp) / abs(sp)))))
}

# --- 2. 10^5 unknowns: a smooth nonlinear profile u observed through
# tanh(u) at every point (1 % of them gross outliers) and through the
# differences of neighbours
m <- as.integer(Sys.getenv("BENCH_ROBUST_M", "100000"))
set.seed(7)
t <- seq(0, 20 * pi, length.out = m)
truth <- 0.8 * sin(t) + 0.3 * sin(t / 7)
direct <- tanh(truth) + rnorm(m, sd = 0.01)
bad <- sample(m, m %/% 100)
direct[bad] <- direct[bad] + sample(c(-1, 1), length(bad), TRUE) * runif(length(bad), 0.5, 1.5)
smooth <- diff(truth) + rnorm(m - 1, sd = 0.01)
obs <- c(direct, smooth)
D <- bandSparse(m - 1, m, 0:1, list(rep(-1, m - 1), rep(1, m - 1)))
big_fn <- function(u) c(tanh(u), u[-1] - u[-m])
big_jac <- function(u) rbind(Diagonal(x = 1 - tanh(u)^2), D)
template <- as(as(big_jac(rep(0, m)), "CsparseMatrix"), "generalMatrix")
big_jac_c <- function(u) {
  J <- template
  J@x <- as(big_jac(u), "CsparseMatrix")@x
  J
}
u0 <- rep(0, m)
# best of three
run <- function(loss) {
  elapsed <- Inf
  for (i in 1:3) elapsed <- min(elapsed, system.time(fit <- vorsel(u0, big_fn, big_jac_c, obs = obs, loss = loss))[["elapsed"]])
  list(fit = fit, elapsed = elapsed)
}
plain <- run("linear")
huber <- run(vorsel_loss("huber", 0.05))
cat(sprintf("\n## 2. %d unknowns, %d observations, %d gross outliers\n\n", m, length(obs), length(bad)))
cat("| fit | iterations | fn / jac evaluations | linear solves | time (s) | time per solve (s) | max error at outliers | RMS error |\n|---|---|---|---|---|---|---|---|\n")
for (name in c("plain", "huber")) {
  r <- get(name)
  err <- r$fit$par - truth
  cat(sprintf("| %s | %d | %d / %d | %d | %.2f | %.4f | %.3f | %.4f |\n", name, r$fit$iterations,
              r$fit$counts[["fn"]], r$fit$counts[["jac"]], r$fit$counts[["solve"]],
              r$elapsed, r$elapsed / r$fit$counts[["solve"]], max(abs(err[bad])), sqrt(mean(err^2))))
}
cat("\nThe cost per linear solve, Huber against plain, is measured by bench/robust_cost.R.\n")

# --- 3. gslnls: iteratively reweighted least squares with its own
# M-estimators, the residual scale s re-estimated (MAD of the residuals) at
# every iteration and the tuning constant in units of it (Huber k = 1.345,
# bisquare k = 4.685); vorsel keeps the scale a it is given. The weights of
# gslnls's Huber and bisquare at u = r / s are those of vorsel's huber and
# tukey at a = k s (rho'(r^2 / a^2)), so at the fixed point of IRLS its
# estimates are vorsel's at a = k s with s its final scale: refitted there,
# the two must agree to the tolerance of IRLS (irls_xtol = 1e-10 here).
if (requireNamespace("gslnls", quietly = TRUE)) {
  cat(sprintf("\n## 3. gslnls %s robust fits on the data of part 1\n\n", packageVersion("gslnls")))
  cat("| loss (vorsel / gslnls, k) | vorsel at a = 0.1: A, k | gslnls: A, k | gslnls final scale s | a = k s |",
      "vorsel at a = k s: A, k | max rel. diff. gslnls to vorsel at a = k s |\n|---|---|---|---|---|---|---|\n")
  d <- data.frame(x = x, y = y)
  for (pair in list(c("huber", "huber", "1.345"), c("tukey", "bisquare", "4.685061"))) {
    k_tuning <- as.numeric(pair[3])
    fit <- vorsel(y ~ A * exp(-k * x), data = d, start = start, loss = vorsel_loss(pair[1], scale))
    g <- gslnls::gsl_nls(y ~ A * exp(-k * x), data = d, start = start, loss = pair[2],
                         control = gslnls::gsl_nls_control(irls_xtol = 1e-10, irls_maxiter = 500))
    s_final <- g$irls$irls_sigma
    same <- vorsel(y ~ A * exp(-k * x), data = d, start = start, loss = vorsel_loss(pair[1], k_tuning * s_final))
    cat(sprintf("| %s / %s, %s | %.6f, %.6f | %.6f, %.6f | %.5f | %.5f | %.6f, %.6f | %.1e |\n", pair[1], pair[2], pair[3],
                coef(fit)[1], coef(fit)[2], coef(g)[1], coef(g)[2], s_final, k_tuning * s_final,
                coef(same)[1], coef(same)[2], max(abs(coef(g) - coef(same)) / abs(coef(same)))))
  }
  cat("\nTruth: A = 3, k = 0.7. The estimators differ by their scale: vorsel's is the user's and fixed,",
      "gslnls's the MAD of the residuals at its solution times its tuning constant; given that scale,",
      "both solve the same M-estimating equations.\n")
} else {
  cat("\n## 3. gslnls is not installed: no comparison\n")
}
