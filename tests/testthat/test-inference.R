# Inference at a solution: vcov() against glm, nls and closed forms, the
# reduced Hessian under active constraints and bounds, the classed errors of
# a singular or indefinite Hessian, and nlp_sdreport() against the delta
# method computed with numDeriv and against predict.glm().

skip_if_not(ipopt_available())
quiet <- list(print_level = 0L, tol = 1e-12)
solve_quiet <- function(obj, ...) do.call(nlp_solve, c(list(obj), quiet, list(...)))

logistic_data <- function() {
  set.seed(42)
  n <- 200
  X <- cbind(1, rnorm(n), runif(n))
  list(X = X, y = rbinom(n, 1, plogis(X %*% c(-0.3, 0.8, 1.2))))
}

test_that("vcov of a logistic regression's negative log-likelihood equals vcov(glm) to 1e-6", {
  d <- logistic_data()
  fit <- glm(d$y ~ d$X - 1, family = binomial, control = glm.control(epsilon = 1e-14, maxit = 100))
  m <- ketrin_model()
  beta <- variable(m, 3, name = "beta")
  eta <- d$X %*% beta
  # the negative log-likelihood minimised, and the log-likelihood maximised
  for (obj in list(nlp(sum(log1p(exp(eta))) - sum(d$y * eta)),
                   nlp(sum(d$y * eta) - sum(log1p(exp(eta))), sense = "maximize"))) {
    sol <- solve_quiet(obj)
    expect_equal(sol$x, unname(coef(fit)), tolerance = 1e-8, ignore_attr = TRUE)
    V <- vcov(sol)
    expect_identical(dimnames(V), list(c("beta[1]", "beta[2]", "beta[3]"), c("beta[1]", "beta[2]", "beta[3]")))
    expect_equal(V, vcov(fit), tolerance = 1e-6, ignore_attr = TRUE)
  }
})

test_that("vcov of a least-squares criterion, scaled by 2 S / (n - p), equals vcov(nls); an MLE matches its closed form", {
  set.seed(7)
  t <- seq(0, 5, length.out = 30)
  y <- 1.5 + 0.7 * t + rnorm(30, sd = 0.3)
  fit <- nls(y ~ a + b * t, start = list(a = 1, b = 1))
  m <- ketrin_model()
  a <- variable(m, 1, name = "a", start = 1)
  b <- variable(m, 1, name = "b", start = 1)
  sol <- solve_quiet(nlp(sum((y - a - b * t)^2)))
  S <- sol$objective
  expect_equal(2 * S / (30 - 2) * vcov(sol), vcov(fit), tolerance = 1e-6, ignore_attr = TRUE)
  # normal sample, parameters (mu, log sigma): var(mu) = sigma^2 / n,
  # var(log sigma) = 1 / (2 n), no covariance
  z <- c(4.2, 5.1, 3.9, 6.0, 5.5, 4.8, 5.2, 4.4)
  n <- length(z)
  mu <- variable(m, 1, name = "mu")
  ls <- variable(m, 1, name = "log_sigma")
  sol <- solve_quiet(nlp(n * ls + sum((z - mu)^2) / (2 * exp(2 * ls))))
  s2 <- mean((z - mean(z))^2)
  expect_equal(vcov(sol), matrix(c(s2 / n, 0, 0, 1 / (2 * n)), 2), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("under active constraints vcov is the reduced-Hessian form (closed forms)", {
  m <- ketrin_model()
  # multinomial probabilities under sum(p) == 1: (diag(p) - p p') / N
  counts <- c(10, 20, 30, 40)
  p <- variable(m, 4, name = "p", lower = 1e-6, start = 0.25)
  sol <- solve_quiet(nlp(-sum(counts * log(p)), list(total = sum(p) == 1)))
  ph <- counts / 100
  expect_equal(vcov(sol), (diag(ph) - tcrossprod(ph)) / 100, tolerance = 1e-7, ignore_attr = TRUE)
  # an active inequality row: min |x - (1, 1)|^2 with x1 + x2 <= 1
  x <- variable(m, 2, name = "x")
  sol <- solve_quiet(nlp(sum((x - 1)^2), list(x[1] + x[2] <= 1)))
  expect_equal(vcov(sol), matrix(c(1, -1, -1, 1) / 4, 2), tolerance = 1e-7, ignore_attr = TRUE)
  # an inactive one changes nothing; a variable on its bound has no variance
  sol <- solve_quiet(nlp(sum((x - 1)^2), list(x[1] + x[2] <= 5)))
  expect_equal(vcov(sol), diag(0.5, 2), tolerance = 1e-7, ignore_attr = TRUE)
  w <- variable(m, 2, name = "w", lower = c(-Inf, 0))
  sol <- solve_quiet(nlp((w[1] - 1)^2 + 3 * (w[2] + 1)^2))
  expect_equal(vcov(sol), diag(c(0.5, 0)), tolerance = 1e-7, ignore_attr = TRUE)
})

test_that("a singular or indefinite (reduced) Hessian is a classed error naming the direction", {
  m <- ketrin_model()
  x <- variable(m, 2, name = "x", start = c(0, 0))
  flat <- solve_quiet(nlp((x[1] + x[2] - 1)^2))
  expect_error(vcov(flat), "Hessian of the objective is singular .* along x\\[1\\] - x\\[2\\]$",
               class = "ketrin_error_singular")
  expect_error(vcov(flat), class = "ketrin_error_hessian")
  # a saddle point at the start: Ipopt stops there, vcov() refuses it
  saddle <- solve_quiet(nlp(x[1]^2 - x[2]^2 + x[1] * x[2]), start = c(0, 0))
  expect_error(vcov(saddle), "not positive definite .* not a strict local minimum", class = "ketrin_error_indefinite")
  # singular only in the reduced space: x1 - x2 free, the objective flat along it
  y <- variable(m, 3, name = "y", start = 1)
  sol <- solve_quiet(nlp((y[1] + y[2])^2 + y[3]^2, list(y[1] + y[2] + y[3] == 0)))
  expect_error(vcov(sol), "reduced Hessian .* singular", class = "ketrin_error_singular")
  # a solution without its problem (a problem handle's solve)
  bare <- sol
  attr(bare, "nlp") <- NULL
  expect_error(vcov(bare), "needs the problem of the solution", class = "ketrin_error_argument")
})

test_that("nlp_sdreport: the delta method matches numDeriv and predict.glm", {
  skip_if_not_installed("numDeriv")
  d <- logistic_data()
  m <- ketrin_model()
  beta <- variable(m, 3, name = "beta")
  eta <- d$X %*% beta
  sol <- solve_quiet(nlp(sum(log1p(exp(eta))) - sum(d$y * eta)))
  x0 <- c(1, 0.5, 0.2)
  r <- nlp_sdreport(sol, p = plogis(sum(x0 * beta)), exp(beta), ratio = beta[2] / beta[3])
  expect_s3_class(r, "ketrin_sdreport")
  expect_identical(rownames(r), c("p", "exp(beta)[1]", "exp(beta)[2]", "exp(beta)[3]", "ratio"))
  b <- sol$x
  f <- function(b) c(plogis(sum(x0 * b)), exp(b), b[2] / b[3])
  G <- numDeriv::jacobian(f, b)
  V <- vcov(sol)
  expect_equal(r$estimate, unname(f(b)), tolerance = 1e-12)
  expect_equal(vcov(r), G %*% V %*% t(G), tolerance = 1e-7, ignore_attr = TRUE)
  expect_equal(r$std_error, sqrt(diag(G %*% V %*% t(G))), tolerance = 1e-7)
  df <- data.frame(y = d$y, u = d$X[, 2], v = d$X[, 3])
  fit <- glm(y ~ u + v, family = binomial, data = df, control = glm.control(epsilon = 1e-14, maxit = 100))
  pr <- predict(fit, newdata = data.frame(u = x0[2], v = x0[3]), type = "response", se.fit = TRUE)
  expect_equal(r["p", "std_error"], unname(pr$se.fit), tolerance = 1e-6)
  # no expressions: the variables; a matrix expression's entries are [i,j]
  expect_equal(nlp_sdreport(sol)$std_error, sqrt(diag(V)), ignore_attr = TRUE)
  r2 <- nlp_sdreport(sol, M = beta %*% t(beta[1:2]))
  expect_identical(rownames(r2)[c(1, 4)], c("M[1,1]", "M[1,2]"))
  expect_equal(r2$estimate, as.vector(b %*% t(b[1:2])), tolerance = 1e-12)
})

test_that("nlp_sdreport refuses what it cannot report", {
  m <- ketrin_model()
  x <- variable(m, 2, name = "x")
  z <- variable(m, 1, name = "z")
  sol <- solve_quiet(nlp(sum((x - 1)^2)))
  other <- variable(ketrin_model(), 1, name = "q")
  expect_error(nlp_sdreport(sol, z + x[1]), "depends on variable 'z'", class = "ketrin_error_argument")
  expect_error(nlp_sdreport(sol, z), "depends on variable 'z'", class = "ketrin_error_argument")
  expect_error(nlp_sdreport(sol, other), "different model", class = "ketrin_error_model")
  expect_error(nlp_sdreport(sol, 3), "`3` is not a ketrin expression", class = "ketrin_error_argument")
  expect_error(nlp_sdreport(sol, x, vcov = diag(3)), "2 x 2 numeric matrix", class = "ketrin_error_argument")
  expect_error(nlp_sdreport(list(), x), "`sol` must be a solution", class = "ketrin_error_argument")
  expect_equal(nlp_sdreport(sol, x[2], twice = 2 * x)$std_error, c(sqrt(0.5), 2 * sqrt(c(0.5, 0.5))))
})
