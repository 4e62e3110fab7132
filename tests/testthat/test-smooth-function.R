# smooth_function(): elementwise functions with the user's own derivatives.
# Values against plain R, derivatives against numDeriv on the plain R
# formula; the error of every kind of bad result, with the problem usable
# afterwards; one call of each R function per pass, whatever the size.

# I0 with I0' = I1 and I0'' = (I0 + I2) / 2; lgamma with digamma, trigamma.
bessel_i0 <- smooth_function(function(x) besselI(x, 0), function(x) besselI(x, 1),
                             function(x) (besselI(x, 0) + besselI(x, 2)) / 2, name = "I0")
log_gamma <- smooth_function(lgamma, digamma, trigamma)

smooth_formulas <- list(
  "sum(I0(2 * x)^2)" = function(x, X, a, b) sum(bessel_i0(2 * x)^2),
  "I0(x) * x" = function(x, X, a, b) bessel_i0(x) * x,
  "I0(X^2), a matrix" = function(x, X, a, b) bessel_i0(X^2),
  "exp(I0(x[1:2])) + lgamma(x[2:3])" = function(x, X, a, b) exp(bessel_i0(x[1:2])) + log_gamma(x[2:3]),
  "lgamma(a * x) with a parameter" = function(x, X, a, b) log_gamma(a * x),
  "lgamma(X) at negative entries" = function(x, X, a, b) log_gamma(X),
  "I0(a) * x, a parameter-only argument" = function(x, X, a, b) bessel_i0(a) * x,
  "I0(I0(x)) composed" = function(x, X, a, b) bessel_i0(bessel_i0(x))
)

for (nm in names(smooth_formulas)) {
  test_that(paste("smooth function values and derivatives agree with plain R:", nm), {
    skip_if_not_installed("numDeriv")
    expect_formula_matches(smooth_formulas[[nm]], nm)
  })
}

test_that("a smooth function applies value() to numbers, keeps shapes and prints its name", {
  expect_identical(bessel_i0(c(0.5, 2)), besselI(c(0.5, 2), 0))
  expect_identical(log_gamma(3.5), lgamma(3.5))
  fx <- model_fixture()
  e <- bessel_i0(fx$X^2)
  expect_identical(dim(e), c(2L, 3L))
  expect_equal(value(e), besselI(fx$Xv^2, 0))
  expect_null(dim(bessel_i0(fx$x)))
  expect_output(print(sum(log_gamma(fx$x))), "sum(lgamma(x))", fixed = TRUE)
  expect_output(print(bessel_i0(fx$x)), "I0(x)", fixed = TRUE)
  expect_error(smooth_function(1, digamma, trigamma), class = "ketrin_error_argument")
  expect_error(smooth_function(lgamma, digamma, trigamma, name = NA_character_), class = "ketrin_error_argument")
})

# Functions that go wrong in one way, in one of the three, only when an
# entry exceeds 5: a point with an entry above 5 is bad, any other good.
faulty <- function(which, how) {
  good <- list(value = function(x) x^3, gradient = function(x) 3 * x^2, hessian = function(x) 6 * x)
  f <- good[[which]]
  good[[which]] <- function(x) {
    if (all(x <= 5)) return(f(x))
    switch(how,
      length = f(x)[-1],
      na = replace(f(x), 2L, NA),
      nan = replace(f(x), 2L, NaN),
      error = stop("the series does not converge"),
      character = as.character(f(x)),
      logical = x > 0,
      list = as.list(f(x)))
  }
  smooth_function(good$value, good$gradient, good$hessian, name = "cube")
}

failures <- expand.grid(which = c("value", "gradient", "hessian"),
                        how = c("length", "na", "nan", "error", "character", "logical", "list"),
                        stringsAsFactors = FALSE)
detail <- c(length = "returned 2 values for 3 entries", na = "returned NA at entry 2",
            nan = "returned NaN at entry 2", error = "failed: the series does not converge",
            character = "returned an object of type 'character'", logical = "returned an object of type 'logical'",
            list = "returned an object of type 'list'")

test_that("a bad result or an R error in a user function is a classed error naming it, and leaves the problem usable", {
  good <- c(0.5, 1.5, 2)
  bad <- c(0.5, 6, 2)
  for (k in seq_len(nrow(failures))) {
    which <- failures$which[k]
    how <- failures$how[k]
    label <- paste(which, how)
    cube <- faulty(which, how)
    m <- ketrin_model()
    x <- variable(m, 3, start = 1)
    obj <- nlp(sum(cube(x)) + sum(x^2), list(cube(x) <= 10))
    fit <- list(obj$fn(good), obj$gr(good), obj$jacobian(good, "matrix"), obj$lagrangian_hessian(good, 1, c(1, 2, 3), "matrix"))
    expect_equal(fit[[2]], 3 * good^2 + 2 * good, label = label)
    # the failing pass at the bad point, through each entry that runs it
    run <- switch(which,
      value = function() obj$fn(bad),
      gradient = function() obj$gr(bad),
      hessian = function() obj$lagrangian_hessian(bad, 1, c(1, 2, 3), "matrix"))
    err <- expect_error(run(), class = "ketrin_error_user_function", label = label)
    expect_s3_class(err, "ketrin_error")
    expect_match(conditionMessage(err), sprintf("smooth function 'cube': its %s %s", which, detail[[how]]),
                 fixed = TRUE, label = label)
    # plain R evaluation of the same node fails the same way
    if (which == "value") {
      value(x) <- bad
      expect_error(value(cube(x)), class = "ketrin_error_user_function", label = label)
    }
    # the same point again fails again; a good point gives exact, fresh results
    expect_error(run(), class = "ketrin_error_user_function", label = label)
    again <- list(obj$fn(good), obj$gr(good), obj$jacobian(good, "matrix"),
                  obj$lagrangian_hessian(good, 1, c(1, 2, 3), "matrix"))
    expect_identical(again, fit, label = label)
    other <- c(1, 2, 3)
    expect_equal(obj$gr(other), 3 * other^2 + 2 * other, label = label)
    expect_equal(obj$lagrangian_hessian(other, 1, c(1, 2, 3), "matrix"),
                 diag(6 * other * (1 + 1:3) + 2), label = label)
  }
})

test_that("each R function is called once per pass with every entry, whatever the size", {
  calls <- c(value = 0L, gradient = 0L, hessian = 0L)
  lengths <- integer()
  counted <- function(which, f) {
    force(f)
    function(x) {
      calls[[which]] <<- calls[[which]] + 1L
      lengths <<- c(lengths, length(x))
      f(x)
    }
  }
  sine <- smooth_function(counted("value", sin), counted("gradient", cos), counted("hessian", function(x) -sin(x)),
                          name = "sine")
  n <- 2000L
  m <- ketrin_model()
  x <- variable(m, n, start = 0.1)
  obj <- nlp(sum(sine(x)^2))
  expect_identical(calls, c(value = 0L, gradient = 0L, hessian = 0L))
  p <- seq(0.1, 1, length.out = n)
  obj$fn(p)
  expect_identical(calls, c(value = 1L, gradient = 0L, hessian = 0L))
  obj$gr(p)
  expect_identical(calls, c(value = 1L, gradient = 1L, hessian = 0L))
  # the Hessian: f' for the Jacobian the square's term reads, f'' for the
  # function's own term (the variable below needs no weight passed on)
  obj$lagrangian_hessian(p, 1, numeric(0), "values")
  expect_identical(calls, c(value = 1L, gradient = 2L, hessian = 1L))
  expect_true(all(lengths == n))
  # a second call at the same point is served from the cache
  obj$fn(p)
  obj$gr(p)
  expect_identical(calls, c(value = 1L, gradient = 2L, hessian = 1L))
})

test_that("R code of a smooth function cannot enter the engine in the middle of a pass", {
  m <- ketrin_model()
  x <- variable(m, 2, start = 1)
  inner <- nlp(sum(x^2))
  reentrant <- smooth_function(function(v) {
    inner$fn(c(3, 4))
    v
  }, function(v) v * 0 + 1, function(v) v * 0, name = "reentrant")
  obj <- nlp(sum(reentrant(x)))
  err <- expect_error(obj$fn(c(1, 2)), class = "ketrin_error_user_function")
  expect_match(conditionMessage(err), "the engine cannot be used from the R code of a smooth function")
  expect_identical(inner$fn(c(3, 4)), 25)
})

test_that("a user function failing inside an Ipopt solve gives the same classed error, once", {
  skip_if_not(ipopt_available())
  m <- ketrin_model()
  x <- variable(m, 3, start = 1, lower = 0.1)
  cube <- smooth_function(function(v) {
    if (any(v > 3)) stop("outside the table")
    v^3
  }, function(v) 3 * v^2, function(v) 6 * v, name = "cube")
  f <- sum(cube(x)) - 20 * sum(x)
  obj <- nlp(f)
  signalled <- 0L
  err <- expect_error(withCallingHandlers(nlp_solve(obj, print_level = 0L),
                                          ketrin_error_user_function = function(e) signalled <<- signalled + 1L),
                      class = "ketrin_error_user_function")
  expect_identical(conditionMessage(err), "smooth function 'cube': its value failed: outside the table")
  expect_identical(signalled, 1L)
  expect_equal(obj$gr(c(1, 2, 2.5)), 3 * c(1, 2, 2.5)^2 - 20)
  # kept inside the table, the same function solves: 3 x^2 = 20
  fit <- nlp_solve(nlp(f, list(x <= 2.9)), print_level = 0L, tol = 1e-10)
  expect_equal(unname(fit$x), rep(sqrt(20 / 3), 3), tolerance = 1e-8)
})
