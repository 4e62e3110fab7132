// Entry points registered with R. cpp11::cpp_register() reads these
// declarations to generate src/cpp11.cpp and R/cpp11.R; the definitions live
// in src/host/.
#pragma once

#include "cpp11.hpp"

// Engine information, its tracked memory and the BLAS self-test.
[[cpp11::register]] std::string kt_engine_version();
// Built as cpp11::writable::doubles, a new R double vector, so the memory figures reach R as an
// ordinary numeric vector and not as a handle.
[[cpp11::register]] cpp11::writable::doubles kt_engine_memory();
[[cpp11::register]] cpp11::writable::doubles kt_selftest_dgemm();

// Leaves.
[[cpp11::register]] SEXP kt_variable(int d1, int d2, int var_id, int n_vars);
// cpp11 converts each int argument from an R integer scalar or a whole-number double scalar, and
// raises an R error for anything else. values must be a double vector, because cpp11::doubles
// rejects an integer vector before the body runs.
[[cpp11::register]] SEXP kt_parameter(int d1, int d2, int param_id, int n_vars,
                                      cpp11::doubles values);

// Elementwise atoms.
[[cpp11::register]] SEXP kt_exp(SEXP x);
[[cpp11::register]] SEXP kt_sin(SEXP x);
[[cpp11::register]] SEXP kt_cos(SEXP x);
[[cpp11::register]] SEXP kt_sinh(SEXP x);
[[cpp11::register]] SEXP kt_tanh(SEXP x);
[[cpp11::register]] SEXP kt_asinh(SEXP x);
[[cpp11::register]] SEXP kt_logistic(SEXP x);
[[cpp11::register]] SEXP kt_xexp(SEXP x);
[[cpp11::register]] SEXP kt_normal_cdf(SEXP x);
[[cpp11::register]] SEXP kt_log(SEXP x);
[[cpp11::register]] SEXP kt_entr(SEXP x);
[[cpp11::register]] SEXP kt_tan(SEXP x);
[[cpp11::register]] SEXP kt_atanh(SEXP x);
// The exponent p is a plain double and not an expression handle, so it cannot be a variable or a
// parameter expression.
[[cpp11::register]] SEXP kt_power(SEXP x, double p);

// Cumulative sums and products; elementwise functions evaluated by R
// functions (value, gradient, hessian) of the whole array.
[[cpp11::register]] SEXP kt_cumsum(SEXP x);
[[cpp11::register]] SEXP kt_cumprod(SEXP x);
// All five arguments are untyped SEXPs, so cpp11 converts none of them: the value, gradient and
// hessian functions and the name reach the definition as the R objects given.
[[cpp11::register]] SEXP kt_smooth_function(SEXP x, SEXP value, SEXP gradient, SEXP hessian, SEXP name);

// Special functions: elementwise, and atan2 and lbeta of two expressions of
// one shape.
[[cpp11::register]] SEXP kt_atan(SEXP x);
[[cpp11::register]] SEXP kt_asin(SEXP x);
[[cpp11::register]] SEXP kt_acos(SEXP x);
[[cpp11::register]] SEXP kt_acosh(SEXP x);
[[cpp11::register]] SEXP kt_log1p(SEXP x);
[[cpp11::register]] SEXP kt_expm1(SEXP x);
[[cpp11::register]] SEXP kt_plogis(SEXP x);
[[cpp11::register]] SEXP kt_qlogis(SEXP x);
[[cpp11::register]] SEXP kt_pnorm(SEXP x);
[[cpp11::register]] SEXP kt_log_pnorm(SEXP x);
[[cpp11::register]] SEXP kt_dnorm(SEXP x);
[[cpp11::register]] SEXP kt_lgamma(SEXP x);
[[cpp11::register]] SEXP kt_gamma(SEXP x);
[[cpp11::register]] SEXP kt_digamma(SEXP x);
[[cpp11::register]] SEXP kt_trigamma(SEXP x);
// kt_atan2 takes y first, as R's atan2(y, x) does, so the R wrapper must pass its arguments in
// that order. lbeta below takes (x, y) and is symmetric in them.
[[cpp11::register]] SEXP kt_atan2(SEXP y, SEXP x);
[[cpp11::register]] SEXP kt_lbeta(SEXP x, SEXP y);

// Shape, reduction, selection and stacking atoms.
[[cpp11::register]] SEXP kt_neg(SEXP x);
[[cpp11::register]] SEXP kt_trace(SEXP x);
[[cpp11::register]] SEXP kt_transpose(SEXP x);
[[cpp11::register]] SEXP kt_diag_vec(SEXP x);
[[cpp11::register]] SEXP kt_diag_mat(SEXP x);
[[cpp11::register]] SEXP kt_upper_tri(SEXP x);
[[cpp11::register]] SEXP kt_sum(SEXP x, int axis);
[[cpp11::register]] SEXP kt_promote(SEXP x, int d1, int d2);
[[cpp11::register]] SEXP kt_reshape(SEXP x, int d1, int d2);
[[cpp11::register]] SEXP kt_broadcast(SEXP x, int d1, int d2);
// indices is a cpp11::integers view, so the R caller must pass an integer vector. A double vector
// such as c(1, 2) is rejected by cpp11 with a type error, while c(1L, 2L) is accepted.
[[cpp11::register]] SEXP kt_index(SEXP x, int d1, int d2, cpp11::integers indices);
[[cpp11::register]] SEXP kt_add(SEXP x, SEXP y);
// The stacked expressions arrive as one R list, and n_vars travels with it as it does with the
// leaf constructors.
[[cpp11::register]] SEXP kt_hstack(cpp11::list args, int n_vars);
[[cpp11::register]] SEXP kt_vstack(cpp11::list args, int n_vars);

// Scalar and entrywise multipliers.
[[cpp11::register]] SEXP kt_scalar_mult(SEXP coef, SEXP x);
[[cpp11::register]] SEXP kt_vector_mult(SEXP coef, SEXP x);

// Operators: products of expressions, linear maps, quadratic forms, products of
// entries, quad_over_lin, relative entropy, Kronecker products, convolution.
[[cpp11::register]] SEXP kt_prod(SEXP x);
[[cpp11::register]] SEXP kt_prod_axis_zero(SEXP x);
[[cpp11::register]] SEXP kt_prod_axis_one(SEXP x);
[[cpp11::register]] SEXP kt_elementwise_mult(SEXP x, SEXP y);
[[cpp11::register]] SEXP kt_matmul(SEXP x, SEXP y);
[[cpp11::register]] SEXP kt_quad_over_lin(SEXP x, SEXP y);
[[cpp11::register]] SEXP kt_convolve(SEXP kernel, SEXP x);
[[cpp11::register]] SEXP kt_rel_entr(SEXP x, SEXP y);
[[cpp11::register]] SEXP kt_rel_entr_first_scalar(SEXP x, SEXP y);
[[cpp11::register]] SEXP kt_rel_entr_second_scalar(SEXP x, SEXP y);
// The sparse matrix arrives as three separate R vectors p, i and values plus n_cols, with no
// argument for the row count.
[[cpp11::register]] SEXP kt_left_matmul(SEXP x, SEXP p, SEXP i, SEXP values, int n_cols);
[[cpp11::register]] SEXP kt_right_matmul(SEXP x, SEXP p, SEXP i, SEXP values, int n_cols);
[[cpp11::register]] SEXP kt_quad_form(SEXP x, SEXP p, SEXP i, SEXP values);
// The dense forms pass the matrix size as explicit ints m and n, with the entries in data.
[[cpp11::register]] SEXP kt_left_matmul_dense(SEXP a, SEXP x, int m, int n, SEXP data);
[[cpp11::register]] SEXP kt_right_matmul_dense(SEXP a, SEXP x, int m, int n, SEXP data);
[[cpp11::register]] SEXP kt_quad_form_dense(SEXP param, SEXP x, SEXP data);
// The four ints p, q, r and s give the Kronecker dimensions, and active_blocks is an untyped SEXP
// that cpp11 passes through unconverted.
[[cpp11::register]] SEXP kt_left_kron(SEXP param, SEXP x, int p, int q, int r, int s, SEXP active_blocks);
[[cpp11::register]] SEXP kt_right_kron(SEXP param, SEXP x, int p, int q, int r, int s, SEXP active_blocks);

// Problems.
[[cpp11::register]] SEXP kt_problem(SEXP objective, cpp11::list constraints, bool verbose);
[[cpp11::register]] SEXP kt_register_params(SEXP prob, cpp11::list parameters);
[[cpp11::register]] SEXP kt_update_params(SEXP prob, SEXP values);
[[cpp11::register]] SEXP kt_init_jacobian(SEXP prob);
[[cpp11::register]] SEXP kt_init_hessian(SEXP prob);
[[cpp11::register]] SEXP kt_init_derivatives(SEXP prob);
[[cpp11::register]] SEXP kt_init_jacobian_coo(SEXP prob);
[[cpp11::register]] SEXP kt_init_hessian_coo(SEXP prob);
// Returns a bare double, which the generated wrapper gives back to R as a length-one numeric
// vector. The other evaluations return SEXPs.
[[cpp11::register]] double kt_objective_forward(SEXP prob, SEXP x);
[[cpp11::register]] SEXP kt_constraint_forward(SEXP prob, SEXP x);
[[cpp11::register]] SEXP kt_gradient(SEXP prob);
[[cpp11::register]] SEXP kt_jacobian(SEXP prob);
[[cpp11::register]] SEXP kt_get_jacobian(SEXP prob);
// obj_factor is a scalar. w must be a double vector for cpp11::doubles to accept it, and an
// integer vector raises a type error before the body runs.
[[cpp11::register]] SEXP kt_hessian(SEXP prob, double obj_factor, cpp11::doubles w);
[[cpp11::register]] SEXP kt_get_hessian(SEXP prob);
[[cpp11::register]] SEXP kt_jacobian_sparsity(SEXP prob);
[[cpp11::register]] SEXP kt_jacobian_values(SEXP prob);
[[cpp11::register]] SEXP kt_hessian_sparsity(SEXP prob);
[[cpp11::register]] SEXP kt_hessian_values(SEXP prob, double obj_factor, cpp11::doubles lambda);
// A C++ bool return becomes an R logical of length one.
[[cpp11::register]] bool kt_evaluated_at(SEXP prob, SEXP x);
[[cpp11::register]] int kt_get_expr_size(SEXP x);
[[cpp11::register]] SEXP kt_get_expr_dimensions(SEXP x);

// The Ipopt driver (src/ipopt/): its version ("" when built without it), a
// whole solve over a problem, and its callbacks run once at a point.
[[cpp11::register]] std::string kt_ipopt_version();
// All nine arguments are untyped SEXPs that the generated wrapper passes by position. Reordering
// them here therefore changes which R argument lands in each slot once cpp11::cpp_register()
// regenerates the wrappers.
[[cpp11::register]] SEXP kt_ipopt_solve(SEXP prob, SEXP start, SEXP lower, SEXP upper, SEXP cl,
                                        SEXP cu, SEXP options, SEXP warm, SEXP callback);
[[cpp11::register]] SEXP kt_ipopt_callbacks(SEXP prob, SEXP x, double obj_factor, SEXP lambda);

// The modelling layer's fast paths (R/model.R, R/expr.R, R/compile.R): arena
// rows and expression objects built in C, and a model compiled to engine
// nodes in one pass.
[[cpp11::register]] SEXP kt_layer_protos(SEXP expr_proto, SEXP variable_proto);
[[cpp11::register]] SEXP kt_layer_node(SEXP m, SEXP op, SEXP args, SEXP data, SEXP d1, SEXP d2, SEXP vec,
                                       SEXP kind, SEXP cls);
[[cpp11::register]] SEXP kt_layer_arith(SEXP op, SEXP e1, SEXP e2);
[[cpp11::register]] SEXP kt_layer_index1(SEXP x, SEXP i);
[[cpp11::register]] SEXP kt_layer_unary(SEXP f, SEXP x);
// what is an int code and as_list a logical scalar, both converted by cpp11. m and ids are passed
// through unconverted.
[[cpp11::register]] SEXP kt_layer_row(SEXP m, SEXP ids, int what, bool as_list);
[[cpp11::register]] SEXP kt_layer_mark(SEXP m, SEXP roots);
[[cpp11::register]] SEXP kt_layer_inner(SEXP m, SEXP ids, SEXP roots);
// n_vars and max_id arrive as C ints. The calls below that take a session (plan, build, get, set,
// current and build_end) each receive it as an untyped SEXP.
[[cpp11::register]] SEXP kt_layer_build_begin(int n_vars, int max_id);
[[cpp11::register]] SEXP kt_layer_plan(SEXP session, SEXP m, SEXP ids, SEXP pid, SEXP inner, SEXP roots);
// from is the only typed argument of the build call; every other input, the parameter ids and
// values included, is an untyped SEXP.
[[cpp11::register]] SEXP kt_layer_build(SEXP session, SEXP m, SEXP ids, int from, SEXP pid, SEXP pvals,
                                        SEXP inner, SEXP var_base);
[[cpp11::register]] SEXP kt_layer_get(SEXP session, SEXP ids);
[[cpp11::register]] SEXP kt_layer_set(SEXP session, int id, SEXP handle);
// Returns a C int, which reaches R as a length-one integer vector.
[[cpp11::register]] int kt_layer_current(SEXP session);
[[cpp11::register]] SEXP kt_layer_build_end(SEXP session);
