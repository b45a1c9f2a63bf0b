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
#' @section Two interfaces:
#' \describe{
#'   \item{A model function}{`vorsel(par, fn, jac, obs, ...)`: `fn(par, ...)`
#'     returns the model values for the parameter vector `par`, and `obs`
#'     holds the measurements. This is the way for large problems: `fn` can
#'     work on whole vectors and `jac` return a sparse Jacobian.}
#'   \item{A formula, as in [nls()]}{`vorsel(y ~ model, data, start)`: the
#'     response on the left, a model on the right in the variables of `data`
#'     (a data frame, list or environment; variables not there come from the
#'     formula's environment) and the parameters named by `start` (a named
#'     numeric vector or list). Unnamed, the second and third arguments are
#'     `data` and `start`. A one-sided formula `~ model` fits the model to
#'     zero. The Jacobian comes from [deriv()] when it can differentiate the
#'     right-hand side; otherwise (functions it does not know, or indexing)
#'     from finite differences over a discovered pattern. A list in `start`
#'     may hold vector parameters: with `start = list(b = c(1, 1))` the model
#'     uses `b[1]` and `b[2]`, the estimates are named `b1` and `b2`. The
#'     result then also has `formula`, the `data`, and `derivatives`
#'     (`"symbolic"` or `"finite differences"`); [predict.vorsel()] takes
#'     `newdata`.}
#' }
#' `pattern`, `fixed`, `weights`, `lower`, `upper` and `control` work the
#' same in both; `fixed`, `lower` and `upper` name parameters as the
#' estimates are named.
#'
#' @section Weights:
#' With `weights` the fit minimises \eqn{\sum_i w_i (obs_i - f_i)^2}, and
#' the standard errors, `logLik()` and `anova()` are those of [nls()] with
#' the same weights. `fitted()` and `residuals()` are on the scale of the
#' data; `residuals(fit, type = "deviance")` and [weighted.residuals()] give
#' \eqn{\sqrt{w_i}} times the residuals, `deviance()` the weighted sum of
#' squares. Observations of weight 0 take no part in the fit nor in
#' `nobs()` and `df.residual()`. Weights scale the rows of the model and of
#' its Jacobian; the fit without them does no such work.
#'
#' @section Bounds:
#' `lower` and `upper` confine the parameters to a box. The model is never
#' evaluated outside it: not at trial points, nor in finite differences
#' (which step away from a bound, and use a shortened step on the side of
#' a bound that is closer than the step), nor in pattern discovery. The
#' method keeps the sparse normal equations, so it suits large problems:
#' each damped step starts as the Gauss-Newton step of all free parameters;
#' the parameters on a bound that this step pushes out of the box are held
#' there (their rows and columns of \eqn{J^T J} cut for the step) and the
#' others are solved again, until no parameter on a bound is pushed out;
#' a parameter inside the box whose step crosses a bound stops at it
#' (projection). The step is accepted by the reduction of the sum of squares
#' that the linear model predicts for it, as any step. Growing damping turns
#' the step towards the projected gradient, which lowers the sum of squares
#' unless the point satisfies the optimality conditions of the box: each
#' parameter inside the box has a zero gradient \eqn{J^T e}, and each one on
#' a bound a gradient that points out of the box. The gradient test of the
#' stopping rules leaves out the parameters on a bound whose gradient points
#' out. Without a finite bound on a free parameter none of this runs; with
#' bounds, a step that holds parameters costs a factorization more per
#' round of holding.
#'
#' The result has `lower`, `upper` and `at_bound` (`"lower"`, `"upper"` or
#' `NA` for each free parameter). An estimate on a bound has no standard
#' error: [summary.vorsel()] shows `NA` and says which estimates are on a
#' bound, and the standard errors of the others are computed with those
#' held there; the residual degrees of freedom still count every free
#' parameter, as `nls(algorithm = "port")` counts them. Profile intervals
#' ([confint.vorsel()] with `method = "profile"`) end at a bound that they
#' reach.
#'
#' @section Jacobian:
#' Three ways, from fastest to most convenient:
#' \describe{
#'   \item{`jac`}{An analytic Jacobian: `jac(par, ...)` returns the `n` x
#'     `length(par)` matrix of derivatives of the model values with respect
#'     to all parameters (held ones included), best as a sparse `dgCMatrix`
#'     of the Matrix package. Its stored entries at the first evaluation fix
#'     the pattern for the whole fit: store every entry that can become
#'     nonzero (stored zeros are fine). Later evaluations may drop entries
#'     that became exact zeros (as `Matrix::sparseMatrix()` and arithmetic
#'     on sparse matrices do); they are put back as zeros. An entry outside
#'     the first pattern is an error. Other Matrix classes and base matrices
#'     are converted at every evaluation, with a note once; a dense matrix
#'     counts as fully populated.}
#'   \item{`pattern`}{Finite differences over a known pattern: any sparse or
#'     dense `n` x `length(par)` matrix whose nonzero entries mark the model
#'     values that depend on each parameter. Columns that share no row are
#'     differenced together, so a Jacobian costs one model evaluation per
#'     group (a banded Jacobian of bandwidth `b` needs about `b` groups).}
#'   \item{neither}{The pattern is discovered first by moving each free
#'     parameter in turn (`m + 1` model evaluations up front), then as with
#'     `pattern`. A model value that does not change under the small move (a
#'     flat spot at the start) is left out of the pattern for the whole fit.
#'     The discovered pattern is kept in the result (`jacobian`, over the
#'     free parameters) and can be handed to the next fit of the same model
#'     as `pattern` when no parameter is held.}
#' }
#' With `trace = TRUE` a message says when the Jacobian comes from finite
#' differences (and when its pattern was discovered); `suppressMessages()`
#' silences it. See `differences` in [vorsel_control()] for the rules.
#'
#' @param par Numeric vector of starting values, one per parameter, best
#'   named. Names are kept everywhere: `fn` and `jac` receive the names, the
#'   estimates carry them. Or a formula (see Two interfaces).
#' @param fn Model function: `fn(par, ...)` returns the `n` model values as a
#'   numeric vector, for the full parameter vector (held parameters
#'   included). With a formula: `data`, when not given by name.
#' @param jac `NULL`, or the Jacobian function: `jac(par, ...)` returns the
#'   `n` x `length(par)` Jacobian of `fn` at `par` (see Jacobian). With a
#'   formula: `start`, when not given by name.
#' @param obs `NULL` to fit the model values to zero (solving the system
#'   `fn(par) = 0` in the least-squares sense), or a numeric vector of the
#'   `n` finite measurements.
#' @param ... Further arguments passed to `fn` and `jac`. With a formula:
#'   `data` and `start`.
#' @param pattern `NULL`, or the sparsity pattern of the Jacobian for finite
#'   differences (only without `jac`; see Jacobian).
#' @param fixed `NULL`, or the parameters held at their starting values:
#'   names, indices, or a logical vector with one entry per parameter. Any
#'   subset may be held except all.
#' @param weights `NULL`, or `n` finite weights \eqn{\ge 0}, not all 0 (see
#'   Weights). With a formula it is evaluated in `data` first, as in
#'   [nls()].
#' @param lower,upper Bounds on the parameters (see Bounds): one number for
#'   all, one per parameter, or a vector named by parameter (the others
#'   unbounded). `-Inf` and `Inf` leave a side free. The starting values
#'   must lie within them.
#' @param control Options from [vorsel_control()], or a list of its
#'   arguments.
#' @return A list of class `"vorsel"`:
#' \describe{
#'   \item{`par`}{the fitted parameters, held ones included, named as
#'     `par`;}
#'   \item{`fitted.values`, `residuals`}{model values and `obs` minus them at
#'     the fitted parameters;}
#'   \item{`ss_start`, `ss_final`}{sum of squares at the start and at the
#'     end (weighted with weights);}
#'   \item{`gradient`}{largest \eqn{|J^T e|} over the free parameters at the
#'     end (over those not held by a bound, with bounds);}
#'   \item{`iterations`}{number of iterations made;}
#'   \item{`reason`, `message`}{the stopping rule as a code and in words: 1
#'     small gradient, 2 small relative step, 3 iteration limit, 4 singular
#'     normal equations, 5 no reduction of the sum of squares, 6 small sum of
#'     squares, 7 non-finite model values at a trial point (the C
#'     interface's rule: `vorsel()` takes such a point as a step too long
#'     and raises the damping, so it ends by rule 5 at worst);}
#'   \item{`converged`}{`TRUE` when the fit stopped by rule 1, 2 or 6;}
#'   \item{`counts`}{numbers of model evaluations (`fn`, finite differences
#'     included), Jacobian evaluations (`jac`) and linear solves (`solve`)
#'     made by the solver;}
#'   \item{`info`}{the solver's raw information vector, named;}
#'   \item{`fixed`}{logical, `TRUE` for held parameters;}
#'   \item{`jacobian`}{the Jacobian at the fitted parameters over the free
#'     parameters (a `dgCMatrix`; by finite differences when no `jac` was
#'     given; its rows times \eqn{\sqrt{w_i}} with weights), which the
#'     standard errors use;}
#'   \item{`df.residual`, `nobs`}{residual degrees of freedom (`n` minus the
#'     number of free parameters) and `n` (observations of weight 0 left
#'     out);}
#'   \item{`control`, `call`}{the options used and the matched call;}
#'   \item{`weights`}{the weights, with weights;}
#'   \item{`lower`, `upper`, `at_bound`}{with bounds (see Bounds);}
#'   \item{`model_function`, `jacobian_function`, `model_args`, `pattern`}{
#'     what [predict.vorsel()] and profile intervals refit with.}
#' }
#' Errors raised by `fn` or `jac` stop the fit with their own message.
#' @seealso [vorsel_control()], [summary.vorsel()] for standard errors,
#'   [predict.vorsel()], [logLik.vorsel()] and [anova.vorsel()],
#'   [confint.vorsel()], [plot.vorsel()], [check_jacobian()] to test `jac`
#'   before a fit.
#' @examples
#' # Michaelis-Menten kinetics of the treated cells of Puromycin
#' d <- subset(Puromycin, state == "treated")
#' mm <- function(p, conc) p[["Vm"]] * conc / (p[["K"]] + conc)
#' mm_jac <- function(p, conc) {
#'   cbind(Vm = conc / (p[["K"]] + conc), K = -p[["Vm"]] * conc / (p[["K"]] + conc)^2)
#' }
#' fit <- vorsel(c(Vm = 200, K = 0.1), mm, mm_jac, obs = d$rate, conc = d$conc)
#' fit
#' summary(fit)
#'
#' # The same as a formula, as with nls(); weights; a bound on K
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1),
#'        weights = 1 / rate)
#' bounded <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1),
#'                   lower = c(K = 0.08))
#' summary(bounded)
#' predict(fit, data.frame(conc = c(0.05, 0.5)))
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
# are then known at the end), prints progress under trace, and during
# pattern discovery records which values each moved parameter changed.
observe_evaluation <- function(problem, q, f) {
  state <- problem$state
  if (isTRUE(state$discovering)) {
    column <- state$evaluations - 1L
    if (column >= 1L) state$discovered$add(column, which(f != state$f0))
    if (column == length(state$q0)) state$discovering <- FALSE
    return(invisible())
  }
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

# Runs a fit: solve(itmax, settings) makes the .Call. An empty-column
# failure is reported by parameter name; any other error (the user's own
# included) passes unchanged. The solver's notes become R conditions.
run_solver <- function(problem, solve) {
  control <- problem$control
  raw <- tryCatch(
    solve(control$maxiter, c(solver_settings(control), free_bounds(problem))),
    error = function(e) {
      column <- regmatches(conditionMessage(e), regexec("Hessian's column ([0-9]+) is empty", conditionMessage(e)))[[1]]
      if (length(column) == 0L) stop(e)
      stop_empty_columns(problem, as.integer(column[2]) + 1L, "the discovered pattern")
    })
  if (is.na(raw[[3]][7])) stop("the solver refused the problem (see the message printed above)", call. = FALSE)
  report_notes(problem, raw[[4]])
  raw
}

# The settings list of the solver's .Call: vorsel_control()'s choices as
# the codes of the C interface (vorsel.h).
solver_settings <- function(control) {
  classic <- control$differences == "classic"
  list(tau = control$tau, eps1 = control$eps1, eps2 = control$eps2, eps3 = control$eps3,
       damping = if (control$damping == "scaled") 1L else 0L,
       fd_rule = if (control$differences == "forward" || (classic && control$delta > 0)) 0L else 1L,
       fd_step = if (classic) 0L else 1L,
       fd_delta = abs(control$delta), reject_nonfinite = 1L)
}

# Notes of the solver (bits of vorsel.h): how the Jacobian was obtained is
# news only under trace.
report_notes <- function(problem, notes) {
  if (!problem$control$trace) return(invisible())
  if (bitwAnd(notes, 2L) != 0L) {
    message("vorsel: the Jacobian's pattern was discovered; a model value that did not move is left out of it")
  }
  if (bitwAnd(notes, 1L) != 0L) {
    message(sprintf("vorsel: the Jacobian comes from %s finite differences (give `jac` for speed and accuracy)",
                    finite_difference_kind(problem$control)))
  }
}

finite_difference_kind <- function(control) {
  if (control$differences != "classic") return(control$differences)
  if (control$delta > 0) "forward" else "central"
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
  if (!is(J0, "dgCMatrix")) {
    message("vorsel: `jac` returns a ", class(J0)[1], "; it is converted to a dgCMatrix at every evaluation")
  }
  shape <- jacobian_shape(jacobian_matrix(J0), problem, "`jac(par, ...)`")
  state$Jq <- state$q0
  state$J <- conform_jacobian(J0, shape)
  solver_jacobian <- function(q) {
    if (!identical(q, state$Jq)) {
      state$J <- conform_jacobian(jacobian(problem$expand(q)), shape)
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
    # keeps its own copy.
    J@x <- J@x * 1
    J
  }
  list(raw = raw, jacobian_at = finish)
}

fit_over_pattern <- function(problem, pattern) {
  shape <- jacobian_shape(pattern, problem, "`pattern`")
  template <- shape$template
  raw <- run_solver(problem, function(itmax, settings) {
    .Call(C_vorsel_fit, solver_model(problem), function(q) template, problem$state$q0, problem$obs, 0L,
          length(template@x), -1L, itmax, settings, 1L, environment())
  })
  list(raw = raw, jacobian_at = function(q, fitted) difference_jacobian(problem, template, q, fitted))
}

fit_discovered <- function(problem) {
  state <- problem$state
  m <- length(state$q0)
  state$discovering <- TRUE
  state$discovered <- pattern_recorder(m)
  if (problem$control$trace) cat(sprintf("  discovering the Jacobian's pattern (%d model evaluations)\n", m + 1L))
  capacity <- as.integer(min(.Machine$integer.max, max(problem$n, m)))
  raw <- run_solver(problem, function(itmax, settings) {
    .Call(C_vorsel_fit, solver_model(problem), NULL, state$q0, problem$obs, 0L, capacity, -1L, itmax,
          settings, 2L, environment())
  })
  list(raw = raw, jacobian_at = function(q, fitted) {
    rows <- state$discovered$rows()
    template <- new("dgCMatrix", i = as.integer(unlist(rows)) - 1L, p = c(0L, cumsum(lengths(rows))),
                    x = rep(1, sum(lengths(rows))), Dim = c(problem$n, m), Dimnames = list(NULL, names(state$q0)))
    difference_jacobian(problem, template, q, fitted)
  })
}

# The rows that pattern discovery saw change, column by column. The list
# lives in this closure, so adding a column does not copy it.
pattern_recorder <- function(m) {
  rows <- vector("list", m)
  list(add = function(column, changed) rows[[column]] <<- changed, rows = function() rows)
}

# The Jacobian at q over template's pattern by the solver's grouped finite
# differences with the fit's rule; fitted = the model values at q.
difference_jacobian <- function(problem, template, q, fitted) {
  model <- function(q) check_model_values(problem$model(problem$expand(q)), problem$n)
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
  if (problem$control$trace) {
    cat(sprintf("vorsel: %s after %d iterations, sum of squares %.8g (%.1f s)\n", stop_message(reason),
                as.integer(info[["iterations"]]), info[["ss_final"]],
                proc.time()[["elapsed"]] - state$started))
  }
  structure(list(
    par = par, fitted.values = fitted, residuals = residuals,
    ss_start = info[["ss_start"]], ss_final = info[["ss_final"]],
    gradient = max(abs(as.vector(Matrix::crossprod(jacobian, residuals)))),
    iterations = as.integer(info[["iterations"]]), reason = reason, message = stop_message(reason),
    converged = reason %in% c(1L, 2L, 6L),
    counts = c(fn = info[["fn_evaluations"]], jac = info[["jac_evaluations"]], solve = info[["solves"]]),
    info = info, fixed = !problem$free, jacobian = jacobian,
    df.residual = problem$n - sum(problem$free), nobs = problem$n,
    control = problem$control, call = call),
    class = "vorsel")
}

stop_message <- function(reason) {
  switch(as.character(reason),
    "1" = "the gradient is small (largest |J^T e| <= eps1)",
    "2" = "the relative step is small (||dp||^2 <= eps2^2 ||p||^2)",
    "3" = "the iteration limit (maxiter) was reached",
    "4" = "the normal equations are singular (the step grew too large)",
    "5" = "no step lowered the sum of squares in 30 tries with growing damping",
    "6" = "the sum of squares is small (<= eps3)",
    "7" = "the model gave non-finite values at a trial point",
    "unknown stopping rule")
}
