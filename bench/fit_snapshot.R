# Snapshots of a table of fits, to show that a change of the solver's
# internals leaves its results alone: estimates, iterations, stopping rule,
# sums of squares, counts, messages and the standard errors of summary().
#   Rscript bench/fit_snapshot.R record OUT.rds        (with the vorsel that R_LIBS finds)
#   Rscript bench/fit_snapshot.R compare OLD.rds NEW.rds
# Record with each build (R_LIBS=<library of that build>), then compare.
# Warnings, notes and errors of a fit are part of its record; none stops
# the run. Needs NISTnls and withr; recording takes about 15 s.

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})

# Fields that must agree between two builds; elapsed times are kept for
# information only.
compared_fields <- c("coef", "se", "iterations", "reason", "converged", "ss_final", "ss_start", "counts",
                     "message", "warnings", "notes", "error", "se_error", "se_warnings")

# ---- the cases -------------------------------------------------------------

define_cases <- function() {
  suppressPackageStartupMessages({
    library(vorsel)
    library(Matrix)
  })
  if (!requireNamespace("NISTnls", quietly = TRUE)) stop("the NISTnls package is needed")
  source(file.path(bench_dir, "nist_problems.R"), local = TRUE)
  source(file.path(bench_dir, "heat_problem.R"), local = TRUE)
  source(file.path(bench_dir, "bundle_adjustment_problem.R"), local = TRUE)
  # puromycin_problem(), broyden_residual() and broyden_jacobian(): the
  # fixtures the tests fit
  source(file.path(bench_dir, "..", "tests", "testthat", "helper-vorsel.R"), local = TRUE)

  cases <- list()
  add <- function(name, fit) cases[[name]] <<- fit

  for (name in names(nist_models)) {
    P <- nist_problem(name)
    for (s in c("start1", "start2")) {
      local({
        P <- P
        start <- P[[s]]
        add(sprintf("nist %s %s", name, s), function() vorsel(start, P$fn, P$jac, obs = P$obs))
        add(sprintf("nist %s %s identity", name, s), function() {
          vorsel(start, P$fn, P$jac, obs = P$obs, control = vorsel_control(damping = "identity"))
        })
      })
    }
  }
  # Every NIST fit as bench/nist.R runs them, to their certified minima:
  # analytic Jacobian under both dampings, and by finite differences over
  # the full pattern or a discovered one under each difference rule.
  nist_variants <- list(
    "maxiter 1000" = list(jac = TRUE, damping = "scaled", differences = "central"),
    "maxiter 1000 identity" = list(jac = TRUE, damping = "identity", differences = "central"),
    "central pattern" = list(jac = FALSE, damping = "scaled", differences = "central"),
    "forward pattern" = list(jac = FALSE, damping = "scaled", differences = "forward"),
    "classic pattern identity" = list(jac = FALSE, damping = "identity", differences = "classic"),
    "discovered pattern" = list(jac = FALSE, damping = "scaled", differences = "central", discover = TRUE))
  for (name in names(nist_models)) {
    P <- nist_problem(name)
    for (s in c("start1", "start2")) {
      for (label in names(nist_variants)) {
        local({
          P <- P
          start <- P[[s]]
          v <- nist_variants[[label]]
          control <- vorsel_control(maxiter = 1000, eps3 = 0, damping = v$damping, differences = v$differences)
          full <- if (!isTRUE(v$discover)) matrix(1, length(P$obs), length(start))
          add(sprintf("nist %s %s %s", name, s, label), function() {
            if (v$jac) {
              vorsel(start, P$fn, P$jac, obs = P$obs, control = control)
            } else {
              vorsel(start, P$fn, obs = P$obs, pattern = full, control = control)
            }
          })
        })
      }
    }
  }
  lanczos1 <- nist_problem("Lanczos1")
  add("nist Lanczos1 start2 eps_gain 0", function() {
    vorsel(lanczos1$start2, lanczos1$fn, lanczos1$jac, obs = lanczos1$obs,
           control = vorsel_control(maxiter = 1000, eps3 = 0, eps_gain = 0))
  })
  add("nist Lanczos1 start2 eps1 eps2 0", function() {
    vorsel(lanczos1$start2, lanczos1$fn, lanczos1$jac, obs = lanczos1$obs,
           control = vorsel_control(maxiter = 1000, eps1 = 0, eps2 = 0, eps3 = 0, eps_gain = 0))
  })

  # The README's first fits.
  d <- subset(datasets::Puromycin, state == "treated")
  pur <- puromycin_problem()
  mm <- function(p, conc) p[["Vm"]] * conc / (p[["K"]] + conc)
  add("puromycin formula", function() {
    vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
  })
  add("puromycin functional", function() vorsel(c(Vm = 200, K = 0.1), mm, obs = d$rate, conc = d$conc))
  add("puromycin formula weights", function() {
    vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1), weights = 1 / rate)
  })
  add("puromycin formula lower K", function() {
    vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1), lower = c(K = 0.08))
  })
  add("puromycin jac", function() vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc))
  add("puromycin jac upper Vm", function() {
    vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc, upper = c(Vm = 200))
  })
  add("puromycin jac loose box", function() {
    vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc, lower = 0, upper = 1e3)
  })
  add("puromycin jac fixed K", function() {
    vorsel(c(Vm = 200, K = 0.07), pur$fn, pur$jac, obs = pur$rate, conc = pur$conc, fixed = "K")
  })
  add("puromycin jac zero weights", function() {
    w <- rep(1, length(pur$rate))
    w[c(2L, 7L)] <- 0
    vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc, weights = w)
  })
  add("puromycin jac maxiter 2", function() {
    vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc, control = vorsel_control(maxiter = 2))
  })
  add("puromycin jac trace", function() {
    vorsel(pur$start, pur$fn, pur$jac, obs = pur$rate, conc = pur$conc, control = vorsel_control(trace = TRUE))
  })
  add("puromycin jac NaN column (error)", function() {
    spoiled <- function(p, conc) {
      J <- pur$jac(p, conc)
      J[3, "K"] <- NaN
      J
    }
    vorsel(pur$start, pur$fn, spoiled, obs = pur$rate, conc = pur$conc)
  })
  for (rule in c("central", "forward", "classic")) {
    local({
      control <- vorsel_control(differences = rule)
      add(sprintf("puromycin pattern %s", rule), function() {
        vorsel(pur$start, pur$fn, obs = pur$rate, conc = pur$conc, pattern = matrix(1, 12, 2), control = control)
      })
      add(sprintf("puromycin pattern %s lower K", rule), function() {
        vorsel(pur$start, pur$fn, obs = pur$rate, conc = pur$conc, pattern = matrix(1, 12, 2),
               lower = c(K = 0.08), control = control)
      })
    })
  }
  add("puromycin discovered", function() vorsel(pur$start, pur$fn, obs = pur$rate, conc = pur$conc))
  add("puromycin discovered lower K", function() {
    vorsel(pur$start, pur$fn, obs = pur$rate, conc = pur$conc, lower = c(K = 0.08))
  })

  # Held parameters (the decay of the tests of `fixed`).
  decay3 <- local({
    set.seed(42)
    x <- seq(0, 10, length.out = 40)
    list(x = x, y = 5 * exp(-0.4 * x) + 1 + stats::rnorm(40, sd = 0.05),
         fn = function(p, x) p[["a"]] * exp(-p[["b"]] * x) + p[["c"]],
         jac = function(p, x) cbind(a = exp(-p[["b"]] * x), b = -p[["a"]] * x * exp(-p[["b"]] * x), c = 1))
  })
  add("decay fixed a c jac", function() {
    vorsel(c(a = 4.9, b = 0.3, c = 1), decay3$fn, decay3$jac, obs = decay3$y, x = decay3$x, fixed = c("a", "c"))
  })
  add("decay fixed b discovered", function() {
    vorsel(c(a = 4.9, b = 0.3, c = 1), decay3$fn, obs = decay3$y, x = decay3$x, fixed = "b")
  })
  add("decay fixed index 3 unnamed", function() {
    vorsel(c(3, 0.3, 0), function(p, x) p[1] * exp(-p[2] * x) + p[3], obs = decay3$y, x = decay3$x, fixed = 3)
  })

  # Thresholds relative to the start, data on any scale; and the absolute ones.
  decay <- function(p, t) p[["A"]] * exp(-p[["k"]] * t)
  decay_jac <- function(p, t) cbind(A = exp(-p[["k"]] * t), k = -p[["A"]] * t * exp(-p[["k"]] * t))
  t <- seq(0, 5, by = 0.25)
  for (scale in c(1e-8, 1e-6, 1, 1e6)) {
    local({
      y <- 2 * scale * exp(-0.8 * t) * (1 + 0.01 * sin(3 * t))
      start <- c(A = scale, k = 0.3)
      add(sprintf("decay scale %g jac", scale), function() vorsel(start, decay, decay_jac, obs = y, t = t))
      add(sprintf("decay scale %g discovered", scale), function() vorsel(start, decay, obs = y, t = t))
    })
  }
  add("decay absolute thresholds", function() {
    y <- 2e-8 * exp(-0.8 * t) * (1 + 0.01 * sin(3 * t))
    vorsel(c(A = 1e-8, k = 0.3), decay, decay_jac, obs = y, t = t,
           control = vorsel_control(eps1 = 1e-12, eps3 = 1e-12, relative = FALSE))
  })
  add("logistic discovered zero at start", function() {
    tt <- 1:20
    logistic <- function(p, t) p[["Asym"]] / (1 + exp((p[["xmid"]] - t) / p[["scal"]]))
    y <- logistic(c(Asym = 100, xmid = 11.3, scal = 2.5), tt) * (1 + 0.02 * cos(2 * tt))
    vorsel(c(Asym = 90, xmid = 10, scal = 3), logistic, obs = y, t = tt)
  })
  add("rosenbrock to zero", function() {
    fn <- function(p) c(10 * (p[2] - p[1]^2), 1 - p[1])
    jac <- function(p) Matrix::sparseMatrix(i = c(1, 2, 1), j = c(1, 1, 2), x = c(-20 * p[1], -1, 10))
    vorsel(c(-1.2, 1), fn, jac, control = vorsel_control(eps3 = 0))
  })
  add("tanh dense within sparse", function() {
    set.seed(21)
    n <- 120
    dense <- matrix(rnorm(n * 24), n, 24) / 5
    sparse <- as.matrix(Matrix::rsparsematrix(n, 6, 0.1))
    X <- cbind(sparse[, 1:3], dense, sparse[, 4:6])
    obs <- tanh(drop(X %*% rnorm(ncol(X)))) + rnorm(n, sd = 0.01)
    model <- function(p) tanh(drop(X %*% p))
    jacobian <- function(p) as((1 - tanh(drop(X %*% p))^2) * Matrix::Matrix(X, sparse = TRUE), "dgCMatrix")
    vorsel(numeric(ncol(X)), model, jacobian, obs = obs,
           control = vorsel_control(eps1 = 1e-12, eps2 = 1e-12, eps3 = 1e-14))
  })

  # Broyden's tridiagonal system, solved for zero.
  for (n in c(1000, 100000)) {
    local({
      n <- n
      add(sprintf("broyden %d jac", n), function() vorsel(rep(-1, n), broyden_residual, broyden_jacobian))
      add(sprintf("broyden %d jac identity", n), function() {
        vorsel(rep(-1, n), broyden_residual, broyden_jacobian, control = vorsel_control(damping = "identity"))
      })
    })
  }
  add("broyden 1000 pattern", function() {
    vorsel(rep(-1, 1000), broyden_residual, pattern = Matrix::bandSparse(1000, 1000, -1:1))
  })
  add("broyden 1000 discovered", function() vorsel(rep(-1, 1000), broyden_residual))
  add("broyden 100000 pattern", function() {
    vorsel(rep(-1, 100000), broyden_residual, pattern = Matrix::bandSparse(100000, 100000, -1:1))
  })
  broyden_box <- local({
    n <- 400
    upper <- rep(Inf, n)
    upper[c(50, 51, 200, 333)] <- -0.75
    lower <- rep(-Inf, n)
    lower[7] <- -0.3
    list(n = n, lower = lower, upper = upper, start = pmin(pmax(rep(-1, n), lower), upper))
  })
  add("broyden 400 bounds jac", function() {
    vorsel(broyden_box$start, broyden_residual, broyden_jacobian, lower = broyden_box$lower,
           upper = broyden_box$upper)
  })
  add("broyden 400 bounds pattern", function() {
    vorsel(broyden_box$start, broyden_residual, pattern = Matrix::bandSparse(400, 400, -1:1),
           lower = broyden_box$lower, upper = broyden_box$upper)
  })

  # The heat source of the README on a 30 x 30 grid, with the README's control.
  heat <- heat_source_problem(k = 30, n_obs = 200)
  add("heat k30 identity tau 1e-9", function() {
    vorsel(heat$start, heat$model, heat$jacobian, obs = heat$obs,
           control = vorsel_control(damping = "identity", tau = 1e-9))
  })
  add("heat k30 default", function() vorsel(heat$start, heat$model, heat$jacobian, obs = heat$obs))

  # A small bundle adjustment: 5 cameras, 40 points, 3 views a point.
  bundle <- make_bundle_problem(5, 40, views = 3)
  for (damping in c("scaled", "identity")) {
    local({
      control <- vorsel_control(damping = damping)
      add(sprintf("bundle 5x40 %s", damping), function() {
        vorsel(bundle$start, bundle_model(bundle), bundle_jacobian(bundle), obs = bundle$obs, control = control)
      })
    })
  }
  cases
}

# ---- recording -------------------------------------------------------------

# The value of expr with its warnings and messages kept aside, or its error.
capture <- function(expr) {
  warnings <- character()
  notes <- character()
  printed <- NULL
  value <- tryCatch(withCallingHandlers({
    printed <- utils::capture.output(result <- expr)
    result
  },
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      notes <<- c(notes, conditionMessage(m))
      invokeRestart("muffleMessage")
    }), error = function(e) e)
  error <- if (inherits(value, "error")) conditionMessage(value) else NA_character_
  list(value = if (is.na(error)) value, warnings = warnings, notes = c(notes, printed), error = error)
}

# Elapsed times in trace output differ from run to run.
without_times <- function(notes) gsub("\\([0-9.e+-]+ s\\)", "(... s)", notes)

record_case <- function(name, run) {
  started <- proc.time()[["elapsed"]]
  out <- capture(run())
  fit <- out$value
  rec <- list(name = name, warnings = out$warnings, notes = without_times(out$notes), error = out$error)
  if (!is.null(fit)) {
    rec <- c(rec, list(coef = fit$par, iterations = fit$iterations, reason = fit$reason,
                       converged = fit$converged, ss_final = fit$ss_final, ss_start = fit$ss_start,
                       counts = fit$counts, message = fit$message))
    s <- capture(coef(summary(fit))[, 2])
    rec$se <- s$value
    rec$se_error <- s$error
    rec$se_warnings <- s$warnings
  }
  rec$elapsed <- proc.time()[["elapsed"]] - started
  rec
}

record <- function(file) {
  cases <- define_cases()
  started <- proc.time()[["elapsed"]]
  records <- list()
  for (name in names(cases)) {
    records[[name]] <- record_case(name, cases[[name]])
    r <- records[[name]]
    cat(sprintf("%-44s %6.2f s  %s\n", name, r$elapsed,
                if (!is.na(r$error)) paste("error:", r$error)
                else sprintf("%d iterations, reason %d, ss %.10g", r$iterations, r$reason, r$ss_final)))
  }
  snapshot <- list(records = records, vorsel = as.character(utils::packageVersion("vorsel")),
                   library = dirname(find.package("vorsel")), R = R.version.string,
                   matrix = as.character(utils::packageVersion("Matrix")), time = Sys.time())
  saveRDS(snapshot, file)
  cat(sprintf("%d cases in %.1f s, saved to %s (vorsel %s from %s)\n", length(records),
              proc.time()[["elapsed"]] - started, file, snapshot$vorsel, snapshot$library))
}

# ---- comparing -------------------------------------------------------------

# Largest elementwise |a - b| / max(|a|, |b|); 0 where both are equal (NA
# and NaN included), Inf where the lengths or names differ or one is missing.
max_relative <- function(a, b) {
  if (is.null(a) && is.null(b)) return(0)
  if (is.null(a) || is.null(b) || length(a) != length(b) || !identical(names(a), names(b))) return(Inf)
  a <- as.double(a)
  b <- as.double(b)
  same <- (is.na(a) & is.na(b) & is.nan(a) == is.nan(b)) | (!is.na(a) & !is.na(b) & a == b)
  if (all(same)) return(0)
  if (any(!same & (is.na(a) | is.na(b)))) return(Inf)
  max((abs(a - b) / pmax(abs(a), abs(b)))[!same])
}

brief <- function(x) if (is.null(x)) "-" else paste(format(x), collapse = ",")

compare <- function(old_file, new_file) {
  old <- readRDS(old_file)
  new <- readRDS(new_file)
  cat(sprintf("old: %s (vorsel %s from %s, %s)\nnew: %s (vorsel %s from %s, %s)\n\n", old_file, old$vorsel,
              old$library, format(old$time), new_file, new$vorsel, new$library, format(new$time)))
  names_all <- union(names(old$records), names(new$records))
  verdicts <- character()
  rows <- lapply(names_all, function(name) {
    a <- old$records[[name]]
    b <- new$records[[name]]
    if (is.null(a) || is.null(b)) {
      verdicts[[name]] <<- "differing"
      return(data.frame(case = name, coef = "-", se = "-", ss = "-", iterations = "-", reason = "-",
                        verdict = if (is.null(a)) "only new" else "only old", unequal = ""))
    }
    coef_rel <- max_relative(a$coef, b$coef)
    se_rel <- max_relative(a$se, b$se)
    ss_rel <- max(max_relative(a$ss_final, b$ss_final), max_relative(a$ss_start, b$ss_start))
    # counts and texts must agree exactly even for a case within tolerance
    exact <- c("iterations", "reason", "converged", "counts", "message", "warnings", "notes", "error",
               "se_error", "se_warnings")
    unequal <- exact[!mapply(identical, a[exact], b[exact])]
    discrete_same <- length(unequal) == 0
    worst <- max(coef_rel, se_rel, ss_rel)
    verdict <- if (identical(a[compared_fields], b[compared_fields])) {
      "identical"
    } else if (discrete_same && worst <= 1e-10) {
      "within 1e-10"
    } else if (discrete_same && worst <= 1e-6) {
      "within 1e-6"
    } else {
      "differing"
    }
    verdicts[[name]] <<- verdict
    data.frame(case = name, coef = sprintf("%.2g", coef_rel), se = sprintf("%.2g", se_rel),
               ss = sprintf("%.2g", ss_rel),
               iterations = paste0(brief(a$iterations), "/", brief(b$iterations)),
               reason = paste0(brief(a$reason), "/", brief(b$reason)), verdict = verdict,
               unequal = paste(unequal, collapse = ","))
  })
  result <- do.call(rbind, rows)
  names(result)[2:4] <- c("coef max rel", "SE max rel", "SS max rel")
  cat(sprintf("%-48s %-12s %-12s %-12s %-10s %-7s %-12s %s", c("case", result$case),
              c("coef max rel", result[[2]]), c("SE max rel", result[[3]]), c("SS max rel", result[[4]]),
              c("iterations", result$iterations), c("reason", result$reason), c("verdict", result$verdict),
              c("unequal", result$unequal)),
      sep = "\n")
  counts <- table(factor(verdicts, levels = c("identical", "within 1e-10", "within 1e-6", "differing")))
  cat(sprintf("\n%d cases: %d identical, %d within 1e-10, %d within 1e-6, %d differing\n", length(verdicts),
              counts[["identical"]], counts[["within 1e-10"]], counts[["within 1e-6"]], counts[["differing"]]))
  invisible(result)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2 && args[1] == "record") {
  record(args[2])
} else if (length(args) == 3 && args[1] == "compare") {
  compare(args[2], args[3])
} else {
  stop("usage: Rscript bench/fit_snapshot.R record OUT.rds | compare OLD.rds NEW.rds", call. = FALSE)
}
