# R code on expressions means what it means in R, or is refused clearly.
# Supported snippets are evaluated on the fixture's expressions and on the
# same numbers in plain R (values exact, derivatives against numDeriv, see
# helper-model.R); refused snippets must raise the listed class with the
# listed message fragment.

Q3 <- matrix(c(2, 1, 0, 1, 3, 0.5, 0, 0.5, 1), 3, 3)
L23 <- matrix(c(TRUE, FALSE, FALSE, TRUE, TRUE, FALSE), 2, 3)

supported <- list(
  "c(0, x)" = function(x, X, a, b) c(0, x^2),
  "c(0, diff(x))" = function(x, X, a, b) c(0, diff(x)),
  "c(NULL, x, TRUE)" = function(x, X, a, b) c(NULL, exp(x), TRUE),
  "c(matrix, x)" = function(x, X, a, b) c(matrix(1:4, 2), x),
  "diag of an n x 1 matrix" = function(x, X, a, b) diag(X[, 2, drop = FALSE]^2),
  "diag of a 1 x 1 matrix" = function(x, X, a, b) diag(X[1, 1, drop = FALSE]^2),
  "diag(x[1], nrow = 3)" = function(x, X, a, b) diag(exp(x[1]), nrow = 3),
  "X %*% 1:3" = function(x, X, a, b) X %*% 1:3,
  "t(x) %*% 1:3" = function(x, X, a, b) t(x^2) %*% 1:3,
  "x %*% 1:3" = function(x, X, a, b) exp(x) %*% 1:3,
  "x %*% t(1:2)" = function(x, X, a, b) x^2 %*% t(1:2),
  "2 %*% t(x)" = function(x, X, a, b) 2 %*% t(x^2),
  "crossprod(X, 1:2)" = function(x, X, a, b) crossprod(X^2, 1:2),
  "crossprod(1:2, X)" = function(x, X, a, b) crossprod(1:2, exp(X)),
  "tcrossprod(x, 1:2)" = function(x, X, a, b) tcrossprod(x^2, 1:2),
  "x[] and X[]" = function(x, X, a, b) c(x[]^2, X[] * 2),
  "rel_entr(x, constant)" = function(x, X, a, b) rel_entr(x, c(1, 2, 3)),
  "rel_entr(constant, x)" = function(x, X, a, b) rel_entr(2, x),
  "rel_entr(x, parameter)" = function(x, X, a, b) rel_entr(x^2, a),
  "rel_entr of expressions" = function(x, X, a, b) rel_entr(exp(x[1:2]), x[2:3] + 1),
  "prod(2 * x)" = function(x, X, a, b) prod(2 * x),
  "col_prods row_prods of expressions" = function(x, X, a, b) c(col_prods(exp(X)), row_prods(X + 1)),
  "var(x) sd(x)" = function(x, X, a, b) c(var(x^2), sd(x)),
  "var(X) covariance" = function(x, X, a, b) var(X),
  "var(x, y) sd(X)" = function(x, X, a, b) c(var(x, c(1, 4, 2)), sd(X)),
  "outer(x, y)" = function(x, X, a, b) outer(x, X[1, ]),
  "outer with numbers" = function(x, X, a, b) cbind(outer(x, 1:2), t(outer(1:2, x^2))),
  "x %o% y" = function(x, X, a, b) x %o% exp(x[1:2]),
  "outer(x, y, FUN)" = function(x, X, a, b) outer(x, 1:2, "+") + outer(x, x[1:2], function(u, v) u * exp(v)),
  "ifelse(logical, x, 0)" = function(x, X, a, b) ifelse(c(TRUE, FALSE, TRUE), x^2, 0),
  "ifelse(numeric, yes, no)" = function(x, X, a, b) ifelse(c(1, 0, 2), b * x, -x),
  "ifelse(matrix test)" = function(x, X, a, b) ifelse(L23, X^2, 1:2),
  "norm(x, F) norm(X, F) norm(x, 2)" = function(x, X, a, b) {
    c(norm(as.matrix(x), "F"), norm(X, "F"), norm(X[, 1:2] / 2, "E"), norm(as.matrix(exp(x)), "2"))
  },
  "solve(A, x)" = function(x, X, a, b) solve(Q3, x^2),
  "as.vector as.numeric as.matrix" = function(x, X, a, b) c(as.vector(X^2), as.numeric(exp(X)), as.matrix(x)),
  "dim(X) <- 6" = function(x, X, a, b) {
    y <- X^2
    dim(y) <- 6
    as.vector(y)
  },
  "weighted.mean" = function(x, X, a, b) weighted.mean(x^2, c(1, 2, 0))
)

for (nm in names(supported)) {
  test_that(paste("base R on expressions agrees with plain R:", nm), {
    skip_if_not_installed("numDeriv")
    expect_formula_matches(supported[[nm]], nm)
  })
}

test_that("each refused base function raises its class, names itself and its alternative", {
  m <- ketrin_model()
  x <- variable(m, 3, name = "x", start = 1:3)
  X <- variable(m, c(2, 3), name = "X")
  a <- parameter(m, value = 1, name = "a")
  y <- variable(ketrin_model(), 3)
  na_dense <- matrix(c(1, NA, 0, 1), 2)
  na_matrices <- list(Matrix::Matrix(na_dense, sparse = TRUE), Matrix::Matrix(na_dense, sparse = FALSE),
                      Matrix::Diagonal(2, c(1, NA)), methods::as(methods::as(Matrix::Matrix(na_dense != 0, sparse = TRUE), "generalMatrix"), "CsparseMatrix"))
  # function, call, class, message fragment
  refused <- list(
    list("pmax", quote(pmax(x, 0)), "nonsmooth", "pmax\\(\\).*epigraph"),
    list("pmin", quote(pmin(1, x, X[1, ])), "nonsmooth", "pmin\\(\\)"),
    list("ifelse", quote(ifelse(x >= 1, x, 0)), "nonsmooth", "ifelse\\(\\).*values of the variables"),
    list("ifelse", quote(ifelse(x, 1, 0)), "nonsmooth", "ifelse\\(\\)"),
    list("< >", quote(x > 2), "unsupported", "strict inequality `>`.*`>=`"),
    list("< >", quote(2 < x), "unsupported", "`<=`"),
    list("!=", quote(x != 1), "unsupported", "`!=`"),
    list("%% %/%", quote(x %/% 2), "nonsmooth", "`%/%`"),
    list("! & | xor", quote(!x), "unsupported", "`!`"),
    list("! & | xor", quote(TRUE & x), "unsupported", "`&`"),
    list("! & | xor", quote((x >= 1) | (x <= 2)), "unsupported", "not logical values"),
    list("! & | xor", quote(xor(x, TRUE)), "unsupported", "not logical values"),
    list("abs", quote(abs(x)), "nonsmooth", "sqrt\\(y\\^2"),
    list("sign floor ceiling trunc round signif", quote(sign(x)), "nonsmooth", "sign\\(\\)"),
    list("max min range", quote(range(x)), "nonsmooth", "epigraph"),
    list("cummax cummin", quote(cummin(x)), "nonsmooth", "cummin\\(\\)"),
    list("any all", quote(any(x)), "unsupported", "any\\(\\)"),
    list("sort order sort.list xtfrm rank", quote(sort(x)), "nonsmooth", "sort\\(\\)"),
    list("sort order sort.list xtfrm rank", quote(order(x)), "nonsmooth", "order\\(\\)"),
    list("sort order sort.list xtfrm rank", quote(rank(x)), "nonsmooth", "rank\\(\\)"),
    list("median quantile", quote(median(x)), "nonsmooth", "median\\(\\).*mean"),
    list("median quantile", quote(quantile(x, 0.5)), "nonsmooth", "quantile\\(\\)"),
    list("which.max which.min which", quote(which.max(x)), "nonsmooth", "which.max\\(\\)"),
    list("which.max which.min which", quote(which.min(X)), "nonsmooth", "which.min\\(\\)"),
    list("which.max which.min which", quote(which(x >= 1)), "nonsmooth", "which\\(\\)"),
    list("[", quote(x[x >= 2]), "nonsmooth", "subscripts must be numbers"),
    list("[<-", quote(x[2] <- 1), "unsupported", "cbind"),
    list("[[", quote(x[[2]]), "unsupported", "x\\[i\\]"),
    list("unique duplicated", quote(unique(x)), "unsupported", "unique\\(\\)"),
    list("apply", quote(apply(X, 1, sum)), "unsupported", "apply\\(\\).*rowSums"),
    list("lapply sapply vapply Map mapply Reduce Filter", quote(sapply(x, exp)), "unsupported", "sapply\\(\\).*seq_along"),
    list("lapply sapply vapply Map mapply Reduce Filter", quote(vapply(x, exp, 1)), "unsupported", "vapply\\(\\)"),
    list("lapply sapply vapply Map mapply Reduce Filter", quote(Reduce(`+`, x)), "unsupported", "Reduce\\(\\)"),
    list("lapply sapply vapply Map mapply Reduce Filter", quote(Map(exp, x)), "unsupported", "Map\\(\\)"),
    list("scale", quote(scale(X)), "unsupported", "colMeans"),
    list("det determinant chol qr", quote(det(X[, 1:2])), "unsupported", "det\\(\\)"),
    list("det determinant chol qr", quote(chol(X[, 1:2])), "unsupported", "chol\\(\\)"),
    list("norm", quote(norm(X)), "nonsmooth", "type \"F\""),
    list("norm", quote(norm(X, "2")), "unsupported", "singular value"),
    list("solve", quote(solve(X[, 1:2])), "unsupported", "a %\\*% z == b"),
    list("var", quote(var(x[1])), "argument", "fewer than two"),
    list("outer %o%", quote(outer(X, x)), "shape", "more than two dimensions"),
    list("diag", quote(diag(x[1])), "unsupported", "identity matrix"),
    list("mean", quote(mean(x, trim = 0.1)), "nonsmooth", "trim = 0"),
    list("dim<-", quote(dim(X) <- c(-3, -2)), "shape", "negative"),
    list("dim<-", quote(dim(X) <- c(NA, 6)), "shape", "missing"),
    list("dim<-", quote(dim(X) <- 5), "shape", "dims \\[product 5\\] do not match the length of object \\[6\\]"),
    list("dim<-", quote(dim(X) <- c(1, 2, 3)), "shape", "more than two dimensions"),
    list("models", quote(x + y), "model", "'model' #[0-9]+ and 'model' #[0-9]+"),
    list("bounds", quote(variable(m, 2, name = "v", lower = Inf)), "argument", "variable `v` has a lower bound of Inf"),
    list("bounds", quote(variable(m, 2, name = "v", upper = c(0, -Inf))), "argument", "upper bound of -Inf \\(entries 2\\)"),
    list("bounds", quote(variable(m, 2, name = "v", lower = 3, upper = 1)), "argument", "variable `v`: `lower` exceeds"),
    list("bounds", quote(x >= Inf), "argument", "constraint on x has a lower bound of Inf"),
    list("bounds", quote(x[1] == -Inf), "argument", "upper bound of -Inf"),
    list("bounds", quote(nlp(sum(x^2), list(x >= 2, x[2] <= 1))), "argument",
         "bounds of x\\[2\\] contradict.*lower 2 from `x >= 2`, upper 1 from `x\\[2\\] <= 1`"),
    list("bounds", quote(constraint(x, lower = a, upper = 3)), "unsupported", "two constraints"),
    list("parameter", quote(parameter(m, 1.5)), "argument", "`dim` must be"),
    list("parameter", quote(parameter(m, 3, value = 1:2)), "length", "`value` has length 2, expected 1 or 3"),
    list("NA", quote(na_dense * x[1:2]), "domain", "NA"),
    list("NA", quote(parameter(m, value = na_matrices[[1]])), "domain", "finite"),
    list("NA", quote(value(a) <- Matrix::Matrix(NA_real_, 1, 1)), "domain", "finite"),
    list("NA", quote(constraint(x[1:2], lower = na_matrices[[1]][, 1, drop = FALSE])), "argument", "NA")
  )
  for (M in na_matrices) {
    refused <- c(refused, list(
      list("NA", bquote(.(M) %*% x[1:2]), "domain", "NA"),
      list("NA", bquote(crossprod(.(M), exp(x[1:2]))), "domain", "NA"),
      list("NA", bquote(x[1:2] %*% .(M)), "domain", "NA"),
      list("NA", bquote(.(M) * x[1:2]), "domain", "NA"),
      list("NA", bquote(quad_form(x[1:2], .(M))), "domain", "NA"),
      list("NA", bquote(kronecker(.(M), x)), "domain", "NA"),
      list("NA", bquote(X[, 1:2] >= .(M)), "argument", "NA")))
  }
  for (case in refused) {
    label <- deparse(case[[2]])[1L]
    err <- expect_error(eval(case[[2]]), class = paste0("ketrin_error_", case[[3]]), label = label)
    expect_match(conditionMessage(err), case[[4]], label = label)
  }
  # the table of base functions lists each refused function with the class it raises
  tab <- ketrin:::.base_functions
  for (case in refused) {
    funs <- strsplit(case[[1]], " ", fixed = TRUE)[[1]]
    k <- match(funs[1L], tab$fun)
    if (is.na(k) || tab$status[k] == "supported") next
    expect_identical(tab$status[match(funs, tab$fun)], rep(case[[3]], length(funs)), label = case[[1]])
  }
  listed <- unique(tab$fun[tab$status != "supported"])
  covered <- unlist(strsplit(vapply(refused, `[[`, "", 1L), " ", fixed = TRUE))
  expect_setequal(intersect(listed, covered), listed)
})

test_that("the functions made generic behave as base R on numbers", {
  v <- c(3, NA, 1, 2)
  M <- matrix(c(2, 1, 1, 3), 2)
  same <- list(
    quote(ifelse(c(TRUE, NA, FALSE), 1:3, -1)), quote(ifelse(M > 1, M, 0)), quote(ifelse(numeric(), 1, 2)),
    quote(pmax(v, 2)), quote(pmin(v, 2, na.rm = TRUE)), quote(pmax(M, 2.5)),
    quote(apply(M, 2, max)), quote(which.max(v)), quote(which(v > 1)), quote(which(M > 1, arr.ind = TRUE)),
    quote(var(v, na.rm = TRUE)), quote(var(M)), quote(sd(c(1, 4, 9))), quote(outer(1:3, 1:2)),
    quote(outer(1:2, 1:3, "+")), quote(1:3 %o% 1:2),
    quote(c(1, 2)), quote(c(a = 1, b = 2:3)), quote(c(NULL, 1)), quote(c(TRUE, list(2)))
  )
  for (e in same) {
    base_e <- e
    base_e[[1L]] <- switch(as.character(e[[1L]]), var = quote(stats::var), sd = quote(stats::sd),
                           call("::", quote(base), e[[1L]]))
    expect_identical(eval(e), eval(base_e), label = deparse(e))
  }
  # ifelse() evaluates `yes` and `no` only when some entry needs them
  expect_identical(ifelse(TRUE, 1, stop("unused")), 1)
  expect_identical(ifelse(c(FALSE, NA), stop("unused"), 2), c(2, NA))
  # c() with a number first and another S4 object gives what the primitive gives
  S <- Matrix::Matrix(M, sparse = TRUE)
  expect_identical(c(1, S), list(1, S))
  expect_identical(c(a = 1:2, S), list(a1 = 1L, a2 = 2L, S))
  expect_identical(c(1, b = S, use.names = FALSE), list(1, S))
  expect_identical(c(NULL, S), list(S))
})

test_that("c() keeps the order of the call, value(x[i]) <- v sets that slice or nothing", {
  m <- ketrin_model()
  x <- variable(m, 3, start = 1:3)
  X <- variable(m, c(2, 2), start = 1:4)
  expect_equal(value(c(a = 10, x)), c(10, 1, 2, 3))
  expect_equal(value(c(x, 0, use.names = FALSE)), c(1, 2, 3, 0))
  value(x[2]) <- 5
  expect_equal(value(x), c(1, 5, 3))
  value(X[, 2]) <- c(-1, -2)
  expect_equal(value(X), matrix(c(1, 2, -1, -2), 2))
  expect_error(value(x[c(1, 3)]) <- 0, class = "ketrin_error_unsupported")
  expect_error(value(X[1, ]) <- 0, class = "ketrin_error_unsupported")
  expect_error(x[2] <- x[3], class = "ketrin_error_unsupported")
  expect_equal(value(x), c(1, 5, 3))
  expect_equal(value(X), matrix(c(1, 2, -1, -2), 2))
  expect_null(dim(x[]))
  expect_identical(dim(X[]), c(2L, 2L))
})

test_that("a parameter bound of constraint() follows the parameter, as comparisons do", {
  m <- ketrin_model()
  x <- variable(m, 2, start = c(1, 2))
  a <- parameter(m, value = 0.5, name = "a")
  b <- parameter(m, 2, value = c(3, 4), name = "b")
  expect_identical(dim(b), NULL)
  expect_equal(value(b), c(3, 4))
  expect_identical(dim(parameter(m, c(2, 3), value = 1)), c(2L, 3L))
  expect_identical(dim(parameter(m, value = diag(2))), c(2L, 2L))
  expect_equal(value(parameter(m, 2)), c(0, 0))
  obj <- nlp(sum(x^2), list(lo = constraint(x[1], lower = a), up = constraint(x, upper = b),
                            eq = constraint(sum(x), lower = a, upper = a)))
  p <- c(1, 2)
  expect_equal(obj$con(p), c(1 - 0.5, 1 - 3, 2 - 4, 3 - 0.5))
  expect_equal(obj$constraint_lower, c(0, -Inf, -Inf, 0))
  expect_equal(obj$constraint_upper, c(Inf, 0, 0, 0))
  value(a) <- 2
  value(b) <- c(0, 1)
  expect_equal(obj$con(p), c(1 - 2, 1 - 0, 2 - 1, 3 - 2))
  expect_equal(obj$env$compiles, 1L)
})
