# The Ipopt driver: solves reaching known optima, statuses, warm starts,
# stops, option errors, and the values Ipopt receives against the problem
# driver's own.

test_that("built without Ipopt, the solvers say what to install", {
  skip_if(ketrin:::ipopt_available(), "ketrin was built with Ipopt")
  x <- kt_variable(2L, 1L, 0L, 2L)
  prob <- kt_problem(kt_sum(kt_power(x, 2), -1L), list(), FALSE)
  expect_identical(kt_ipopt_version(), "")
  expect_error(ketrin:::ipopt_solve(prob, c(1, 1)), "built without Ipopt.*coinor-libipopt-dev")
  expect_error(kt_ipopt_solve(prob, c(1, 1), c(0, 0), c(2, 2), numeric(), numeric(), list(), NULL, NULL),
               "built without Ipopt.*coinor-libipopt-dev")
  expect_error(kt_ipopt_callbacks(prob, c(1, 1), 1, numeric()), "coinor-libipopt-dev")
})

skip_if_not(ketrin:::ipopt_available(), "ketrin was built without Ipopt")

ipopt_solve <- ketrin:::ipopt_solve
quiet <- list(print_level = 0L)

# HS071: min x1 x4 (x1 + x2 + x3) + x3 s.t. x1 x2 x3 x4 >= 25,
# sum(x^2) = 40, 1 <= x <= 5. Products are written as exp(sum(log)) over the
# positive box; `a` (a parameter, 0 by default) adds a * sum(x^2) to the
# objective.
hs071 <- function(a = NULL) {
  n <- 4L
  x <- kt_variable(n, 1L, 0L, n)
  at <- function(i) kt_index(x, 1L, 1L, as.integer(i - 1L))
  s123 <- kt_sum(kt_index(x, 3L, 1L, 0:2), -1L)
  obj <- kt_add(kt_exp(kt_add(kt_add(kt_log(at(1)), kt_log(at(4))), kt_log(s123))), at(3))
  sq <- kt_sum(kt_power(x, 2), -1L)
  if (!is.null(a)) obj <- kt_add(obj, kt_scalar_mult(a, sq))
  prob <- kt_problem(obj, list(kt_exp(kt_sum(kt_log(x), -1L)), sq), FALSE)
  if (!is.null(a)) kt_register_params(prob, list(a))
  prob
}
hs071_start <- c(1, 5, 5, 1)
solve_hs071 <- function(prob, ...) {
  ipopt_solve(prob, hs071_start, 1, 5, c(25, 40), c(Inf, 40), ...)
}

# Chained Rosenbrock: sum 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2.
rosenbrock <- function(n) {
  x <- kt_variable(n, 1L, 0L, n)
  a <- kt_index(x, n - 1L, 1L, 0:(n - 2L))
  b <- kt_index(x, n - 1L, 1L, 1:(n - 1L))
  hundred <- kt_parameter(1L, 1L, -1L, n, 100)
  one <- kt_parameter(n - 1L, 1L, -1L, n, rep(1, n - 1L))
  f <- kt_add(kt_scalar_mult(hundred, kt_power(kt_add(b, kt_neg(kt_power(a, 2))), 2)),
              kt_power(kt_add(one, kt_neg(a)), 2))
  kt_problem(kt_sum(f, -1L), list(), FALSE)
}

test_that("HS071 reaches f* = 17.0140173 with Ipopt's status, multipliers and history", {
  prob <- hs071()
  sol <- solve_hs071(prob, options = quiet)
  expect_s3_class(sol, "ketrin_solution")
  expect_identical(sol$status, "Solve_Succeeded")
  expect_true(sol$converged)
  expect_equal(sol$objective, 17.0140173, tolerance = 1e-7)
  expect_equal(sol$x, c(1, 4.7429994, 3.8211503, 1.3794082), tolerance = 1e-6)
  expect_equal(sol$constraints, c(25, 40), tolerance = 1e-7)
  # The product constraint is active at its lower bound (Ipopt's multiplier
  # of a lower-active row is negative), x1 at its lower bound.
  expect_equal(sol$multipliers$constraints, c(-0.55229366, 0.16146856), tolerance = 1e-5)
  expect_equal(sol$multipliers$lower[1], 1.08787121, tolerance = 1e-5)
  expect_true(all(sol$multipliers$lower[2:4] < 1e-6) && all(sol$multipliers$upper < 1e-6))
  # Stationarity of the Lagrangian from the problem driver's own derivatives.
  kt_objective_forward(prob, sol$x)
  kt_constraint_forward(prob, sol$x)
  J <- csr_dense(kt_jacobian(prob))
  r <- kt_gradient(prob) + drop(crossprod(J, sol$multipliers$constraints)) -
    sol$multipliers$lower + sol$multipliers$upper
  expect_lt(max(abs(r)), 1e-6)

  h <- sol$history
  expect_s3_class(h, "data.frame")
  expect_identical(h$iter, 0:sol$iterations)
  expect_true(all(c("objective", "inf_pr", "inf_du", "mu", "alpha_pr", "alpha_du") %in% names(h)))
  expect_equal(h$objective[nrow(h)], sol$objective, tolerance = 1e-7)
  expect_identical(names(sol$time), c("total", "ipopt", "ketrin", "structure"))
  expect_true(all(sol$time >= 0) && sol$time[["ketrin"]] <= sol$time[["total"]])
  expect_gt(sol$evaluations[["hessian"]], 0)

  expect_output(print(sol), "Solve_Succeeded")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(sol))
})

test_that("a limited-memory Hessian solves without Hessian evaluations", {
  sol <- solve_hs071(hs071(), options = c(quiet, hessian_approximation = "limited-memory"))
  expect_identical(sol$status, "Solve_Succeeded")
  expect_equal(sol$objective, 17.0140173, tolerance = 1e-6)
  expect_identical(sol$evaluations[["hessian"]], 0)
})

test_that("Ipopt's log reaches R's console, and print_level = 0 silences it", {
  prob <- hs071()
  out <- capture.output(solve_hs071(prob, print_level = 3L))
  expect_true(any(grepl("EXIT: Optimal Solution Found", out)))
  expect_identical(capture.output(sol <- solve_hs071(prob, options = quiet)), character())
  log_file <- tempfile(fileext = ".txt")
  on.exit(unlink(log_file))
  expect_silent(solve_hs071(prob, options = c(quiet, output_file = log_file, file_print_level = 3L)))
  expect_true(any(grepl("EXIT: Optimal Solution Found", readLines(log_file))))
})

test_that("Ipopt's derivative checker finds no error in the values it receives", {
  prob <- hs071()
  out <- capture.output(solve_hs071(prob, options = list(
    derivative_test = "second-order", max_iter = 0L, print_level = 5L,
    derivative_test_perturbation = 1e-7)))
  expect_true(any(grepl("No errors detected by derivative checker", out)))
})

test_that("the callbacks hand Ipopt the problem driver's own values, in any call order", {
  prob <- hs071()
  kt_init_jacobian_coo(prob)
  kt_init_hessian_coo(prob)
  set.seed(7)
  for (trial in 1:3) {
    x <- runif(4, 1, 5)
    obj_factor <- runif(1, 0.5, 2)
    lambda <- runif(2, -1, 1)
    got <- kt_ipopt_callbacks(prob, x, obj_factor, lambda)
    f <- kt_objective_forward(prob, x)
    g <- kt_constraint_forward(prob, x)
    js <- kt_jacobian_sparsity(prob)
    hs <- kt_hessian_sparsity(prob)
    expect_identical(c(got$n, got$m), c(4L, 2L))
    expect_identical(got$objective, f)
    expect_identical(got$constraints, g)
    expect_identical(got$gradient, kt_gradient(prob))
    expect_identical(got$jacobian_rows, js$rows)
    expect_identical(got$jacobian_cols, js$cols)
    expect_identical(got$jacobian_values, kt_jacobian_values(prob))
    expect_identical(got$hessian_rows, hs$rows)
    expect_identical(got$hessian_cols, hs$cols)
    expect_true(all(hs$rows >= hs$cols))
    expect_identical(got$hessian_values, kt_hessian_values(prob, obj_factor, lambda))
  }
})

test_that("a parameter update re-solves the same problem; warm-started, in fewer iterations", {
  a <- kt_parameter(1L, 1L, 0L, 4L, 0)
  prob <- hs071(a)
  first <- ipopt_solve(prob, hs071_start, 1, 5, c(25, 40), c(Inf, 40), options = quiet)
  expect_equal(first$objective, 17.0140173, tolerance = 1e-7)
  kt_update_params(prob, 0.1)
  cold <- ipopt_solve(prob, hs071_start, 1, 5, c(25, 39), c(Inf, 39), options = quiet)
  warm <- ipopt_solve(prob, lower = 1, upper = 5, constraint_lower = c(25, 39),
                      constraint_upper = c(Inf, 39), options = quiet, warm = first)
  expect_identical(c(cold$status, warm$status), c("Solve_Succeeded", "Solve_Succeeded"))
  expect_equal(warm$objective, cold$objective, tolerance = 1e-7)
  expect_equal(warm$x, cold$x, tolerance = 1e-6)
  expect_lt(warm$iterations, cold$iterations)
  # The objective follows the update: 17.01... at a = 0 would be far lower.
  expect_equal(warm$objective, kt_objective_forward(prob, warm$x), tolerance = 1e-12)
  expect_gt(warm$objective, 17.0140173 + 0.1 * 39 - 1e-6)
})

test_that("equality, one-sided and inactive rows with infinite bounds reach the analytic optimum", {
  # min (x1 - 2)^2 + x2^2 + (x3 - 2)^2 with rows
  #   x1 + x2 = 1, x1 - x2 <= 1, exp(x3) <= exp(0.5), x1 + x3 >= -10
  # and x2 >= -5: optimum x = (1, 0, 0.5), f = 3.25, Ipopt multipliers
  # (1, 1, 3 / exp(0.5), 0).
  n <- 3L
  x <- kt_variable(n, 1L, 0L, n)
  at <- function(i) kt_index(x, 1L, 1L, as.integer(i - 1L))
  shift <- kt_parameter(n, 1L, -1L, n, c(-2, 0, -2))
  obj <- kt_sum(kt_power(kt_add(x, shift), 2), -1L)
  rows <- list(kt_add(at(1), at(2)), kt_add(at(1), kt_neg(at(2))), kt_exp(at(3)),
               kt_add(at(1), at(3)))
  prob <- kt_problem(obj, rows, FALSE)
  sol <- ipopt_solve(prob, c(0, 0, 0), lower = c(-Inf, -5, -Inf), upper = Inf,
                     constraint_lower = c(1, -Inf, -Inf, -10), constraint_upper = c(1, 1, exp(0.5), Inf),
                     options = c(quiet, tol = 1e-10))
  expect_identical(sol$status, "Solve_Succeeded")
  expect_equal(sol$x, c(1, 0, 0.5), tolerance = 1e-7)
  expect_equal(sol$objective, 3.25, tolerance = 1e-7)
  expect_equal(sol$multipliers$constraints, c(1, 1, 3 / exp(0.5), 0), tolerance = 1e-6)
  expect_equal(sol$multipliers$lower, c(0, 0, 0), tolerance = 1e-8)
})

test_that("an unconstrained problem of 2000 variables reaches its minimum", {
  n <- 2000L
  sol <- ipopt_solve(rosenbrock(n), rep(0.5, n), options = quiet)
  expect_identical(sol$status, "Solve_Succeeded")
  expect_lt(sol$objective, 1e-10)
  expect_equal(sol$x, rep(1, n), tolerance = 1e-5)
  expect_length(sol$constraints, 0)
})

test_that("an infeasible problem is reported as such, not as a success", {
  # sum(x^2) = 200 cannot hold with x <= 5.
  sol <- ipopt_solve(hs071(), hs071_start, 1, 5, c(25, 200), c(Inf, 200), options = quiet)
  expect_identical(sol$status, "Infeasible_Problem_Detected")
  expect_false(sol$converged)
  expect_output(print(sol), "Infeasible_Problem_Detected")
})

test_that("a stop requested by the callback returns the last iterate and says so", {
  prob <- hs071()
  seen <- list()
  sol <- solve_hs071(prob, options = quiet, callback = function(row) {
    seen[[length(seen) + 1L]] <<- row
    row[["iter"]] < 3
  })
  expect_identical(sol$status, "User_Requested_Stop")
  expect_false(sol$converged)
  expect_match(sol$message, "last iterate")
  expect_identical(sol$iterations, 3L)
  expect_identical(nrow(sol$history), 4L)
  expect_identical(vapply(seen, function(r) r[["iter"]], 1), c(0, 1, 2, 3))
  # x is the iterate of the last history row, not the start or a trial point.
  expect_equal(kt_objective_forward(prob, sol$x), sol$history$objective[4], tolerance = 1e-12)
  expect_equal(sol$objective, sol$history$objective[4], tolerance = 1e-12)
  expect_false(isTRUE(all.equal(sol$x, hs071_start)))
})

test_that("Ctrl-C stops the solve with the last iterate and a clear status", {
  skip_if_not_installed("callr")
  res <- callr::r(function() {
    prob <- ketrin::kt_problem
    x <- ketrin::kt_variable(4L, 1L, 0L, 4L)
    sq <- ketrin::kt_sum(ketrin::kt_power(x, 2), -1L)
    p <- prob(ketrin::kt_exp(ketrin::kt_sum(ketrin::kt_log(x), -1L)), list(sq), FALSE)
    sol <- ketrin:::ipopt_solve(p, c(1, 5, 5, 1), 1, 5, 40, 40, print_level = 0L,
      callback = function(row) {
        if (row[["iter"]] == 2) tools::pskill(Sys.getpid(), tools::SIGINT)
        TRUE
      })
    list(status = sol$status, message = sol$message, iterations = sol$iterations,
         x = sol$x, f = ketrin::kt_objective_forward(p, sol$x), last = tail(sol$history$objective, 1))
  }, libpath = .libPaths())
  expect_identical(res$status, "User_Requested_Stop")
  expect_match(res$message, "interrupted by the user")
  expect_gte(res$iterations, 2L)
  expect_equal(res$f, res$last, tolerance = 1e-12)
})

test_that("bad options and arguments are R errors naming what is wrong", {
  prob <- hs071()
  cases <- list(
    list(list(no_such_option = 1), "unknown Ipopt option `no_such_option`"),
    list(list(tol = -1), "invalid value -1 for Ipopt option `tol`; valid: 0 < tol"),
    list(list(tol = "small"), "option `tol` takes a number"),
    list(list(max_iter = 2.5), "option `max_iter` takes a whole number"),
    list(list(max_iter = "ten"), "option `max_iter` takes a whole number"),
    list(list(print_level = 99L), "valid: 0 <= print_level <= 12"),
    list(list(mu_strategy = "fast"), "invalid value \"fast\" for Ipopt option `mu_strategy`; valid: \"monotone\", \"adaptive\""),
    list(list(mu_strategy = 1), "option `mu_strategy` takes a string"),
    list(list(tol = c(1e-8, 1e-9)), "option `tol` must be a single value"),
    list(list(tol = NA_real_), "option `tol` must not be NA"),
    list(list(1e-8), "every Ipopt option must be named")
  )
  for (case in cases) {
    expect_error(solve_hs071(prob, options = case[[1]]), case[[2]], fixed = TRUE)
  }
  bad_calls <- list(
    list(function() ipopt_solve(prob, c(1, 5, 5), 1, 5, c(25, 40), c(Inf, 40), options = quiet),
         "`start` does not fit `problem`: .*length 3, expected 4"),
    list(function() ipopt_solve(prob, hs071_start, c(1, 1), 5, c(25, 40), c(Inf, 40)),
         "`lower` has length 2, expected 1 or 4"),
    list(function() ipopt_solve(prob, hs071_start, 1, 5, c(25, 40, 1), Inf),
         "`constraint_lower` has length 3, expected 1 or 2"),
    list(function() ipopt_solve(prob, c(1, NA, 5, 1), 1, 5, c(25, 40), c(Inf, 40)),
         "`start` must not hold NA"),
    list(function() ipopt_solve(prob, hs071_start, 5, 1, c(25, 40), c(Inf, 40)),
         "`lower` exceeds `upper` at entry 1"),
    list(function() ipopt_solve(prob, hs071_start, 1, 5, c(25, 41), c(Inf, 40)),
         "`constraint_lower` exceeds `constraint_upper` at entry 2"),
    list(function() ipopt_solve(prob, hs071_start, 1, 5, c(25, 40), c(Inf, 40), callback = 1),
         "`callback` must be NULL or a function"),
    list(function() ipopt_solve(prob, hs071_start, 1, 5, c(25, 40), c(Inf, 40), options = quiet,
                                callback = function(row) stop("no more")),
         "`callback` failed at an Ipopt iteration: no more"),
    list(function() ipopt_solve(prob, hs071_start, 1, 5, c(25, 40), c(Inf, 40), options = quiet,
                                warm = list(x = hs071_start, multipliers = list(lower = 1:3))),
         "`warm\\$multipliers\\$lower` has length 3, expected 4 \\(one per variable\\)"),
    list(function() ipopt_solve(kt_variable(2L, 1L, 0L, 2L), c(1, 1)), "expected a problem handle"),
    list(function() ketrin:::nlp_solve(prob), "`obj` must be a ketrin_nlp object"),
    list(function() ketrin:::nlp_solve(prob, solver = "snopt"), "unknown `solver` \"snopt\"")
  )
  for (case in bad_calls) expect_error(case[[1]](), case[[2]])
})

test_that("the problem stays usable after a solve and solves again the same way", {
  prob <- hs071()
  one <- solve_hs071(prob, options = quiet)
  two <- solve_hs071(prob, options = quiet)
  expect_identical(one$x, two$x)
  expect_identical(one$iterations, two$iterations)
  expect_identical(kt_constraint_forward(prob, one$x), one$constraints)
})

test_that("nlp_solve() solves the layer's nlp objects in their own sense and leaves the starts alone", {
  skip_if_not(exists("nlp_engine", asNamespace("ketrin"), inherits = FALSE), "no modelling layer")
  nlp_solve <- ketrin:::nlp_solve
  m <- ketrin_model("hs071")
  y <- variable(m, 4, name = "x", lower = 1, upper = 5, start = c(1, 5, 5, 1))
  f <- exp(log(y[1]) + log(y[4]) + log(sum(y[1:3]))) + y[3]
  rows <- list(exp(sum(log(y))) >= 25, sum(y^2) == 40)
  sol <- nlp_solve(nlp(f, rows), options = quiet)
  expect_identical(sol$status, "Solve_Succeeded")
  expect_equal(sol$objective, 17.0140173, tolerance = 1e-7)
  expect_equal(value(y, sol), sol$x)
  expect_identical(value(y), c(1, 5, 5, 1))

  # The same optimum as a maximisation of -f: objective and history in the
  # problem's sense, the point unchanged.
  up <- nlp(-f, rows, sense = "maximize")
  best <- nlp_solve(up, start = c(1, 5, 5, 1), options = quiet)
  expect_equal(best$objective, -17.0140173, tolerance = 1e-7)
  expect_equal(best$x, sol$x, tolerance = 1e-6)
  expect_equal(best$history$objective[nrow(best$history)], best$objective, tolerance = 1e-7)
  expect_identical(best$sense, "maximize")

  # A parameter changed between solves reuses the compiled problem; the
  # warm start takes its point from the previous solution.
  a <- parameter(m, value = 0)
  p <- nlp(f + a * sum(y^2), rows)
  first <- nlp_solve(p, options = quiet)
  value(a) <- 0.1
  again <- nlp_solve(p, warm = first, options = quiet)
  expect_identical(again$status, "Solve_Succeeded")
  expect_equal(again$objective, first$objective + 0.1 * 40, tolerance = 1e-6)
})
