# Thousands of fits that end in R errors leave the heap flat: every way out
# of a fit, through its callbacks, the solver's own fatal errors or an
# interrupt, releases what the fit obtained.

# Bytes of the C heap in use after a garbage collection, by glibc's count:
# unlike resident memory it grows with a leak at once, where a leaked block
# could otherwise fill a hole that R's collector left in the heap.
heap_in_use <- function() {
  shim <- load_shim("heap.c")
  gc()
  .Call("heap_bytes_in_use", PACKAGE = shim)
}

# AddressSanitizer and valgrind replace the allocator, whose heap then says
# nothing about the package (their own checks cover these fits there).
skip_if_allocator_replaced <- function() {
  skip_if(grepl("asan|vgpreload", Sys.getenv("LD_PRELOAD")), "the heap is instrumented")
}

# Broyden's tridiagonal system of order 300: its J^T J alone takes 12 kB,
# and a build that left just that unreleased grew the heap by 8 MB per 1000
# of the fits below, eight times the limit.
leak_order <- 300L

# A function that returns good(p) before its call `at` and bad(at) from
# then on. Made anew for every fit, so that each fit fails at that call.
failing_at <- function(at, bad, good = broyden_residual) {
  calls <- 0L
  function(p) {
    calls <<- calls + 1L
    if (calls >= at) bad(calls) else good(p)
  }
}

# Hits the elapsed-time limit inside the model, the way an interrupt
# arrives there: R checks the limit where it checks for interrupts (about
# every 50 ms, so these fits are the slow ones).
hit_time_limit <- function(call) {
  setTimeLimit(elapsed = 0.001, transient = TRUE)
  for (k in 1:10000) Sys.sleep(0.001)
  stop("the elapsed-time limit was not hit")
}

# A user interrupt (Ctrl-C) arriving while the model runs.
interrupt_model <- function(call) {
  tools::pskill(Sys.getpid(), tools::SIGINT)
  for (k in 1:10000) Sys.sleep(0.0001)
  stop("the interrupt did not arrive")
}

# One failing fit of each kind: list(run, the message it must end with,
# run it every this many rounds).
failing_fits <- function() {
  p0 <- rep(-1, leak_order)
  direct <- function(...) {
    call_vorsel(call_args(p = p0, x = numeric(leak_order), Jnnz = 3L * leak_order - 2L, ...))
  }
  model_failure <- function(call) stop("memory test: model failed at call ", call)
  J <- broyden_jacobian(p0)
  # Column 5 without stored entries: J^T J then has an empty column.
  hollow <- J
  hollow[, 5] <- 0
  hollow <- Matrix::drop0(hollow)
  list(
    # in the second iteration, with CHOLMOD's factor made
    list(run = function() direct(func = failing_at(3L, model_failure), fjac = broyden_jacobian),
         message = "memory test: model failed at call 3"),
    list(run = function() direct(fjac = failing_at(2L, function(call) J[, -1], broyden_jacobian),
                                 func = broyden_residual),
         message = "fjac did not return expected dgCMatrix object"),
    list(run = function() direct(func = broyden_residual, fjac = broyden_jacobian,
                                 opts = c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 2)),
         message = "unsupported sparse direct solver \"CSPARSE\""),
    list(run = function() direct(func = broyden_residual, fjac = function(p) hollow, Jnnz = length(hollow@x)),
         message = "Hessian's column 4 is empty"),
    # at the first trial point, after three model calls for the differences
    list(run = function() direct(func = failing_at(5L, hit_time_limit), fjac = function(p) J, dif = TRUE),
         message = "reached elapsed time limit", every = 5L),
    list(run = function() direct(func = failing_at(3L, interrupt_model), fjac = broyden_jacobian),
         message = "interrupted"),
    # vorsel() calls fn once, discovery m + 1 times, then the differences
    list(run = function() vorsel(p0, failing_at(leak_order + 3L, model_failure)),
         message = sprintf("memory test: model failed at call %d", leak_order + 3L)))
}

test_that("thousands of fits ended by R errors, time limits and interrupts leave the heap flat", {
  skip_if_allocator_replaced()
  skip_if(is.na(heap_in_use()), "the C library does not report its heap use")
  fits <- failing_fits()
  nfits <- 0
  # Runs the fits and returns the messages that were not the expected ones.
  run_all <- function(rounds) {
    unexpected <- character()
    for (k in seq_len(rounds)) {
      for (fit in fits) {
        if (k %% (if (is.null(fit$every)) 1L else fit$every) != 0L) next
        msg <- tryCatch(suppressWarnings(fit$run()), error = conditionMessage,
                        interrupt = function(i) "interrupted")
        setTimeLimit()
        nfits <<- nfits + 1
        if (!grepl(fit$message, msg, fixed = TRUE)) unexpected <- c(unexpected, msg)
      }
    }
    unexpected
  }
  withr::with_message_sink(nullfile(), {
    # Warm-up: R's own heap, Matrix's method caches and CHOLMOD settle.
    expect_identical(run_all(50), character(0))
    before <- heap_in_use()
    nfits <- 0
    expect_identical(run_all(500), character(0))
    after <- heap_in_use()
  })
  expect_gt(nfits, 3000)
  expect_lt((after - before) / (nfits / 1000), 2^20)
})

test_that("the factorizations that fits keep for their standard errors go with the fits", {
  skip_if_allocator_replaced()
  skip_if(is.na(heap_in_use()), "the C library does not report its heap use")
  # Each factorization of this order, with CHOLMOD's records and work
  # arrays, takes over 100 kB: kept past its fit, 300 of them grow the heap
  # by 30 MB or more.
  fit_once <- function() vorsel(rep(-1, 2000), broyden_residual, broyden_jacobian)
  fit <- fit_once()
  expect_identical(typeof(fit$factor), "externalptr")
  # Warm-up: R's heap settles at the size that these fits need.
  for (k in 1:100) fit <- fit_once()
  before <- heap_in_use()
  for (k in 1:300) fit <- fit_once()
  rm(fit)
  after <- heap_in_use()
  expect_lt(after - before, 2^22)
})
