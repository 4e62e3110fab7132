# Helpers of the modelling-layer tests.

# A small model shared by the table-driven tests: a vector x, a matrix X, a
# scalar parameter a and a vector parameter b, with their plain R values.
model_fixture <- function() {
  m <- ketrin_model("fixture")
  xv <- c(0.3, 0.7, 1.2)
  Xv <- matrix(c(0.5, -0.4, 0.9, 1.1, -0.8, 0.2), 2, 3)
  av <- 1.5
  bv <- c(0.5, -1, 2)
  list(m = m, x = variable(m, 3, name = "x", start = xv), X = variable(m, c(2, 3), name = "X", start = Xv),
       a = parameter(m, value = av, name = "a"), b = parameter(m, value = bv, name = "b"),
       xv = xv, Xv = Xv, av = av, bv = bv)
}

# Applies the formula f to the fixture's expressions and to plain R values at
# the point p of the NLP `obj` (variables the NLP leaves out keep their start).
formula_at <- function(fx, f, obj, p) {
  vals <- list(x = fx$xv, X = fx$Xv)
  u <- obj$unpack(p)
  vals[names(u)] <- u
  f(vals$x, vals$X, fx$av, fx$bv)
}

# Checks an expression's value against plain R evaluation of the same formula,
# then its derivatives against numDeriv on that plain R formula: gradient of
# sum(f), Jacobian of f (as constraint rows), Hessian of the Lagrangian.
expect_formula_matches <- function(f, label, derivatives = TRUE) {
  fx <- model_fixture()
  e <- f(fx$x, fx$X, fx$a, fx$b)
  ref <- f(fx$xv, fx$Xv, fx$av, fx$bv)
  got <- value(e)
  expect_equal(got, ref, tolerance = 1e-12, label = paste(label, "value"))
  if (!derivatives) return(invisible())
  rows <- constraint(e, -Inf, Inf)
  obj <- nlp(sum(e), list(rows))
  p <- obj$par + seq_along(obj$par) * 0.01
  plain <- function(q) as.vector(formula_at(fx, f, obj, q))
  expect_equal(obj$fn(p), sum(plain(p)), tolerance = 1e-10, label = paste(label, "objective"))
  expect_equal(obj$gr(p), numDeriv::grad(function(q) sum(plain(q)), p), tolerance = 1e-6,
               label = paste(label, "gradient"))
  mrows <- length(obj$con(p))
  if (mrows > 0L) {
    expect_equal(obj$con(p), plain(p), tolerance = 1e-10, label = paste(label, "constraints"))
    expect_equal(obj$jacobian(p, "matrix"), numDeriv::jacobian(plain, p), tolerance = 1e-6,
                 label = paste(label, "Jacobian"))
  }
  lambda <- seq(-1, 1, length.out = mrows)
  lag <- function(q) {
    v <- plain(q)
    0.7 * sum(v) + if (mrows > 0L) sum(lambda * v) else 0
  }
  H <- obj$lagrangian_hessian(p, 0.7, lambda, "matrix")
  expect_equal(H, numDeriv::hessian(lag, p), tolerance = 1e-5, label = paste(label, "Lagrangian Hessian"))
  invisible(obj)
}

