# Runs one bundle-adjustment fit of vorsel from compiled code (ba_vorsel.c):
#   Rscript bench/ba_vorsel.R SHIM.so FILE SOLVER THREADS TRACE [profile]
# SOLVER: a solver code of vorsel.h; THREADS: the threads of the driver's
# callbacks and of vorsel's linear solver. Writes the sum of squares at every
# evaluation of the model to TRACE ("seconds sum of squares") and prints one
# line "RESULT key=value ...". With "profile", CHOLMOD's calls are timed too
# and a line "PROFILE key=value ..." splits the fit's time: the callbacks,
# the stretches from the end of each Jacobian to the next model evaluation
# (the normal equations and the first linear solve of an iteration), from a
# rejected trial to the next (another damping: a solve only), and the rest.
args <- commandArgs(TRUE)
stopifnot(length(args) %in% 5:6)
profile <- length(args) == 6 && args[6] == "profile"
suppressPackageStartupMessages(library(vorsel))
dyn.load(args[1])
if (profile) invisible(.Call("ba_vorsel_time_cholmod", PACKAGE = "ba_vorsel"))
fit <- .Call("ba_vorsel_fit", args[2], as.integer(args[3]), as.integer(args[4]), PACKAGE = "ba_vorsel")
writeLines(sprintf("%.6f %.17g", fit$trace_time, fit$trace_ss), args[5])
cat(sprintf("RESULT time=%.6f ss0=%.17g ss=%.17g iterations=%d accepted=%d solves=%d reason=%d status=%d model_seconds=%.4f jacobian_seconds=%.4f maxrss_kb=%.0f maxrss_before_kb=%.0f message=%s\n",
            fit$time, fit$ss0, fit$ss, as.integer(fit$iterations), as.integer(fit$accepted), as.integer(fit$solves),
            as.integer(fit$reason), as.integer(fit$status), fit$model_seconds, fit$jacobian_seconds, fit$maxrss_kb,
            fit$maxrss_before_kb, gsub(" ", "_", fit$message)))
if (profile) {
  kind <- fit$call_kind
  n <- length(kind)
  gap <- c(fit$call_start[-1] - fit$call_end[-n], fit$time - fit$call_end[n])
  following <- c(kind[-1], NA)
  after_jacobian <- kind == 1 & following %in% 0
  after_rejected <- kind == 0 & following %in% 0
  cat(sprintf(paste("PROFILE total=%.3f model=%.3f jacobian=%.3f jacobians=%d",
                    "after_jacobian=%.3f (normal equations and solve, %d times, %.1f ms each)",
                    "after_rejected=%.3f (%d times) before_first=%.3f after_last=%.3f other=%.3f",
                    "cholmod=%.3f factorize=%.3f factorizations=%d\n"),
              fit$time, fit$model_seconds, fit$jacobian_seconds, sum(kind == 1), sum(gap[after_jacobian]),
              sum(after_jacobian), 1000 * mean(gap[after_jacobian]), sum(gap[after_rejected]), sum(after_rejected),
              fit$call_start[1], gap[n], sum(gap[!(after_jacobian | after_rejected)]) - gap[n], fit$cholmod_seconds,
              fit$factorize_seconds, as.integer(fit$factorizations)))
  cat("PROFILE after each Jacobian (ms):", sprintf("%.0f", 1000 * gap[after_jacobian]), "\n")
}
