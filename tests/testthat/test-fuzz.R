# Random malformed calls into the compiled code, through the two fit and
# update routines themselves and through the R functions vorsel(),
# check_jacobian(), write_pattern_eps() and add_assign_col_inplace(). Each
# case replaces a few arguments of a valid call by hostile values (wrong
# types and lengths, NA, NaN, Inf, huge and negative sizes, damaged sparse
# matrices, misbehaving model and Jacobian functions). Every call must end
# in an R error with a clear message or in a valid result; a crash ends the
# test process and so fails the suite.
#
# Each target runs at least fuzz_minimum cases, then more up to fuzz_cases
# cases or fuzz_seconds of elapsed time (VORSEL_FUZZ_SECONDS raises it for
# slow sanitizer builds).

fuzz_cases <- 300L
fuzz_minimum <- 20L
fuzz_seconds <- as.numeric(Sys.getenv("VORSEL_FUZZ_SECONDS", "4"))

fuzz_jacobian <- function() call_jacobian()
# The model of call_jacobian(). p[1] rather than p[[1]]: handed a p of
# another length it still returns its three values, so the checks of the
# code under test are reached rather than an error of the model's own.
fuzz_linear_fn <- function(p) c(p[1], p[2], p[1] + p[2])

# Hostile values for any argument: every R type the routines could meet,
# missing values, extremes, empty and overlong vectors, ALTREP sequences.
fuzz_values <- list(
  NULL, NA, NA_integer_, NA_real_, NaN, Inf, -Inf, 0L, -1L, 1L, 2L, 3L, 4L, -2L,
  .Machine$integer.max, -.Machine$integer.max, 0, -1, 1.5, 1e308, -1e308, 4.9e-324,
  TRUE, FALSE, c(TRUE, FALSE), "1", NA_character_, character(0), integer(0), numeric(0), logical(0),
  c(1L, 2L), c(NA, 1L), c(0.5, NaN), c(Inf, -Inf, NaN), rep(1, 6), c(1, 1, 1, 1, 1, 1, 1),
  c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 2), c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, NaN),
  c(NaN, NaN, NaN, NaN, NaN, NaN), c(-1, -1, -1, -1, -1, 1e300), c(Inf, 0, 0, 0, 0, 1),
  1:3, 1:1000, seq(0.5, 3.5), numeric(1000), list(), list(1, 2), list(NULL), 1i, as.raw(1:3),
  quote(x), quote(f(x)), expression(1), factor(c("a", "b")), matrix(1, 3, 2), c(a = 1, b = 2),
  globalenv(), emptyenv(), new.env(), sum, identity, function(...) NULL, function(p) stop("fuzz: called"))

# A copy of the dgCMatrix J with its slots damaged. Slots are attributes,
# and attr<- bypasses the class's validity checks, so each damage reaches
# the compiled code exactly as given.
damage_matrix <- function(J) {
  # the compressed-row class keeps its indices in slot j
  index <- if (methods::is(J, "RsparseMatrix")) "j" else "i"
  idx <- attr(J, index)
  nnz <- length(J@x)
  big <- .Machine$integer.max
  damages <- list(
    Dim = list(NULL, as.double(J@Dim), rev(J@Dim), J@Dim + 1L, c(-1L, J@Dim[2]), c(NA, J@Dim[2]),
               c(big, big), c(J@Dim, 1L), integer(0), c(J@Dim[1], -1L), c(J@Dim[1], big - 1L)),
    index = list(NULL, as.double(idx), idx + J@Dim[1], replace(idx, 1, -1L), replace(idx, 2, NA),
                 rev(idx), replace(idx, 2, idx[1]), c(idx, 0L), idx[-1], replace(idx, 1, big), integer(0),
                 rep(0L, 1000)),
    p = list(NULL, as.double(J@p), rev(J@p), J@p[-length(J@p)], c(J@p, nnz), replace(J@p, 1, -1L),
             replace(J@p, 2, big), replace(J@p, 2, NA), J@p + 1L, replace(J@p, length(J@p), nnz + 5L),
             replace(J@p, 2, nnz + 1L), replace(J@p, 2, -5L), integer(0), c(0L, big, nnz)),
    x = list(NULL, as.integer(J@x), J@x[-1], c(J@x, 1), rep(NaN, nnz), rep(Inf, nnz),
             rep(NA_real_, nnz), as.character(J@x), numeric(0)),
    class = list("dgTMatrix", c("vrsOther", "dgCMatrix"), "dgeMatrix", character(0), "vrsOther",
                 c("dgRMatrix", "dgCMatrix"), NA_character_))
  for (slot in sample(names(damages), sample(1:2, 1))) {
    options <- damages[[slot]]
    attr(J, if (slot == "index") index else slot) <- options[[sample(length(options), 1)]]
  }
  J
}

# Objects a Jacobian function might return instead of a sound matrix.
fuzz_jacobians <- function(J) {
  list(damage_matrix(J), damage_matrix(J), damage_matrix(J), as.matrix(J), Matrix::t(J), J[, 1, drop = FALSE],
       as(J, "TsparseMatrix"), as(J, "RsparseMatrix"), Matrix::Matrix(as.matrix(J), sparse = FALSE),
       asS4(structure(list(), class = "dgCMatrix")), structure(list(), class = "dgCMatrix"),
       NULL, 1, "J", list(J), J * NaN, J * Inf, J + 1)
}

# A model or Jacobian function that misbehaves from its call `from` on
# (earlier calls return the sound value of good(p)).
misbehaving <- function(good, bad, from) {
  calls <- 0L
  structure(function(p) {
    calls <<- calls + 1L
    if (calls < from) good(p) else bad(p)
  }, fuzz = paste("from call", from, ":", describe(list(bad = bad))))
}

fuzz_models <- function(good, n) {
  bad <- list(
    function(p) stop("fuzz: model failed"),
    function(p) rep(NaN, n), function(p) rep(Inf, n), function(p) rep(NA_real_, n),
    function(p) numeric(0), function(p) numeric(n + 1), function(p) seq_len(n), function(p) rep("a", n),
    function(p) NULL, function(p) list(1, 2, 3), function(p) good(p) * 1e308,
    function(p) { warning("fuzz: model warns"); good(p) },
    # a collection amid the fit (a minor one: a full one takes 0.1 s)
    function(p) { gc(full = FALSE); good(p) },
    function(p) structure(good(p), class = "vrsModelValues"),
    function(p) { p[] <- NaN; good(p) },
    function(p) good(rev(p)),
    # fits inside a fit: one that succeeds, one that fails
    function(p) { call_vorsel(call_args()); good(p) },
    function(p) call_vorsel(call_args(func = function(q) stop("fuzz: inner fit failed"))))
  misbehaving(good, sample(bad, 1)[[1]], sample(1:4, 1))
}

fuzz_jacobian_functions <- function(good_jacobian) {
  J <- good_jacobian()
  # A sound matrix whose pattern moves between calls: same size, same
  # number of entries, other rows.
  moved <- J
  moved@i <- unlist(lapply(seq_len(J@Dim[2]), function(k) {
    rows <- seq.int(J@p[k] + 1L, length.out = J@p[k + 1L] - J@p[k])
    sort((J@i[rows] + 1L) %% J@Dim[1])
  }))
  bad <- c(lapply(fuzz_jacobians(J), function(obj) structure(function(p) obj, fuzz = describe(list(returns = obj)))),
           list(function(p) moved, function(p) stop("fuzz: Jacobian failed"),
                function(p) { call_vorsel(call_args()); J }))
  misbehaving(function(p) good_jacobian(), sample(bad, 1)[[1]], sample(1:3, 1))
}

# The error message of expr, or NULL with its value in attr "value".
# Warnings are muffled, or with escalate turned into errors (so that every
# warning raised in the compiled code leaves it by a long jump); the
# solver's notes on the error stream are dropped; an elapsed-time limit
# turns a hang into a failure instead of stalling.
fuzz_run <- function(expr, escalate = FALSE) {
  setTimeLimit(elapsed = 60, transient = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  value <- NULL
  message <- NULL
  handle <- function(w) {
    if (escalate) stop(conditionMessage(w), call. = FALSE)
    invokeRestart("muffleWarning")
  }
  utils::capture.output(type = "message", {
    message <- tryCatch(
      withCallingHandlers({
        value <- expr
        NULL
      }, warning = handle),
      error = conditionMessage)
  })
  if (is.null(message)) structure(list(), value = value) else message
}

# Runs cases made by make_case() until the count or the time is used up.
# A case is list(description(), run(), check(outcome), escalate); check returns NULL
# when the outcome is acceptable, else what was wrong. Returns the number
# of cases run and the descriptions of the bad outcomes.
fuzz <- function(make_case) {
  started <- proc.time()[["elapsed"]]
  bad <- character()
  ran <- 0L
  # At least fuzz_minimum cases whatever the machine's speed (a slow
  # sanitizer build must not make the fuzz vacuous or the test flaky).
  while (ran < fuzz_minimum ||
         (ran < fuzz_cases && proc.time()[["elapsed"]] - started < fuzz_seconds)) {
    case <- make_case()
    outcome <- fuzz_run(case$run(), escalate = isTRUE(case$escalate))
    problem <- case$check(outcome)
    if (!is.null(problem)) bad <- c(bad, paste0(case$description(), ": ", problem))
    ran <- ran + 1L
  }
  list(ran = ran, bad = bad)
}

expect_fuzz_clean <- function(result) {
  expect_identical(result$bad, character(0))
}

# Messages of R's own that mean a malformed argument slipped through the
# checks into code that did not expect it.
unclear_messages <- paste(
  "subscript out of bounds", "argument is of length zero", "missing value where TRUE/FALSE needed",
  "non-numeric argument", "is not subsettable", "invalid 'times'",
  "arguments imply differing", "replacement has", "NAs are not allowed", "argument of length 0",
  "invalid argument to unary", "attempt to apply non-function", "cannot coerce type",
  "unused argument", "is missing, with no default", "long vectors not supported",
  sep = "|")

# One line per argument, for the report of a bad outcome: damaged S4
# objects defeat str() and deparse(), so they are shown by their attributes.
describe <- function(args) {
  show <- function(x) {
    if (isS4(x) || !is.null(attr(x, "Dim"))) {
      return(paste0("<", paste(class(x), collapse = "/"), "> ",
                    paste(names(attributes(x)), vapply(attributes(x), function(a) {
                      paste(utils::head(format(unclass(a)), 4), collapse = " ")
                    }, character(1)), sep = "=", collapse = "; ")))
    }
    if (!is.null(attr(x, "fuzz"))) return(attr(x, "fuzz"))
    paste(utils::head(deparse(x, width.cutoff = 60L), 2), collapse = " ")
  }
  paste(names(args), vapply(args, show, character(1)), sep = ": ", collapse = " | ")
}

c_vorsel_messages <- c(
  "rho is not an environment", "func is not a function", "fjac is not a function",
  "p is not numeric vector with at least one element", "x is not numeric vector with at least one element",
  "nconvars not integer of length 1 and less than nvars", "Jnnz not positive integer of length 1",
  "JtJnnz must be -1 or a positive integer of length 1", "itmax not positive integer of length 1",
  "dif not logical of length 1", "dif must not be NA", "opts is not numeric vector of length 6",
  "evaluation of func function not expected length!", "evaluation of func function returns non-real value!",
  "fjac did not return expected dgCMatrix object")
# The library's own fatal errors that these arguments can provoke (a
# wrong solver number, an empty column of J^T J, a J^T J size hint below
# the true count, memory exhaustion), and the warnings of the conversion
# and of CHOLMOD when they are turned into errors.
c_vorsel_patterns <- paste(
  "^fuzz: ", "^(Rf_isS4|dgCMatrix|Dim|i|p|x|Dim_slot|i_slot|p_slot|x_slot)$", "^Cholmod warning", "unsupported sparse direct solver", "unknown sparse direct solver",
  "Hessian's column [0-9]+ is empty", "reallocated size of array A\\^T\\*A does not match",
  "memory allocation request", sep = "|")

check_c_vorsel <- function(args) {
  function(outcome) {
    if (is.character(outcome)) {
      if (outcome %in% c_vorsel_messages || grepl(c_vorsel_patterns, outcome)) return(NULL)
      return(paste("unexpected error:", outcome))
    }
    res <- attr(outcome, "value")
    m <- length(args$p)
    ok <- is.list(res) && length(res) == 3L && is.null(names(res)) &&
      is.double(res[[1]]) && length(res[[1]]) == m && identical(names(res[[1]]), names(args$p)) &&
      is.integer(res[[2]]) && length(res[[2]]) == 1L && res[[2]] >= -1L && res[[2]] <= args$itmax &&
      is.double(res[[3]]) && length(res[[3]]) == 10L
    if (!ok) return("malformed result")
    # A refused fit leaves every figure NA; a fit that ran reports a
    # termination reason, and -1 only with reason 4, 7 or 8. A non-finite
    # model or Jacobian never passes as a small gradient.
    reason <- res[[3]][7]
    if (is.na(reason)) return(if (res[[2]] == -1L && all(is.na(res[[3]]))) NULL else "partial information")
    if (!(reason %in% 1:8) || (res[[2]] == -1L) != (reason %in% c(4, 7, 8))) return("inconsistent result")
    if (reason == 1 && !is.finite(res[[3]][3])) return("non-finite gradient reported as small")
    NULL
  }
}

test_that("C_vorsel survives random malformed arguments and misbehaving callbacks", {
  set.seed(20240601)
  base <- call_args()
  make_case <- function() {
    args <- base
    args$p <- c(a = 0.5, b = 0.5)
    args$func <- fuzz_models(fuzz_linear_fn, 3L)
    args$fjac <- fuzz_jacobian_functions(fuzz_jacobian)
    args$dif <- sample(c(TRUE, FALSE), 1)
    args$nconvars <- sample(0:1, 1)
    # Few arguments changed, often none: the misbehaving callbacks then
    # reach the solver itself.
    changed <- sample(names(args), sample(0:3, 1, prob = c(0.4, 0.3, 0.2, 0.1)))
    for (k in changed) args[k] <- list(sample(fuzz_values, 1)[[1]])
    escalate <- runif(1) < 0.2
    list(description = function() paste(describe(args), if (escalate) "| warnings as errors"),
         run = function() call_vorsel(args), check = check_c_vorsel(args), escalate = escalate)
  }
  expect_fuzz_clean(fuzz(make_case))
})

add_assign_messages <- c(
  "x is not an S4 object", "x is not a dgCMatrix object", "x does not have Dim slot", "x does not have i slot",
  "x does not have p slot", "x does not have x slot", "Dim slot of x is not integer vector of length 2",
  "i slot of x is not integer vector", "p slot of x is not integer vector of length ncol(x)+1",
  "x slot of x is not numeric", "i and x slots have different lengths",
  "last entry of p does not match length of x slot",
  "i is not an integer vector of length less than or equal to dim(x)[1]",
  "j is not an integer vector of length 1 referencing a valid column",
  "value is not a numeric vector of length length(i)", "validate is not a logical scalar", "validate is NA",
  "i contains NA", "i contains out-of-range row index", "i must be strictly increasing",
  "value contains NA or NaN", "p slot is not nondecreasing", "column bounds in p slot of x outside sparse data")

test_that("C_add_assign_col_inplace survives random damaged matrices and arguments", {
  set.seed(20240602)
  make_case <- function() {
    J <- fuzz_jacobian() * 1
    if (runif(1) < 0.7) J <- damage_matrix(J)
    args <- list(x = J, i = c(1L, 3L), j = 1L, value = c(0.5, 2), validate = sample(c(TRUE, FALSE), 1))
    changed <- sample(names(args), sample(0:2, 1))
    for (k in changed) args[k] <- list(sample(fuzz_values, 1)[[1]])
    list(description = function() describe(args),
         run = function() do.call(.Call, c(list(vorsel:::C_add_assign_col_inplace), unname(args)), quote = TRUE),
         check = function(outcome) {
           if (is.character(outcome)) {
             if (outcome %in% add_assign_messages || grepl("^nonzero not present at x\\[-?[0-9]+,[0-9]+\\]$", outcome))
               return(NULL)
             return(paste("unexpected error:", outcome))
           }
           if (identical(attr(outcome, "value"), args$x)) NULL else "result is not x"
         })
  }
  expect_fuzz_clean(fuzz(make_case))
})

# Outcome check of the R functions: a valid result as is_valid() tells, or
# an error whose message is the function's own.
check_r_outcome <- function(is_valid) {
  function(outcome) {
    if (is.character(outcome)) {
      if (!nzchar(outcome)) return("empty error message")
      if (grepl(unclear_messages, outcome)) return(paste("unclear error:", outcome))
      return(NULL)
    }
    if (is_valid(attr(outcome, "value"))) NULL else "invalid result"
  }
}

r_values <- c(fuzz_values, list(c(a = NA_real_, b = 1), c(a = 1, b = 1, c = 1), c("a", "b"), "b", 2, c(1, 2)))

test_that("vorsel() survives random malformed arguments and misbehaving functions", {
  set.seed(20240603)
  linear_jac <- function() Matrix::sparseMatrix(i = c(1, 3, 2, 3), j = c(1, 1, 2, 2), x = 1, dims = c(3, 2))
  make_case <- function() {
    args <- list(par = c(a = 0.5, b = 0.5), fn = fuzz_models(fuzz_linear_fn, 3L))
    route <- sample(c("jac", "pattern", "discover"), 1)
    if (route == "jac") args$jac <- fuzz_jacobian_functions(linear_jac)
    if (route == "pattern") args$pattern <- sample(c(list(linear_jac()), fuzz_jacobians(linear_jac())), 1)[[1]]
    if (runif(1) < 0.3) args$fixed <- sample(list("a", 2, c(TRUE, FALSE)), 1)[[1]]
    if (runif(1) < 0.3) args$obs <- c(1, 2, 3)
    if (runif(1) < 0.2) args$control <- list(maxiter = 3, delta = sample(c(1e-6, -1e-6), 1))
    targets <- c("par", "fn", "jac", "obs", "pattern", "fixed", "control")
    changed <- sample(targets, sample(0:2, 1, prob = c(0.5, 0.3, 0.2)))
    for (k in changed) args[k] <- list(sample(r_values, 1)[[1]])
    list(description = function() describe(c(list(route = route), args)),
         run = function() do.call(vorsel, args),
         check = check_r_outcome(function(fit) inherits(fit, "vorsel") && is.double(fit$par) &&
                                   length(fit$par) == length(args$par)))
  }
  expect_fuzz_clean(fuzz(make_case))
})

test_that("check_jacobian() survives random malformed arguments and misbehaving functions", {
  set.seed(20240604)
  make_case <- function() {
    args <- list(par = c(a = 0.5, b = 0.5), fn = fuzz_models(fuzz_linear_fn, 3L),
                 jac = fuzz_jacobian_functions(fuzz_jacobian))
    changed <- sample(names(args), sample(0:2, 1))
    for (k in changed) args[k] <- list(sample(r_values, 1)[[1]])
    list(description = function() describe(args), run = function() do.call(check_jacobian, args),
         check = check_r_outcome(function(v) inherits(v, "vorsel_jacobian_check") && length(v) == 3L))
  }
  expect_fuzz_clean(fuzz(make_case))
})

test_that("write_pattern_eps() survives random damaged matrices and arguments", {
  set.seed(20240605)
  dir <- withr::local_tempdir()
  # and a relative name that slips through lands there too
  withr::local_dir(dir)
  make_case <- function() {
    J <- fuzz_jacobian()
    x <- sample(c(list(J, as(J, "RsparseMatrix")), fuzz_jacobians(J)), 1)[[1]]
    # damaged compressed rows too (the pick may already be damaged beyond
    # what damage_matrix() can read, hence a sound one)
    if (runif(1) < 0.3) x <- damage_matrix(as(J, "RsparseMatrix"))
    args <- list(x = x, file = file.path(dir, "pattern.eps"))
    if (runif(1) < 0.4) {
      args$blocks <- sample(list(c(1, 1, 3, 2), rbind(c(1, 1, 2, 2), c(2, 1, 3, 2)), c(0, 1, 3, 2),
                                 c(1, 1, 4, 2), c(2, 2, 1, 1)), 1)[[1]]
      args$colours <- sample(list(NULL, "red", c(0.1, 0.2, 0.3), matrix(2, 1, 3)), 1)[[1]]
    }
    # Every file name lies in dir: a hostile string must not become a file
    # next to the tests.
    extra <- c(list(dir, file.path(dir, "missing", "p.eps"), file.path(dir, strrep("x", 5000)),
                    file.path(dir, "%s%n%d")), Filter(Negate(is.character), r_values))
    changed <- sample(c("x", "file", "blocks", "colours"), sample(0:2, 1))
    for (k in changed) args[k] <- list(sample(extra, 1)[[1]])
    list(description = function() describe(args),
         run = function() do.call(write_pattern_eps, args),
         check = check_r_outcome(function(file) identical(file, args$file) && file.exists(file)))
  }
  expect_fuzz_clean(fuzz(make_case))
})

test_that("add_assign_col_inplace() survives random damaged matrices and arguments", {
  set.seed(20240606)
  make_case <- function() {
    J <- fuzz_jacobian() * 1
    if (runif(1) < 0.5) J <- damage_matrix(J)
    args <- list(x = J, i = c(1, 3), j = 1, value = c(0.5, 2), validate = sample(c(TRUE, FALSE), 1))
    changed <- sample(names(args), sample(0:2, 1))
    for (k in changed) args[k] <- list(sample(r_values, 1)[[1]])
    list(description = function() describe(args), run = function() do.call(add_assign_col_inplace, args),
         check = check_r_outcome(function(x) identical(x, args$x)))
  }
  expect_fuzz_clean(fuzz(make_case))
})

# The routines behind vorsel(), check_jacobian() and write_pattern_eps():
# R code reaches them with vorsel:::, so they guard their memory too.
internal_calls <- function(dir) {
  J <- fuzz_jacobian()
  p <- c(a = 0.5, b = 0.5)
  opts <- c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 1)
  list(
    list(routine = vorsel:::C_vorsel_discover,
         args = list(func = fuzz_linear_fn, p = p, x = c(1, 2, 3), nconvars = 0L, Jnnz = 6L, JtJnnz = -1L,
                     itmax = 20L, opts = opts, rho = globalenv())),
    list(routine = vorsel:::C_vorsel_fdjac_values,
         args = list(func = fuzz_linear_fn, p = p, hx = fuzz_linear_fn(p), colptr = J@p, rowidx = J@i,
                     delta = 1e-6, rho = globalenv())),
    list(routine = vorsel:::C_vorsel_fit,
         args = list(func = fuzz_linear_fn, fjac = function(p) J, p = p, x = c(1, 2, 3), nconvars = 0L,
                     Jnnz = 4L, JtJnnz = -1L, itmax = 20L,
                     settings = list(damping = 1L, fd_rule = 1L, fd_step = 1L, reject_nonfinite = 1L),
                     jac_mode = 1L, rho = globalenv())),
    list(routine = vorsel:::C_vorsel_fdjac_relative,
         args = list(func = fuzz_linear_fn, p = p, hx = fuzz_linear_fn(p), colptr = J@p, rowidx = J@i,
                     central = TRUE, scale = c(1, 1), rho = globalenv())),
    list(routine = vorsel:::C_vorsel_fdjac_within,
         args = list(func = fuzz_linear_fn, p = p, hx = fuzz_linear_fn(p), colptr = J@p, rowidx = J@i,
                     settings = list(fd_rule = 1L, fd_step = 1L, fd_delta = 1e-6, lower = c(0, 0.5),
                                     upper = c(1, 0.5)),
                     scale = c(1, 1), rho = globalenv())),
    list(routine = vorsel:::C_vorsel_selected_inverse,
         args = list(colptr = c(0L, 2L, 3L), rowidx = c(0L, 1L, 1L), values = c(2, 1, 3))),
    list(routine = vorsel:::C_check_jacobian,
         args = list(fn = fuzz_linear_fn, jac = function(p) J, par = p, nobs = 3L, nnz = 4L, rho = globalenv())),
    list(routine = vorsel:::C_write_pattern_eps,
         args = list(dim = J@Dim, index = J@i, start = J@p, crs = FALSE, blocks = c(0L, 0L, 3L, 2L),
                     colours = c(0.1, 0.2, 0.3), file = file.path(dir, "pattern.eps"))))
}

# Starts and indices that overshoot, drop, run backwards or leave the matrix.
compressed_values <- list(
  c(0L, 100000L, 4L), c(0L, -5L, 4L), c(0L, 3L, 2L), c(0L, 2L, 4L, 4L), c(1L, 2L, 4L), c(0L, NA, 4L),
  c(0L, .Machine$integer.max, 4L), c(0L, 0L, 0L), 0:999, c(0L, 2L, 1L, 2L), c(5L, 0L, 1L, 2L),
  c(-1L, 0L, 1L, 2L), c(0L, 0L, 3L, 2L), c(0L, 0L, 100L, 100L), c(-1L, 0L, 3L, 2L), c(2L, 0L, 1L, 2L),
  c(0L, 0L, 3L, 2L, 1L, 1L, 1L, 1L))

test_that("the internal .Call routines survive random malformed arguments", {
  set.seed(20240607)
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  calls <- internal_calls(dir)
  values <- c(fuzz_values, compressed_values, compressed_values)
  make_case <- function() {
    call <- sample(calls, 1)[[1]]
    args <- call$args
    changed <- sample(names(args), sample(1:2, 1))
    for (k in changed) args[k] <- list(sample(values, 1)[[1]])
    list(description = function() describe(args),
         run = function() do.call(.Call, c(list(call$routine), unname(args)), quote = TRUE),
         check = function(outcome) {
           if (is.character(outcome) && !nzchar(outcome)) "empty error message" else NULL
         })
  }
  expect_fuzz_clean(fuzz(make_case))
})

test_that("damaged compressed patterns are refused before they are walked", {
  J <- fuzz_jacobian()
  fn <- function(p) rep(p[1] + p[2], 2000)
  p <- c(0.5, 0.5)
  # The starts overshoot the entries and then drop: walking the rows of the
  # first column before seeing the drop read past the end of rowidx.
  overshoot <- c(0L, 100000L, 1000L)
  expect_error(.Call(vorsel:::C_vorsel_fdjac_values, fn, p, fn(p), overshoot, 0:999, 1e-6, globalenv()),
               "colptr is decreasing at column 2", fixed = TRUE)
  expect_error(.Call(vorsel:::C_vorsel_selected_inverse, c(0L, 5L, 3L), c(0L, 1L, 1L), c(2, 1, 3)),
               "colptr is decreasing at column 2", fixed = TRUE)

  eps <- withr::local_tempfile(fileext = ".eps")
  plot <- function(dim = J@Dim, index = J@i, start = J@p, blocks = integer(), colours = double()) {
    .Call(vorsel:::C_write_pattern_eps, dim, index, start, FALSE, blocks, colours, eps)
  }
  pattern_msg <- "start and index are not a compressed pattern of a 3 x 2 matrix"
  cases <- list(
    list(list(start = c(0L, 100000L, 4L)), pattern_msg),
    list(list(start = c(0L, 3L, 2L)), pattern_msg),
    list(list(start = c(1L, 2L, 4L)), pattern_msg),
    list(list(start = c(0L, -5L, 4L)), pattern_msg),
    list(list(index = c(0L, 2L, 1L, 3L)), pattern_msg),
    list(list(index = c(0L, -1L, 1L, 2L)), pattern_msg),
    list(list(dim = c(3L, .Machine$integer.max)), "start does not match dim"),
    list(list(blocks = c(0L, 0L, 4L, 2L), colours = c(0, 0, 0)), "blocks are not ranges inside dim"),
    list(list(blocks = c(0L, 1L, 3L, 0L), colours = c(0, 0, 0)), "blocks are not ranges inside dim"),
    list(list(blocks = c(-1L, 0L, 3L, 2L), colours = c(0, 0, 0)), "blocks are not ranges inside dim"))
  for (case in cases) {
    expect_error(do.call(plot, case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  expect_null(plot(blocks = c(0L, 0L, 3L, 2L), colours = c(0, 0, 0)))
})

test_that("damaged Matrix objects stop check_jacobian() and write_pattern_eps() with their class's message", {
  J <- fuzz_jacobian()
  # A triplet matrix with a row index outside its Dim: converting it to
  # compressed columns crashed the process inside the Matrix package.
  triplet <- as(J, "TsparseMatrix")
  attr(triplet, "i") <- c(0L, 7L, 1L, 2L)
  dense <- Matrix::Matrix(as.matrix(J), sparse = FALSE)
  attr(dense, "x") <- 1
  unsorted <- J
  attr(unsorted, "i") <- c(2L, 0L, 1L, 2L)
  eps <- withr::local_tempfile(fileext = ".eps")
  for (damaged in list(triplet, dense, unsorted)) {
    what <- sprintf("is not a valid %s object", class(damaged)[1])
    expect_error(write_pattern_eps(damaged, eps), paste("`x`", what), fixed = TRUE)
    expect_error(check_jacobian(c(0.5, 0.5), fuzz_linear_fn, function(p) damaged),
                 paste("`jac(par, ...)`", what), fixed = TRUE)
  }
})
