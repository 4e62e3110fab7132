# The operators a scalar loop repeats are built in C (kt_layer_arith,
# kt_layer_index1, kt_layer_unary); each must build what the layer's R path
# builds: the same node (operator, shape, kind, class), the same structure
# below it and the same value and derivatives.

# The structure below a node: operator, shape, kind and data, children first.
node_signature <- function(m, id) {
  args <- ketrin:::.args(m, id)
  kids <- vapply(args, function(a) node_signature(m, a), "")
  dat <- ketrin:::.data(m, id)
  dat <- if (is.null(dat) || is.list(dat)) "" else paste(format(dat, digits = 17), collapse = ",")
  sprintf("%s[%dx%d%s k%d %s](%s)", m$op[id], m$d1[id], m$d2[id], if (m$vec[id]) "v" else "",
          m$kind[id], dat, paste(kids, collapse = ";"))
}

same_build <- function(fast, slow, label) {
  if (!isS4(slow)) {
    expect_null(fast, label = label)
    return(invisible())
  }
  expect_false(is.null(fast), label = label)
  expect_identical(class(fast), class(slow), label = label)
  m <- attr(slow, "model")
  expect_identical(node_signature(m, attr(fast, "id")), node_signature(m, attr(slow, "id")), label = label)
  expect_equal(value(fast), value(slow), label = label)
}

test_that("arithmetic built in C matches the R path", {
  m <- ketrin_model()
  x <- variable(m, 3, start = c(0.5, 1.5, 2))
  y <- variable(m, c(2, 2), start = 1:4)
  a <- parameter(m, value = 2, name = "a")
  b <- parameter(m, value = c(1, 2, 3), name = "b")
  operands <- list(
    x1 = x[1], x2 = x[2], xv = x, nx = -x, y = y, y11 = y[1, 1, drop = FALSE], ex = exp(x[2]),
    a = a, b = b, s = sum(x), zero = 0, one = 1, minus1 = -1, three = 3L, half = 0.5, true = TRUE,
    na = NA_real_, vec2 = c(1, 2), neg0 = -0
  )
  ops <- c("+", "-", "*", "/", "^")
  for (i in names(operands)) for (j in names(operands)) for (op in ops) {
    e1 <- operands[[i]]
    e2 <- operands[[j]]
    if (!isS4(e1) && !isS4(e2)) next
    label <- sprintf("%s %s %s", i, op, j)
    fast <- ketrin:::kt_layer_arith(op, e1, e2)
    if (is.null(fast)) next  # the R path builds it: nothing to compare
    slow <- tryCatch(ketrin:::.binop(op, e1, e2), error = function(e) e)
    expect_true(isS4(slow), label = label)
    same_build(fast, slow, label)
  }
})

test_that("x[i] and elementwise functions built in C match the R path", {
  m <- ketrin_model()
  x <- variable(m, 4, start = (1:4) / 5)
  X <- variable(m, c(2, 2), start = (1:4) / 5)
  a <- parameter(m, value = c(0.1, 0.2), name = "a")
  e <- exp(x)
  sub <- x[c(4, 2, 3)]
  for (obj in list(x = x, X = X, e = e, sub = sub, a = a, x3 = x[3])) {
    for (i in list(1, 2L, 2.7, length(obj), 0, length(obj) + 1, -1, NA, c(1, 2), TRUE)) {
      label <- paste(format(i), collapse = ",")
      fast <- ketrin:::kt_layer_index1(obj, i)
      if (is.null(fast)) next
      slow <- ketrin:::.index(obj, ketrin:::.select(obj, i, , TRUE, 2L))
      same_build(fast, slow, label)
    }
  }
  for (f in c("exp", "log", "sin", "cos", "tan", "sinh", "tanh", "asinh", "atanh", "atan", "asin", "acos",
              "log1p", "expm1", "lgamma", "digamma")) {
    for (obj in list(x, X, a * 0.5, x[2] * x[3])) {
      fast <- ketrin:::kt_layer_unary(f, obj)
      slow <- ketrin:::.un(f, obj)
      same_build(fast, slow, f)
    }
  }
})

test_that("a model built in a scalar loop compiles to the vectorised values and derivatives", {
  n <- 30L
  m <- ketrin_model()
  x <- variable(m, n, start = seq(0.1, 1, length.out = n))
  s <- 0
  for (i in 1:n) s <- s + (x[i] - i / n)^2 * exp(x[i]) - x[i] / (i + 1) + 2 * x[i]
  v <- sum((x - (1:n) / n)^2 * exp(x) - x / (2:(n + 1)) + 2 * x)
  f_loop <- nlp(s)
  f_vec <- nlp(v)
  p <- seq(-0.5, 0.7, length.out = n)
  expect_equal(f_loop$fn(p), sum((p - (1:n) / n)^2 * exp(p) - p / (2:(n + 1)) + 2 * p))
  expect_equal(f_loop$fn(p), f_vec$fn(p))
  expect_equal(f_loop$gr(p), f_vec$gr(p))
  expect_equal(f_loop$he(p), f_vec$he(p))
  expect_equal(value(s), value(v))
})

test_that("sums of many terms of one structure compile to the same derivatives, with shared and parameter operands", {
  n <- 20L
  m <- ketrin_model()
  x <- variable(m, n, start = seq(0.2, 1.1, length.out = n))
  a <- parameter(m, value = 1.5, name = "a")
  e <- exp(x[3])   # one node shared by every term
  s <- 0
  for (i in 1:n) {
    j <- n + 1L - i  # the variables in reverse order: a gather, not a slice
    s <- s + a * x[j]^2 - sin(x[i] * e) + (x[i] - i / n)^2 + lgamma(x[i] + 2)
  }
  xi <- x[5]^2       # a term's node also used by a constraint
  obj <- nlp(s, list(xi + x[6] <= 3))
  f <- function(p, av) sum(av * rev(p)^2 - sin(p * exp(p[3])) + (p - (1:n) / n)^2 + lgamma(p + 2))
  p <- seq(-0.4, 0.9, length.out = n)
  for (av in c(1.5, -0.25)) {
    value(a) <- av
    expect_equal(obj$fn(p), f(p, av))
    expect_equal(obj$gr(p), numDeriv::grad(f, p, av = av), tolerance = 1e-7)
    expect_equal(obj$he(p), numDeriv::hessian(f, p, av = av), tolerance = 1e-6)
    expect_equal(value(s), f(value(x), av))
  }
  expect_equal(obj$con(p), p[5]^2 + p[6])
})

test_that("arena rows give back their arguments and data exactly, across growth and chunks", {
  m <- ketrin_model()
  forms <- list(
    args = list(integer(), 7L, c(3L, 9L), 1:3, NULL, c(a = 1L), c(2, 5), NA_integer_),
    data = list(NULL, 0.5, NA_real_, -0, 3L, c(4L, -2L), NA_integer_, 1:3, c(1.5, 2), "s", list(A = 1),
                matrix(1, 1, 1), TRUE)
  )
  # enough rows for the columns to grow several times and the list columns to
  # use more than one chunk
  n <- 9000L
  a <- rep_len(forms$args, n)
  d <- rep_len(forms$data, n)
  ids <- vapply(seq_len(n), function(k) ketrin:::.add_node(m, "const", a[[k]], d[[k]], 1L, 1L, TRUE, 0L), 1L)
  expect_identical(ids, seq_len(n))
  expect_identical(m$n, n)
  for (k in c(1:30, 4090:4110, 8990:9000)) {
    expect_identical(ketrin:::.args(m, k), a[[k]], label = sprintf("args of row %d", k))
    expect_identical(ketrin:::.data(m, k), d[[k]], label = sprintf("data of row %d", k))
  }
  expect_identical(ketrin:::.args_of(m, 1:n), a)
  expect_identical(ketrin:::.data_of(m, c(n, 1L, 4097L)), d[c(n, 1L, 4097L)])
  expect_error(ketrin:::.args(m, n + 1L), "outside the arena")
  expect_error(ketrin:::.data_of(m, c(1L, 0L)), "outside the arena")
  # a column R holds is copied before a row is written, so what R holds
  # does not change
  kinds <- m$kind
  held <- m$args
  ketrin:::.add_node(m, "const", 1:5, NULL, 1L, 1L, TRUE, 0L)
  expect_true(is.na(kinds[n + 1L]))
  expect_identical(m$kind[n + 1L], 0L)
  expect_identical(ketrin:::.args(m, n + 1L), 1:5)
  expect_null(held[[3L]][[n + 1L - 2L * 4096L]])
})
