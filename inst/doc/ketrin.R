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
obj

## ----rosenbrock-ipopt, eval = ketrin::ipopt_available()-----------------------
sol <- nlp_solve(obj, print_level = 0L, tol = 1e-10)
sol
max(abs(sol$x - 1))
head(sol$history[, c("iter", "objective", "inf_pr", "inf_du")])

## ----value, eval = ketrin::ipopt_available()----------------------------------
value(x[1:3], sol)
value(sum((x - 1)^2), sol)

## ----rosenbrock-nlminb--------------------------------------------------------
fit <- nlminb(obj$par, obj$fn, obj$gr, obj$he, control = list(iter.max = 500, rel.tol = 1e-14))
fit$message
max(abs(fit$par - 1))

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

## ----constraints-ipopt, eval = ketrin::ipopt_available()----------------------
s <- nlp_solve(g, print_level = 0L)
s$status
round(s$x, 4)
s$multipliers$constraints

## ----hs071, eval = has_mult---------------------------------------------------
m <- ketrin_model("hs071")
x <- variable(m, 4, lower = 1, upper = 5, start = c(1, 5, 5, 1))
hs <- nlp(x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3],
          list(x[1] * x[2] * x[3] * x[4] >= 25, sum(x^2) == 40))

## ----hs071-ipopt, eval = has_mult && ketrin::ipopt_available()----------------
s <- nlp_solve(hs, print_level = 0L)
s$objective
s$x

## ----hs071-nloptr, eval = has_mult && has_nloptr------------------------------
s <- do.call(nloptr::nloptr, as_nloptr(hs, opts = list(algorithm = "NLOPT_LD_SLSQP",
                                                        xtol_rel = 1e-10, maxeval = 500)))
s$objective

## ----portfolio, eval = ketrin::ipopt_available()------------------------------
set.seed(1)
k <- 8
mu <- runif(k, 0.02, 0.12)
F <- matrix(rnorm(k * 2, sd = 0.15), k, 2)
d <- runif(k, 0.01, 0.04)
m <- ketrin_model("portfolio")
w <- variable(m, k, name = "w", lower = 0, start = 1 / k)
gamma <- parameter(m, value = 1, name = "gamma")
risk <- sum((t(F) %*% w)^2) + sum(d * w^2)
port <- nlp(sum(mu * w) - gamma * risk, list(budget = sum(w) == 1), sense = "maximize")
prev <- NULL
frontier <- t(sapply(c(0.5, 1, 2, 5, 10, 50), function(g) {
  value(gamma) <- g
  prev <<- nlp_solve(port, start = prev, print_level = 0L, tol = 1e-10)
  c(gamma = g, return = value(sum(mu * w), prev), risk = value(risk, prev), budget = dual(prev, "budget"),
    iterations = prev$iterations)
}))
round(frontier, 4)
port$env$compiles

## ----sweep, eval = ketrin::ipopt_available()----------------------------------
sw <- nlp_sweep(port, gamma, c(0.5, 1, 2, 5, 10, 50), tol = 1e-10)
sw
sapply(sw, function(s) value(risk, s))

## ----multistart, eval = ketrin::ipopt_available()-----------------------------
m <- ketrin_model("wells")
x <- variable(m, 2, name = "x", lower = -3, upper = 3)
wells <- nlp(sum(x^4 - 3 * x^2 + x))
set.seed(2)
best <- nlp_multistart(wells, n = 12)
best$x
table(round(best$multistart$objective, 4))

## ----parallel, eval = FALSE---------------------------------------------------
#  future::plan(future::multisession, workers = 4)
#  progressr::with_progress(best <- nlp_multistart(wells, n = 100))

## ----probit, eval = ketrin::ipopt_available()---------------------------------
set.seed(42)
nobs <- 300
Z <- cbind(1, rnorm(nobs), runif(nobs))
yobs <- as.numeric(Z %*% c(-0.3, 0.8, 0.6) + rnorm(nobs) > 0)
m <- ketrin_model("probit")
b <- variable(m, 3, name = "beta", start = 0)
eta <- as.vector(Z %*% b)
loglik <- sum(yobs * log(pnorm(eta)) + (1 - yobs) * log(pnorm(-eta)))
probit <- nlp(loglik, sense = "maximize")
s <- nlp_solve(probit, print_level = 0L, tol = 1e-10)
ref <- glm(yobs ~ Z[, -1], family = binomial(link = "probit"))
rbind(ketrin = s$x, glm = unname(coef(ref)))
c(ketrin = s$objective, glm = as.numeric(logLik(ref)))

## ----gamma-regression, eval = ketrin::ipopt_available()-----------------------
set.seed(7)
u <- runif(nobs)
yg <- rgamma(nobs, shape = 3, rate = 3 / exp(0.5 + 1.2 * u))
m <- ketrin_model("gamma")
b <- variable(m, 2, name = "beta", start = 0)
k <- variable(m, 1, name = "shape", lower = 1e-6, start = 1)
eta <- b[1] + b[2] * u                 # log of the mean
ll <- sum(k * log(k) - k * eta + (k - 1) * log(yg) - k * yg * exp(-eta)) - nobs * lgamma(k)
gfit <- nlp_solve(nlp(ll, sense = "maximize"), print_level = 0L, tol = 1e-10)
rbind(ketrin = gfit$x[1:2], glm = unname(coef(glm(yg ~ u, family = Gamma(link = "log")))))
gfit$x[3]                               # the shape's maximum-likelihood estimate

## ----smooth-function, eval = ketrin::ipopt_available()------------------------
nu <- 0
K0 <- smooth_function(
  value = function(x) besselK(x, nu),
  gradient = function(x) -(besselK(x, abs(nu - 1)) + besselK(x, nu + 1)) / 2,
  hessian = function(x) (besselK(x, abs(nu - 2)) + 2 * besselK(x, nu) + besselK(x, nu + 2)) / 4,
  name = "besselK0")
a <- c(0.1, 0.5, 1, 2)
m <- ketrin_model("bessel")
z <- variable(m, length(a), name = "z", lower = 1e-3, start = 1)
s <- nlp_solve(nlp(sum(K0(z) + a * z)), print_level = 0L, tol = 1e-12)
# at the minimum K0'(z) = -K1(z) = -a
cbind(a, z = s$x, uniroot = sapply(a, function(ai) uniroot(function(t) besselK(t, 1) - ai, c(1e-3, 50),
                                                           tol = 1e-12)$root))

## ----cumsum, eval = ketrin::ipopt_available()---------------------------------
n <- 200
p <- sin(seq(0, 3, length.out = n))
m <- ketrin_model("cumsum")
x <- variable(m, n, name = "x", start = 0)
dense <- nlp(sum(exp(cumsum(x) - p) - (cumsum(x) - p)) + sum(x^2))
length(dense$hessian_pattern()$i)        # entries of the Hessian's pattern
s1 <- nlp_solve(dense, print_level = 0L, tol = 1e-10)

## ----cumsum-state, eval = ketrin::ipopt_available()---------------------------
m2 <- ketrin_model("cumsum-state")
x2 <- variable(m2, n, name = "x", start = 0)
s <- variable(m2, n, name = "s", start = 0)
sparse <- nlp(sum(exp(s - p) - (s - p)) + sum(x2^2),
              list(s[1] == x2[1], diff(s) == x2[-1]))
length(sparse$hessian_pattern()$i)
s2 <- nlp_solve(sparse, print_level = 0L, tol = 1e-10)
max(abs(s2$x[1:n] - s1$x))

## ----loop, eval = ketrin::ipopt_available()-----------------------------------
n <- 30
m <- ketrin_model("loop")
x <- variable(m, n, name = "x", start = 0)
s <- 0
for (i in 1:n) s <- s + (x[i] - i / n)^2 * exp(x[i])
loop <- nlp_solve(nlp(s), print_level = 0L, tol = 1e-10)
m

## ----vectorised, eval = ketrin::ipopt_available()-----------------------------
m2 <- ketrin_model("vectorised")
x2 <- variable(m2, n, name = "x", start = 0)
vec <- nlp_solve(nlp(sum((x2 - (1:n) / n)^2 * exp(x2))), print_level = 0L, tol = 1e-10)
m2
max(abs(loop$x - vec$x))

