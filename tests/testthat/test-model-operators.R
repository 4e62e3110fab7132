# Operators built on the engine's product, matrix, quadratic-form, Kronecker,
# convolution and relative-entropy entry points: each formula is evaluated on
# the model's expressions and on plain R numbers (values exact, derivatives
# against numDeriv), as in test-model-values.R.

dense <- function(v) if (methods::is(v, "Matrix")) as.matrix(v) else v
A <- matrix(c(1, -2, 0.5, 3, 0, 1), 2, 3)
S <- Matrix::Matrix(A, sparse = TRUE)
Q <- matrix(c(2, 1, 0, 1, 3, 0.5, 0, 0.5, 1), 3, 3)
QS <- Matrix::Matrix(Q, sparse = TRUE)
K <- matrix(c(1, 0, 0, 2), 2, 2)

operator_formulas <- list(
  "x * x[3:1]" = list("kt_elementwise_mult", function(x, X, a, b) x * x[3:1]),
  "X * X + x[1] * X" = list("kt_elementwise_mult", function(x, X, a, b) X * X + x[1] * X),
  "x / (1 + x^2)" = list("kt_elementwise_mult", function(x, X, a, b) x / (1 + x^2)),
  "x^x" = list("kt_elementwise_mult", function(x, X, a, b) x^x),
  "A %*% x" = list("kt_left_matmul_dense", function(x, X, a, b) A %*% x),
  "A %*% exp(X[1, ])" = list("kt_left_matmul_dense", function(x, X, a, b) A %*% exp(X[1, ])),
  "1:3 %*% x^2" = list("kt_left_matmul_dense", function(x, X, a, b) 1:3 %*% x^2),
  "sparse S %*% t(X)" = list("kt_left_matmul", function(x, X, a, b) dense(S %*% t(X))),
  "cumsum(x^2)" = list("kt_left_matmul", function(x, X, a, b) cumsum(x^2)),
  "X %*% t(A)" = list("kt_right_matmul_dense", function(x, X, a, b) X %*% t(A)),
  "t(x) %*% t(A)" = list("kt_right_matmul_dense", function(x, X, a, b) t(exp(x)) %*% t(A)),
  "sparse X %*% t(S)" = list("kt_right_matmul", function(x, X, a, b) dense(X %*% Matrix::t(S))),
  "b %*% x" = list("kt_left_matmul_dense", function(x, X, a, b) b %*% x^2),
  "x %*% t(b)" = list("kt_right_matmul_dense", function(x, X, a, b) x %*% t(b)),
  "X %*% t(X)" = list("kt_matmul", function(x, X, a, b) X %*% t(X)),
  "crossprod(X)" = list("kt_matmul", function(x, X, a, b) crossprod(X)),
  "x %*% t(X)" = list("kt_matmul", function(x, X, a, b) x %*% t(X)),
  "quad_form dense" = list("kt_quad_form_dense", function(x, X, a, b) quad_form(x, Q)),
  "quad_form of exp(x)" = list("kt_quad_form_dense", function(x, X, a, b) quad_form(exp(x), Q)),
  "quad_form sparse" = list("kt_quad_form", function(x, X, a, b) quad_form(x, QS)),
  "quad_form parameter" = list("kt_quad_form_dense",
                               function(x, X, a, b) quad_form(x, tcrossprod(b) + diag(3))),
  "prod(x)" = list("kt_prod", function(x, X, a, b) prod(x)),
  "prod(x[2:3])" = list("kt_prod", function(x, X, a, b) prod(x[2:3])),
  "col_prods(X)" = list("kt_prod_axis_zero", function(x, X, a, b) col_prods(X)),
  "row_prods(X)" = list("kt_prod_axis_one", function(x, X, a, b) row_prods(X)),
  "quad_over_lin" = list("kt_quad_over_lin", function(x, X, a, b) quad_over_lin(x[1:2], x[3])),
  "rel_entr vectors" = list("kt_rel_entr", function(x, X, a, b) rel_entr(x[1:2], X[3:4])),
  "rel_entr scalar first" = list("kt_rel_entr", function(x, X, a, b) rel_entr(x[1], X[3:4])),
  "rel_entr scalar second" = list("kt_rel_entr", function(x, X, a, b) rel_entr(x[2:3], X[4])),
  "kronecker(K, x)" = list("kt_left_kron", function(x, X, a, b) kronecker(K, x)),
  "kronecker(X, K)" = list("kt_right_kron", function(x, X, a, b) kronecker(X, K)),
  "kronecker(A, X^2)" = list("kt_left_kron", function(x, X, a, b) kronecker(A, X^2)),
  "conv(c(1, 2), x)" = list("kt_convolve", function(x, X, a, b) conv(c(1, 2), x)),
  "conv(b, x^2)" = list("kt_convolve", function(x, X, a, b) conv(b, x^2))
)

for (nm in names(operator_formulas)) {
  test_that(paste("operator values and derivatives agree with plain R:", nm), {
    skip_if_not_installed("numDeriv")
    entry <- operator_formulas[[nm]][[1]]
    skip_if_not(has_operator(entry), paste("this build has no", entry))
    expect_formula_matches(operator_formulas[[nm]][[2]], nm)
  })
}

test_that("a matrix parameter in a product is updated without recompiling", {
  skip_if_not(has_operator("kt_left_matmul_dense"))
  m <- ketrin_model()
  x <- variable(m, 3, start = 1)
  P <- parameter(m, value = A, name = "P")
  obj <- nlp(sum((P %*% x - c(1, 2))^2) + sum(x^2))
  fit <- function() unname(nlminb(obj$par, obj$fn, obj$gr, obj$he)$par)
  # normal equations: (P'P + I) x = P' c
  exact <- function(Pv) drop(solve(crossprod(Pv) + diag(3), crossprod(Pv, c(1, 2))))
  expect_equal(fit(), exact(A), tolerance = 1e-8)
  value(P) <- A * 2
  expect_equal(fit(), exact(A * 2), tolerance = 1e-8)
  expect_equal(obj$env$compiles, 1L)
})

test_that("the Hessian of prod() and col_prods() holds their diagonals in every format", {
  skip_if_not(has_operator("kt_prod") && has_operator("kt_prod_axis_zero") && has_operator("kt_prod_axis_one"))
  m <- ketrin_model()
  x <- variable(m, 3, name = "x", start = c(0.5, -1.5, 2))
  X <- variable(m, c(2, 2), name = "X", start = matrix(c(1.5, 0.25, -0.5, 2), 2))
  obj <- nlp(prod(x) + sum(col_prods(X)), list(row_prods(X) <= 1))
  p <- obj$par + 0.1
  n <- length(p)
  # lower triangle: x's 3 x 3 block (6), X's two 2 x 2 column blocks (3 each),
  # row_prods' pairs across them (2); the whole diagonal
  pat <- obj$hessian_pattern()
  expect_identical(length(pat$i), 14L)
  expect_setequal(pat$i[pat$i == pat$j], seq_len(n))
  lambda <- c(-0.8, 0.6)
  lag <- function(q) {
    u <- obj$unpack(q)
    0.7 * (prod(u$x) + sum(apply(u$X, 2, prod))) + sum(lambda * apply(u$X, 1, prod))
  }
  H <- obj$lagrangian_hessian(p, 0.7, lambda, "matrix")
  expect_equal(H, numDeriv::hessian(lag, p), tolerance = 1e-7)
  expect_identical(diag(H), double(n))
  expect_equal(as.matrix(obj$lagrangian_hessian(p, 0.7, lambda, "dsCMatrix")), H, ignore_attr = TRUE)
  expect_equal(as.matrix(obj$lagrangian_hessian(p, 0.7, lambda, "dgCMatrix")), H, ignore_attr = TRUE)
})
