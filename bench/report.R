# Turns results/results.csv into results/table.md, results/time.png and
# results/memory.png, and puts the table into bench/README.md between the
# markers "<!-- bench-table:start -->" and "<!-- bench-table:end -->".
#   Rscript bench/report.R [RESULTS_DIR] [README]

args <- commandArgs(TRUE)
results_dir <- if (length(args) >= 1) args[1] else "bench/results"
readme <- if (length(args) >= 2) args[2] else "bench/README.md"

res <- utils::read.csv(file.path(results_dir, "results.csv"), stringsAsFactors = FALSE)
baseline_mb <- res$rss_mb[res$solver == "r_baseline"]
res <- res[res$solver != "r_baseline", ]

solver_labels <- c(vorsel_c = "vorsel (C)", ceres = "Ceres (C++)", vorsel_r = "vorsel (R)",
                   gsl_cgst = "gsl_nls_large cgst", gsl_lm = "gsl_nls_large lm",
                   nls.lm = "nls.lm", nlfb = "nlfb", nls = "nls")
problem_titles <- c(
  broyden = "Broyden tridiagonal (MGH 30)",
  rosenbrock = "extended Rosenbrock (MGH 21)",
  bvp = "discrete boundary value (MGH 28), residuals / h^2",
  poisson = "2-D nonlinear Poisson, -lap(u) + u^3 = 50, 5-point stencil")
solvers <- intersect(names(solver_labels), unique(res$solver))
problems <- intersect(names(problem_titles), unique(res$problem))
finished <- c("solved", "not solved")

fmt_cell <- function(r) {
  if (!r$outcome %in% finished) {
    if (r$outcome %in% c("timeout", "out of memory") && is.finite(r$rss_mb)) {
      return(sprintf("%s (%.0f MB)", r$outcome, r$rss_mb))
    }
    return(if (r$outcome == "error") sprintf("error: %s", r$status) else r$outcome)
  }
  cell <- sprintf("%s s, %.0f MB, SS %.1e", formatC(r$time, digits = 3, format = "g"),
                  r$rss_mb, r$ss)
  if (r$outcome == "not solved") cell <- paste0(cell, " **not solved** (", r$status, ")")
  cell
}

# Solvers whose every case has one and the same non-run outcome are listed
# below the tables instead of filling a column.
uniform_skip <- vapply(solvers, function(s) {
  o <- unique(res$outcome[res$solver == s])
  length(o) == 1 && !o %in% c(finished, "timeout", "out of memory", "error")
}, logical(1))
table_solvers <- solvers[!uniform_skip]

lines <- c(paste(
  "Each cell: solver time (wall), peak resident memory of the whole process, final sum of",
  sprintf("squares SS. Solved means SS <= 1e-10 x SS at the start; time limit %g s per case.",
          max(res$limit)),
  sprintf("An R process with vorsel and Matrix loaded and nothing run takes %.0f MB.", baseline_mb),
  sprintf("Run of %s, %d cores.",
          format(file.info(file.path(results_dir, "results.csv"))$mtime, "%Y-%m-%d %H:%M"),
          parallel::detectCores())), "")
for (p in problems) {
  sub <- res[res$problem == p, ]
  lines <- c(lines, sprintf("**%s**", problem_titles[[p]]), "",
             paste0("| m | ", paste(solver_labels[table_solvers], collapse = " | "), " |"),
             paste0("|---:|", strrep("---|", length(table_solvers))))
  for (m in sort(unique(sub$m))) {
    cells <- vapply(table_solvers, function(s) {
      r <- sub[sub$solver == s & sub$m == m, ]
      if (nrow(r)) fmt_cell(r[1, ]) else ""
    }, character(1))
    lines <- c(lines, sprintf("| %s | %s |", format(m, big.mark = ",", scientific = FALSE),
                              paste(cells, collapse = " | ")))
  }
  lines <- c(lines, "")
}
for (s in solvers[uniform_skip]) {
  lines <- c(lines, sprintf("%s: %s.", solver_labels[[s]], unique(res$outcome[res$solver == s])))
}

# Ratios from this run: vorsel against its fastest rival per case, with the
# iterations each made.
ratio_line <- function(p, m, mine, rivals) {
  r <- res[res$problem == p & res$m == m, ]
  me <- r[r$solver == mine & r$outcome == "solved", ]
  others <- r[r$solver %in% rivals & r$outcome == "solved", ]
  if (!nrow(me) || !any(r$solver %in% rivals)) return(NULL)
  m_txt <- format(m, big.mark = ",", scientific = FALSE)
  if (!nrow(others)) {
    stopped <- sub("[:(].*", "", r$outcome[r$solver %in% rivals])
    return(sprintf("| %s | %s | %s s (%g it.) | none solved (%s) | |", p, m_txt,
                   formatC(me$time, digits = 3), me$iters,
                   paste(sort(unique(trimws(stopped))), collapse = ", ")))
  }
  best <- others[which.min(others$time), ]
  sprintf("| %s | %s | %s s (%g it.) | %s %s s (%g it.) | %.2f |", p, m_txt,
          formatC(me$time, digits = 3), me$iters, solver_labels[[best$solver]],
          formatC(best$time, digits = 3), best$iters, me$time / best$time)
}
ratio_table <- function(title, mine, rivals, min_m) {
  rows <- unlist(lapply(problems, function(p) {
    ms <- sort(unique(res$m[res$problem == p & res$m >= min_m]))
    unlist(lapply(ms, function(m) ratio_line(p, m, mine, rivals)))
  }))
  c(title, "", "| problem | m | vorsel | fastest rival that solved | time ratio |",
    "|---|---:|---:|---|---:|", rows, "")
}
lines <- c(lines, "",
           ratio_table("vorsel (R) against the R packages (ratio < 1: vorsel faster)", "vorsel_r",
                       c("gsl_cgst", "gsl_lm", "nls.lm", "nlfb", "nls"), 1e4 - 1),
           ratio_table("vorsel (C) against Ceres (ratio < 1: vorsel faster)", "vorsel_c", "ceres",
                       1e5 - 200))
writeLines(lines, file.path(results_dir, "table.md"))

palette <- c(vorsel_c = "#1b9e77", ceres = "#d95f02", vorsel_r = "#7570b3", gsl_cgst = "#e7298a",
             gsl_lm = "#66a61e", nls.lm = "#e6ab02", nlfb = "#a6761d", nls = "#666666")
# One log-log panel per problem, the legend below them all. Filled points:
# solved; open: stopped unsolved; crosses on the dashed line: time limit hit.
plot_panels <- function(file, value, ylab) {
  grDevices::png(file, width = 1100, height = 900, res = 110)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(2, 2), mar = c(4, 4.5, 2.5, 1), oma = c(3.5, 0, 0, 0))
  shown <- res[res$outcome %in% finished & is.finite(res[[value]]), ]
  limit <- max(res$limit)
  for (p in problems) {
    d <- shown[shown$problem == p, ]
    stopped <- res[res$problem == p & res$outcome == "timeout", ]
    yr <- range(c(d[[value]], if (value == "time" && nrow(stopped)) limit), na.rm = TRUE)
    if (!all(is.finite(yr))) yr <- c(1e-3, 1)
    graphics::plot(NA, xlim = range(res$m[res$problem == p]), ylim = yr, log = "xy",
                   xlab = "unknowns m", ylab = ylab, main = problem_titles[[p]],
                   cex.main = 0.9)
    if (value == "time" && nrow(stopped)) graphics::abline(h = limit, lty = 2, col = "grey50")
    for (s in table_solvers) {
      ds <- d[d$solver == s, ]
      ds <- ds[order(ds$m), ]
      solved <- ds[ds$outcome == "solved", ]
      graphics::lines(solved$m, solved[[value]], col = palette[[s]], lwd = 2)
      graphics::points(ds$m, ds[[value]], col = palette[[s]], cex = 1.2,
                       pch = ifelse(ds$outcome == "solved", 19, 1))
      hit <- stopped[stopped$solver == s, ]
      if (value == "time" && nrow(hit)) {
        graphics::points(hit$m, rep(limit, nrow(hit)), col = palette[[s]], pch = 4, cex = 1.4,
                         lwd = 2)
      }
    }
  }
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  graphics::legend("bottom", legend = solver_labels[table_solvers], col = palette[table_solvers],
                   lwd = 2, pch = 19, bty = "n", ncol = 4, cex = 0.85)
}
plot_panels(file.path(results_dir, "time.png"), "time", "solver time, s")
plot_panels(file.path(results_dir, "memory.png"), "rss_mb", "peak resident memory, MB")

if (file.exists(readme)) {
  text <- readLines(readme)
  start <- grep("<!-- bench-table:start -->", text, fixed = TRUE)
  end <- grep("<!-- bench-table:end -->", text, fixed = TRUE)
  if (length(start) == 1 && length(end) == 1 && end > start) {
    writeLines(c(text[seq_len(start)], lines, text[end:length(text)]), readme)
  }
}
