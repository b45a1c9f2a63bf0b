# The report of bench/bundle_adjustment.sh: reads the runs table and the
# traces it wrote, and writes bundle_adjustment_schur.csv, .md and .png.
#   Rscript bench/ba_report.R RESULTS COMMAND BUILD R_FLOOR_KB LOAD
# Time to the best cost: the first time at which a fit's sum of squares is
# within 1e-6 (relative) of the lowest final sum of squares of all fits of
# that problem. Ceres's trace has the cost after each iteration, vorsel's
# that of each evaluation of the model (a fit accepts every evaluated point
# that lowers the sum of squares, so the lowest so far is the fit's).
args <- commandArgs(TRUE)
results <- args[1]
command <- args[2]
build <- args[3]
r_floor_mb <- as.numeric(args[4]) / 1024
load <- args[5]
best_tolerance <- 1e-6

runs <- utils::read.delim(file.path(results, "bundle_adjustment_runs.tsv"), colClasses = "character")
field <- function(result, key) {
  value <- regmatches(result, regexpr(paste0("(^| )", key, "=[^ ]*"), result))
  out <- rep(NA_character_, length(result))
  out[grepl(paste0("(^| )", key, "="), result)] <- sub(".*=", "", value)
  out
}
runs$time <- as.numeric(field(runs$result, "time"))
runs$ss0 <- as.numeric(field(runs$result, "ss0"))
runs$ss <- as.numeric(field(runs$result, "ss"))
runs$iterations <- as.integer(field(runs$result, "iterations"))
runs$accepted <- as.integer(field(runs$result, "accepted"))
runs$status <- ifelse(runs$program == "ceres", field(runs$result, "status"),
                      paste0("reason ", field(runs$result, "reason")))
runs$model_seconds <- as.numeric(field(runs$result, "model_seconds"))
runs$jacobian_seconds <- as.numeric(field(runs$result, "jacobian_seconds"))
runs$peak_mb <- as.numeric(runs$maxrss_kb) / 1024
runs$points <- as.integer(runs$points)
runs$cameras <- as.integer(runs$cameras)
runs$views <- as.integer(runs$views)
runs$threads <- as.integer(runs$threads)
runs$configuration <- paste0(runs$solver, ", ", runs$threads, " thr.")
runs$label <- paste(ifelse(runs$program == "ceres", "Ceres", "vorsel"), runs$configuration)

runs$best_ss <- stats::ave(runs$ss, runs$points, FUN = function(s) min(s, na.rm = TRUE))
runs$time_to_best <- NA_real_
for (i in seq_len(nrow(runs))) {
  if (is.na(runs$ss[i])) next
  trace <- utils::read.table(file.path(results, "bundle_adjustment", runs$trace[i]), col.names = c("t", "ss"))
  reached <- which(trace$ss <= runs$best_ss[i] * (1 + best_tolerance))
  if (length(reached)) runs$time_to_best[i] <- trace$t[reached[1]]
}

ceres <- runs$program == "ceres" & !is.na(runs$time_to_best)
fastest <- do.call(rbind, lapply(split(runs[ceres, ], runs$points[ceres]), function(d) d[which.min(d$time_to_best), ]))
fastest_total <- do.call(rbind, lapply(split(runs[ceres, ], runs$points[ceres]),
                                       function(d) d[which.min(d$time), ]))
runs$ratio_to_best <- runs$time_to_best / fastest$time_to_best[match(runs$points, fastest$points)]
runs$ratio_total <- runs$time / fastest_total$time[match(runs$points, fastest_total$points)]

csv <- runs[, c("points", "cameras", "views", "program", "solver", "threads", "time_to_best", "time", "iterations",
                "accepted", "ss0", "ss", "best_ss", "status", "peak_mb", "model_seconds", "jacobian_seconds",
                "ratio_to_best", "ratio_total", "trace")]
utils::write.csv(csv, file.path(results, "bundle_adjustment_schur.csv"), row.names = FALSE)

fmt <- function(x, digits = 3) ifelse(is.na(x), "not reached", formatC(x, digits = digits, format = "fg"))
big <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
md <- c(
  "# Bundle adjustment: vorsel against Ceres Solver",
  "",
  sprintf("Command: `%s`. Run of %s UTC, build %s, load average at the end %s; 8 cores shared with other developers' jobs; both programs use the machine's BLAS and LAPACK (ATLAS, through Debian's alternatives).",
          command, format(file.mtime(file.path(results, "bundle_adjustment_runs.tsv")), "%Y-%m-%d %H:%M", tz = "UTC"), build, load),
  "",
  paste("Synthetic problems of `bench/ba_generate.c` (BAL camera model: angle-axis rotation, translation,",
        "focal length, two radial distortion terms; 0.5 px noise; perturbed start), the residuals and analytic",
        "derivatives of `bench/ba_model.h` in both programs, one process per fit, at the thread count of the row.",
        "vorsel: `vorsel_solve()` with `vorsel()`'s settings (`bench/ba_vorsel.c`); the driver's model and",
        "Jacobian callbacks (OpenMP over the observations) and vorsel's linear solver use the row's threads.",
        "Ceres 2.1: Levenberg-Marquardt, SuiteSparse, ITERATIVE_SCHUR with SCHUR_JACOBI, `num_threads` the row's",
        "threads (residual and Jacobian evaluation and the linear solver). Both: at most 100 iterations; Ceres's",
        "function tolerance 1e-12, gradient 1e-10, parameter 1e-10."),
  "",
  paste("Time to best: the first time a fit is within 1e-6 (relative) of the lowest final sum of squares of all",
        "fits of the problem. Peak: maximum resident set of the process (`/usr/bin/time -v`);",
        sprintf("the vorsel processes include R with vorsel and Matrix loaded, %.0f MB on its own.", r_floor_mb),
        "Ratios are against the fastest Ceres configuration (by time to best; total time against the fastest by total time).")
)
for (p in sort(unique(runs$points))) {
  d <- runs[runs$points == p, ]
  d <- d[order(d$program != "vorsel", d$time_to_best), ]
  md <- c(md, "", sprintf("## %s points, %d cameras, %d views a point (%s observations, %s unknowns)", big(p),
                          d$cameras[1], d$views[1], big(p * d$views[1]), big(3 * p + 9 * d$cameras[1])),
          "", sprintf("Lowest final sum of squares %.10g, from %.6g at the start.", d$best_ss[1], d$ss0[1]), "",
          "| configuration | time to best | total time | iterations (accepted) | final sum of squares | stop | peak memory | time to best / fastest Ceres | total / fastest Ceres |",
          "|---|---:|---:|---:|---:|---|---:|---:|---:|",
          sprintf("| %s | %s s | %s s | %s (%s) | %.10g | %s | %s MB | %s | %s |", d$label, fmt(d$time_to_best),
                  fmt(d$time), d$iterations, d$accepted, d$ss, d$status, big(round(d$peak_mb)), fmt(d$ratio_to_best, 2),
                  fmt(d$ratio_total, 2)))
}
v <- runs[runs$program == "vorsel", ]
v <- v[order(v$points, v$solver, v$threads), ]
md <- c(md, "", "## vorsel against the fastest Ceres configuration", "",
        "One row per vorsel configuration (solver and threads), each against the fastest Ceres configuration at any thread count.",
        "",
        "| points | vorsel configuration | time to best | fastest Ceres (time to best) | ratio | vorsel peak (less R's floor) | that Ceres's peak | lowest Ceres peak |",
        "|---:|---|---:|---|---:|---:|---:|---:|")
for (i in seq_len(nrow(v))) {
  f <- fastest[fastest$points == v$points[i], ]
  lowest <- min(runs$peak_mb[runs$program == "ceres" & runs$points == v$points[i]], na.rm = TRUE)
  md <- c(md, sprintf("| %s | %s | %s s | %s, %s s | %s | %s MB (%s MB) | %s MB | %s MB |", big(v$points[i]),
                      v$configuration[i],
                      fmt(v$time_to_best[i]), f$label, fmt(f$time_to_best), fmt(v$ratio_to_best[i], 2),
                      big(round(v$peak_mb[i])), big(round(v$peak_mb[i] - r_floor_mb)), big(round(f$peak_mb)),
                      big(round(lowest))))
}
writeLines(md, file.path(results, "bundle_adjustment_schur.md"))

# Colour by solver, line type and symbol by thread count (filled for vorsel),
# so each configuration has a style of its own at any mix of thread counts.
grDevices::png(file.path(results, "bundle_adjustment_schur.png"), width = 1150, height = 650, res = 110)
styles <- unique(runs[order(runs$program != "vorsel", runs$solver, runs$threads), c("label", "program", "solver", "threads")])
solvers <- unique(styles$solver)
colours <- stats::setNames(grDevices::hcl.colors(length(solvers), "Dark 3"), solvers)
thread_counts <- sort(unique(runs$threads))
open_symbols <- c(1, 2, 0, 5, 6)
filled_symbols <- c(19, 17, 15, 18, 8)
thread_rank <- (match(styles$threads, thread_counts) - 1) %% length(open_symbols) + 1
styles$vorsel <- styles$program == "vorsel"
styles$colour <- colours[styles$solver]
styles$lty <- thread_rank
styles$lwd <- ifelse(styles$vorsel, 3, 1.5)
styles$pch <- ifelse(styles$vorsel, filled_symbols[thread_rank], open_symbols[thread_rank])
ok <- !is.na(runs$time_to_best)
graphics::par(mar = c(4.5, 4.5, 2, 17), xpd = FALSE)
graphics::plot(range(runs$points), range(runs$time_to_best[ok]), log = "xy", type = "n", xlab = "points",
               ylab = "time to the best cost (s)", main = "Synthetic bundle adjustment, time to the best cost")
for (i in seq_len(nrow(styles))) {
  d <- runs[runs$label == styles$label[i] & ok, ]
  d <- d[order(d$points), ]
  graphics::lines(d$points, d$time_to_best, type = "b", col = styles$colour[i], lwd = styles$lwd[i],
                  lty = styles$lty[i], pch = styles$pch[i])
}
graphics::par(xpd = TRUE)
graphics::legend(10^(graphics::par("usr")[2] + 0.02 * diff(graphics::par("usr")[1:2])), 10^graphics::par("usr")[4],
                 legend = styles$label, cex = 0.7, bg = "white", col = styles$colour, lty = styles$lty,
                 lwd = styles$lwd, pch = styles$pch)
invisible(grDevices::dev.off())
cat(md, sep = "\n")
