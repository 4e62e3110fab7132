# Dense matrix of a CSR result list (0-based indices).
csr_dense <- function(l) {
  m <- l$shape[1]; n <- l$shape[2]
  d <- matrix(0, m, n)
  if (length(l$data)) {
    rows <- rep(seq_len(m), diff(l$indptr))
    d[cbind(rows, l$indices + 1L)] <- l$data
  }
  d
}

# Absolute agreement within tol times the magnitude of the compared values.
expect_close <- function(actual, expected, tol, what) {
  allowed <- tol * max(1, abs(actual), abs(expected))
  err <- max(0, abs(actual - expected))
  expect(identical(dim(actual), dim(expected)) && err <= allowed,
         sprintf("%s differs from finite differences by %.3g (allowed %.3g)", what, err, allowed))
}

# Evaluates a problem in solver order at x and returns what it produced.
evaluate_at <- function(prob, x) {
  f <- kt_objective_forward(prob, x)
  con <- kt_constraint_forward(prob, x)
  g <- kt_gradient(prob)
  J <- csr_dense(kt_jacobian(prob))
  list(f = f, c = con, g = g, J = J)
}

# Checks gradient, Jacobian and the Hessian of the Lagrangian (random
# objective weight and multipliers) against central differences of ketrin's
# own values and gradients, and the lower-triangle coordinate values against
# the full CSR Hessian.
expect_derivatives_match <- function(prob, x, tol = 1e-6, step = 1e-6) {
  kt_init_derivatives(prob)
  kt_init_jacobian_coo(prob)
  kt_init_hessian_coo(prob)
  n <- length(x)
  m <- length(kt_constraint_forward(prob, x))
  obj_w <- runif(1, -2, 2)
  w <- runif(m, -2, 2)
  lag_grad <- function(e) obj_w * e$g + drop(crossprod(e$J, w))
  fd_g <- numeric(n); fd_J <- matrix(0, m, n); fd_H <- matrix(0, n, n)
  for (j in seq_len(n)) {
    h <- step * (1 + abs(x[j]))
    xp <- x; xp[j] <- xp[j] + h
    xm <- x; xm[j] <- xm[j] - h
    p <- evaluate_at(prob, xp); q <- evaluate_at(prob, xm)
    fd_g[j] <- (p$f - q$f) / (2 * h)
    fd_J[, j] <- (p$c - q$c) / (2 * h)
    fd_H[, j] <- (lag_grad(p) - lag_grad(q)) / (2 * h)
  }
  at <- evaluate_at(prob, x)
  H <- csr_dense(kt_hessian(prob, obj_w, w))
  expect_close(at$g, fd_g, tol, "gradient")
  expect_close(at$J, fd_J, tol, "Jacobian")
  expect_close(H, fd_H, 10 * tol, "Hessian of the Lagrangian")
  expect_identical(H, t(H))

  # Coordinate forms in solver order: values line up with their patterns.
  js <- kt_jacobian_sparsity(prob)
  evaluate_at(prob, x)
  jv <- kt_jacobian_values(prob)
  expect_length(jv, length(js$rows))
  if (m > 0) expect_equal(at$J[cbind(js$rows + 1L, js$cols + 1L)], jv)
  hs <- kt_hessian_sparsity(prob)
  hv <- kt_hessian_values(prob, obj_w, w)
  expect_true(all(hs$cols <= hs$rows))
  expect_identical(hv, H[cbind(hs$rows + 1L, hs$cols + 1L)])
  lower <- H
  lower[upper.tri(lower)] <- 0
  dense_lower <- matrix(0, n, n)
  dense_lower[cbind(hs$rows + 1L, hs$cols + 1L)] <- hv
  expect_identical(dense_lower, lower)
}

# Everything a solver reads at x, asked in solver order: objective,
# constraints, gradient, Jacobian, then the Lagrangian Hessian for obj_w, w.
read_in_order <- function(prob, x, obj_w, w) {
  f <- kt_objective_forward(prob, x)
  con <- kt_constraint_forward(prob, x)
  g <- kt_gradient(prob)
  J <- kt_jacobian(prob)
  H <- kt_hessian(prob, obj_w, w)
  list(f = f, c = con, g = g, J = J$data, H = H$data)
}
