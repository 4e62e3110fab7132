test_that("the engine reports its version", {
  expect_identical(kt_engine_version(), "0.6.1")
})

test_that("the BLAS self-test returns the row-major product", {
  expect_identical(kt_selftest_dgemm(), c(58, 64, 139, 154))
})

test_that("routines are reachable only through their registered symbols", {
  expect_error(.Call("_ketrin_kt_engine_version", PACKAGE = "ketrin"))
})
