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
#'   differentiate the right-hand side, else from the gradient attribute of
#'   its value (as a selfStart model gives it), otherwise from finite
#'   differences, over the pattern that parameters indexed by variables
#'   (`A[g]`) give, or over a discovered one.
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
#'   `data`, `start` (optional for a selfStart model, whose
#'   \code{\link{getInitial}()} gives it), `subset` (evaluated among the
#'   variables of `data`), `na.action` (by default
#'   \code{getOption("na.action")}; \code{na.exclude} pads residuals, fitted
#'   values and predictions with `NA`), `model` (`TRUE` keeps the model
#'   frame in the fit), `algorithm` (`"default"` and `"port"` change
#'   nothing; `"plinear"` fits the linear coefficients `.lin1`, `.lin2`,
#'   \ldots of the right-hand side's columns together with the others) and
#'   `trace`, as for \code{\link{nls}()}; `formula` may name the formula,
#'   so that the fit's `call` can be evaluated and updated.
#' @param pattern `NULL`, or the sparsity pattern of the Jacobian for finite
#'   differences (only without `jac`; see [vorsel-jacobian]).
#' @param fixed `NULL`, or the parameters held at their starting values:
#'   names, indices, or a logical vector with one entry per parameter. Any
#'   subset may be held except all.
#' @param weights `NULL`, or `n` finite weights \eqn{\ge 0}, at least as
#'   many of them positive as there are free parameters (see
#'   [vorsel-bounds]). With a formula it is evaluated in `data` first, as in
#'   [nls()].
#' @param lower,upper Bounds on the parameters (see [vorsel-bounds]): one
#'   number for all, one per parameter, or a vector named by parameter (the
#'   others unbounded). `-Inf` and `Inf` leave a side free. The starting
#'   values must lie within them.
#' @param control Options from [vorsel_control()], or a list of its
#'   arguments or of [nls.control()]'s.
#' @param loss `"linear"` (default: least squares), or a robust loss from
#'   [vorsel_loss()], or its name for scale 1 (`loss = "huber"`): the fit
#'   then minimises \eqn{\sum_i a^2 \rho(r_i^2 / a^2)} of the (weighted)
#'   residuals \eqn{r_i}, so that gross outliers pull it less. `ss_start`,
#'   `ss_final` and `gradient` are then those of that objective, and the
#'   result has `loss`.
#' @param blocks The parameters to eliminate block by block when solving
#'   each step (see `solver` in [vorsel_control()]): a list of groups, each
#'   a character vector of parameter names (or a vector of positions), e.g.
#'   the three coordinates of each point of a bundle adjustment or the
#'   parameters of each group of a grouped model; or a vector (or factor)
#'   with an entry per parameter, equal values for one group and `NA` for
#'   the parameters that are kept. No observation may depend on parameters
#'   of two groups. Read by the solvers `"auto"` (which then eliminates),
#'   `"schur"` and `"pcg"` with `pcg = "schur"`; `NULL` (default): they
#'   look for such groups in the pattern themselves.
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
#' * `factor`: the solver's last Cholesky factorization (with
#'   `solver = "pcg"`, a copy of the damped matrix, or of \eqn{J} and the
#'   damped diagonal, for conjugate gradients;
#'   an external pointer, empty with bounds), which `confint()` of a few
#'   parameters starts from; set it to `NULL` to release its memory;
#' * `df.residual`, `nobs`, `control`, `call`, `weights`;
#' * `lower`, `upper`, `at_bound`: with bounds (see [vorsel-bounds]);
#' * `model_function`, `jacobian_function`, `model_args`, `pattern`: what
#'   [predict.vorsel()] and profile intervals refit with; and for a formula
#'   fit `formula`, `data` and `derivatives` (`"symbolic"`,
#'   `"gradient attribute"` or `"finite differences"`).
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
                   weights = NULL, lower = -Inf, upper = Inf, control = vorsel_control(), loss = "linear",
                   blocks = NULL) {
  call <- match.call()
  loss <- as_vorsel_loss(loss)
  if (missing(par) || inherits(par, "formula")) {
    return(vorsel_formula(call, if (!missing(par)) par, if (missing(fn)) NULL else fn,
                          if (missing(jac)) NULL else jac, obs, formula_arguments(...), pattern, fixed,
                          substitute(weights), parent.frame(), lower, upper, control, loss, blocks))
  }
  fit_model(call, par, fn, jac, obs, ..., pattern = pattern, fixed = fixed, weights = weights, lower = lower,
            upper = upper, control = control, loss = loss, blocks = blocks)
}

# The fit of a model function, for vorsel() and for a formula fit, whose
# Jacobian from deriv() is exact: the check of the Jacobian at a claimed
# minimum is then skipped (exact_jacobian = TRUE).
fit_model <- function(call, par, fn, jac, obs, ..., pattern, fixed, weights, lower, upper, control, loss,
                      blocks = NULL, exact_jacobian = FALSE) {
  par <- check_par(par)
  if (!is.function(fn)) stop("`fn` must be a function", call. = FALSE)
  if (!is.null(jac) && !is.function(jac)) stop("`jac` must be a function or NULL", call. = FALSE)
  if (!is.null(obs) && (!is.numeric(obs) || !all(is.finite(obs)))) {
    stop("`obs` must be NULL or a numeric vector of finite values", call. = FALSE)
  }
  if (!is.null(pattern) && !is.null(jac)) {
    stop("`pattern` is for finite differences: give `jac` or `pattern`, not both", call. = FALSE)
  }
  free <- free_parameters(fixed, par)
  control <- as_vorsel_control(control)
  box <- parameter_box(lower, upper, par, free)
  if (is.null(jac) && is.null(pattern) && !is.null(box)) {
    # a parameter pinned by lower == upper cannot move to show its pattern
    free <- free_parameters(!free | box$lower == box$upper, par)
    box <- parameter_box(lower, upper, par, free)
  }
  blocks <- block_numbers(blocks, par, free)

  model <- bind_arguments(fn, ...)
  f0 <- check_model_values(model(par), NULL)
  n <- length(f0)
  obs <- if (is.null(obs)) numeric(n) else check_obs_length(as.double(obs), n)
  weights <- check_weights(weights, n)
  if (!is.null(weights) && sum(weights > 0) < sum(free)) {
    stop(sprintf("`weights` leave %d %s of positive weight, fewer than the %d free parameters", sum(weights > 0),
                 ngettext(sum(weights > 0), "observation", "observations"), sum(free)), call. = FALSE)
  }
  if (n < sum(free)) {
    stop(sprintf("`fn(par, ...)` returned %d %s, fewer than the %d free parameters", n,
                 ngettext(n, "value", "values"), sum(free)), call. = FALSE)
  }
  if (!all(is.finite(f0))) {
    stop("`fn(par, ...)` is not finite at the starting values (value ", which(!is.finite(f0))[1], ")",
         call. = FALSE)
  }
  if (!is.null(pattern)) pattern <- pattern_matrix(pattern, n, length(par))

  jacobian <- if (!is.null(jac)) bind_arguments(jac, ...)
  data_obs <- obs
  if (!is.null(weights)) {
    scaled <- weighted_problem(model, jacobian, obs, f0, weights)
    model <- scaled$model
    jacobian <- scaled$jacobian
    obs <- scaled$obs
    f0 <- scaled$f0
  }
  problem <- fit_problem(model, par, free, obs, f0, control, loss)
  problem$box <- box
  problem$blocks <- blocks
  solution <- if (!is.null(jac)) {
    fit_analytic(problem, jacobian)
  } else if (!is.null(pattern)) {
    fit_over_pattern(problem, pattern)
  } else {
    fit_discovered(problem)
  }
  fit <- fit_result(problem, solution, call)
  # the classic differences' steps are too coarse for the check to tell a
  # missing entry from their own truncation error
  approximate <- is.null(jac) && problem$control$differences == "classic"
  if (!exact_jacobian && !approximate && is.null(box) && fit$converged &&
      fit$reason != solver_code[["small_error"]]) {
    source <- if (!is.null(jac)) "jac" else if (!is.null(pattern)) "pattern" else "discovered"
    fit <- check_claimed_minimum(problem, fit, source)
  }
  fit <- with_model(fit, fn, jac, list(...), pattern)
  fit <- with_box(fit, box)
  if (is.null(weights)) fit else unweighted_fit(fit, weights, data_obs)
}

# par as an unclassed double vector with its names, or an error.
check_par <- function(par) {
  if (!is.numeric(par) || length(par) == 0L || !all(is.finite(par))) {
    stop("`par` must be a non-empty numeric vector of finite values", call. = FALSE)
  }
  labels <- names(par)
  twice <- if (anyDuplicated(labels) > 0L) unique(labels[duplicated(labels) & labels != ""])
  if (length(twice) > 0L) {
    stop("`par` names ", ngettext(length(twice), "a parameter", "parameters"), " twice: ",
         paste(twice, collapse = ", "), call. = FALSE)
  }
  par <- as.double(par)
  names(par) <- labels
  par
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
  # a matrix or a classed vector (units, say) counts by its values alone
  if (!is.double(f) || (!is.null(attributes(f)) && !identical(names(attributes(f)), "names"))) f <- as.double(f)
  f
}

# f with the fit's further arguments bound: g(p) is f(p, ...).
bind_arguments <- function(f, ...) {
  force(f)
  if (...length() == 0L) return(f)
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
fit_problem <- function(model, par, free, obs, f0, control, loss = NULL) {
  state <- new.env(parent = emptyenv())
  state$q0 <- par[free]
  state$f0 <- f0
  state$evaluations <- 0L
  state$extra_evaluations <- 0L
  state$best_ss <- Inf
  # the clock of the trace's lines, read only for them (it costs a small fit)
  if (control$trace) state$started <- proc.time()[["elapsed"]]
  problem <- list(model = model, par = par, free = free, obs = obs, n = length(f0), control = control,
                  state = state, loss = if (robust(loss)) loss)
  problem$expand <- if (all(free)) identity else function(q) {
    p <- par
    p[free] <- q
    p
  }
  if (control$trace) {
    cat(sprintf("vorsel: %d free parameters, %d observations, %s %.8g at the start\n",
                sum(free), length(f0), objective_name(problem$loss), objective_value(problem$loss, obs - f0)))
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
    if (!is.null(state$discovery)) discovery_progress(state)
    f
  }
}

# Under trace, a discovery of many evaluations shows a progress bar, which
# the fit's first step closes.
discovery_progress_from <- 100L

discovery_progress <- function(state) {
  utils::setTxtProgressBar(state$discovery$bar, state$evaluations)
  if (state$evaluations >= state$discovery$total) close_discovery_progress(state)
}

close_discovery_progress <- function(state) {
  if (is.null(state$discovery)) return(invisible())
  close(state$discovery$bar)
  state$discovery <- NULL
}

# Keeps the point with the lowest sum of squares seen (the fitted values
# are then known at the end) and prints progress under trace.
observe_evaluation <- function(problem, q, f) {
  state <- problem$state
  # a least-squares fit (loss NULL) sums its squares here: this runs at
  # every evaluation
  residuals <- problem$obs - f
  ss <- if (is.null(problem$loss)) sum(residuals^2) else objective_value(problem$loss, residuals)
  if (is.finite(ss) && ss < state$best_ss) {
    state$best_ss <- ss
    state$best_q <- q
    state$best_f <- f
    if (problem$control$trace && state$evaluations > 1L && is.null(state$discovery)) {
      cat(sprintf("  %s %.8g after %d model evaluations (%.1f s)\n", objective_name(problem$loss), ss,
                  state$evaluations,
                  proc.time()[["elapsed"]] - state$started))
      utils::flush.console()
    }
  }
}

# Runs a fit: solve(itmax, settings) makes the .Call, whose result is the
# list of fit_slot in src/r_interface/fit_calls.cpp. The solver's
# empty-column failure (a condition of class vorsel_empty_column, value the
# zero-based column) is reported by parameter name; any other error (the
# user's own included) passes unchanged. The solver's notes become R
# conditions.
run_solver <- function(problem, solve) {
  control <- problem$control
  raw <- tryCatch(
    solve(control$maxiter, c(solver_settings(control), free_bounds(problem), loss_settings(problem$loss),
                             if (!is.null(problem$blocks)) list(blocks = problem$blocks))),
    vorsel_empty_column = function(e) {
      stop_empty_columns(problem, e$value + 1L, "the discovered pattern")
    })
  names(raw) <- c("par", "ret", "info", "notes", "factor", "status", "message", "pattern", "solver_note")
  if (raw$status == solver_code[["status_refused"]]) {
    stop("the solver refused the problem: ", raw$message, call. = FALSE)
  }
  report_notes(problem, raw$notes)
  if (control$trace && nzchar(raw$solver_note)) cat("vorsel: ", raw$solver_note, "\n", sep = "")
  raw
}

# The settings list of the solver's .Call: vorsel_control()'s choices as
# the codes of the C interface (vorsel.h).
solver_settings <- function(control) {
  if (identical(control, default_control) && !is.null(default_settings)) return(default_settings)
  classic <- control$differences == "classic"
  forward <- control$differences == "forward" || (classic && control$delta > 0)
  list(tau = control$tau, eps1 = control$eps1, eps2 = control$eps2, eps3 = control$eps3,
       eps_gain = control$eps_gain, relative = as.integer(control$relative),
       damping = solver_code[[if (control$damping == "scaled") "damping_scaled" else "damping_identity"]],
       fd_rule = solver_code[[if (forward) "fd_forward" else "fd_central"]],
       fd_step = solver_code[[if (classic) "fd_step_floor" else "fd_step_relative"]],
       discovery = solver_code[["discovery_two_point"]],
       solver = solver_code[[solver_names[[control$solver]]]],
       pcg_operator = solver_code[[paste0("pcg_", if (is.null(control$pcg)) "auto" else control$pcg)]],
       pcg_forcing = if (is.null(control$pcg_forcing)) 0 else control$pcg_forcing,
       fd_delta = abs(control$delta), reject_nonfinite = 1L, keep_factor = 1L,
       fail_nonfinite_start = 1L, eps_cosine = gradient_cosine, damping_follows = 1L,
       step = solver_code[[if (identical(control$method, "levenberg_marquardt")) "step_damped" else "step_trust_region"]],
       geodesic = as.integer(isTRUE(control$geodesic)),
       threads = if (is.null(control$threads)) 1L else control$threads)
}

# vorsel_control()'s solvers and their codes' names.
solver_names <- c(auto = "solver_auto", cholesky = "solver_cholmod", pcg = "solver_pcg", schur = "solver_schur")

# The settings of vorsel_control()'s defaults, made once (after
# solver_code, in .onLoad()).
default_settings <- NULL

# The gradient rule also asks every column of J to be within this cosine
# of orthogonal to the residuals: a relative gradient that is small only
# against an enormous start is then no minimum. The rounding of J^T e
# alone leaves cosines near sqrt(n) times the machine epsilon.
gradient_cosine <- 1e-8

# Notes of the solver (bits of vorsel.h): how the Jacobian was obtained is
# news only under trace. Discovery makes 2 m + 1 evaluations beyond the
# start's.
report_notes <- function(problem, notes) {
  if (!problem$control$trace) return(invisible())
  if (bitwAnd(notes, solver_code[["note_discovery"]]) != 0L) {
    message(sprintf(paste("vorsel: the Jacobian's pattern was discovered (%d model evaluations); a model value",
                          "that moved at neither point is left out of it"), 2L * sum(problem$free) + 1L))
  }
  if (bitwAnd(notes, solver_code[["note_finite_differences"]]) != 0L) {
    message(sprintf("vorsel: the Jacobian comes from %s finite differences (give `jac` for speed and accuracy)",
                    finite_difference_kind(problem$control)))
  }
  if (bitwAnd(notes, solver_code[["note_jacobian_steps"]]) != 0L) {
    message("vorsel: the steps were taken from J itself (J^T J was not formed)")
  }
  if (bitwAnd(notes, solver_code[["note_damped_steps"]]) != 0L) {
    message("vorsel: Levenberg-Marquardt steps, not the trust region's: the steps come from conjugate gradients")
  }
}

finite_difference_kind <- function(control) {
  if (control$differences != "classic") return(control$differences)
  if (control$delta > 0) "forward" else "central"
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
  })
  finish <- function(q, fitted) {
    J <- if (identical(q, state$Jq)) state$J else conform_jacobian(jacobian(problem$expand(q)), shape)
    # The values may be those of a matrix that jac updates in place: the fit
    # keeps its own copy (set as an attribute: J is sound, and `@<-`'s check
    # would cost more than the copy).
    attr(J, "x") <- attr(J, "x") * 1
    J
  }
  list(raw = raw, jacobian_at = finish)
}

# One note per fit when jac does not return a dgCMatrix, saying how to
# return one; a warning when it returns a dense matrix that is mostly zeros,
# a sparse problem that the fit must treat as dense.
note_jacobian_class <- function(J0, problem) {
  if ((isS4(J0) && identical(class(J0)[1], "dgCMatrix")) || is(J0, "dgCMatrix")) return(invisible())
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
  })
  list(raw = raw, jacobian_at = function(q, fitted) difference_jacobian(problem, template, q, fitted))
}

# A fit by finite differences over the pattern that the solver discovers
# from the start and from a second point near it (2 m + 1 evaluations of
# the model up front), so that an entry whose derivative is zero at the
# start by accident is kept.
fit_discovered <- function(problem) {
  state <- problem$state
  m <- length(state$q0)
  total <- 2L * m + 2L
  if (problem$control$trace && total >= discovery_progress_from) {
    cat("vorsel: discovering the Jacobian's pattern\n")
    state$discovery <- list(bar = utils::txtProgressBar(max = total, style = 3), total = total)
    on.exit(close_discovery_progress(state))
  }
  raw <- run_solver(problem, function(itmax, settings) {
    .Call(C_vorsel_fit, solver_model(problem), NULL, state$q0, problem$obs, 0L, 1L, -1L, itmax, settings, 2L,
          environment())
  })
  found <- raw$pattern
  template <- new("dgCMatrix", i = found[[2]], p = found[[1]], x = rep(1, length(found[[2]])),
                  Dim = c(problem$n, m), Dimnames = list(NULL, names(state$q0)))
  list(raw = raw, jacobian_at = function(q, fitted) difference_jacobian(problem, template, q, fitted))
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
  q <- raw$par
  par <- problem$expand(q)
  fitted <- if (identical(q, state$best_q)) state$best_f else check_model_values(problem$model(par), problem$n)
  residuals <- problem$obs - fitted
  jacobian <- solution$jacobian_at(q, fitted)
  info <- stats::setNames(raw$info, c("ss_start", "ss_final", "gradient_max", "step_sq", "damping",
                                      "iterations", "reason", "fn_evaluations", "jac_evaluations",
                                      "solves"))
  reason <- as.integer(info[["reason"]])
  if (reason == solver_code[["non_finite_jacobian"]]) {
    check_finite_jacobian(problem, jacobian, "the Jacobian", e = residuals)
    stop("J^T e is not finite: the Jacobian is too large for double precision", call. = FALSE)
  }
  converged <- raw$status == solver_code[["status_converged"]]
  message <- raw$message
  if (problem$control$trace) {
    cat(sprintf("vorsel: %s after %d iterations, %s %.8g (%.1f s)\n", message,
                as.integer(info[["iterations"]]), objective_name(problem$loss), info[["ss_final"]],
                proc.time()[["elapsed"]] - state$started))
  }
  if (!converged) warning("vorsel() did not converge: ", message, call. = FALSE)
  structure(list(
    par = par, fitted.values = fitted, residuals = residuals,
    ss_start = info[["ss_start"]], ss_final = info[["ss_final"]],
    gradient = max(abs(as.vector(Matrix::crossprod(jacobian, objective_residuals(problem$loss, residuals))))),
    iterations = as.integer(info[["iterations"]]), reason = reason, message = message,
    converged = converged,
    counts = c(fn = info[["fn_evaluations"]] + state$extra_evaluations, jac = info[["jac_evaluations"]],
               solve = info[["solves"]]),
    info = info, fixed = !problem$free, jacobian = jacobian, factor = raw$factor,
    df.residual = problem$n - sum(problem$free), nobs = problem$n,
    control = problem$control, call = call, loss = problem$loss),
    class = "vorsel")
}

# A Jacobian that is wrong away from the start can let the first steps
# lower the sum of squares and then stall where its own gradient vanishes,
# which every stopping rule takes for a minimum (a sum of squares that
# is small against the start is a solution whatever J). Differences over a
# pattern are as wrong when the pattern lacks entries: a discovered one
# misses every derivative lost to rounding at the start (a term exp(-b x)
# beside a large constant). So at a claimed minimum the
# model's slope along one direction that moves every free parameter by its
# own magnitude (central differences: two evaluations) is compared with the
# Jacobian's; on a mismatch the columns are compared one by one, when there
# are few, to name the likely culprits. A model that turns non-finite there
# fails the comparison too. source: where J came from, "jac", "pattern" or
# "discovered", for the advice.
check_claimed_minimum <- function(problem, fit, source) {
  q <- fit$par[problem$free]
  J <- fit$jacobian
  scale <- ifelse(q != 0, abs(q), 1)
  step <- .Machine$double.eps^(1 / 3)
  size <- sqrt(sum((problem$obs - fit$residuals)^2))
  disagrees <- function(direction) {
    values <- lapply(c(1, -1), function(sign) {
      check_model_values(problem$model(problem$expand(q + sign * step * direction)), problem$n)
    })
    slope <- (values[[1]] - values[[2]]) / (2 * step)
    predicted <- as.vector(J %*% direction)
    gap <- sqrt(sum((slope - predicted)^2))
    # the differences' truncation error (relative) and rounding (of the
    # values), with a wide margin
    !is.finite(gap) || gap > jacobian_tolerance * (sqrt(sum(slope^2)) + sqrt(sum(predicted^2))) + 1e-8 * size
  }
  signs <- rep_len(c(1, -1, -1, 1), length(q))
  wrong <- disagrees(signs * scale)
  culprits <- if (wrong && length(q) <= max_columns_checked) {
    free_labels(problem)[vapply(seq_along(q), function(j) disagrees(replace(numeric(length(q)), j, scale[j])),
                                logical(1))]
  }
  if (!wrong) return(fit)
  fit$converged <- FALSE
  advice <- switch(source,
                   jac = "check `jac`, e.g. with check_jacobian()",
                   pattern = "`pattern` lacks entries the model depends on",
                   discovered = "the pattern discovered at the start lacks entries; give `pattern` or `jac`")
  fit$message <- paste0("the Jacobian disagrees with the model at the point where the fit stopped",
                        if (length(culprits)) paste0(" (likely in the columns of ", paste(culprits, collapse = ", "), ")"),
                        ": ", advice)
  warning("vorsel() did not converge: ", fit$message, call. = FALSE)
  fit
}

# Relative disagreement of the model's slope and the Jacobian's that
# check_claimed_minimum() takes for a wrong Jacobian, and the number of
# parameters up to which it looks for the wrong columns.
jacobian_tolerance <- 1e-4
max_columns_checked <- 50L

# The codes and limits of the solver's C interface (vorsel.h): stopping
# rules, verdicts, settings and notes, by name.
solver_code <- NULL
