# "C_vorsel": argument checks in their order, the result list, and what the
# callbacks and the caller see of p.

# Order in which the arguments are checked, and a value that fails each check.
check_order <- c("rho", "func", "fjac", "p", "x", "nconvars", "Jnnz", "JtJnnz", "itmax",
                 "dif", "opts")
failing <- list(rho = list(), func = 1, fjac = "fjac", p = 1:2, x = 1:3, nconvars = 0,
                Jnnz = 0L, JtJnnz = 0L, itmax = 0L, dif = NA, opts = 1:6)

msg <- list(
  rho = "rho is not an environment",
  func = "func is not a function",
  fjac = "fjac is not a function",
  p = "p is not numeric vector with at least one element",
  x = "x is not numeric vector with at least one element",
  nconvars = "nconvars not integer of length 1 and less than nvars",
  Jnnz = "Jnnz not positive integer of length 1",
  JtJnnz = "JtJnnz must be -1 or a positive integer of length 1",
  itmax = "itmax not positive integer of length 1",
  dif_type = "dif not logical of length 1",
  dif_na = "dif must not be NA",
  opts = "opts is not numeric vector of length 6")

test_that("the first failing argument check decides the message", {
  # Each case sets one argument (p has length 2, so m = 2) and makes every
  # argument checked after it fail too, so only the check order can pick
  # the expected message. A value that passes its check shows the message
  # of the next argument instead.
  cases <- list(
    list("rho", list(), msg$rho), list("rho", NULL, msg$rho), list("rho", 1, msg$rho),
    list("func", 1, msg$func), list("func", "sum", msg$func), list("func", NULL, msg$func),
    list("fjac", "fjac", msg$fjac), list("fjac", NULL, msg$fjac),
    list("p", 1:2, msg$p), list("p", numeric(0), msg$p), list("p", NULL, msg$p),
    list("p", list(1, 2), msg$p), list("p", quote(f(a = 1)), msg$p),
    list("x", 1:3, msg$x), list("x", numeric(0), msg$x), list("x", NULL, msg$x),
    list("nconvars", 2L, msg$nconvars), list("nconvars", 0, msg$nconvars),
    list("nconvars", c(0L, 0L), msg$nconvars), list("nconvars", -1L, msg$nconvars),
    list("nconvars", NA_integer_, msg$nconvars), list("nconvars", 1L, msg$Jnnz),
    list("Jnnz", 0L, msg$Jnnz), list("Jnnz", -1L, msg$Jnnz), list("Jnnz", 4, msg$Jnnz),
    list("Jnnz", c(4L, 4L), msg$Jnnz), list("Jnnz", NA_integer_, msg$Jnnz),
    list("Jnnz", 1L, msg$JtJnnz),
    list("JtJnnz", 0L, msg$JtJnnz), list("JtJnnz", -2L, msg$JtJnnz),
    list("JtJnnz", -1, msg$JtJnnz), list("JtJnnz", c(-1L, -1L), msg$JtJnnz),
    list("JtJnnz", NA_integer_, msg$JtJnnz), list("JtJnnz", -1L, msg$itmax),
    list("JtJnnz", 3L, msg$itmax),
    list("itmax", 0L, msg$itmax), list("itmax", 10, msg$itmax),
    list("itmax", NA_integer_, msg$itmax), list("itmax", c(1L, 1L), msg$itmax),
    list("itmax", 1L, msg$dif_na),
    list("dif", c(TRUE, FALSE), msg$dif_type), list("dif", 1L, msg$dif_type),
    list("dif", logical(0), msg$dif_type), list("dif", NA, msg$dif_na),
    list("dif", TRUE, msg$opts),
    list("opts", rep(0.1, 5), msg$opts), list("opts", rep(0.1, 7), msg$opts),
    list("opts", 1:6, msg$opts), list("opts", NULL, msg$opts))
  for (case in cases) {
    arg <- case[[1]]
    args <- call_args()
    later <- check_order[seq_along(check_order) > match(arg, check_order)]
    args[later] <- failing[later]
    args[arg] <- list(case[[2]])
    expect_error(call_vorsel(args), case[[3]], fixed = TRUE,
                 label = paste(arg, "=", deparse(case[[2]])))
  }
})

test_that("a problem with fewer measurements than unknowns is refused by the driver", {
  p <- c(a = 1, b = 2, c = 3)
  args <- call_args(p = p, x = c(1, 2), Jnnz = 3L,
                    fjac = function(p) Matrix::Diagonal(3, x = 1)[1:2, ])
  printed <- capture.output(result <- call_vorsel(args), type = "message")
  expect_identical(printed,
    "vrs_core(): cannot solve a problem with fewer measurements [2] than unknowns [3]")
  expect_identical(result, list(c(a = 1, b = 2, c = 3), -1L, rep(NA_real_, 10)))
})

test_that("a fit returns the improved copy of p with every attribute; the caller's objects stay", {
  seen <- new.env()
  seen$func <- list()
  seen$fjac <- list()
  p <- structure(c(a = 0.5, b = 0.5), unit = "m")
  x <- c(1, 2, 3)
  opts <- c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 1)
  alias <- p
  args <- call_args(
    p = p, x = x, opts = opts,
    func = function(p) {
      seen$func[[length(seen$func) + 1]] <- names(p)
      c(p[["a"]], p[["b"]], p[["a"]] + p[["b"]])
    },
    fjac = function(p) {
      seen$fjac[[length(seen$fjac) + 1]] <- names(p)
      call_jacobian()
    })
  result <- call_vorsel(args)

  expect_null(names(result))
  expect_length(result, 3)
  expect_identical(attributes(result[[1]]), list(names = c("a", "b"), unit = "m"))
  expect_equal(as.vector(result[[1]]), c(1, 2), tolerance = 1e-8)
  expect_type(result[[2]], "integer")
  expect_length(result[[2]], 1)
  expect_gte(result[[2]], 1L)
  expect_type(result[[3]], "double")
  expect_length(result[[3]], 10)
  expect_false(anyNA(result[[3]]))
  expect_identical(result[[3]][6], as.double(result[[2]]))

  # the callbacks were called as often as the solver counted, always with names
  expect_length(seen$func, result[[3]][8])
  expect_length(seen$fjac, result[[3]][9])
  expect_true(all(vapply(c(seen$func, seen$fjac), identical, logical(1), c("a", "b"))))

  expected_p <- structure(c(a = 0.5, b = 0.5), unit = "m")
  expect_identical(p, expected_p)
  expect_identical(alias, expected_p)
  expect_identical(x, c(1, 2, 3))
  expect_identical(opts, c(1e-3, 1e-12, 1e-12, 1e-12, 1e-6, 1))
})

test_that("an unnamed p reaches the callbacks without names", {
  named <- logical()
  args <- call_args(func = function(p) {
    named <<- c(named, !is.null(names(p)))
    c(p[[1]], p[[2]], p[[1]] + p[[2]])
  })
  result <- call_vorsel(args)
  expect_gt(length(named), 0)
  expect_false(any(named))
  expect_null(names(result[[1]]))
})

test_that("an R error inside func leaves the call unchanged and keeps the caller's p", {
  p <- c(a = 0.5, b = 0.5)
  args <- call_args(p = p, func = function(p) stop("model broke at ", names(p)[2]))
  expect_error(call_vorsel(args), "model broke at b", fixed = TRUE)
  expect_identical(p, c(a = 0.5, b = 0.5))
})
