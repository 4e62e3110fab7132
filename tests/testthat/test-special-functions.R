# The special functions on expressions, each formula written once and
# evaluated on the model's expressions and on plain R numbers: values must
# agree with R's functions, and the engine's gradient, Jacobian and
# Lagrangian Hessian with numDeriv on the plain R formula (see
# expect_formula_matches). The fixture's x is c(0.3, 0.7, 1.2), X a 2 x 3
# matrix of both signs, a = 1.5, b = c(0.5, -1, 2).

special_formulas <- list(
  "atan asin acos" = function(x, X, a, b) atan(3 * x) + asin(x / 2) + acos(x / 3),
  "asin acos towards 1" = function(x, X, a, b) asin(x / 1.4) + acos(-x / 1.4),
  "acosh" = function(x, X, a, b) c(acosh(x + 1), acosh(1 + exp(X))),
  "log1p expm1" = function(x, X, a, b) c(log1p(x) + expm1(-x), log1p(X)),
  "log1p expm1 near 0" = function(x, X, a, b) 1e8 * log1p(1e-8 * x) + 1e8 * expm1(1e-8 * x^2),
  "lgamma gamma digamma trigamma" = function(x, X, a, b) lgamma(x) + gamma(x + 1) + digamma(x) + trigamma(x + 1),
  "gamma family below 0" = function(x, X, a, b) lgamma(x - 3) + gamma(-x - 0.5) + digamma(x - 2.5) + trigamma(-x),
  "gamma family of parameters" = function(x, X, a, b) lgamma(a) * x + digamma(b + 3) * x^2 + gamma(a) / x,
  "pnorm dnorm" = function(x, X, a, b) c(pnorm(x, a, 2) + dnorm(x, b, a), pnorm(X) * dnorm(X)),
  "pnorm upper tail" = function(x, X, a, b) c(pnorm(x, 1, 0.5, lower.tail = FALSE), pnorm(-X, lower.tail = FALSE)),
  "pnorm log.p in the tails" = function(x, X, a, b) pnorm(40 * X, log.p = TRUE) + pnorm(-9 * X, 0, 1, FALSE, TRUE),
  "dnorm log" = function(x, X, a, b) dnorm(X, 0.1, 2, log = TRUE) + dnorm(X, x[1:2], log = TRUE),
  "plogis qlogis" = function(x, X, a, b) c(plogis(x, 0.5, 2) + qlogis(x / 2, 1, 3), plogis(X, b[1], a)),
  "plogis tails and logs" = function(x, X, a, b) {
    plogis(40 * X, log.p = TRUE) + plogis(X, lower.tail = FALSE) + plogis(X, 1, 2, FALSE, TRUE)
  },
  "qlogis log.p and upper tail" = function(x, X, a, b) qlogis(-x, log.p = TRUE) + qlogis(x / 3, 2, 0.5, FALSE),
  "atan2 across the quadrants" = function(x, X, a, b) c(atan2(X, -1) + atan2(-X, 2), atan2(1, x - 1)),
  "atan2 of two expressions" = function(x, X, a, b) atan2(x, x^2 - 1) + atan2(x^2, x) + atan2(x, x),
  "atan2 recycling" = function(x, X, a, b) atan2(X, x[1:2]) + atan2(x[1], X) + atan2(X, b[3]),
  "lbeta beta" = function(x, X, a, b) lbeta(x, 2) + beta(x, x + 1) + lbeta(3, x^2) + lbeta(x, x),
  "beta of parameters" = function(x, X, a, b) beta(a, exp(X)) + lbeta(exp(X), a + 1)
)

for (nm in names(special_formulas)) {
  test_that(paste("special functions agree with plain R and numDeriv:", nm), {
    skip_if_not_installed("numDeriv")
    expect_formula_matches(special_formulas[[nm]], nm)
  })
}

test_that("numbers go to the stats and base functions; bad arguments are refused by name", {
  expect_identical(pnorm(c(-50, 0, 2), 1, 2, FALSE, TRUE), stats::pnorm(c(-50, 0, 2), 1, 2, FALSE, TRUE))
  expect_identical(dnorm(1:3, log = TRUE), stats::dnorm(1:3, log = TRUE))
  expect_identical(qlogis(0.2, 1, 2), stats::qlogis(0.2, 1, 2))
  expect_identical(atan2(1:3, -2), base::atan2(1:3, -2))
  expect_identical(lbeta(2, 3:4), base::lbeta(2, 3:4))
  m <- ketrin_model()
  x <- variable(m, 2, start = c(-40, 1e-9))
  # far in the lower tail the engine's log Φ is R's, not log(0)
  obj <- nlp(pnorm(x[1], log.p = TRUE) + log1p(x[2]) * 1e9, list())
  expect_equal(obj$fn(c(-40, 1e-9)), stats::pnorm(-40, log.p = TRUE) + 1e9 * log1p(1e-9), tolerance = 1e-15)
  expect_error(pnorm(x, sd = 0), class = "ketrin_error_domain")
  expect_error(dnorm(x, sd = -1), class = "ketrin_error_domain")
  expect_error(plogis(x, scale = c(1, -1)), class = "ketrin_error_domain")
  expect_error(pnorm(x, lower.tail = NA), "lower.tail", class = "ketrin_error_argument")
  expect_error(atan2(x, variable(ketrin_model(), 2)), class = "ketrin_error_model")
  expect_error(lbeta(x, 1:3), class = "ketrin_error_shape")
})
