#' Robust losses for vorsel fits
#'
#' A robust fit minimises \deqn{\sum_i a^2 \rho(r_i^2 / a^2)} instead of
#' the sum of squares, \eqn{r_i} the residuals (times \eqn{\sqrt{w_i}} with
#' weights) and \eqn{a} the `scale`: residuals well within the scale count
#' as their squares, those beyond it count for less, so that a few gross
#' outliers no longer pull the fit towards them. The functions
#' \eqn{\rho(z)} of \eqn{z = r^2 / a^2} are those of Ceres and of SciPy's
#' `least_squares()` (its `f_scale` is `scale`), all with
#' \eqn{\rho(z) \approx z} for small \eqn{z}:
#' \describe{
#'   \item{`"linear"`}{\eqn{z}: least squares (the default of [vorsel()]).}
#'   \item{`"huber"`}{\eqn{z} for \eqn{z \le 1}, \eqn{2\sqrt{z} - 1} beyond.}
#'   \item{`"soft_l1"`}{\eqn{2(\sqrt{1 + z} - 1)}.}
#'   \item{`"cauchy"`}{\eqn{\log(1 + z)}.}
#'   \item{`"arctan"`}{\eqn{\arctan(z)}, bounded by \eqn{\pi / 2}.}
#'   \item{`"tukey"`}{\eqn{(1 - (1 - z)^3) / 3} for \eqn{z \le 1}, \eqn{1/3}
#'     beyond: a residual beyond the scale has no influence at all.}
#' }
#' \if{html}{\figure{losses.png}{options: width="60\%" alt="The six losses of a residual at scale 1"}}
#' The fit keeps the sparse normal equations: at each point the residuals
#' and the rows of the Jacobian are rescaled (Triggs' correction, its
#' curvature term left out where \eqn{\rho'' \le 0} as Ceres does), so the
#' pattern of \eqn{J^T J} and its analysis stay those of the plain fit and
#' an iteration costs about as much. The sums reported (`ss_start`,
#' `ss_final`, `deviance()`) are of the robust objective, and so is the
#' gradient; `residuals()`, `fitted()` and `predict()` keep their meaning.
#' The standard errors of [summary.vorsel()], [vcov.vorsel()],
#' `confint()` and `predict(se.fit = TRUE)` are the sandwich (Huber)
#' covariance at the minimum, from sparse solves at any number of
#' parameters; prediction intervals, `hatvalues()` and `cooks.distance()`
#' are those of the IRLS-weighted fit (weights \eqn{\rho'(r_i^2 / a^2)}),
#' see [predict.vorsel()] and [hatvalues.vorsel()];
#' `logLik()`, `AIC()` and `anova()` refuse robust fits, which are not
#' maximum-likelihood fits of a Gaussian model. Cauchy, arctan and Tukey
#' losses are not convex: start close to the solution, from a plain fit for
#' instance.
#'
#' @param name The loss: one of `"linear"`, `"huber"`, `"soft_l1"`,
#'   `"cauchy"`, `"arctan"` and `"tukey"`; or a loss of your own, a
#'   function of a vector `z` that returns `list(rho(z), rho'(z), rho''(z))`
#'   (three vectors as long as `z`), with \eqn{\rho(0) = 0},
#'   \eqn{\rho'(0) = 1} and \eqn{\rho' \ge 0}. Where its \eqn{\rho'' > 0}
#'   the full correction of Triggs applies.
#' @param scale The scale \eqn{a} of the residuals beyond which they count
#'   as outliers: a single positive finite number, on the scale of the
#'   (weighted) residuals.
#' @return An object of class `"vorsel_loss"`: a list with `name` (`"user"`
#'   for a function, kept as `rho`) and `scale`, for the `loss` argument of
#'   [vorsel()].
#' @examples
#' # the losses of a residual r at scale 1, beside its square
#' r <- seq(0, 4, length.out = 201)
#' losses <- c("linear", "huber", "soft_l1", "cauchy", "arctan", "tukey")
#' values <- sapply(losses, function(name) loss_value(vorsel_loss(name), r))
#' matplot(r, values, type = "l", lty = 1, col = 1:6, ylim = c(0, 4), ylab = "a^2 rho(r^2 / a^2)")
#' legend("topleft", losses, lty = 1, col = 1:6, bty = "n")
#'
#' # a decay with three gross outliers: the plain fit is pulled away
#' set.seed(1)
#' x <- seq(0, 5, length.out = 40)
#' y <- 3 * exp(-0.7 * x) + rnorm(40, sd = 0.05)
#' y[c(5, 17, 30)] <- y[c(5, 17, 30)] + c(2, -1.5, 3)
#' plain <- vorsel(y ~ A * exp(-k * x), start = c(A = 1, k = 1))
#' robust <- vorsel(y ~ A * exp(-k * x), start = c(A = 1, k = 1), loss = vorsel_loss("huber", 0.1))
#' rbind(plain = coef(plain), huber = coef(robust))
#' summary(robust)
#' plot(x, y, main = "A decay with three gross outliers")
#' lines(x, fitted(plain), lty = 2)
#' lines(x, fitted(robust), col = 2)
#' legend("topright", c("least squares", "huber, scale 0.1"), lty = c(2, 1), col = 1:2, bty = "n")
#'
#' # a loss of your own: rho and its first two derivatives (here Cauchy's)
#' own <- vorsel_loss(function(z) list(log1p(z), 1 / (1 + z), -1 / (1 + z)^2), scale = 0.1)
#' coef(vorsel(y ~ A * exp(-k * x), start = c(A = 1, k = 1), loss = own))
#' @seealso [vorsel()]
#' @export
vorsel_loss <- function(name, scale = 1) {
  if (!is.numeric(scale) || length(scale) != 1L || !is.finite(scale) || scale <= 0) {
    stop("`scale` must be a single positive finite number", call. = FALSE)
  }
  if (is.function(name)) {
    check_user_loss(name)
    return(structure(list(name = "user", scale = as.double(scale), rho = name), class = "vorsel_loss"))
  }
  if (!is.character(name) || length(name) != 1L || is.na(name) || !name %in% loss_names) {
    stop("`name` must be a function or one of ", paste0('"', loss_names, '"', collapse = ", "), call. = FALSE)
  }
  structure(list(name = name, scale = as.double(scale)), class = "vorsel_loss")
}

# A loss of the user's must give rho(0) = 0, rho'(0) = 1 and finite values
# with rho' >= 0 on a few points, so that its mistakes show here rather
# than as a fit that goes astray.
check_user_loss <- function(rho) {
  z <- c(0, 0.25, 1, 4, 100)
  values <- tryCatch(user_rho(rho, z), error = function(e) {
    stop("`name` as a function must return list(value, first, second) of numeric vectors as long as z: ",
         conditionMessage(e), call. = FALSE)
  })
  if (!all(is.finite(unlist(values))) || any(values$first < 0) || values$value[1] != 0 || values$first[1] != 1) {
    stop("`name` as a function must give finite values, rho(0) = 0, rho'(0) = 1 and rho' >= 0",
         call. = FALSE)
  }
  invisible(rho)
}

# rho(z) of the user's function: a list of value, first and second.
user_rho <- function(rho, z) {
  values <- rho(z)
  if (!is.list(values) || length(values) != 3L ||
      !all(vapply(values, function(v) is.numeric(v) && length(v) == length(z), logical(1)))) {
    stop(sprintf("rho(z) returned no list of three numeric vectors of length %d", length(z)), call. = FALSE)
  }
  stats::setNames(lapply(values, as.double), c("value", "first", "second"))
}

loss_names <- c("linear", "huber", "soft_l1", "cauchy", "arctan", "tukey")

#' @rdname vorsel_loss
#' @param x A `"vorsel_loss"`.
#' @param ... Not used.
#' @method print vorsel_loss
#' @export
print.vorsel_loss <- function(x, ...) {
  cat(loss_label(x), "\n", sep = "")
  invisible(x)
}

#' @rdname vorsel_loss
#' @param loss A `"vorsel_loss"`.
#' @param r Residuals.
#' @return `loss_value()`: the terms \eqn{a^2 \rho(r^2 / a^2)} of the
#'   objective for the residuals `r`.
#' @export
loss_value <- function(loss, r) {
  loss <- as_vorsel_loss(loss)
  if (!is.numeric(r)) stop("`r` must be numeric", call. = FALSE)
  a2 <- loss$scale^2
  a2 * loss_rho(loss, r^2 / a2, derivatives = FALSE)$value
}

# "huber loss, scale 0.1"; the plain fit is "least squares".
loss_label <- function(loss) {
  if (loss$name == "linear") return("least squares (linear loss)")
  if (loss$name == "user") return(sprintf("user's loss, scale %s", format(loss$scale)))
  sprintf("%s loss, scale %s", loss$name, format(loss$scale))
}

# A loss from vorsel()'s `loss`: a vorsel_loss, or a name (scale 1).
as_vorsel_loss <- function(loss) {
  if (inherits(loss, "vorsel_loss")) return(loss)
  if (identical(loss, "linear")) return(linear_loss)
  if (!is.character(loss) || length(loss) != 1L || is.na(loss) || !loss %in% loss_names) {
    stop("`loss` must be a vorsel_loss() or one of ", paste0('"', loss_names, '"', collapse = ", "), call. = FALSE)
  }
  vorsel_loss(loss)
}

# vorsel()'s default, made once
linear_loss <- vorsel_loss("linear")

robust <- function(loss) !is.null(loss) && loss$name != "linear"

# rho at z = r^2 / a^2, and with derivatives its first two derivatives, as
# the solver computes them. Without ifelse(), which would make the value
# (taken at every model evaluation of a fit) cost several times the model.
loss_rho <- function(loss, z, derivatives = TRUE) {
  if (loss$name == "user") return(user_rho(loss$rho, z))
  switch(loss$name,
    linear = list(value = z, first = rep_len(1, length(z)), second = numeric(length(z))),
    huber = {
      outer <- which(z > 1)
      root <- sqrt(z[outer])
      value <- z
      value[outer] <- 2 * root - 1
      if (!derivatives) return(list(value = value))
      first <- rep_len(1, length(z))
      first[outer] <- 1 / root
      second <- numeric(length(z))
      second[outer] <- -0.5 / (z[outer] * root)
      list(value = value, first = first, second = second)
    },
    soft_l1 = {
      root <- sqrt(1 + z)
      list(value = 2 * (root - 1), first = 1 / root, second = -0.5 / ((1 + z) * root))
    },
    cauchy = list(value = log1p(z), first = 1 / (1 + z), second = -1 / (1 + z)^2),
    arctan = list(value = atan(z), first = 1 / (1 + z^2), second = -2 * z / (1 + z^2)^2),
    tukey = {
      inside <- pmax(1 - z, 0)
      list(value = (1 - inside^3) / 3, first = inside^2, second = -2 * inside)
    })
}

# The solver's settings of a loss; none for least squares, whose fits stay
# those without a loss.
loss_settings <- function(loss) {
  if (!robust(loss)) return(list())
  settings <- list(loss = solver_code[[paste0("loss_", loss$name)]], loss_scale = loss$scale)
  if (loss$name == "user") {
    rho <- loss$rho
    settings$loss_function <- function(z) {
      values <- user_rho(rho, z)
      as.vector(rbind(values$value, values$first, values$second))
    }
  }
  settings
}

# The objective of the (weighted) residuals r: the sum of squares, or the
# robust sum.
objective_value <- function(loss, r) {
  if (!robust(loss)) return(sum(r^2))
  a2 <- loss$scale^2
  a2 * sum(loss_rho(loss, r^2 / a2, derivatives = FALSE)$value)
}

# psi(r) = rho'(r^2 / a^2) r, half the derivative of a term of the
# objective, and its derivative psi'(r) = rho' + 2 rho'' r^2 / a^2.
loss_psi <- function(loss, r) {
  a2 <- loss$scale^2
  z <- r^2 / a2
  rho <- loss_rho(loss, z)
  list(psi = rho$first * r, slope = rho$first + 2 * rho$second * z)
}

# Stops a method that needs a likelihood when the fit is robust.
refuse_robust <- function(object, what) {
  if (robust(object$loss)) {
    stop(sprintf("%s is not available for a robust fit (%s): its objective is no likelihood", what,
                 loss_label(object$loss)), call. = FALSE)
  }
}

# What the trace calls the objective.
objective_name <- function(loss) if (robust(loss)) "robust objective" else "sum of squares"

# The residuals whose product with J is the gradient: r, or psi(r).
objective_residuals <- function(loss, r) if (robust(loss)) loss_psi(loss, r)$psi else r
