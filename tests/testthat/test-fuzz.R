# Random compositions of every constructor with random shapes and arguments,
# built and evaluated in a child R process: every outcome must be a value or
# an R error from ketrin, never a crash (`make asan-r` runs this under
# AddressSanitizer too).
test_that("random graphs build, evaluate or fail cleanly", {
  result <- callr::r(function() {
    library(ketrin)
    set.seed(7)
    n <- 6L
    pool <- list(kt_variable(2L, 3L, 0L, n), kt_variable(1L, 1L, 5L, n), kt_variable(3L, 1L, 1L, n),
                 kt_parameter(2L, 2L, 0L, n, c(0.5, 1, 1.5, 2)), kt_parameter(1L, 1L, 4L, n, 0.7),
                 kt_index(kt_variable(2L, 1L, 0L, n), 0L, 1L, integer(0)))
    unary <- c("kt_exp", "kt_sin", "kt_cos", "kt_sinh", "kt_tanh", "kt_asinh", "kt_logistic",
               "kt_xexp", "kt_normal_cdf", "kt_log", "kt_entr", "kt_tan", "kt_atanh", "kt_neg",
               "kt_trace", "kt_transpose", "kt_diag_vec", "kt_diag_mat", "kt_upper_tri")
    pick <- function() pool[[sample(length(pool), 1)]]
    small <- function() sample(c(-1L, 0L, 1L, 2L, 3L, 4L, 6L), 1)
    ops <- list(
      function() get(sample(unary, 1))(pick()),
      function() kt_power(pick(), sample(c(2, 3, 0.5, -1, 0, 1), 1)),
      function() kt_sum(pick(), small()),
      function() kt_promote(pick(), small(), small()),
      function() kt_reshape(pick(), small(), small()),
      function() kt_broadcast(pick(), small(), small()),
      function() { k <- small(); kt_index(pick(), k, 1L, sample(0:7, max(k, 0), TRUE)) },
      function() kt_add(pick(), pick()),
      function() kt_hstack(list(pick(), pick()), n),
      function() kt_vstack(list(pick(), pick(), pick()), n),
      function() kt_scalar_mult(pick(), pick()),
      function() kt_vector_mult(pick(), pick()),
      # a node next to functions of itself, stacked with itself, reduced and
      # added back: graphs with shared nodes, not only trees
      function() { s <- pick(); kt_add(s, get(sample(unary, 1))(s)) },
      function() { s <- pick(); kt_add(get(sample(unary, 1))(s), s) },
      function() { s <- pick(); kt_hstack(list(s, get(sample(unary, 1))(s), s), n) },
      function() { s <- pick(); kt_vstack(list(kt_exp(s), s), n) },
      function() { s <- pick(); kt_add(kt_scalar_mult(pool[[5]], s), kt_sin(s)) },
      function() { s <- pick(); kt_add(kt_broadcast(kt_sum(s, 0L), s_d1(s), s_d2(s)), s) }
    )
    s_d1 <- function(e) kt_get_expr_dimensions(e)[1]
    s_d2 <- function(e) kt_get_expr_dimensions(e)[2]
    unexpected <- character(0)
    built <- 0L
    for (i in 1:300) {
      e <- tryCatch(ops[[sample(length(ops), 1)]](), error = function(err) NULL)
      if (is.null(e)) next
      built <- built + 1L
      pool[[length(pool) + 1]] <- e
      r <- tryCatch({
        # e under the objective and several constraints, one of them f(e)
        cons <- list(e, pick(), e, tryCatch(kt_exp(e), error = function(err) pick()))
        prob <- kt_problem(kt_sum(e, -1L), cons, FALSE)
        kt_register_params(prob, list(pool[[4]], pool[[5]]))
        kt_init_jacobian_coo(prob)
        kt_init_hessian_coo(prob)
        for (round in 1:2) {
          x <- runif(n, 0.1, 0.9)
          kt_objective_forward(prob, x)
          m <- length(kt_constraint_forward(prob, x))
          kt_gradient(prob)
          kt_jacobian_values(prob)
          kt_hessian_values(prob, 1, rep(1, m))
          kt_jacobian(prob)
          kt_get_hessian(prob)
          kt_update_params(prob, runif(5, 0.5, 2))
        }
        "ok"
      }, error = function(err) conditionMessage(err))
      if (r != "ok" && !grepl("^(kt_|ketrin)", r)) unexpected <- c(unexpected, r)
    }
    list(built = built, unexpected = unexpected)
  })
  expect_gt(result$built, 50)
  expect_identical(result$unexpected, character(0))
})
