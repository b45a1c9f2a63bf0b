test_that("the .Call routines are registered as specified", {
  routines <- getDLLRegisteredRoutines("vorsel")$.Call
  expect_identical(names(routines)[1:2], c("C_vorsel", "C_add_assign_col_inplace"))
  expect_identical(routines[[1]]$numParameters, 11L)
  expect_identical(routines[[2]]$numParameters, 5L)
})

test_that("every function of the public header is a registered C-callable", {
  shim <- load_shim("registry.c")
  header <- readLines(system.file("include", "vorsel.h", package = "vorsel"))
  api <- regmatches(header, regexpr("^VRS_API(_VOID)?\\(([^,(]+, )?\\w+", header))
  names <- sub(".*[(, ]", "", api)
  expect_gt(length(names), 60)
  for (name in names) {
    expect_true(.Call("shim_callable_exists", name, PACKAGE = shim), label = name)
  }
})
