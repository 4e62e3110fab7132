# Problem entry points: structure-order messages, result lists, parameters,
# the verbose report.
build <- function(verbose = FALSE) {
  x <- kt_variable(2L, 1L, 0L, 3L)
  y <- kt_variable(1L, 1L, 2L, 3L)
  obj <- kt_sum(kt_add(kt_power(x, 2), kt_exp(kt_promote(y, 2L, 1L))), -1L)
  # x0 * x1 appears as (x0 + x1)^2 terms: off-diagonal Hessian entries
  s <- kt_sum(x, -1L)
  kt_problem(obj, list(kt_power(s, 2), kt_sin(x)), verbose)
}

test_that("structure-order messages", {
  prob <- build()
  expect_error(kt_jacobian(prob), "ketrin: call kt_init_jacobian() first", fixed = TRUE)
  expect_error(kt_get_jacobian(prob), "ketrin: jacobian not initialized - call kt_jacobian() first", fixed = TRUE)
  expect_error(kt_hessian(prob, 1, c(1, 1, 1)), "ketrin: call kt_init_hessian() first", fixed = TRUE)
  expect_error(kt_get_hessian(prob), "ketrin: hessian not initialized - call kt_hessian() first", fixed = TRUE)
  expect_error(kt_jacobian_sparsity(prob), "ketrin: call kt_init_jacobian_coo() first", fixed = TRUE)
  expect_error(kt_jacobian_values(prob), "ketrin: call kt_init_jacobian_coo() first", fixed = TRUE)
  expect_error(kt_hessian_sparsity(prob), "ketrin: call kt_init_hessian_coo() first", fixed = TRUE)
  expect_error(kt_hessian_values(prob, 1, c(1, 1, 1)), "ketrin: call kt_init_hessian_coo() first", fixed = TRUE)
  expect_error(kt_gradient(prob), "ketrin: call kt_init_jacobian() first", fixed = TRUE)
  kt_init_hessian(prob)
  expect_error(kt_hessian(prob, 1, c(1, 2)),
               "kt_hessian: `w` has length 2, expected the total constraint size 3", fixed = TRUE)
})

test_that("CSR and COO lists have their shapes and contents", {
  prob <- build()
  kt_init_jacobian(prob)
  pattern <- kt_get_jacobian(prob)  # before any evaluation: the pattern
  expect_named(pattern, c("data", "indices", "indptr", "shape"))
  expect_identical(pattern$shape, c(3L, 3L))
  expect_identical(pattern$indptr, c(0L, 2L, 3L, 4L))
  expect_identical(pattern$indices, c(0L, 1L, 0L, 1L))
  x <- c(0.3, -0.4, 0.5)
  kt_objective_forward(prob, x)
  kt_constraint_forward(prob, x)
  J <- kt_jacobian(prob)
  expect_type(J$data, "double")
  expect_equal(J$data, c(2 * sum(x[1:2]), 2 * sum(x[1:2]), cos(x[1]), cos(x[2])))
  expect_identical(kt_get_jacobian(prob), J)

  kt_init_jacobian_coo(prob)
  kt_init_hessian_coo(prob)
  js <- kt_jacobian_sparsity(prob)
  expect_named(js, c("rows", "cols", "nrow", "ncol"))
  expect_identical(js$rows, c(0L, 0L, 1L, 2L))
  expect_identical(c(js$nrow, js$ncol), c(3L, 3L))
  hs <- kt_hessian_sparsity(prob)
  # the full Hessian has (0,1) and (1,0); the lower triangle lists (1,0) only
  expect_identical(hs$rows, c(0L, 1L, 1L, 2L))
  expect_identical(hs$cols, c(0L, 0L, 1L, 2L))
  kt_gradient(prob)
  kt_jacobian_values(prob)
  hv <- kt_hessian_values(prob, 2, c(0.5, 1, -1))
  H <- kt_hessian(prob, 2, c(0.5, 1, -1))
  expect_identical(H$indptr, c(0L, 2L, 4L, 5L))
  # f = x0^2 + x1^2 + 2 exp(x2); c0 = (x0 + x1)^2; c1 = sin(x)
  expect_equal(hv, c(5 - sin(x[1]), 1, 5 + sin(x[2]), 4 * exp(x[3])))
  # results are copies: a later evaluation does not change them
  kt_hessian(prob, 0, c(0, 0, 0))
  expect_equal(H$data[1], 5 - sin(x[1]))
})

test_that("a problem without constraints", {
  x <- kt_variable(2L, 1L, 0L, 2L)
  prob <- kt_problem(kt_sum(kt_exp(x), -1L), list(), FALSE)
  expect_identical(kt_constraint_forward(prob, c(0, 1)), numeric(0))
  J <- kt_jacobian(prob)  # before any structure
  expect_identical(J, list(data = numeric(0), indices = integer(0), indptr = 0L, shape = c(0L, 2L)))
  kt_init_hessian(prob)
  kt_objective_forward(prob, c(0, 1))
  kt_gradient(prob)
  expect_equal(csr_dense(kt_hessian(prob, 1, numeric(0))), diag(exp(c(0, 1))))
  expect_identical(kt_get_expr_dimensions(x), c(2L, 1L))
  expect_identical(kt_get_expr_size(kt_variable(3L, 2L, 0L, 6L)), 6L)
  expect_identical(kt_get_expr_dimensions(kt_variable(3L, 2L, 0L, 6L)), c(3L, 2L))
})

test_that("parameter updates reach every derivative, under stacks too", {
  n <- 3L
  x <- kt_variable(3L, 1L, 0L, n)
  a <- kt_parameter(1L, 1L, 0L, n, 2)
  v <- kt_parameter(3L, 1L, 1L, n, c(1, 2, 3))
  e <- kt_hstack(list(kt_scalar_mult(a, kt_sin(x)), kt_vector_mult(v, x)), n)
  lin <- kt_vstack(list(kt_scalar_mult(a, x)), n)  # affine, parameter-dependent
  prob <- kt_problem(kt_sum(kt_power(e, 2), -1L), list(e, lin), FALSE)
  kt_register_params(prob, list(a, v))
  pt <- c(0.1, 0.2, 0.3)
  kt_init_derivatives(prob)
  first <- evaluate_at(prob, pt)
  expect_equal(first$c, c(2 * sin(pt), c(1, 2, 3) * pt, 2 * pt))
  kt_update_params(prob, c(-1, 4, 5, 6))
  second <- evaluate_at(prob, pt)
  expect_equal(second$c, c(-sin(pt), c(4, 5, 6) * pt, -pt))
  expect_equal(second$J[7:9, ], diag(-1, 3))
  expect_derivatives_match(prob, pt)

  expect_error(kt_update_params(prob, c(1, 2)),
               "kt_update_params: `values` has length 2, expected at least 4", fixed = TRUE)
  other <- kt_problem(kt_sum(x, -1L), list(), FALSE)
  expect_error(kt_update_params(other, 1), "kt_update_params: no parameters are registered", fixed = TRUE)
})

test_that("registered parameters stay alive with the problem", {
  x <- kt_variable(1L, 1L, 0L, 1L)
  prob <- local({
    a <- kt_parameter(1L, 1L, 0L, 1L, 3)
    p <- kt_problem(kt_sum(kt_scalar_mult(a, x), -1L), list(), FALSE)
    kt_register_params(p, list(a))
    p
  })
  gc()
  kt_update_params(prob, 5)
  expect_equal(kt_objective_forward(prob, 2), 10)
})

test_that("a verbose problem prints its report when collected", {
  out <- capture.output({
    prob <- build(verbose = TRUE)
    kt_init_derivatives(prob)
    rm(prob)
    invisible(gc())
  })
  expect_identical(out[2], strrep("=", 60))
  expect_identical(out[3], "                KetrinCore v0.6.1")
  expect_true("  Number of constraints:                  3" %in% out)
  expect_true(any(grepl("^  Peak memory: +[0-9.]+ (B|KB|MB)$", out)))
  expect_true(any(grepl("^  Total differentiation time: +[0-9]+\\.[0-9]{3}$", out)))
  quiet <- capture.output({
    prob <- build(verbose = FALSE)
    rm(prob)
    invisible(gc())
  })
  expect_identical(quiet, character(0))
})
