# What a Huber loss costs per linear solve against the plain fit, at 10^5
# unknowns with 1 % gross outliers (the problem of bench/robust_loss.R,
# part 2), plain and Huber fits alternating in one run so that the load of
# the shared machine falls on both alike:
#  1. compiled callbacks (robust_cost.c): the wall time inside the fit
#     between Jacobian evaluations, less the model evaluations, per try
#     (one linear solve each), and CHOLMOD's share of it;
#  2. vorsel() with R functions: the fit's elapsed time per linear solve.
#   Rscript bench/robust_cost.R [rounds]
# BENCH_ROBUST_M sets the number of unknowns (default 1e5).
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 7L
bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
suppressPackageStartupMessages(library(vorsel))
library(Matrix)

m <- as.integer(Sys.getenv("BENCH_ROBUST_M", "100000"))
set.seed(7)
t <- seq(0, 20 * pi, length.out = m)
truth <- 0.8 * sin(t) + 0.3 * sin(t / 7)
direct <- tanh(truth) + rnorm(m, sd = 0.01)
bad <- sample(m, m %/% 100)
direct[bad] <- direct[bad] + sample(c(-1, 1), length(bad), TRUE) * runif(length(bad), 0.5, 1.5)
smooth <- diff(truth) + rnorm(m - 1, sd = 0.01)
obs <- c(direct, smooth)
scale <- 0.05
huber_code <- 1L # VRS_LOSS_HUBER

dir <- tempfile("robust_cost")
dir.create(dir)
invisible(file.copy(file.path(bench_dir, c("robust_cost.c", "cholmod_timers.h")), dir))
writeLines(paste0("PKG_CPPFLAGS = -I'", system.file("include", package = "vorsel"), "'"), file.path(dir, "Makevars"))
out <- withr::with_dir(dir, system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "robust_cost.c"),
                                    stdout = TRUE, stderr = TRUE))
if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
dyn.load(file.path(dir, paste0("robust_cost", .Platform$dynlib.ext)))
invisible(.Call("rc_time_cholmod", PACKAGE = "robust_cost"))
c_fit <- function(loss) .Call("rc_fit", obs, loss, scale, PACKAGE = "robust_cost")
invisible(c_fit(0L))

cat(sprintf("%d unknowns, %d observations, %d gross outliers, Huber scale %g; %d rounds, plain and Huber alternating\n\n",
            m, length(obs), length(bad), scale, rounds))
cat("## 1. Compiled callbacks: time inside the fit per try (one linear solve each), iterations 2 to the last\n\n")
cat("| round | plain ms/try | huber ms/try | ratio | plain CHOLMOD ms/try | huber CHOLMOD ms/try | ratio outside CHOLMOD |\n")
cat("|---|---|---|---|---|---|---|\n")
per_try <- matrix(NA_real_, rounds, 4, dimnames = list(NULL, c("plain", "huber", "plain_chol", "huber_chol")))
for (r in seq_len(rounds)) {
  plain <- c_fit(0L)
  huber <- c_fit(huber_code)
  per_try[r, ] <- 1000 * c(plain$loop / plain$tries, huber$loop / huber$tries,
                           plain$cholmod / plain$tries, huber$cholmod / huber$tries)
  cat(sprintf("| %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |\n", r, per_try[r, 1], per_try[r, 2],
              per_try[r, 2] / per_try[r, 1], per_try[r, 3], per_try[r, 4],
              (per_try[r, 2] - per_try[r, 4]) / (per_try[r, 1] - per_try[r, 3])))
}
ratios <- per_try[, 2] / per_try[, 1]
cat(sprintf("\nMedian Huber / plain per try: %.3f (range %.3f to %.3f); medians %.3f / %.3f ms\n",
            median(ratios), min(ratios), max(ratios), median(per_try[, 2]), median(per_try[, 1])))
cat(sprintf("Fits: plain %d iterations, %d solves, %d tries timed; Huber %d iterations, %d solves, %d tries timed\n",
            plain$iterations, plain$solves, plain$tries, huber$iterations, huber$solves, huber$tries))
cat(sprintf("Whole fits (last round): plain %.1f ms (callbacks %.1f), Huber %.1f ms (callbacks %.1f)\n",
            1000 * plain$total, 1000 * (plain$t_func + plain$t_jac), 1000 * huber$total,
            1000 * (huber$t_func + huber$t_jac)))
cat(sprintf("Largest error at the outliers: plain %.3f, Huber %.3f\n",
            max(abs(plain$par - truth)[bad]), max(abs(huber$par - truth)[bad])))

# --- 2. vorsel() with R functions
big_fn <- function(u) c(tanh(u), u[-1] - u[-m])
D <- bandSparse(m - 1, m, 0:1, list(rep(-1, m - 1), rep(1, m - 1)))
template <- as(as(rbind(Diagonal(m), D), "CsparseMatrix"), "generalMatrix")
diagonal_slots <- template@p[-(m + 1)] + 1L
big_jac <- function(u) {
  J <- template
  J@x[diagonal_slots] <- 1 - tanh(u)^2
  J
}
u0 <- rep(0, m)
r_fit <- function(loss) {
  elapsed <- system.time(fit <- vorsel(u0, big_fn, big_jac, obs = obs, loss = loss))[["elapsed"]]
  c(elapsed / fit$counts[["solve"]], fit$counts[["solve"]])
}
invisible(r_fit("linear"))
cat("\n## 2. vorsel() with R functions: elapsed time of the whole fit per linear solve\n\n")
cat("| round | plain ms/solve | huber ms/solve | ratio |\n|---|---|---|---|\n")
r_ratios <- numeric(rounds)
for (r in seq_len(rounds)) {
  plain <- r_fit("linear")
  huber <- r_fit(vorsel_loss("huber", scale))
  r_ratios[r] <- huber[1] / plain[1]
  cat(sprintf("| %d | %.2f | %.2f | %.3f |\n", r, 1000 * plain[1], 1000 * huber[1], r_ratios[r]))
}
cat(sprintf("\nMedian Huber / plain per solve: %.3f (range %.3f to %.3f); solves: plain %d, Huber %d\n",
            median(r_ratios), min(r_ratios), max(r_ratios), plain[2], huber[2]))

