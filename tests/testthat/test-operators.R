# Operator entry points: values and derivatives against plain R and finite
# differences, parameter updates, a real constrained solve, and every bad
# input refused with an R error (in a child process, so a crash would show).

# A CSR list of the problem's (data, indices, indptr, shape) as a dense matrix.
dense_csr <- function(M) {
  D <- matrix(0, M$shape[1], M$shape[2])
  for (r in seq_len(M$shape[1])) {
    k <- seq.int(M$indptr[r] + 1L, length.out = M$indptr[r + 1L] - M$indptr[r])
    D[r, M$indices[k] + 1L] <- M$data[k]
  }
  D
}

fd_check <- function(prob, n, m, x, w = rep(0.5, m), tol = 1e-5) {
  kt_init_jacobian_coo(prob)
  kt_init_hessian_coo(prob)
  f <- function(p) kt_objective_forward(prob, p)
  lag_grad <- function(p) {
    kt_objective_forward(prob, p)
    g <- kt_gradient(prob)
    if (m > 0) {
      kt_constraint_forward(prob, p)
      g <- g + drop(crossprod(dense_csr(kt_jacobian(prob)), w))
    }
    g
  }
  h <- 1e-6
  fd_g <- vapply(seq_len(n), function(j) {
    e <- replace(numeric(n), j, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, 0)
  fd_H <- sapply(seq_len(n), function(j) {
    e <- replace(numeric(n), j, h)
    (lag_grad(x + e) - lag_grad(x - e)) / (2 * h)
  })
  kt_objective_forward(prob, x)
  if (m > 0) kt_constraint_forward(prob, x)
  expect_equal(kt_gradient(prob), fd_g, tolerance = tol)
  expect_equal(dense_csr(kt_hessian(prob, 1, w)), (fd_H + t(fd_H)) / 2, tolerance = tol)
}

test_that("products, linear maps and forms match plain R and finite differences", {
  n <- 6L
  x <- kt_variable(n, 1L, 0L, n)
  X <- kt_variable(2L, 3L, 0L, n)            # x as a 2 x 3 matrix
  A <- matrix(c(1, -2, 0.5, 3, 0, 1), 2, 3)  # 2 x 3
  As <- as(as(A, "CsparseMatrix"), "RsparseMatrix")
  Q <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 2), 3)) # symmetric 3 x 3
  a <- kt_parameter(2L, 3L, 0L, n, as.double(A))         # column-major A
  E <- kt_exp(X)
  cases <- list(
    list(kt_elementwise_mult(kt_sin(x), kt_exp(x)), function(v) sin(v) * exp(v)),
    list(kt_matmul(E, kt_transpose(E)), function(v) { M <- matrix(exp(v), 2); M %*% t(M) }),
    list(kt_left_matmul(kt_reshape(kt_exp(x), 3L, 2L), As@p, As@j, As@x, 3L),
         function(v) A %*% matrix(exp(v), 3)),
    list(kt_left_matmul_dense(NULL, kt_reshape(kt_exp(x), 3L, 2L), 2L, 3L, as.double(t(A))),
         function(v) A %*% matrix(exp(v), 3)),
    list(kt_left_matmul_dense(a, kt_reshape(kt_sin(x), 3L, 2L), 2L, 3L, double()),
         function(v) A %*% matrix(sin(v), 3)),
    list(kt_right_matmul_dense(NULL, E, 3L, 2L, as.double(t(t(A)))),
         function(v) matrix(exp(v), 2) %*% t(A)),
    list(kt_quad_form_dense(NULL, kt_sin(kt_index(x, 3L, 1L, 0:2)), as.double(Q)),
         function(v) drop(crossprod(sin(v[1:3]), Q %*% sin(v[1:3])))),
    list(kt_prod(kt_exp(x)), function(v) prod(exp(v))),
    list(kt_convolve(kt_parameter(3L, 1L, -1L, n, c(1, -2, 0.5)), kt_sin(x)),
         function(v) convolve(sin(v), rev(c(1, -2, 0.5)), type = "open"))
  )
  pt <- c(0.3, -0.2, 0.5, 0.1, -0.4, 0.7)
  for (k in seq_along(cases)) {
    node <- cases[[k]][[1]]
    want <- as.vector(cases[[k]][[2]](pt))
    # values: the node as the only constraint
    obj <- kt_sum(kt_power(node, 2), -1L)
    prob <- kt_problem(obj, list(node), FALSE)
    kt_init_derivatives(prob)
    kt_constraint_forward(prob, pt)
    cons <- kt_constraint_forward(prob, pt)
    expect_equal(as.vector(cons), want, tolerance = 1e-12, info = k)
    fd_check(prob, n, length(want), pt, w = seq(0.2, 1, length.out = length(want)))
  }
})

test_that("parameter factors follow updates: quadratic form xᵀQx, gradient 2Qx, Hessian 2Q", {
  n <- 3L
  x <- kt_variable(n, 1L, 0L, n)
  Q1 <- matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4), 3)
  Q2 <- matrix(c(1, 0, 2, 0, 2, 0, 2, 0, 5), 3)
  q <- kt_parameter(3L, 3L, 0L, n, as.double(Q1))
  prob <- kt_problem(kt_quad_form_dense(q, x, double()), list(), FALSE)
  kt_register_params(prob, list(q))
  kt_init_derivatives(prob)
  pt <- c(0.5, -1, 2)
  for (Q in list(Q1, Q2)) {
    kt_update_params(prob, as.double(Q))
    expect_equal(kt_objective_forward(prob, pt), drop(pt %*% Q %*% pt))
    expect_equal(kt_gradient(prob), drop(2 * Q %*% pt))
    expect_equal(dense_csr(kt_hessian(prob, 1, numeric())), 2 * Q)
  }
})

test_that("HS071 built from the operators is solved by nloptr with ketrin's derivatives", {
  skip_if_not_installed("nloptr")
  n <- 4L
  x <- kt_variable(n, 1L, 0L, n)
  xi <- function(i) kt_index(x, 1L, 1L, as.integer(i - 1L))
  # x1 x4 (x1 + x2 + x3) + x3
  f <- kt_add(kt_elementwise_mult(kt_elementwise_mult(xi(1), xi(4)), kt_sum(kt_index(x, 3L, 1L, 0:2), -1L)), xi(3))
  g1 <- kt_prod(x)                               # x1 x2 x3 x4 >= 25
  g2 <- kt_quad_form_dense(NULL, x, as.double(diag(4)))  # sum x^2 = 40
  prob <- kt_problem(f, list(g1, g2), FALSE)
  kt_init_jacobian_coo(prob)
  jac <- kt_jacobian_sparsity(prob)
  dense_jac <- function(p) {
    kt_constraint_forward(prob, p)
    J <- matrix(0, 2, n)
    J[cbind(jac$rows + 1L, jac$cols + 1L)] <- kt_jacobian_values(prob)
    J
  }
  res <- nloptr::nloptr(
    x0 = c(1, 5, 5, 1),
    eval_f = function(p) list(objective = kt_objective_forward(prob, p), gradient = kt_gradient(prob)),
    lb = rep(1, 4), ub = rep(5, 4),
    eval_g_ineq = function(p) {
      list(constraints = 25 - kt_constraint_forward(prob, p)[1], jacobian = -dense_jac(p)[1, , drop = FALSE])
    },
    eval_g_eq = function(p) {
      list(constraints = kt_constraint_forward(prob, p)[2] - 40, jacobian = dense_jac(p)[2, , drop = FALSE])
    },
    opts = list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-10, maxeval = 500)
  )
  expect_equal(res$objective, 17.0140173, tolerance = 1e-7)
  expect_equal(res$solution, c(1, 4.742999, 3.821151, 1.379408), tolerance = 1e-5)
})

test_that("bad operator inputs are R errors, never crashes", {
  skip_if_not_installed("callr")
  out <- callr::r(function() {
    library(ketrin)
    n <- 4L
    x <- kt_variable(n, 1L, 0L, n)
    M <- kt_variable(2L, 2L, 0L, n)
    y <- kt_variable(1L, 1L, 3L, n)
    p4 <- kt_parameter(2L, 2L, 0L, n, c(1, 2, 3, 4))
    msg <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
    c(
      csr_start = msg(kt_left_matmul(x, c(1L, 2L), 0L, 1, 4L)),
      csr_end = msg(kt_left_matmul(x, c(0L, 5L), 0L, 1, 4L)),
      csr_decreasing = msg(kt_left_matmul(x, c(0L, 1L, 0L), 0L, 1, 4L)),
      csr_column = msg(kt_left_matmul(x, c(0L, 1L), 7L, 1, 4L)),
      csr_na = msg(kt_left_matmul(x, c(0L, 1L), NA_integer_, 1, 4L)),
      csr_order = msg(kt_left_matmul(x, c(0L, 2L), c(2L, 1L), c(1, 1), 4L)),
      csr_type = msg(kt_left_matmul(x, c(0, 1), 0L, 1, 4L)),
      csr_lengths = msg(kt_left_matmul(x, c(0L, 1L), c(0L, 1L), 1, 4L)),
      ncols = msg(kt_left_matmul(x, c(0L, 1L), 0L, 1, 0L)),
      shape = msg(kt_left_matmul(x, c(0L, 1L), 0L, 1, 3L)),
      dense_length = msg(kt_left_matmul_dense(NULL, x, 2L, 4L, c(1, 2, 3))),
      dense_both = msg(kt_left_matmul_dense(p4, M, 2L, 2L, c(1, 2, 3, 4))),
      dense_neither = msg(kt_right_matmul_dense(NULL, M, 2L, 2L, double())),
      dense_param_size = msg(kt_left_matmul_dense(p4, x, 2L, 4L, double())),
      dense_not_param = msg(kt_left_matmul_dense(x, M, 2L, 2L, double())),
      quad_not_sym = msg(kt_quad_form(kt_index(x, 2L, 1L, 0:1), c(0L, 1L, 2L), c(1L, 0L), c(1, 2))),
      quad_size = msg(kt_quad_form(x, c(0L, 1L, 2L), c(0L, 1L), c(1, 1))),
      quad_dense_sym = msg(kt_quad_form_dense(NULL, kt_index(x, 2L, 1L, 0:1), c(1, 2, 3, 1))),
      quad_dense_vec = msg(kt_quad_form_dense(NULL, M, as.double(diag(4)))),
      qol = msg(kt_quad_over_lin(x, kt_exp(y))),
      rel_sizes = msg(kt_rel_entr(kt_variable(2L, 1L, 0L, n), kt_variable(3L, 1L, 1L, n))),
      rel_same = msg(kt_rel_entr(x, x)),
      rel_var = msg(kt_rel_entr(kt_exp(x), x)),
      emult = msg(kt_elementwise_mult(x, M)),
      matmul = msg(kt_matmul(M, kt_variable(3L, 1L, 0L, n))),
      kron_pos = msg(kt_left_kron(p4, x, 2L, 2L, 2L, 2L, c(0L, 4L))),
      kron_type = msg(kt_left_kron(p4, x, 2L, 2L, 2L, 2L, c(0, 1))),
      kron_dims = msg(kt_left_kron(p4, x, 0L, 2L, 2L, 2L, 0L)),
      conv_kernel = msg(kt_convolve(x, x)),
      nvars = msg(kt_elementwise_mult(x, kt_variable(4L, 1L, 0L, 5L)))
    )
  })
  expect_match(out[["csr_start"]], "kt_left_matmul: `p` must start at 0")
  expect_match(out[["csr_end"]], "`p` ends at 5 but there are 1 values")
  expect_match(out[["csr_decreasing"]], "non-decreasing")
  expect_match(out[["csr_column"]], "column index i\\[1\\] = 7 is outside \\[0, 4\\)")
  expect_match(out[["csr_na"]], "outside")
  expect_match(out[["csr_order"]], "ascend within a row")
  expect_match(out[["csr_type"]], "`p` must be an integer vector")
  expect_match(out[["csr_lengths"]], "`i` has length 2, expected 1")
  expect_match(out[["ncols"]], "`n_cols` must be at least 1")
  expect_identical(out[["shape"]], "ketrin engine: internal exit(1): Error in new_left_matmul: dimension mismatch")
  expect_match(out[["dense_length"]], "`data` has length 3, expected 8")
  expect_identical(out[["dense_both"]],
                   "ketrin engine: internal exit(1): Error in new_left_matmul_dense with ptr convention")
  expect_identical(out[["dense_neither"]],
                   "ketrin engine: internal exit(1): Error in new_right_matmul_dense with ptr convention")
  expect_match(out[["dense_param_size"]], "parameter has 4 entries")
  expect_match(out[["dense_not_param"]], "parameter")
  expect_match(out[["quad_not_sym"]], "kt_quad_form: Q is not symmetric \\(entries \\[1,2\\] and \\[2,1\\] differ\\)")
  expect_match(out[["quad_size"]], "Q is 2 x 2 but the expression has 4 entries")
  expect_match(out[["quad_dense_sym"]], "entries \\[1,2\\] and \\[2,1\\] differ")
  expect_match(out[["quad_dense_vec"]], "child must be a vector, not 2 x 2")
  expect_match(out[["qol"]], "Denominator of quad-over-lin must be a scalar variable")
  expect_match(out[["rel_sizes"]], "same size, or one of them size 1")
  expect_match(out[["rel_same"]], "kt_rel_entr: the two arguments must be different variables")
  expect_match(out[["rel_var"]], "kt_rel_entr: both arguments must be variables \\(kt_variable\\)")
  expect_match(out[["emult"]], "same shape")
  expect_match(out[["matmul"]], "Error in new_matmul: dimension mismatch. X is 2 x 2, Y is 3 x 1")
  expect_match(out[["kron_pos"]], "kt_left_kron: active_blocks\\[2\\] = 4 is outside \\[0, 4\\)")
  expect_match(out[["kron_type"]], "must be an integer vector")
  expect_match(out[["kron_dims"]], "p, q, r, s must be positive")
  expect_match(out[["conv_kernel"]], "`kernel` must not depend on the variables")
  expect_match(out[["nvars"]], "different numbers of variables")
})

test_that("the matrix products' engine refuses shapes and factors with its own line, then fails", {
  X <- kt_variable(2L, 3L, 0L, 6L)   # 2 x 3
  x <- kt_variable(3L, 1L, 0L, 6L)   # a column of 3
  p6 <- kt_parameter(2L, 3L, 0L, 6L, as.double(1:6))
  mismatch <- "Error in new_left_matmul: dimension mismatch"
  cases <- list(
    # a 2 x 3 factor on a 2 x 3 expression, on either side
    list(quote(kt_left_matmul(X, c(0L, 2L, 4L), c(0L, 2L, 0L, 1L), c(1, -2, 0.5, 3), 3L)), mismatch),
    list(quote(kt_right_matmul(X, c(0L, 2L, 4L), c(0L, 2L, 0L, 1L), c(1, -2, 0.5, 3), 3L)), mismatch),
    list(quote(kt_left_matmul_dense(NULL, X, 2L, 3L, as.double(1:6))), mismatch),
    list(quote(kt_right_matmul_dense(NULL, X, 2L, 3L, as.double(1:6))), mismatch),
    list(quote(kt_left_matmul_dense(p6, X, 2L, 3L, as.double(1:6))), mismatch),  # the shape comes first
    # both or neither of a parameter and data
    list(quote(kt_left_matmul_dense(p6, x, 2L, 3L, as.double(1:6))),
         "Error in new_left_matmul_dense with ptr convention "),
    list(quote(kt_left_matmul_dense(NULL, x, 2L, 3L, double())),
         "Error in new_left_matmul_dense with ptr convention "),
    list(quote(kt_right_matmul_dense(p6, x, 3L, 2L, as.double(1:6))),
         "Error in new_right_matmul_dense with ptr convention "),
    list(quote(kt_right_matmul_dense(NULL, X, 2L, 3L, double())),  # the factor comes first
         "Error in new_right_matmul_dense with ptr convention ")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    failure <- paste0("ketrin engine: internal exit(1): ", sub(" $", "", case[[2]]))
    console <- capture.output(
      err <- expect_error(eval(case[[1]]), failure, fixed = TRUE, label = label),
      type = "message")
    expect_identical(conditionMessage(err), failure, label = label)
    expect_identical(console, case[[2]], label = label)
  }
  # what conforms is built: a 2 x 3 factor on the column, the parameter on a 3 x 2 expression
  expect_identical(kt_get_expr_dimensions(kt_left_matmul_dense(NULL, x, 2L, 3L, as.double(1:6))), c(2L, 1L))
  expect_identical(kt_get_expr_dimensions(kt_left_matmul_dense(p6, kt_variable(3L, 2L, 0L, 6L), 2L, 3L, double())),
                   c(2L, 2L))
})

test_that("prod and prod_axis_zero keep their whole Hessian blocks, diagonals as zeros", {
  # X is 3 x 2 on x[2:7] of 8 variables; entry e (0-based, column-major) is x[2 + e]
  X <- kt_variable(3L, 2L, 1L, 8L)
  xv <- c(0.3, 1.5, -2, 0.5, 3, 1.25, -0.75, 0.9)
  e <- 0:5
  cases <- list(
    prod = list(kt_prod, group = rep(0L, 6), diagonal = TRUE, nnz = 36L),
    prod_axis_zero = list(kt_prod_axis_zero, group = e %/% 3L, diagonal = TRUE, nnz = 18L),
    prod_axis_one = list(kt_prod_axis_one, group = e %% 3L, diagonal = FALSE, nnz = 6L)
  )
  for (nm in names(cases)) {
    k <- cases[[nm]]
    atom <- k[[1]](X)
    w <- 0.5 + seq_len(kt_get_expr_size(atom)) - 1
    # the atom as a constraint weighed by w, and in the objective
    for (as_constraint in c(TRUE, FALSE)) {
      label <- paste(nm, if (as_constraint) "as a constraint" else "in the objective")
      prob <- if (as_constraint) kt_problem(kt_sum(X, -1L), list(atom), FALSE) else kt_problem(kt_sum(atom, -1L), list(), FALSE)
      kt_init_derivatives(prob)
      kt_init_hessian_coo(prob)
      kt_objective_forward(prob, xv)
      kt_constraint_forward(prob, xv)
      obj_w <- if (as_constraint) 0 else 0.7
      lambda <- if (as_constraint) w else double()
      H <- kt_hessian(prob, obj_w, lambda)
      same <- outer(k$group, k$group, `==`)
      if (!k$diagonal) diag(same) <- FALSE
      want <- matrix(FALSE, 8, 8)
      want[2:7, 2:7] <- same
      got <- matrix(FALSE, 8, 8)
      got[cbind(rep(seq_len(8), diff(H$indptr)), H$indices + 1L)] <- TRUE
      expect_identical(length(H$data), k$nnz, label = label)
      expect_identical(got, want, label = label)
      # values: the Lagrangian's Hessian by numDeriv, the diagonal exactly 0
      lagrangian <- function(v) {
        p <- vapply(split(v[2:7], k$group), prod, 0)
        if (as_constraint) sum(w * p) else obj_w * sum(p)
      }
      expect_equal(csr_dense(H), numDeriv::hessian(lagrangian, xv), tolerance = 1e-7, label = label)
      expect_true(all(diag(csr_dense(H)) == 0), label = label)
      # the lower triangle of the same pattern, its values in the same order
      sp <- kt_hessian_sparsity(prob)
      lower <- want & lower.tri(want, diag = TRUE)
      expect_identical(length(sp$rows), sum(lower), label = label)
      expect_identical(sort(sp$rows * 8L + sp$cols), sort(which(t(lower)) - 1L), label = label)
      expect_equal(kt_hessian_values(prob, obj_w, lambda), csr_dense(H)[cbind(sp$rows + 1L, sp$cols + 1L)],
                   label = label)
    }
  }
})
