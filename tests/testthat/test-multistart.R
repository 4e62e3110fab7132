# Many solves of one NLP: nlp_multistart() finds the global one of several
# local minima and lists them all; nlp_sweep() solves along a parameter's
# values, in order, checked against closed forms; both in this session (with
# and without the future framework) and in two worker processes, where the
# problem recompiles from its serialised copy.

skip_if_not(ipopt_available(), "ketrin was built without Ipopt")

has_future <- function() requireNamespace("future.apply", quietly = TRUE)

# Runs `code` without the future framework (the path taken when future.apply
# is not installed).
without_future <- function(code) {
  old <- options(ketrin.future = FALSE)
  on.exit(options(old))
  code
}

# Runs `code` under plan(multisession, workers = 2), then back to the plan
# it found.
in_two_workers <- function(code) {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  code
}

# x1^4 - 3 x1^2 + x1 on [-3, 3] (two local minima, the roots of
# 4x^3 - 6x + 1 with a positive second derivative) plus (x2 - 1)^2 with x2
# unbounded; maximised as its negation in the second case.
double_well <- function(sense = "minimize") {
  m <- ketrin_model()
  x <- variable(m, 2, start = c(1, 0), lower = c(-3, -Inf), upper = c(3, Inf), name = "x")
  f <- x[1]^4 - 3 * x[1]^2 + x[1] + (x[2] - 1)^2
  nlp(if (sense == "minimize") f else -f, sense = sense)
}
well_minima <- local({
  r <- Re(polyroot(c(1, -6, 0, 4)))
  r <- sort(r[12 * r^2 - 6 > 0])
  data.frame(x = r, f = r^4 - 3 * r^2 + r)
})

test_that("nlp_multistart() returns the global minimum and its table lists both local minima", {
  for (sense in c("minimize", "maximize")) {
    obj <- double_well(sense)
    sgn <- if (sense == "minimize") 1 else -1
    set.seed(7)
    best <- without_future(nlp_multistart(obj, n = 8))
    expect_s3_class(best, "ketrin_solution")
    expect_equal(unname(best$x), c(well_minima$x[1], 1), tolerance = 1e-6)
    expect_equal(best$objective, sgn * well_minima$f[1], tolerance = 1e-8)
    tab <- best$multistart
    expect_named(tab, c("start", "status", "objective", "iterations", "kkt_ok", "time", "best"))
    expect_equal(tab$start, 1:8)
    expect_true(all(tab$kkt_ok))
    expect_equal(sort(unique(round(sgn * tab$objective, 6))), round(well_minima$f, 6))
    expect_equal(which(tab$best), which.min(sgn * tab$objective)[1])
    expect_identical(attr(best, "nlp"), obj)
    expect_output(print(best), "start \\d+ is the best of 8; 8 converged at a KKT point")
  }
  # the same seed, the same starts: the same solves, whichever path runs them
  obj <- double_well()
  set.seed(11)
  a <- without_future(nlp_multistart(obj, n = 5, keep = TRUE))
  set.seed(11)
  b <- nlp_multistart(obj, n = 5, keep = TRUE)
  cols <- c("status", "objective", "iterations")
  expect_equal(a$multistart[cols], b$multistart[cols])
  expect_length(a$solutions, 5L)
  expect_equal(a$solutions[[which(a$multistart$best)]]$x, a$x)
  # a solve leaves the start values alone; the object counts the solves
  expect_equal(unname(obj$par), c(1, 0))
  expect_equal(obj$env$solves[["solves"]], 10)
})

test_that("nlp_multistart() solves from given starts, as a matrix (by column names) or a list", {
  obj <- double_well()
  near_local <- c(1.2, 5)
  near_global <- c(-1.2, -5)
  s1 <- without_future(nlp_multistart(obj, starts = rbind(near_local, near_global)))
  expect_equal(which(s1$multistart$best), 2L)
  expect_equal(s1$multistart$objective, c(well_minima$f[2], well_minima$f[1]), tolerance = 1e-8)
  swapped <- rbind(near_local, near_global)[, 2:1]
  colnames(swapped) <- c("x[2]", "x[1]")
  s2 <- without_future(nlp_multistart(obj, starts = swapped))
  expect_equal(s2$multistart$objective, s1$multistart$objective)
  prev <- nlp_solve(obj, start = near_global, print_level = 0L)
  s3 <- without_future(nlp_multistart(obj, starts = list(near_local, prev)))
  expect_equal(s3$multistart$objective, s1$multistart$objective, tolerance = 1e-8)
})

test_that("random starts lie in the bounds, or within `spread` of the start value", {
  obj <- double_well()
  set.seed(3)
  X <- do.call(rbind, ketrin:::.random_starts(obj$env, 500L, spread = 2))
  # x1: uniform on [-3, 3]; x2 (start 0, no bounds): uniform on [-2, 2]
  expect_true(all(X[, 1] >= -3 & X[, 1] <= 3) && all(abs(X[, 2]) <= 2))
  expect_gt(min(X[, 1]), -3)
  expect_lt(diff(range(X[, 1])), 6)
  expect_gt(diff(range(X[, 1])), 5.8)
  expect_gt(diff(range(X[, 2])), 3.9)
  # a one-sided bound cuts the interval around the start value
  m <- ketrin_model()
  z <- variable(m, 2, start = c(10, 0.5), lower = c(-Inf, 0), name = "z")
  o <- nlp(sum(z^2))
  Z <- do.call(rbind, ketrin:::.random_starts(o$env, 500L, spread = 1))
  expect_true(all(Z[, 1] >= 0 & Z[, 1] <= 20 & Z[, 2] >= 0 & Z[, 2] <= 1.5))
})

# min (x - a)^2 + (y - 2a)^2 subject to x + y = 1: x = (1 - a)/2,
# y = (1 + a)/2, objective (1 - 3a)^2 / 2.
scalar_sweep <- function() {
  m <- ketrin_model()
  v <- variable(m, 2, name = "v")
  a <- parameter(m, value = 0.3, name = "a")
  list(obj = nlp((v[1] - a)^2 + (v[2] - 2 * a)^2, list(total = sum(v) == 1)), a = a, v = v)
}
# min sum((y - a)^2) subject to sum(y) <= 1 for a parameter vector a: the
# projection of a on the half-space.
vector_sweep <- function() {
  m <- ketrin_model()
  y <- variable(m, 3, name = "y")
  a <- parameter(m, 3, name = "a")
  list(obj = nlp(sum((y - a)^2), list(cap = sum(y) <= 1)), a = a)
}
proj <- function(a) if (sum(a) <= 1) a else a - (sum(a) - 1) / 3

expect_sweep_exact <- function(sw, values) {
  expect_s3_class(sw, "ketrin_sweep")
  expect_length(sw, length(values))
  for (k in seq_along(values)) {
    a <- values[[k]]
    s <- sw[[k]]
    expect_true(s$converged)
    want <- if (length(a) == 1L) c((1 - a) / 2, (1 + a) / 2) else proj(a)
    expect_equal(unname(s$x), want, tolerance = 1e-7)
    if (length(a) == 1L) expect_equal(s$objective, (1 - 3 * a)^2 / 2, tolerance = 1e-7)
  }
}

test_that("nlp_sweep() gives one solution per value, in order, equal to the closed forms", {
  sc <- scalar_sweep()
  values <- seq(-1, 2, by = 0.25)
  sw <- without_future(nlp_sweep(sc$obj, sc$a, values))
  expect_sweep_exact(sw, as.list(values))
  expect_equal(vapply(sw, function(s) value(sc$a, s), 1), values)  # each solution keeps its parameter value
  expect_equal(value(sc$a), 0.3)                                    # the model's value is back
  tab <- as.data.frame(sw)
  expect_equal(tab$value, values)
  expect_equal(tab$warm, c(FALSE, rep(TRUE, length(values) - 1L)))
  expect_output(print(sw), "sweep over parameter `a`: 13 values, 13 converged")
  # through the future framework under the default (sequential) plan: the same
  if (has_future()) expect_equal(lapply(nlp_sweep(sc$obj, sc$a, values), `[[`, "x"), lapply(sw, `[[`, "x"))

  vs <- vector_sweep()
  A <- rbind(c(0.1, 0.2, 0.3), c(1, 2, 3), c(-1, 0.5, 4), c(0.5, 0.5, 0.5))
  expect_sweep_exact(without_future(nlp_sweep(vs$obj, vs$a, A)), lapply(1:4, function(r) A[r, ]))
  expect_sweep_exact(without_future(nlp_sweep(vs$obj, vs$a, list(A[2, ], A[3, ]), warm_start = FALSE)),
                     list(A[2, ], A[3, ]))
})

test_that("a sweep warm-started in order takes fewer iterations than cold starts", {
  m <- ketrin_model()
  y <- variable(m, 3, name = "y")
  a <- parameter(m, value = 1, name = "a")
  obj <- nlp(sum(exp(y) - a * y) + sum((y - a)^2), list(sum(y) <= 3))
  values <- seq(1, 3, by = 0.25)
  warm <- without_future(nlp_sweep(obj, a, values))
  cold <- without_future(nlp_sweep(obj, a, values, warm_start = FALSE))
  expect_equal(lapply(warm, `[[`, "x"), lapply(cold, `[[`, "x"), tolerance = 1e-7)
  expect_lt(sum(as.data.frame(warm)$iterations), sum(as.data.frame(cold)$iterations))
})

# The number of progress updates progressr receives while `code` runs.
progress_updates <- function(code) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  n <- 0L
  withCallingHandlers(code, progression = function(p) if (identical(p$type, "update")) n <<- n + 1L)
  n
}

test_that("each solve reports progress through progressr, with or without the future framework", {
  skip_if_not_installed("progressr")
  obj <- double_well()
  sc <- scalar_sweep()
  expect_equal(progress_updates(without_future(nlp_multistart(obj, n = 3))), 3L)
  expect_equal(progress_updates(without_future(nlp_sweep(sc$obj, sc$a, 1:4))), 4L)
  if (has_future()) expect_equal(progress_updates(nlp_sweep(sc$obj, sc$a, 1:4)), 4L)
})

test_that("multistart and sweeps run in two worker processes, which recompile the problem", {
  skip_if_not(has_future(), "future.apply is not installed")
  sc <- scalar_sweep()
  obj <- double_well()
  values <- seq(-1, 2, by = 0.5)
  set.seed(5)
  here <- without_future(nlp_multistart(obj, n = 6))
  before <- sc$obj$env$solves[["solves"]]
  in_two_workers({
    expect_equal(future::nbrOfWorkers(), 2)
    sw <- nlp_sweep(sc$obj, sc$a, values)
    set.seed(5)
    if (requireNamespace("progressr", quietly = TRUE)) {
      expect_equal(progress_updates(there <- nlp_multistart(obj, n = 6)), 6L)
    } else {
      there <- nlp_multistart(obj, n = 6)
    }
  })
  expect_sweep_exact(sw, as.list(values))
  # two runs of consecutive values, each warm-started within itself
  expect_equal(as.data.frame(sw)$warm, c(FALSE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE))
  expect_equal(value(sc$a), 0.3)
  # the solutions name the caller's object (vcov reads it) and are counted in it
  expect_identical(attr(sw[[1]], "nlp"), sc$obj)
  expect_equal(sc$obj$env$solves[["solves"]] - before, length(values))
  # and read as any other: the multiplier of x + y = 1 is 3a - 1
  expect_equal(unname(dual(sw[[3]], "total")), 3 * values[3] - 1, tolerance = 1e-6)
  cols <- c("status", "objective", "iterations", "best")
  expect_equal(there$multistart[cols], here$multistart[cols])
  expect_equal(there$x, here$x)
})

test_that("bad arguments of nlp_multistart() and nlp_sweep() are classed errors with the user's names", {
  obj <- double_well()
  sc <- scalar_sweep()
  vs <- vector_sweep()
  other <- ketrin_model()
  b <- parameter(other, value = 1, name = "b")
  cases <- list(
    list(quote(nlp_multistart(obj, n = 0)), "`n` must be a positive whole number", "argument"),
    list(quote(nlp_multistart(obj, spread = -1)), "`spread` must be a positive number", "argument"),
    list(quote(nlp_multistart(obj, n = 3, starts = diag(2))), "give either `n` (random starts) or `starts`, not both", "argument"),
    list(quote(nlp_multistart(obj, starts = matrix(0, 2, 3))), "`starts` has 3 columns, expected 2", "length"),
    list(quote(nlp_multistart(obj, starts = list(c(1, 2), 3))), "`starts[[2]]` has length 1, expected 2", "length"),
    list(quote(nlp_multistart(obj, starts = rbind(c(1, 2), c(NA, 1)))), "`starts[2, ]` must be finite", "domain"),
    list(quote(nlp_multistart(sc$obj$fn)), "`obj` must be a ketrin_nlp object", "argument"),
    list(quote(nlp_sweep(sc$obj, sc$v, 1:3)), "`parameter` must be a parameter", "argument"),
    list(quote(nlp_sweep(sc$obj, b, 1:3)), "`parameter` belongs to a different model", "model"),
    list(quote(nlp_sweep(vs$obj, vs$a, 1:3)), "`values` must be a matrix with 3 columns", "argument"),
    list(quote(nlp_sweep(vs$obj, vs$a, matrix(0, 2, 2))), "`values` has 2 columns, expected 3", "length"),
    list(quote(nlp_sweep(vs$obj, vs$a, list(1:3, 1:2))), "`values[[2]]` has length 2, expected 3", "length"),
    list(quote(nlp_sweep(sc$obj, sc$a, c(1, Inf))), "`values[[2]]` must be finite", "domain"),
    list(quote(nlp_sweep(sc$obj, sc$a, 1, start = 1)), "`start` has length 1, expected 2", "length"),
    list(quote(nlp_sweep(sc$obj, sc$a, 1, solver = "x")), "unknown `solver`", "argument")
  )
  for (cs in cases) {
    err <- tryCatch(without_future(eval(cs[[1]])), error = identity)
    expect_s3_class(err, paste0("ketrin_error_", cs[[3]]))
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE)
  }
})
