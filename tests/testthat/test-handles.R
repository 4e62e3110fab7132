# Handles, conversions and the rejection of bad input. Inputs that would make
# the engine read or write out of bounds run in a child R process, so that a
# crash fails the test instead of ending the test run.
test_that("cleared handles are reported, never dereferenced", {
  x <- kt_variable(2L, 1L, 0L, 2L)
  prob <- kt_problem(kt_sum(x, -1L), list(), FALSE)
  path <- tempfile(fileext = ".rds")
  saveRDS(list(x = x, prob = prob), path)
  restored <- readRDS(path)
  expect_error(kt_exp(restored$x), "ketrin: NULL or finalized expression pointer", fixed = TRUE)
  expect_error(kt_get_expr_size(restored$x), "ketrin: NULL or finalized expression pointer", fixed = TRUE)
  expect_error(kt_gradient(restored$prob), "ketrin: NULL or finalized problem pointer", fixed = TRUE)
  expect_error(kt_problem(restored$x, list(), FALSE), "ketrin: NULL or finalized expression pointer", fixed = TRUE)
  expect_error(kt_hstack(list(x, restored$x), 2L), "ketrin: NULL or finalized expression pointer", fixed = TRUE)
  # the live handles are still usable
  expect_identical(kt_get_expr_size(x), 2L)
})

test_that("conversion messages come before any handle is read", {
  x <- kt_variable(2L, 1L, 0L, 2L)
  expect_error(kt_sum(x, 1:2), "Expected single integer value", fixed = TRUE)
  expect_error(kt_problem(x, list(), 1:2), "Expected single logical value", fixed = TRUE)
  prob <- kt_problem(kt_sum(x, -1L), list(), FALSE)
  expect_error(kt_register_params(prob, 1), "Invalid input type, expected 'list' actual 'double'", fixed = TRUE)
  expect_error(kt_power(x, "a"), "Expected single double value", fixed = TRUE)
})

test_that("a child stays alive through its parent after its handle is collected", {
  parent <- local({
    child <- kt_variable(3L, 1L, 0L, 3L)
    kt_exp(child)
  })
  gc()
  prob <- kt_problem(kt_sum(parent, -1L), list(), FALSE)
  kt_init_derivatives(prob)
  expect_equal(kt_objective_forward(prob, c(0, 1, 2)), sum(exp(0:2)))
  expect_equal(kt_gradient(prob), exp(0:2))
})

test_that("bad input is refused with an R error, never a crash", {
  cases <- c(
    "kt_exp(1)", "kt_exp('a')", "kt_exp(NULL)",
    "kt_exp(prob)", "kt_gradient(x)", "kt_gradient(foreign)", "kt_exp(foreign)",
    "kt_register_params(prob, list(x))",
    "kt_objective_forward(prob, c(1, 2))", "kt_constraint_forward(prob, numeric(0))",
    "kt_update_params(prob, numeric(0))",
    "kt_hessian_values(prob, 1, c(1, 2, 3))",
    "kt_parameter(2L, 2L, 0L, 4L, c(1, 2, 3))", "kt_parameter(-1L, 2L, 0L, 4L, numeric(0))",
    "kt_index(x, 2L, 1L, c(0L, 7L))", "kt_index(x, 2L, 1L, c(0L, -1L))", "kt_index(x, 2L, 2L, c(0L, 1L))",
    "kt_variable(-1L, 2L, 0L, 4L)", "kt_variable(100000L, 100000L, 0L, 4L)",
    "kt_variable(2L, 2L, 2L, 4L)", "kt_variable(1L, 1L, -1L, 4L)",
    "kt_add(x, kt_variable(4L, 1L, 0L, 4L))", "kt_add(x, kt_variable(1L, 1L, 0L, 5L))",
    "kt_reshape(x, 3L, 1L)", "kt_promote(x, 2L, 2L)", "kt_sum(x, 2L)", "kt_sum(x, -2L)",
    "kt_hstack(list(), 4L)", "kt_vstack(list(), 4L)",
    "kt_hstack(list(x, kt_variable(3L, 1L, 0L, 4L)), 4L)",
    "kt_vstack(list(x, kt_variable(2L, 2L, 0L, 4L)), 4L)", "kt_hstack(list(x), 5L)",
    "kt_scalar_mult(kt_parameter(2L, 1L, 0L, 4L, c(1, 2)), x)",
    "kt_vector_mult(kt_parameter(3L, 1L, 0L, 4L, c(1, 2, 3)), x)",
    "kt_scalar_mult(kt_variable(1L, 1L, 0L, 4L), x)",
    "kt_problem(x, list(), FALSE)", "kt_problem(kt_sum(x, -1L), list(kt_variable(1L, 1L, 0L, 5L)), FALSE)",
    "kt_trace(x)", "kt_diag_mat(x)", "kt_upper_tri(kt_variable(2L, 3L, 0L, 6L))",
    "kt_broadcast(x, 3L, 3L)",
    "{ e <- x; for (i in 1:50001) e <- kt_add(e, x) }"
  )
  messages <- callr::r(function(cases) {
    library(ketrin)
    x <- kt_variable(2L, 1L, 0L, 4L)
    prob <- kt_problem(kt_sum(x, -1L), list(kt_exp(x)), FALSE)
    kt_init_derivatives(prob)
    kt_init_hessian_coo(prob)
    foreign <- stats:::C_Cdqrls$address  # a live external pointer that is not ours
    vapply(cases, function(code) {
      tryCatch({ eval(parse(text = code)); "no error" },
               error = function(e) conditionMessage(e))
    }, character(1))
  }, args = list(cases = cases))
  expect_false(any(messages == "no error"), info = paste(names(messages)[messages == "no error"], collapse = ", "))
  # messages with fixed texts
  expect_match(messages[["kt_exp(prob)"]], "ketrin: expected an expression handle, got a problem handle", fixed = TRUE)
  expect_match(messages[["kt_objective_forward(prob, c(1, 2))"]], "kt_objective_forward: `x` has length 2, expected 4", fixed = TRUE)
  expect_match(messages[["kt_hessian_values(prob, 1, c(1, 2, 3))"]],
               "kt_hessian_values: `lambda` has length 3, expected the total constraint size 2", fixed = TRUE)
  expect_match(messages[["kt_broadcast(x, 3L, 3L)"]], "kt_broadcast: cannot broadcast 2 x 1 to 3 x 3", fixed = TRUE)
  expect_match(messages[["kt_register_params(prob, list(x))"]], "expected a parameter handle", fixed = TRUE)
  expect_match(messages[["{ e <- x; for (i in 1:50001) e <- kt_add(e, x) }"]],
               "ketrin: expressions nested deeper than 50000 levels are refused", fixed = TRUE)
})

test_that("walks of shared graphs visit each node once", {
  # 2^40 paths from the root to the parameter, 41 nodes
  a <- kt_parameter(1L, 1L, 0L, 4L, 1)
  for (i in 1:40) a <- kt_add(a, a)
  x <- kt_variable(2L, 1L, 0L, 4L)
  expect_identical(kt_get_expr_dimensions(kt_scalar_mult(a, x)), c(2L, 1L))
  # a variable below shared nodes, below nodes the engine made internally
  # (vstack's transposes and hstack) and in an atom's own child list (hstack)
  hidden <- list(
    shared = kt_add(a, kt_neg(kt_variable(1L, 1L, 3L, 4L))),
    stacked = kt_hstack(list(kt_variable(1L, 1L, 3L, 4L)), 4L),
    internal = kt_vstack(list(kt_exp(kt_variable(1L, 1L, 3L, 4L))), 4L)
  )
  for (name in names(hidden)) {
    b <- hidden[[name]]
    for (i in 1:40) b <- kt_add(b, b)
    expect_error(kt_scalar_mult(b, x), "kt_scalar_mult: `coef` must not depend on the variables", fixed = TRUE,
                 info = name)
    expect_error(kt_vector_mult(kt_promote(b, 2L, 1L), x), "kt_vector_mult: `coef` must not depend on the variables",
                 fixed = TRUE, info = name)
  }
})
