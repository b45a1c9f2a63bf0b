# The NIST StRD nonlinear regression problems, from the data and certified
# values that the NISTnls package ships (its original .dat files): each
# problem has the model as an R expression in b1, b2, ... and x (Nelson:
# x1, x2, response log(y)), the two starts, the certified estimates, their
# standard deviations and the residual sum of squares.

nist_models <- list(
  Misra1a = quote(b1 * (1 - exp(-b2 * x))),
  Chwirut2 = quote(exp(-b1 * x) / (b2 + b3 * x)),
  Chwirut1 = quote(exp(-b1 * x) / (b2 + b3 * x)),
  Lanczos3 = quote(b1 * exp(-b2 * x) + b3 * exp(-b4 * x) + b5 * exp(-b6 * x)),
  Gauss1 = quote(b1 * exp(-b2 * x) + b3 * exp(-(x - b4)^2 / b5^2) + b6 * exp(-(x - b7)^2 / b8^2)),
  Gauss2 = quote(b1 * exp(-b2 * x) + b3 * exp(-(x - b4)^2 / b5^2) + b6 * exp(-(x - b7)^2 / b8^2)),
  DanielWood = quote(b1 * x^b2),
  Misra1b = quote(b1 * (1 - (1 + b2 * x / 2)^(-2))),
  Kirby2 = quote((b1 + b2 * x + b3 * x^2) / (1 + b4 * x + b5 * x^2)),
  Hahn1 = quote((b1 + b2 * x + b3 * x^2 + b4 * x^3) / (1 + b5 * x + b6 * x^2 + b7 * x^3)),
  Nelson = quote(b1 - b2 * x1 * exp(-b3 * x2)),
  MGH17 = quote(b1 + b2 * exp(-x * b4) + b3 * exp(-x * b5)),
  Lanczos1 = quote(b1 * exp(-b2 * x) + b3 * exp(-b4 * x) + b5 * exp(-b6 * x)),
  Lanczos2 = quote(b1 * exp(-b2 * x) + b3 * exp(-b4 * x) + b5 * exp(-b6 * x)),
  Gauss3 = quote(b1 * exp(-b2 * x) + b3 * exp(-(x - b4)^2 / b5^2) + b6 * exp(-(x - b7)^2 / b8^2)),
  Misra1c = quote(b1 * (1 - (1 + 2 * b2 * x)^(-0.5))),
  Misra1d = quote(b1 * b2 * x * ((1 + b2 * x)^(-1))),
  Roszman1 = quote(b1 - b2 * x - atan(b3 / (x - b4)) / pi),
  ENSO = quote(b1 + b2 * cos(2 * pi * x / 12) + b3 * sin(2 * pi * x / 12) + b5 * cos(2 * pi * x / b4) +
                 b6 * sin(2 * pi * x / b4) + b8 * cos(2 * pi * x / b7) + b9 * sin(2 * pi * x / b7)),
  MGH09 = quote(b1 * (x^2 + x * b2) / (x^2 + x * b3 + b4)),
  Thurber = quote((b1 + b2 * x + b3 * x^2 + b4 * x^3) / (1 + b5 * x + b6 * x^2 + b7 * x^3)),
  Ratkowsky2 = quote(b1 / (1 + exp(b2 - b3 * x))),
  MGH10 = quote(b1 * exp(b2 / (x + b3))),
  Eckerle4 = quote((b1 / b2) * exp(-0.5 * ((x - b3) / b2)^2)),
  Ratkowsky3 = quote(b1 / ((1 + exp(b2 - b3 * x))^(1 / b4))),
  Bennett5 = quote(b1 * (b2 + x)^(-1 / b3))
)

# Starts, certified values and residual sum of squares from a .dat file.
read_certified <- function(path) {
  lines <- readLines(path)
  rows <- grep("^\\s*b[0-9]+\\s*=", lines, value = TRUE)
  fields <- strsplit(trimws(sub("^\\s*b[0-9]+\\s*=", "", rows)), "\\s+")
  numbers <- do.call(rbind, lapply(fields, as.numeric))
  names <- sub("^\\s*(b[0-9]+).*", "\\1", rows)
  ss_line <- grep("Residual Sum of Squares", lines, value = TRUE)
  list(start1 = stats::setNames(numbers[, 1], names), start2 = stats::setNames(numbers[, 2], names),
       certified = stats::setNames(numbers[, 3], names), sd = stats::setNames(numbers[, 4], names),
       ss = as.numeric(sub(".*:\\s*", "", ss_line)))
}

# One problem: fn(b) and jac(b) (analytic, by deriv()) for vorsel(), obs,
# and the certified figures. NULL when NISTnls is missing.
nist_problem <- function(name) {
  path <- system.file("original", paste0(name, ".dat"), package = "NISTnls")
  if (!nzchar(path)) return(NULL)
  store <- new.env()
  utils::data(list = name, package = "NISTnls", envir = store)
  data <- store[[name]]
  cert <- read_certified(path)
  pars <- names(cert$certified)
  model <- nist_models[[name]]
  gradient <- stats::deriv(model, pars, function.arg = FALSE)
  vars <- as.list(data[setdiff(names(data), "y")])
  env_for <- function(b) list2env(c(as.list(b), vars), parent = baseenv())
  fn <- function(b) as.vector(eval(model, env_for(b)))
  jac <- function(b) {
    value <- eval(gradient, env_for(b))
    J <- attr(value, "gradient")
    # a parameter that enters as a constant term gives a column of one value
    J <- matrix(J, nrow = nrow(data), ncol = length(pars))
    # every entry stored, zeros at the start included
    methods::new("dgCMatrix", i = rep.int(seq_len(nrow(J)) - 1L, ncol(J)),
                 p = seq.int(0L, by = nrow(J), length.out = ncol(J) + 1L), x = as.vector(J), Dim = dim(J))
  }
  obs <- if (name == "Nelson") log(data$y) else data$y
  c(list(name = name, fn = fn, jac = jac, obs = obs), cert)
}

# Log relative error of an estimate against the certified value; 0 when the
# estimate has no correct digit, up to 11 as NIST counts.
lre <- function(estimate, certified) {
  err <- abs(estimate - certified) / abs(certified)
  pmin(11, pmax(0, ifelse(err == 0, 11, -log10(err))))
}
