# The formula interface of vorsel(): y ~ model in the variables of `data`
# and the parameters named by `start`, turned into a model function of the
# parameter vector and, where stats::deriv() can differentiate the
# right-hand side, an analytic Jacobian; otherwise the fit takes finite
# differences over a discovered pattern.

# The fit of a formula. As in nls(), the second and third arguments of
# vorsel() are `data` and `start` when they are not named.
vorsel_formula <- function(call, formula, data, start, obs, dots, pattern, fixed, weights, caller, lower, upper,
                           control) {
  if (!is.null(obs)) stop("`obs` is for model functions: a formula has its response on the left", call. = FALSE)
  if (length(dots) > 0L) {
    named <- names(dots)
    if (is.null(named) || any(named == "") || any(!named %in% c("data", "start"))) {
      stop("with a formula, the further arguments are `data` and `start` only", call. = FALSE)
    }
    if (!is.null(dots$data)) data <- dots$data
    if (!is.null(dots$start)) start <- dots$start
  }
  if (is.function(data)) stop("with a formula, the second argument is `data`, not a function", call. = FALSE)
  parameters <- start_parameters(start)
  rhs <- formula[[length(formula)]]
  unused <- setdiff(names(parameters$shapes), all.vars(rhs))
  if (length(unused) > 0L) {
    stop("`start` names parameters that the right-hand side of the formula does not use: ",
         paste(unused, collapse = ", "), call. = FALSE)
  }
  env <- variable_environment(formula, data, names(parameters$shapes), caller)
  response <- if (length(formula) == 3L) response_values(formula[[2L]], env)
  n <- length(response)
  model <- function(p) formula_values(rhs, env, p, parameters$shapes, n)
  derivatives <- symbolic_jacobian(rhs, env, parameters$shapes, n)
  weights <- if (!is.null(weights)) {
    eval(weights, if (is.environment(data) || is.null(data)) env else data, caller)
  }

  fit <- vorsel(parameters$par, model, derivatives, obs = response, pattern = pattern, fixed = fixed,
                weights = weights, lower = lower, upper = upper, control = control)
  # the call as nls() shows it: formula, data, start
  renamed <- c(par = "formula", fn = "data", jac = "start")
  matched <- names(call) %in% names(renamed)
  names(call)[matched] <- renamed[names(call)[matched]]
  fit$call <- call
  fit$formula <- formula
  fit$environment <- env
  fit$shapes <- parameters$shapes
  fit$data <- data
  fit$derivatives <- if (is.null(derivatives)) "finite differences" else "symbolic"
  fit
}

# start as a named parameter vector, with the length of each named
# parameter: a vector parameter b of length 3 gives b1, b2, b3, as in nls().
start_parameters <- function(start) {
  if (is.null(start)) stop("a formula needs `start`: the starting values, named by parameter", call. = FALSE)
  if (!is.list(start) && !is.numeric(start)) {
    stop("`start` must be a named numeric vector or a named list", call. = FALSE)
  }
  if (is.numeric(start)) start <- as.list(start)
  labels <- names(start)
  if (length(start) == 0L || is.null(labels) || any(labels == "") || anyDuplicated(labels) > 0L) {
    stop("`start` must name every parameter, once", call. = FALSE)
  }
  ok <- vapply(start, function(v) is.numeric(v) && length(v) > 0L && all(is.finite(v)), logical(1))
  if (!all(ok)) stop("`start` must hold finite numbers for ", paste(labels[!ok], collapse = ", "), call. = FALSE)
  shapes <- lengths(start)
  flat <- unlist(lapply(labels, function(name) {
    values <- as.double(start[[name]])
    stats::setNames(values, if (length(values) == 1L) name else paste0(name, seq_along(values)))
  }))
  list(par = flat, shapes = shapes)
}

# The variables of the formula found in data, in an environment whose
# parent is the formula's, so that functions and other objects come from
# there; the parameters are assigned into it at each evaluation.
variable_environment <- function(formula, data, parameters, caller) {
  enclosure <- environment(formula)
  if (is.null(enclosure)) enclosure <- caller
  env <- new.env(parent = enclosure)
  if (is.null(data)) return(env)
  copy_variables(setdiff(all.vars(formula), parameters), data, env, "data")
}

# Assigns into env those of the named variables that source (a data frame,
# a list or an environment, the argument `arg`) holds; returns env.
copy_variables <- function(variables, source, env, arg) {
  if (is.environment(source)) {
    for (v in variables) if (exists(v, envir = source)) assign(v, get(v, envir = source), envir = env)
  } else if (is.list(source)) {
    for (v in intersect(variables, names(source))) assign(v, source[[v]], envir = env)
  } else {
    stop(sprintf("`%s` must be a data frame, a list or an environment", arg), call. = FALSE)
  }
  env
}

response_values <- function(lhs, env) {
  y <- eval(lhs, env)
  if (!is.numeric(y) || length(y) == 0L || !all(is.finite(y))) {
    stop(sprintf("the response %s must be a numeric vector of finite values", deparse1(lhs)), call. = FALSE)
  }
  as.double(y)
}

assign_parameters <- function(env, p, shapes) {
  last <- cumsum(shapes)
  for (k in seq_along(shapes)) assign(names(shapes)[k], unname(p[(last[k] - shapes[k] + 1L):last[k]]), envir = env)
}

# The right-hand side at p; a single value stands for all n observations.
formula_values <- function(rhs, env, p, shapes, n) {
  assign_parameters(env, p, shapes)
  value <- eval(rhs, env)
  if (is.numeric(value) && length(value) == 1L && n > 1L) value <- rep(value, n)
  if (is.numeric(value) && !is.double(value)) storage.mode(value) <- "double"
  as.vector(value)
}

# The Jacobian function from stats::deriv(), or NULL when the right-hand
# side has vector parameters or functions that deriv() does not know. The
# Jacobian is dense, every entry stored: a derivative that is 0 at the start
# may not be elsewhere.
symbolic_jacobian <- function(rhs, env, shapes, n) {
  if (any(shapes != 1L)) return(NULL)
  gradient <- tryCatch(stats::deriv(rhs, names(shapes)), error = function(e) NULL)
  if (is.null(gradient)) return(NULL)
  m <- length(shapes)
  # made at the first evaluation, then only its values change: building a
  # Matrix object each time would cost more than the fit of a small model
  template <- NULL
  function(p) {
    assign_parameters(env, p, shapes)
    G <- attr(eval(gradient, env), "gradient")
    if (is.null(G)) stop("the derivatives of the formula could not be evaluated", call. = FALSE)
    rows <- nrow(G)
    if (rows == 1L && n > 1L) {
      G <- G[rep(1L, n), , drop = FALSE]
      rows <- n
    }
    if (is.null(template) || template@Dim[1] != rows) {
      template <<- new("dgCMatrix", i = rep.int(seq_len(rows) - 1L, m),
                       p = seq.int(0L, by = rows, length.out = m + 1L), x = as.double(G), Dim = c(rows, m),
                       Dimnames = list(NULL, names(shapes)))
      return(template)
    }
    template@x <- as.double(G)
    template
  }
}

#' @importFrom stats formula
#' @export
formula.vorsel <- function(x, ...) {
  if (is.null(x$formula)) stop("this fit was made from a model function, not a formula", call. = FALSE)
  x$formula
}
