# The NLP object: result formats, cache, bounds, parameters, restore, and the
# compile of long loop-built sums.

small_nlp <- function() {
  m <- ketrin_model("small")
  x <- variable(m, 3, name = "x", start = c(0.5, 1, 1.5))
  y <- variable(m, c(2, 2), name = "Y", start = c(1, 2, 3, 4) / 4)
  f <- sum(exp(x) * c(1, 2, 3)) + sum(y^2) + exp(x[2] - y[2, 1]) + 1 / (1 + x[1]^2) + sin(x[3] + y[1, 2])
  cons <- list(first = sum(x^2) + y[2, 2]^3 <= 4, second = log(y) >= -3, third = x[1] * 2 + y[1, 1] == 1)
  list(m = m, x = x, y = y, obj = nlp(f, cons))
}

test_that("Jacobian and Hessian formats agree with each other and with dense results", {
  s <- small_nlp()
  obj <- s$obj
  p <- obj$par + 0.1
  J <- obj$jacobian(p, "matrix")
  expect_equal(dim(J), c(6L, 7L))
  JR <- obj$jacobian(p)
  JC <- obj$jacobian(p, "dgCMatrix")
  expect_s4_class(JR, "dgRMatrix")
  expect_s4_class(JC, "dgCMatrix")
  expect_true(validObject(JR) && validObject(JC))
  expect_equal(as.matrix(JR), J)
  expect_equal(as.matrix(JC), J)
  pat <- obj$jacobian_pattern()
  D <- matrix(0, pat$nrow, pat$ncol)
  D[cbind(pat$i, pat$j)] <- obj$jacobian(p, "values")
  expect_equal(D, J)
  expect_identical(obj$jacobian_pattern(index1 = FALSE)$i, pat$i - 1L)

  lambda <- c(0.5, -1, 2, 0.25, 1, -0.5)
  H <- obj$lagrangian_hessian(p, 2, lambda, "matrix")
  expect_equal(H, t(H))
  HS <- obj$lagrangian_hessian(p, 2, lambda)
  HG <- obj$lagrangian_hessian(p, 2, lambda, "dgCMatrix")
  expect_s4_class(HS, "dsCMatrix")
  expect_s4_class(HG, "dgCMatrix")
  expect_true(validObject(HS) && validObject(HG))
  expect_equal(as.matrix(HS), H)
  expect_equal(as.matrix(HG), H)
  hp <- obj$hessian_pattern()
  expect_true(all(hp$i >= hp$j))
  L <- matrix(0, 7, 7)
  L[cbind(hp$i, hp$j)] <- obj$lagrangian_hessian(p, 2, lambda, "values")
  expect_equal(L + t(L) - diag(diag(L)), H)
  # dense objective Hessian = Lagrangian with no multipliers
  expect_equal(obj$he(p), obj$lagrangian_hessian(p, 1, numeric(6), "matrix"))
  skip_if_not_installed("numDeriv")
  expect_equal(obj$he(p), numDeriv::hessian(obj$fn, p), tolerance = 1e-6)
  expect_equal(J, numDeriv::jacobian(obj$con, p), tolerance = 1e-7)
})

test_that("constraint rows, bounds and constraint info follow the constraints as written", {
  s <- small_nlp()
  obj <- s$obj
  expect_equal(obj$constraint_lower, c(-Inf, rep(-3, 4), 1))
  expect_equal(obj$constraint_upper, c(4, rep(Inf, 4), 1))
  info <- obj$constraint_info
  expect_equal(info$name, c("first", "second", "third"))
  expect_equal(info$first_row, c(1L, 2L, 6L))
  expect_equal(info$last_row, c(1L, 5L, 6L))
  expect_equal(info$type, c("ineq", "ineq", "eq"))
  expect_equal(info$affine, c(FALSE, FALSE, TRUE))
  expect_equal(names(obj$par), c("x[1]", "x[2]", "x[3]", "Y[1,1]", "Y[2,1]", "Y[1,2]", "Y[2,2]"))
  u <- obj$unpack(obj$par)
  expect_equal(u$Y, matrix(c(1, 2, 3, 4) / 4, 2))
})

test_that("bound constraints on variables and slices become variable bounds", {
  m <- ketrin_model()
  x <- variable(m, 4, lower = -5, upper = 5, start = 1)
  obj <- nlp(sum(x^2), list(x[2:3] >= 0, x[4] <= 2, 1 >= x[1], x[2] <= 10, sum(x) >= 1))
  expect_equal(unname(obj$lower), c(-5, 0, 0, -5))
  expect_equal(unname(obj$upper), c(1, 5, 5, 2))
  expect_equal(length(obj$con(obj$par)), 1L)
  expect_identical(obj$method, "L-BFGS-B")
})

test_that("each point is evaluated once however fn, gr, he, con and jacobian interleave", {
  s <- small_nlp()
  obj <- s$obj
  env <- obj$env
  p <- obj$par
  before <- env$counts
  obj$fn(p); obj$gr(p); obj$con(p); obj$jacobian(p); obj$fn(p); obj$gr(p)
  obj$lagrangian_hessian(p, 1, rep(1, 6)); obj$lagrangian_hessian(p, 1, rep(1, 6))
  d <- env$counts - before
  expect_equal(d[["forward"]], 1L)
  expect_equal(d[["gradient"]], 1L)
  expect_equal(d[["jacobian"]], 1L)
  expect_equal(d[["hessian"]], 1L)
  q <- p + 1e-3
  f1 <- obj$fn(q)
  expect_equal(env$counts[["forward"]] - before[["forward"]], 2L)
  # a solver that overwrites its point vector in place must not read stale values
  v <- p + 0
  a <- obj$fn(v)
  v[1] <- v[1] + 0.5
  expect_false(isTRUE(all.equal(obj$fn(v), a)))
  obj$lagrangian_hessian(q, 1, rep(2, 6))
  expect_equal(obj$fn(q), f1)
})

test_that("maximisation serves the minimisation form", {
  m <- ketrin_model()
  x <- variable(m, 2, start = c(0.2, 0.4))
  f <- -sum((x - c(1, 2))^2) + x[1]
  mx <- nlp(f, sense = "maximize")
  mn <- nlp(-f)
  p <- c(0.3, -0.1)
  expect_equal(mx$fn(p), mn$fn(p))
  expect_equal(mx$gr(p), mn$gr(p))
  expect_equal(mx$he(p), mn$he(p))
  fit <- nlminb(mx$par, mx$fn, mx$gr, mx$he)
  expect_equal(unname(fit$par), c(1.5, 2), tolerance = 1e-8)
})

test_that("value(a) <- v re-solves with one parameter update and no recompile", {
  m <- ketrin_model()
  x <- variable(m, 2, start = 0)
  a <- parameter(m, value = 2, name = "a")
  c0 <- parameter(m, value = c(1, -1), name = "c0")
  # derived parameters (1 / a, exp(c0)) and parameters below cbind/hstack
  f <- sum((x - c0)^2) / a + sum(cbind(a * x, exp(c0) * x))
  obj <- nlp(f)
  solve <- function() unname(nlminb(obj$par, obj$fn, obj$gr, obj$he)$par)
  fresh <- function(av, cv) {
    m2 <- ketrin_model()
    x2 <- variable(m2, 2, start = 0)
    g <- nlp(sum((x2 - cv)^2) / av + sum(cbind(av * x2, exp(cv) * x2)))
    unname(nlminb(g$par, g$fn, g$gr, g$he)$par)
  }
  expect_equal(solve(), fresh(2, c(1, -1)), tolerance = 1e-8)
  compiles <- obj$env$compiles
  value(a) <- 0.5
  value(c0) <- c(0, 3)
  expect_equal(solve(), fresh(0.5, c(0, 3)), tolerance = 1e-8)
  expect_equal(obj$env$compiles, compiles)
  expect_equal(obj$env$counts[["param_updates"]], 1L)
  # the closed form of this quadratic: x = c0 - a * (a + exp(c0)) / 2
  expect_equal(solve(), c(0, 3) - 0.5 * (0.5 + exp(c(0, 3))) / 2, tolerance = 1e-8)
})

test_that("a parameter in a constraint bound moves the bound when it changes", {
  skip_if_not_installed("nloptr")
  m <- ketrin_model()
  x <- variable(m, 2, start = 3)
  a <- parameter(m, value = 2)
  obj <- nlp(sum(x^2), list(sum(x) >= a, a / 4 <= x[1]))
  opts <- list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-12, maxeval = 500)
  s1 <- do.call(nloptr::nloptr, as_nloptr(obj, opts = opts))
  expect_equal(s1$solution, c(1, 1), tolerance = 1e-6)
  value(a) <- 4
  s2 <- do.call(nloptr::nloptr, as_nloptr(obj, opts = opts))
  expect_equal(s2$solution, c(2, 2), tolerance = 1e-6)
  expect_equal(obj$constraint_lower, c(0, -Inf))
})

test_that("an NLP restored from saveRDS recompiles itself and keeps its parameters", {
  m <- ketrin_model()
  x <- variable(m, 3, start = 1)
  a <- parameter(m, value = 2)
  obj <- nlp(sum(a * (x - 1:3)^2) + sum(exp(x)), list(sum(x) <= 5))
  value(a) <- 3
  p <- c(0.1, 0.2, 0.3)
  want <- list(obj$fn(p), obj$gr(p), obj$jacobian(p), obj$lagrangian_hessian(p, 1, 2))
  f <- tempfile(fileext = ".rds")
  saveRDS(obj, f)
  back <- readRDS(f)
  got <- list(back$fn(p), back$gr(p), back$jacobian(p), back$lagrangian_hessian(p, 1, 2))
  expect_equal(got, want)
  expect_equal(back$env$compiles, 2L)
})

test_that("a long loop-built sum is flattened and equals the vectorised sum", {
  m <- ketrin_model()
  n <- 2000
  x <- variable(m, n, start = seq(0.1, 2, length.out = n))
  s <- 0
  for (i in seq_len(n)) s <- s + (x[i] - i / n)^2 - 0.5 * x[i]
  v <- sum((x - seq_len(n) / n)^2 - 0.5 * x)
  a <- nlp(s)
  b <- nlp(v)
  p <- seq(-1, 1, length.out = n)
  expect_equal(a$fn(p), b$fn(p), tolerance = 1e-12)
  expect_equal(a$gr(p), b$gr(p), tolerance = 1e-12)
  expect_equal(a$he(p)[1:5, 1:5], b$he(p)[1:5, 1:5])
  # a chain of scaled terms (scalar multiples inside the chain)
  t <- x[1]
  for (i in 2:n) t <- t + x[i] * i
  expect_equal(nlp(t)$gr(p), seq_len(n) + 0)
})

test_that("solver drivers get the engine problem and write solutions back", {
  m <- ketrin_model()
  x <- variable(m, 2, lower = c(0, -1), upper = 3, start = c(5, 0))
  a <- parameter(m, value = 1)
  obj <- nlp(-sum(log(x + 2)) * a, list(sum(x) <= 2), sense = "maximize")
  value(a) <- 2
  e <- ketrin:::nlp_engine(obj)
  expect_equal(e$start, c(3, 0))
  expect_equal(e$lower, c(0, -1))
  expect_equal(e$constraint_upper, 2)
  expect_identical(e$sense, "maximize")
  expect_equal(kt_objective_forward(e$problem, c(1, 1)), 2 * 2 * log(3))
  ketrin:::nlp_store_solution(obj, c(1.5, 0.5))
  expect_equal(value(x), c(1.5, 0.5))
  expect_equal(unname(obj$par), c(1.5, 0.5))
  expect_equal(obj$fn(c(1, 1)), 2 * 2 * log(3))
})

test_that("printing, summaries and patterns describe the problem", {
  s <- small_nlp()
  expect_output(print(s$obj), "7 variables in 2 block\\(s\\), 6 constraint rows")
  expect_output(print(s$m), "variable +x +3")
  expect_output(show(s$x), "<variable x: vector of 3")
  expect_output(show(sum(s$x^2) <= 1), "<constraint: sum\\(x\\^2\\) <= 1, 1 row")
  expect_output(show(exp(s$x[2:3])), "exp\\(x\\[2:3\\]\\)")
  sm <- summary(s$obj)
  expect_equal(sm$variables$name, c("x", "Y"))
  expect_output(print(sm), "constraints:")
  expect_output(str(s$obj), "7 variables")
  skip_if_not_installed("lattice")
  expect_s3_class(image(s$obj), "trellis")
  expect_s3_class(image(s$obj, "jacobian"), "trellis")
})
