# Checked optimality: sol$kkt after every solve, its warnings, and nlp_kkt()
# for points from solvers that return no multipliers.

# Hock-Schittkowski 55: min x1 + 2 x2 + 4 x5 + exp(x1 x4) subject to six
# linear equality rows of which one is redundant (rows 2 + 3 = rows 4 + 5 + 6),
# x >= 0, x1 <= 1, x4 <= 1. Published optimum f* = 19/3 at
# (0, 4/3, 5/3, 1, 2/3, 1/3); standard start (1, 2, 0, 0, 0, 2).
hs55 <- function(rows = 1:6) {
  m <- ketrin_model("hs55")
  x <- variable(m, 6, name = "x", lower = 0, upper = c(1, Inf, Inf, 1, Inf, Inf), start = c(1, 2, 0, 0, 0, 2))
  A <- rbind(c(1, 2, 0, 0, 5, 0), c(1, 1, 1, 0, 0, 0), c(0, 0, 0, 1, 1, 1),
             c(1, 0, 0, 1, 0, 0), c(0, 1, 0, 0, 1, 0), c(0, 0, 1, 0, 0, 1))
  b <- c(6, 3, 2, 1, 2, 2)
  nlp(x[1] + 2 * x[2] + 4 * x[5] + exp(x[1] * x[4]), list(rows = A[rows, ] %*% x == b[rows]))
}
hs55_opt <- c(0, 4 / 3, 5 / 3, 1, 2 / 3, 1 / 3)

# The classes of the warnings an expression raises, and its value.
warning_classes <- function(expr) {
  classes <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    classes[[length(classes) + 1L]] <<- class(w)[1L]
    invokeRestart("muffleWarning")
  })
  list(value = value, classes = unlist(classes))
}

test_that("HS55: Ipopt's claimed success on the square system is no KKT point, and ketrin says so", {
  skip_if_not(ipopt_available())
  r <- warning_classes(nlp_solve(hs55(), print_level = 0L))
  sol <- r$value
  expect_identical(sol$status, "Solve_Succeeded")
  expect_setequal(r$classes, c("ketrin_warning_degrees_of_freedom", "ketrin_warning_kkt"))
  k <- sol$kkt
  expect_s3_class(k, "ketrin_kkt")
  expect_false(k$ok)
  expect_identical(k$multipliers, "solver")
  expect_lt(k$primal, 1e-8) # feasible: the equality rows alone fix the point
  expect_gt(k$dual, 0.1)
  expect_gt(k$unscaled[["dual"]], 0.1)
  expect_match(k$worst[["dual"]], "^x\\[[1-6]\\]$")
  expect_identical(c(k$equality_rows, k$free_variables), c(6L, 6L))
  # the dual residual is what plain R computes from the solution
  o <- attr(sol, "nlp")
  d <- o$gr(sol$x) + drop(crossprod(o$jacobian(sol$x, "matrix"), sol$multipliers$constraints)) -
    sol$multipliers$lower + sol$multipliers$upper
  expect_equal(k$unscaled[["dual"]], max(abs(d)), tolerance = 1e-12)
  expect_warning(expect_warning(nlp_solve(hs55(), print_level = 0L),
                                "not a KKT point: dual infeasibility .* \\(worst at x\\[", class = "ketrin_warning_kkt"),
                 "6 equality rows for 6 free variables", class = "ketrin_warning_degrees_of_freedom")
})

test_that("HS55 without its redundant row: a KKT point, the published optimum, no warning", {
  skip_if_not(ipopt_available())
  o <- hs55(1:5)
  expect_no_warning(sol <- nlp_solve(o, start = hs55_opt + 0.05, print_level = 0L))
  expect_equal(sol$objective, 19 / 3, tolerance = 1e-8)
  expect_true(sol$kkt$ok)
  expect_lt(sol$kkt$error, 1e-7)
  # from the standard start, another KKT point (a vertex local minimum, 20/3)
  expect_no_warning(s2 <- nlp_solve(o, start = c(1, 2, 0, 0, 0, 2), print_level = 0L))
  expect_equal(s2$objective, 20 / 3, tolerance = 1e-8)
  expect_true(s2$kkt$ok)
})

test_that("estimated multipliers: HS55's optimum passes, feasible non-optimal points do not", {
  o <- hs55()
  # x1 on its lower bound, x4 on its upper, six rows of rank five
  k <- nlp_kkt(o, hs55_opt)
  expect_identical(k$multipliers, "least squares")
  expect_true(k$ok)
  expect_lt(k$error, 1e-12)
  # the other vertex of the feasible line: feasible, not optimal
  bad <- nlp_kkt(o, c(1, 5 / 3, 1 / 3, 0, 1 / 3, 5 / 3))
  expect_lt(bad$primal, 1e-12)
  expect_false(bad$ok)
  expect_gt(bad$dual, 0.1)
})

test_that("estimated multipliers agree with Ipopt's on HS071 (active row and bound)", {
  skip_if_not(ipopt_available())
  m <- ketrin_model("hs071")
  x <- variable(m, 4, name = "x", lower = 1, upper = 5, start = c(1, 5, 5, 1))
  o <- nlp(x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3],
           list(prod = x[1] * x[2] * x[3] * x[4] >= 25, ball = sum(x^2) == 40))
  expect_no_warning(sol <- nlp_solve(o, print_level = 0L, tol = 1e-10))
  expect_true(sol$kkt$ok)
  expect_equal(sol$objective, 17.0140173, tolerance = 1e-8)
  # Ipopt's sign convention: the active lower row has a negative multiplier
  expect_lt(sol$multipliers$constraints[1], 0)
  est <- ketrin:::.ls_multipliers(o, sol$x, o$gr(sol$x), o$jacobian(sol$x, "dgCMatrix"), 1e-6)
  expect_equal(est$constraints, sol$multipliers$constraints, tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(est$lower, sol$multipliers$lower, tolerance = 1e-6, ignore_attr = TRUE)
  k <- nlp_kkt(o, sol$x)
  expect_identical(k$multipliers, "least squares")
  expect_true(k$ok)
})

test_that("the solver paths without multipliers (nlminb, optim, nloptr) are checked with estimates", {
  m <- ketrin_model("paths")
  y <- variable(m, 3, name = "y", start = 1)
  box <- variable(m, 2, name = "b", lower = c(0, -Inf), upper = c(Inf, 0.5), start = c(1, 0))
  bounded <- nlp(sum((box - c(-1, 2))^2) + sum(exp(box)))
  fit <- do.call(nlminb, as_nlminb(bounded, control = list(rel.tol = 1e-14)))
  fit2 <- do.call(optim, as_optim(bounded, control = list(factr = 1, pgtol = 0)))
  unconstrained <- nlp(sum(exp(y)) + 2 * y[1]^2 - sum(y))
  fit3 <- do.call(nlminb, as_nlminb(unconstrained, control = list(rel.tol = 1e-14)))
  cases <- list(list(bounded, fit$par), list(bounded, fit2$par), list(unconstrained, fit3$par))
  if (requireNamespace("nloptr", quietly = TRUE)) {
    g <- nlp(sum(exp(y)) + 2 * y[1]^2, list(log(y + 1) >= 0.5, total = sum(y) == 3))
    s <- do.call(nloptr::nloptr, as_nloptr(g, opts = list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-12,
                                                          maxeval = 1000)))
    cases[[4]] <- list(g, s$solution)
  }
  for (cs in cases) {
    k <- nlp_kkt(cs[[1]], cs[[2]])
    expect_identical(k$multipliers, "least squares")
    expect_true(k$ok, info = paste(format(k$error), k$worst[["dual"]]))
    # a step away from the solution is no KKT point
    expect_false(nlp_kkt(cs[[1]], cs[[2]] + c(0.01, rep(0, length(cs[[2]]) - 1L)))$ok)
  }
})

test_that("the residuals are scaled as Ipopt scales them (s_d, s_c with s_max = 100)", {
  # min -1000 x subject to x <= 1: lambda = 1000 on the row, which is also
  # the slack's bound multiplier
  m <- ketrin_model()
  x <- variable(m, 1, name = "x", start = 0)
  o <- nlp(-1000 * x, list(cap = 2 * x <= 2))
  lam <- 500.25 # 0.25 short of the optimal 500: dual residual 0.5
  k <- nlp_kkt(o, 1, multipliers = list(constraints = lam, lower = 0, upper = 0))
  s_d <- max(100, (lam + lam) / 2) / 100 # ||lambda||_1 + ||v||_1 over m + n_z = 2
  s_c <- max(100, lam / 1) / 100
  expect_equal(c(k$s_d, k$s_c), c(s_d, s_c))
  expect_equal(k$unscaled[["dual"]], 0.5)
  expect_equal(k$dual, 0.5 / s_d)
  # complementarity: the slack 2 - 2x times the row's multiplier
  k2 <- nlp_kkt(o, 0.9, multipliers = list(constraints = 500, lower = 0, upper = 0))
  expect_equal(k2$unscaled[["complementarity"]], 500 * 0.2)
  expect_equal(k2$complementarity, 100 / (500 / 100))
  # Ipopt's gradient-based scaling from the start: f scaled by 100 / 1000
  k3 <- nlp_kkt(o, 1, multipliers = list(constraints = lam, lower = 0, upper = 0), start = 0)
  expect_equal(k3$scaling, 0.1)
  expect_equal(k3$dual, 0.1 * 0.5 / max(1, (0.1 * lam / 1 * 2) / 2 / 100))
  # a multiplier of the wrong sign is dual infeasibility, named by its row:
  # x = 1 maximises 1000 x over 2 x <= 2, stationary with lambda = -500
  o2 <- nlp(1000 * x, list(cap = 2 * x <= 2))
  k4 <- nlp_kkt(o2, 1)
  expect_equal(k4$unscaled[["dual"]], 500)
  expect_identical(k4$worst[["dual"]], "cap")
  expect_false(k4$ok)
  expect_true(nlp_kkt(o, 1)$ok)
})

test_that("a square system warns about its degrees of freedom only; bad arguments are refused", {
  skip_if_not(ipopt_available())
  m <- ketrin_model()
  x <- variable(m, 2, name = "x", start = c(2, 0.5))
  o <- nlp((x[1] - 3)^2, list(circle = sum(x^2) == 2, diagonal = x[1] - x[2] == 0))
  r <- warning_classes(nlp_solve(o, print_level = 0L))
  expect_identical(r$classes, "ketrin_warning_degrees_of_freedom")
  expect_equal(r$value$x, c(1, 1), tolerance = 1e-8, ignore_attr = TRUE)
  expect_true(r$value$kkt$ok)
  expect_output(print(r$value$kkt), "a KKT point at tol 1e-06")
  expect_error(nlp_kkt(o, 1), class = "ketrin_error_length")
  expect_error(nlp_kkt(o, c(1, 1), tol = -1), "`tol` must be a positive number", class = "ketrin_error_argument")
  expect_error(nlp_kkt(o, c(1, 1), multipliers = 3), "`multipliers` must be NULL or a list",
               class = "ketrin_error_argument")
  expect_error(nlp_kkt(list(), 1), class = "ketrin_error_argument")
})

test_that("the worst entries are named as obj$par and the constraint rows name them", {
  m <- ketrin_model()
  X <- variable(m, c(2, 3), name = "X", start = 1)
  v <- variable(m, 4, name = "v", start = 1)
  o <- nlp(sum(X^2) + sum((v - 3)^2), list(cap = 2 * v <= 1, sum(X) == 1))
  names_x <- names(o$par)
  for (k in c(1, 4, 6, 7, 10)) expect_identical(ketrin:::.par_name_at(.subset2(o, "env"), k), names_x[k])
  expect_identical(vapply(1:5, function(i) ketrin:::.row_name_at(o, i), ""), ketrin:::.row_names_of(.subset2(o, "env")))
  expect_identical(ketrin:::.row_names_of(.subset2(o, "env"))[c(1, 4, 5)], c("cap[1]", "cap[4]", "sum(X)"))
  # the point v = 1 violates the cap most at its largest entry, X[2,3] carries the largest gradient
  k <- nlp_kkt(o, c(0, 0, 0, 0, 0, 1, 1, 1, 1, 2))
  expect_identical(k$worst[["primal"]], "cap[4]")
  expect_identical(k$worst[["dual"]], "X[2,3]")
})

test_that("solutions of the R optimisers get the same check, with estimated multipliers", {
  # a solution shaped as nlp_solve() returns it, from a solver without multipliers
  m <- ketrin_model()
  y <- variable(m, 3, name = "y", start = 1)
  o <- nlp(sum(exp(y)) + 2 * y[1]^2, list(floor = log(y + 1) >= 0.5, total = sum(y) == 3))
  as_solution <- function(x, solver = "nloptr") {
    structure(list(x = x, objective = o$fn(x), multipliers = NULL, status = "success", converged = TRUE,
                   solver = solver), class = "ketrin_solution")
  }
  good <- c(0.64872127, 1.17563937, 1.17563937) # y1 on its floor, log(y1 + 1) = 0.5
  fine <- warning_classes(ketrin:::.after_solve(o, as_solution(good)))
  expect_null(fine$classes)
  expect_identical(fine$value$kkt$multipliers, "least squares")
  expect_true(fine$value$kkt$ok)
  expect_equal(fine$value$kkt$tol, 1e-4 * o$fn(good))
  expect_identical(attr(fine$value, "nlp"), o)
  expect_warning(ketrin:::.after_solve(o, as_solution(c(1, 1, 1))), "the solver reports success, but the point",
                 class = "ketrin_warning_kkt")
  # the multipliers it does return are used as given
  s <- as_solution(good)
  s$multipliers <- list(constraints = c(0, 0, 0, 1), lower = double(3), upper = double(3))
  expect_warning(k <- ketrin:::.after_solve(o, s)$kkt, class = "ketrin_warning_kkt")
  expect_identical(k$multipliers, "solver")
})

test_that("Ipopt's relaxation of inequality rows is not reported as infeasibility", {
  skip_if_not(ipopt_available())
  # the active row sum(x) <= 1000 ends about 1e-8 * 1000 outside its bound
  m <- ketrin_model()
  x <- variable(m, 50, lower = 0, upper = 100, start = 1)
  o <- nlp(sum((x - 30)^2), list(sum(x) <= 1000))
  expect_no_warning(sol <- nlp_solve(o, print_level = 0L))
  expect_true(sol$kkt$ok)
  expect_equal(sum(sol$x), 1000, tolerance = 1e-7)
})
