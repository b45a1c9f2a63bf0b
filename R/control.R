#' Options of a vorsel fit
#'
#' Settings of the Levenberg-Marquardt iteration that [vorsel()] runs: the
#' initial damping, the stopping thresholds and whether two of them are
#' relative, the finite-difference step, the iteration limit and progress
#' output.
#'
#' The fit stops at the first of its stopping rules that holds: a small
#' gradient (`eps1`), a small relative step (`eps2`), a small sum of
#' squares (`eps3`), no step beyond the rounding error of the sum of
#' squares (`eps_gain`), or `maxiter` iterations. [vorsel-convergence]
#' describes the rules, the damping and what `converged` means.
#'
#' @param tau Initial damping: a single positive number, or `NULL` (default)
#'   for `2.5e-6` with `damping = "scaled"` and `1e-3` with `"identity"`.
#'   Larger values start with shorter, gradient-like steps. With
#'   `damping = "scaled"` it is relative to each parameter's own diagonal
#'   entry of \eqn{J^T J}, with `"identity"` to the largest one.
#' @param eps1 Threshold of the gradient rule: a single number \eqn{\ge 0};
#'   a fraction of the largest gradient entry at the start (default
#'   `1e-14`), or with `relative = FALSE` a bound on the largest gradient
#'   entry itself.
#' @param eps2 Threshold on the relative step: a single number \eqn{\ge 0}.
#' @param eps3 Threshold of the sum-of-squares rule: a single number
#'   \eqn{\ge 0}; a fraction of the sum of squares at the start (default
#'   `1e-24`, which only a fit that reproduces its data all but exactly
#'   reaches), or with `relative = FALSE` a bound on the sum of squares
#'   itself.
#' @param delta Smallest finite-difference step of pattern discovery and of
#'   `differences = "classic"`: a single non-zero number. For `"classic"`,
#'   positive values select forward differences, negative values central
#'   differences, and the step for parameter `j` is the larger of
#'   `abs(delta)` and `1e-4 * abs(par[j])`. Pattern discovery moves each
#'   parameter by the larger of `abs(delta)` and `1e-4 * abs(par[j])`.
#' @param damping How the damping enters the normal equations:
#'   `"scaled"` (default) adds \eqn{\mu D} with \eqn{D} the diagonal of
#'   \eqn{J^T J}, or 0.9 times \eqn{D} at the last point when that is larger
#'   (a curvature met far from the solution fades), so that the fit does not
#'   depend on the units of the parameters; `"identity"` adds \eqn{\mu I}.
#' @param differences Finite differences used without `jac`: `"central"`
#'   (default; two model evaluations per group of columns, about 10 correct
#'   digits), `"forward"` (one evaluation, about 8 digits), each with the
#'   step \eqn{r \max(|p_j|, s_j)}, \eqn{r} the cube root (central) or
#'   square root (forward) of the machine epsilon and \eqn{s_j} the
#'   magnitude of `par[j]` at the start (1 for a start at 0); or
#'   `"classic"`, the steps set by `delta`.
#' @param maxiter Largest number of iterations: a single whole number
#'   \eqn{\ge 1}.
#' @param trace `TRUE` prints the sum of squares as the fit improves it (one
#'   line per model evaluation that lowers it, with the time taken), for
#'   watching long fits; `FALSE` (default) prints nothing.
#' @param relative `TRUE` (default): `eps1` and `eps3` are relative to the
#'   gradient and the sum of squares at the start; `FALSE`: they are
#'   absolute thresholds.
#' @param eps_gain Fraction of the sum of squares that the predicted
#'   reduction of a step must fall to before a small gradient ends the fit:
#'   a single number \eqn{\ge 0} (default `1e-4`, so that sigma is within
#'   about 5e-5 of its value at the minimum); `0`: the gradient alone
#'   decides rule 1, and rule 9 is off.
#' @param method How the damping of each step is found, or `NULL` (default)
#'   for `"trust_region"` with `damping = "scaled"` and
#'   `"levenberg_marquardt"` with `"identity"` (whose region would be
#'   measured in the units of the parameters). `"trust_region"` chooses it at every try so that the step, measured in the
#'   damping's weights, is as long as a trust region that grows where the
#'   sum of squares falls as the linear model predicts and shrinks where it
#'   does not (the Gauss-Newton step is taken undamped where it fits, and
#'   first of all when the model predicts it well); it may factorize
#'   several times per try. `"levenberg_marquardt"` starts the damping at
#'   `tau` and raises it after a failed try, lowers it after a successful
#'   one: one factorization per try. Fits with `lower` or `upper`, and fits
#'   whose steps come from conjugate gradients (`solver = "pcg"` or a choice
#'   of `"auto"`), use `"levenberg_marquardt"`, for which `tau` is meant.
#' @param geodesic `TRUE` adds half the geodesic acceleration (Transtrum and
#'   Sethna) to each step, from one more model evaluation and a solve with
#'   the step's factorization, unless it is longer than 0.75 times half the
#'   step: fewer iterations in curved valleys at about twice the model
#'   evaluations. `FALSE` (default): plain steps.
#' @param solver How each damped step \eqn{(J^T J + \mu D) \Delta p = J^T e}
#'   is solved:
#'   * `"auto"` (default) picks one of the others from the pattern of
#'     \eqn{J^T J} before the first factorization, and says which and why
#'     under `trace`: `"schur"` when `blocks` were given to [vorsel()], or
#'     when the pattern lets at least 1000 parameters be eliminated in
#'     blocks, each sharing observations with 8 or more of the kept ones
#'     on average, and leaves at most a fifth of them kept (bundle
#'     adjustment; a grouped model with few shared parameters is as quick
#'     with Cholesky), or, in a fit without bounds whose kept parameters
#'     are more than 6000 (too many for a dense reduced system), `"pcg"`
#'     with `pcg = "schur"`; `"pcg"` when the Cholesky factor
#'     that CHOLMOD's analysis plans would take more than 5e4 operations
#'     per entry of \eqn{J^T J} (and 1e9 in all), or 5e8 entries, or would
#'     be all but dense beyond 1000 parameters (a three-dimensional grid, a
#'     few dense rows in \eqn{J}: where \eqn{J} has fewer than 50
#'     entries per parameter and assembling \eqn{J^T J} would take more
#'     than 50 times as many products as \eqn{J} has entries, the
#'     iterations work through \eqn{J} without forming \eqn{J^T J});
#'     otherwise
#'     `"cholesky"`, and then the fit is the same, to the last bit, as with
#'     `solver = "cholesky"`. Below 1000 free parameters (and without
#'     `blocks`) nothing is weighed: the choice is `"cholesky"`, and the
#'     trace says nothing of it.
#'   * `"cholesky"`: a sparse Cholesky factorization (CHOLMOD).
#'   * `"pcg"`: preconditioned conjugate gradients, on the assembled
#'     \eqn{J^T J}, through products with \eqn{J}, or on the reduced
#'     system of block elimination (see `pcg`), each step
#'     solved to a relative residual of 1e-10 or stopped early by
#'     `pcg_forcing`. Conjugate gradients need no more memory than
#'     \eqn{J^T J}, or \eqn{J}, itself: the choice where a factorization
#'     fills too much (three-dimensional grids, a few dense rows in
#'     \eqn{J}). A system that they do not solve within twice as many steps
#'     as there are free parameters is damped more, as is one that the
#'     factorization finds not positive definite. Standard errors after a
#'     `"pcg"` fit come from the same iterations.
#'   * `"schur"`: block elimination (the Schur complement). Groups of
#'     parameters whose blocks of \eqn{J^T J} are dense and that share no
#'     observation with one another (each point's coordinates in bundle
#'     adjustment, each group's own parameters in a grouped model) are
#'     eliminated through the exact inverses of their small blocks; the
#'     reduced system of the other parameters is factored by LAPACK's dense
#'     Cholesky when it is small or dense, else by CHOLMOD, and the
#'     eliminated parameters follow by back-substitution. The groups are
#'     `blocks` of [vorsel()], or else found in the pattern (parameters with
#'     the same neighbours form a group; groups with few neighbours are
#'     taken first, each excluding its neighbours); with none it is
#'     `"cholesky"`. The estimates are those of `"cholesky"` up to rounding.
#' @param pcg How conjugate gradients (`solver = "pcg"`) reach the damped equations: `"auto"`
#'   (default) chooses per fit from the pattern of \eqn{J}; `"jacobian"`
#'   never forms \eqn{J^T J} and multiplies by \eqn{J} and \eqn{J^T} at
#'   every step of the iterations, preconditioned by the damped diagonal
#'   (the squared column norms of \eqn{J} plus the damping): far cheaper
#'   where \eqn{J^T J} is much denser than \eqn{J} (a few dense rows);
#'   `"normal"` assembles \eqn{J^T J} and preconditions by its block
#'   diagonal (runs of up to 8 consecutive parameters whose block of
#'   \eqn{J^T J} is dense); `"schur"` eliminates blocks of parameters
#'   that share no observation (`blocks` of [vorsel()], or found in the
#'   pattern of \eqn{J} as `solver = "schur"` finds them) and iterates on
#'   the reduced system of the others, which is never formed: its
#'   products go through \eqn{J} and the small inverses of the blocks, and
#'   it is preconditioned by its own block diagonal over groups of kept
#'   parameters that share the same observations (a camera's parameters
#'   in bundle adjustment). This is the choice for bundle adjustments
#'   with more cameras than a dense reduced system can hold. `"auto"`
#'   takes `"jacobian"` when assembling \eqn{J^T J} would take more than
#'   twice as many products as \eqn{J} has entries (rows of four entries
#'   and more, on average). Fits with bounds always assemble.
#' @param pcg_forcing With `solver = "pcg"`, a number in \eqn{[0, 1)} (default
#'   0.1): the
#'   iterations of a step stop once iteration \eqn{i} lowers their quadratic
#'   model \eqn{q} by less than `pcg_forcing` \eqn{|q_i| / i}, so that steps
#'   far from the solution take few iterations (the step's predicted
#'   reduction then comes from \eqn{J} times it); `0` solves every step to a
#'   relative residual of 1e-10. Standard errors are always solved to 1e-10.
#' @param threads The threads the linear solver may use (default 1): block
#'   elimination formed from \eqn{J} (`"schur"`, or `"auto"` where it takes
#'   it) forms its reduced system and back-substitutes with them, at the cost
#'   of one more copy of the reduced system per thread (fewer threads are
#'   used where those copies would outgrow \eqn{J}'s values); `pcg =
#'   "schur"` shares its products with the reduced system among them. The model and
#'   its Jacobian are always evaluated in R's own thread. Steps may differ in
#'   their last bits between thread counts; with one count a fit repeats
#'   exactly.
#' @section The names of nls.control():
#' [vorsel()] also takes `control` as a list of \code{\link{nls.control}()}'s
#' entries (or mixed with these): `maxiter` is the same, `tol` (the relative
#' offset, the square root of the share of the sum of squares that a
#' Gauss-Newton step would still remove) sets `eps_gain` to `tol^2`,
#' `printEval` sets `trace`, and `nDcentral = TRUE` asks for central
#' differences. `minFactor`, `scaleOffset` and `warnOnly` have no
#' counterpart (steps are damped rather than halved; a fit that does not
#' converge ends with a warning): values other than their defaults are
#' ignored with a message. Other names are an error.
#' @return A list of class `"vorsel_control"` with the checked settings.
#' @examples
#' vorsel_control()
#' vorsel_control(maxiter = 500, delta = -1e-6, trace = TRUE)
#' # the absolute thresholds of the solver
#' vorsel_control(eps1 = 1e-12, eps3 = 1e-12, relative = FALSE)
#' # conjugate gradients instead of a factorization
#' vorsel_control(solver = "pcg")
#' # block elimination, with the blocks found in the pattern
#' vorsel_control(solver = "schur")
#' # the damping raised and lowered by the tries' outcomes
#' vorsel_control(method = "levenberg_marquardt")
#' @export
vorsel_control <- function(tau = NULL, eps1 = 1e-14, eps2 = 1e-12, eps3 = 1e-24, delta = 1e-6,
                           maxiter = 100L, trace = FALSE, damping = c("scaled", "identity"),
                           differences = c("central", "forward", "classic"), relative = TRUE,
                           eps_gain = 1e-4, solver = c("auto", "cholesky", "pcg", "schur"),
                           pcg = c("auto", "jacobian", "normal", "schur"), pcg_forcing = 0.1,
                           method = NULL, geodesic = FALSE, threads = 1L) {
  if (nargs() == 0L && !is.null(default_control)) return(default_control)
  damping <- choose_one(damping, "damping")
  if (is.null(method)) method <- if (damping == "scaled") "trust_region" else "levenberg_marquardt"
  method <- choose_one(method, "method", method_choices)
  solver <- choose_one(solver, "solver")
  pcg <- choose_one(pcg, "pcg")
  if (!is_number(pcg_forcing) || pcg_forcing < 0 || pcg_forcing >= 1) {
    stop("`pcg_forcing` must be a single number >= 0 and < 1", call. = FALSE)
  }
  differences <- choose_one(differences, "differences")
  # Scaled damping starts relative to each parameter's own curvature, where
  # far less damping than with mu I gives steps of the same safety. The
  # start is chosen on the figures of bench/damping.R (README, "Convergence
  # on badly scaled problems"): the extended Rosenbrock function's
  # iterations jump with it, and only starts from 2.2e-6 to 3.6e-6 near the
  # earlier 1e-5 need no more than mu I's.
  if (is.null(tau)) tau <- if (damping == "scaled") 2.5e-6 else 1e-3
  check_number(tau, "tau", positive = TRUE)
  check_number(eps1, "eps1")
  check_number(eps2, "eps2")
  check_number(eps3, "eps3")
  check_number(eps_gain, "eps_gain")
  if (!is_number(delta) || delta == 0) {
    stop("`delta` must be a single finite non-zero number", call. = FALSE)
  }
  if (!is_number(maxiter) || maxiter < 1 || maxiter > .Machine$integer.max || maxiter != round(maxiter)) {
    stop("`maxiter` must be a single whole number between 1 and ", .Machine$integer.max, call. = FALSE)
  }
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace)) {
    stop("`trace` must be TRUE or FALSE", call. = FALSE)
  }
  if (!is.logical(relative) || length(relative) != 1L || is.na(relative)) {
    stop("`relative` must be TRUE or FALSE", call. = FALSE)
  }
  if (!is.logical(geodesic) || length(geodesic) != 1L || is.na(geodesic)) {
    stop("`geodesic` must be TRUE or FALSE", call. = FALSE)
  }
  if (!is_number(threads) || threads < 1 || threads > max_threads || threads != round(threads)) {
    stop("`threads` must be a single whole number between 1 and ", max_threads, call. = FALSE)
  }
  structure(list(tau = as.double(tau), eps1 = as.double(eps1), eps2 = as.double(eps2),
                 eps3 = as.double(eps3), delta = as.double(delta), maxiter = as.integer(maxiter),
                 trace = trace, damping = damping, differences = differences, relative = relative,
                 eps_gain = as.double(eps_gain), solver = solver, pcg = pcg,
                 pcg_forcing = as.double(pcg_forcing), method = method, geodesic = geodesic,
                 threads = as.integer(threads)),
            class = "vorsel_control")
}

#' @param x A `"vorsel_control"` object.
#' @param ... Not used.
#' @rdname vorsel_control
#' @method print vorsel_control
#' @export
print.vorsel_control <- function(x, ...) {
  cat("vorsel options:\n")
  settings <- vapply(unclass(x), format, character(1))
  print(noquote(settings))
  invisible(x)
}

# match.arg() with a message that names the argument.
choose_one <- function(value, name, choices = control_choices[[name]]) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices)) {
    stop(sprintf("`%s` must be one of %s", name, paste0('"', choices, '"', collapse = ", ")), call. = FALSE)
  }
  value
}

# The choices of vorsel_control()'s character arguments, read once from its
# defaults.
control_choices <- lapply(formals(vorsel_control)[c("damping", "differences", "solver", "pcg")], eval)

# More threads than this would only wait on one another and the memory.
max_threads <- 1024L

# The values of vorsel_control()'s `method`, whose default depends on the
# damping.
method_choices <- c("trust_region", "levenberg_marquardt")

is_number <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x)

check_number <- function(x, name, positive = FALSE) {
  ok <- is_number(x) && (if (positive) x > 0 else x >= 0)
  if (!ok) {
    stop(sprintf("`%s` must be a single finite number %s", name, if (positive) "> 0" else ">= 0"),
         call. = FALSE)
  }
}

# control as a "vorsel_control" object: made by vorsel_control(), or a
# list of its arguments or of nls.control()'s.
as_vorsel_control <- function(control) {
  if (inherits(control, "vorsel_control")) return(control)
  if (!is.list(control)) {
    stop("`control` must come from vorsel_control() or be a list of its arguments or of nls.control()'s",
         call. = FALSE)
  }
  control <- from_nls_control(control)
  unknown <- setdiff(names(control), names(formals(vorsel_control)))
  if (is.null(names(control)) && length(control) > 0L) unknown <- "(unnamed entries)"
  if (length(unknown) > 0L) {
    stop("`control` has entries that neither vorsel_control() nor nls.control() knows: ",
         paste(unknown, collapse = ", "), call. = FALSE)
  }
  do.call(vorsel_control, control)
}

# The entries of nls.control() as vorsel_control() arguments: maxiter is
# the same; tol, nls's bound on the relative offset (the square root of the
# share of the sum of squares that a Gauss-Newton step would still remove),
# is eps_gain = tol^2; printEval is trace; nDcentral = TRUE asks for central
# differences, vorsel's default anyway. minFactor, scaleOffset and warnOnly
# have no counterpart (vorsel's steps are damped rather than halved, and a
# fit that does not converge ends with a warning, never an error): at
# values other than nls.control()'s defaults they are reported and ignored.
from_nls_control <- function(control) {
  labels <- names(control)
  if (is.null(labels)) return(control)
  if ("tol" %in% labels) {
    if (!is_number(control$tol) || control$tol < 0) stop("`control$tol` must be a single number >= 0", call. = FALSE)
    if (!"eps_gain" %in% labels) control$eps_gain <- control$tol^2
    control$tol <- NULL
  }
  if ("printEval" %in% labels) {
    if (!"trace" %in% labels) control$trace <- control$printEval
    control$printEval <- NULL
  }
  if ("nDcentral" %in% labels) {
    if (isTRUE(control$nDcentral) && !"differences" %in% labels) control$differences <- "central"
    control$nDcentral <- NULL
  }
  defaults <- list(minFactor = 1 / 1024, scaleOffset = 0, warnOnly = FALSE)
  changed <- character()
  for (name in intersect(names(defaults), labels)) {
    if (!identical(control[[name]], defaults[[name]])) changed <- c(changed, name)
    control[[name]] <- NULL
  }
  if (length(changed) > 0L) {
    message("vorsel: `control` entries of nls.control() without a counterpart in vorsel are ignored: ",
            paste(changed, collapse = ", "))
  }
  control
}

# vorsel_control() of the defaults, every fit's unless told otherwise: made
# once, as the checks would cost a small fit a noticeable share of its time.
default_control <- NULL
default_control <- vorsel_control()
