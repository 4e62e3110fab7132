## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>")
library(ketrin)
has_mult <- has_operator("kt_elementwise_mult")
has_nloptr <- requireNamespace("nloptr", quietly = TRUE)

## ----rosenbrock---------------------------------------------------------------
m <- ketrin_model("rosenbrock")
n <- 50
x <- variable(m, n, name = "x", start = seq(-1, 2, length.out = n))
f <- sum(100 * (x[2:n] - x[1:(n - 1)]^2)^2 + (1 - x[1:(n - 1)])^2)
f
obj <- nlp(f)
fit <- nlminb(obj$par, obj$fn, obj$gr, obj$he, control = list(iter.max = 500, rel.tol = 1e-14))
fit$message
max(abs(fit$par - 1))
obj

## ----value--------------------------------------------------------------------
value(x[1:3])
obj$set_solution(fit$par)
value(sum((x - 1)^2))

## ----constraints--------------------------------------------------------------
m <- ketrin_model("ring")
y <- variable(m, 4, name = "y", start = c(1, 0.5, 0.2, 0.1))
g <- nlp(sum(exp(y)) - sum(y[-1] * 2),
         list(ring = sum(y^2) <= 4, total = sum(y) == 2, y >= -1))
g$constraint_info
g$lower
g$jacobian(g$par)
g$lagrangian_hessian(g$par, obj_factor = 1, lambda = c(0.5, 1))

## ----image, fig.width = 4, fig.height = 4-------------------------------------
image(g, "hessian")

## ----hs071, eval = has_mult && has_nloptr-------------------------------------
m <- ketrin_model("hs071")
x <- variable(m, 4, lower = 1, upper = 5, start = c(1, 5, 5, 1))
hs <- nlp(x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3],
          list(x[1] * x[2] * x[3] * x[4] >= 25, sum(x^2) == 40))
s <- do.call(nloptr::nloptr, as_nloptr(hs, opts = list(algorithm = "NLOPT_LD_SLSQP",
                                                        xtol_rel = 1e-10, maxeval = 500)))
s$objective
s$solution

## ----portfolio, eval = has_nloptr---------------------------------------------
set.seed(1)
k <- 8
mu <- runif(k, 0.02, 0.12)
F <- matrix(rnorm(k * 2, sd = 0.15), k, 2)
d <- runif(k, 0.01, 0.04)
m <- ketrin_model("portfolio")
w <- variable(m, k, name = "w", lower = 0, start = 1 / k)
gamma <- parameter(m, 1, name = "gamma")
risk <- (sum(F[, 1] * w))^2 + (sum(F[, 2] * w))^2 + sum(d * w^2)
port <- nlp(sum(mu * w) - gamma * risk, list(budget = sum(w) == 1), sense = "maximize")
frontier <- t(sapply(c(0.5, 1, 2, 5, 10, 50), function(g) {
  value(gamma) <- g
  s <- do.call(nloptr::nloptr, as_nloptr(port, opts = list(algorithm = "NLOPT_LD_SLSQP",
                                                            xtol_rel = 1e-12, maxeval = 1000)))
  port$set_solution(s$solution)
  c(gamma = g, return = value(sum(mu * w)), risk = value(risk))
}))
round(frontier, 4)
port$env$compiles

