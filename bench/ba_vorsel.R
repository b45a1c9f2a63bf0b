# Runs one bundle-adjustment fit of vorsel from compiled code (ba_vorsel.c):
#   Rscript bench/ba_vorsel.R SHIM.so FILE SOLVER TRACE
# SOLVER: cholesky, or a solver code of vorsel.h as a number. Writes the
# sum of squares at every evaluation of the model to TRACE ("seconds sum of
# squares") and prints one line "RESULT key=value ...".
args <- commandArgs(TRUE)
stopifnot(length(args) == 4)
suppressPackageStartupMessages(library(vorsel))
dyn.load(args[1])
solver <- switch(args[3], cholesky = 1L, as.integer(args[3]))
fit <- .Call("ba_vorsel_fit", args[2], solver, PACKAGE = "ba_vorsel")
writeLines(sprintf("%.6f %.17g", fit$trace_time, fit$trace_ss), args[4])
cat(sprintf("RESULT time=%.6f ss0=%.17g ss=%.17g iterations=%d accepted=%d solves=%d reason=%d status=%d model_seconds=%.4f jacobian_seconds=%.4f maxrss_kb=%.0f maxrss_before_kb=%.0f message=%s\n",
            fit$time, fit$ss0, fit$ss, as.integer(fit$iterations), as.integer(fit$accepted), as.integer(fit$solves),
            as.integer(fit$reason), as.integer(fit$status), fit$model_seconds, fit$jacobian_seconds, fit$maxrss_kb,
            fit$maxrss_before_kb, gsub(" ", "_", fit$message)))
