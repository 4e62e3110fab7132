# Per-iterate cost, from R, of ketrin's objective, gradient and Hessian of the
# chained Rosenbrock function
#   f(x) = sum_{i<n} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2
# against what an R user writes otherwise: vectorised base-R formulas for f and
# its gradient, and the tridiagonal Hessian built as a Matrix::sparseMatrix
# (also, as the floor in R, the same Hessian values as a plain vector in
# ketrin's coordinate order); and, for n = 1e3, forward-difference gradients.
#
# Run after `make install`:  R_LIBS=.rlib Rscript bench/bench_r.R
# Times are per call: the median over repetitions of a batch of calls, each
# repetition at a new iterate. The values of both sides are compared first.
suppressPackageStartupMessages({
  library(ketrin)
  library(Matrix)
})

# The graph of demo.R; the Hessian in lower-triangle coordinates.
ketrin_problem <- function(n) {
  x <- kt_variable(n, 1L, 0L, n)
  lead <- kt_index(x, n - 1L, 1L, 0:(n - 2L))
  lagged <- kt_index(x, n - 1L, 1L, 1:(n - 1L))
  hundred <- kt_parameter(1L, 1L, -1L, n, 100)
  ones <- kt_parameter(n - 1L, 1L, -1L, n, rep(1, n - 1L))
  valley <- kt_add(lagged, kt_neg(kt_power(lead, 2)))
  offset <- kt_add(ones, kt_neg(lead))
  f <- kt_sum(kt_add(kt_scalar_mult(hundred, kt_power(valley, 2)), kt_power(offset, 2)), -1L)
  prob <- kt_problem(f, list(), FALSE)
  kt_init_hessian_coo(prob)
  prob
}

# What an R user writes: the formulas, vectorised.
r_objective <- function(x) {
  n <- length(x)
  lead <- x[-n]
  sum(100 * (x[-1] - lead^2)^2 + (1 - lead)^2)
}

r_gradient <- function(x) {
  n <- length(x)
  lead <- x[-n]
  a <- x[-1] - lead^2
  g <- c(-400 * lead * a - 2 * (1 - lead), 0)
  g[-1] <- g[-1] + 200 * a
  g
}

# Diagonal and first off-diagonal of the Hessian.
r_hessian_bands <- function(x) {
  n <- length(x)
  lead <- x[-n]
  d <- c(1200 * lead^2 - 400 * x[-1] + 2, 0)
  d[-1] <- d[-1] + 200
  list(diag = d, off = -400 * lead)
}

r_hessian_matrix <- function(x) {
  n <- length(x)
  b <- r_hessian_bands(x)
  sparseMatrix(i = c(seq_len(n), seq_len(n - 1L)), j = c(seq_len(n), 2:n),
               x = c(b$diag, b$off), dims = c(n, n), symmetric = TRUE)
}

# Forward differences of the vectorised objective, one coordinate at a time.
fd_gradient <- function(x) {
  f0 <- r_objective(x)
  g <- numeric(length(x))
  for (i in seq_along(x)) {
    xi <- x[i]
    h <- 1e-7 * max(1, abs(xi))
    x[i] <- xi + h
    g[i] <- (r_objective(x) - f0) / h
    x[i] <- xi
  }
  g
}

point <- function(n, it) {
  i <- seq_len(n) - 1
  -1 + 2.5 * i / (n - 1) + 1e-3 * it + 0.1 * sin(0.7 * i)
}

# Seconds per call of fun(x): batches long enough to time (about 20 ms), the
# median over repetitions, a new iterate per repetition; setup(x), untimed,
# runs before each batch.
per_call <- function(fun, n, reps = 7L, setup = function(x) NULL) {
  x <- point(n, 0)
  setup(x)
  inner <- 1L
  repeat {
    t0 <- Sys.time()
    for (k in seq_len(inner)) fun(x)
    dt <- as.numeric(Sys.time() - t0, units = "secs")
    if (dt >= 0.02 || inner >= 2^20) break
    inner <- inner * 2L
  }
  times <- vapply(seq_len(reps), function(r) {
    x <- point(n, r)
    setup(x)
    t0 <- Sys.time()
    for (k in seq_len(inner)) fun(x)
    as.numeric(Sys.time() - t0, units = "secs") / inner
  }, numeric(1))
  median(times)
}

relative_error <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

check <- function(what, n, err, tol = 1e-10) {
  if (!(err <= tol))
    stop(sprintf("bench_r.R: n = %d: %s: ketrin and R differ (relative %.3g)", n, what, err), call. = FALSE)
}

rows <- list()
add_row <- function(n, quantity, ketrin, r, r_name) {
  rows[[length(rows) + 1L]] <<- data.frame(n = n, quantity = quantity, ketrin_us = 1e6 * ketrin,
                                           r_us = 1e6 * r, r_side = r_name, stringsAsFactors = FALSE)
}

for (n in c(1000L, 10000L, 100000L)) {
  prob <- ketrin_problem(n)
  pattern <- kt_hessian_sparsity(prob)
  # ketrin's lower-triangle order as positions in c(diag, off): R's values-only floor.
  lower_order <- ifelse(pattern$rows == pattern$cols, pattern$rows + 1L, n + pattern$cols + 1L)

  ketrin_f <- function(x) kt_objective_forward(prob, x)
  ketrin_g <- function(x) kt_gradient(prob)
  ketrin_h <- function(x) kt_hessian_values(prob, 1, numeric(0))
  ketrin_fg <- function(x) {
    kt_objective_forward(prob, x)
    kt_gradient(prob)
  }
  ketrin_all <- function(x) {
    kt_objective_forward(prob, x)
    kt_gradient(prob)
    kt_hessian_values(prob, 1, numeric(0))
  }
  r_values <- function(x) {
    b <- r_hessian_bands(x)
    c(b$diag, b$off)[lower_order]
  }
  r_all <- function(x) {
    r_objective(x)
    r_gradient(x)
    r_hessian_matrix(x)
  }

  # Both sides at one iterate, outside the timings.
  x <- point(n, 3)
  f_k <- kt_objective_forward(prob, x)
  g_k <- kt_gradient(prob)
  h_k <- kt_hessian_values(prob, 1, numeric(0))
  check("objective", n, relative_error(f_k, r_objective(x)))
  check("gradient", n, relative_error(g_k, r_gradient(x)))
  check("Hessian values", n, relative_error(h_k, r_values(x)))
  H_k <- sparseMatrix(i = pattern$cols + 1L, j = pattern$rows + 1L, x = h_k, dims = c(n, n), symmetric = TRUE)
  check("Hessian matrix", n, max(abs(H_k - r_hessian_matrix(x))) / max(1, max(abs(h_k))))

  # ketrin's gradient and Hessian read the state its earlier calls left at
  # the same point: those run untimed before each batch.
  k_h <- per_call(ketrin_h, n, setup = ketrin_fg)
  add_row(n, "objective", per_call(ketrin_f, n), per_call(r_objective, n), "base R")
  add_row(n, "gradient", per_call(ketrin_g, n, setup = ketrin_f), per_call(r_gradient, n), "base R")
  add_row(n, "hessian", k_h, per_call(r_hessian_matrix, n), "sparseMatrix")
  add_row(n, "hessian", k_h, per_call(r_values, n), "values vector")
  add_row(n, "f + grad + hess", per_call(ketrin_all, n), per_call(r_all, n), "base R + Matrix")

  if (n == 1000L) {
    check("finite-difference gradient", n, relative_error(fd_gradient(x), g_k), tol = 1e-4)
    add_row(n, "f + grad", per_call(ketrin_fg, n), per_call(fd_gradient, n, reps = 3L), "forward diff.")
  }
}

tab <- do.call(rbind, rows)
cat("Chained Rosenbrock from R: microseconds per call, median over repetitions.\n")
cat("ratio = R time / ketrin time (above 1: ketrin is faster). ketrin: kt_objective_forward,\n")
cat("kt_gradient, kt_hessian_values (values in a lower-triangle COO pattern). R side 'values\n")
cat("vector': the same Hessian values from the R formulas in that order, without a Matrix object.\n\n")
cat(sprintf("%7s  %-16s %12s %12s  %-16s %8s\n", "n", "quantity", "ketrin us", "R us", "R side", "ratio"))
for (k in seq_len(nrow(tab))) {
  r <- tab[k, ]
  cat(sprintf("%7d  %-16s %12.1f %12.1f  %-16s %8.2f\n", r$n, r$quantity, r$ketrin_us, r$r_us,
              r$r_side, r$r_us / r$ketrin_us))
}
