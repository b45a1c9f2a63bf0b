# The contract of the solver's exported functions: every broken call in the
# table is refused as vorsel.h says (a printed refusal and -1, a refused
# summary, or an R error), never a crash, with p untouched and the model
# not evaluated. The ASan pass runs the same table.

contract_case <- function(name, break_at = 0L, how = "") {
  loadNamespace("Matrix")
  shim <- load_shim("solver_contract.c")
  printed <- capture.output(
    out <- .Call("contract_case", name, as.integer(break_at), how, PACKAGE = shim), type = "message")
  c(out, list(printed = paste(printed, collapse = "\n")))
}

start <- c(0.5, 0.5)

test_that("the drivers and vorsel_fit print their refusals and return -1 without evaluating the model", {
  cases <- list(
    list(name = "derccs null func", says = "no objective function given"),
    list(name = "derccs null p", says = "no parameters p given"),
    list(name = "derccs nconvars > nvars", says = "cannot hold 3 of 2 unknowns constant"),
    list(name = "difcrs nconvars > nvars", says = "cannot hold 5 of 2 unknowns constant"),
    list(name = "vorsel_fit nconvars > nvars", says = "cannot hold 3 of 2 unknowns constant"))
  for (case in cases) {
    out <- contract_case(case$name)
    expect_identical(out$ret, -1L, label = case$name)
    expect_match(out$printed, case$says, fixed = TRUE, label = case$name)
    expect_identical(out$nfunc, 0L, label = case$name)
    expect_identical(out$p, start, label = case$name)
  }
})

test_that("vorsel_solve refuses broken calls in its summary, apart from failed fits", {
  cases <- list(
    list(name = "solve nconvars > nvars", says = "cannot hold 3 of 2 unknowns constant"),
    list(name = "solve null func", says = "no objective function given"),
    list(name = "solve fewer measurements", says = "fewer measurements [1] than unknowns [2]"),
    list(name = "solve unknown damping", says = "unknown damping 7"),
    list(name = "solve unknown solver", says = "unknown linear solver 5"),
    list(name = "solve two slots", says = "not both"),
    list(name = "solve discovery with a slot", says = "pattern discovery takes no Jacobian function"),
    list(name = "solve negative weight", says = "weight 2 is negative, infinite or NaN"))
  for (case in cases) {
    out <- contract_case(case$name)
    expect_identical(out$status, 0L, label = case$name)  # VRS_STATUS_REFUSED
    expect_identical(out$reason, 0L, label = case$name)
    expect_match(out$message, case$says, fixed = TRUE, label = case$name)
    expect_identical(out$printed, "", label = case$name)
    expect_identical(out$nfunc, 0L, label = case$name)
    expect_identical(out$p, start, label = case$name)
  }
})

test_that("a Jacobian function that fills a broken pattern stops the fit with an error, on any call", {
  cases <- expand.grid(driver = c("derccs", "dercrs", "difccs", "difcrs"), how = c("row", "start", "order"),
                       break_at = c(1L, 3L), stringsAsFactors = FALSE)
  # a pattern function is called once
  cases <- cases[!(startsWith(cases$driver, "dif") & cases$break_at > 1L), ]
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    label <- paste(case$driver, case$how, "at call", case$break_at)
    expect_error(contract_case(paste(case$driver, "broken pattern"), case$break_at, case$how),
                 "the Jacobian function's pattern has", label = label)
  }
  # the same functions without the break fit the line
  out <- contract_case("derccs broken pattern")
  expect_gt(out$ret, 0L)
  expect_equal(out$p, c(0.8, 2.3))
})

test_that("the library's other entry points refuse null pointers and inconsistent sizes with an error", {
  cases <- list(
    list(name = "solve null summary", says = "vorsel_solve(): summary is null"),
    list(name = "options default null", says = "vrs_fit_options_default(): options must not be null"),
    list(name = "Axb null state", says = "vrs_Axb_CHOLMOD(): state must not be null"),
    list(name = "Axb null matrix", says = "vrs_Axb_CHOLMOD(): A must not be null"),
    list(name = "fdjac null data", says = "vrs_fdjac_ccs(): data must not be null"),
    list(name = "Atx null vector", says = "vrs_calc_Atx_ccsA(): x must not be null"),
    list(name = "crs kernel nconvars > nc", says = "vrs_calc_Atx_crsA(): nconvars 3 is outside 0..1"))
  for (case in cases) expect_error(contract_case(case$name), case$says, fixed = TRUE, label = case$name)
})

test_that("vorsel_solve's summary keeps the verdict apart from the reason", {
  fit <- contract_case("solve fit")
  expect_identical(fit$status, 1L)  # VRS_STATUS_CONVERGED
  expect_equal(fit$p, c(0.8, 2.3))
  expect_true(fit$reason %in% c(1L, 2L, 9L))
  expect_true(nzchar(fit$message))
  expect_identical(fit$printed, "")

  limit <- contract_case("solve iteration limit")
  expect_identical(limit$status, 2L)  # VRS_STATUS_NOT_CONVERGED
  expect_identical(limit$reason, 3L)
  expect_identical(limit$message, "the iteration limit (maxiter) was reached")

  # two-point discovery is not the drivers' kind: 2 m + 2 evaluations up front
  found <- contract_case("solve discovered")
  expect_identical(found$status, 1L)
  expect_equal(found$p, c(0.8, 2.3), tolerance = 1e-6)
})

test_that("weights live in the objective: the fit of sqrt(w) (x - f) with J's rows scaled", {
  # against the same line fitted with its rows scaled by the caller
  prescaled <- contract_case("solve prescaled")
  for (name in c("solve weighted", "solve weighted by differences")) {
    weighted <- contract_case(name)
    expect_identical(weighted$status, 1L, label = name)
    expect_equal(weighted$p, prescaled$p, tolerance = 1e-7, label = name)
    expect_equal(weighted$ss, prescaled$ss, tolerance = 1e-7, label = name)
  }
  # the weighted normal equations by hand
  t <- 0:3
  w <- c(1, 4, 0.25, 9)
  expect_equal(prescaled$p, unname(coef(lm(c(1, 3, 5, 8) ~ t, weights = w))), tolerance = 1e-9)
})
