# ketrin demo: minimise the chained Rosenbrock function
#   f(x) = sum_{i<n} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2
# with base R's nlminb, handing it ketrin's exact gradient and Hessian.
library(ketrin)

n <- 300L
cat(sprintf("ketrin %s: chained Rosenbrock with %d variables\n", kt_engine_version(), n))
stopifnot(identical(kt_selftest_dgemm(), c(58, 64, 139, 154)))

x <- kt_variable(n, 1L, 0L, n)
lead <- kt_index(x, n - 1L, 1L, 0:(n - 2L))        # x[1..n-1]
lagged <- kt_index(x, n - 1L, 1L, 1:(n - 1L))        # x[2..n]
hundred <- kt_parameter(1L, 1L, -1L, n, 100)
ones <- kt_parameter(n - 1L, 1L, -1L, n, rep(1, n - 1L))
valley <- kt_add(lagged, kt_neg(kt_power(lead, 2)))   # x[i+1] - x[i]^2
offset <- kt_add(ones, kt_neg(lead))                # 1 - x[i]
f <- kt_sum(kt_add(kt_scalar_mult(hundred, kt_power(valley, 2)), kt_power(offset, 2)), -1L)

prob <- kt_problem(f, list(), FALSE)
invisible(kt_init_derivatives(prob))

engine_time <- 0
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  engine_time <<- engine_time + proc.time()[["elapsed"]] - t0
  value
}
objective <- function(p) timed(kt_objective_forward(prob, p))
gradient <- function(p) timed({
  kt_objective_forward(prob, p)
  kt_gradient(prob)
})
hessian <- function(p) {
  h <- timed({
    kt_objective_forward(prob, p)
    kt_gradient(prob)
    kt_hessian(prob, 1, numeric(0))
  })
  # CSR list (0-based) to the dense matrix nlminb expects
  rows <- rep(seq_len(n), diff(h$indptr))
  dense <- matrix(0, n, n)
  dense[cbind(rows, h$indices + 1L)] <- h$data
  dense
}

start <- seq(-1, 2, length.out = n)
total <- system.time(fit <- nlminb(start, objective, gradient, hessian,
              control = list(iter.max = 500, eval.max = 1000, rel.tol = 1e-14)))[["elapsed"]]
cat(sprintf("nlminb: %s after %d iterations (%d function, %d gradient evaluations)\n",
            fit$message, fit$iterations, fit$evaluations[["function"]],
            fit$evaluations[["gradient"]]))
cat(sprintf("objective at the optimum: %.3e\n", fit$objective))
cat(sprintf("max |x - 1|: %.3e\n", max(abs(fit$par - 1))))
cat("first entries of the optimum:", format(head(fit$par, 6), digits = 8), "\n")
cat(sprintf("time in ketrin evaluations: %.3f s of %.3f s in nlminb\n", engine_time, total))
stopifnot(max(abs(fit$par - 1)) < 1e-6)
cat("optimum found: all ones\n")
