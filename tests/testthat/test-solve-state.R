# What a solve leaves behind and what it returns: the NLP cache always
# reports values at the point asked for, a solve changes no start value,
# solutions are read by name (value(e, sol), dual(sol, name)), warm starts
# take a previous solution, and every status says what happened.

# The engine's record, through the raw entry points.
test_that("kt_evaluated_at() tells whether the problem's forwards ran at exactly x", {
  x <- kt_variable(2L, 1L, 0L, 2L)
  a <- kt_parameter(1L, 1L, 0L, 2L, 1)
  prob <- kt_problem(kt_sum(kt_scalar_mult(a, kt_power(x, 2)), -1L), list(kt_exp(x)), FALSE)
  kt_register_params(prob, list(a))
  p <- c(0.5, -1)
  expect_false(kt_evaluated_at(prob, p))
  kt_objective_forward(prob, p)
  expect_false(kt_evaluated_at(prob, p))   # the constraints' forward is missing
  kt_constraint_forward(prob, p)
  expect_true(kt_evaluated_at(prob, p))
  expect_false(kt_evaluated_at(prob, p * (1 + .Machine$double.eps)))
  expect_false(kt_evaluated_at(prob, c(1, 1)))
  kt_update_params(prob, 2)
  expect_false(kt_evaluated_at(prob, p))
  expect_error(kt_evaluated_at(prob, 1), "`x` has length 1, expected 2")
})

skip_if_not(ipopt_available(), "ketrin was built without Ipopt")

# f = sum(x^4) + x1 x2 with the row x1^2 + x2^2 >= 1: its values in plain R.
quartic <- function() {
  m <- ketrin_model()
  x <- variable(m, 2, start = c(3, 3))
  list(m = m, x = x, obj = nlp(sum(x^4) + x[1] * x[2], list(x[1]^2 + x[2]^2 >= 1)))
}
quartic_gr <- function(p) 4 * p^3 + rev(p)
quartic_jac <- function(p) matrix(2 * p, 1)
quartic_hess <- function(p, w, lambda) w * (diag(12 * p^2) + matrix(c(0, 1, 1, 0), 2)) + lambda * diag(2, 2)

expect_quartic_at <- function(obj, p, label) {
  expect_equal(obj$fn(p), sum(p^4) + p[1] * p[2], label = label)
  expect_equal(obj$gr(p), quartic_gr(p), label = label)
  expect_equal(obj$jacobian(p, "matrix"), quartic_jac(p), label = label)
  expect_equal(obj$lagrangian_hessian(p, 0.5, 2, "matrix"), quartic_hess(p, 0.5, 2), label = label)
}

test_that("derivatives are those at the point asked for, whoever moved the engine since", {
  p0 <- c(3, 3)
  # each mover evaluates obj$fn(p0) (the cache then holds p0 at values only)
  # and moves the engine elsewhere before the derivatives are asked for
  movers <- list(
    "a solve whose callback evaluated p0" = function(obj) {
      nlp_solve(obj, print_level = 0L, callback = function(r) {
        obj$fn(p0)
        TRUE
      })
    },
    "ipopt_solve() on the object's own handle" = function(obj) {
      obj$fn(p0)
      e <- ketrin:::nlp_engine(obj)
      ipopt_solve(e$problem, c(1, 2), e$lower, e$upper, e$constraint_lower, e$constraint_upper, print_level = 0L)
    },
    "a raw forward on the handle" = function(obj) {
      obj$fn(p0)
      kt_objective_forward(ketrin:::nlp_engine(obj)$problem, c(-1, 0.5))
    })
  for (nm in names(movers)) {
    q <- quartic()
    movers[[nm]](q$obj)
    expect_quartic_at(q$obj, p0, nm)
  }
  # the issue's case, one derivative at a time after the solve
  for (d in c("gr", "jacobian", "lagrangian_hessian")) {
    q <- quartic()
    movers[[1]](q$obj)
    got <- switch(d, gr = q$obj$gr(p0), jacobian = q$obj$jacobian(p0, "matrix"),
                  lagrangian_hessian = q$obj$lagrangian_hessian(p0, 1, 1, "matrix"))
    want <- switch(d, gr = quartic_gr(p0), jacobian = quartic_jac(p0), lagrangian_hessian = quartic_hess(p0, 1, 1))
    expect_equal(got, want, label = d)
  }
})

test_that("inside a callback, derivatives asked at later iterations are those at their point", {
  q <- quartic()
  p <- c(0.8, 1.1)
  seen <- list()
  sol <- nlp_solve(q$obj, print_level = 0L, callback = function(r) {
    k <- r[["iter"]]
    # values at one iteration, derivatives at the next ones, Ipopt moving
    # the engine in between
    if (k == 0) q$obj$fn(p)
    if (k == 1) seen$gr <<- q$obj$gr(p)
    if (k == 2) seen$jac <<- q$obj$jacobian(p, "matrix")
    if (k == 3) seen$hess <<- q$obj$lagrangian_hessian(p, 1, 3, "matrix")
    TRUE
  })
  expect_identical(sol$status, "Solve_Succeeded")
  expect_equal(seen, list(gr = quartic_gr(p), jac = quartic_jac(p), hess = quartic_hess(p, 1, 3)))
  # and Ipopt, whose callbacks the user's evaluations interleave, reaches the
  # optimum of the row-constrained problem: x1 = -x2 on the circle
  expect_equal(abs(unname(sol$x)), rep(sqrt(0.5), 2), tolerance = 1e-6)
})

test_that("a solve changes no start value; the next problem starts where it started (the issue's case)", {
  m <- ketrin_model()
  x <- variable(m, 3)
  a <- nlp(sum(x))
  diverged <- nlp_solve(a, print_level = 0L)
  expect_identical(diverged$status, "Diverging_Iterates")
  expect_identical(start(x), c(0, 0, 0))
  expect_identical(unname(a$par), c(0, 0, 0))
  b <- nlp(sum((x - 3)^2))
  sol <- nlp_solve(b, print_level = 0L)
  expect_identical(sol$status, "Solve_Succeeded")
  expect_gt(sol$iterations, 0L)
  expect_equal(value(x, sol), c(`x1[1]` = 3, `x1[2]` = 3, `x1[3]` = 3))
  expect_identical(value(x), c(0, 0, 0))
  # the adapters start from the start values too, not from the last solve
  expect_identical(unname(as_nlminb(b)$start), c(0, 0, 0))
  expect_identical(unname(as_optim(b)$par), c(0, 0, 0))
  # unless told otherwise, with a point or a solution
  expect_equal(unname(as_nlminb(b, start = sol)$start), c(3, 3, 3))
  expect_equal(as_optim(b, par = sol)$par, unname(sol$x))
  expect_identical(as_nlminb(b, start = c(1, 2, 3))$start, c(1, 2, 3))
})

test_that("start values are set explicitly: start(x) <- v, value(x) <- v, from a solution", {
  m <- ketrin_model()
  x <- variable(m, 3, name = "x", lower = 0)
  Y <- variable(m, c(2, 2), name = "Y")
  start(x) <- c(1, 2, 3)
  expect_identical(start(x), c(1, 2, 3))
  value(x[2:3]) <- c(5, 6)
  expect_identical(start(x), c(1, 5, 6))
  start(Y[, 2]) <- c(7, 8)
  expect_identical(start(Y), matrix(c(0, 0, 7, 8), 2))
  obj <- nlp(sum((x - 1:3)^2) + sum((Y - 4)^2))
  sol <- nlp_solve(obj, print_level = 0L)
  expect_identical(start(x), c(1, 5, 6))
  start(x) <- sol
  expect_equal(start(x), c(1, 2, 3), tolerance = 1e-7)
  expect_identical(start(Y), matrix(c(0, 0, 7, 8), 2))
  obj$set_solution(sol)
  expect_equal(start(Y), matrix(4, 2, 2), tolerance = 1e-7)
  expect_equal(unname(obj$par), unname(sol$x))
  expect_error(start(x^2), class = "ketrin_error_unsupported")
  expect_error(start(x^2) <- 1, class = "ketrin_error_unsupported")
  expect_error(start(x) <- 1:2, "`value` has length 2, expected 3", class = "ketrin_error_length")
})

test_that("value(e, sol) evaluates any expression at a solution, with the parameters it was solved with", {
  m <- ketrin_model()
  x <- variable(m, 2, name = "x", start = 1)
  Y <- variable(m, c(2, 2), name = "Y")
  a <- parameter(m, value = 2, name = "a")
  f <- a * sum((x - c(1, 2))^2) + sum((Y - matrix(1:4, 2))^2) + x[1] * Y[1, 1]
  obj <- nlp(f)
  sol <- nlp_solve(obj, print_level = 0L, tol = 1e-12)
  expect_identical(names(sol$x), names(obj$par))
  xs <- sol$x[1:2]
  Ys <- matrix(sol$x[3:6], 2)
  expect_identical(value(x, sol), xs)
  expect_identical(value(x[2], sol), xs[2])
  expect_identical(value(Y, sol), unname(Ys))
  expect_equal(value(f, sol), sol$objective, tolerance = 1e-12)
  expect_equal(value(exp(Y) %*% x, sol), exp(unname(Ys)) %*% unname(xs))
  # a later parameter value is not the solution's
  value(a) <- 10
  expect_equal(value(f, sol), sol$objective, tolerance = 1e-12)
  expect_equal(value(a * 1, sol), 2)
  expect_equal(value(a * 1), 10)
  # a long loop-built sum goes through the engine: the same values
  s <- 0
  for (i in 1:2100) s <- s + (x[1] - i / 1000)^2
  expect_equal(value(s, sol), sum((xs[[1]] - (1:2100) / 1000)^2), tolerance = 1e-12)
  # a solution saved and read back, evaluated on the same model built again
  f2 <- tempfile(fileext = ".rds")
  saveRDS(sol, f2)
  back <- readRDS(f2)
  m2 <- ketrin_model()
  x2 <- variable(m2, 2, name = "x")
  expect_identical(value(x2, back), xs)
  # variables the problem did not have, other models, other objects
  z <- variable(m, 1, name = "z")
  expect_error(value(x + z, sol), "holds no values of variable `z`", class = "ketrin_error_model")
  m3 <- ketrin_model()
  w <- variable(m3, 3, name = "w")
  expect_error(value(w, sol), "comes from another model: its variable 1 is `x` \\(2 x 1\\), this model's `w` \\(3 x 1\\)",
               class = "ketrin_error_model")
  expect_error(value(x, list(x = 1:2)), "must be a solution of an NLP returned by nlp_solve", class = "ketrin_error_argument")
})

# min sum((w - t)^2) s.t. sum(w) == 1, w >= 0, and 2 Y <= 2 B over a 2 x 2
# Y pulled towards A. KKT by hand: w = (0.55, 0.45, 0), the budget's
# multiplier 0.1, w3's lower-bound multiplier 0.5; Y = pmin(A, B), the
# rows' multipliers pmax(A - B, 0).
duals_problem <- function(sense = "minimize") {
  m <- ketrin_model("duals")
  w <- variable(m, 3, name = "w")
  Y <- variable(m, c(2, 2), name = "Y")
  A <- matrix(c(1, 2, 3, 4), 2)
  B <- matrix(c(2, 1, 3.5, 3), 2)
  budget <- constraint(sum(w), lower = 1, upper = 1, name = "budget")
  f <- sum((w - c(0.6, 0.5, -0.2))^2) + sum((Y - A)^2)
  cons <- list(budget, long = w >= 0, lim = 2 * Y <= 2 * B)
  obj <- if (sense == "minimize") nlp(f, cons) else nlp(-f, cons, sense = "maximize")
  list(w = w, Y = Y, A = A, B = B, budget = budget, obj = obj,
       sol = nlp_solve(obj, print_level = 0L, tol = 1e-12))
}

test_that("multipliers come by constraint, shaped like it, with the names the user gave", {
  d <- duals_problem()
  sol <- d$sol
  expect_identical(sol$status, "Solve_Succeeded")
  expect_identical(names(sol$x), names(d$obj$par))
  expect_identical(names(sol$multipliers$lower), names(d$obj$par))
  expect_identical(names(sol$multipliers$upper), names(d$obj$par))
  rows <- c("budget", "lim[1,1]", "lim[2,1]", "lim[1,2]", "lim[2,2]")
  expect_identical(names(sol$constraints), rows)
  expect_identical(names(sol$multipliers$constraints), rows)
  expect_equal(dual(sol, "budget"), 0.1, tolerance = 1e-7)
  expect_equal(dual(sol, "long"), c(0, 0, -0.5), tolerance = 1e-7)
  expect_equal(dual(sol, "lim"), pmax(d$A - d$B, 0), tolerance = 1e-7)
  expect_equal(dual(sol, d$budget), dual(sol, "budget"))
  expect_equal(dual(sol, d$w), c(`w[1]` = 0, `w[2]` = 0, `w[3]` = -0.5), tolerance = 1e-7)
  expect_equal(dual(sol, d$Y), matrix(0, 2, 2), tolerance = 1e-7)
  all <- dual(sol)
  expect_identical(names(all), c("budget", "lim", "long"))
  expect_equal(all$long, dual(sol, "long"))
  expect_equal(value(d$Y, sol), pmin(d$A, d$B), tolerance = 1e-7)
  # the same problem as a maximisation of -f: the multipliers of its
  # minimisation form are the same
  up <- duals_problem("maximize")$sol
  expect_equal(dual(up), all, tolerance = 1e-6)
  expect_error(dual(sol, "budgte"), "no constraint named 'budgte' in this solution; named constraints: 'budget', 'lim', 'long'",
               class = "ketrin_error_argument")
  expect_error(dual(sol, d$w^2), "not a variable", class = "ketrin_error_argument")
  expect_error(dual(sol, sum(d$w) >= 0), "not a constraint of the problem", class = "ketrin_error_argument")
})

test_that("summary() of a solution tabulates variables and constraints; print names the point", {
  d <- duals_problem()
  s <- summary(d$sol)
  expect_s3_class(s, "summary.ketrin_solution")
  expect_identical(s$variables$name, c("w", "Y"))
  expect_identical(s$variables$at_lower, c(1L, 0L))
  expect_identical(s$constraints$name, c("budget", "lim", "long"))
  expect_identical(s$constraints$type, c("eq", "ineq", "bound"))
  expect_identical(s$constraints$active, c(1L, 2L, 1L))
  expect_equal(s$constraints$max_abs_dual, c(0.1, 1, 0.5), tolerance = 1e-6)
  expect_output(print(s), "variables \\(entries at a bound within 1e-06\\)")
  expect_output(print(d$sol), "w\\[1\\] = 0\\.55")
  expect_output(print(d$sol), "5 rows; budget, lim, long")
  # the help pages of the solution's methods
  for (topic in c("print.ketrin_solution", "summary.ketrin_solution", "plot.ketrin_solution", "dual")) {
    expect_length(utils::help(topic, package = "ketrin"), 1L)
  }
})

test_that("a warm start takes a previous solution as `start`: its point and multipliers", {
  m <- ketrin_model("hs071")
  y <- variable(m, 4, name = "y", lower = 1, upper = 5, start = c(1, 5, 5, 1))
  a <- parameter(m, value = 0)
  rows <- list(prod = exp(sum(log(y))) >= 25, sphere = sum(y^2) == 40)
  p <- nlp(exp(log(y[1]) + log(y[4]) + log(sum(y[1:3]))) + y[3] + a * sum(y), rows)
  first <- nlp_solve(p, print_level = 0L)
  value(a) <- 0.01
  cold <- nlp_solve(p, print_level = 0L)
  warm <- nlp_solve(p, start = first, print_level = 0L)
  expect_identical(c(cold$status, warm$status), c("Solve_Succeeded", "Solve_Succeeded"))
  expect_equal(warm$x, cold$x, tolerance = 1e-6)
  expect_lt(warm$iterations, cold$iterations)
  # a point only, as a numeric start, and the old `warm` argument agree
  expect_equal(nlp_solve(p, start = first$x, warm = first, print_level = 0L)$x, warm$x, tolerance = 1e-8)

  other <- nlp(sum(y^2), list(sum(y) == 10))
  cases <- list(
    list(function() nlp_solve(other, start = first, print_level = 0L),
         "`start\\$multipliers\\$constraints` has length 2, expected 1 \\(one per constraint row\\); to start from its point only, pass `start = start\\$x`"),
    list(function() nlp_solve(p, start = first, warm = first), "not as both `start` and `warm`"),
    list(function() nlp_solve(p, start = c(1, 2)), "`start` has length 2, expected 4 \\(variables y\\[1:4\\] of this problem\\)"),
    list(function() nlp_solve(p, start = c(1, NaN, 1, 1)), "`start` must be finite: entry 2 \\(y\\[2\\]\\) is NaN"),
    list(function() nlp_solve(p, start = list(x = first$x, multipliers = list(lower = 1:3))),
         "`start\\$multipliers\\$lower` has length 3, expected 4 \\(one per variable\\)"),
    list(function() nlp_solve(p, warm = list(x = first$x, multipliers = list(upper = "a"))),
         "`warm\\$multipliers\\$upper` must be numeric"))
  for (case in cases) expect_error(case[[1]](), case[[2]], class = "ketrin_error")
  # a solution over other variables
  z <- variable(m, 2, name = "z")
  expect_error(nlp_solve(nlp(sum(z^2)), start = first),
               "`start` is a solution of another problem: its variables are y\\[1:4\\], this problem's are z\\[1:2\\]",
               class = "ketrin_error_argument")
})

test_that("every status comes with a sentence saying what happened", {
  m <- ketrin_model()
  x <- variable(m, 2, start = c(1, 1))
  cases <- list(
    list(nlp(sum(x^2), list(sum(x) == 1)), list(), "Solve_Succeeded", "optimal solution found"),
    list(nlp(sum(x)), list(), "Diverging_Iterates", "objective seems unbounded below"),
    list(nlp(-sum(x), sense = "maximize"), list(), "Diverging_Iterates", "objective seems unbounded above"),
    list(nlp(sum(x^2), list(sum(x^2) <= -1)), list(), "Infeasible_Problem_Detected", "seems infeasible"),
    list(nlp(sum((x - 5)^4)), list(max_iter = 1L), "Maximum_Iterations_Exceeded", "`max_iter` was reached"),
    list(nlp(sum(sqrt(x - 2))), list(), "Invalid_Number_Detected", "NaN or Inf"),
    list(nlp(sum((x - 5)^4)), list(callback = function(r) FALSE), "User_Requested_Stop", "stopped by `callback`"))
  for (case in cases) {
    sol <- do.call(nlp_solve, c(list(case[[1]], print_level = 0L), case[[2]]))
    expect_identical(sol$status, case[[3]])
    expect_match(sol$message, case[[4]], fixed = TRUE)
  }
  # and every status Ipopt has, not only those reached here
  statuses <- c("Solve_Succeeded", "Solved_To_Acceptable_Level", "Infeasible_Problem_Detected",
                "Search_Direction_Becomes_Too_Small", "Diverging_Iterates", "User_Requested_Stop",
                "Feasible_Point_Found", "Maximum_Iterations_Exceeded", "Restoration_Failed",
                "Error_In_Step_Computation", "Maximum_CpuTime_Exceeded", "Not_Enough_Degrees_Of_Freedom",
                "Invalid_Problem_Definition", "Invalid_Option", "Invalid_Number_Detected",
                "Unrecoverable_Exception", "NonIpopt_Exception_Thrown", "Insufficient_Memory", "Internal_Error")
  said <- vapply(statuses, ketrin:::.status_message, "", sense = "minimize")
  expect_false(any(grepl("returned the status", said)))
  expect_identical(anyDuplicated(said), 0L)
})

test_that("a callback that leaves by a restart says so, never an old unrelated error", {
  m <- ketrin_model()
  x <- variable(m, 2, start = c(3, 3))
  obj <- nlp(sum((x - 1)^4))
  try(stop("an old unrelated error"), silent = TRUE)
  err <- expect_error(nlp_solve(obj, print_level = 0L, callback = function(r) {
    if (r[["iter"]] == 2) invokeRestart("abort")
    TRUE
  }), class = "ketrin_error_callback")
  expect_match(conditionMessage(err), "`callback` left by a restart (such as invokeRestart(\"abort\")) at iteration 2; the solve was stopped",
               fixed = TRUE)
  # through the raw entry point: the same report in the result, and an error
  # in the function gives that error's own message
  e <- ketrin:::nlp_engine(obj)
  raw <- kt_ipopt_solve(e$problem, c(3, 3), c(-Inf, -Inf), c(Inf, Inf), numeric(), numeric(),
                        list(print_level = 0L), NULL, function(r) invokeRestart("abort"))
  expect_identical(raw$status, "User_Requested_Stop")
  expect_match(raw$message, "left by a restart", fixed = TRUE)
  try(stop("an old unrelated error"), silent = TRUE)
  expect_error(kt_ipopt_solve(e$problem, c(3, 3), c(-Inf, -Inf), c(Inf, Inf), numeric(), numeric(),
                              list(print_level = 0L), NULL, function(r) stop("the callback's own")),
               "kt_ipopt_solve: `callback` failed: the callback's own")
})

test_that("print(obj) and summary(obj) count what the Ipopt solves evaluated", {
  q <- quartic()
  expect_output(print(q$obj), "Hessian: not built yet")
  sols <- lapply(1:3, function(i) nlp_solve(q$obj, print_level = 0L))
  ev <- Reduce(`+`, lapply(sols, function(s) s$evaluations))
  sm <- summary(q$obj)
  expect_identical(sm$solves[["solves"]], 3)
  expect_identical(sm$solves[["iterations"]], sum(vapply(sols, function(s) s$iterations, 1)))
  expect_identical(sm$solves[names(ev)], ev)
  expect_output(print(q$obj), sprintf("Ipopt solves: 3 \\(%d iterations", sum(vapply(sols, function(s) s$iterations, 1))))
  expect_output(print(q$obj), "Hessian: 3 nonzeros")
  expect_output(print(q$obj), sprintf("hessian=%d", ev[["hessian"]]))
  expect_output(print(sm), "Ipopt solves: 3")
})
