# Helpers of the modelling-layer tests.

# A small model shared by the table-driven tests: a vector x, a matrix X, a
# scalar parameter a and a vector parameter b, with their plain R values.
model_fixture <- function() {
  m <- ketrin_model("fixture")
  xv <- c(0.3, 0.7, 1.2)
  Xv <- matrix(c(0.5, -0.4, 0.9, 1.1, -0.8, 0.2), 2, 3)
  av <- 1.5
  bv <- c(0.5, -1, 2)
  list(m = m, x = variable(m, 3, name = "x", start = xv), X = variable(m, c(2, 3), name = "X", start = Xv),
       a = parameter(m, av, name = "a"), b = parameter(m, bv, name = "b"),
       xv = xv, Xv = Xv, av = av, bv = bv)
}

# Applies the formula f to the fixture's expressions and to plain R values at
# the point p of the NLP `obj` (variables the NLP leaves out keep their start).
formula_at <- function(fx, f, obj, p) {
  vals <- list(x = fx$xv, X = fx$Xv)
  u <- obj$unpack(p)
  vals[names(u)] <- u
  f(vals$x, vals$X, fx$av, fx$bv)
}

# Checks an expression's value against plain R evaluation of the same formula,
# then its derivatives against numDeriv on that plain R formula: gradient of
# sum(f), Jacobian of f (as constraint rows), Hessian of the Lagrangian.
expect_formula_matches <- function(f, label, derivatives = TRUE) {
  fx <- model_fixture()
  e <- f(fx$x, fx$X, fx$a, fx$b)
  ref <- f(fx$xv, fx$Xv, fx$av, fx$bv)
  got <- value(e)
  expect_equal(got, ref, tolerance = 1e-12, label = paste(label, "value"))
  if (!derivatives) return(invisible())
  rows <- constraint(e, -Inf, Inf)
  obj <- nlp(sum(e), list(rows))
  p <- obj$par + seq_along(obj$par) * 0.01
  plain <- function(q) as.vector(formula_at(fx, f, obj, q))
  expect_equal(obj$fn(p), sum(plain(p)), tolerance = 1e-10, label = paste(label, "objective"))
  expect_equal(obj$gr(p), numDeriv::grad(function(q) sum(plain(q)), p), tolerance = 1e-6,
               label = paste(label, "gradient"))
  mrows <- length(obj$con(p))
  if (mrows > 0L) {
    expect_equal(obj$con(p), plain(p), tolerance = 1e-10, label = paste(label, "constraints"))
    expect_equal(obj$jacobian(p, "matrix"), numDeriv::jacobian(plain, p), tolerance = 1e-6,
                 label = paste(label, "Jacobian"))
  }
  lambda <- seq(-1, 1, length.out = mrows)
  lag <- function(q) {
    v <- plain(q)
    0.7 * sum(v) + if (mrows > 0L) sum(lambda * v) else 0
  }
  H <- obj$lagrangian_hessian(p, 0.7, lambda, "matrix")
  expect_equal(H, numDeriv::hessian(lag, p), tolerance = 1e-5, label = paste(label, "Lagrangian Hessian"))
  invisible(obj)
}

# Engine operators built from the atoms the engine has, with the documented
# argument lists of their entry points, so that the layer's code paths for
# operators a build may lack can be exercised: x * y = ((x + y)^2 - (x - y)^2) / 4
# and A %*% x as sums of entrywise products. They read the number of
# variables of the problem being compiled from the compiler's frame (its
# variable layout, `lay`).
emulated_ops <- function() {
  nvars <- function() dynGet("lay")$n
  const <- function(v, d1 = length(v), d2 = 1L) kt_parameter(d1, d2, -1L, nvars(), as.double(v))
  emul <- function(x, y) {
    d <- kt_get_expr_dimensions(x)
    s <- kt_add(x, y)
    r <- kt_add(x, kt_neg(y))
    kt_scalar_mult(const(0.25, 1L, 1L), kt_add(kt_power(s, 2), kt_neg(kt_power(r, 2))))
  }
  left_dense <- function(a, x, m, n, data) {
    stopifnot(is.null(a), length(data) == m * n)
    A <- matrix(data, m, n, byrow = TRUE)
    d <- kt_get_expr_dimensions(x)
    cols <- lapply(seq_len(d[2L]) - 1L, function(j) {
      xj <- kt_index(x, d[1L], 1L, j * d[1L] + seq_len(d[1L]) - 1L)
      rows <- lapply(seq_len(m), function(i) kt_sum(kt_vector_mult(const(A[i, ]), xj), -1L))
      kt_vstack(rows, nvars())
    })
    kt_hstack(cols, nvars())
  }
  left_sparse <- function(x, p, j, v, ncol) {
    m <- length(p) - 1L
    # with `i` missing, `p` holds row pointers: the CSR matrix as given
    A <- as.matrix(Matrix::sparseMatrix(j = j, p = p, x = v, dims = c(m, ncol), index1 = FALSE))
    left_dense(NULL, x, m, ncol, as.double(t(A)))
  }
  list(kt_elementwise_mult = emul, kt_left_matmul_dense = left_dense, kt_left_matmul = left_sparse)
}

with_emulated_ops <- function(code) {
  extra <- ketrin:::.kt_ops_extra
  ops <- emulated_ops()
  present <- vapply(names(ops), has_operator, TRUE)
  for (nm in names(ops)[!present]) assign(nm, ops[[nm]], envir = extra)
  on.exit(rm(list = intersect(names(ops)[!present], ls(extra)), envir = extra))
  force(code)
}
