# Fits that an R error ends: from the model, the Jacobian or pattern
# function, or an interrupt between iterations. The error reaches the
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
  list(driver = "difcrs", jac_fail_at = 1L, msg = "Jacobian failed at evaluation 1"))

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

test_that("thousands of fits ended by errors leave resident memory flat", {
  skip_if_not(file.exists("/proc/self/statm"))
  page <- as.numeric(system2("getconf", "PAGESIZE", stdout = TRUE))
  resident <- function() {
    gc()
    as.numeric(strsplit(readLines("/proc/self/statm"), " ")[[1]][2]) * page
  }
  fail <- function(times) {
    for (k in seq_len(times)) {
      for (case in failing_fits) tryCatch(run_failing(case), error = function(e) NULL)
    }
  }
  withr::with_message_sink(nullfile(), {
    fail(50)
    before <- resident()
    # 3000 fits; each holds about 60 kB of solver storage when it fails.
    fail(600)
    after <- resident()
  })
  expect_lt(after - before, 4 * 2^20)
})

test_that("an interrupt between iterations ends the fit", {
  shim <- solver_shim()
  opts <- c(1e-3, 0, 0, 0, 1e-6, 1)
  p0 <- mgh_start("broyden", 50)
  .Call("slv_model_calls", PACKAGE = shim)
  full <- solver_fit("derccs", "broyden", p0, opts = opts, itmax = 1000L)
  expect_identical(.Call("slv_model_calls", PACKAGE = shim), full$nfunc)
  expect_gt(full$nfunc, 30L)
  # Every evaluation now takes 0.1 s; R's elapsed-time limit is raised
  # through the same check as a user interrupt.
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  msg <- tryCatch(solver_fit("derccs", "broyden", p0, opts = opts, itmax = 1000L, delay = 0.1),
                  error = conditionMessage)
  setTimeLimit()
  expect_match(msg, "elapsed time limit", fixed = TRUE)
  expect_lt(.Call("slv_model_calls", PACKAGE = shim), full$nfunc %/% 2)
  expect_identical(solver_fit("derccs", "broyden", p0, opts = opts, itmax = 1000L), full)
})
