# Sparse records through the C-callables (shim/sparse.cpp), checked against
# the Matrix package's own storage orders.

sparse_shim <- function() load_shim("sparse.cpp")
sp <- function(entry, ...) .Call(entry, ..., PACKAGE = sparse_shim())

ccs_of <- function(A) {
  list(nr = nrow(A), nc = ncol(A), nnz = length(A@i), val = A@x, idx = A@i, ptr = A@p)
}
crs_of <- function(A) {
  R <- as(A, "RsparseMatrix")
  list(nr = nrow(R), nc = ncol(R), nnz = length(R@j), val = R@x, idx = R@j, ptr = R@p)
}
# Triplets of A in the given order of its entries.
triplets_of <- function(A, order = NULL) {
  T <- as(A, "TsparseMatrix")
  if (is.null(order)) order <- seq_along(T@i)
  list(nr = nrow(T), nc = ncol(T), i = T@i[order], j = T@j[order], x = T@x[order])
}
without_values <- function(rec) {
  rec[if ("i" %in% names(rec)) "x" else "val"] <- list(NULL)
  rec
}
random_matrix <- function(nr, nc, density) {
  if (nr * nc == 0 || density == 0) return(Matrix::Matrix(0, nr, nc, sparse = TRUE, doDiag = FALSE))
  as(Matrix::rsparsematrix(nr, nc, density), "CsparseMatrix")
}
expect_record <- function(got, want) {
  expect_identical(got[c("nr", "nc", "nnz", "idx", "ptr")], want[c("nr", "nc", "nnz", "idx", "ptr")])
  if (!is.null(want$val)) expect_identical(got$val, want$val)
}

test_that("conversions agree with Matrix on random matrices, whatever the triplet order", {
  set.seed(20)
  shapes <- list(c(7, 5, 0.3), c(30, 40, 0.05), c(1, 9, 0.5), c(12, 1, 0.6), c(6, 4, 0), c(0, 3, 0))
  for (shape in shapes) {
    A <- random_matrix(shape[1], shape[2], shape[3])
    want <- list(ccs = ccs_of(A), crs = crs_of(A))
    shuffled <- triplets_of(A, sample(length(A@x)))
    cases <- list(list("ccs", "crs", want$ccs), list("crs", "ccs", want$crs),
                  list("stm", "ccs", shuffled), list("stm", "crs", shuffled),
                  list("tri", "ccs", shuffled), list("tri", "crs", shuffled))
    for (case in cases) {
      got <- sp("sp_convert", case[[1]], case[[2]], case[[3]], "unset")
      expect_record(got$record, want[[case[[2]]]])
      expect_false(got$in_place)
    }
    back <- sp("sp_convert", "crs", "ccs", sp("sp_convert", "ccs", "crs", want$ccs, "unset")$record, "unset")
    expect_record(back$record, want$ccs)
  }
})

test_that("conversions sort the minor indices: the small worked examples", {
  # columns {0: rows 2, 0}, {1: empty}, {2: row 1}, rows of column 0 unsorted
  A <- list(nr = 3L, nc = 3L, nnz = 3L, val = c(10, 20, 30), idx = c(2L, 0L, 1L), ptr = c(0L, 2L, 2L, 3L))
  crs <- sp("sp_convert", "ccs", "crs", A, "unset")$record
  expect_record(crs, list(nr = 3L, nc = 3L, nnz = 3L, val = c(20, 30, 10), idx = c(0L, 2L, 0L),
                          ptr = 0:3))
  expect_record(sp("sp_convert", "crs", "ccs", crs, "unset")$record,
                list(nr = 3L, nc = 3L, nnz = 3L, val = c(20, 10, 30), idx = c(0L, 2L, 1L),
                     ptr = c(0L, 2L, 2L, 3L)))

  # (2, 0, a), (0, 0, b), (1, 1, c) in a 3 by 2 record
  T <- list(nr = 3L, nc = 2L, i = c(2L, 0L, 1L), j = c(0L, 0L, 1L), x = c(1, 2, 3))
  for (from in c("stm", "tri")) {
    expect_record(sp("sp_convert", from, "ccs", T, "unset")$record,
                  list(nr = 3L, nc = 2L, nnz = 3L, val = c(2, 1, 3), idx = c(0L, 2L, 1L), ptr = c(0L, 2L, 3L)))
    expect_record(sp("sp_convert", from, "crs", T, "unset")$record,
                  list(nr = 3L, nc = 2L, nnz = 3L, val = c(2, 3, 1), idx = c(0L, 1L, 0L), ptr = 0:3))
  }
})

test_that("targets are allocated only when they lack values, and pattern sources write no values", {
  set.seed(21)
  A <- random_matrix(8, 6, 0.3)
  pattern_ccs <- without_values(ccs_of(A))
  pattern_triplets <- without_values(triplets_of(A))
  nnz <- length(A@x)
  cases <- list(
    list(from = "ccs", to = "crs", src = ccs_of(A), target = "values", in_place = TRUE, val = crs_of(A)$val),
    list(from = "crs", to = "ccs", src = crs_of(A), target = "values", in_place = TRUE, val = A@x),
    list(from = "ccs", to = "crs", src = pattern_ccs, target = "pattern", in_place = TRUE, val = NULL),
    list(from = "ccs", to = "crs", src = pattern_ccs, target = "values", in_place = TRUE, val = rep(-99, nnz)),
    list(from = "stm", to = "ccs", src = pattern_triplets, target = "unset", in_place = FALSE, val = TRUE),
    list(from = "tri", to = "crs", src = pattern_triplets, target = "unset", in_place = FALSE, val = TRUE),
    list(from = "stm", to = "crs", src = pattern_triplets, target = "values", in_place = TRUE, val = rep(-99, nnz)),
    list(from = "stm", to = "ccs", src = triplets_of(A), target = "values", in_place = TRUE, val = A@x)
  )
  for (case in cases) {
    got <- sp("sp_convert", case$from, case$to, case$src, case$target)
    label <- paste(case$from, "to", case$to, "into", case$target)
    expect_identical(got$in_place, case$in_place, label = label)
    expect_identical(got$record$val, case$val, label = label)
    want <- if (case$to == "ccs") ccs_of(A) else crs_of(A)
    expect_identical(got$record[c("idx", "ptr")], want[c("idx", "ptr")], label = label)
  }
})

test_that("records without entries are usable", {
  empty <- random_matrix(4, 3, 0)
  expect_identical(sp("sp_convert", "ccs", "crs", ccs_of(empty), "unset")$record$ptr, integer(5))
  expect_identical(sp("sp_convert", "crs", "ccs", crs_of(empty), "unset")$record$ptr, integer(4))
  none <- list(nr = 4L, nc = 3L, i = integer(), j = integer(), x = numeric())
  expect_identical(sp("sp_convert", "stm", "ccs", none, "unset")$record$ptr, integer(4))
  expect_identical(sp("sp_convert", "tri", "crs", without_values(none), "unset")$record$ptr, integer(5))
  for (op in c("vrs_ccsm_alloc", "vrs_ccsm_alloc_novalues", "vrs_ccsm_alloc_values", "vrs_crsm_alloc",
               "vrs_crsm_alloc_novalues", "vrs_crsm_alloc_values", "vrs_ccsm_realloc_novalues",
               "vrs_crsm_realloc_novalues", "vrs_stm_alloc", "vrs_stm_allocval")) {
    expect_true(sp("sp_allocate", op, c(4L, 3L, 0L)), label = op)
  }
  for (resize in c(FALSE, TRUE)) expect_true(sp("sp_block", resize, 0, "vrs", 1L))
})

# Position of every stored entry in a majors-by-minors table, -1 elsewhere.
positions_of <- function(rec, kind) {
  pos <- matrix(-1L, length(rec$ptr) - 1L, if (kind == "ccs") rec$nr else rec$nc)
  pos[cbind(rep(seq_len(nrow(pos)), diff(rec$ptr)), rec$idx + 1L)] <- seq_along(rec$idx) - 1L
  pos
}

test_that("look-ups find every entry, list both dimensions and bound the longest", {
  set.seed(22)
  A <- random_matrix(9, 7, 0.25)
  A[, 3] <- 0  # an empty column
  A[4, ] <- 0  # an empty row
  A <- Matrix::drop0(A)
  for (kind in c("ccs", "crs")) {
    rec <- if (kind == "ccs") ccs_of(A) else crs_of(A)
    by_major <- positions_of(rec, kind)
    got <- sp("sp_lookup", kind, rec)
    expect_identical(got$find, by_major, label = kind)
    expect_identical(got$longest, max(diff(rec$ptr)), label = kind)
    # listings along the compressed dimension, then across it
    for (dim in c("majors", "minors")) {
      table <- if (dim == "majors") by_major else t(by_major)
      for (k in seq_len(nrow(table))) {
        at <- which(table[k, ] >= 0)
        entry <- got[[dim]][[k]]
        count <- length(at)
        expect_identical(entry[[1]], count)
        expect_identical(entry[[2]][seq_len(count)], table[k, at])
        expect_identical(entry[[3]][seq_len(count)], at - 1L)
        expect_true(all(c(entry[[2]][-seq_len(count)], entry[[3]][-seq_len(count)]) == -5L))
      }
    }
  }
})

test_that("the major of a position follows the probed starts", {
  # colptr (0, 1, 1, 3): column 1 is empty and shares its start with column 2
  A <- list(nr = 3L, nc = 3L, nnz = 3L, val = c(1, 2, 3), idx = c(0L, 0L, 2L), ptr = c(0L, 1L, 1L, 3L))
  expect_identical(sp("sp_lookup", "ccs", A)$major_of, c(-1L, 0L, 1L, 2L, 3L, 3L))
  # without empty columns every stored position maps to the column holding it
  set.seed(23)
  B <- random_matrix(6, 40, 0.5)
  B[1, ] <- 1
  for (kind in c("ccs", "crs")) {
    rec <- if (kind == "ccs") ccs_of(B) else crs_of(B)
    n_major <- length(rec$ptr) - 1L
    holder <- rep(seq_len(n_major) - 1L, diff(rec$ptr))
    expect_identical(sp("sp_lookup", kind, rec)$major_of, c(-1L, holder, n_major, n_major), label = kind)
  }
})

test_that("the longest major is -1 without majors and 0 when all are empty", {
  cases <- list(list(random_matrix(3, 0, 0), -1L), list(random_matrix(3, 4, 0), 0L))
  for (case in cases) {
    expect_identical(sp("sp_lookup", "ccs", ccs_of(case[[1]]))$longest, case[[2]])
    expect_identical(sp("sp_lookup", "crs", crs_of(Matrix::t(case[[1]])))$longest, case[[2]])
  }
})

test_that("dropping leading columns gives the trailing matrix, and restoring gives the record back", {
  set.seed(24)
  A <- random_matrix(6, 5, 0.4)
  for (ncols in 0:5) {
    got <- sp("sp_drop_restore", ccs_of(A), ncols, 10)
    kept <- A[, setdiff(seq_len(5), seq_len(ncols)), drop = FALSE]
    expect_identical(got$dropped, A@p[ncols + 1L], label = ncols)
    expect_record(got$view, ccs_of(kept))
    expect_true(got$same, label = ncols)
    scaled <- A
    scaled[, setdiff(seq_len(5), seq_len(ncols))] <- kept * 10
    expect_record(got$restored, ccs_of(scaled))
  }
})

test_that("sorting orders each major on its own and keeps the starts", {
  A <- list(nr = 5L, nc = 2L, nnz = 5L, val = c(1, 2, 3, 4, 5), idx = c(4L, 0L, 2L, 3L, 1L),
            ptr = c(0L, 3L, 5L))
  expect_record(sp("sp_sort", "ccs", A),
                list(nr = 5L, nc = 2L, nnz = 5L, val = c(2, 3, 1, 5, 4), idx = c(0L, 2L, 4L, 1L, 3L),
                     ptr = c(0L, 3L, 5L)))
  set.seed(25)
  B <- random_matrix(15, 12, 0.3)
  for (kind in c("ccs", "crs")) {
    want <- if (kind == "ccs") ccs_of(B) else crs_of(B)
    scrambled <- want
    for (k in seq_len(length(want$ptr) - 1L)) {
      at <- seq_len(diff(want$ptr[k + 0:1])) + want$ptr[k]
      if (length(at) > 1) {
        at_new <- sample(at)
        scrambled$idx[at] <- want$idx[at_new]
        scrambled$val[at] <- want$val[at_new]
      }
    }
    expect_record(sp("sp_sort", kind, scrambled), want)
  }
})

test_that("resizing a pattern keeps the leading indices and touches the starts only for a new size", {
  set.seed(26)
  A <- random_matrix(8, 6, 0.4)
  for (kind in c("ccs", "crs")) {
    rec <- without_values(if (kind == "ccs") ccs_of(A) else crs_of(A))
    majors <- if (kind == "ccs") c(nr = 9L, same = 6L, other = 10L) else c(nc = 9L, same = 8L, other = 10L)
    resize <- function(nnz, n_major) {
      if (kind == "ccs") sp("sp_resize", kind, rec, 9L, n_major, nnz) else sp("sp_resize", kind, rec, n_major, 9L, nnz)
    }
    for (nnz in c(rec$nnz + 20L, 2L, 0L)) {
      same <- resize(nnz, majors[["same"]])
      expect_true(same$same_starts)
      expect_identical(same$ptr, rec$ptr)
      expect_identical(same$idx, rec$idx[seq_len(min(nnz, rec$nnz))])
      expect_identical(c(same$nr, same$nc, same$nnz),
                       if (kind == "ccs") c(9L, 6L, nnz) else c(8L, 9L, nnz))
      other <- resize(nnz, majors[["other"]])
      expect_identical(other$idx, rec$idx[seq_len(min(nnz, rec$nnz))])
      expect_identical(if (kind == "ccs") other$nc else other$nr, 10L)
    }
  }
})

test_that("freeing twice is harmless and leaves counts -1 and null pointers", {
  expect_identical(sp("sp_free_twice", "ccs"), c(-1L, -1L, -1L, 1L))
  expect_identical(sp("sp_free_twice", "crs"), c(-1L, -1L, -1L, 1L))
  expect_identical(sp("sp_free_twice", "stm"), c(-1L, -1L, -1L, -1L, 1L))
})

test_that("triplets outside the matrix, negative or beyond a full record are refused", {
  i <- c(0L, 2L, 3L, 0L, -1L, 0L, 1L, 1L)
  j <- c(0L, 1L, 0L, 2L, 0L, -1L, 1L, 0L)
  added <- c(1L, 1L, 0L, 0L, 0L, 0L, 1L, 0L)  # the last one finds the record full
  for (x in list(as.numeric(1:8), NULL)) {
    got <- sp("sp_stm_add", c(3L, 2L, 3L), i, j, x)
    expect_identical(got$added, added)
    expect_identical(got$nnz, 3L)
    expect_identical(got[c("i", "j")], list(i = c(0L, 2L, 1L), j = c(0L, 1L, 1L)))
    expect_identical(got$x, x[c(1, 2, 7)])
  }
})

skip_if_sanitized <- function() {
  # AddressSanitizer's allocator stops the process on a refused request
  # instead of answering null.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "allocator under AddressSanitizer")
}

test_that("refused block requests stop with the size, module and line", {
  skip_if_sanitized()
  err <- tryCatch(sp("sp_block", FALSE, 2^62, "vrs_hessian", 321L), error = identity)
  expect_identical(conditionMessage(err),
                   "memory allocation request for 4611686018427387904 bytes failed in file vrs_hessian, line 321, exiting")
  err <- tryCatch(sp("sp_block", TRUE, 2^62, "vrs_cholmod", 77L), error = identity)
  expect_identical(conditionMessage(err),
                   "memory re-allocation request for 4611686018427387904 bytes failed in file vrs_cholmod, line 77, exiting\n")
  expect_true(sp("sp_block", TRUE, 2^20, "vrs", 1L))
})

test_that("refused record requests stop with the operation's message", {
  skip_if_sanitized()
  skip_on_os("windows")
  big <- .Machine$integer.max
  huge_rows <- list(nr = big, nc = 1L, nnz = 0L, val = numeric(), idx = integer(), ptr = c(0L, 0L))
  cases <- list(
    list(list("sp_allocate", "vrs_ccsm_alloc", c(10L, 10L, big)),
         "memory allocation request failed in vrs_ccsm_alloc() [nr=10, nc=10, nnz=2147483647]\n"),
    list(list("sp_allocate", "vrs_ccsm_alloc_novalues", c(10L, big, 5L)),
         "memory allocation request failed in vrs_ccsm_alloc_novalues() [nr=10, nc=2147483647, nnz=5]\n"),
    list(list("sp_allocate", "vrs_ccsm_alloc_values", c(10L, 10L, big)),
         "memory allocation request failed in vrs_ccsm_alloc_values() [nr=10, nc=10, nnz=2147483647]\n"),
    list(list("sp_allocate", "vrs_ccsm_realloc_novalues", c(4L, 1L, big)),
         "memory allocation request failed in vrs_ccsm_realloc_novalues() [nr=4, nc=1, nnz=2147483647]\n"),
    list(list("sp_allocate", "vrs_ccsm_realloc_novalues", c(4L, big, 3L)),
         "memory allocation request failed in vrs_ccsm_realloc() [nr=4, nc=2147483647, nnz=3]\n"),
    list(list("sp_allocate", "vrs_crsm_alloc", c(big, 10L, 5L)),
         "memory allocation request failed in vrs_crsm_alloc() [nr=2147483647, nc=10, nnz=5]\n"),
    list(list("sp_allocate", "vrs_crsm_alloc_novalues", c(10L, 10L, big)),
         "memory allocation request failed in vrs_crsm_alloc_novalues() [nr=10, nc=10, nnz=2147483647]\n"),
    list(list("sp_allocate", "vrs_crsm_alloc_values", c(10L, 10L, big)),
         "memory allocation request failed in vrs_crsm_alloc_values() [nr=10, nc=10, nnz=2147483647]\n"),
    list(list("sp_allocate", "vrs_crsm_realloc_novalues", c(1L, 4L, big)),
         "memory allocation request failed in vrs_crsm_realloc_novalues() [nr=1, nc=4, nnz=2147483647]\n"),
    list(list("sp_allocate", "vrs_crsm_realloc_novalues", c(big, 4L, 3L)),
         "memory allocation request failed in vrs_crsm_realloc() [nr=2147483647, nc=4, nnz=3]\n"),
    list(list("sp_allocate", "vrs_stm_alloc", c(3L, 3L, big)),
         "memory allocation request failed in vrs_stm_alloc() [nr=3, nc=3, maxnnz=2147483647]\n"),
    list(list("sp_allocate", "vrs_stm_allocval", c(3L, 3L, big)),
         "memory allocation request failed in vrs_stm_allocval() [nr=3, nc=3, maxnnz=2147483647]\n"),
    list(list("sp_sort", "ccs", huge_rows), "memory allocation request failed in vrs_ccsm_col_sort()\n"),
    list(list("sp_sort", "crs", modifyList(huge_rows, list(nr = 1L, nc = big))),
         "memory allocation request failed in vrs_crsm_row_sort()\n"),
    list(list("sp_convert", "stm", "ccs", list(nr = big, nc = 1L, i = integer(), j = integer(), x = numeric()),
              "values"),
         "memory allocation request failed in vrs_stm2ccsm()\n"),
    list(list("sp_convert", "tri", "crs", list(nr = 1L, nc = big, i = integer(), j = integer(), x = NULL),
              "values"),
         "memory allocation request failed in vrs_stm2crsm()\n")
  )
  # Every count fits 32 bits, so on a 64-bit heap these requests (up to
  # 16 GiB) would often be granted; a child R under a 3 GB address-space
  # limit has them refused.
  job <- withr::local_tempfile(fileext = ".rds")
  answers <- withr::local_tempfile(fileext = ".rds")
  script <- withr::local_tempfile(fileext = ".R")
  saveRDS(list(shim = getLoadedDLLs()[[sparse_shim()]][["path"]], calls = lapply(cases, `[[`, 1),
               answers = answers), job)
  writeLines(c(
    sprintf("job <- readRDS('%s')", job),
    "invisible(loadNamespace('vorsel'))",
    "name <- tools::file_path_sans_ext(basename(job$shim))",
    "dyn.load(job$shim)",
    "saveRDS(vapply(job$calls, function(call) tryCatch({",
    "  do.call(.Call, c(call, PACKAGE = name)); 'no error'",
    "}, error = conditionMessage), ''), job$answers)"), script)
  status <- system2("env", c("-u", "LD_PRELOAD", "bash", "-c",
                             shQuote(paste("ulimit -v 3000000 &&", shQuote(file.path(R.home("bin"), "Rscript")),
                                           "--vanilla", shQuote(script)))))
  expect_identical(status, 0L)
  expect_identical(readRDS(answers), vapply(cases, `[[`, "", 2))
})

test_that("the processor clock grows with processor time, not with waiting", {
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  t0 <- sp("sp_gettime")
  Sys.sleep(0.3)
  t1 <- sp("sp_gettime")
  c1 <- cpu()
  while (cpu() - c1 < 0.3) sqrt(seq_len(1e4))
  t2 <- sp("sp_gettime")
  c2 <- cpu()
  expect_gte(t1, t0)
  expect_lt(t1 - t0, 0.15)
  expect_gt(t2, t1)
  expect_gt((t2 - t1) / (c2 - c1), 0.5)
  expect_lt((t2 - t1) / (c2 - c1), 2)
})
