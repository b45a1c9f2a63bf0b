# Accuracy on the NIST StRD nonlinear regression problems, both starts:
# the number of fits whose every estimate has a log relative error (LRE)
# of at least 4 against the certified values, for vorsel() with an
# analytic Jacobian and by finite differences, under each damping and
# difference rule; and how many standard errors of the analytic fits agree
# with the certified ones to a relative 1e-3.
#   Rscript bench/nist.R            (needs the NISTnls package)
# Every fit runs with maxiter = 1000 and eps3 = 0 (Lanczos1's certified
# sum of squares is 1.4e-25, below the default eps3).
suppressPackageStartupMessages(library(vorsel))
if (!requireNamespace("NISTnls", quietly = TRUE)) stop("the NISTnls package is needed")
source(file.path(local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grepl("^--file=", a)])
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
}), "nist_problems.R"))

variants <- list(
  "jac, scaled" = list(jac = TRUE, damping = "scaled", differences = "central"),
  "jac, identity" = list(jac = TRUE, damping = "identity", differences = "central"),
  "no jac, central" = list(jac = FALSE, damping = "scaled", differences = "central"),
  "no jac, forward" = list(jac = FALSE, damping = "scaled", differences = "forward"),
  "no jac, classic forward (identity)" = list(jac = FALSE, damping = "identity", differences = "classic"),
  "no jac, central, discovered pattern" = list(jac = FALSE, damping = "scaled", differences = "central",
                                               discover = TRUE)
)

fit_one <- function(P, start, v) {
  control <- vorsel_control(maxiter = 1000, eps3 = 0, damping = v$damping, differences = v$differences)
  full <- matrix(1, length(P$obs), length(start))
  tryCatch({
    if (v$jac) {
      vorsel(start, P$fn, P$jac, obs = P$obs, control = control)
    } else {
      vorsel(start, P$fn, obs = P$obs, pattern = if (!isTRUE(v$discover)) full, control = control)
    }
  }, error = function(e) NULL)
}

rows <- list()
se_agree <- 0
se_total <- 0
se_misses <- list()
for (name in names(nist_models)) {
  P <- nist_problem(name)
  for (s in c("start1", "start2")) {
    row <- c(problem = name, start = sub("start", "", s))
    for (label in names(variants)) {
      fit <- fit_one(P, P[[s]], variants[[label]])
      worst <- if (is.null(fit)) 0 else min(lre(coef(fit), P$certified))
      row[[label]] <- sprintf("%.1f", worst)
      if (label == "jac, scaled" && !is.null(fit)) {
        se <- suppressWarnings(coef(summary(fit))[, "Std. Error"])
        se_total <- se_total + 1
        if (isTRUE(all(abs(se - P$sd) <= 1e-3 * abs(P$sd)))) {
          se_agree <- se_agree + 1
        } else {
          # the same fit run until no step lowers the sum of squares
          tight <- suppressWarnings(vorsel(P[[s]], P$fn, P$jac, obs = P$obs,
                                           control = vorsel_control(maxiter = 1000, eps1 = 0, eps2 = 0, eps3 = 0)))
          se_tight <- suppressWarnings(coef(summary(tight))[, "Std. Error"])
          se_misses[[length(se_misses) + 1]] <- sprintf(paste(
            "  %s from start %s: LRE %.1f, worst SE relative error %.3g, sum of squares %.6g (certified %.6g);",
            "with eps1 = eps2 = 0: %.3g and %.6g"), name, sub("start", "", s), worst, max(abs(se / P$sd - 1)),
            fit$ss_final, P$ss, max(abs(se_tight / P$sd - 1)), tight$ss_final)
        }
      }
    }
    rows[[length(rows) + 1]] <- row
  }
}
table <- do.call(rbind, rows)
cat("Smallest LRE over the parameters of each fit (>= 4 counts as solved):\n\n")
cat("|", paste(colnames(table), collapse = " | "), "|\n")
cat("|", paste(rep("---", ncol(table)), collapse = " | "), "|\n")
for (i in seq_len(nrow(table))) cat("|", paste(table[i, ], collapse = " | "), "|\n")
cat("\nSolved (every LRE >= 4), of", nrow(table), "fits:\n")
for (label in names(variants)) {
  cat(sprintf("  %-38s %d\n", label, sum(as.numeric(table[, label]) >= 4)))
}
cat(sprintf("Standard errors of 'jac, scaled' within 1e-3 of the certified ones: %d of %d fits\n",
            se_agree, se_total))
# sigma, and with it every standard error, scales with the square root of
# the sum of squares: a fit stopped short of the minimum shows there.
if (length(se_misses)) cat("Fits whose standard errors miss:", unlist(se_misses), sep = "\n")
