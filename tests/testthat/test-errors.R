# Error messages: an engine failure carries the engine's reason in the R
# condition, and what a user gets wrong is refused by the host, before the
# engine, with a message naming the entry point.

test_that("an engine failure gives its reason in the condition, once per failure", {
  # 4194304 copies of a 1025-entry Jacobian row: refused in the sparsity phase
  x <- kt_variable(2L, 1L, 0L, 2L)
  row <- kt_sum(kt_variable(1025L, 1L, 0L, 1025L), -1L)
  prob <- kt_problem(row, list(kt_promote(row, 4194304L, 1L)), FALSE)
  fail <- function() tryCatch(kt_init_jacobian(prob), error = conditionMessage)
  first <- fail()
  expect_match(first, "^ketrin engine: internal exit\\(1\\): .*2147483647")
  expect_false(grepl("\n$", first))
  # a host error and successful calls in between; the next failure does not
  # carry the earlier reason again
  expect_error(kt_exp(1), "ketrin: expected an expression handle", fixed = TRUE)
  expect_identical(kt_get_expr_size(kt_exp(x)), 2L)
  expect_identical(fail(), first)
  expect_error(kt_exp(1), "^ketrin: expected an expression handle, got an R object of type 'double'$")
})

test_that("bad arguments are refused by the host with the entry point's name", {
  cases <- c(
    "kt_broadcast(kt_variable(3L, 1L, 0L, 4L), 2L, 2L)" = "kt_broadcast: cannot broadcast 3 x 1 to 2 x 2",
    "kt_broadcast(kt_variable(2L, 2L, 0L, 4L), 2L, 2L)" = "kt_broadcast: cannot broadcast 2 x 2 to 2 x 2",
    "kt_broadcast(kt_variable(1L, 2L, 0L, 4L), 3L, 3L)" = "kt_broadcast: cannot broadcast 1 x 2 to 3 x 3",
    "kt_power(x, NA_real_)" = "kt_power: `p` must be a finite number, got NA",
    "kt_power(x, NaN)" = "kt_power: `p` must be a finite number, got NaN",
    "kt_power(x, Inf)" = "kt_power: `p` must be a finite number, got Inf",
    "kt_power(x, -Inf)" = "kt_power: `p` must be a finite number, got -Inf",
    "kt_variable(NA, 1L, 0L, 4L)" = "kt_variable: `d1` must not be NA",
    "kt_variable(1L, NA, 0L, 4L)" = "kt_variable: `d2` must not be NA",
    "kt_variable(1L, 1L, NA, 4L)" = "kt_variable: `var_id` must not be NA",
    "kt_variable(1L, 1L, 0L, NA)" = "kt_variable: `n_vars` must not be NA",
    "kt_parameter(1L, 1L, NA, 4L, 1)" = "kt_parameter: `param_id` must not be NA",
    "kt_parameter(1L, 1L, 0L, NA, 1)" = "kt_parameter: `n_vars` must not be NA",
    "kt_parameter(NA, 1L, 0L, 4L, 1)" = "kt_parameter: `d1` must not be NA",
    "kt_sum(x, NA)" = "kt_sum: `axis` must not be NA",
    "kt_promote(s, NA, 2L)" = "kt_promote: `d1` must not be NA",
    "kt_reshape(x, 1L, NA)" = "kt_reshape: `d2` must not be NA",
    "kt_broadcast(s, 2L, NA)" = "kt_broadcast: `d2` must not be NA",
    "kt_index(x, NA, 1L, 0L)" = "kt_index: `d1` must not be NA",
    "kt_index(x, 2L, 1L, c(0L, NA))" = "kt_index: `indices` must not hold NA",
    "kt_hstack(list(x), NA)" = "kt_hstack: `n_vars` must not be NA",
    "kt_vstack(list(x), NA)" = "kt_vstack: `n_vars` must not be NA",
    "kt_diag_vec(kt_variable(46341L, 1L, 0L, 46341L))" =
      "kt_diag_vec: the 46341 x 46341 result has more entries than an int can index",
    "kt_promote(s, 46341L, 46341L)" = "kt_promote: 46341 x 46341 has more entries than an int can index",
    "kt_reshape(x, 65536L, 65536L)" = "kt_reshape: 65536 x 65536 has more entries than an int can index",
    "kt_index(x, 65536L, 65536L, 0L)" = "kt_index: 65536 x 65536 has more entries than an int can index",
    "kt_broadcast(s, 65536L, 65536L)" = "kt_broadcast: 65536 x 65536 has more entries than an int can index",
    # operands without entries still add up their stacked dimension
    "kt_hstack(list(kt_index(x, 0L, 2000000000L, integer(0)), kt_index(x, 0L, 2000000000L, integer(0))), 4L)" =
      "kt_hstack: the stacked expression has too many entries",
    "kt_vstack(list(kt_index(x, 2000000000L, 0L, integer(0)), kt_index(x, 2000000000L, 0L, integer(0))), 4L)" =
      "kt_vstack: the stacked expression has too many entries"
  )
  messages <- callr::r(function(cases) {
    library(ketrin)
    x <- kt_variable(2L, 1L, 0L, 4L)
    s <- kt_variable(1L, 1L, 2L, 4L)
    vapply(cases, function(code) {
      tryCatch({ eval(parse(text = code)); "no error" }, error = function(e) conditionMessage(e))
    }, character(1))
  }, args = list(cases = names(cases)))
  expect_identical(messages, setNames(unname(cases), names(cases)))
})

test_that("the broadcasts that fit a mode are accepted", {
  s <- kt_variable(1L, 1L, 0L, 6L)
  row <- kt_variable(1L, 3L, 0L, 6L)
  column <- kt_variable(2L, 1L, 0L, 6L)
  expect_identical(kt_get_expr_dimensions(kt_broadcast(row, 2L, 3L)), c(2L, 3L))
  expect_identical(kt_get_expr_dimensions(kt_broadcast(column, 2L, 3L)), c(2L, 3L))
  expect_identical(kt_get_expr_dimensions(kt_broadcast(s, 2L, 3L)), c(2L, 3L))
  expect_identical(kt_get_expr_dimensions(kt_broadcast(s, 1L, 1L)), c(1L, 1L))
})
