#' Options of a vorsel fit
#'
#' Settings of the Levenberg-Marquardt iteration that [vorsel()] runs: the
#' initial damping, the three stopping thresholds and whether two of them
#' are relative, the finite-difference step, the iteration limit and
#' progress output.
#'
#' The fit stops at the first of these rules that holds (see
#' [vorsel()], values `reason` and `converged`): the largest entry of the
#' gradient \eqn{|J^T e|} is small (rule 1); the squared step
#' \eqn{\|\Delta p\|^2} is at most `eps2^2` times \eqn{\|p\|^2} (rule 2);
#' the sum of squares is small (rule 6); `maxiter` iterations have been made
#' (rule 3).
#'
#' With `relative = TRUE` (the default) "small" is measured against the
#' problem itself, so that the same defaults serve data of any scale (a
#' decay measured in units of 1e-8 as well as one in units of 1e6): rule 1
#' holds when the largest \eqn{|J^T e|} is at most `eps1` times its value at
#' the start, and rule 6 when the sum of squares is at most `eps3` times the
#' sum of squares at the start. With `relative = FALSE` both thresholds are
#' absolute, as the solver takes them: largest \eqn{|J^T e|} at most `eps1`,
#' sum of squares at most `eps3`. Rule 2 is relative to the size of the
#' parameters either way.
#'
#' @param tau Initial damping, relative to the largest diagonal entry of
#'   \eqn{J^T J}: a single positive number. Larger values start with shorter,
#'   gradient-like steps.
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
#' @param delta Smallest finite-difference step, used when the Jacobian is
#'   approximated (no `jac`): a single non-zero number. Positive values
#'   select forward differences, negative values central differences (twice
#'   the model evaluations, more accurate). The step for parameter `j` is the
#'   larger of `abs(delta)` and `1e-4 * abs(par[j])`.
#' @param maxiter Largest number of iterations: a single whole number
#'   \eqn{\ge 1}.
#' @param trace `TRUE` prints the sum of squares as the fit improves it (one
#'   line per model evaluation that lowers it, with the time taken), for
#'   watching long fits; `FALSE` (default) prints nothing.
#' @param relative `TRUE` (default): `eps1` and `eps3` are relative to the
#'   gradient and the sum of squares at the start; `FALSE`: they are
#'   absolute thresholds.
#' @return A list of class `"vorsel_control"` with the checked settings.
#' @examples
#' vorsel_control()
#' vorsel_control(maxiter = 500, delta = -1e-6, trace = TRUE)
#' # the absolute thresholds of the solver
#' vorsel_control(eps1 = 1e-12, eps3 = 1e-12, relative = FALSE)
#' @export
vorsel_control <- function(tau = 1e-3, eps1 = 1e-14, eps2 = 1e-12, eps3 = 1e-24, delta = 1e-6,
                           maxiter = 100L, trace = FALSE, relative = TRUE) {
  check_number(tau, "tau", positive = TRUE)
  check_number(eps1, "eps1")
  check_number(eps2, "eps2")
  check_number(eps3, "eps3")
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
  structure(list(tau = as.double(tau), eps1 = as.double(eps1), eps2 = as.double(eps2),
                 eps3 = as.double(eps3), delta = as.double(delta), maxiter = as.integer(maxiter),
                 trace = trace, relative = relative),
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

is_number <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x)

check_number <- function(x, name, positive = FALSE) {
  ok <- is_number(x) && (if (positive) x > 0 else x >= 0)
  if (!ok) {
    stop(sprintf("`%s` must be a single finite number %s", name, if (positive) "> 0" else ">= 0"),
         call. = FALSE)
  }
}

# control as a "vorsel_control" object: made by vorsel_control(), or a
# list of its arguments.
as_vorsel_control <- function(control) {
  if (inherits(control, "vorsel_control")) return(control)
  if (!is.list(control)) {
    stop("`control` must come from vorsel_control() or be a list of its arguments", call. = FALSE)
  }
  unknown <- setdiff(names(control), names(formals(vorsel_control)))
  if (is.null(names(control)) && length(control) > 0L) unknown <- "(unnamed entries)"
  if (length(unknown) > 0L) {
    stop("`control` has entries that vorsel_control() does not know: ", paste(unknown, collapse = ", "),
         call. = FALSE)
  }
  do.call(vorsel_control, control)
}
