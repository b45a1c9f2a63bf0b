# Argument errors name the argument; errors of the user's functions,
# before or during the fit, surface with their own message.

# A 3 x 2 problem with a linear model: f(p) = (a - 1, b - 2, a + b).
linear_fn <- function(p) c(p[[1]] - 1, p[[2]] - 2, p[[1]] + p[[2]])
linear_jac <- function(p) Matrix::sparseMatrix(i = c(1, 3, 2, 3), j = c(1, 1, 2, 2), x = 1, dims = c(3, 2))

# object with the named slots replaced by attr<-, which skips the class's
# checks.
damaged <- function(object, ...) {
  slots <- list(...)
  for (slot in names(slots)) attr(object, slot) <- slots[[slot]]
  object
}

call_with <- function(changes) {
  args <- list(par = c(a = 1, b = 1), fn = linear_fn)
  args[names(changes)] <- changes
  without_solver_notes(do.call(vorsel, args))
}

test_that("every bad argument of vorsel() stops with a message naming it", {
  par_msg <- "`par` must be a non-empty numeric vector of finite values"
  obs_msg <- "`obs` must be NULL or a numeric vector of finite values"
  cases <- list(
    list(list(par = "a"), par_msg), list(list(par = numeric(0)), par_msg),
    list(list(par = c(1, NA)), par_msg), list(list(par = c(1, Inf)), par_msg), list(list(par = NULL), par_msg),
    list(list(fn = "linear_fn"), "`fn` must be a function"),
    list(list(jac = 1), "`jac` must be a function or NULL"),
    list(list(obs = "y"), obs_msg), list(list(obs = c(1, NA, 3)), obs_msg),
    list(list(obs = 1:2), "`obs` has 2 values, but `fn(par, ...)` returned 3"),
    list(list(pattern = diag(2), jac = linear_jac), "give `jac` or `pattern`, not both"),
    list(list(pattern = "x"), "`pattern` must be a matrix or a Matrix object, not an object of class character"),
    list(list(pattern = matrix(NA, 3, 2)), "`pattern` as a base matrix must be numeric or logical, without NA"),
    list(list(pattern = matrix(1, 2, 3)), "`pattern` must be 3 x 2 (observations x parameters), not 2 x 3"),
    list(list(fixed = "z"), "`fixed` names parameters that `par` does not have: z"),
    list(list(fixed = "a", par = c(1, 1)), "`fixed` names parameters, but `par` has no names"),
    list(list(fixed = 3), "`fixed` as indices must hold whole numbers from 1 to 2"),
    list(list(fixed = 1.5), "`fixed` as indices must hold whole numbers from 1 to 2"),
    list(list(fixed = TRUE), "`fixed` as a logical vector must have 2 entries (one per parameter) and no NA"),
    list(list(fixed = c(TRUE, NA)), "`fixed` as a logical vector must have 2 entries (one per parameter) and no NA"),
    list(list(fixed = c(TRUE, TRUE)), "`fixed` holds every parameter: nothing is left to fit"),
    list(list(fixed = list(1)), "`fixed` must be parameter names, indices or a logical vector"),
    list(list(control = "fast"), "`control` must come from vorsel_control() or be a list of its arguments"),
    list(list(control = list(speed = 1)), "`control` has entries that neither vorsel_control() nor nls.control() knows: speed"),
    list(list(control = list(tau = -1)), "`tau` must be a single finite number > 0"),
    list(list(fn = function(p) "a"),
         "`fn(par, ...)` must return a non-empty numeric vector, but returned an object of class character"),
    list(list(fn = function(p) c(1, NaN, 1)), "`fn(par, ...)` is not finite at the starting values (value 2)"),
    list(list(fn = function(p) 1), "`fn(par, ...)` returned 1 value, fewer than the 2 free parameters"),
    list(list(jac = function(p) "J"),
         "`jac(par, ...)` must return a sparse Matrix (best a dgCMatrix) or a matrix, not an object of class character"),
    list(list(jac = function(p) Matrix::Diagonal(2)), "`jac(par, ...)` must be 3 x 2 (observations x parameters), not 2 x 2"),
    # slots damaged behind the class's back
    list(list(pattern = damaged(linear_jac(), class = "dgRMatrix")),
         "`pattern` is not a valid dgRMatrix object: slots in class definition but not in object: \"j\""),
    list(list(jac = function(p) damaged(linear_jac(p), p = c(1L, 2L, 4L))),
         "`jac(par, ...)` is not a valid dgCMatrix object: first element of 'p' slot is not 0"))
  for (k in seq_along(cases)) {
    expect_error(call_with(cases[[k]][[1]]), cases[[k]][[2]], fixed = TRUE,
                 label = sprintf("case %d (%s)", k, paste(names(cases[[k]][[1]]), collapse = ", ")))
  }
})

test_that("every bad option of vorsel_control() stops with a message naming it", {
  cases <- list(
    list(list(tau = 0), "`tau` must be a single finite number > 0"),
    list(list(tau = c(1, 2)), "`tau` must be a single finite number > 0"),
    list(list(tau = "1"), "`tau` must be a single finite number > 0"),
    list(list(eps1 = -1), "`eps1` must be a single finite number >= 0"),
    list(list(eps2 = NA_real_), "`eps2` must be a single finite number >= 0"),
    list(list(eps3 = Inf), "`eps3` must be a single finite number >= 0"),
    list(list(eps_gain = -1e-4), "`eps_gain` must be a single finite number >= 0"),
    list(list(delta = 0), "`delta` must be a single finite non-zero number"),
    list(list(delta = NA), "`delta` must be a single finite non-zero number"),
    list(list(maxiter = 0), "`maxiter` must be a single whole number between 1 and 2147483647"),
    list(list(maxiter = 2.5), "`maxiter` must be a single whole number between 1 and 2147483647"),
    list(list(maxiter = 1e10), "`maxiter` must be a single whole number between 1 and 2147483647"),
    list(list(trace = NA), "`trace` must be TRUE or FALSE"),
    list(list(trace = "yes"), "`trace` must be TRUE or FALSE"),
    list(list(damping = "marquardt"), '`damping` must be one of "scaled", "identity"'),
    list(list(damping = c("identity", "scaled")), '`damping` must be one of "scaled", "identity"'),
    list(list(damping = NA), '`damping` must be one of "scaled", "identity"'),
    list(list(differences = "backward"), '`differences` must be one of "central", "forward", "classic"'),
    list(list(differences = 1), '`differences` must be one of "central", "forward", "classic"'),
    list(list(method = "dogleg"), '`method` must be one of "trust_region", "levenberg_marquardt"'),
    list(list(geodesic = NA), "`geodesic` must be TRUE or FALSE"))
  for (case in cases) {
    expect_error(do.call(vorsel_control, case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  expect_identical(vorsel_control(maxiter = 7)$maxiter, 7L)
  # tau's default follows the damping; a given tau is kept under either
  defaults <- vorsel_control()
  expect_identical(defaults[c("damping", "differences", "tau")], list(damping = "scaled", differences = "central", tau = 2.5e-6))
  expect_identical(vorsel_control(damping = "identity")$tau, 1e-3)
  expect_identical(vorsel_control(damping = "identity", tau = 0.5)$tau, 0.5)
  # so does the method: a region measured in the parameters' own units
  # would not be invariant to them
  expect_identical(defaults$method, "trust_region")
  expect_identical(vorsel_control(damping = "identity")$method, "levenberg_marquardt")
  expect_identical(vorsel_control(damping = "identity", method = "trust_region")$method, "trust_region")
  expect_identical(vorsel:::as_vorsel_control(list(delta = -1e-6)), vorsel_control(delta = -1e-6))
})

test_that("errors of fn and jac during the fit surface with their own message", {
  # fn fails on its n-th call; jac on its second (the first is before the fit)
  failing_after <- function(f, calls) {
    count <- 0
    function(p) {
      count <<- count + 1
      if (count >= calls) stop("model blew up at call ", count)
      f(p)
    }
  }
  obs <- c(1, 2, 4)
  expect_error(vorsel(c(a = 0, b = 0), failing_after(linear_fn, 3), linear_jac, obs = obs),
               "model blew up at call 3", fixed = TRUE)
  expect_error(vorsel(c(a = 0, b = 0), linear_fn, failing_after(linear_jac, 2), obs = obs,
                      control = vorsel_control(maxiter = 10)),
               "model blew up at call 2", fixed = TRUE)
  expect_error(without_solver_notes(vorsel(c(a = 0, b = 0), failing_after(linear_fn, 2), obs = obs)),
               "model blew up at call 2", fixed = TRUE)
  expect_error(without_solver_notes(vorsel(c(a = 0, b = 0), failing_after(linear_fn, 4), obs = obs,
                                           pattern = matrix(1, 3, 2))),
               "model blew up at call 4", fixed = TRUE)
})

test_that("results of fn and jac that change shape during the fit are reported", {
  obs <- c(1, 2, 4)
  shrinking <- function(p) if (p[[1]] == 0) linear_fn(p) else linear_fn(p)[1:2]
  expect_error(vorsel(c(a = 0, b = 0), shrinking, linear_jac, obs = obs),
               "`fn(par, ...)` must return 3 numeric values, but returned 2 values", fixed = TRUE)
  growing <- function(p) {
    J <- linear_jac(p)
    if (p[[1]] != 0) J[2, 1] <- 5
    J
  }
  expect_error(vorsel(c(a = 0, b = 0), linear_fn, growing, obs = obs, control = vorsel_control(maxiter = 5)),
               "`jac(par, ...)` has an entry at [2, 1] outside the pattern of its first evaluation", fixed = TRUE)
  broken_later <- function(p) if (p[[1]] == 0) linear_jac(p) else damaged(linear_jac(p), x = c(1, 1, 1))
  expect_error(vorsel(c(a = 0, b = 0), linear_fn, broken_later, obs = obs),
               "`jac(par, ...)` is not a valid dgCMatrix object: 'i' and 'x' slots do not have equal length", fixed = TRUE)
  turning <- function(p) if (p[[1]] == 0) linear_jac(p) else Matrix::t(linear_jac(p))
  expect_error(vorsel(c(a = 0, b = 0), linear_fn, turning, obs = obs),
               "`jac(par, ...)` returned a 2 x 3 matrix, but 3 x 2 at the start", fixed = TRUE)
})

test_that("a free parameter that changes no model value is named, whatever the Jacobian source", {
  fn <- function(p) c(p[["a"]] - 1, 2 * p[["a"]], p[["a"]]^2)
  jac <- function(p) Matrix::sparseMatrix(i = 1:3, j = c(1, 1, 1), x = c(1, 2, 2 * p[["a"]]), dims = c(3, 2))
  start <- c(a = 3, b = 1)
  expect_error(vorsel(start, fn, jac), "parameter b changes no model value in `jac(par, ...)`: hold it with `fixed`",
               fixed = TRUE)
  expect_error(vorsel(start, fn, pattern = cbind(1, c(0, 0, 0))), "parameter b changes no model value in `pattern`",
               fixed = TRUE)
  expect_error(without_solver_notes(vorsel(start, fn)), "parameter b changes no model value in the discovered pattern",
               fixed = TRUE)
  expect_equal(coef(vorsel(start, fn, jac, fixed = "b"))[["b"]], 1)
})

test_that("pattern discovery moves a parameter that starts at 0, central differences or not", {
  fn <- function(p) c(p[["a"]] - 1, p[["b"]] - 2, p[["a"]] + exp(p[["b"]]) - 1 - exp(2))
  for (control in list(vorsel_control(), vorsel_control(differences = "classic", delta = -1e-6))) {
    fit <- vorsel(c(a = 3, b = 0), fn, control = control)
    expect_true(fit$converged, label = control$differences)
    expect_equal(coef(fit), c(a = 1, b = 2), tolerance = 1e-6, label = control$differences)
    expect_identical(as.vector(diff(fit$jacobian@p)), c(2L, 2L))
  }
})
