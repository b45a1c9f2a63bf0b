#' Predictions of a vorsel fit
#'
#' Model values at the fitted parameters for new data. For a fit of a
#' formula, the right-hand side is evaluated with the variables of
#' `newdata`; variables that `newdata` lacks are taken from the data of the
#' fit. For a fit of a model function, `fn(coef(object), ...)` is evaluated
#' with the further arguments given here in place of those of the fit (named
#' ones replace the fit's arguments of the same name and keep the others;
#' unnamed ones replace them all).
#'
#' @param object A `"vorsel"` fit.
#' @param newdata For a formula fit: a data frame, list or environment of
#'   the variables; missing or `NULL` gives the fitted values.
#' @param ... For a model-function fit: further arguments of `fn`; none
#'   gives the fitted values.
#' @return The model values, on the data scale (weights play no part).
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' predict(fit, data.frame(conc = c(0.05, 0.5)))
#'
#' mm <- function(p, conc) p[["Vm"]] * conc / (p[["K"]] + conc)
#' fit <- vorsel(c(Vm = 200, K = 0.1), mm, obs = d$rate, conc = d$conc)
#' predict(fit, conc = c(0.05, 0.5))
#' @importFrom stats predict
#' @export
predict.vorsel <- function(object, newdata, ...) {
  if (!is.null(object$formula)) {
    if (...length() > 0L) stop("a formula fit takes its new values from `newdata`", call. = FALSE)
    if (missing(newdata) || is.null(newdata)) return(object$fitted.values)
    return(formula_prediction(object, newdata))
  }
  if (!missing(newdata)) {
    stop("`newdata` is for formula fits: give the new arguments of `fn` by name", call. = FALSE)
  }
  new_arguments <- list(...)
  if (length(new_arguments) == 0L) return(object$fitted.values)
  named <- names(new_arguments)
  arguments <- if (!is.null(named) && all(named != "")) {
    utils::modifyList(object$model_args, new_arguments, keep.null = TRUE)
  } else {
    new_arguments
  }
  values <- do.call(object$model_function, c(list(object$par), arguments))
  check_model_values(values, NULL)
}

formula_prediction <- function(object, newdata) {
  variables <- setdiff(all.vars(object$formula[[length(object$formula)]]), names(object$shapes))
  env <- copy_variables(variables, newdata, new.env(parent = object$environment), "newdata")
  rows <- if (is.data.frame(newdata)) nrow(newdata) else 1L
  formula_values(object$formula[[length(object$formula)]], env, object$par, object$shapes, rows)
}
