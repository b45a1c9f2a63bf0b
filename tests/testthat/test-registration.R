test_that("the first .Call routines are registered under their names with their arities", {
  routines <- getDLLRegisteredRoutines("vorsel")$.Call
  expect_identical(names(routines)[1:2], c("C_vorsel", "C_add_assign_col_inplace"))
  expect_identical(routines[[1]]$numParameters, 11L)
  expect_identical(routines[[2]]$numParameters, 5L)
})

test_that("every function of the public header's list is a registered C-callable", {
  shim <- load_shim("registry.c")
  names <- .Call("shim_exported_names", PACKAGE = shim)
  expect_gte(length(names), 64)
  expect_false(anyDuplicated(names) > 0)
  expect_true("vorsel_solve" %in% names)
  for (name in names) {
    expect_true(.Call("shim_callable_exists", name, PACKAGE = shim), label = name)
  }
  # the kernels of the dense blocks are registered for the tests, outside the public list
  for (name in c("vrs_get_AtA_ccsA_blocks", "vrs_calc_AtA_ccsA_blocks", "vrs_dense_blocks_free")) {
    expect_false(name %in% names, label = name)
    expect_true(.Call("shim_callable_exists", name, PACKAGE = shim), label = name)
  }
  expect_error(.Call("shim_callable_exists", "vrs_not_exported", PACKAGE = shim), "vrs_not_exported")
})
