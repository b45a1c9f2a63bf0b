# Runs every benchmark case in its own process under a time limit and
# /usr/bin/time -v, and collects one row per case in results/results.csv.
# Cases run one after another, never side by side.
# Called by run.sh, which sets BENCH_LIB (private library with vorsel),
# BENCH_SHIM (compiled vorsel shim), BENCH_CERES (Ceres program) and
# BENCH_RESULTS (output directory). BENCH_PROBLEMS, BENCH_SIZES and
# BENCH_SOLVERS (comma-separated) narrow the run; BENCH_TIME_LIMIT sets the
# limit on the solver time (seconds, default 60) and BENCH_MEMORY_GB the
# memory cap of a case (default 16).

env_list <- function(name, default) {
  v <- Sys.getenv(name)
  if (nzchar(v)) strsplit(v, ",")[[1]] else default
}

problems <- env_list("BENCH_PROBLEMS", c("broyden", "rosenbrock", "bvp", "poisson"))
sizes <- as.numeric(env_list("BENCH_SIZES", c("1e3", "1e4", "1e5", "1e6")))
solvers <- env_list("BENCH_SOLVERS", c("vorsel_c", "ceres", "vorsel_r", "gsl_cgst",
                                       "gsl_lm", "nls.lm", "nlfb", "nls"))
results_dir <- Sys.getenv("BENCH_RESULTS", "bench/results")
bench <- normalizePath(Sys.getenv("BENCH_DIR", "bench"))

time_limit <- as.numeric(Sys.getenv("BENCH_TIME_LIMIT", "60"))  # seconds of solver time
start_allowance <- 20  # process start, package loading and problem set-up
# bytes; also the address-space cap of every case (BENCH_MEMORY_GB changes it)
memory_budget <- as.numeric(Sys.getenv("BENCH_MEMORY_GB", "16")) * 1e9

dense_solvers <- c("nls.lm", "nlfb", "nls", "gsl_lm", "gsl_cgst")

# Bytes a dense method holds before its first step: the n x m Jacobian, or
# gsl's m x m matrices (both of its methods keep them, also with a sparse
# Jacobian).
dense_bytes <- function(solver, m) if (solver %in% dense_solvers) 8 * m * m else 0

# Why a case is not run, or NA. `done` holds the rows run so far. A case
# that timed out or ran out of memory stops the larger sizes of its problem;
# for a dense method (whose cost per iteration does not depend on the
# problem) a stop on the first problem, which needs the fewest iterations,
# stops the same and larger sizes of the other problems.
skip_reason <- function(solver, problem, m, done) {
  if (solver == "nls") return("not applicable: n = m, nls's offset test divides by n - m")
  need <- dense_bytes(solver, m)
  if (need > memory_budget) {
    what <- if (solver %in% c("gsl_lm", "gsl_cgst")) "m x m matrices" else "n x m Jacobian"
    return(sprintf("skipped: dense %s need %.0f GB", what, need / 1e9))
  }
  stops <- done$solver == solver & done$outcome %in% c("timeout", "out of memory")
  same <- stops & done$problem == problem
  if (any(same)) return(sprintf("skipped: %s at m = %d", done$outcome[same][1], done$m[same][1]))
  first <- stops & done$problem == problems[1] & done$m <= m & solver %in% dense_solvers
  if (problem != problems[1] && any(first)) {
    return(sprintf("skipped: %s at m = %d on %s", done$outcome[first][1], done$m[first][1],
                   problems[1]))
  }
  NA_character_
}

case_command <- function(solver, problem, size) {
  if (solver == "ceres") {
    c(Sys.getenv("BENCH_CERES"), problem, format(size, scientific = FALSE))
  } else {
    c(file.path(R.home("bin"), "Rscript"), file.path(bench, "case.R"), solver, problem,
      format(size, scientific = FALSE))
  }
}

parse_result <- function(lines) {
  line <- grep("^RESULT ", lines, value = TRUE)
  if (!length(line)) return(NULL)
  kv <- strsplit(strsplit(trimws(sub("^RESULT ", "", line[1])), " ")[[1]], "=")
  stats::setNames(lapply(kv, `[`, 2), vapply(kv, `[`, "", 1))
}

peak_rss_mb <- function(time_file) {
  v <- grep("Maximum resident set size", readLines(time_file), value = TRUE)
  if (length(v)) as.numeric(sub(".*: *", "", v)) / 1024 else NA_real_
}

# Unknowns of a problem of the given size (as bench/problems.h rounds it).
problem_size <- function(problem, size) {
  switch(problem, poisson = round(sqrt(size))^2, rosenbrock = size - size %% 2, size)
}

# A case that finishes in under `repeat_below` seconds runs `repeats` times
# in all; it reports the median time and the largest peak memory.
repeats <- 3
repeat_below <- 10

run_case <- function(solver, problem, size) {
  row <- run_once(solver, problem, size, 1)
  if (row$outcome %in% c("solved", "not solved") && row$time < repeat_below) {
    again <- lapply(seq_len(repeats - 1) + 1, function(k) run_once(solver, problem, size, k))
    row$time <- stats::median(c(row$time, vapply(again, `[[`, 0, "time")), na.rm = TRUE)
    row$rss_mb <- max(c(row$rss_mb, vapply(again, `[[`, 0, "rss_mb")), na.rm = TRUE)
  }
  row
}

run_once <- function(solver, problem, size, k) {
  stem <- file.path(results_dir, sprintf("%s-%s-%g-%d", solver, problem, size, k))
  out_file <- paste0(stem, ".log")
  time_file <- paste0(stem, ".time.log")
  cmd <- case_command(solver, problem, size)
  # time outside timeout, so that the peak it reports covers a stopped case
  # too; timeout sends TERM (KILL 5 s later) and waits for the case.
  wrapped <- sprintf("ulimit -v %d; exec /usr/bin/time -v -o %s timeout -k 5 %d %s",
                     as.integer(memory_budget / 1024), shQuote(time_file),
                     time_limit + start_allowance, paste(shQuote(cmd), collapse = " "))
  t0 <- proc.time()[["elapsed"]]
  status <- suppressWarnings(system2("bash", c("-c", shQuote(wrapped)),
                                     stdout = out_file, stderr = out_file))
  wall <- proc.time()[["elapsed"]] - t0
  lines <- readLines(out_file, warn = FALSE)
  res <- parse_result(lines)
  row <- empty_row(solver, problem, size, NA_character_)
  if (file.exists(time_file)) row$rss_mb <- peak_rss_mb(time_file)
  if (!is.null(res)) {
    for (f in c("time", "ss0", "ss", "iters", "nfev", "njev")) {
      row[[f]] <- suppressWarnings(as.numeric(res[[f]]))
    }
    row$status <- res$status
    solved <- is.finite(row$ss) && row$ss <= 1e-10 * row$ss0
    row$outcome <- if (row$time > time_limit) "timeout"
                   else if (solved) "solved" else "not solved"
  } else if (any(grepl("cannot allocate|bad_alloc|std::length_error", lines))) {
    row$outcome <- "out of memory"
  } else if (wall >= time_limit + start_allowance - 1) {
    row$outcome <- "timeout"
  } else {
    row$outcome <- "error"
    msg <- grep("^Error|error", lines, value = TRUE)
    row$status <- if (length(msg)) substr(msg[1], 1, 120) else sprintf("exit %d", status)
  }
  row
}

empty_row <- function(solver, problem, size, outcome) {
  data.frame(solver = solver, problem = problem, size = size, m = problem_size(problem, size),
             time = NA_real_, ss0 = NA_real_, ss = NA_real_, iters = NA_real_,
             nfev = NA_real_, njev = NA_real_, rss_mb = NA_real_, outcome = outcome,
             status = NA_character_, limit = time_limit)
}

dir.create(results_dir, showWarnings = FALSE, recursive = TRUE)
unlink(file.path(results_dir, "*.log"))
results <- empty_row("", "", 1, "")[0, ]

# Memory of an R process with vorsel (and so Matrix) loaded, before any fit:
# the floor under every R case.
baseline_file <- file.path(results_dir, "baseline.time.log")
system2("/usr/bin/time", c("-v", "-o", shQuote(baseline_file),
                           file.path(R.home("bin"), "Rscript"), "-e",
                           shQuote("invisible(loadNamespace('vorsel'))")))
baseline <- empty_row("r_baseline", "none", 0, "baseline")
baseline$rss_mb <- peak_rss_mb(baseline_file)
results <- rbind(results, baseline)
for (problem in problems) {
  for (solver in solvers) {
    for (size in sizes) {
      why <- skip_reason(solver, problem, problem_size(problem, size), results)
      row <- if (is.na(why)) run_case(solver, problem, size)
             else empty_row(solver, problem, size, why)
      results <- rbind(results, row)
      message(sprintf("%-9s %-10s %8d  %-24s %s", solver, problem, as.integer(row$m),
                      row$outcome,
                      if (is.na(row$time)) "" else sprintf("%.3f s, %.0f MB, SS %.3g",
                                                            row$time, row$rss_mb, row$ss)))
    }
  }
}
utils::write.csv(results, file.path(results_dir, "results.csv"), row.names = FALSE)
