# The formula interface of vorsel(): y ~ model in the variables of `data`
# and the parameters named by `start`, turned into a model function of the
# parameter vector and, where stats::deriv() can differentiate the
# right-hand side (or a selfStart model returns its gradient), an analytic
# Jacobian; otherwise the fit takes finite differences, over the pattern
# that indexed parameters (A[g]) give, or over a discovered one.

# The arguments that a formula fit takes besides vorsel()'s own.
formula_argument_names <- c("formula", "data", "start", "subset", "na.action", "model", "algorithm", "trace")

# The further arguments of a formula fit, evaluated; `subset` is kept as
# its expression, to be evaluated among the variables of `data` as nls()
# does.
formula_arguments <- function(...) {
  expressions <- as.list(substitute(list(...)))[-1L]
  labels <- names(expressions)
  if (length(expressions) > 0L && (is.null(labels) || any(labels == ""))) {
    stop("with a formula, the further arguments must be named: ", formula_argument_list(), call. = FALSE)
  }
  unknown <- setdiff(labels, formula_argument_names)
  if (length(unknown) > 0L) {
    stop("with a formula, the further arguments are ", formula_argument_list(), ", not ",
         paste0("`", unknown, "`", collapse = ", "), call. = FALSE)
  }
  values <- list()
  for (k in seq_along(labels)) {
    values[labels[k]] <- list(if (labels[k] == "subset") expressions[[k]] else ...elt(k))
  }
  values
}

formula_argument_list <- function() {
  paste0(paste0("`", formula_argument_names, "`", collapse = ", "),
         " (and vorsel()'s own `weights`, `fixed`, `lower`, `upper`, `pattern` and `control`)")
}

# The fit of a formula. As in nls(), the second and third arguments of
# vorsel() are `data` and `start` when they are not named.
vorsel_formula <- function(call, formula, data, start, obs, args, pattern, fixed, weights, caller, lower, upper,
                           control, loss, blocks = NULL) {
  if (!is.null(obs)) stop("`obs` is for model functions: a formula has its response on the left", call. = FALSE)
  if (is.null(formula)) formula <- args$formula
  if (is.null(formula)) {
    stop("`par` is missing: give starting values and a model function `fn`, or a formula", call. = FALSE)
  }
  if (!inherits(formula, "formula")) stop("`formula` must be a formula", call. = FALSE)
  if (!is.null(args$data)) data <- args$data
  if (!is.null(args$start)) start <- args$start
  if (is.function(data)) stop("with a formula, the second argument is `data`, not a function", call. = FALSE)
  if (!is.null(data) && !is.list(data) && !is.environment(data)) {
    stop("`data` must be a data frame, a list or an environment", call. = FALSE)
  }
  enclosure <- environment(formula)
  if (is.null(enclosure)) enclosure <- caller
  rhs <- formula[[length(formula)]]
  control <- formula_control(control, args)
  if (is.null(start) && !is_self_start(rhs, enclosure)) start <- unit_start(formula, data, enclosure)
  parameters <- if (!is.null(start)) start_parameters(start)
  parameter_names <- if (is.null(start)) self_start_parameters(rhs, enclosure) else names(parameters$shapes)
  frame <- formula_frame(formula, data, parameter_names, enclosure, caller, args, weights)
  if (is.null(start)) {
    start <- stats::getInitial(formula, data = c(as.list(frame$env), as.list(frame$frame)))
    parameters <- start_parameters(start)
  }
  unused <- setdiff(names(parameters$shapes), all.vars(rhs))
  if (length(unused) > 0L) {
    stop("`start` names parameters that the right-hand side of the formula does not use: ",
         paste(unused, collapse = ", "), call. = FALSE)
  }
  env <- frame$env
  response <- if (length(formula) == 3L) response_values(formula[[2L]], env)
  n <- if (is.null(response)) frame$n else length(response)
  if (identical(args$algorithm, "plinear")) {
    linear <- partially_linear(formula, env, parameters, response, frame$weights)
    formula <- linear$formula
    rhs <- formula[[length(formula)]]
    parameters <- linear$parameters
  }
  shapes <- parameters$shapes
  gradient_cache <- new.env(parent = emptyenv())
  # the fit asks again for the values at the start, which are known
  model <- function(p) {
    if (identical(p, gradient_cache$p)) gradient_cache$value else formula_values(rhs, env, p, shapes, n, gradient_cache)
  }
  start_values <- formula_values(rhs, env, parameters$par, shapes, n, gradient_cache)
  check_start_values(start_values, n, frame$frame)
  derivatives <- symbolic_jacobian(rhs, env, shapes, n)
  kind <- "symbolic"
  if (is.null(derivatives)) {
    derivatives <- gradient_jacobian(rhs, env, shapes, n, gradient_cache)
    kind <- "gradient attribute"
  }
  if (is.null(derivatives)) {
    kind <- "finite differences"
    if (is.null(pattern)) pattern <- index_pattern(rhs, env, shapes, n)
  }

  fit <- vorsel(parameters$par, model, derivatives, obs = response, pattern = pattern, fixed = fixed,
                weights = frame$weights, lower = lower, upper = upper, control = control, loss = loss,
                blocks = blocks)
  # the call as nls() shows it: formula, data, start
  renamed <- c(par = "formula", fn = "data", jac = "start")
  matched <- names(call) %in% names(renamed)
  names(call)[matched] <- renamed[names(call)[matched]]
  fit$call <- call
  fit$formula <- formula
  fit$environment <- env
  fit$shapes <- shapes
  fit$data <- data
  fit$model_frame <- frame$frame
  fit$na.action <- attr(frame$frame, "na.action")
  if (isTRUE(args$model)) fit$model <- frame$frame
  fit$derivatives <- kind
  fit
}

# nls()'s `algorithm` and `trace` in a formula fit: "default" and "port"
# are what vorsel does anyway (bounds need no other algorithm); "plinear"
# is taken up by partially_linear(). trace = TRUE is control's.
formula_control <- function(control, args) {
  algorithm <- args$algorithm
  if (!is.null(algorithm)) {
    if (!is.character(algorithm) || length(algorithm) != 1L || !algorithm %in% c("default", "port", "plinear")) {
      stop('`algorithm` must be "default", "port" or "plinear"', call. = FALSE)
    }
  }
  trace <- args$trace
  if (is.null(trace)) return(control)
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace)) stop("`trace` must be TRUE or FALSE", call. = FALSE)
  control <- as_vorsel_control(control)
  control$trace <- trace
  control
}

# nls()'s partially linear model (algorithm = "plinear"): the right-hand
# side gives the columns of a matrix X(theta), and the model is
# X(theta) beta with the linear coefficients beta named .lin (one column)
# or .lin1, .lin2, ... as nls() names them. vorsel fits theta and beta
# together, which has the same least-squares solution; beta starts from the
# linear least-squares fit at the starting theta. Returns the formula of
# the full model and the parameters with beta.
partially_linear <- function(formula, env, parameters, response, weights) {
  if (is.null(response)) stop('algorithm = "plinear" needs a response on the left of the formula', call. = FALSE)
  rhs <- formula[[length(formula)]]
  assign_parameters(env, parameters$par, parameters$shapes)
  X <- as.matrix(eval(rhs, env))
  n <- length(response)
  if (!is.numeric(X) || nrow(X) != n || !all(is.finite(X))) {
    stop('with algorithm = "plinear" the right-hand side must give finite values in a vector or a matrix of ',
         n, " rows at the starting values", call. = FALSE)
  }
  names_linear <- if (ncol(X) == 1L) ".lin" else paste0(".lin", seq_len(ncol(X)))
  root <- if (is.null(weights)) 1 else sqrt(weights)
  beta <- qr.coef(qr(root * X), root * response)
  if (anyNA(beta)) stop('with algorithm = "plinear" the columns of the right-hand side must be independent at the starting values', call. = FALSE)
  coefficients <- as.call(c(as.name("c"), lapply(names_linear, as.name)))
  formula[[length(formula)]] <- if (ncol(X) == 1L) {
    call("*", rhs, as.name(".lin"))
  } else {
    call("drop", call("%*%", rhs, coefficients))
  }
  start <- c(as.list(parameters$par), as.list(stats::setNames(beta, names_linear)))
  list(formula = formula, parameters = start_parameters(start))
}

# The selfStart function that the right-hand side calls, or NULL.
self_start_function <- function(rhs, enclosure) {
  function_of <- if (is.call(rhs) && is.name(rhs[[1L]])) {
    tryCatch(get(as.character(rhs[[1L]]), envir = enclosure, mode = "function"), error = function(e) NULL)
  }
  if (inherits(function_of, "selfStart") && !is.null(attr(function_of, "pnames"))) function_of
}

is_self_start <- function(rhs, enclosure) !is.null(self_start_function(rhs, enclosure))

# nls()'s guess for a formula without `start` that is not a selfStart
# model: the names that are neither in `data` nor in the formula's
# environment are the parameters, starting at 1, with a warning.
unit_start <- function(formula, data, enclosure) {
  source <- if (is.null(data)) enclosure else data
  found <- function(v) !inherits(tryCatch(eval(as.name(v), source, enclosure), error = function(e) e), "error")
  variables <- all.vars(formula)
  unknown <- variables[!vapply(variables, found, logical(1))]
  if (length(unknown) == 0L) {
    stop("a formula needs `start` (the starting values, named by parameter) unless its right-hand side is ",
         "a selfStart model such as SSlogis(), whose getInitial() finds them", call. = FALSE)
  }
  warning("no `start` given: the parameters ", paste(unknown, collapse = ", "),
          " (the names found neither in `data` nor in the formula's environment) start at 1, as nls() starts ",
          "them; give `start`, or use a selfStart model", call. = FALSE)
  as.list(stats::setNames(rep(1, length(unknown)), unknown))
}

# The parameters of a selfStart model on the right-hand side, named as the
# formula names them, for a formula without `start`.
self_start_parameters <- function(rhs, enclosure) {
  function_of <- self_start_function(rhs, enclosure)
  pnames <- attr(function_of, "pnames")
  matched <- as.list(match.call(function_of, rhs))[-1L][pnames]
  if (!all(vapply(matched, is.name, logical(1)))) {
    stop("the parameters of a selfStart model without `start` must be plain names", call. = FALSE)
  }
  vapply(matched, as.character, character(1))
}

# The variables of the formula, as nls() takes them: those of the response's
# length go into a model frame, made by model.frame() with `subset`,
# `weights` (evaluated among the variables of `data`, then where vorsel()
# was called) and `na.action` (by default getOption("na.action"), so
# na.omit()); the others (constants) are taken as they are. Both are put
# into an environment whose parent is the formula's, so that functions and
# other objects come from there; the parameters are assigned into it at
# each evaluation.
formula_frame <- function(formula, data, parameter_names, enclosure, caller, args, weights) {
  variables <- setdiff(all.vars(formula), parameter_names)
  source <- if (is.null(data)) enclosure else data
  lookup <- function(v) eval(as.name(v), source, enclosure)
  values <- lapply(stats::setNames(variables, variables), function(v) {
    tryCatch(lookup(v), error = function(e) {
      stop(sprintf("the formula uses `%s`, which is neither in `data` nor in the formula's environment, nor a parameter of `start`", v), call. = FALSE)
    })
  })
  rows <- vapply(values, NROW, numeric(1))
  n <- if (length(formula) == 3L) NROW(eval(formula[[2L]], source, enclosure)) else max(c(rows, 1))
  in_frame <- variables[rows == n & vapply(values, function(v) is.atomic(v) || is.data.frame(v), logical(1))]
  evaluate <- function(expr) if (!is.null(expr)) eval(expr, if (is.null(data)) list() else data, caller)
  w <- evaluate(weights)
  chosen <- evaluate(args$subset)
  env <- new.env(parent = enclosure)
  for (v in setdiff(variables, in_frame)) assign(v, values[[v]], envir = env)
  if (length(in_frame) == 0L) {
    if (!is.null(chosen) || !is.null(args$na.action)) {
      stop("`subset` and `na.action` need variables with one value per observation", call. = FALSE)
    }
    return(list(env = env, frame = NULL, n = n, weights = w))
  }
  labels <- if (is.data.frame(data) && nrow(data) == n) row.names(data) else c(NA_integer_, -as.integer(n))
  frame_data <- structure(values[in_frame], names = in_frame, row.names = labels, class = "data.frame")
  if (!is.null(w) && (!is.numeric(w) || length(w) != n)) {
    stop(sprintf("`weights` must be NULL or %d finite numbers >= 0, one per observation", n), call. = FALSE)
  }
  # model.frame() is needed only to subset, or to act on missing values
  if (is.null(chosen) && is.null(args$na.action) && !any(vapply(values[in_frame], anyNA, logical(1))) &&
      !anyNA(w)) {
    frame <- frame_data
    if (!is.null(w)) frame[["(weights)"]] <- w
  } else {
    frame_formula <- stats::as.formula(call("~", Reduce(function(a, b) call("+", a, b), lapply(in_frame, as.name))),
                                       env = enclosure)
    frame_arguments <- list(formula = frame_formula, data = frame_data)
    if (!is.null(w)) frame_arguments$weights <- w
    if (!is.null(chosen)) frame_arguments$subset <- chosen
    if (!is.null(args$na.action)) frame_arguments$na.action <- args$na.action
    frame <- do.call(stats::model.frame, frame_arguments)
  }
  for (k in seq_along(in_frame)) assign(in_frame[k], frame[[k]], envir = env)
  list(env = env, frame = frame, n = nrow(frame), weights = stats::model.weights(frame))
}

# The right-hand side's values at the start, or an error that names the
# first observation where it is not finite (and its row of `data`).
check_start_values <- function(values, n, frame) {
  if (!is.numeric(values) || length(values) != n) {
    stop(sprintf("the right-hand side of the formula must give %d numeric values (one per observation), not %s", n,
                 if (is.numeric(values)) length(values) else paste("an object of class", class(values)[1])),
         call. = FALSE)
  }
  bad <- which(!is.finite(values))
  if (length(bad) == 0L) return(invisible(values))
  k <- bad[1]
  row <- if (!is.null(frame)) row.names(frame)[k]
  stop(sprintf("the right-hand side of the formula is not finite (%s) at the starting values for observation %d%s%s",
               format(values[k]), k, if (!is.null(row) && row != as.character(k)) sprintf(" (row \"%s\" of the data)", row) else "",
               if (length(bad) > 1L) sprintf(" and %d more", length(bad) - 1L) else ""), call. = FALSE)
}

# start as a named parameter vector, with the length of each named
# parameter: a vector parameter b of length 3 gives b1, b2, b3, as in nls().
start_parameters <- function(start) {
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
  labels <- names(shapes)
  if (length(p) == length(shapes)) {
    for (k in seq_along(shapes)) assign(labels[k], p[[k]], envir = env)
    return(invisible())
  }
  last <- cumsum(shapes)
  for (k in seq_along(shapes)) assign(labels[k], unname(p[(last[k] - shapes[k] + 1L):last[k]]), envir = env)
}

# The right-hand side at p; a single value stands for all n observations.
# A gradient attribute of the value (a selfStart model's) is kept in
# `cache` with its point, for gradient_jacobian().
formula_values <- function(rhs, env, p, shapes, n, cache = NULL) {
  assign_parameters(env, p, shapes)
  value <- eval(rhs, env)
  gradient <- attr(value, "gradient")
  if (is.numeric(value) && length(value) == 1L && n > 1L) value <- rep(value, n)
  if (is.numeric(value) && !is.double(value)) storage.mode(value) <- "double"
  value <- as.vector(value)
  if (!is.null(cache)) {
    cache$p <- p
    cache$gradient <- gradient
    cache$value <- value
  }
  value
}

# A dgCMatrix that stores every entry of an n x m dense Jacobian, whose
# values are then replaced at each evaluation. Its slots are set directly
# on an empty one: they are sound by construction, and new()'s validity
# check would cost more than a small fit.
dense_template <- function(n, labels) {
  m <- length(labels)
  template <- empty_csparse
  attr(template, "Dim") <- c(as.integer(n), m)
  attr(template, "Dimnames") <- list(NULL, labels)
  attr(template, "i") <- rep.int(seq_len(n) - 1L, m)
  attr(template, "p") <- seq.int(0L, by = as.integer(n), length.out = m + 1L)
  attr(template, "x") <- numeric(n * m)
  template
}

empty_csparse <- methods::new("dgCMatrix")

# The Jacobian function from stats::deriv(), or NULL when the right-hand
# side has vector parameters or functions that deriv() does not know. The
# Jacobian is dense, every entry stored: a derivative that is 0 at the start
# may not be elsewhere.
symbolic_jacobian <- function(rhs, env, shapes, n) {
  if (any(shapes != 1L)) return(NULL)
  gradient <- tryCatch(stats::deriv(rhs, names(shapes)), error = function(e) NULL)
  if (is.null(gradient)) return(NULL)
  # made once, then only its values change: building a Matrix object each
  # time would cost more than the fit of a small model
  template <- dense_template(n, names(shapes))
  function(p) {
    assign_parameters(env, p, shapes)
    G <- attr(eval(gradient, env), "gradient")
    if (is.null(G)) stop("the derivatives of the formula could not be evaluated", call. = FALSE)
    attr(template, "x") <- if (nrow(G) == 1L && n > 1L) rep(as.double(G), each = n) else as.double(G)
    template
  }
}

# The Jacobian from the "gradient" attribute that the right-hand side's
# value carries (as selfStart models give it), with a column named by each
# parameter; NULL when the value at the start has no such attribute. The
# model's last evaluation is reused when the Jacobian is asked for at the
# same point.
gradient_jacobian <- function(rhs, env, shapes, n, cache) {
  G <- cache$gradient
  if (any(shapes != 1L) || !is.matrix(G) || !is.numeric(G) || !(nrow(G) %in% c(1L, n)) ||
      !all(names(shapes) %in% colnames(G))) {
    return(NULL)
  }
  columns <- match(names(shapes), colnames(G))
  template <- dense_template(n, names(shapes))
  function(p) {
    if (!identical(p, cache$p)) formula_values(rhs, env, p, shapes, n, cache)
    G <- cache$gradient
    if (!is.matrix(G) || !all(names(shapes) %in% colnames(G))) {
      stop("the right-hand side lost its gradient attribute during the fit", call. = FALSE)
    }
    G <- G[, columns, drop = FALSE]
    attr(template, "x") <- if (nrow(G) == 1L && n > 1L) rep(as.double(G), each = n) else as.double(G)
    template
  }
}

# The Jacobian's pattern of a right-hand side whose vector parameters
# appear only indexed by variables, as A[g] with g one index per
# observation: row i depends on A[g[i]] alone, and on every scalar
# parameter. NULL when some parameter is used otherwise (the pattern is then
# discovered).
index_pattern <- function(rhs, env, shapes, n) {
  if (all(shapes == 1L)) return(NULL)
  uses <- parameter_uses(rhs, names(shapes))
  if (is.null(uses)) return(NULL)
  offsets <- cumsum(shapes) - shapes
  rows <- list()
  columns <- list()
  for (name in names(shapes)) {
    for (use in uses[[name]]) {
      if (is.null(use)) {
        if (shapes[[name]] != 1L) return(NULL)
        index <- rep(1L, n)
      } else {
        index <- tryCatch(eval(use, env), error = function(e) NULL)
        if (is.factor(index)) index <- as.integer(index)
        if (!is.numeric(index) || !(length(index) %in% c(1L, n)) || anyNA(index) ||
            any(index != round(index)) || any(index < 1 | index > shapes[[name]])) {
          return(NULL)
        }
        index <- rep_len(as.integer(index), n)
      }
      rows[[length(rows) + 1L]] <- seq_len(n)
      columns[[length(columns) + 1L]] <- offsets[[name]] + index
    }
  }
  Matrix::sparseMatrix(i = unlist(rows), j = unlist(columns), x = 1, dims = c(n, sum(shapes)))
}

# For each parameter, its uses in expr: NULL for a bare use, the index
# expression for p[index]. NULL when an index involves a parameter.
parameter_uses <- function(expr, parameters) {
  uses <- stats::setNames(vector("list", length(parameters)), parameters)
  ok <- TRUE
  walk <- function(e) {
    if (is.name(e)) {
      name <- as.character(e)
      if (name %in% parameters) uses[[name]] <<- c(uses[[name]], list(NULL))
    } else if (is.call(e)) {
      if (identical(e[[1L]], as.name("[")) && length(e) == 3L && is.name(e[[2L]]) &&
          as.character(e[[2L]]) %in% parameters) {
        if (any(all.vars(e[[3L]]) %in% parameters)) ok <<- FALSE
        uses[[as.character(e[[2L]])]] <<- c(uses[[as.character(e[[2L]])]], list(e[[3L]]))
      } else {
        for (part in as.list(e)) walk(part)
      }
    }
  }
  walk(expr)
  if (ok) uses
}

#' @importFrom stats formula
#' @export
formula.vorsel <- function(x, ...) {
  if (is.null(x$formula)) stop("this fit was made from a model function, not a formula", call. = FALSE)
  x$formula
}
