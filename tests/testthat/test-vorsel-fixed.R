# Held parameters: any subset, given by name, index or logical, for every
# Jacobian source; the fit must equal that of the model without them.

decay_data <- function() {
  set.seed(42)
  x <- seq(0, 10, length.out = 40)
  list(x = x, y = 5 * exp(-0.4 * x) + 1 + stats::rnorm(40, sd = 0.05))
}

decay <- function(p, x) p[["a"]] * exp(-p[["b"]] * x) + p[["c"]]
decay_jac <- function(p, x) {
  cbind(a = exp(-p[["b"]] * x), b = -p[["a"]] * x * exp(-p[["b"]] * x), c = 1)
}

test_that("a held parameter stays put and the others fit as in the reduced model", {
  d <- decay_data()
  start <- c(a = 3, b = 0.3, c = 0.5)
  reduced <- nls(y ~ a * exp(-0.3 * x) + c, data = d, start = c(a = 3, c = 0.5))
  held <- list(name = "b", index = 2, logical = c(FALSE, TRUE, FALSE))
  sources <- list(
    analytic = list(jac = decay_jac),
    pattern = list(pattern = Matrix::Matrix(1, 40, 3, sparse = TRUE)),
    discovered = list())
  for (how in names(held)) {
    for (src in names(sources)) {
      label <- paste(how, src)
      seen_names <- list()
      fn <- function(p, x) {
        seen_names[[length(seen_names) + 1L]] <<- names(p)
        decay(p, x)
      }
      fit <- without_solver_notes(suppressMessages(do.call(vorsel, c(
        list(start, fn, obs = d$y, x = d$x, fixed = held[[how]], control = vorsel_control(delta = -1e-6)),
        sources[[src]]))))
      expect_identical(coef(fit)[["b"]], 0.3, label = label)
      expect_equal(coef(fit)[c("a", "c")], coef(reduced), tolerance = 1e-6, label = label)
      expect_equal(coef(summary(fit))[, "Std. Error"], coef(summary(reduced))[, "Std. Error"],
                   tolerance = 1e-5, label = label)
      expect_identical(fit$fixed, c(a = FALSE, b = TRUE, c = FALSE), label = label)
      expect_identical(colnames(fit$jacobian), c("a", "c"), label = label)
      expect_identical(dimnames(vcov(fit)), list(c("a", "c"), c("a", "c")), label = label)
      expect_identical(df.residual(fit), 38L, label = label)
      expect_true(all(vapply(seen_names, identical, logical(1), c("a", "b", "c"))), label = label)
    }
  }
  expect_output(print(summary(fit)), "Held at their starting values: b = 0.3", fixed = TRUE)
})

test_that("holding the first and the last parameter leaves the middle one to fit", {
  d <- decay_data()
  reduced <- nls(y ~ 4.9 * exp(-b * x) + 1, data = d, start = c(b = 0.3))
  fit <- suppressMessages(vorsel(c(a = 4.9, b = 0.3, c = 1), decay, decay_jac, obs = d$y, x = d$x,
                                 fixed = c("a", "c")))
  expect_identical(coef(fit)[c("a", "c")], c(a = 4.9, c = 1))
  expect_equal(coef(fit)[["b"]], coef(reduced)[["b"]], tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(coef(summary(reduced))[, "Std. Error"]), tolerance = 1e-5)
  expect_equal(confint(fit), {
    ci <- coef(fit)[["b"]] + c(-1, 1) * qt(0.975, 39) * sqrt(vcov(fit)[1, 1])
    matrix(ci, 1, dimnames = list("b", c("2.5 %", "97.5 %")))
  })
  # the same interval from a solve with the factor for b alone
  expect_equal(confint(fit, "b"), confint(fit), tolerance = 1e-10)
})

test_that("an unnamed parameter vector is labelled by position", {
  d <- decay_data()
  fn <- function(p, x) p[1] * exp(-p[2] * x) + p[3]
  fit <- without_solver_notes(vorsel(c(3, 0.3, 0), fn, obs = d$y, x = d$x, fixed = 3))
  expect_null(names(coef(fit)))
  expect_identical(rownames(coef(summary(fit))), c("p[1]", "p[2]"))
  expect_output(print(summary(fit)), "p[3] = 0", fixed = TRUE)
})
