test_that("loading refuses a Matrix whose binary interface differs from the one vorsel was built against", {
  built <- .Call(vorsel:::C_vorsel_matrix_abi)
  running <- vorsel:::running_matrix_abi()
  # this very session loaded vorsel, so the two agree
  expect_identical(built, running)
  expect_true(vorsel:::check_matrix_abi(built, running))
  for (recorded in c(running + 1L, running - 1L, 99L)) {
    expect_error(vorsel:::check_matrix_abi(recorded, running),
                 sprintf("built against a Matrix package with binary interface %d, but the Matrix loaded now \\(version %s\\) has interface %d\\. Reinstall vorsel from source",
                         recorded, gsub(".", "\\.", utils::packageDescription("Matrix")$Version, fixed = TRUE), running))
  }
})

test_that("the Cholesky factor is read as a lower triangle with the diagonal first", {
  set.seed(4)
  A <- Matrix::crossprod(Matrix::rsparsematrix(60, 30, 0.15)) + Matrix::Diagonal(30)
  for (super in c(FALSE, TRUE)) {
    factor <- Matrix::Cholesky(as(A, "symmetricMatrix"), perm = TRUE, LDL = FALSE, super = super)
    L <- vorsel:::lower_factor(factor)
    column <- rep.int(seq_len(30), diff(L@p))
    expect_true(all(L@i + 1L >= column))
    expect_identical(L@i[L@p[-31] + 1L], 0:29)
    perm <- factor@perm + 1L
    expect_equal(as.matrix(Matrix::tcrossprod(L)), as.matrix(A)[perm, perm], tolerance = 1e-12,
                 label = sprintf("L L' (super = %s)", super))
  }
})
