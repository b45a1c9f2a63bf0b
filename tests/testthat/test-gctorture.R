# The main fit paths under gctorture: R collects garbage at every
# allocation, so an R object that the compiled code uses without keeping
# it protected is freed and overwritten at once. Each fit must give exactly
# what it gives without the torture.

# Broyden's tridiagonal system of order 4 (tiny, so that the torture stays
# fast). The Jacobian function returns a new dgCMatrix at every call, and
# the model a new vector, so that the objects the compiled code reads are
# fresh each time.
torture_p0 <- c(a = -1, b = -1, c = -1, d = -1)
torture_template <- broyden_jacobian(torture_p0)
torture_jacobian <- function(p) {
  J <- torture_template
  # the columns' stored values, rows j - 1, j, j + 1 (cheap to torture,
  # unlike a call into Matrix)
  attr(J, "x") <- c(3 - 4 * p[[1]], -1, -2, 3 - 4 * p[[2]], -1, -2, 3 - 4 * p[[3]], -1, -2, 3 - 4 * p[[4]])
  J
}

torture_fits <- list(
  analytic = function() {
    call_vorsel(call_args(func = broyden_residual, fjac = torture_jacobian, p = torture_p0, x = numeric(4),
                          Jnnz = 10L))
  },
  pattern = function() {
    call_vorsel(call_args(func = broyden_residual, fjac = torture_jacobian, p = torture_p0, x = numeric(4),
                          Jnnz = 10L, dif = TRUE))
  },
  discovery = function() {
    .Call(vorsel:::C_vorsel_discover, broyden_residual, torture_p0, numeric(4), 0L, 4L, -1L, 50L,
          c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 1), globalenv())
  },
  scaled_central = function() {
    .Call(vorsel:::C_vorsel_fit, broyden_residual, function(q) torture_template, torture_p0, numeric(4), 0L,
          10L, -1L, 50L, list(damping = 1L, fd_rule = 1L, fd_step = 1L, reject_nonfinite = 1L), 1L, globalenv())
  },
  fixed = function() {
    call_vorsel(call_args(func = broyden_residual, fjac = torture_jacobian, p = torture_p0, x = numeric(4),
                          Jnnz = 10L, nconvars = 1L))
  },
  jacobian_values = function() {
    .Call(vorsel:::C_vorsel_fdjac_values, broyden_residual, torture_p0, broyden_residual(torture_p0),
          torture_template@p, torture_template@i, -1e-6, globalenv())
  },
  relative_jacobian_values = function() {
    .Call(vorsel:::C_vorsel_fdjac_relative, broyden_residual, torture_p0, broyden_residual(torture_p0),
          torture_template@p, torture_template@i, TRUE, abs(torture_p0) + 1, globalenv())
  },
  jacobian_check = function() {
    .Call(vorsel:::C_check_jacobian, broyden_residual, torture_jacobian, torture_p0, 4L, 10L, globalenv())
  },
  column_update = function() {
    J <- torture_jacobian(torture_p0)
    .Call(vorsel:::C_add_assign_col_inplace, J, c(1L, 2L), 1L, c(0.5, 0.25), TRUE)
  })

# expr evaluated under gctorture, with the byte-code compiler off: compiling
# the closures met on the way would otherwise be tortured too, for minutes.
tortured <- function(expr) {
  jit <- compiler::enableJIT(0)
  gctorture(TRUE)
  on.exit({
    gctorture(FALSE)
    compiler::enableJIT(jit)
  })
  expr
}

test_that("fits and the other routines give the same results under gctorture", {
  skip_if(grepl("vgpreload", Sys.getenv("LD_PRELOAD")), "a collection at every allocation takes hours under valgrind")
  expected <- without_solver_notes(lapply(torture_fits, function(fit) fit()))
  # the fits converge (to the root, unless a parameter is held), so the
  # comparison is not of two failures
  for (fit in expected[c("analytic", "pattern", "scaled_central", "discovery", "fixed")]) {
    expect_true(fit[[3]][7] %in% c(1, 2, 6))
  }
  for (fit in expected[c("analytic", "pattern", "scaled_central", "discovery")]) {
    expect_lt(max(abs(broyden_residual(fit[[1]]))), 1e-6)
  }
  expect_identical(expected$fixed[[1]][["a"]], -1)
  for (name in names(torture_fits)) {
    got <- without_solver_notes(tortured(torture_fits[[name]]()))
    expect_identical(got, expected[[name]], label = name)
  }
})
