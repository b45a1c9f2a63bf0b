hessian_shim <- function() {
  load_shim("hessian.cpp", extra_sources = package_source("hessian", "simple9.cpp"))
}

as_general <- function(M) as(as(as(M, "CsparseMatrix"), "generalMatrix"), "dMatrix")

# J^T J (shape 1: lower triangle) and J^T e of the free columns, by the
# quads (method 0) or the direct products (method 1); the storage of J is
# compressed rows when crs is TRUE.
normal_equations <- function(J, crs, nconvars, shape, method, e) {
  M <- if (crs) as(J, "RsparseMatrix") else J
  r <- .Call("hess_products", M, crs, as.integer(nconvars), as.integer(shape), as.integer(method), e,
             PACKAGE = hessian_shim())
  d <- as.integer(ncol(J) - nconvars)
  r$AtA <- new("dgCMatrix", Dim = c(d, d), p = r$p, i = r$i, x = r$x)
  r
}

quads <- function(J, crs = FALSE, nconvars = 0, shape = 1) {
  M <- if (crs) as(J, "RsparseMatrix") else J
  .Call("hess_quads", M, crs, as.integer(nconvars), as.integer(shape), PACKAGE = hessian_shim())
}

ccs <- function(nr, nc, rows, cols, x = seq_along(rows)) {
  as(Matrix::sparseMatrix(i = rows, j = cols, x = as.numeric(x), dims = c(nr, nc)), "dgCMatrix")
}

# A random Jacobian with some empty columns and, when columns are held,
# some rows whose entries all lie in the held columns.
random_jacobian <- function(nr, nc, density, n_empty, nconvars, seed) {
  set.seed(seed)
  J <- Matrix::rsparsematrix(nr, nc, density)
  if (n_empty > 0) J[, sample(nc, n_empty)] <- 0
  if (nconvars > 0) {
    held_rows <- sample(nr, max(1, nr %/% 10))
    J[held_rows, ] <- 0
    J[held_rows, sample(nconvars, 1)] <- 1.5
  }
  as(Matrix::drop0(J), "dgCMatrix")
}

# Row blocks of bands: every pair of neighbouring columns shares one run of
# rows per block, so that runs are long and every entry of J^T J has
# several quads.
blocked_jacobian <- function(nr, nc, nblocks, seed) {
  set.seed(seed)
  block_rows <- nr %/% nblocks
  parts <- lapply(seq_len(nblocks), function(b) {
    width <- sample(12:30, 1)
    first <- floor((seq_len(nc) - 1) * (block_rows - width) / (nc - 1))
    rows <- unlist(lapply(seq_len(nc), function(c) first[c] + seq_len(width)))
    cbind(i = rows + (b - 1) * block_rows, j = rep(seq_len(nc), each = width))
  })
  ij <- do.call(rbind, parts)
  as(Matrix::sparseMatrix(i = ij[, "i"], j = ij[, "j"], x = rnorm(nrow(ij)), dims = c(nr, nc)), "dgCMatrix")
}

# Pattern, values (|error| <= 1e-13 |J|^T |J| entrywise) and J^T e
# against Matrix::crossprod.
expect_products_match <- function(r, J, nconvars, shape, e, label) {
  free <- J[, seq_len(ncol(J)) > nconvars, drop = FALSE]
  bound <- as_general(Matrix::crossprod(abs(free)))
  exact <- as_general(Matrix::crossprod(free))
  if (shape == 1) {
    bound <- as_general(Matrix::tril(bound))
    exact <- as_general(Matrix::tril(exact))
  }
  expect_identical(r$AtA@p, bound@p, label = paste(label, "column starts"))
  expect_identical(r$AtA@i, bound@i, label = paste(label, "rows"))
  expect_identical(r$nnz, length(r$i), label = paste(label, "nnz"))
  expect_lte(max(abs(r$AtA - exact) - 1e-13 * bound), 0, label = paste(label, "values"))
  atx <- as.vector(Matrix::crossprod(free, e))
  atx_bound <- as.vector(Matrix::crossprod(abs(free), abs(e)))
  expect_true(all(abs(r$atx - atx) <= 1e-13 * atx_bound), label = paste(label, "J^T e"))
}

test_that("J^T J and J^T e agree with Matrix::crossprod on random Jacobians", {
  cases <- data.frame(
    nr = c(40, 200, 12, 500, 30, 1, 100, 1),
    nc = c(12, 60, 12, 40, 30, 5, 1, 3),
    density = c(0.15, 0.05, 0.3, 0.02, 0.9, 1, 0.3, 1),
    n_empty = c(2, 3, 0, 1, 0, 0, 0, 0),
    nconvars = c(0, 3, 1, 5, 2, 0, 0, 0)
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    J <- random_jacobian(cs$nr, cs$nc, cs$density, cs$n_empty, cs$nconvars, seed = k)
    e <- rnorm(cs$nr)
    for (crs in c(FALSE, TRUE)) for (method in 0:1) for (full in c(FALSE, TRUE)) {
      # Every shape but 1 asks for the full pattern: 2 and 0 by turns.
      shape <- if (!full) 1 else 2 * (k %% 2)
      label <- sprintf("case %d, %s, %s, shape %d", k, if (crs) "CRS" else "CCS",
                       if (method == 0) "quads" else "direct", shape)
      r <- normal_equations(J, crs, cs$nconvars, shape, method, e)
      expect_products_match(r, J, cs$nconvars, shape, e, label)
      expect_identical(r$x, r$first_x, label = paste(label, "second evaluation"))
      if (full) expect_identical(r$AtA, Matrix::t(r$AtA), label = paste(label, "mirror"))
      if (crs && method == 1) expect_identical(r$atx_onepass, r$atx, label = paste(label, "one pass"))
    }
  }
})

test_that("dense blocks of J give the same J^T J through the BLAS, and only their own products leave the quads", {
  # Columns: sparse ones around runs of consecutive columns that share all
  # their rows. A block counts from 16 columns of 16 rows.
  with_blocks <- function(nr, widths, heights, seed) {
    set.seed(seed)
    parts <- mapply(function(width, height) {
      if (height == 0) return(Matrix::rsparsematrix(nr, width, 0.1))
      rows <- sort(sample(nr, height))
      Matrix::sparseMatrix(i = rep(rows, width), j = rep(seq_len(width), each = height), x = rnorm(width * height),
                           dims = c(nr, width))
    }, widths, heights, SIMPLIFY = FALSE)
    as(Matrix::drop0(do.call(cbind, parts)), "dgCMatrix")
  }
  cases <- list(
    list(label = "all dense", nr = 40, widths = 20, heights = 40, nconvars = 0, blocks = c(0, 20)),
    list(label = "block between sparse columns", nr = 60, widths = c(5, 18, 7), heights = c(0, 30, 0),
         nconvars = 0, blocks = c(5, 23)),
    list(label = "two blocks side by side, other rows", nr = 80, widths = c(16, 17), heights = c(20, 50),
         nconvars = 0, blocks = c(0, 16, 16, 33)),
    list(label = "too narrow", nr = 50, widths = c(3, 15), heights = c(0, 40), nconvars = 0, blocks = integer()),
    list(label = "too short", nr = 50, widths = c(20, 3), heights = c(15, 0), nconvars = 0, blocks = integer()),
    list(label = "held columns cut a block", nr = 60, widths = c(2, 20, 4), heights = c(0, 25, 0), nconvars = 6,
         blocks = c(0, 16)))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    J <- with_blocks(cs$nr, cs$widths, cs$heights, seed = k)
    e <- rnorm(nrow(J))
    for (shape in c(1, 0)) {
      label <- sprintf("%s, shape %d", cs$label, shape)
      r <- normal_equations(J, FALSE, cs$nconvars, shape, method = 2, e)
      expect_identical(r$blocks, as.integer(cs$blocks), label = paste(label, "blocks"))
      expect_products_match(r, J, cs$nconvars, shape, e, label)
      expect_identical(r$x, r$first_x, label = paste(label, "second evaluation"))
      if (shape == 0) expect_identical(r$AtA, Matrix::t(r$AtA), label = paste(label, "mirror"))
      # Each block of w columns whose rows are contiguous in every column
      # would have had one quad per entry of its lower triangle.
      widths <- diff(matrix(cs$blocks, 2))
      plain <- normal_equations(J, FALSE, cs$nconvars, shape, method = 0, e)
      expect_identical(plain$nquads - r$nquads, as.integer(sum(widths * (widths + 1) / 2)),
                       label = paste(label, "quads left out"))
    }
  }
})

test_that("a large blocked Jacobian grows the streams and keeps long runs", {
  J <- blocked_jacobian(20000, 3000, nblocks = 10, seed = 11)
  e <- rnorm(nrow(J))
  for (crs in c(FALSE, TRUE)) {
    label <- if (crs) "CRS" else "CCS"
    r <- normal_equations(J, crs, nconvars = 0, shape = 1, method = 0, e)
    expect_products_match(r, J, 0, 1, e, label)
    # The streams start with as many words as J^T J has entries.
    expect_gt(max(r$nwords), r$nnz, label = paste(label, "stream growth"))
    expect_gt(mean(quads(J, crs)$len), 8, label = paste(label, "run length"))
  }
})

test_that("quads of small matrices are the documented ones", {
  # Column 0: rows 0-2 at positions 0-2; column 1: rows 1-3 at positions 3-5.
  two <- ccs(4, 2, rows = c(1, 2, 3, 2, 3, 4), cols = c(1, 1, 1, 2, 2, 2))
  expect_identical(quads(two)[1:4],
                   list(len = c(3L, 2L, 3L), second = c(0L, 3L, 3L), third = c(0L, 1L, 3L), fourth = 0:2))
  expect_identical(quads(two, crs = TRUE)[1:4],
                   list(len = c(1L, 2L, 1L, 2L, 1L, 1L), second = c(5L, 3L, 4L, 1L, 2L, 0L),
                        third = c(5L, 3L, 4L, 1L, 2L, 0L), fourth = c(2L, 0L, 2L, 0L, 2L, 0L)))
  # Rows 0, 2, 4 against rows 0-4: common rows are not consecutive in both
  # columns, so each is a quad of its own.
  gaps <- ccs(5, 2, rows = c(1, 3, 5, 1:5), cols = c(1, 1, 1, rep(2, 5)))
  expect_identical(quads(gaps)[1:4],
                   list(len = c(3L, 1L, 1L, 1L, 5L), second = c(0L, 3L, 5L, 7L, 3L),
                        third = c(0L, 0L, 1L, 2L, 3L), fourth = c(0L, 1L, 1L, 1L, 2L)))
  # Held columns: the row whose only entry is in column 0 makes no quad.
  held <- ccs(3, 3, rows = c(1, 2, 2, 3), cols = c(1, 2, 3, 3))
  expect_identical(quads(held, crs = TRUE, nconvars = 1)[1:4],
                   list(len = c(1L, 2L, 1L), second = c(3L, 1L, 2L), third = c(3L, 1L, 2L),
                        fourth = c(2L, 0L, 2L)))
  # No quads at all: the first stream holds the single final length 0, the
  # others no word.
  empty <- quads(ccs(3, 2, rows = 1, cols = 1)[, 2, drop = FALSE], crs = TRUE)
  expect_identical(empty$len, integer())
  expect_identical(empty$nwords, c(1L, 0L, 0L, 0L))
})

# Sums of products in the orders the kernels fix. quad_order: runs of up
# to 8 as a balanced tree over (t, t + 4) pairs, longer ones as two
# interleaved sums; row_order: the rows from the last; column_order: from
# the first; atx_order: blocks of 8 into four sums, leftovers last first.
quad_order <- function(p) {
  n <- length(p)
  if (n > 8) {
    odd <- n %% 2 == 1
    s0 <- if (odd) p[1] else 0
    s1 <- 0
    for (t in seq(if (odd) 2 else 1, n, by = 2)) {
      s0 <- s0 + p[t]
      s1 <- s1 + p[t + 1]
    }
    return(s0 + s1)
  }
  q <- c(p, rep(NA, 8 - n))
  add <- function(a, b) if (is.na(a)) b else if (is.na(b)) a else a + b
  add(add(add(q[1], q[5]), add(q[2], q[6])), add(add(q[3], q[7]), add(q[4], q[8])))
}
row_order <- function(p) Reduce(function(s, term) s + term, rev(p), 0)
column_order <- function(p) Reduce(function(s, term) s + term, p, 0)
atx_order <- function(p) {
  s <- c(0, 0, 0, 0)
  blocks <- length(p) %/% 8
  for (t in seq_len(blocks * 8)) s[(t - 1) %% 4 + 1] <- s[(t - 1) %% 4 + 1] + p[t]
  leftover_sum <- c(3, 2, 1, 4, 3, 2, 1)  # S2, S1, S0, S3, S2, S1, S0 for e = 0..6
  for (e in rev(seq_len(length(p) - blocks * 8)) - 1) {
    s[leftover_sum[e + 1]] <- s[leftover_sum[e + 1]] + p[blocks * 8 + e + 1]
  }
  (s[1] + s[2]) + (s[3] + s[4])
}

test_that("every kernel sums its products in its fixed order", {
  # Pairs of columns with the same rows, a hundred for each run length from
  # 1 to 12. Products of 2^54 and small odd numbers of either sign: small
  # terms added to 2^54 are rounded away unless the large ones cancel first,
  # so most changes of the order change some result.
  set.seed(5)
  lens <- rep(1:12, 100)
  rows <- seq_len(sum(lens))
  pair <- rep(seq_along(lens), lens)
  a <- sample(c(1, -1), length(rows), replace = TRUE)
  b <- sample(c(2^54, -2^54, 1, -1, 3, -3), length(rows), replace = TRUE)
  J <- ccs(length(rows), 2 * length(lens), rows = c(rows, rows), cols = c(2 * pair - 1, 2 * pair), x = c(a, b))
  e <- rnorm(nrow(J))
  # Within each pair: entries (0,0), (1,0), (1,1); products in row order.
  products <- unlist(lapply(seq_along(lens), function(k) {
    at <- pair == k
    list(a[at] * a[at], b[at] * a[at], b[at] * b[at])
  }), recursive = FALSE)
  kernels <- list(list(crs = FALSE, method = 0, order = quad_order),
                  list(crs = FALSE, method = 1, order = column_order),
                  list(crs = TRUE, method = 0, order = row_order),
                  list(crs = TRUE, method = 1, order = row_order))
  for (k in kernels) {
    r <- normal_equations(J, k$crs, 0, 1, k$method, e)
    expected <- vapply(products, k$order, numeric(1))
    expect_identical(r$x, expected, label = sprintf("crs %s, method %d", k$crs, k$method))
  }
  # The fixture tells the orders apart.
  expect_false(identical(vapply(products, quad_order, 1), vapply(products, column_order, 1)))
  expect_false(identical(vapply(products, row_order, 1), vapply(products, column_order, 1)))

  # J^T e on columns of 0 to 20 entries, thirty of each.
  counts <- rep(0:20, 30)
  col_rows <- unlist(lapply(counts, function(n) sort(sample(40, n))))
  col_of <- rep(seq_along(counts), counts)
  Je <- ccs(40, length(counts), rows = col_rows, cols = col_of,
            x = sample(c(2^54, -2^54, 1, -1, 3, -3), length(col_rows), replace = TRUE))
  x <- sample(c(1, -1), 40, replace = TRUE)
  column_terms <- lapply(seq_along(counts), function(c) {
    lo <- Je@p[c] + 1
    hi <- Je@p[c + 1]
    Je@x[seq_len(hi - lo + 1) + lo - 1] * x[Je@i[seq_len(hi - lo + 1) + lo - 1] + 1]
  })
  ccs_atx <- normal_equations(Je, FALSE, 0, 1, 1, x)$atx
  crs_atx <- normal_equations(Je, TRUE, 0, 1, 1, x)$atx
  expect_identical(ccs_atx, vapply(column_terms, atx_order, 1))
  expect_identical(crs_atx, vapply(column_terms, row_order, 1))
  expect_false(identical(ccs_atx, vapply(column_terms, column_order, 1)))
})

test_that("a preallocated J^T J warns when too large and stops when too small", {
  # Columns {0,1}, {0,1}, {1,2}, {2}: eight entries in the lower triangle.
  A <- ccs(3, 4, rows = c(1, 2, 1, 2, 2, 3, 3), cols = c(1, 1, 2, 2, 3, 3, 4))
  pattern_p <- c(0L, 3L, 5L, 7L, 8L)
  pattern_i <- c(0L, 1L, 2L, 1L, 2L, 2L, 3L, 3L)
  prealloc <- function(capacity) .Call("hess_prealloc", A, as.integer(capacity), PACKAGE = hessian_shim())

  msg <- capture.output(r <- prealloc(10), type = "message")
  expect_identical(msg, paste("Warning: reallocated size of array A^T*A does not match the number of",
                              "detected nonzeros in vrs_setup_AtA_ccsA()! [10 != 8]"))
  expect_null(r$condition)
  expect_identical(r$nnz, 10L)
  expect_identical(r$p, pattern_p)
  expect_identical(r$slots[1:8], pattern_i)

  expect_silent(r <- prealloc(8))
  expect_identical(r$slots, c(pattern_i, rep(-7L, 4)))

  r <- prealloc(6)
  expect_identical(conditionMessage(r$condition),
                   paste("reallocated size of array A^T*A does not match the number of detected nonzeros",
                         "in vrs_setup_AtA_ccsA()! [6 != 8]\n"))
  expect_identical(r$slots, c(pattern_i[1:6], rep(-7L, 4)))
})

test_that("value computations refuse a J^T J that was never set up", {
  A <- ccs(2, 2, rows = c(1, 2), cols = c(1, 2))
  expect_error(.Call("hess_unallocated", A, 0L, PACKAGE = hessian_shim()),
               "product matrix must have been preallocated in vrs_calc_AtA_ccsA()!\n", fixed = TRUE)
  expect_error(.Call("hess_unallocated", A, 1L, PACKAGE = hessian_shim()),
               "product matrix must have been preallocated in vrs_get_AtA_ccsA_quads()!\n", fixed = TRUE)
})
