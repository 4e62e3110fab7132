# Errors of the modelling layer: classed, in R's words, at the user's call.

test_that("bad models, shapes and functions raise classed errors", {
  m <- ketrin_model("m1")
  m2 <- ketrin_model("m2")
  x <- variable(m, 3, name = "x")
  X <- variable(m, c(2, 3), name = "X")
  y <- variable(m2, 2, name = "y")
  cases <- list(
    list(quote(x + y), "ketrin_error_model", "different models \\('m1' and 'm2'\\)"),
    list(quote(x[1:3] + x[1:2]), "ketrin_error_shape", "non-conformable expressions \\(3 x 1 and 2 x 1\\)"),
    list(quote(X + x), "ketrin_error_shape", "non-conformable"),
    list(quote(abs(x)), "ketrin_error_nonsmooth", "sqrt\\(y\\^2 \\+ 1e-8\\)"),
    list(quote(max(x)), "ketrin_error_nonsmooth", "epigraph"),
    list(quote(floor(x)), "ketrin_error_nonsmooth", "not differentiable"),
    list(quote(round(x)), "ketrin_error_nonsmooth", "not differentiable"),
    list(quote(x %% 2), "ketrin_error_nonsmooth", "not differentiable"),
    list(quote(x^c(1, 2, 3)), "ketrin_error_unsupported", "single number"),
    list(quote(x[5]), "ketrin_error_shape", "subscript out of bounds"),
    list(quote(x[0]), "ketrin_error_shape", "selects no entries"),
    list(quote(X[1, 2, 3]), "ketrin_error_shape", "incorrect number of dimensions|subscript"),
    list(quote(x != 1), "ketrin_error_unsupported", "`!=`"),
    list(quote(x & TRUE), "ketrin_error_unsupported", "not logical"),
    list(quote(cbind(X, x)), "ketrin_error_shape", "number of rows"),
    list(quote(matrix_trace(X)), "ketrin_error_shape", "square"),
    list(quote(constraint(x, lower = 2, upper = 1)), "ketrin_error_argument", "`lower` exceeds `upper`"),
    list(quote(x <= c(1, 2)), "ketrin_error_length", "does not recycle"),
    list(quote(x + "a"), "ketrin_error_argument", "class 'character'"),
    list(quote(x + NA), "ketrin_error_domain", "NA"),
    list(quote(nlp(x)), "ketrin_error_shape", "`objective` must be a single value, not 3 x 1"),
    list(quote(nlp(sum(x), list(sum(x) >= 1, 3))), "ketrin_error_argument", "element 2"),
    list(quote(nlp(sum(x), list(sum(y) <= 1))), "ketrin_error_model", "different model"),
    list(quote(variable(m, 0)), "ketrin_error_argument", "`dim`"),
    list(quote(variable(m, 2, start = 1:3)), "ketrin_error_length", "`start` has length 3, expected 1 or 2"),
    list(quote(variable(list(), 2)), "ketrin_error_argument", "`model`"),
    list(quote(parameter(m, value = "a")), "ketrin_error_argument", "`value`")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = case[[2]], label = deparse(case[[1]]))
    expect_match(conditionMessage(err), case[[3]], label = deparse(case[[1]]))
    expect_s3_class(err, "ketrin_error")
  }
  err <- expect_error(x[1:3] + x[1:2], class = "ketrin_error_shape")
  expect_identical(deparse(conditionCall(err)), "x[1:3] + x[1:2]")
  expect_error(x[2] <- 1, class = "ketrin_error_unsupported")
})

test_that("matrix products that do not conform are refused by the layer, before the engine", {
  m <- ketrin_model()
  X <- variable(m, c(2, 3), name = "X")
  P <- parameter(m, value = matrix(1, 2, 3), name = "P")
  cases <- list(
    quote(matrix(1, 2, 3) %*% X),
    quote(Matrix::Matrix(diag(3), sparse = TRUE) %*% exp(X)),
    quote(X %*% matrix(1, 2, 2)),
    quote(exp(X) %*% Matrix::Matrix(diag(2), sparse = TRUE)),
    quote(P %*% X),
    quote(X %*% P)
  )
  for (code in cases) {
    label <- deparse(code)
    console <- capture.output(
      err <- expect_error(eval(code), "non-conformable arguments", class = "ketrin_error_shape", label = label),
      type = "message")
    expect_identical(console, character(0), label = label)
  }
})

test_that("parameter values, points and multipliers of the wrong length are refused with both sizes", {
  m <- ketrin_model()
  x <- variable(m, 300, name = "x")
  a <- parameter(m, value = 1, name = "a")
  obj <- nlp(sum(a * x^2), list(sum(x) == 1))
  expect_error(value(a) <- c(1, 2), "`value` has length 2, expected 1 \\(parameter `a` is 1\\)",
               class = "ketrin_error_length")
  expect_error(value(a) <- NA_real_, class = "ketrin_error_domain")
  expect_error(obj$fn(1:299 + 0), "`x` has length 299, expected 300 \\(variables x\\[1:300\\] of this problem\\)",
               class = "ketrin_error_length")
  expect_error(obj$lagrangian_hessian(numeric(300), 1, c(1, 2)), "`lambda` has length 2, expected 1",
               class = "ketrin_error_length")
  expect_error(obj$fn("a"), class = "ketrin_error_argument")
  expect_error(value(exp(x)) <- 1, class = "ketrin_error_unsupported")
})

test_that("solvers that handle bounds only refuse general constraints, naming the alternative", {
  m <- ketrin_model()
  x <- variable(m, 2)
  obj <- nlp(sum(x^2), list(sum(x) == 1, x[1]^2 <= 4))
  expect_error(as_nlminb(obj), "2 general constraint rows in 2 block\\(s\\): use as_nloptr\\(\\)",
               class = "ketrin_error_unsupported")
  expect_error(as_optim(obj), class = "ketrin_error_unsupported")
  expect_error(as_trust(obj), class = "ketrin_error_unsupported")
  expect_error(as_nlminb(list()), class = "ketrin_error_argument")
})

test_that("operators whose engine entry point is missing say which one", {
  m <- ketrin_model()
  x <- variable(m, 3)
  y <- variable(m, 3)
  A <- matrix(1, 2, 3)
  gated <- list(
    kt_elementwise_mult = quote(x * y),
    kt_left_matmul_dense = quote(A %*% x),
    kt_left_matmul = quote(Matrix::Matrix(A, sparse = TRUE) %*% x),
    kt_right_matmul_dense = quote(t(x) %*% t(A)),
    kt_matmul = quote(x %*% t(y)),
    kt_quad_form_dense = quote(quad_form(x, diag(3))),
    kt_prod = quote(prod(x)),
    kt_quad_over_lin = quote(quad_over_lin(x[1:2], x[3])),
    kt_rel_entr = quote(rel_entr(x, y)),
    kt_left_kron = quote(kronecker(diag(2), x)),
    kt_convolve = quote(conv(c(1, 2), x))
  )
  for (nm in names(gated)) {
    if (has_operator(nm)) next
    err <- expect_error(eval(gated[[nm]]), class = "ketrin_error_unsupported", label = nm)
    expect_match(conditionMessage(err), paste0(nm, "\\(\\)"), label = nm)
  }
  if (has_operator("kt_prod")) expect_s4_class(prod(exp(x)), "ktExpr")
  expect_error(rel_entr(x[1:2], x[2:3]), class = c("ketrin_error_argument"))
})
