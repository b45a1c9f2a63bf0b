#' Fit a sparse nonlinear least-squares problem
#'
#' Finds the parameters `p` that minimise the sum of squares
#' \eqn{\sum_i w_i (obs_i - fn(p)_i)^2} (\eqn{w_i = 1} without weights),
#' within bounds if given, by the Levenberg-Marquardt method, exploiting the
#' sparsity of the Jacobian \eqn{J = d\,fn / dp}: every iteration forms
#' \eqn{J^T J} and \eqn{J^T e} from a pattern worked out once, damps the
#' diagonal and solves by sparse Cholesky factorization. Problems with
#' hundreds of thousands of parameters fit in seconds when each model value
#' depends on few parameters; small problems fit as with [nls()].
#'
#' There are two interfaces:
#' * A formula, as in [nls()]: `vorsel(y ~ model, data, start)`. The
#'   response on the left, a model on the right in the variables of `data`
#'   (a data frame, list or environment; variables not there come from the
#'   formula's environment), the parameters named by `start` (a named
#'   numeric vector, or a list that may hold vector parameters: with
#'   `start = list(b = c(1, 1))` the model uses `b[1]` and `b[2]`, the
#'   estimates are named `b1` and `b2`). A one-sided formula `~ model`
#'   fits the model to zero. The Jacobian comes from [deriv()] when it can
#'   differentiate the right-hand side, otherwise from finite differences.
#' * A model function, the way for large problems:
#'   `vorsel(par, fn, jac, obs, ...)`. `fn(par, ...)` returns the model
#'   values for the whole parameter vector, and `jac`, if given, a sparse
#'   Jacobian.
#'
#' `pattern`, `fixed`, `weights`, `lower`, `upper` and `control` work the
#' same in both; `fixed`, `lower` and `upper` name parameters as the
#' estimates are named. The details have topics of their own:
#' [vorsel-jacobian] (an analytic Jacobian, a known pattern, or a
#' discovered one), [vorsel-bounds] (bounds and weights) and
#' [vorsel-convergence] (damping, stopping rules, and what `converged`
#' means).
#'
#' @param par Numeric vector of starting values, one per parameter, best
#'   named. Names are kept everywhere: `fn` and `jac` receive the names, the
#'   estimates carry them. Or a formula (see Details).
#' @param fn Model function: `fn(par, ...)` returns the `n` model values as a
#'   numeric vector, for the full parameter vector (held parameters
#'   included). With a formula: `data`, when not given by name.
#' @param jac `NULL`, or the Jacobian function: `jac(par, ...)` returns the
#'   `n` x `length(par)` Jacobian of `fn` at `par`, best as a `dgCMatrix`
#'   (see [vorsel-jacobian]). With a formula: `start`, when not given by
#'   name.
#' @param obs `NULL` to fit the model values to zero (solving the system
#'   `fn(par) = 0` in the least-squares sense), or a numeric vector of the
#'   `n` finite measurements.
#' @param ... Further arguments passed to `fn` and `jac`. With a formula:
#'   `data` and `start`.
#' @param pattern `NULL`, or the sparsity pattern of the Jacobian for finite
#'   differences (only without `jac`; see [vorsel-jacobian]).
#' @param fixed `NULL`, or the parameters held at their starting values:
#'   names, indices, or a logical vector with one entry per parameter. Any
#'   subset may be held except all.
#' @param weights `NULL`, or `n` finite weights \eqn{\ge 0}, not all 0 (see
#'   [vorsel-bounds]). With a formula it is evaluated in `data` first, as in
#'   [nls()].
#' @param lower,upper Bounds on the parameters (see [vorsel-bounds]): one
#'   number for all, one per parameter, or a vector named by parameter (the
#'   others unbounded). `-Inf` and `Inf` leave a side free. The starting
#'   values must lie within them.
#' @param control Options from [vorsel_control()], or a list of its
#'   arguments.
#' @return A list of class `"vorsel"`, best read through its methods
#'   ([vorsel-methods], [summary.vorsel()], [predict.vorsel()]). Its
#'   elements:
#' * `par`: the fitted parameters, held ones included, named as `par`;
#' * `fitted.values`, `residuals`: model values and `obs` minus them;
#' * `ss_start`, `ss_final`: sum of squares at the start and at the end
#'   (weighted with weights);
#' * `gradient`: largest \eqn{|J^T e|} over the free parameters at the end;
#' * `iterations`, `counts`: iterations made, and the numbers of model
#'   evaluations (`fn`), Jacobian evaluations (`jac`) and linear solves
#'   (`solve`);
#' * `reason`, `message`, `converged`: the stopping rule as a code and in
#'   words, and whether the estimates are a solution (see
#'   [vorsel-convergence]); a fit that did not converge ends with a warning;
#' * `info`: the solver's raw information vector, named;
#' * `fixed`: logical, `TRUE` for held parameters;
#' * `jacobian`: the Jacobian at the fitted parameters over the free
#'   parameters (a `dgCMatrix`), which the standard errors use;
#' * `factor`: the solver's last Cholesky factorization (an external
#'   pointer), which `confint()` of a few parameters starts from; set it to
#'   `NULL` to release its memory;
#' * `df.residual`, `nobs`, `control`, `call`, `weights`;
#' * `lower`, `upper`, `at_bound`: with bounds (see [vorsel-bounds]);
#' * `model_function`, `jacobian_function`, `model_args`, `pattern`: what
#'   [predict.vorsel()] and profile intervals refit with; and for a formula
#'   fit `formula`, `data` and `derivatives` (`"symbolic"` or
#'   `"finite differences"`).
#'
#' Errors raised by `fn` or `jac` stop the fit with their own message, and
#' so does a Jacobian with `NaN` or infinite values (naming the parameters
#' of those columns).
#' @seealso [vorsel_control()] for the options, [check_jacobian()] to test
#'   `jac` before a fit, [confint.vorsel()], [vorsel-likelihood],
#'   [plot.vorsel()], [vorsel-tidiers]; `vignette("vorsel")` to get
#'   started and `vignette("large-sparse", package = "vorsel")` for large
#'   problems.
#' @examples
#' # Michaelis-Menten kinetics of the treated cells of Puromycin
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' summary(fit)
#' predict(fit, data.frame(conc = c(0.05, 0.5)))
#'
#' # The same with a model function and its Jacobian; weights; a bound on K
#' mm <- function(p, conc) p[["Vm"]] * conc / (p[["K"]] + conc)
#' mm_jac <- function(p, conc) {
#'   cbind(Vm = conc / (p[["K"]] + conc), K = -p[["Vm"]] * conc / (p[["K"]] + conc)^2)
#' }
#' vorsel(c(Vm = 200, K = 0.1), mm, mm_jac, obs = d$rate, conc = d$conc, weights = 1 / d$rate)
#' coef(vorsel(c(Vm = 200, K = 0.1), mm, obs = d$rate, conc = d$conc, lower = c(K = 0.08)))
#'
#' # A sparse system: the Broyden tridiagonal function, solved for zero
#' broyden <- function(x) {
#'   n <- length(x)
#'   (3 - 2 * x) * x - c(0, x[-n]) - 2 * c(x[-1], 0) + 1
#' }
#' n <- 1000
#' band <- Matrix::bandSparse(n, n, -1:1)
#' fit <- vorsel(rep(-1, n), broyden, pattern = band)
#' fit$message
#' @importFrom methods as is new
#' @importClassesFrom Matrix dgCMatrix sparseMatrix denseMatrix nMatrix
#' @export
vorsel <- function(par, fn, jac = NULL, obs = NULL, ..., pattern = NULL, fixed = NULL,
                   weights = NULL, lower = -Inf, upper = Inf, control = vorsel_control()) {
  call <- match.call()
  if (inherits(par, "formula")) {
    return(vorsel_formula(call, par, if (missing(fn)) NULL else fn, if (missing(jac)) NULL else jac,
                          obs, list(...), pattern, fixed, substitute(weights), parent.frame(), lower, upper,
                          control))
  }
  par <- check_par(par)
  if (!is.function(fn)) stop("`fn` must be a function", call. = FALSE)
  if (!is.null(jac) && !is.function(jac)) stop("`jac` must be a function or NULL", call. = FALSE)
  if (!is.null(obs) && (!is.numeric(obs) || !all(is.finite(obs)))) {
    stop("`obs` must be NULL or a numeric vector of finite values", call. = FALSE)
  }
  if (!is.null(pattern)) {
    if (!is.null(jac)) stop("`pattern` is for finite differences: give `jac` or `pattern`, not both", call. = FALSE)
    pattern <- pattern_matrix(pattern)
  }
  free <- free_parameters(fixed, par)
  control <- as_vorsel_control(control)
  box <- parameter_box(lower, upper, par, free)

  model <- bind_arguments(fn, ...)
  f0 <- check_model_values(model(par), NULL)
  n <- length(f0)
  obs <- if (is.null(obs)) numeric(n) else check_obs_length(as.double(obs), n)
  weights <- check_weights(weights, n)
  if (n < sum(free)) {
    stop(sprintf("`fn(par, ...)` returned %d %s, fewer than the %d free parameters", n,
                 ngettext(n, "value", "values"), sum(free)), call. = FALSE)
  }
  if (!all(is.finite(f0))) {
    stop("`fn(par, ...)` is not finite at the starting values (value ", which(!is.finite(f0))[1], ")",
         call. = FALSE)
  }

  jacobian <- if (!is.null(jac)) bind_arguments(jac, ...)
  data_obs <- obs
  if (!is.null(weights)) {
    scaled <- weighted_problem(model, jacobian, obs, f0, weights)
    model <- scaled$model
    jacobian <- scaled$jacobian
    obs <- scaled$obs
    f0 <- scaled$f0
  }
  problem <- fit_problem(model, par, free, obs, f0, control)
  problem$box <- box
  solution <- if (!is.null(jac)) {
    fit_analytic(problem, jacobian)
  } else if (!is.null(pattern)) {
    fit_over_pattern(problem, pattern)
  } else {
    fit_discovered(problem)
  }
  fit <- fit_result(problem, solution, call)
  fit <- with_model(fit, fn, jac, list(...), pattern)
  fit <- with_box(fit, box)
  if (is.null(weights)) fit else unweighted_fit(fit, weights, data_obs)
}

# par as an unclassed double vector with its names, or an error.
check_par <- function(par) {
  if (!is.numeric(par) || length(par) == 0L || !all(is.finite(par))) {
    stop("`par` must be a non-empty numeric vector of finite values", call. = FALSE)
  }
  stats::setNames(as.double(par), names(par))
}

check_obs_length <- function(obs, n) {
  if (length(obs) != n) {
    stop(sprintf("`obs` has %d values, but `fn(par, ...)` returned %d", length(obs), n), call. = FALSE)
  }
  obs
}

# The model values as a double vector of length n (any length when n is
# NULL), or an error that says what fn returned instead.
check_model_values <- function(f, n) {
  if (!is.numeric(f) || (!is.null(n) && length(f) != n) || length(f) == 0L) {
    got <- if (is.numeric(f)) sprintf("%d %s", length(f), ngettext(length(f), "value", "values")) else
      sprintf("an object of class %s", class(f)[1])
    want <- if (is.null(n)) "a non-empty numeric vector" else sprintf("%d numeric values", n)
    stop(sprintf("`fn(par, ...)` must return %s, but returned %s", want, got), call. = FALSE)
  }
  if (!is.double(f)) storage.mode(f) <- "double"
  f
}

# f with the fit's further arguments bound: g(p) is f(p, ...).
bind_arguments <- function(f, ...) {
  force(f)
  function(p) f(p, ...)
}

# Logical vector, TRUE for the parameters the fit moves.
free_parameters <- function(fixed, par) {
  m <- length(par)
  held <- logical(m)
  if (is.null(fixed)) return(!held)
  if (is.character(fixed)) {
    if (is.null(names(par))) stop("`fixed` names parameters, but `par` has no names", call. = FALSE)
    unknown <- setdiff(fixed, names(par))
    if (length(unknown) > 0L) {
      stop("`fixed` names parameters that `par` does not have: ", paste(unknown, collapse = ", "), call. = FALSE)
    }
    held[names(par) %in% fixed] <- TRUE
  } else if (is.logical(fixed)) {
    if (length(fixed) != m || anyNA(fixed)) {
      stop(sprintf("`fixed` as a logical vector must have %d entries (one per parameter) and no NA", m),
           call. = FALSE)
    }
    held <- fixed
  } else if (is.numeric(fixed)) {
    if (anyNA(fixed) || any(fixed != round(fixed)) || any(fixed < 1 | fixed > m)) {
      stop(sprintf("`fixed` as indices must hold whole numbers from 1 to %d", m), call. = FALSE)
    }
    held[fixed] <- TRUE
  } else {
    stop("`fixed` must be parameter names, indices or a logical vector", call. = FALSE)
  }
  if (all(held)) stop("`fixed` holds every parameter: nothing is left to fit", call. = FALSE)
  stats::setNames(!held, names(par))
}

# What the steps of one fit share: the user's model bound to its
# arguments, the map from the free parameters to all of them, the data, and
# an environment for what the solver's callbacks observe.
fit_problem <- function(model, par, free, obs, f0, control) {
  state <- new.env(parent = emptyenv())
  state$q0 <- par[free]
  state$f0 <- f0
  state$evaluations <- 0L
  state$extra_evaluations <- 0L
  state$best_ss <- Inf
  state$started <- proc.time()[["elapsed"]]
  problem <- list(model = model, par = par, free = free, obs = obs, n = length(f0), control = control,
                  state = state)
  problem$expand <- if (all(free)) identity else function(q) {
    p <- par
    p[free] <- q
    p
  }
  if (control$trace) {
    cat(sprintf("vorsel: %d free parameters, %d observations, sum of squares %.8g at the start\n",
                sum(free), length(f0), sum((obs - f0)^2)))
  }
  problem
}

# The model for the solver: values at the free parameters q. Its first call
# (at the start) reuses the values already computed; every call is shown
# to observe_evaluation().
solver_model <- function(problem) {
  state <- problem$state
  function(q) {
    state$evaluations <- state$evaluations + 1L
    f <- if (state$evaluations == 1L && identical(q, state$q0)) {
      state$f0
    } else {
      check_model_values(problem$model(problem$expand(q)), problem$n)
    }
    observe_evaluation(problem, q, f)
    f
  }
}

# Keeps the point with the lowest sum of squares seen (the fitted values
# are then known at the end) and prints progress under trace.
observe_evaluation <- function(problem, q, f) {
  state <- problem$state
  ss <- sum((problem$obs - f)^2)
  if (is.finite(ss) && ss < state$best_ss) {
    state$best_ss <- ss
    state$best_q <- q
    state$best_f <- f
    if (problem$control$trace && state$evaluations > 1L) {
      cat(sprintf("  sum of squares %.8g after %d model evaluations (%.1f s)\n", ss, state$evaluations,
                  proc.time()[["elapsed"]] - state$started))
      utils::flush.console()
    }
  }
}

# Runs a fit: solve(itmax, settings) makes the .Call; J0 is the Jacobian
# over the free parameters at the start, which scales the relative
# thresholds. The solver's empty-column failure (a condition of class
# vorsel_empty_column, value the zero-based column) is reported by
# parameter name; any other error (the user's own included) passes
# unchanged. The solver's notes become R conditions.
run_solver <- function(problem, solve, J0) {
  control <- problem$control
  settings <- solver_settings(control)
  if (control$relative) {
    scales <- start_scales(problem, J0)
    settings$eps1 <- settings$eps1 * scales[1]
    settings$eps3 <- settings$eps3 * scales[2]
  }
  raw <- tryCatch(
    solve(control$maxiter, c(settings, free_bounds(problem))),
    vorsel_empty_column = function(e) {
      stop_empty_columns(problem, e$value + 1L, "the discovered pattern")
    })
  if (is.na(raw[[3]][7])) stop("the solver refused the problem (see the message printed above)", call. = FALSE)
  report_notes(problem, raw[[4]])
  raw
}

# The settings list of the solver's .Call: vorsel_control()'s choices as
# the codes of the C interface (vorsel.h).
solver_settings <- function(control) {
  classic <- control$differences == "classic"
  forward <- control$differences == "forward" || (classic && control$delta > 0)
  list(tau = control$tau, eps1 = control$eps1, eps2 = control$eps2, eps3 = control$eps3,
       eps_gain = control$eps_gain,
       damping = if (control$damping == "scaled") solver_code$damping_scaled else solver_code$damping_identity,
       fd_rule = if (forward) solver_code$fd_forward else solver_code$fd_central,
       fd_step = if (classic) solver_code$fd_step_floor else solver_code$fd_step_relative,
       fd_delta = abs(control$delta), reject_nonfinite = 1L, keep_factor = 1L)
}

# Notes of the solver (bits of vorsel.h): how the Jacobian was obtained is
# news only under trace.
report_notes <- function(problem, notes) {
  if (!problem$control$trace) return(invisible())
  if (bitwAnd(notes, solver_code$note_finite_differences) != 0L) {
    message(sprintf("vorsel: the Jacobian comes from %s finite differences (give `jac` for speed and accuracy)",
                    finite_difference_kind(problem$control)))
  }
}

finite_difference_kind <- function(control) {
  if (control$differences != "classic") return(control$differences)
  if (control$delta > 0) "forward" else "central"
}

# The largest |J^T e| and the sum of squares at the start, which the
# relative thresholds multiply. A gradient that overflows gives no scale:
# the solver then stops on its non-finite J^T e.
start_scales <- function(problem, J0) {
  e0 <- problem$obs - problem$state$f0
  gradient <- max(abs(as.vector(Matrix::crossprod(J0, e0))))
  c(if (is.finite(gradient)) gradient else 0, sum(e0^2))
}

# Stops the fit when the Jacobian J over the free parameters holds NaN or
# infinite values, naming their parameters; given the errors e, a finite J
# whose J^T e overflows names the columns of the overflow.
check_finite_jacobian <- function(problem, J, what, e = NULL) {
  bad <- !is.finite(J@x)
  columns <- if (any(bad)) {
    unique(findInterval(which(bad) - 1L, J@p))
  } else if (!is.null(e)) {
    which(!is.finite(as.vector(Matrix::crossprod(J, e))))
  }
  if (length(columns) == 0L) return(invisible(J))
  labels <- free_labels(problem)[columns]
  shown <- utils::head(labels, 10L)
  stop(sprintf("%s has non-finite values (NaN or Inf) in the %s of %s %s%s: no fit can follow it",
               what, ngettext(length(labels), "column", "columns"),
               ngettext(length(labels), "parameter", "parameters"), paste(shown, collapse = ", "),
               if (length(labels) > length(shown)) sprintf(" and %d more", length(labels) - length(shown)) else ""),
       call. = FALSE)
}

stop_empty_columns <- function(problem, columns, where) {
  labels <- free_labels(problem)[columns]
  stop(sprintf("%s %s %s no model value in %s: hold %s with `fixed`, or check `fn`",
               ngettext(length(labels), "parameter", "parameters"), paste(labels, collapse = ", "),
               ngettext(length(labels), "changes", "change"), where,
               ngettext(length(labels), "it", "them")), call. = FALSE)
}

# Names of the free parameters, or their indices in par.
free_labels <- function(problem) {
  index <- which(problem$free)
  if (is.null(names(problem$par))) as.character(index) else names(problem$par)[index]
}

fit_analytic <- function(problem, jacobian) {
  state <- problem$state
  J0 <- jacobian(problem$par)
  shape <- jacobian_shape(jacobian_matrix(J0), problem, "`jac(par, ...)`")
  note_jacobian_class(J0, problem)
  state$Jq <- state$q0
  state$J <- conform_jacobian(J0, shape)
  check_finite_jacobian(problem, state$J, "`jac(par, ...)` at the start")
  solver_jacobian <- function(q) {
    if (!identical(q, state$Jq)) {
      J <- conform_jacobian(jacobian(problem$expand(q)), shape)
      check_finite_jacobian(problem, J, "`jac(par, ...)`")
      state$J <- J
      state$Jq <- q
    }
    state$J
  }
  raw <- run_solver(problem, function(itmax, settings) {
    .Call(C_vorsel_fit, solver_model(problem), solver_jacobian, state$q0, problem$obs, 0L,
          length(shape$template@x), -1L, itmax, settings, 0L, environment())
  }, state$J)
  finish <- function(q, fitted) {
    J <- if (identical(q, state$Jq)) state$J else conform_jacobian(jacobian(problem$expand(q)), shape)
    # The values may be those of a matrix that jac updates in place: the fit
    # keeps its own copy.
    J@x <- J@x * 1
    J
  }
  list(raw = raw, jacobian_at = finish)
}

# One note per fit when jac does not return a dgCMatrix, saying how to
# return one; a warning when it returns a dense matrix that is mostly zeros,
# a sparse problem that the fit must treat as dense.
note_jacobian_class <- function(J0, problem) {
  if (is(J0, "dgCMatrix")) return(invisible())
  how <- paste("A sparse Jacobian is best returned as a dgCMatrix from Matrix::sparseMatrix() that stores",
               "every entry that can become nonzero: sparseMatrix() keeps stored zeros, while",
               "Matrix(..., sparse = TRUE) and drop0() drop them")
  dense <- is.matrix(J0) || is(J0, "denseMatrix")
  if (dense && length(problem$par) > 1L && sum(as.vector(J0 == 0), na.rm = TRUE) >= length(J0) / 2) {
    warning(sprintf(paste("`jac` returns a dense %s that is mostly zeros: all %d x %d entries count as nonzero,",
                          "so J^T J is dense and every iteration costs as much as a dense problem's. %s"),
                    class(J0)[1], nrow(J0), ncol(J0), how), call. = FALSE)
  } else {
    message("vorsel: `jac` returns a ", class(J0)[1], "; it is converted to a dgCMatrix at every evaluation",
            if (dense) ", all of its entries counting as nonzero", ". ", how)
  }
}

fit_over_pattern <- function(problem, pattern) {
  shape <- jacobian_shape(pattern, problem, "`pattern`")
  fit_differences(problem, shape$template, NULL)
}

# A fit by finite differences over template (the pattern over the free
# parameters); J0 is the Jacobian at the start when already known.
fit_differences <- function(problem, template, J0) {
  state <- problem$state
  if (is.null(J0)) J0 <- difference_jacobian(problem, template, state$q0, state$f0, counted = TRUE)
  check_finite_jacobian(problem, J0, "the finite-difference Jacobian at the start")
  raw <- run_solver(problem, function(itmax, settings) {
    .Call(C_vorsel_fit, solver_model(problem), function(q) template, state$q0, problem$obs, 0L,
          length(template@x), -1L, itmax, settings, 1L, environment())
  }, J0)
  list(raw = raw, jacobian_at = function(q, fitted) difference_jacobian(problem, template, q, fitted))
}

fit_discovered <- function(problem) {
  state <- problem$state
  m <- length(state$q0)
  discovered <- discover_pattern(problem)
  if (problem$control$trace) {
    message(sprintf(paste("vorsel: the Jacobian's pattern was discovered (%d model evaluations); a model value",
                          "that moved at neither point is left out of it"), 2L * m + 1L))
  }
  empty <- which(diff(discovered$template@p) == 0L)
  if (length(empty) > 0L) stop_empty_columns(problem, empty, "the discovered pattern")
  fit_differences(problem, discovered$template, discovered$J0)
}

# The pattern of the Jacobian over the free parameters, found by moving
# each parameter in turn from the start and from a second point moved
# slightly away from it: an entry whose derivative is zero at the start by
# accident (a data time equal to a starting location parameter, a factor
# that starts at 0) changes at the second point, so the union keeps it. The
# first pass also gives forward differences at the start (J0).
discover_pattern <- function(problem) {
  state <- problem$state
  q0 <- state$q0
  m <- length(q0)
  box <- free_bounds(problem)
  steps <- function(q, size = pmax(abs(problem$control$delta), abs(1e-4 * q))) {
    steps_within(q, size, box$lower, box$upper)
  }
  evaluate <- function(q) {
    state$extra_evaluations <- state$extra_evaluations + 1L
    check_model_values(problem$model(problem$expand(q)), problem$n)
  }
  # rows[[j]]: the values that moving parameter j from q changed. q is
  # moved in place and put back, not copied for each parameter.
  probe <- function(q, f, d, values) {
    rows <- vector("list", m)
    for (j in seq_len(m)) {
      saved <- q[j]
      q[j] <- saved + d[j]
      g <- evaluate(q)
      q[j] <- saved
      changed <- which(g != f)
      rows[[j]] <- changed
      if (values) differences[[j]] <<- (g[changed] - f[changed]) / d[j]
    }
    rows
  }
  differences <- vector("list", m)
  d0 <- steps(q0)
  at_start <- probe(q0, state$f0, d0, TRUE)
  # A second point one to two steps away in every parameter, by uneven
  # fractions, so that no two parameters move in step.
  q1 <- q0 + steps(q0, abs(d0) * (1 + (seq_len(m) * 0.6180339887498949) %% 1))
  f1 <- evaluate(q1)
  at_second <- probe(q1, f1, steps(q1), FALSE)
  rows <- lapply(seq_len(m), function(j) sort(union(at_start[[j]], at_second[[j]])))
  counts <- lengths(rows)
  template <- new("dgCMatrix", i = as.integer(unlist(rows)) - 1L, p = c(0L, cumsum(counts)),
                  x = rep(1, sum(counts)), Dim = c(problem$n, m), Dimnames = list(NULL, names(q0)))
  J0 <- template
  J0@x <- unlist(lapply(seq_len(m), function(j) {
    column <- numeric(counts[j])
    column[match(at_start[[j]], rows[[j]])] <- differences[[j]]
    column
  }))
  list(template = template, J0 = J0)
}

# Steps of the sizes d from q that keep q + step within [lower, upper]
# (none: no bounds): forward where it fits, else backward, else the longer
# way to a bound, 0 for a parameter that cannot move.
steps_within <- function(q, d, lower, upper) {
  if (is.null(lower)) return(d)
  ifelse(q + d <= upper, d, ifelse(q - d >= lower, -d, ifelse(upper - q >= q - lower, upper - q, lower - q)))
}

# The Jacobian at q over template's pattern by the solver's grouped finite
# differences with the fit's rule; fitted = the model values at q. Counted
# evaluations add to the fit's count of model evaluations.
difference_jacobian <- function(problem, template, q, fitted, counted = FALSE) {
  state <- problem$state
  model <- function(q) {
    if (counted) state$extra_evaluations <- state$extra_evaluations + 1L
    check_model_values(problem$model(problem$expand(q)), problem$n)
  }
  control <- problem$control
  if (!is.null(problem$box)) return(difference_jacobian_within(problem, model, template, q, fitted))
  template@x <- if (control$differences == "classic") {
    .Call(C_vorsel_fdjac_values, model, q, fitted, template@p, template@i, control$delta, environment())
  } else {
    # the solver's steps: no smaller than the rule's share of |par| at the start
    scale <- abs(problem$state$q0)
    scale[scale == 0] <- 1
    .Call(C_vorsel_fdjac_relative, model, q, fitted, template@p, template@i, control$differences == "central",
          scale, environment())
  }
  template
}

fit_result <- function(problem, solution, call) {
  raw <- solution$raw
  state <- problem$state
  q <- raw[[1]]
  par <- problem$expand(q)
  fitted <- if (identical(q, state$best_q)) state$best_f else check_model_values(problem$model(par), problem$n)
  residuals <- problem$obs - fitted
  jacobian <- solution$jacobian_at(q, fitted)
  info <- stats::setNames(raw[[3]], c("ss_start", "ss_final", "gradient_max", "step_sq", "damping",
                                      "iterations", "reason", "fn_evaluations", "jac_evaluations",
                                      "solves"))
  reason <- as.integer(info[["reason"]])
  if (reason == stop_reason$non_finite_jacobian) {
    check_finite_jacobian(problem, jacobian, "the Jacobian", e = residuals)
    stop("J^T e is not finite: the Jacobian is too large for double precision", call. = FALSE)
  }
  # Rule 2 also holds when the damping grew until the step vanished; unless
  # some step lowered the sum of squares that is a failure, not a solution,
  # or the start was a minimum already (a refit from its own estimates).
  stalled <- reason == stop_reason$small_step && !(info[["ss_final"]] < info[["ss_start"]])
  started_at_minimum <- stalled && is_stationary(jacobian, residuals)
  converged <- reason %in% c(stop_reason$small_gradient, stop_reason$small_error, stop_reason$unresolved_gain) ||
    (reason == stop_reason$small_step && (!stalled || started_at_minimum))
  message <- if (started_at_minimum) {
    started_at_minimum_message
  } else if (stalled) {
    stalled_message
  } else {
    stop_message(reason, problem$control$relative)
  }
  if (problem$control$trace) {
    cat(sprintf("vorsel: %s after %d iterations, sum of squares %.8g (%.1f s)\n", message,
                as.integer(info[["iterations"]]), info[["ss_final"]],
                proc.time()[["elapsed"]] - state$started))
  }
  if (!converged) warning("vorsel() did not converge: ", message, call. = FALSE)
  structure(list(
    par = par, fitted.values = fitted, residuals = residuals,
    ss_start = info[["ss_start"]], ss_final = info[["ss_final"]],
    gradient = max(abs(as.vector(Matrix::crossprod(jacobian, residuals)))),
    iterations = as.integer(info[["iterations"]]), reason = reason, message = message,
    converged = converged,
    counts = c(fn = info[["fn_evaluations"]] + state$extra_evaluations, jac = info[["jac_evaluations"]],
               solve = info[["solves"]]),
    info = info, fixed = !problem$free, jacobian = jacobian, factor = raw[[5]],
    df.residual = problem$n - sum(problem$free), nobs = problem$n,
    control = problem$control, call = call),
    class = "vorsel")
}

# The solver's stopping rules (enum vrs_reason of vorsel.h).
stop_reason <- list(small_gradient = 1L, small_step = 2L, iteration_limit = 3L, singular = 4L,
                    no_reduction = 5L, small_error = 6L, non_finite_values = 7L, non_finite_jacobian = 8L,
                    unresolved_gain = 9L)

# The codes of the solver's .Call: settings (VRS_DAMPING_*, VRS_FD_*) and
# bits of the notes (VRS_NOTE_*) of vorsel.h.
solver_code <- list(damping_identity = 0L, damping_scaled = 1L, fd_forward = 0L, fd_central = 1L,
                    fd_step_floor = 0L, fd_step_relative = 1L, note_finite_differences = 1L)

# A step of Gauss-Newton's kind lowers the sum of squares by about the
# squared cosine between the residuals and the columns of J it uses; below
# this cosine that is under 1e-12 of the sum, lost to rounding, so a start
# at which no step could lower it is a minimum rather than a wrong Jacobian
# (which leaves cosines near 1 away from the solution).
stationary_cosine <- 1e-6

# Whether every column of J is all but orthogonal to the residuals e.
is_stationary <- function(J, e) {
  norm_e <- sqrt(sum(e^2))
  if (norm_e == 0) return(TRUE)
  cosines <- abs(as.vector(Matrix::crossprod(J, e))) / (sqrt(Matrix::colSums(J^2)) * norm_e)
  all(is.finite(cosines) & cosines <= stationary_cosine)
}

started_at_minimum_message <- paste("the start is a minimum already: no step could lower the sum of squares",
                                    "(every column of J is orthogonal to the residuals within 1e-6)")

stalled_message <- paste("no step reduced the sum of squares: the damping grew until the step was negligible",
                         "(is the Jacobian right?)")

stop_message <- function(reason, relative = FALSE) {
  switch(as.character(reason),
    "1" = if (relative) "the gradient is small (largest |J^T e| <= eps1 times its value at the start)" else
      "the gradient is small (largest |J^T e| <= eps1)",
    "2" = "the relative step is small (||dp||^2 <= eps2^2 ||p||^2)",
    "3" = "the iteration limit (maxiter) was reached",
    "4" = "the normal equations are singular (the step grew too large)",
    "5" = "no step lowered the sum of squares in 30 tries with growing damping",
    "6" = if (relative) "the sum of squares is small (<= eps3 times its value at the start)" else
      "the sum of squares is small (<= eps3)",
    "7" = "the model gave non-finite values at a trial point",
    "9" = "no step can lower the sum of squares beyond its rounding error (eps_gain)",
    "unknown stopping rule")
}
