# Fits that an R error ends: from the model, the Jacobian or pattern
# function (also one that a call of vorsel's exported functions from inside
# them raises), or an interrupt between iterations. The error reaches the
# caller unchanged and the fit's storage is released.

broyden_p0 <- mgh_start("broyden", 300)

# Where the Broyden fits below fail. Evaluation 3 of the analytic fit is
# its second trial point (CHOLMOD's state exists); evaluation 7 of the
# differences falls in the second Jacobian (three groups per Jacobian);
# evaluation 100 falls in pattern discovery.
failing_fits <- list(
  list(driver = "derccs", fail_at = 3L, msg = "model failed at evaluation 3"),
  list(driver = "dercrs", jac_fail_at = 2L, msg = "Jacobian failed at evaluation 2"),
  list(driver = "difccs", fail_at = 7L, msg = "model failed at evaluation 7"),
  list(driver = "difcrs", jac = FALSE, fail_at = 100L, msg = "model failed at evaluation 100"),
  list(driver = "difcrs", jac_fail_at = 1L, msg = "Jacobian failed at evaluation 1"),
  # the model calls one of vorsel's exported functions, which fails
  list(driver = "derccs", library_fail_at = 3L,
       msg = "memory allocation request failed in vrs_stm_alloc() [nr=1, nc=1, maxnnz=-1]"))

run_failing <- function(case) {
  args <- c(list(case$driver, "broyden", broyden_p0), case[setdiff(names(case), c("driver", "msg"))])
  do.call(solver_fit, args)
}

test_that("an R error raised by a callback ends the fit with that error", {
  reference <- solver_fit("derccs", "broyden", broyden_p0)
  for (case in failing_fits) {
    withr::with_message_sink(nullfile(), expect_error(run_failing(case), case$msg, fixed = TRUE))
    # Nothing of the failed fit lingers: the next fit is the usual one.
    expect_identical(solver_fit("derccs", "broyden", broyden_p0), reference)
  }
})

test_that("thousands of fits ended by errors or interrupts leave resident memory flat", {
  skip_if_not(file.exists("/proc/self/statm"))
  # AddressSanitizer and valgrind hold freed blocks back from reuse for a
  # while, so resident memory grows under them without a leak (valgrind's
  # own leak check covers these fits there).
  skip_if(grepl("asan|vgpreload", Sys.getenv("LD_PRELOAD")), "the heap is instrumented")
  page <- as.numeric(system2("getconf", "PAGESIZE", stdout = TRUE))
  resident <- function() {
    gc()
    as.numeric(strsplit(readLines("/proc/self/statm"), " ")[[1]][2]) * page
  }
  interrupted <- list(driver = "difccs", interrupt_at = 6L)
  fail <- function(times) {
    for (k in seq_len(times)) {
      for (case in c(failing_fits, list(interrupted))) {
        tryCatch(run_failing(case), error = function(e) NULL, interrupt = function(i) NULL)
      }
    }
  }
  withr::with_message_sink(nullfile(), {
    fail(50)
    before <- resident()
    # 3600 fits; each holds about 60 kB of solver storage when it fails.
    fail(600)
    after <- resident()
  })
  # Losing a fit's storage, or even a tenth of it, would add 20 MB and
  # more; the heap's own growth after the other tests of the same process
  # has been seen at 4.5 MB.
  expect_lt(after - before, 12 * 2^20)
})

test_that("a user interrupt ends the fit at the start of the next iteration", {
  shim <- solver_shim()
  p0 <- mgh_start("broyden", 50)
  full <- solver_fit("derccs", "broyden", p0)
  expect_gt(full$nfunc, 3L)
  # The interrupt arrives during evaluation 3, the trial point of the
  # second iteration; the check before the third iteration acts on it.
  .Call("slv_model_calls", PACKAGE = shim)
  caught <- tryCatch(solver_fit("derccs", "broyden", p0, interrupt_at = 3L), interrupt = function(i) "interrupted")
  expect_identical(caught, "interrupted")
  expect_identical(.Call("slv_model_calls", PACKAGE = shim), 3L)
  expect_identical(solver_fit("derccs", "broyden", p0), full)
})
