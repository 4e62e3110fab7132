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
  vector_mult = function() kt_vector_mult(p_vector, kt_exp(X))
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
