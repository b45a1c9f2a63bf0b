codec_shim <- function() {
  load_shim("hessian.cpp", extra_sources = package_source("hessian", "simple9.cpp"))
}

# Codes `values` with one coder state, then flushes (value 0, flush 1).
s9_code <- function(values, ndecr = FALSE, flush = TRUE) {
  .Call("s9_code", as.numeric(c(values, if (flush) 0)),
        as.integer(c(rep(0, length(values)), if (flush) 1)), ndecr, PACKAGE = codec_shim())
}
s9_decode <- function(words, ndecr = FALSE) {
  .Call("s9_decode", as.numeric(words), ndecr, PACKAGE = codec_shim())
}

# A word from its selector and fields, first field most significant.
s9_word <- function(selector, fields, width) {
  selector * 2^28 + sum(fields * 2^(width * (rev(seq_along(fields)) - 1)))
}

test_that("the coders write the documented words", {
  cases <- list(
    list(values = 1:14, ndecr = FALSE, flush = FALSE, words = 0x7AAAAAAA, results = c(rep(0L, 13), 1L)),
    list(values = c(5, 7, 7, 10), ndecr = FALSE, flush = TRUE, words = 0x38905FC2, results = c(0L, 0L, 0L, 0L, 1L)),
    list(values = c(5, 7, 7, 10), ndecr = TRUE, flush = TRUE, words = 0x30A08003, results = c(0L, 0L, 0L, 0L, 1L)),
    list(values = 1:28, ndecr = TRUE, flush = FALSE, words = 0x8FFFFFFF, results = c(rep(0L, 27), 1L)),
    list(values = -1, ndecr = FALSE, flush = TRUE, words = 0x80000001, results = c(0L, 1L)),
    list(values = 3, ndecr = FALSE, flush = TRUE, words = 0x00000003, results = c(0L, 1L)),
    # 13 differences of 1 and one of 3: selector 7 fails on the 3, nine go
    # into 3-bit fields, the last five into 5-bit fields.
    list(values = cumsum(c(rep(1, 13), 3)), ndecr = FALSE, flush = FALSE,
         words = c(s9_word(6, rep(1 + 3, 9), 3), s9_word(4, c(1, 1, 1, 1, 3) + 15, 5)),
         results = c(rep(0L, 13), 2L)),
    # A run of repeated targets costs one bit each.
    list(values = c(rep(0, 27), 1), ndecr = TRUE, flush = FALSE, words = s9_word(8, c(rep(0, 27), 1), 1),
         results = c(rep(0L, 27), 1L))
  )
  for (case in cases) {
    out <- s9_code(case$values, case$ndecr, case$flush)
    label <- paste(deparse(case$values), if (case$ndecr) "ndecr" else "signed")
    expect_identical(out$words, as.numeric(case$words), label = label)
    expect_identical(out$results, case$results, label = label)
    expect_identical(s9_decode(out$words, case$ndecr), as.integer(case$values), label = label)
  }
})

test_that("differences are limited to 28 bits and non-decreasing streams refuse to decrease", {
  limit <- 2^28 - 1
  expect_identical(s9_code(limit)$words, limit)
  expect_identical(s9_code(-limit)$words, 8 * 2^28 + limit)
  expect_identical(s9_decode(8 * 2^28 + limit), -as.integer(limit))
  expect_identical(s9_code(limit, ndecr = TRUE)$words, limit)
  expect_error(s9_code(2^28),
               "compressS9(): delta 268435456 cannot be compressed with 28 bits; use vByte compression\n",
               fixed = TRUE)
  expect_error(s9_code(c(10, 10 - 2^28)),
               "compressS9(): delta -268435456 cannot be compressed with 28 bits; use vByte compression\n",
               fixed = TRUE)
  expect_error(s9_code(c(5, 5 + 2^28), ndecr = TRUE),
               "compressS9_ndecr(): delta 268435456 cannot be compressed with 28 bits; use vByte compression\n",
               fixed = TRUE)
  expect_error(s9_code(c(7, 5), ndecr = TRUE), "compressS9_ndecr(): cannot compress negative delta -2\n",
               fixed = TRUE)
  expect_identical(s9_code(c(7, 7), ndecr = TRUE)$words, s9_word(1, c(7, 0), 14))
})

test_that("a flush with an empty ring writes nothing but keeps the value as previous", {
  out <- .Call("s9_code", 42, 1L, FALSE, PACKAGE = codec_shim())
  expect_identical(out$words, numeric())
  expect_identical(out$results, 0L)
  expect_identical(out$prev, 42L)
  # After the flush at the end of a stream the state starts afresh.
  expect_identical(s9_code(c(9, 11))$prev, 0L)
})

test_that("decoders refuse selectors above 8", {
  expect_error(s9_decode(9 * 2^28), "uncompressS9(): internal error (unexpected selector 9)\n", fixed = TRUE)
  expect_error(s9_decode(15 * 2^28 + 5, ndecr = TRUE),
               "uncompressS9_ndecr(): internal error (unexpected selector 15)\n", fixed = TRUE)
})

test_that("coded streams decode to exactly the values coded", {
  set.seed(9)
  n <- 5000
  # Steps of every width, both signs, runs of equal values and the limits.
  width <- sample(c(0, 1, 2, 3, 4, 5, 7, 9, 14, 20, 28), n, replace = TRUE)
  step <- floor(runif(n) * 2^width) * sample(c(-1, 1), n, replace = TRUE)
  step[c(100, 2000)] <- c(2^28 - 1, -(2^28 - 1))
  # Steps that would leave the 32-bit range turn back; the first value is
  # a difference from 0 like any other.
  walk <- numeric(n)
  at <- 0
  for (t in seq_len(n)) {
    if (abs(at + step[t]) > 2^31 - 1) step[t] <- -step[t]
    at <- walk[t] <- at + step[t]
  }
  signed <- s9_code(walk)
  expect_lt(length(signed$words), n)
  expect_true(all(signed$words %/% 2^28 <= 8))
  expect_identical(s9_decode(signed$words), as.integer(walk))

  rising <- cumsum(abs(step) %/% 128)
  ndecr <- s9_code(rising, ndecr = TRUE)
  expect_identical(s9_decode(ndecr$words, ndecr = TRUE), as.integer(rising))
  # Mostly small steps: far fewer words than values.
  small <- cumsum(rbinom(n, 3, 0.2))
  expect_lt(length(s9_code(small, ndecr = TRUE)$words), n / 10)
})

test_that("the galloping search is a lower-bound search", {
  ffge <- function(a, keys) .Call("first_at_least", as.integer(a), as.integer(keys), PACKAGE = codec_shim())
  expect_identical(ffge(c(1, 3, 3, 7), c(3, 0, 7, 8)), c(1L, 0L, 3L, -1L))
  expect_identical(ffge(integer(), c(0, 5)), c(-1L, -1L))
  set.seed(3)
  a <- sort(sample(-500:3000, 1000, replace = TRUE))
  keys <- c(-600, a[c(1, 2, 500, 999, 1000)], sample(-550:3050, 300))
  lower_bound <- vapply(keys, function(k) {
    hit <- which(a >= k)
    if (length(hit)) hit[1] - 1L else -1L
  }, integer(1))
  expect_identical(ffge(a, keys), lower_bound)
})
