# A Ctrl-C during the selected inverse behind summary() and vcov() ends the
# inverse at once as an R interrupt, which tryCatch(interrupt = ) catches,
# and the session goes on. A child R sends itself SIGINT half a second into
# an inverse that takes seconds: a loop that never looks for interrupts
# runs to its end, and the interrupt then arrives after the inverse
# returned (or outside the tryCatch, ending the child).

test_that("an interrupt ends a long selected inverse inside it, and the session goes on", {
  skip_on_cran()
  skip_on_os("windows")
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "invisible(loadNamespace('vorsel'))",
    "inverse <- function(Lp, Li, Lx) .Call(vorsel:::C_vorsel_selected_inverse, Lp, Li, Lx)",
    # A banded factor: column j holds rows j..j+200, some 8e8 multiply-adds.
    "m <- 20000L",
    "len <- pmin(200L, m - seq_len(m)) + 1L",
    "Lp <- c(0L, cumsum(len))",
    "Li <- sequence(len, from = seq_len(m) - 1L)",
    "Lx <- rep(1e-3, Lp[m + 1L])",
    "Lx[Lp[-(m + 1L)] + 1L] <- 1",
    "returned <- FALSE",
    # && keeps the sleep in the background: system() ignores SIGINT while
    # the shell it started runs.
    "system(sprintf('sleep 0.5 && kill -INT %d', Sys.getpid()), wait = FALSE)",
    "outcome <- tryCatch({",
    "  inverse(Lp, Li, Lx)",
    "  returned <- TRUE",
    "  'not interrupted'",
    "}, interrupt = function(e) if (returned) 'interrupted after the inverse' else 'interrupted inside the inverse')",
    "cat(outcome, '\\n')",
    "cat('then', inverse(c(0L, 1L), 0L, 2), '\\n')"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"))
  expect_identical(trimws(out), c("interrupted inside the inverse", "then 0.25"))
})

test_that("selected inverses ended by a time limit leave the heap as it was", {
  skip_if(grepl("asan|vgpreload", Sys.getenv("LD_PRELOAD")), "the heap is instrumented")
  heap <- function() {
    gc()
    .Call("heap_bytes_in_use", PACKAGE = load_shim("heap.c"))
  }
  skip_if(is.na(heap()), "the C library does not report its heap use")
  # A banded factor of order 20000 (rows j..j+100 in column j): its scratch
  # takes 560 kB, which every inverse ended without releasing it would
  # leave behind.
  m <- 20000L
  len <- pmin(100L, m - seq_len(m)) + 1L
  Lp <- c(0L, cumsum(len))
  Li <- sequence(len, from = seq_len(m) - 1L)
  Lx <- rep(1e-3, Lp[m + 1L])
  Lx[Lp[-(m + 1L)] + 1L] <- 1
  # Fetched once: a time limit met while `:::` runs grows R's own heap.
  routine <- vorsel:::C_vorsel_selected_inverse
  # A time limit is met where the inverse looks for an interrupt.
  ended <- function() {
    setTimeLimit(elapsed = 0.05, transient = TRUE)
    on.exit(setTimeLimit())
    tryCatch({
      .Call(routine, Lp, Li, Lx)
      "not ended"
    }, error = conditionMessage)
  }
  expect_match(ended(), "time limit")
  before <- heap()
  for (k in 1:8) expect_match(ended(), "time limit")
  expect_lt(heap() - before, 2^18)
})
