# Sizes past int and graphs nested deep: refused with catchable R errors
# (never a crash), with nothing left behind by the refusal.

test_that("a stacked Jacobian past INT_MAX entries is refused before it is allocated", {
  res <- callr::r(function() {
    library(ketrin)
    n <- 2L^20L
    x <- kt_variable(n, 1L, 0L, n)
    s <- kt_sum(x, -1L)
    p <- kt_problem(s, rep(list(s), 4097L), FALSE)  # 4097 rows of 2^20 entries
    first <- tryCatch(kt_init_jacobian(p), error = conditionMessage)
    held <- kt_engine_memory()[["bytes"]]
    second <- tryCatch(kt_init_jacobian(p), error = conditionMessage)
    list(first = first, second = second, growth = kt_engine_memory()[["bytes"]] - held,
         peak = kt_engine_memory()[["peak"]])
  })
  expect_match(res$first, "^ketrin engine: internal exit\\(1\\): .*constraint Jacobian would have more than 2147483647 entries")
  expect_identical(res$second, res$first)
  expect_identical(res$growth, 0)  # a retried refusal holds nothing more
  expect_lt(res$peak, 2^28)        # nothing near 2^31 entries was attempted
})

test_that("deep graphs update and evaluate anywhere; recursive phases only where the C stack allows", {
  res <- callr::r(function() {
    library(ketrin)
    n <- 2L
    x <- kt_variable(n, 1L, 0L, n)
    a <- kt_parameter(1L, 1L, 0L, n, 1)
    e <- kt_scalar_mult(a, x)
    for (i in 1:49990) e <- kt_hstack(list(e), n)
    p <- kt_problem(kt_sum(e, -1L), list(kt_exp(e)), FALSE)
    kt_register_params(p, list(a))
    values <- function() {
      kt_objective_forward(p, c(1, 2))
      kt_constraint_forward(p, c(1, 2))
      kt_jacobian(p)$data
    }
    deep <- function(k, f) if (k > 0) deep(k - 1, f) else tryCatch(f(), error = conditionMessage)
    first_init <- deep(300, function() kt_init_derivatives(p))
    top_init <- tryCatch({ kt_init_derivatives(p); "ok" }, error = conditionMessage)
    out <- list(update = deep(300, function() { kt_update_params(p, 2); "ok" }),
                first_init = first_init, top_init = top_init,
                # forward and Jacobian values follow a schedule: no C stack per level
                inside = if (top_init == "ok") deep(300, values),
                hessian = deep(300, function() kt_hessian(p, 1, c(1, 1))))
    rm(p, e)
    gc()
    c(out, left = kt_engine_memory()[["bytes"]])
  })
  expect_lt(res$left, 4096)  # the chain was released without recursion
  expect_identical(res$update, "ok")
  expect_match(res$first_init, "C stack usage .* too close to the limit")
  expect_match(res$hessian, "C stack usage .* too close to the limit")
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"))) {
    # sanitizer frames are several times larger: refused, but never a crash
    expect_true(res$top_init == "ok" || grepl("C stack usage", res$top_init))
  } else {
    expect_identical(res$top_init, "ok")
    expect_equal(res$inside, 2 * exp(2 * c(1, 2)))
  }
})

test_that("a chain of 40 self-additions evaluates its values and gradient in linear time", {
  x <- kt_variable(2L, 1L, 0L, 2L)
  e <- kt_sin(x)
  for (i in 1:40) e <- kt_add(e, e)
  p <- kt_problem(kt_sum(e, -1L), list(e), FALSE)
  kt_init_jacobian(p)
  pt <- c(0.3, -0.2)
  expect_equal(kt_objective_forward(p, pt), 2^40 * sum(sin(pt)))
  expect_equal(kt_gradient(p), 2^40 * cos(pt))
  expect_equal(kt_constraint_forward(p, pt), 2^40 * sin(pt))
  expect_equal(kt_jacobian(p)$data, 2^40 * cos(pt))
})

test_that("a dense Hessian past INT_MAX entries is refused at once, holding nothing more", {
  res <- callr::r(function() {
    library(ketrin)
    n <- 46341L  # n^2 > INT_MAX
    x <- kt_variable(n, 1L, 0L, n)
    p <- kt_problem(kt_exp(kt_sum(x, -1L)), list(), FALSE)  # Hessian e^s * 1 1'
    kt_init_jacobian(p)
    msg <- tryCatch(kt_init_hessian(p), error = conditionMessage)
    # the first try may leave the column form of a child's Jacobian cached in
    # its block (n entries); a retry holds nothing more
    held <- kt_engine_memory()[["bytes"]]
    again <- tryCatch(kt_init_hessian(p), error = conditionMessage)
    list(msg = msg, again = again, growth = kt_engine_memory()[["bytes"]] - held,
         peak = kt_engine_memory()[["peak"]])
  })
  expect_identical(res$again, res$msg)
  expect_match(res$msg, "^ketrin engine: internal exit\\(1\\): .*2147483647")
  expect_identical(res$growth, 0)
  expect_lt(res$peak, 2^28)
})
