# What nlp_solve() tells Ipopt about the problem's structure: constant
# Jacobians of affine rows (jac_c_constant, jac_d_constant) and a constant
# Hessian of the Lagrangian (hessian_constant: an objective of degree at
# most two over affine rows). Set only when exact, never over the user's
# options, and the optimum is the same with and without them.

skip_if_not(ketrin:::ipopt_available(), "ketrin was built without Ipopt")

# The three options a solve of `obj` with `options` passes (NA: not set).
structure_options <- function(obj, options = list()) {
  o <- ketrin:::.structure_options(.subset2(obj, "env"), options)
  vapply(c("jac_c_constant", "jac_d_constant", "hessian_constant"),
         function(k) if (is.null(o[[k]])) NA_character_ else as.character(o[[k]]), "")
}
off <- list(jac_c_constant = "no", jac_d_constant = "no", hessian_constant = "no")

# Problems with published or closed-form optima, and the options each gets
# ("yes" or NULL: not set).
cases <- list(
  list(name = "HS28: QP, one equality row",
       make = function() {
         m <- ketrin_model()
         x <- variable(m, 3, start = c(-4, 1, 1))
         nlp((x[1] + x[2])^2 + (x[2] + x[3])^2, list(x[1] + 2 * x[2] + 3 * x[3] == 1))
       },
       x = c(0.5, -0.5, 0.5), f = 0, set = c("yes", NA, "yes")),
  # the active inequality x1 - x3 >= 2 with sum(x) == 1 leaves f(x1) with
  # f' = 16 x1 - 11: x = (11/16, 3 - 11/8, 11/16 - 2); the start is far
  # outside the rows, so the final point keeps a residual of a row
  list(name = "QP, equality, inequality and a bound from an infeasible start",
       make = function() {
         m <- ketrin_model()
         x <- variable(m, 3, start = c(5, -5, 5))
         nlp((x[1] - 1)^2 + 2 * (x[2] - 2)^2 + x[3]^2 + x[1] * x[2],
             list(sum(x) == 1, x[1] - x[3] >= 2, x[2] <= 10))
       },
       x = c(11 / 16, 13 / 8, -21 / 16), f = NULL, set = c("yes", "yes", "yes")),
  list(name = "LP: max x1 + x2 over two rows",
       make = function() {
         m <- ketrin_model()
         x <- variable(m, 2, lower = 0)
         nlp(x[1] + x[2], list(x[1] + 2 * x[2] <= 4, 3 * x[1] + x[2] <= 6), sense = "maximize")
       },
       x = c(1.6, 1.2), f = 2.8, set = c(NA, "yes", "yes")),
  list(name = "nonlinear objective, affine equality",
       make = function() {
         m <- ketrin_model()
         x <- variable(m, 2, start = c(3, -2))
         nlp(exp(x[1]) + exp(x[2]), list(x[1] + x[2] == 2))
       },
       x = c(1, 1), f = 2 * exp(1), set = c("yes", NA, NA)),
  list(name = "quadratic objective, nonlinear inequality, affine equality",
       make = function() {
         m <- ketrin_model()
         x <- variable(m, 2, start = c(0, 3))
         nlp(x[1]^2 + x[2]^2, list(x[1] + x[2] == 2, x[1]^2 - x[2] <= 10))
       },
       x = c(1, 1), f = 2, set = c("yes", NA, NA)),
  list(name = "HS71: nonlinear rows of both kinds",
       make = function() {
         m <- ketrin_model()
         x <- variable(m, 4, lower = 1, upper = 5, start = c(1, 5, 5, 1))
         nlp(x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3],
             list(x[1] * x[2] * x[3] * x[4] >= 25, sum(x^2) == 40))
       },
       x = c(1, 4.74299963, 3.82114998, 1.37940829), f = 17.0140173, set = c(NA, NA, NA))
)

test_that("the structure options are set exactly when the rows are affine and the objective quadratic", {
  for (cs in cases) {
    expect_identical(structure_options(cs$make()), setNames(as.character(cs$set), names(off)), info = cs$name)
  }
})

test_that("solves with and without the structure options reach the same known optimum", {
  for (cs in cases) {
    obj <- cs$make()
    with <- nlp_solve(obj, print_level = 0L, tol = 1e-10)
    without <- nlp_solve(obj, options = off, print_level = 0L, tol = 1e-10)
    for (s in list(with, without)) {
      expect_identical(s$status, "Solve_Succeeded", info = cs$name)
      expect_equal(unname(s$x), cs$x, tolerance = 1e-6, info = cs$name)
      if (!is.null(cs$f)) expect_equal(s$objective, cs$f, tolerance = 1e-7, info = cs$name)
    }
    expect_equal(with$objective, without$objective, tolerance = 1e-9, info = cs$name)
    # Ipopt asks once for a constant Hessian, every iteration otherwise
    if (identical(cs$set[3], "yes")) expect_identical(with$evaluations[["hessian"]], 1, info = cs$name)
  }
})

test_that("the degree test refuses every non-quadratic objective", {
  m <- ketrin_model()
  x <- variable(m, 4, start = 1)
  a <- parameter(m, 1, value = 2)
  quadratic <- list(sum(x), sum((2 * x - 1)^2) / 2, x[1] * x[2] - x[3], a * sum((x[2:4] - x[1:3])^2),
                    quad_form(x, diag(4)), sum((matrix(1:8, 2) %*% x)^2), -sum(x^2),
                    { s <- 0; for (i in 1:4) s <- s + (x[i] - i)^2; s })
  other <- list(sum(x^3), x[1] * x[2] * x[3], sum((x^2)^2), (x[1] * x[2])^2, sum(exp(x)),
                sqrt(x[1]^2 + 1), 1 / (x[1]^2 + 1), sum(x^2) * sum(x), x[1]^a, quad_over_lin(x[1:3], x[4]),
                sum(x^2) + log(x[1]))
  deg2 <- function(e) ketrin:::.degree_at_most_two(m, ketrin:::.id(e))
  expect_true(all(vapply(quadratic, deg2, TRUE)))
  expect_false(any(vapply(other, deg2, TRUE)))
  # a non-quadratic objective over affine rows gets the Jacobian options only
  obj <- nlp(sum(x^4), list(sum(x) == 1, x[1] - x[2] >= 0))
  expect_identical(structure_options(obj), c(jac_c_constant = "yes", jac_d_constant = "yes",
                                              hessian_constant = NA))
})

test_that("the user's options win, and a limited-memory Hessian gets no hessian_constant", {
  obj <- cases[[2]]$make()
  expect_identical(structure_options(obj, list(jac_d_constant = FALSE, hessian_constant = "no")),
                   c(jac_c_constant = "yes", jac_d_constant = "FALSE", hessian_constant = "no"))
  s <- nlp_solve(obj, print_level = 0L, hessian_constant = "no")
  expect_gt(s$evaluations[["hessian"]], 1)
  expect_identical(structure_options(obj, list(hessian_approximation = "limited-memory"))[["hessian_constant"]],
                   NA_character_)
  s <- nlp_solve(obj, print_level = 0L, hessian_approximation = "limited-memory")
  expect_equal(unname(s$x), cases[[2]]$x, tolerance = 1e-6)
})
