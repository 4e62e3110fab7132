# Real solvers reach known optima through every adapter.

rosenbrock <- function(n = 6) {
  m <- ketrin_model("rosenbrock")
  x <- variable(m, n, name = "x", start = rep(0, n))
  list(x = x, obj = nlp(sum(100 * (x[-1] - x[-n]^2)^2 + (1 - x[-n])^2)))
}

test_that("nlminb and optim reach the Rosenbrock optimum, directly and through adapters", {
  r <- rosenbrock()
  obj <- r$obj
  fit <- nlminb(obj$par, obj$fn, obj$gr, obj$he, control = list(rel.tol = 1e-14))
  expect_equal(unname(fit$par), rep(1, 6), tolerance = 1e-8)
  fit2 <- do.call(nlminb, as_nlminb(obj, control = list(rel.tol = 1e-14)))
  expect_equal(unname(fit2$par), rep(1, 6), tolerance = 1e-8)
  o <- do.call(optim, c(obj, list(control = list(maxit = 5000, reltol = 1e-14))))
  expect_equal(unname(o$par), rep(1, 6), tolerance = 1e-4)
  o2 <- do.call(optim, as_optim(obj, method = "L-BFGS-B", control = list(factr = 1, pgtol = 0, maxit = 5000)))
  expect_equal(unname(o2$par), rep(1, 6), tolerance = 1e-4)
  obj$set_solution(fit$par)
  expect_equal(value(r$x), rep(1, 6), tolerance = 1e-8)
})

test_that("optimx, trust and trustOptim reach the Rosenbrock optimum", {
  r <- rosenbrock()
  obj <- r$obj
  if (requireNamespace("optimx", quietly = TRUE)) {
    o <- do.call(optimx::optimr, as_optimx(obj, method = "nlminb"))
    expect_equal(unname(o$par), rep(1, 6), tolerance = 1e-6)
  }
  if (requireNamespace("trust", quietly = TRUE)) {
    t <- trust::trust(as_trust(obj), unname(obj$par), rinit = 1, rmax = 100, iterlim = 1000)
    expect_equal(t$argument, rep(1, 6), tolerance = 1e-8)
  }
  skip_if_not_installed("trustOptim")
  t2 <- do.call(trustOptim::trust.optim, as_trustOptim(obj, control = list(report.level = 0, maxit = 1000)))
  expect_equal(t2$solution, rep(1, 6), tolerance = 1e-6)
})

# min sum(exp(y)) + a y1^2  s.t. log(y + 1) >= 0.5, sum(y) == 3
reference_problem <- function() {
  m <- ketrin_model()
  y <- variable(m, 3, name = "y", start = 1)
  a <- parameter(m, value = 2, name = "a")
  obj <- nlp(sum(exp(y)) + a * y[1]^2, list(log(y + 1) >= 0.5, sum(y) == 3))
  list(y = y, a = a, obj = obj)
}

test_that("nloptr SLSQP solves a constrained problem and re-solves after a parameter change", {
  skip_if_not_installed("nloptr")
  r <- reference_problem()
  opts <- list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-12, maxeval = 1000)
  s1 <- do.call(nloptr::nloptr, as_nloptr(r$obj, opts = opts))
  expect_equal(s1$solution, c(0.649, 1.176, 1.176), tolerance = 2e-3)
  value(r$a) <- 0.1
  s2 <- do.call(nloptr::nloptr, as_nloptr(r$obj, opts = opts))
  expect_equal(s2$solution, c(0.953, 1.024, 1.024), tolerance = 2e-3)
  # the same answer as a model built fresh with a = 0.1, and as plain R
  m <- ketrin_model()
  y <- variable(m, 3, start = 1)
  fresh <- nlp(sum(exp(y)) + 0.1 * y[1]^2, list(log(y + 1) >= 0.5, sum(y) == 3))
  s3 <- do.call(nloptr::nloptr, as_nloptr(fresh, opts = opts))
  expect_equal(s2$solution, s3$solution, tolerance = 1e-8)
  p <- s2$solution
  expect_equal(s2$objective, sum(exp(p)) + 0.1 * p[1]^2)
  expect_equal(s2$objective, 8.2501351, tolerance = 1e-7)
})

test_that("HS071 reaches 17.0140173 with nloptr", {
  skip_if_not(has_operator("kt_elementwise_mult"), "the engine has no kt_elementwise_mult")
  skip_if_not_installed("nloptr")
  m <- ketrin_model("hs071")
  x <- variable(m, 4, lower = 1, upper = 5, start = c(1, 5, 5, 1))
  obj <- nlp(x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3],
             list(x[1] * x[2] * x[3] * x[4] >= 25, sum(x^2) == 40))
  s <- do.call(nloptr::nloptr, as_nloptr(obj, opts = list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-10,
                                                          maxeval = 1000)))
  expect_equal(s$objective, 17.0140173, tolerance = 1e-7)
})
