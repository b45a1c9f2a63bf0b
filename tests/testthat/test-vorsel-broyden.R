# The Broyden tridiagonal system, fitted to zero with an analytic
# Jacobian, over its band pattern and over a discovered pattern.

test_that("20,000 unknowns: analytic and band-pattern fits agree and cost what grouping promises", {
  n <- 20000
  analytic <- vorsel(rep(-1, n), broyden_residual, broyden_jacobian)
  band <- vorsel(rep(-1, n), broyden_residual, pattern = Matrix::bandSparse(n, n, -1:1))
  forward <- vorsel(rep(-1, n), broyden_residual, pattern = Matrix::bandSparse(n, n, -1:1),
                    control = vorsel_control(differences = "forward"))
  for (fit in list(analytic, band, forward)) {
    expect_true(fit$converged)
    expect_identical(fit$reason, 6L)
    expect_lt(fit$ss_final, 1e-12)
    expect_lt(max(abs(broyden_residual(coef(fit)))), 1e-6)
  }
  expect_equal(coef(band), coef(analytic), tolerance = 1e-9)
  expect_equal(coef(forward), coef(analytic), tolerance = 1e-9)
  # fn: the start, one evaluation per trial step (every solve here succeeds
  # and is tried), and the three column groups of a tridiagonal Jacobian,
  # each evaluated twice by central differences and once by forward ones.
  expect_identical(analytic$counts[["fn"]], 1 + analytic$counts[["solve"]])
  expect_identical(band$counts[["fn"]], 1 + band$counts[["solve"]] + 2 * 3 * band$counts[["jac"]])
  expect_identical(forward$counts[["fn"]], 1 + forward$counts[["solve"]] + 3 * forward$counts[["jac"]])
  expect_equal(as.matrix(band$jacobian[1:4, 1:4]), as.matrix(broyden_jacobian(coef(band))[1:4, 1:4]),
               tolerance = 1e-4)
})

test_that("a discovered pattern finds the band and fits like the analytic Jacobian", {
  # Discovery evaluates fn once per unknown, so its cost grows with the
  # square of the size: 2,000 unknowns keep it quick (bench/ runs 20,000).
  n <- 2000
  analytic <- vorsel(rep(-1, n), broyden_residual, broyden_jacobian)
  discovered <- vorsel(rep(-1, n), broyden_residual)
  expect_true(discovered$converged)
  expect_equal(coef(discovered), coef(analytic), tolerance = 1e-9)
  band <- Matrix::bandSparse(n, n, -1:1)
  expect_identical(discovered$jacobian@i, band@i)
  expect_identical(discovered$jacobian@p, band@p)
  # m + 1 discovery evaluations come on top of the band fit's count.
  expect_identical(discovered$counts[["fn"]],
                   (n + 1) + 1 + discovered$counts[["solve"]] + 2 * 3 * discovered$counts[["jac"]])
  # The discovered pattern serves the next fit directly.
  again <- vorsel(rep(-1, n), broyden_residual, pattern = discovered$jacobian)
  expect_identical(coef(again), coef(discovered))
})
