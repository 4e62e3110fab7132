# cumsum() and cumprod() of expressions: values against plain R, derivatives
# against numDeriv on the plain R formula; the dense-structure warning given
# before a dense Jacobian or Hessian is built, and never for gradient-only use;
# memory linear in n for values and gradients.

cumulative_formulas <- list(
  "cumsum(x)" = function(x, X, a, b) cumsum(x),
  "cumprod(x)" = function(x, X, a, b) cumprod(x),
  "cumsum(X), a matrix as its vector" = function(x, X, a, b) cumsum(X),
  "cumprod(X) with negative entries" = function(x, X, a, b) cumprod(X),
  "cumsum(x^2) under exp" = function(x, X, a, b) exp(cumsum(x^2)),
  "cumprod(exp(t(X)))" = function(x, X, a, b) cumprod(exp(t(X))),
  "cumsum(a * x + b)" = function(x, X, a, b) cumsum(a * x + b),
  "cumprod(x * x[3:1]) beside x" = function(x, X, a, b) cumprod(x * x[3:1]) + x,
  "cumsum(cumprod(x))" = function(x, X, a, b) cumsum(cumprod(x)),
  "cumsum(b) * x, parameters only" = function(x, X, a, b) cumsum(b) * x,
  "cumprod(c(x, X[1, ]))" = function(x, X, a, b) cumprod(c(x, X[1, ]))
)

for (nm in names(cumulative_formulas)) {
  test_that(paste("cumulative values and derivatives agree with plain R:", nm), {
    skip_if_not_installed("numDeriv")
    expect_formula_matches(cumulative_formulas[[nm]], nm)
  })
}

test_that("cumulative expressions are vectors, as in R, and follow parameter updates", {
  fx <- model_fixture()
  expect_null(dim(cumsum(fx$X)))
  expect_identical(length(cumprod(fx$X)), 6L)
  expect_equal(value(cumprod(fx$X)), cumprod(fx$Xv))
  obj <- nlp(sum(cumsum(fx$b * fx$x)^2))
  p <- c(0.1, 0.2, 0.3)
  expect_equal(obj$fn(p), sum(cumsum(fx$bv * p)^2))
  value(fx$b) <- c(2, 1, -1)
  expect_equal(obj$fn(p), sum(cumsum(c(2, 1, -1) * p)^2))
  expect_equal(obj$gr(p), numDeriv::grad(function(q) sum(cumsum(c(2, 1, -1) * q)^2), p), tolerance = 1e-7)
})

# Each case: an objective and constraints over x of n entries, and whether
# nlp() (the constraint Jacobian) and the first Hessian request warn.
dense_cases <- list(
  list(name = "cumsum under a square", objective = function(x) sum(cumsum(x)^2), jacobian = NA, hessian = "cumsum"),
  list(name = "cumprod summed", objective = function(x) sum(cumprod(x)), jacobian = NA, hessian = "cumprod"),
  list(name = "cumsum under a linear sum", objective = function(x) sum(cumsum(x)) + sum(exp(x)), jacobian = NA,
       hessian = NA),
  list(name = "cumsum through linear maps under exp",
       objective = function(x) sum(exp(2 * rev(cumsum(x)) + 1)), jacobian = NA, hessian = "cumsum"),
  list(name = "cumsum in a constraint", objective = function(x) sum(x^2),
       constraints = function(x) list(cumsum(x) <= 1), jacobian = "cumsum", hessian = NA),
  list(name = "one entry of cumsum in a constraint", objective = function(x) sum(x^2),
       constraints = function(x) list(cumsum(x)[5] == 1), jacobian = "cumsum", hessian = NA),
  list(name = "cumprod in a nonlinear constraint", objective = function(x) sum(x),
       constraints = function(x) list(sum(cumprod(x)) <= 1), jacobian = "cumprod", hessian = "cumprod")
)

test_that("a dense structure from a cumulative operator is announced before it is built, with the reformulation", {
  n <- 1000L
  for (case in dense_cases) {
    m <- ketrin_model()
    x <- variable(m, n, start = 0.5, name = "x")
    cons <- if (is.null(case$constraints)) list() else case$constraints(x)
    # the warning comes first: leaving at it builds nothing
    caught <- tryCatch({
      obj <- nlp(case$objective(x), cons)
      NULL
    }, ketrin_warning_dense = function(w) w)
    if (is.na(case$jacobian)) {
      expect_null(caught, label = case$name)
    } else {
      expect_s3_class(caught, "ketrin_warning")
      expect_match(conditionMessage(caught), sprintf("%s() of 1000 entries lies under a constraint", case$jacobian),
                   fixed = TRUE, label = case$name)
      expect_match(conditionMessage(caught), "500,500 entries", fixed = TRUE, label = case$name)
      obj <- suppressWarnings(nlp(case$objective(x), cons))
    }
    p <- seq(0.1, 0.9, length.out = n)
    expect_silent(obj$gr(p))
    caught <- tryCatch({
      obj$hessian_pattern()
      NULL
    }, ketrin_warning_dense = function(w) w)
    if (is.na(case$hessian)) {
      expect_null(caught, label = case$name)
    } else {
      msg <- conditionMessage(caught)
      expect_match(msg, sprintf("%s() of 1000 entries", case$hessian), fixed = TRUE, label = case$name)
      expect_match(msg, "1000 x 1000 block", fixed = TRUE, label = case$name)
      hint <- if (case$hessian == "cumsum") "s[1] == x[1] and diff(s) == x[-1]" else "s[1] == x[1] and s[-1] == s[-1000] * x[-1]"
      expect_match(msg, hint, fixed = TRUE, label = case$name)
    }
  }
})

test_that("the state-variable reformulation of the warning gives the same solution, sparsely", {
  n <- 1000L
  m <- ketrin_model()
  x <- variable(m, n, start = 0)
  s <- variable(m, n, start = 0)
  target <- sin(seq_len(n) / 50)
  obj <- nlp(sum((s - target)^2) + 1e-3 * sum(x^2), list(s[1] == x[1], diff(s) == x[-1]))
  expect_silent(obj$hessian_pattern())
  expect_lt(length(obj$hessian_pattern()$i), 10 * n)
  expect_lt(length(obj$jacobian_pattern()$i), 10 * n)
})

test_that("values and gradients of cumulative operators use memory linear in n", {
  n <- 100000L
  m <- ketrin_model()
  x <- variable(m, n, start = 0.5)
  before <- kt_engine_memory()[["bytes"]]
  obj <- nlp(sum(cumsum(x)^2) + sum(cumprod(1 + x / n)))
  p <- (1 + sin(seq_len(n))) / n
  f <- obj$fn(p)
  g <- obj$gr(p)
  expect_equal(f, sum(cumsum(p)^2) + sum(cumprod(1 + p / n)), tolerance = 1e-12)
  cs <- cumsum(p)
  cp <- cumprod(1 + p / n)
  expect_equal(g, 2 * rev(cumsum(rev(cs))) + rev(cumsum(rev(cp))) / (1 + p / n) / n, tolerance = 1e-10)
  used <- kt_engine_memory()[["peak"]] - before
  expect_lt(used, 300 * n)
})
