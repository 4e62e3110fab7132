# Every registered routine takes its published number of arguments and has an
# exported R function of the same name.
routine_table <- list(
  `0` = c("kt_engine_memory", "kt_engine_version", "kt_ipopt_version", "kt_selftest_dgemm"),
  `1` = c("kt_asinh", "kt_atanh", "kt_cos", "kt_diag_mat", "kt_diag_vec", "kt_entr", "kt_exp",
          "kt_get_expr_dimensions", "kt_get_expr_size", "kt_get_hessian", "kt_get_jacobian",
          "kt_gradient", "kt_hessian_sparsity", "kt_init_derivatives", "kt_init_hessian",
          "kt_init_hessian_coo", "kt_init_jacobian", "kt_init_jacobian_coo", "kt_jacobian",
          "kt_jacobian_sparsity", "kt_jacobian_values", "kt_log", "kt_logistic", "kt_neg",
          "kt_normal_cdf", "kt_prod", "kt_prod_axis_one", "kt_prod_axis_zero", "kt_sin", "kt_sinh",
          "kt_tan", "kt_tanh", "kt_trace", "kt_transpose", "kt_upper_tri", "kt_xexp",
          "kt_acos", "kt_acosh", "kt_asin", "kt_atan", "kt_digamma", "kt_dnorm", "kt_expm1", "kt_gamma",
          "kt_lgamma", "kt_log1p", "kt_log_pnorm", "kt_plogis", "kt_pnorm", "kt_qlogis", "kt_trigamma",
          "kt_cumprod", "kt_cumsum"),
  `2` = c("kt_add", "kt_constraint_forward", "kt_convolve", "kt_elementwise_mult", "kt_hstack",
          "kt_matmul", "kt_objective_forward", "kt_power", "kt_quad_over_lin", "kt_register_params",
          "kt_rel_entr", "kt_rel_entr_first_scalar", "kt_rel_entr_second_scalar", "kt_scalar_mult",
          "kt_sum", "kt_update_params", "kt_vector_mult", "kt_vstack", "kt_atan2", "kt_lbeta",
          "kt_evaluated_at"),
  `3` = c("kt_broadcast", "kt_hessian", "kt_hessian_values", "kt_problem", "kt_promote",
          "kt_quad_form_dense", "kt_reshape"),
  `4` = c("kt_index", "kt_ipopt_callbacks", "kt_quad_form", "kt_variable"),
  `5` = c("kt_left_matmul", "kt_left_matmul_dense", "kt_parameter", "kt_right_matmul",
          "kt_right_matmul_dense", "kt_smooth_function"),
  `7` = c("kt_left_kron", "kt_right_kron"),
  `9` = c("kt_ipopt_solve")
)
# the modelling layer's internal routines
layer_routines <- c(kt_layer_build_end = 1L, kt_layer_current = 1L, kt_layer_protos = 2L, kt_layer_index1 = 2L,
                    kt_layer_unary = 2L, kt_layer_mark = 2L, kt_layer_build_begin = 2L, kt_layer_get = 2L,
                    kt_layer_arith = 3L, kt_layer_set = 3L, kt_layer_inner = 3L, kt_layer_row = 4L, kt_layer_plan = 6L, kt_layer_build = 8L, kt_layer_node = 9L)
for (k in names(layer_routines)) {
  routine_table[[as.character(layer_routines[[k]])]] <- c(routine_table[[as.character(layer_routines[[k]])]], k)
}
expected_args <- unlist(lapply(names(routine_table), function(k) {
  setNames(rep(as.integer(k), length(routine_table[[k]])), routine_table[[k]])
}))

test_that("registered routines match the routine table: names and argument counts", {
  routines <- getDLLRegisteredRoutines("ketrin")$.Call
  names_registered <- vapply(routines, function(r) r$name, character(1))
  args_registered <- vapply(routines, function(r) r$numParameters, integer(1))
  entry <- sub("^_ketrin_", "", names_registered)
  expect_true(all(startsWith(names_registered, "_ketrin_kt_")))
  expect_true(all(entry %in% names(expected_args)), info = paste(setdiff(entry, names(expected_args)), collapse = ", "))
  # and every routine of the table is registered
  expect_true(all(names(expected_args) %in% entry), info = paste(setdiff(names(expected_args), entry), collapse = ", "))
  expect_identical(unname(args_registered), unname(expected_args[entry]))
  exported <- getNamespaceExports("ketrin")
  expect_true(all(entry %in% exported))
  for (name in entry) {
    expect_identical(length(formals(get(name, asNamespace("ketrin")))), expected_args[[name]], info = name)
  }
})
