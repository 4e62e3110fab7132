# check_derivatives(): ketrin's derivatives against finite differences. The
# engine's own atoms pass; a smooth_function() with a wrong derivative shows
# in the right table, at the right variable, constraint and Hessian entry.

good_sin <- smooth_function(sin, cos, function(x) -sin(x), name = "good_sin")
# derivatives wrong by 0.1 x (gradient) or 0.5 x (hessian) for entries above
# 1 only: wrong at x[2] = 1.5 and, most, at x[3] = 2.5 of the point checked
wrong_gradient <- smooth_function(sin, function(x) cos(x) + 0.1 * x * (x > 1), function(x) -sin(x),
                                  name = "bad_grad")
wrong_hessian <- smooth_function(sin, cos, function(x) -sin(x) + 0.5 * x * (x > 1), name = "bad_hess")

cases <- list(
  # name, function in the objective, function in the constraint, and where
  # the check must see it: the table, and its worst entry
  list(name = "correct everywhere", f = good_sin, g = good_sin, worst = NULL),
  list(name = "wrong gradient in the objective", f = wrong_gradient, g = good_sin,
       worst = list(gradient = c(variable = "x[3]"), hessian = c(part = "objective"))),
  list(name = "wrong gradient in a constraint", f = good_sin, g = wrong_gradient,
       worst = list(jacobian = c(constraint = "ring[3]", variable = "x[3]"),
                    hessian = c(part = "constraints"))),
  list(name = "wrong hessian in the objective", f = wrong_hessian, g = good_sin,
       worst = list(hessian = c(part = "objective", row = "x[3]", column = "x[3]"))),
  list(name = "wrong hessian in a constraint", f = good_sin, g = wrong_hessian,
       worst = list(hessian = c(part = "constraints", row = "x[3]", column = "x[3]")))
)

for (cs in cases) {
  test_that(paste("check_derivatives:", cs$name), {
    m <- ketrin_model()
    x <- variable(m, 3, name = "x", start = c(0.5, 1.5, 2.5))
    y <- variable(m, 2, name = "y", lower = 0, start = c(0, 2)) # y[1] on its bound
    obj <- nlp(sum(cs$f(x)) + exp(y[1]) * sum(x) + log(y[2] + x[1]),
               list(ring = cs$g(x) + x * y[2] <= 4, sum(x^2) + y[1] * y[2] == 1))
    chk <- check_derivatives(obj)
    expect_s3_class(chk, "ketrin_derivative_check")
    expect_identical(names(chk$errors), c("gradient", "jacobian", "hessian"))
    expect_equal(chk$max_error, max(chk$errors))
    expect_named(chk$gradient, c("variable", "analytic", "finite_difference", "error"))
    expect_named(chk$jacobian, c("constraint", "variable", "analytic", "finite_difference", "error"))
    expect_named(chk$hessian, c("part", "row", "column", "analytic", "finite_difference", "error"))
    expect_identical(nrow(chk$gradient), 5L)
    expect_identical(nrow(chk$jacobian), 10L)
    for (tab in setdiff(names(chk$errors), names(cs$worst))) expect_lt(chk$errors[[tab]], 1e-6)
    for (tab in names(cs$worst)) {
      expect_gt(chk$errors[[tab]], 1e-3)
      top <- chk[[tab]][1, ]
      got <- unlist(top[names(cs$worst[[tab]])])
      expect_identical(got, cs$worst[[tab]])
      expect_equal(abs(top$analytic - top$finite_difference) / max(1, abs(top$analytic), abs(top$finite_difference)),
                   top$error)
    }
  })
}

test_that("the error of a wrong gradient is its size; tables follow `top`, `variables` and `lambda`", {
  m <- ketrin_model()
  x <- variable(m, 3, name = "x", start = c(0.5, 1.5, 2.5))
  obj <- nlp(sum(wrong_gradient(x)), list(c2 = 3 * wrong_hessian(x) >= -10))
  chk <- check_derivatives(obj, top = 2L)
  expect_identical(nrow(chk$gradient), 2L)
  expect_identical(chk$gradient$variable, c("x[3]", "x[2]"))
  expect_equal(chk$gradient$error, c(0.25, 0.15), tolerance = 1e-6)
  # only along x[1]: nothing wrong there
  expect_lt(check_derivatives(obj, variables = "x[1]")$max_error, 1e-6)
  expect_gt(check_derivatives(obj, variables = 3)$max_error, 0.01)
  # the constraints' part weighs rows by lambda: zero weight hides the wrong hessian of c2
  expect_lt(check_derivatives(obj, lambda = c(0, 0, 0), variables = 1:3)$errors[["hessian"]],
            check_derivatives(obj, lambda = c(1, 1, 1), variables = 1:3)$errors[["hessian"]])
  expect_output(print(chk), "max error 1.92\n  gradient 0.25, Jacobian [0-9.e-]+, Hessian of the Lagrangian 1.92")
  expect_output(print(chk), "worst gradient entries")
  expect_error(check_derivatives(obj, variables = "z"), "`variables` must be", class = "ketrin_error_argument")
  expect_error(check_derivatives(obj, lambda = 1:2), "`lambda` must be 3 finite numbers",
               class = "ketrin_error_argument")
  expect_error(check_derivatives(obj, x = 1), class = "ketrin_error_length")
  expect_error(check_derivatives(obj, x = c(1, NA, 1)), "`x` must be finite", class = "ketrin_error_domain")
})

test_that("differences stay inside the bounds: a function undefined below a bound is checked at the bound", {
  # the value refuses negative arguments, the variable sits on its lower bound 0
  sq <- smooth_function(function(x) {
    if (any(x < 0)) stop("negative argument")
    x^2 + x
  }, function(x) 2 * x + 1, function(x) rep(2, length(x)), name = "sq")
  m <- ketrin_model()
  x <- variable(m, 2, name = "x", lower = 0, start = 0)
  chk <- check_derivatives(nlp(sum(sq(x)) + sum(x^3)))
  expect_lt(chk$max_error, 1e-8)
  expect_equal(chk$gradient$analytic, c(1, 1))
})

test_that("the engine's own derivatives pass on a large mixed model", {
  m <- ketrin_model()
  x <- variable(m, 8, name = "x", start = seq(0.3, 2.4, length.out = 8))
  A <- matrix(seq(-1, 1, length.out = 24), 3, 8)
  obj <- nlp(sum(exp(A %*% x)) + sum(log1p(x^2)) * x[1] + prod(x[1:3]),
             list(budget = sum(x) == 10, band = constraint(A %*% (x^2), lower = -1, upper = 1)))
  chk <- check_derivatives(obj, lambda = c(0.5, -1, 2, 3))
  expect_lt(chk$max_error, 1e-6)
  expect_true(all(chk$jacobian$constraint %in% ketrin:::.row_names_of(.subset2(obj, "env"))))
  expect_identical(ketrin:::.row_names_of(.subset2(obj, "env"))[1:2], c("budget", "band[1,1]"))
})
