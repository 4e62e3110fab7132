# Every atom, composed with nonlinear inner expressions so that chain-rule and
# pass-through Hessians carry real weights, checked against finite
# differences of ketrin's own values: gradient, Jacobian, Lagrangian Hessian
# and the coordinate forms.
n <- 9L
X <- kt_variable(3L, 3L, 0L, n)
p_scalar <- kt_parameter(1L, 1L, 0L, n, 1.7)
p_vector <- kt_parameter(3L, 3L, 1L, n, seq(-1, 1, length.out = 9))
p_ones <- kt_parameter(3L, 3L, -1L, n, rep(1, 9))

cases <- list(
  exp = function() kt_exp(kt_sin(X)),
  sin = function() kt_sin(X),
  cos = function() kt_cos(kt_power(X, 2)),
  sinh = function() kt_sinh(X),
  tanh = function() kt_tanh(kt_exp(X)),
  asinh = function() kt_asinh(kt_power(X, 3)),
  logistic = function() kt_logistic(kt_neg(X)),
  xexp = function() kt_xexp(kt_sin(X)),
  normal_cdf = function() kt_normal_cdf(kt_power(X, 2)),
  power_half = function() kt_power(kt_exp(X), 0.5),
  power_inverse = function() kt_power(X, -1),
  log_variable = function() kt_log(X),
  entr_variable = function() kt_entr(X),
  tan_variable = function() kt_tan(X),
  atanh_variable = function() kt_atanh(X),
  log_affine = function() kt_log(kt_add(X, p_ones)),
  log_nonlinear = function() kt_log(kt_exp(kt_neg(X))),
  entr_nonlinear = function() kt_entr(kt_exp(kt_neg(X))),
  tan_nonlinear = function() kt_tan(kt_exp(kt_neg(X))),
  atanh_nonlinear = function() kt_atanh(kt_exp(kt_neg(X))),
  add = function() kt_add(kt_sin(X), kt_power(X, 2)),
  neg = function() kt_neg(kt_exp(X)),
  reshape = function() kt_reshape(kt_sin(X), 1L, 9L),
  promote = function() kt_promote(kt_sum(kt_sin(X), -1L), 2L, 3L),
  broadcast_row = function() kt_broadcast(kt_sum(kt_sin(X), 0L), 3L, 3L),
  broadcast_column = function() kt_broadcast(kt_reshape(kt_sum(kt_exp(X), 1L), 3L, 1L), 3L, 2L),
  broadcast_scalar = function() kt_broadcast(kt_sum(kt_exp(X), -1L), 2L, 2L),
  sum_columns = function() kt_sum(kt_exp(X), 0L),
  sum_rows = function() kt_sum(kt_power(X, 3), 1L),
  trace = function() kt_trace(kt_power(X, 2)),
  transpose = function() kt_transpose(kt_sin(kt_index(X, 3L, 2L, 0:5))),
  diag_vec = function() kt_diag_vec(kt_sin(kt_index(X, 3L, 1L, c(0L, 4L, 8L)))),
  index_duplicates = function() kt_index(kt_exp(X), 2L, 2L, c(2L, 2L, 0L, 8L)),
  diag_mat = function() kt_diag_mat(kt_exp(X)),
  upper_tri = function() kt_upper_tri(kt_sin(X)),
  hstack = function() kt_hstack(list(kt_sin(X), kt_index(kt_power(X, 2), 3L, 1L, 0:2)), n),
  vstack = function() kt_vstack(list(kt_exp(X), kt_index(kt_cos(X), 1L, 3L, c(0L, 3L, 6L))), n),
  scalar_mult = function() kt_scalar_mult(p_scalar, kt_sin(X)),
  vector_mult = function() kt_vector_mult(p_vector, kt_exp(X)),
  elementwise_mult = function() kt_elementwise_mult(kt_sin(X), kt_exp(X)),
  elementwise_mult_self = function() kt_elementwise_mult(X, X),
  matmul = function() kt_matmul(kt_sin(X), kt_transpose(kt_exp(X))),
  matmul_shared = function() { E <- kt_exp(X); kt_matmul(E, E) },
  left_matmul = function() kt_left_matmul(kt_sin(X), c(0L, 2L, 3L), c(0L, 2L, 1L), c(1.5, -2, 0.5), 3L),
  right_matmul = function() kt_right_matmul(kt_exp(X), c(0L, 1L, 1L, 3L), c(1L, 0L, 1L), c(2, -1, 0.5), 2L),
  left_matmul_dense = function() kt_left_matmul_dense(NULL, kt_exp(X), 2L, 3L, c(1, 2, 3, -1, 0.5, 2)),
  right_matmul_param = function() kt_right_matmul_dense(kt_parameter(3L, 2L, -1L, n, c(1, -2, 0.5, 1, 3, -1)),
                                                        kt_sin(X), 3L, 2L, double()),
  quad_form = function() kt_quad_form(kt_sin(kt_index(X, 2L, 1L, 0:1)), c(0L, 2L, 4L), c(0L, 1L, 0L, 1L), c(2, 1, 1, 3)),
  quad_form_dense = function() kt_quad_form_dense(NULL, kt_exp(kt_index(X, 3L, 1L, 0:2)), c(2, 1, 0, 1, 3, 1, 0, 1, 4)),
  prod = function() kt_prod(kt_exp(kt_index(X, 3L, 1L, 0:2))),
  prod_axis_zero = function() kt_prod_axis_zero(kt_sin(X)),
  prod_axis_one = function() kt_prod_axis_one(kt_exp(X)),
  quad_over_lin = function() kt_quad_over_lin(kt_sin(X), kt_variable(1L, 1L, 8L, n)),
  rel_entr = function() kt_rel_entr(kt_variable(3L, 1L, 0L, n), kt_variable(3L, 1L, 4L, n)),
  rel_entr_first_scalar = function() kt_rel_entr(kt_variable(1L, 1L, 8L, n), kt_variable(3L, 1L, 0L, n)),
  rel_entr_second_scalar = function() kt_rel_entr(kt_variable(3L, 1L, 0L, n), kt_variable(1L, 1L, 8L, n)),
  left_kron = function() kt_left_kron(kt_parameter(2L, 1L, -1L, n, c(1.5, -0.5)), kt_sin(X), 2L, 1L, 3L, 3L, c(0L, 1L)),
  right_kron = function() kt_right_kron(kt_parameter(1L, 2L, -1L, n, c(2, 0.5)), kt_exp(X), 3L, 3L, 1L, 2L, 1L),
  convolve = function() kt_convolve(kt_parameter(2L, 1L, -1L, n, c(1, -0.5)), kt_sin(kt_reshape(X, 9L, 1L)))
)

test_that("derivatives of every atom match finite differences", {
  set.seed(1)
  for (name in names(cases)) {
    e <- cases[[name]]()
    objective <- kt_sum(kt_power(e, 2), -1L)
    prob <- kt_problem(objective, list(e, kt_sin(e)), FALSE)
    x <- runif(n, 0.2, 0.8)
    expect_derivatives_match(prob, x)
  }
})

test_that("values follow the atoms' definitions", {
  x <- runif(n, 0.2, 0.8)
  M <- matrix(x, 3, 3)
  value_of <- function(e) {
    prob <- kt_problem(kt_sum(e, -1L), list(e), FALSE)
    kt_constraint_forward(prob, x)
  }
  expect_equal(value_of(kt_transpose(X)), as.vector(t(M)))
  expect_equal(value_of(kt_upper_tri(X)), c(M[1, 2], M[1, 3], M[2, 3]))
  expect_equal(value_of(kt_diag_mat(X)), diag(M))
  expect_equal(value_of(kt_sum(X, 0L)), colSums(M))
  expect_equal(value_of(kt_sum(X, 1L)), rowSums(M))
  expect_equal(value_of(kt_trace(X)), sum(diag(M)))
  expect_equal(value_of(kt_vstack(list(X, kt_index(X, 1L, 3L, c(0L, 3L, 6L))), n)),
               as.vector(rbind(M, M[1, ])))
  expect_equal(value_of(kt_hstack(list(X, kt_index(X, 3L, 1L, 0:2)), n)),
               as.vector(cbind(M, M[, 1])))
  expect_equal(value_of(kt_broadcast(kt_sum(X, 0L), 2L, 3L)), as.vector(rbind(colSums(M), colSums(M))))
  expect_equal(value_of(kt_entr(X)), -x * log(x))
  expect_equal(value_of(kt_normal_cdf(X)), pnorm(x))
  expect_equal(value_of(kt_logistic(X)), log1p(exp(x)))  # softplus
})

# ---- DAGs with heavy sharing -------------------------------------------------
# A shared node's Hessian values are overwritten by each parent that evaluates
# it with its own weights, so an atom that evaluates two children before
# combining them reads a stale Hessian; trees never show it. These graphs put
# a node next to functions of itself, under stacks, reductions and reshapes
# of itself, under the objective and several constraints, and check each one
# in solver order against a dense evaluation of its values, against finite
# differences, and again after every parameter update.

# Elementwise functions with the argument interval they are applied on: well
# inside their domains, where their values stay moderate.
dag_unaries <- local({
  wide <- 50
  power <- function(p, lo, hi) list(make = function(e) kt_power(e, p), f = function(x) x^p, dom = c(lo, hi))
  list(
    exp = list(make = kt_exp, f = exp, dom = c(-wide, 2.5)),
    sin = list(make = kt_sin, f = sin, dom = c(-wide, wide)),
    cos = list(make = kt_cos, f = cos, dom = c(-wide, wide)),
    sinh = list(make = kt_sinh, f = sinh, dom = c(-2.5, 2.5)),
    tanh = list(make = kt_tanh, f = tanh, dom = c(-wide, wide)),
    asinh = list(make = kt_asinh, f = asinh, dom = c(-wide, wide)),
    logistic = list(make = kt_logistic, f = function(x) log1p(exp(x)), dom = c(-wide, 10)),
    xexp = list(make = kt_xexp, f = function(x) x * exp(x), dom = c(-wide, 2)),
    normal_cdf = list(make = kt_normal_cdf, f = pnorm, dom = c(-wide, wide)),
    log = list(make = kt_log, f = log, dom = c(0.1, wide)),
    entr = list(make = kt_entr, f = function(x) -x * log(x), dom = c(0.1, 10)),
    tan = list(make = kt_tan, f = tan, dom = c(-1.2, 1.2)),
    atanh = list(make = kt_atanh, f = atanh, dom = c(-0.9, 0.9)),
    neg = list(make = kt_neg, f = function(x) -x, dom = c(-wide, wide)),
    `power(2)` = power(2, -4, 4),
    `power(3)` = power(3, -2.5, 2.5),
    `power(0.5)` = power(0.5, 0.1, 10),
    `power(1.5)` = power(1.5, 0.1, 10),
    `power(-1)` = power(-1, 0.2, 10),
    `power(-0.5)` = power(-0.5, 0.2, 10)
  )
})

# The graph under construction: nodes in creation order (children first), each
# with its handle, shape, the bounds of its entries over the sampling box and
# every parameter value it may be given, and its dense evaluation.
dag_new <- function(n_vars) {
  d <- new.env()
  d$n_vars <- n_vars
  d$nodes <- list()
  d$theta <- numeric(0)
  d$theta_lo <- numeric(0)
  d$theta_hi <- numeric(0)
  d$params <- list()
  d
}

dag_push <- function(d, e, lo, hi, d1, d2, text, eval) {
  d$nodes[[length(d$nodes) + 1L]] <- list(e = e, lo = lo, hi = hi, d1 = d1, d2 = d2,
                                          text = text, eval = eval)
  length(d$nodes)
}

node_text <- function(name, ...) sprintf("%s(%s)", name, paste0("n", c(...), collapse = ", "))
# Node arguments are often calls that add nodes themselves; forcing them before
# d$nodes is read keeps the list read afterwards current.
force_nodes <- function(...) invisible(list(...))
mag_of <- function(d, i) max(abs(c(d$nodes[[i]]$lo, d$nodes[[i]]$hi)))
pick_one <- function(v) v[sample.int(length(v), 1L)]

dag_variable <- function(d, d1, d2, var_id) {
  k <- var_id + seq_len(d1 * d2)
  dag_push(d, kt_variable(d1, d2, var_id, d$n_vars), 0.1, 0.9, d1, d2,
           sprintf("variable %dx%d at %d", d1, d2, var_id), function(x, theta, vals) x[k])
}

# A parameter at the end of the flat parameter vector; its values are drawn
# from [lo, hi] now and at every update.
dag_parameter <- function(d, d1, d2, lo, hi) {
  id <- length(d$theta)
  k <- id + seq_len(d1 * d2)
  d$theta[k] <- runif(d1 * d2, lo, hi)
  d$theta_lo[k] <- lo
  d$theta_hi[k] <- hi
  e <- kt_parameter(d1, d2, id, d$n_vars, d$theta[k])
  d$params[[length(d$params) + 1L]] <- e
  dag_push(d, e, lo, hi, d1, d2, sprintf("parameter %dx%d at %d", d1, d2, id),
           function(x, theta, vals) theta[k])
}

dag_constant <- function(d, value) {
  dag_push(d, kt_parameter(1L, 1L, -1L, d$n_vars, value), value, value, 1L, 1L,
           sprintf("constant %g", value), function(x, theta, vals) value)
}

dag_unary <- function(d, i, name) {
  force_nodes(i)
  u <- dag_unaries[[name]]
  a <- d$nodes[[i]]
  expect_true(a$lo >= u$dom[1] && a$hi <= u$dom[2], label = paste(name, "inside its domain"))
  grid <- u$f(seq(a$lo, a$hi, length.out = 257))
  pad <- 0.02 * diff(range(grid)) + 1e-3
  f <- u$f
  dag_push(d, u$make(a$e), min(grid) - pad, max(grid) + pad, a$d1, a$d2, node_text(name, i),
           function(x, theta, vals) f(vals[[i]]))
}

# A random function whose domain holds the node's bounds.
dag_any_unary <- function(d, i) {
  force_nodes(i)
  a <- d$nodes[[i]]
  ok <- Filter(function(name) a$lo >= dag_unaries[[name]]$dom[1] && a$hi <= dag_unaries[[name]]$dom[2],
               names(dag_unaries))
  if (!length(ok)) return(dag_unary(d, dag_tame(d, i), "sin"))
  dag_unary(d, i, pick_one(ok))
}

dag_add <- function(d, a, b) {
  force_nodes(a, b)
  A <- d$nodes[[a]]; B <- d$nodes[[b]]
  dag_push(d, kt_add(A$e, B$e), A$lo + B$lo, A$hi + B$hi, A$d1, A$d2, node_text("add", a, b),
           function(x, theta, vals) vals[[a]] + vals[[b]])
}

dag_mult <- function(d, coef, i, vector) {
  force_nodes(coef, i)
  P <- d$nodes[[coef]]; A <- d$nodes[[i]]
  products <- c(P$lo * A$lo, P$lo * A$hi, P$hi * A$lo, P$hi * A$hi)
  e <- if (vector) kt_vector_mult(P$e, A$e) else kt_scalar_mult(P$e, A$e)
  dag_push(d, e, min(products), max(products), A$d1, A$d2,
           node_text(if (vector) "vector_mult" else "scalar_mult", coef, i),
           if (vector) function(x, theta, vals) vals[[coef]] * vals[[i]]
           else function(x, theta, vals) vals[[coef]][1] * vals[[i]])
}

dag_stack <- function(d, args, horizontal) {
  force_nodes(args)
  nodes <- d$nodes[args]
  lo <- min(vapply(nodes, `[[`, 0, "lo")); hi <- max(vapply(nodes, `[[`, 0, "hi"))
  rows <- vapply(nodes, `[[`, 0L, "d1"); cols <- vapply(nodes, `[[`, 0L, "d2")
  handles <- lapply(nodes, `[[`, "e")
  if (horizontal) {
    dag_push(d, kt_hstack(handles, d$n_vars), lo, hi, rows[1], sum(cols), node_text("hstack", args),
             function(x, theta, vals) unlist(vals[args]))
  } else {
    dag_push(d, kt_vstack(handles, d$n_vars), lo, hi, sum(rows), cols[1], node_text("vstack", args),
             function(x, theta, vals)
               as.vector(do.call(rbind, Map(function(v, r) matrix(v, r, cols[1]), vals[args], rows))))
  }
}

# Entries idx (0-based, column-major) of node i; name says which atom picks them.
dag_select <- function(d, i, d1, d2, idx, name) {
  force_nodes(i)
  A <- d$nodes[[i]]
  e <- switch(name, index = kt_index(A$e, d1, d2, as.integer(idx)), diag_mat = kt_diag_mat(A$e),
              upper_tri = kt_upper_tri(A$e))
  dag_push(d, e, A$lo, A$hi, d1, d2, node_text(name, i), function(x, theta, vals) vals[[i]][idx + 1L])
}
dag_index <- function(d, i, d1, d2, idx) {
  force_nodes(i)
  dag_select(d, i, d1, d2, idx, "index")
}
dag_diag_mat <- function(d, i) {
  force_nodes(i)
  n <- d$nodes[[i]]$d1
  dag_select(d, i, n, 1L, (seq_len(n) - 1L) * (n + 1L), "diag_mat")
}
dag_upper_tri <- function(d, i) {
  force_nodes(i)
  n <- d$nodes[[i]]$d1
  pos <- unlist(lapply(seq_len(n) - 1L, function(r) if (r + 1L < n) (seq(r + 1L, n - 1L)) * n + r))
  dag_select(d, i, length(pos), 1L, if (is.null(pos)) integer(0) else pos, "upper_tri")
}

dag_transpose <- function(d, i) {
  force_nodes(i)
  A <- d$nodes[[i]]
  dag_push(d, kt_transpose(A$e), A$lo, A$hi, A$d2, A$d1, node_text("transpose", i),
           function(x, theta, vals) as.vector(t(matrix(vals[[i]], A$d1, A$d2))))
}

dag_reshape <- function(d, i, d1, d2) {
  force_nodes(i)
  A <- d$nodes[[i]]
  dag_push(d, kt_reshape(A$e, d1, d2), A$lo, A$hi, d1, d2, node_text("reshape", i),
           function(x, theta, vals) vals[[i]])
}

dag_promote <- function(d, i, d1, d2) {
  force_nodes(i)
  A <- d$nodes[[i]]
  dag_push(d, kt_promote(A$e, d1, d2), A$lo, A$hi, d1, d2, node_text("promote", i),
           function(x, theta, vals) rep(vals[[i]], d1 * d2))
}

# Repeats a 1 x d2 row, a d1 x 1 column or a scalar.
dag_broadcast <- function(d, i, d1, d2) {
  force_nodes(i)
  A <- d$nodes[[i]]
  dag_push(d, kt_broadcast(A$e, d1, d2), A$lo, A$hi, d1, d2, node_text("broadcast", i),
           function(x, theta, vals) {
             v <- vals[[i]]
             if (length(v) == 1L) rep(v, d1 * d2)
             else if (A$d1 == 1L) as.vector(matrix(v, d1, d2, byrow = TRUE))
             else rep(v, d2)
           })
}

dag_sum <- function(d, i, axis) {
  force_nodes(i)
  A <- d$nodes[[i]]
  terms <- switch(as.character(axis), `-1` = A$d1 * A$d2, `0` = A$d1, `1` = A$d2)
  d2 <- switch(as.character(axis), `-1` = 1L, `0` = A$d2, `1` = A$d1)
  dag_push(d, kt_sum(A$e, axis), min(0, A$lo * terms), max(0, A$hi * terms), 1L, d2,
           sprintf("sum(n%d, %d)", i, axis), function(x, theta, vals) {
             M <- matrix(vals[[i]], A$d1, A$d2)
             switch(as.character(axis), `-1` = sum(M), `0` = colSums(M), `1` = rowSums(M))
           })
}

dag_trace <- function(d, i) {
  force_nodes(i)
  A <- d$nodes[[i]]
  pos <- seq(1L, A$d1 * A$d2, by = A$d1 + 1L)
  dag_push(d, kt_trace(A$e), min(0, A$lo * length(pos)), max(0, A$hi * length(pos)), 1L, 1L,
           node_text("trace", i), function(x, theta, vals) sum(vals[[i]][pos]))
}

dag_diag_vec <- function(d, i) {
  force_nodes(i)
  A <- d$nodes[[i]]
  s <- A$d1 * A$d2
  dag_push(d, kt_diag_vec(A$e), min(0, A$lo), max(0, A$hi), s, s, node_text("diag_vec", i),
           function(x, theta, vals) {
             M <- matrix(0, s, s)
             M[cbind(seq_len(s), seq_len(s))] <- vals[[i]]
             as.vector(M)
           })
}

# Node i brought to a d1 x d2 shape by the cheapest linear atom that can:
# transpose, reshape, promote, broadcast, else an index with repeats.
dag_fit <- function(d, i, d1, d2) {
  force_nodes(i)
  m <- d$nodes[[i]]$d1; n <- d$nodes[[i]]$d2
  if (m == d1 && n == d2) return(i)
  if (m == d2 && n == d1 && runif(1) < 0.5) return(dag_transpose(d, i))
  if (m * n == d1 * d2) return(dag_reshape(d, i, d1, d2))
  if (m * n == 1L) return(if (runif(1) < 0.5) dag_promote(d, i, d1, d2) else dag_broadcast(d, i, d1, d2))
  if ((m == 1L && n == d2) || (n == 1L && m == d1)) return(dag_broadcast(d, i, d1, d2))
  dag_index(d, i, d1, d2, sample.int(m * n, d1 * d2, replace = TRUE) - 1L)
}

# Scales a node whose entries may grow large back into [-3, 3].
dag_tame <- function(d, i) {
  force_nodes(i)
  m <- mag_of(d, i)
  if (m <= 6) i else dag_mult(d, dag_constant(d, 3 / m), i, FALSE)
}

dag_evaluate <- function(d, x) {
  vals <- vector("list", length(d$nodes))
  for (i in seq_along(d$nodes)) vals[[i]] <- d$nodes[[i]]$eval(x, d$theta, vals)
  vals
}

dag_listing <- function(d, roots) {
  lines <- vapply(seq_along(d$nodes), function(i) {
    a <- d$nodes[[i]]
    sprintf("  n%d = %s  [%dx%d]", i, a$text, a$d1, a$d2)
  }, "")
  cons <- if (length(roots$constraints)) paste0("n", roots$constraints, collapse = " ") else "none"
  paste(c(lines, sprintf("objective n%d, constraints %s", roots$objective, cons)), collapse = "\n")
}

# A multiplier's factor: a fresh parameter, one the graph already uses, or an
# expression of parameters (the multiplier recomputes it after an update).
dag_coefficient <- function(d, d1 = 1L, d2 = 1L) {
  switch(sample.int(6L, 1L),
    dag_parameter(d, d1, d2, -1.5, 1.5),
    dag_parameter(d, d1, d2, -1.5, 1.5),
    dag_parameter(d, d1, d2, -1.5, 1.5),
    {
      same <- Filter(function(i) startsWith(d$nodes[[i]]$text, "parameter") &&
                       d$nodes[[i]]$d1 == d1 && d$nodes[[i]]$d2 == d2, seq_along(d$nodes))
      if (length(same)) same[length(same)] else dag_parameter(d, d1, d2, -1.5, 1.5)
    },
    dag_unary(d, dag_parameter(d, d1, d2, -1.5, 0.4), "exp"),
    dag_add(d, dag_parameter(d, d1, d2, -0.75, 0.75), dag_fit(d, dag_parameter(d, d2, d1, -0.75, 0.75), d1, d2))
  )
}

# One construction around a shared node s; returns the node built last.
dag_share_around <- function(d, s, move) {
  m <- d$nodes[[s]]$d1; n <- d$nodes[[s]]$d2
  f <- function(i) dag_any_unary(d, i)
  coef <- function(d1 = 1L, d2 = 1L) dag_coefficient(d, d1, d2)
  switch(move,
    dag_add(d, s, f(s)),                                              # s + f(s)
    dag_add(d, f(s), s),                                              # f(s) + s
    dag_add(d, dag_mult(d, coef(), s, FALSE), f(s)),                  # a s + g(s)
    dag_add(d, dag_mult(d, coef(m, n), f(s), TRUE), s),               # p ∘ f(s) + s
    if (runif(1) < 0.5) dag_stack(d, c(s, f(s)), TRUE) else dag_stack(d, c(s, f(s), s), TRUE),
    dag_stack(d, c(f(s), s, s), FALSE),                               # [f(s); s; s]
    {                                                                 # s fitted to another node
      t <- sample.int(length(d$nodes), 1L)
      u <- dag_fit(d, s, d$nodes[[t]]$d1, d$nodes[[t]]$d2)
      dag_add(d, dag_add(d, u, t), f(u))
    },
    {                                                                 # a reduction of s, repeated back
      axis <- sample(-1:1, 1L)
      r <- dag_sum(d, s, axis)
      back <- if (axis == -1L) dag_promote(d, r, m, n)
              else if (axis == 0L) dag_broadcast(d, r, m, n)
              else dag_broadcast(d, dag_reshape(d, r, m, 1L), m, n)
      dag_add(d, dag_tame(d, back), f(s))
    },
    if (runif(1) < 0.5) dag_add(d, dag_transpose(d, f(dag_transpose(d, s))), s)
    else dag_add(d, dag_reshape(d, f(dag_reshape(d, s, m * n, 1L)), m, n), s),
    {                                                                 # level k = f(level k-1) + level k-2
      below <- s; last <- f(s)
      for (k in seq_len(sample(3:5, 1L))) {
        reuse <- if (runif(1) < 0.5) below else dag_mult(d, coef(), below, FALSE)
        nxt <- dag_tame(d, dag_add(d, f(last), reuse))
        below <- last; last <- nxt
      }
      last
    },
    {                                                                 # square selections and reductions
      k <- max(2L, min(3L, m))
      q <- dag_fit(d, s, k, k); fq <- f(q)
      tr <- dag_trace(d, dag_add(d, q, fq))
      dg <- dag_add(d, dag_diag_vec(d, dag_diag_mat(d, q)), fq)
      dag_tame(d, dag_stack(d, c(dag_reshape(d, dg, k * k, 1L), dag_upper_tri(d, fq),
                                 dag_diag_mat(d, fq), tr), FALSE))
    },
    switch(sample.int(3L, 1L),                                        # s twice, or s plus an offset
           dag_add(d, s, s), dag_stack(d, c(s, s), TRUE),
           dag_add(d, s, dag_fit(d, dag_parameter(d, 1L, sample(1:2, 1L), -0.5, 0.5), m, n))),
    dag_add(d, dag_unary(d, f(s), "neg"), dag_mult(d, coef(), s, FALSE)),  # -f(s) + a s
    { g <- f(s); dag_add(d, f(g), g) },                               # f(g(s)) + g(s)
    {                                                                 # two functions of one affine node
      v <- dag_fit(d, sample.int(4L, 1L), m, n)                       # whose Jacobian follows a parameter
      a <- if (runif(1) < 0.5) dag_mult(d, coef(), v, FALSE) else dag_mult(d, coef(m, n), v, TRUE)
      dag_add(d, dag_add(d, f(a), f(a)), s)
    },
    dag_add(d, dag_fit(d, sample.int(4L, 1L), m, n), f(s))            # a variable next to f(s)
  )
}
dag_moves <- 16L

dag_leaves <- function(d) {
  dag_variable(d, 2L, 2L, 0L)
  dag_variable(d, 3L, 1L, 4L)
  dag_variable(d, 1L, 1L, 7L)
  dag_variable(d, 1L, 3L, 2L)  # overlaps the first two
}

# Objective sum(A) + a sum(B) + f(sum(C)); the constraints hold a node of the
# objective and usually B and f(B), plus some of A, the objective itself and
# a column sum of B.
dag_roots <- function(d, A) {
  size <- length(d$nodes)
  B <- if (size > 6) sample(5:size, 1L) else A
  C <- sample.int(size, 1L)
  t1 <- dag_sum(d, A, -1L)
  t2 <- dag_sum(d, B, -1L)
  if (runif(1) < 0.5) t2 <- dag_mult(d, dag_coefficient(d), t2, FALSE)
  t3 <- dag_any_unary(d, dag_tame(d, dag_sum(d, C, -1L)))
  obj <- dag_add(d, dag_add(d, t1, t2), t3)
  cons <- pick_one(c(A, B, t1, t2, t3))
  if (runif(1) < 0.75) cons <- c(cons, B, dag_any_unary(d, B))
  if (runif(1) < 0.5) cons <- c(cons, A)
  if (runif(1) < 0.25) cons <- c(cons, obj)
  if (runif(1) < 0.3) cons <- c(cons, dag_sum(d, B, 0L))
  if (runif(1) < 0.1) cons <- integer(0)
  list(objective = obj, constraints = cons[sample.int(length(cons))])
}

# The objective and constraint values of a reading against the dense
# evaluation of the graph.
expect_dag_values <- function(d, roots, got, x) {
  want <- dag_evaluate(d, x)
  expect_equal(got$f, want[[roots$objective]], tolerance = 1e-11)
  expect_equal(got$c, unlist(want[roots$constraints]) %||% numeric(0), tolerance = 1e-11)
}

# Reads the problem in solver order at x and checks it against the dense
# evaluation; reading again, also after a Hessian with other weights, gives
# the same numbers; then every derivative against finite differences.
expect_dag_round <- function(d, roots, prob, x) {
  m <- sum(vapply(d$nodes[roots$constraints], function(a) a$d1 * a$d2, 0))
  w1 <- runif(m, -2, 2); w2 <- runif(m, -2, 2)
  first <- read_in_order(prob, x, 0.7, w1)
  expect_dag_values(d, roots, first, x)
  expect_identical(read_in_order(prob, x, 0.7, w1), first)
  kt_hessian(prob, -1.3, w2)
  expect_identical(read_in_order(prob, x, 0.7, w1), first)
  expect_derivatives_match(prob, x)
}

# A second problem over the same nodes, read at y between two readings of the
# first at x: it reads its own values, and the first comes back as it was.
expect_second_problem <- function(d, roots, prob, other_roots, other) {
  m <- sum(vapply(d$nodes[roots$constraints], function(a) a$d1 * a$d2, 0))
  m2 <- sum(vapply(d$nodes[other_roots$constraints], function(a) a$d1 * a$d2, 0))
  x <- runif(d$n_vars, 0.1, 0.9); y <- runif(d$n_vars, 0.1, 0.9)
  w <- runif(m, -2, 2)
  before <- read_in_order(prob, x, 0.7, w)
  expect_dag_values(d, other_roots, read_in_order(other, y, 1.1, runif(m2, -2, 2)), y)
  expect_identical(read_in_order(prob, x, 0.7, w), before)
  expect_derivatives_match(other, y)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

dag_problem <- function(d, roots) {
  handles <- lapply(d$nodes[roots$constraints], `[[`, "e")
  prob <- kt_problem(d$nodes[[roots$objective]]$e, handles, FALSE)
  kt_init_derivatives(prob)
  prob
}

# The problem over the DAG's roots, every updatable parameter registered,
# `rounds` rounds with new parameter values between them. With `second`, each
# round also checks a second problem over the same nodes (the first one's
# objective and constraints as its constraints). On a failure, the graph is
# listed under `label` and FALSE returned.
expect_dag <- function(d, roots, rounds, points = 1L, label = "graph", second = FALSE) {
  prob <- dag_problem(d, roots)
  if (second) {
    first_con <- roots$constraints[1]
    other_roots <- list(objective = if (is.na(first_con)) dag_any_unary(d, roots$objective)
                                    else dag_sum(d, first_con, -1L),
                        constraints = c(roots$objective, rev(roots$constraints)))
    other <- dag_problem(d, other_roots)
  }
  if (length(d$params)) kt_register_params(prob, d$params)
  ok <- TRUE
  note_failures <- function(e) {
    if (inherits(e, c("expectation_failure", "expectation_error"))) ok <<- FALSE
  }
  for (round in seq_len(rounds)) {
    for (p in seq_len(points)) {
      x <- runif(d$n_vars, 0.1, 0.9)
      withCallingHandlers(expect_dag_round(d, roots, prob, x), expectation = note_failures)
    }
    if (second)
      withCallingHandlers(expect_second_problem(d, roots, prob, other_roots, other),
                          expectation = note_failures)
    if (!ok) {
      fail(paste0(label, ", parameter round ", round, ":\n", dag_listing(d, roots),
                  if (second) sprintf("; second objective n%d", other_roots$objective)))
      return(FALSE)
    }
    if (length(d$params)) {
      d$theta <- runif(length(d$theta), d$theta_lo, d$theta_hi)
      kt_update_params(prob, d$theta)
    }
  }
  TRUE
}

test_that("the small reproductions of shared-node faults", {
  set.seed(3)
  u <- function(d, i, name) dag_unary(d, i, name)
  cases <- list(
    "s + exp(s)" = function(d, v) {
      s <- u(d, v, "sin")
      list(objective = dag_sum(d, dag_add(d, s, u(d, s, "exp")), -1L), constraints = integer(0))
    },
    "exp(s) + s" = function(d, v) {
      s <- u(d, v, "sin")
      list(objective = dag_sum(d, dag_add(d, u(d, s, "exp"), s), -1L), constraints = integer(0))
    },
    "sum of [s, exp(s)]" = function(d, v) {
      s <- u(d, v, "sin")
      list(objective = dag_sum(d, dag_stack(d, c(s, u(d, s, "exp")), TRUE), -1L),
           constraints = integer(0))
    },
    "sum(s) + sum(sin(s)), s a constraint" = function(d, v) {
      s <- u(d, v, "exp")
      list(objective = dag_add(d, dag_sum(d, s, -1L), dag_sum(d, u(d, s, "sin"), -1L)), constraints = s)
    },
    "s + s" = function(d, v) {
      s <- u(d, v, "cos")
      list(objective = dag_sum(d, dag_add(d, s, s), -1L), constraints = s)
    },
    "a s + cos(s), a a parameter" = function(d, v) {
      s <- u(d, v, "sin")
      a <- dag_parameter(d, 1L, 1L, -1.5, 1.5)
      list(objective = dag_sum(d, dag_add(d, dag_mult(d, a, s, FALSE), u(d, s, "cos")), -1L),
           constraints = s)
    },
    "p * exp(s) + s, p a parameter" = function(d, v) {
      s <- u(d, v, "tanh")
      e <- dag_add(d, dag_mult(d, dag_parameter(d, 2L, 1L, -1.5, 1.5), u(d, s, "exp"), TRUE), s)
      list(objective = dag_sum(d, e, -1L), constraints = c(e, u(d, s, "sin")))
    },
    "[exp(s); s; s] summed" = function(d, v) {
      s <- u(d, dag_transpose(d, v), "sin")
      list(objective = dag_sum(d, dag_stack(d, c(u(d, s, "exp"), s, s), FALSE), -1L), constraints = s)
    },
    "constraint c = sin(s) inside the objective sum(c + exp(c))" = function(d, v) {
      s <- u(d, v, "exp")
      c <- u(d, s, "sin")
      list(objective = dag_sum(d, dag_add(d, c, u(d, c, "exp")), -1L),
           constraints = c(c, s, u(d, s, "cos")))
    },
    "s under the objective and three constraints" = function(d, v) {
      s <- u(d, v, "sin")
      obj <- dag_add(d, dag_sum(d, u(d, s, "exp"), -1L), dag_sum(d, s, -1L))
      list(objective = obj, constraints = c(u(d, s, "cos"), s, u(d, s, "power(2)"), obj))
    },
    "chain: level k = sin(level k-1) + level k-2" = function(d, v) {
      a <- u(d, v, "sin"); b <- u(d, a, "exp")
      for (k in 1:5) { nxt <- dag_add(d, u(d, b, "sin"), a); a <- b; b <- nxt }
      list(objective = dag_sum(d, b, -1L), constraints = c(a, b))
    },
    "transpose(exp(transpose(s))) + s" = function(d, v) {
      s <- u(d, dag_reshape(d, v, 1L, 2L), "sin")
      e <- dag_add(d, dag_transpose(d, u(d, dag_transpose(d, s), "exp")), s)
      list(objective = dag_sum(d, e, -1L), constraints = e)
    },
    "broadcast(sum(s, 0)) + exp(s)" = function(d, v) {
      s <- u(d, dag_stack(d, c(v, v), TRUE), "sin")
      e <- dag_add(d, dag_broadcast(d, dag_sum(d, s, 0L), 2L, 2L), u(d, s, "exp"))
      list(objective = dag_sum(d, e, -1L), constraints = dag_sum(d, s, 1L))
    },
    "exp(p * v) + sin(p * v), p a parameter" = function(d, v) {
      a <- dag_mult(d, dag_parameter(d, 2L, 1L, -1.5, 1.5), v, TRUE)
      e <- dag_add(d, u(d, a, "exp"), u(d, a, "sin"))
      list(objective = dag_sum(d, e, -1L), constraints = c(u(d, a, "cos"), a))
    },
    "exp(p) s + s and p s, p a parameter under two multipliers" = function(d, v) {
      s <- u(d, v, "sin")
      p <- dag_parameter(d, 1L, 1L, -1.5, 0.4)
      e <- dag_add(d, dag_mult(d, u(d, p, "exp"), s, FALSE), s)
      list(objective = dag_sum(d, e, -1L), constraints = dag_mult(d, p, u(d, s, "exp"), FALSE))
    },
    "index(s) with repeats + exp of it" = function(d, v) {
      s <- u(d, v, "sin")
      i <- dag_index(d, s, 2L, 2L, c(1L, 1L, 0L, 1L))
      list(objective = dag_sum(d, dag_add(d, i, u(d, i, "exp")), -1L),
           constraints = dag_trace(d, dag_add(d, i, i)))
    }
  )
  for (name in names(cases)) {
    d <- dag_new(2L)
    v <- dag_variable(d, 2L, 1L, 0L)
    roots <- cases[[name]](d, v)
    expect_dag(d, roots, rounds = 3L, label = name, second = TRUE)
  }

  # s + exp(s), s = sin(x): the Hessian is diagonal with entries
  # -sin x + e^{sin x} (cos^2 x - sin x), whichever operand comes first.
  v <- kt_variable(2L, 1L, 0L, 2L); s <- kt_sin(v)
  x <- c(0.3, -0.7)
  want <- -sin(x) + exp(sin(x)) * (cos(x)^2 - sin(x))
  for (e in list(kt_add(s, kt_exp(s)), kt_add(kt_exp(s), s))) {
    p <- kt_problem(kt_sum(e, -1L), list(), FALSE)
    kt_init_derivatives(p)
    H <- read_in_order(p, x, 1, numeric(0))$H
    expect_equal(H, want, tolerance = 1e-14)
    expect_equal(round(H, 4), c(0.5338, 1.2896))
  }
})

test_that("random DAGs with heavy sharing match finite differences over parameter updates", {
  set.seed(11)
  used <- integer(dag_moves)
  kinds <- character(0)
  for (graph in 1:30) {
    d <- dag_new(8L)
    dag_leaves(d)
    dag_any_unary(d, sample.int(4L, 1L))
    last <- length(d$nodes)
    for (k in seq_len(sample(2:4, 1L))) {
      size <- length(d$nodes)
      s <- switch(sample.int(4L, 1L), size, size, max(1L, size - sample(0:3, 1L)), sample.int(size, 1L))
      move <- sample.int(dag_moves, 1L)
      used[move] <- used[move] + 1L
      last <- dag_tame(d, dag_share_around(d, s, move))
    }
    roots <- dag_roots(d, last)
    kinds <- c(kinds, sub("[ (].*$", "", vapply(d$nodes, `[[`, "", "text")))
    if (!expect_dag(d, roots, rounds = 2L, label = paste("graph", graph), second = graph %% 4L == 0L)) break
  }
  # Together the graphs use every construction, atom and leaf.
  expect_true(all(used > 0))
  every <- c("variable", "parameter", "constant", "add", "scalar_mult", "vector_mult", "hstack",
             "vstack", "index", "diag_mat", "upper_tri", "transpose", "reshape", "promote",
             "broadcast", "sum", "trace", "diag_vec", sub("\\(.*", "", names(dag_unaries)))
  expect_setequal(unique(kinds), every)
})
