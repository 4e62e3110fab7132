# The layer's code paths for operators whose engine entry points a build may
# lack, run over entry points emulated from the atoms every build has (see
# helper-model.R). They check the layer's argument lists, shapes and
# orientation; the engine's own atoms are tested in their own files.

test_that("products of two expressions and constant matrix products follow R", {
  skip_if_not_installed("numDeriv")
  with_emulated_ops({
    A <- matrix(c(1, -2, 0.5, 3, 0, 1), 2, 3)
    S <- Matrix::Matrix(A, sparse = TRUE)
    cases <- list(
      "x * x[3:1]" = function(x, X, a, b) x * x[3:1],
      "x / (1 + x^2)" = function(x, X, a, b) x / (1 + x^2),
      "X * X" = function(x, X, a, b) X * X + x[1] * X,
      "x^x" = function(x, X, a, b) x^x,
      "A %*% x" = function(x, X, a, b) A %*% x,
      "A %*% exp(X[1, ])" = function(x, X, a, b) A %*% exp(X[1, ]),
      "sparse A %*% X" = function(x, X, a, b) as.matrix(S %*% t(X)),
      "1:3 %*% x" = function(x, X, a, b) 1:3 %*% x^2
    )
    for (nm in names(cases)) {
      f <- cases[[nm]]
      if (grepl("sparse", nm)) {
        fx <- model_fixture()
        e <- S %*% t(fx$X)
        expect_equal(value(e), as.matrix(S %*% t(fx$Xv)), label = nm)
        obj <- nlp(sum(e^2))
        p <- obj$par + 0.1
        plain <- function(q) sum(as.matrix(S %*% t(matrix(q, 2, 3)))^2)
        expect_equal(obj$gr(p), numDeriv::grad(plain, p), tolerance = 1e-6, label = nm)
      } else {
        expect_formula_matches(f, nm)
      }
    }
  })
})

test_that("cumsum is a constant sparse product", {
  skip_if_not_installed("numDeriv")
  with_emulated_ops(expect_formula_matches(function(x, X, a, b) cumsum(x^2), "cumsum"))
})
