# Values returned by the evaluation calls are either those at the point of the
# last forward, with the parameter values in force, or the call is refused
# naming what to call first. A wrong order never poisons later calls.

exp_sum_problem <- function() {
  n <- 2L
  x <- kt_variable(n, 1L, 0L, n)
  p <- kt_parameter(n, 1L, 0L, n, c(1, 2))
  prob <- kt_problem(kt_sum(kt_exp(kt_add(x, p)), -1L), list(), FALSE)
  kt_register_params(prob, list(p))
  kt_init_hessian_coo(prob)
  prob
}

test_that("derivatives before the forward they need are refused, and later calls are right", {
  prob <- exp_sum_problem()
  expect_error(kt_hessian_values(prob, 1, numeric(0)),
               "kt_hessian_values: the objective has not been evaluated.*call kt_objective_forward\\(\\) first")
  expect_error(kt_gradient(prob), "kt_gradient: .*call kt_objective_forward\\(\\) first")
  pt <- c(0.1, 0.2)
  kt_objective_forward(prob, pt)
  # the Hessian before the gradient evaluates what it needs itself
  expect_equal(kt_hessian_values(prob, 1, numeric(0)), exp(pt + c(1, 2)))
  expect_equal(kt_gradient(prob), exp(pt + c(1, 2)))
  pt <- c(-0.4, 0.3)
  kt_objective_forward(prob, pt)
  kt_gradient(prob)
  expect_equal(kt_hessian_values(prob, 1, numeric(0)), exp(pt + c(1, 2)))

  # a parameter update asks for the forward again
  kt_update_params(prob, c(0, 0))
  expect_error(kt_gradient(prob), "call kt_objective_forward\\(\\) first")
  kt_objective_forward(prob, pt)
  expect_equal(kt_hessian_values(prob, 1, numeric(0)), exp(pt))
})

test_that("an affine Jacobian asked for before any forward is refused, not cached", {
  n <- 2L
  x <- kt_variable(n, 1L, 0L, n)
  a <- kt_parameter(1L, 1L, 0L, n, 0.5)
  prob <- kt_problem(kt_sum(x, -1L), list(kt_scalar_mult(kt_exp(a), x)), FALSE)
  kt_init_jacobian_coo(prob)
  expect_identical(kt_get_jacobian(prob)$data, c(0, 0))  # zero-filled, never heap garbage
  expect_error(kt_jacobian_values(prob), "kt_jacobian_values: .*call kt_constraint_forward\\(\\) first")
  expect_error(kt_jacobian(prob), "kt_jacobian: .*call kt_constraint_forward\\(\\) first")
  for (pt in list(c(1, 1), c(2, -3))) {
    kt_constraint_forward(prob, pt)
    expect_equal(kt_jacobian_values(prob), rep(exp(0.5), 2))
  }
})

test_that("forwards at two points give derivatives at the last one only once both ran there", {
  n <- 2L
  x <- kt_variable(n, 1L, 0L, n)
  s <- kt_sin(x)  # shared by the objective and the constraint
  prob <- kt_problem(kt_sum(kt_exp(s), -1L), list(kt_power(s, 2)), FALSE)
  kt_init_hessian_coo(prob)
  kt_init_jacobian_coo(prob)
  x1 <- c(0.3, 0.5)
  x2 <- c(-0.2, 0.9)
  kt_objective_forward(prob, x1)
  kt_constraint_forward(prob, x2)
  expect_error(kt_gradient(prob), "call kt_objective_forward\\(\\) first")
  expect_error(kt_hessian_values(prob, 1, c(1, 1)), "call kt_objective_forward\\(\\) first")
  expect_equal(kt_jacobian_values(prob), 2 * sin(x2) * cos(x2))
  kt_objective_forward(prob, x2)
  expect_equal(kt_gradient(prob), exp(sin(x2)) * cos(x2))
  # back to x1 for the objective only: the constraints are now stale
  kt_objective_forward(prob, x1)
  expect_error(kt_jacobian_values(prob), "call kt_constraint_forward\\(\\) first")
  expect_error(kt_hessian_values(prob, 1, c(1, 1)), "call kt_constraint_forward\\(\\) first")
})

test_that("a parameter shared by two problems is seen by both after an update through one", {
  n <- 2L
  x <- kt_variable(n, 1L, 0L, n)
  a <- kt_parameter(1L, 1L, 0L, n, 2)
  ax <- kt_scalar_mult(a, x)
  A <- kt_problem(kt_sum(kt_exp(ax), -1L), list(ax), FALSE)
  B <- kt_problem(kt_sum(kt_power(ax, 2), -1L), list(kt_sin(kt_scalar_mult(a, x))), FALSE)
  kt_register_params(A, list(a))
  for (prob in list(A, B)) kt_init_derivatives(prob)
  pt <- c(0.2, -0.1)
  evaluate <- function(prob) {
    f <- kt_objective_forward(prob, pt)
    g <- kt_constraint_forward(prob, pt)
    list(f = f, g = g, grad = kt_gradient(prob), jac = kt_jacobian(prob)$data)
  }
  evaluate(A)
  evaluate(B)
  kt_update_params(A, 3)
  expect_error(kt_gradient(B), "call kt_objective_forward\\(\\) first")
  b <- evaluate(B)
  expect_equal(b$f, sum((3 * pt)^2))
  expect_equal(b$g, sin(3 * pt))
  expect_equal(b$grad, 2 * 9 * pt)
  expect_equal(b$jac, 3 * cos(3 * pt))
  a_vals <- evaluate(A)
  expect_equal(a_vals$jac, c(3, 3))
  expect_equal(a_vals$grad, 3 * exp(3 * pt))
})

test_that("a refused parameter list leaves the registered one in place", {
  n <- 1L
  x <- kt_variable(n, 1L, 0L, n)
  a <- kt_parameter(1L, 1L, 0L, n, 2)
  prob <- kt_problem(kt_sum(kt_scalar_mult(a, x), -1L), list(), FALSE)
  expect_error(kt_update_params(prob, 1),
               "kt_update_params: no parameters are registered with this problem; call kt_register_params() first",
               fixed = TRUE)
  kt_register_params(prob, list(a))
  fixed <- kt_parameter(1L, 1L, -1L, n, 7)
  expect_error(kt_register_params(prob, list(a, fixed)),
               "kt_register_params: parameter 2 was made with param_id -1 and cannot be updated", fixed = TRUE)
  rm(fixed)
  gc()
  kt_update_params(prob, 5)
  kt_init_jacobian(prob)
  kt_objective_forward(prob, 1)
  expect_equal(kt_gradient(prob), 5)
})

test_that("points and parameter values must be double vectors, as R's accessor says", {
  x <- kt_variable(2L, 1L, 0L, 2L)
  a <- kt_parameter(1L, 1L, 0L, 2L, 1)
  prob <- kt_problem(kt_sum(kt_scalar_mult(a, x), -1L), list(x), FALSE)
  kt_register_params(prob, list(a))
  msg <- "REAL() can only be applied to a 'numeric', not a 'integer'"
  expect_error(kt_objective_forward(prob, 1:2), msg, fixed = TRUE)
  expect_error(kt_constraint_forward(prob, 1:2), msg, fixed = TRUE)
  expect_error(kt_update_params(prob, 1L), msg, fixed = TRUE)
  expect_error(kt_objective_forward(prob, "a"), "not a 'character'", fixed = TRUE)
})

test_that("problems sharing nodes never read each other's point", {
  n <- 2L
  x <- kt_variable(n, 1L, 0L, n)
  s <- kt_sin(x)
  A <- kt_problem(kt_sum(kt_exp(s), -1L), list(), FALSE)
  B <- kt_problem(kt_sum(kt_power(s, 2), -1L), list(), FALSE)
  kt_init_derivatives(A)
  kt_init_derivatives(B)
  xa <- c(0.3, -0.6)
  xb <- c(1.1, 0.4)
  kt_objective_forward(A, xa)
  kt_objective_forward(B, xb)
  expect_error(kt_gradient(A), "call kt_objective_forward\\(\\) first")
  expect_error(kt_hessian(A, 1, numeric(0)), "call kt_objective_forward\\(\\) first")
  expect_equal(kt_gradient(B), 2 * sin(xb) * cos(xb))
  kt_objective_forward(A, xa)
  expect_equal(kt_gradient(A), exp(sin(xa)) * cos(xa))
  expect_equal(kt_hessian(A, 1, numeric(0))$data, exp(sin(xa)) * (cos(xa)^2 - sin(xa)))
  expect_error(kt_gradient(B), "call kt_objective_forward\\(\\) first")
  # once B is released, A no longer shares its nodes with anything
  rm(B)
  gc()
  y <- kt_variable(n, 1L, 0L, n)
  C <- kt_problem(kt_sum(kt_exp(y), -1L), list(), FALSE)
  kt_init_derivatives(C)
  kt_objective_forward(C, xb)
  expect_equal(kt_gradient(A), exp(sin(xa)) * cos(xa))
  expect_equal(kt_gradient(C), exp(xb))
})
