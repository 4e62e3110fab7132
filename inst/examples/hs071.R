# HS071 from the raw entry points, solved by nloptr's SLSQP with ketrin's
# exact gradient and constraint Jacobian:
#   minimise   x1 x4 (x1 + x2 + x3) + x3
#   subject to x1 x2 x3 x4 >= 25,  x1^2 + x2^2 + x3^2 + x4^2 = 40,  1 <= x <= 5
# from (1, 5, 5, 1); the optimum is 17.0140173.
library(ketrin)
if (!requireNamespace("nloptr", quietly = TRUE)) {
  cat("hs071.R needs the nloptr package\n")
  quit(status = 0)
}

n <- 4L
x <- kt_variable(n, 1L, 0L, n)
xi <- function(i) kt_index(x, 1L, 1L, as.integer(i - 1L))
objective <- kt_add(kt_elementwise_mult(kt_elementwise_mult(xi(1), xi(4)),
                                        kt_sum(kt_index(x, 3L, 1L, 0:2), -1L)),
                    xi(3))
product <- kt_prod(x)                                        # x1 x2 x3 x4
squares <- kt_quad_form_dense(NULL, x, as.double(diag(4)))  # sum of squares

prob <- kt_problem(objective, list(product, squares), FALSE)
invisible(kt_init_jacobian_coo(prob))
pattern <- kt_jacobian_sparsity(prob)
jacobian <- function(p) {
  kt_constraint_forward(prob, p)
  J <- matrix(0, 2, n)
  J[cbind(pattern$rows + 1L, pattern$cols + 1L)] <- kt_jacobian_values(prob)
  J
}

fit <- nloptr::nloptr(
  x0 = c(1, 5, 5, 1),
  eval_f = function(p) list(objective = kt_objective_forward(prob, p), gradient = kt_gradient(prob)),
  lb = rep(1, n), ub = rep(5, n),
  eval_g_ineq = function(p) list(constraints = 25 - kt_constraint_forward(prob, p)[1],
                                 jacobian = -jacobian(p)[1, , drop = FALSE]),
  eval_g_eq = function(p) list(constraints = kt_constraint_forward(prob, p)[2] - 40,
                               jacobian = jacobian(p)[2, , drop = FALSE]),
  opts = list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-10, maxeval = 500)
)
cat(sprintf("HS071 with nloptr SLSQP: f = %.7f after %d evaluations at x = (%s)\n", fit$objective,
            fit$iterations, paste(sprintf("%.6f", fit$solution), collapse = ", ")))
stopifnot(abs(fit$objective - 17.0140173) < 1e-6)
