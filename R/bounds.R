# Bounds on the parameters. The solver keeps every point it evaluates the
# model at inside the box [lower, upper] (see the Bounds section of
# ?vorsel for the method); here are the checks of the bounds, what a fit
# records of them, and the covariance of estimates of which some ended on
# a bound.

# lower and upper over all parameters, checked; NULL when no free parameter
# has a finite bound.
parameter_box <- function(lower, upper, par, free) {
  if (identical(lower, -Inf) && identical(upper, Inf)) return(NULL)
  lower <- bound_values(lower, par, -Inf, "lower")
  upper <- bound_values(upper, par, Inf, "upper")
  labels <- if (is.null(names(par))) as.character(seq_along(par)) else names(par)
  crossed <- which(lower > upper)
  if (length(crossed) > 0L) {
    stop("`lower` exceeds `upper` for ", ngettext(length(crossed), "parameter ", "parameters "),
         paste(labels[crossed], collapse = ", "), call. = FALSE)
  }
  outside <- which(par < lower | par > upper)
  if (length(outside) > 0L) {
    stop("the starting ", ngettext(length(outside), "value of parameter ", "values of parameters "),
         paste(labels[outside], collapse = ", "), " must lie within `lower` and `upper`", call. = FALSE)
  }
  if (!any(is.finite(lower[free]) | is.finite(upper[free]))) return(NULL)
  list(lower = lower, upper = upper)
}

# A bound for every parameter: one value for all, one per parameter in
# order (names, if any, may be partial), or values named by parameter (the
# others unbounded).
bound_values <- function(bound, par, unbounded, name) {
  m <- length(par)
  if (!is.numeric(bound) || length(bound) == 0L || anyNA(bound)) {
    stop(sprintf("`%s` must be numbers without NA: one for all parameters, one per parameter, or named", name),
         call. = FALSE)
  }
  given <- names(bound)
  bound <- as.double(bound)
  by_name <- !is.null(given) && all(given != "") && !(length(bound) == m && identical(given, names(par)))
  if (by_name) {
    unknown <- setdiff(given, names(par))
    if (length(unknown) > 0L || anyDuplicated(given) > 0L) {
      stop(sprintf("`%s` names parameters that `par` does not have, or names one twice: %s", name,
                   paste(c(unknown, given[duplicated(given)]), collapse = ", ")), call. = FALSE)
    }
    full <- rep(unbounded, m)
    full[match(given, names(par))] <- bound
    return(full)
  }
  if (length(bound) == 1L) return(rep(bound, m))
  if (length(bound) != m) {
    stop(sprintf("`%s` has %d values: give 1, %d (one per parameter), or name the parameters", name,
                 length(bound), m), call. = FALSE)
  }
  bound
}

# The bounds of the free parameters for the solver's settings; none
# without a box.
free_bounds <- function(problem) {
  box <- problem$box
  if (is.null(box)) return(list())
  list(lower = box$lower[problem$free], upper = box$upper[problem$free])
}

# The finite-difference Jacobian at q by the fit's rule, without leaving
# the box.
difference_jacobian_within <- function(problem, model, template, q, fitted) {
  scale <- abs(problem$state$q0)
  scale[scale == 0] <- 1
  settings <- c(solver_settings(problem$control), free_bounds(problem))
  template@x <- .Call(C_vorsel_fdjac_within, model, q, fitted, template@p, template@i, settings, scale,
                      environment())
  template
}

# Records the box in the fit, which free parameters ended on a bound, and
# the gradient over the others only: a parameter held by its bound need not
# have a small gradient.
with_box <- function(fit, box) {
  if (is.null(box)) return(fit)
  fit$lower <- box$lower
  fit$upper <- box$upper
  free <- !fit$fixed
  q <- fit$par[free]
  low <- box$lower[free]
  high <- box$upper[free]
  g <- as.vector(Matrix::crossprod(fit$jacobian, fit$residuals))
  status <- ifelse(q <= low, "lower", ifelse(q >= high, "upper", NA_character_))
  fit$at_bound <- stats::setNames(status, estimate_labels(fit))
  blocked <- (q <= low & g <= 0) | (q >= high & g >= 0)
  fit$gradient <- max(c(0, abs(g[!blocked])))
  fit
}

any_at_bound <- function(object) !is.null(object$at_bound) && any(!is.na(object$at_bound))

# The fit with its parameters on a bound treated as held: the covariance of
# the others is conditional on them.
interior_fit <- function(object) {
  inside <- is.na(object$at_bound)
  inner <- object
  inner$jacobian <- object$jacobian[, inside, drop = FALSE]
  inner$fixed[which(!object$fixed)[!inside]] <- TRUE
  inner$at_bound <- NULL
  inner
}

# Variances of the free estimates; NA for those on a bound.
variances_within_bounds <- function(object) {
  inside <- is.na(object$at_bound)
  variances <- stats::setNames(rep(NA_real_, length(inside)), estimate_labels(object))
  if (any(inside)) variances[inside] <- estimate_variances(interior_fit(object))
  variances
}

# vcov() with NA in the rows and columns of the estimates on a bound.
covariance_within_bounds <- function(object, dense) {
  inside <- which(is.na(object$at_bound))
  labels <- estimate_labels(object)
  m <- length(labels)
  if (is.null(dense)) dense <- m <= dense_limit
  inner <- if (length(inside) > 0L) vcov.vorsel(interior_fit(object), dense = dense)
  if (isTRUE(dense)) {
    covariance <- matrix(NA_real_, m, m, dimnames = list(labels, labels))
    if (!is.null(inner)) covariance[inside, inside] <- inner
    return(covariance)
  }
  entries <- if (is.null(inner)) data.frame(i = integer(), j = integer(), x = numeric()) else
    Matrix::summary(as(inner, "TsparseMatrix"))
  bound <- which(!is.na(object$at_bound))
  row <- c(inside[entries$i], bound)
  col <- c(inside[entries$j], bound)
  Matrix::sparseMatrix(i = pmax(row, col), j = pmin(row, col), x = c(entries$x, rep(NA_real_, length(bound))),
                       dims = c(m, m), dimnames = list(labels, labels), symmetric = TRUE)
}

# The estimates on a bound: a character vector of "lower" or "upper"
# named by parameter (empty without any).
bound_report <- function(object) {
  if (!any_at_bound(object)) return(character())
  object$at_bound[!is.na(object$at_bound)]
}

print_bound_report <- function(at_bound, max_print, digits) {
  if (length(at_bound) == 0L) return(invisible())
  shown <- utils::head(at_bound, max_print)
  cat("On a bound, without standard error (those of the others hold it there): ",
      paste0(names(shown), " (", shown, ")", collapse = ", "),
      if (length(at_bound) > length(shown)) sprintf(", ... (%d in all)", length(at_bound)), "\n", sep = "")
}
