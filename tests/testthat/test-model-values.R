# Every formula is written once and evaluated twice: on the model's
# expressions and on plain R numbers. Values must agree exactly, and the
# engine's derivatives must agree with numDeriv on the plain R formula.

formulas <- list(
  # arithmetic with numbers, constant vectors and parameters
  "x + 1" = function(x, X, a, b) x + 1,
  "2 * x - b" = function(x, X, a, b) 2 * x - b,
  "x / a" = function(x, X, a, b) x / a,
  "a / (x + 2)" = function(x, X, a, b) a / (x + 2),
  "b * x^3" = function(x, X, a, b) b * x^3,
  "2^x" = function(x, X, a, b) 2^x,
  "x^a" = function(x, X, a, b) x^a,
  "exp(a) * x + a * b" = function(x, X, a, b) exp(a) * x + a * b,
  "(a + 1) * x^2 - x[1]" = function(x, X, a, b) (a + 1) * x^2 - x[1],
  "-x + c(1, 2, 3)" = function(x, X, a, b) -x + c(1, 2, 3),
  "x[1] * c(1, 2)" = function(x, X, a, b) x[1] * c(1, 2),
  "x - x" = function(x, X, a, b) x - x + x[2],
  # Math functions the engine has, and composites
  "exp log sqrt" = function(x, X, a, b) exp(x) + log(x) + sqrt(x),
  "sin cos tan" = function(x, X, a, b) sin(x) * 2 + cos(x) + tan(x / 2),
  "sinh cosh tanh" = function(x, X, a, b) sinh(x) + cosh(x) + tanh(x),
  "asinh atanh" = function(x, X, a, b) asinh(x) + atanh(x / 2),
  "log1p expm1" = function(x, X, a, b) log1p(x) + expm1(x),
  "log2 log10 log base" = function(x, X, a, b) log2(x) + log10(x) + log(x, 3),
  "cospi sinpi" = function(x, X, a, b) cospi(x) + sinpi(x),
  "softplus normal_cdf" = function(x, X, a, b) softplus(x) + normal_cdf(x),
  "xexp entr" = function(x, X, a, b) xexp(x) + entr(x),
  "log of a non-variable" = function(x, X, a, b) log(x + 1) + entr(x * 2) + tan(x - 1),
  # indexing with R semantics
  "x[2]" = function(x, X, a, b) exp(x[2]),
  "x[-1]" = function(x, X, a, b) x[-1]^2,
  "x[logical]" = function(x, X, a, b) x[c(TRUE, FALSE, TRUE)]^2,
  "x[c(3, 1, 1)]" = function(x, X, a, b) x[c(3, 1, 1)]^2,
  "X[2, ]" = function(x, X, a, b) X[2, ]^2,
  "X[, 2:3]" = function(x, X, a, b) exp(X[, 2:3]),
  "X[1, 2]" = function(x, X, a, b) X[1, 2]^3,
  "X[, 3, drop = FALSE]" = function(x, X, a, b) X[, 3, drop = FALSE]^2,
  "X[-1, c(1, 3)]" = function(x, X, a, b) X[-1, c(1, 3)]^2,
  "X[matrix subscript]" = function(x, X, a, b) X[cbind(c(1, 2), c(3, 1))]^2,
  "X[X-linear 4:5][2]" = function(x, X, a, b) X[4:6][2:3]^2,
  "rev diff rep" = function(x, X, a, b) c(rev(x)^2, diff(x^2), rep(x, 2)),
  # sums and means
  "sum(x^2)" = function(x, X, a, b) sum(x^2),
  "mean(x)" = function(x, X, a, b) mean(exp(x)),
  "colSums" = function(x, X, a, b) colSums(X^2),
  "rowSums" = function(x, X, a, b) rowSums(exp(X)),
  "colMeans rowMeans" = function(x, X, a, b) c(colMeans(X^2), rowMeans(X)),
  "sum(x, X, 1)" = function(x, X, a, b) sum(x^2, X, 1),
  "sum_squares crossprod" = function(x, X, a, b) sum_squares(x) + crossprod(x)[1, 1],
  # shapes and broadcasting
  "t(X)" = function(x, X, a, b) t(X)^2,
  "t(x)" = function(x, X, a, b) t(x^2),
  "X + x[1:2]" = function(x, X, a, b) X + x[1:2]^2,
  "X * a + 1:2" = function(x, X, a, b) X * a + 1:2,
  "X + x[1]" = function(x, X, a, b) X^2 + x[1],
  "cbind(x, 1)" = function(x, X, a, b) cbind(x^2, 1),
  "cbind(X, X^2, x[1:2])" = function(x, X, a, b) cbind(X, X^2, x[1:2]),
  "rbind(X, x)" = function(x, X, a, b) rbind(X, exp(x)),
  "rbind(1:3, x)" = function(x, X, a, b) rbind(1:3, x^2),
  "c(x, X)" = function(x, X, a, b) c(x^2, X),
  "dim<-" = function(x, X, a, b) {
    y <- X^2
    dim(y) <- c(3, 2)
    y
  },
  "diag(x)" = function(x, X, a, b) diag(x^2),
  "diag(non-square X)" = function(x, X, a, b) diag(X^2),
  "diag(square)" = function(x, X, a, b) diag(rbind(x[1:2], x[2:3]^2)),
  "matrix_trace" = function(x, X, a, b) matrix_trace(rbind(x[1:2], x[2:3]^2)),
  "upper_tri" = function(x, X, a, b) upper_tri(rbind(x, x^2, exp(x)))
)

for (nm in names(formulas)) {
  test_that(paste("values and derivatives agree with plain R:", nm), {
    skip_if_not_installed("numDeriv")
    expect_formula_matches(formulas[[nm]], nm)
  })
}

test_that("parameter-only expressions are evaluated in R, constants are folded", {
  fx <- model_fixture()
  e <- exp(fx$a) * fx$b + 1
  expect_s4_class(e, "ktExpr")
  expect_equal(value(e), exp(1.5) * c(0.5, -1, 2) + 1)
  k <- fx$x * 0 + 2 * 3
  expect_equal(value(k), rep(6, 3))
})
