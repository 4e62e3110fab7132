// Problem entry points: creation, parameters, structures, evaluation at a
// point, and expression shapes.
#include <R_ext/Utils.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/expr/leaves.h"
#include "host/checks.h"
#include "host/handles.h"
#include "host/results.h"
#include "routines.h"

using namespace ketrin;

namespace {

// The sparsity phases and the Hessian values recurse once per level of
// nesting (forward and Jacobian values follow a schedule and do not). Such a
// pass is refused with R's own "C stack usage ... too close to the limit"
// error, which R code can catch,
// when the deepest root times the stack one level takes would not fit in what
// is left: overflowing the C stack would end the R session. bench/bench_stack
// measures at most 80 bytes per level in an optimised build, 256 under
// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr double stack_per_level = 512;
#else
constexpr double stack_per_level = 128;
#endif

problem* walked_problem(SEXP handle) {
    problem* prob = unwrap_problem(handle);
    int depth = prob->objective->depth;
    for (int c = 0; c < prob->n_constraints; ++c)
        depth = std::max(depth, prob->constraints[c]->depth);
    cpp11::safe[R_CheckStack2]((size_t)(depth * stack_per_level));
    return prob;
}

// The structures an evaluation reads must exist: calling through a missing
// one would dereference null inside the engine.
problem* with_jacobian(SEXP handle) {
    problem* prob = unwrap_problem(handle);
    if (!prob->jacobian) cpp11::stop("ketrin: call kt_init_jacobian() first");
    return prob;
}

// A double vector of the R API: anything else is refused with the message of
// R's own accessor, as REAL() would.
cpp11::doubles double_vector(SEXP x) {
    if (TYPEOF(x) != REALSXP)
        cpp11::stop("REAL() can only be applied to a 'numeric', not a '%s'", Rf_type2char(TYPEOF(x)));
    return cpp11::doubles(x);
}

// The point of a forward: n_vars doubles.
cpp11::doubles point_of(const char* fn, const problem* prob, SEXP x) {
    cpp11::doubles point = double_vector(x);
    check_length(fn, "x", point.size(), prob->n_vars);
    return point;
}

// Derivative values are read from the node values of the last forward: they
// are refused, naming the missing call, unless the forwards they need ran at
// that point with the parameter values in force now. (A forward at another
// point, or a parameter update, asks for the forwards again.)
void require_forwards(const char* fn, problem* prob, bool objective, bool constraints) {
    if (objective && !problem_steps_done(prob, PROBLEM_STEP_OBJECTIVE))
        cpp11::stop("%s: the objective has not been evaluated at the current point and parameter "
                    "values; call kt_objective_forward() first",
                    fn);
    if (constraints && prob->n_constraints > 0 &&
        !problem_steps_done(prob, PROBLEM_STEP_CONSTRAINTS))
        cpp11::stop("%s: the constraints have not been evaluated at the current point and "
                    "parameter values; call kt_constraint_forward() first",
                    fn);
}

// Multipliers copied into an engine-side array (no array when empty).
std::vector<double> multipliers(const cpp11::doubles& w) { return std::vector<double>(w.begin(), w.end()); }

}  // namespace

SEXP kt_problem(SEXP objective, cpp11::list constraints, bool verbose) {
    std::vector<expr*> nodes(constraints.size());
    for (R_xlen_t k = 0; k < constraints.size(); ++k) nodes[k] = unwrap_expr(constraints[k]);
    expr* obj = unwrap_expr(objective);
    if (obj->d1 != 1 || obj->d2 != 1)
        cpp11::stop("kt_problem: the objective must be 1 x 1, got %d x %d", obj->d1, obj->d2);
    long long total = 0;
    for (expr* c : nodes) {
        check_same_n_vars("kt_problem", obj, c);
        total += c->size;
    }
    if (total > INT_MAX) cpp11::stop("kt_problem: more than %d scalar constraints", INT_MAX);
    return wrap_problem(new_problem(obj, nodes.data(), (int)nodes.size(), verbose));
}

SEXP kt_register_params(SEXP handle, cpp11::list parameters) {
    problem* prob = unwrap_problem(handle);
    std::vector<expr*> params(parameters.size());
    for (R_xlen_t k = 0; k < parameters.size(); ++k) {
        params[k] = unwrap_parameter(parameters[k]);
        if (reinterpret_cast<parameter_expr*>(params[k])->param_id == -1)
            cpp11::stop("kt_register_params: parameter %.0f was made with param_id -1 and cannot "
                        "be updated",
                        (double)k + 1);
    }
    problem_register_params(prob, params.empty() ? nullptr : params.data(), (int)params.size());
    // The problem does not own its registered parameters; keep their handles
    // (and so the nodes) alive for as long as the problem handle lives, so an
    // update never writes into a released node.
    R_SetExternalPtrProtected(handle, parameters);
    return R_NilValue;
}

// The flat parameter vector must cover every registered parameter's slice.
SEXP kt_update_params(SEXP handle, SEXP values_sexp) {
    problem* prob = unwrap_problem(handle);
    cpp11::doubles values = double_vector(values_sexp);
    if (prob->n_params == 0)
        cpp11::stop("kt_update_params: no parameters are registered with this problem; call "
                    "kt_register_params() first");
    long long extent = 0;
    for (int k = 0; k < prob->n_params; ++k) {
        expr* p = prob->params[k];
        long long end = (long long)reinterpret_cast<parameter_expr*>(p)->param_id + p->size;
        if (end > extent) extent = end;
    }
    if (values.size() < extent)
        cpp11::stop("kt_update_params: `values` has length %.0f, expected at least %.0f",
                    (double)values.size(), (double)extent);
    problem_update_params(prob, REAL(values));
    return R_NilValue;
}

SEXP kt_init_jacobian(SEXP handle) {
    problem_init_jacobian(walked_problem(handle));
    return R_NilValue;
}

SEXP kt_init_hessian(SEXP handle) {
    problem* prob = walked_problem(handle);
    problem_init_jacobian(prob);
    problem_init_hessian(prob);
    return R_NilValue;
}

SEXP kt_init_derivatives(SEXP handle) {
    problem_init_derivatives(walked_problem(handle));
    return R_NilValue;
}

SEXP kt_init_jacobian_coo(SEXP handle) {
    problem_init_jacobian_coo(walked_problem(handle));
    return R_NilValue;
}

SEXP kt_init_hessian_coo(SEXP handle) {
    problem* prob = walked_problem(handle);
    problem_init_jacobian(prob);
    problem_init_hessian_coo_lower_triangular(prob);
    return R_NilValue;
}

double kt_objective_forward(SEXP handle, SEXP x) {
    problem* prob = unwrap_problem(handle);
    cpp11::doubles point = point_of("kt_objective_forward", prob, x);
    return problem_objective_forward(prob, REAL(point));
}

SEXP kt_constraint_forward(SEXP handle, SEXP x) {
    problem* prob = unwrap_problem(handle);
    cpp11::doubles point = point_of("kt_constraint_forward", prob, x);
    problem_constraint_forward(prob, REAL(point));
    return copy_doubles(prob->constraint_values, prob->total_constraint_size);
}

SEXP kt_gradient(SEXP handle) {
    problem* prob = with_jacobian(handle);
    require_forwards("kt_gradient", prob, true, false);
    problem_gradient(prob);
    return copy_doubles(prob->gradient, prob->n_vars);
}

SEXP kt_jacobian(SEXP handle) {
    problem* prob = unwrap_problem(handle);
    if (prob->n_constraints == 0) {
        // 0 x n_vars without entries; needs no structure.
        int zero = 0;
        CSR_Matrix empty = {&zero, nullptr, nullptr, 0, prob->n_vars, 0};
        return csr_list(&empty, 1);
    }
    if (!prob->jacobian) cpp11::stop("ketrin: call kt_init_jacobian() first");
    require_forwards("kt_jacobian", prob, false, true);
    problem_jacobian(prob);
    return csr_list(prob->jacobian, prob->total_constraint_size + 1);
}

SEXP kt_get_jacobian(SEXP handle) {
    problem* prob = unwrap_problem(handle);
    if (!prob->jacobian) cpp11::stop("ketrin: jacobian not initialized - call kt_jacobian() first");
    return csr_list(prob->jacobian, prob->jacobian->m + 1);
}

SEXP kt_hessian(SEXP handle, double obj_factor, cpp11::doubles w) {
    problem* prob = walked_problem(handle);
    if (!prob->lagrangian_hessian) cpp11::stop("ketrin: call kt_init_hessian() first");
    if (w.size() != prob->total_constraint_size)
        cpp11::stop("kt_hessian: `w` has length %d, expected the total constraint size %d",
                    (int)w.size(), prob->total_constraint_size);
    require_forwards("kt_hessian", prob, true, true);
    std::vector<double> weights = multipliers(w);
    problem_hessian(prob, obj_factor, weights.empty() ? nullptr : weights.data());
    return csr_list(prob->lagrangian_hessian, prob->n_vars + 1);
}

SEXP kt_get_hessian(SEXP handle) {
    problem* prob = unwrap_problem(handle);
    if (!prob->lagrangian_hessian)
        cpp11::stop("ketrin: hessian not initialized - call kt_hessian() first");
    return csr_list(prob->lagrangian_hessian, prob->lagrangian_hessian->n + 1);
}

SEXP kt_jacobian_sparsity(SEXP handle) {
    problem* prob = unwrap_problem(handle);
    if (!prob->jacobian_coo) cpp11::stop("ketrin: call kt_init_jacobian_coo() first");
    return coo_list(prob->jacobian_coo);
}

SEXP kt_jacobian_values(SEXP handle) {
    problem* prob = unwrap_problem(handle);
    if (!prob->jacobian_coo) cpp11::stop("ketrin: call kt_init_jacobian_coo() first");
    require_forwards("kt_jacobian_values", prob, false, true);
    problem_jacobian(prob);
    return copy_doubles(prob->jacobian->x, prob->jacobian_coo->nnz);
}

SEXP kt_hessian_sparsity(SEXP handle) {
    problem* prob = unwrap_problem(handle);
    if (!prob->hessian_coo) cpp11::stop("ketrin: call kt_init_hessian_coo() first");
    return coo_list(prob->hessian_coo);
}

SEXP kt_hessian_values(SEXP handle, double obj_factor, cpp11::doubles lambda) {
    problem* prob = walked_problem(handle);
    if (!prob->hessian_coo) cpp11::stop("ketrin: call kt_init_hessian_coo() first");
    if (lambda.size() != prob->total_constraint_size)
        cpp11::stop("kt_hessian_values: `lambda` has length %d, expected the total constraint size %d",
                    (int)lambda.size(), prob->total_constraint_size);
    require_forwards("kt_hessian_values", prob, true, true);
    std::vector<double> weights = multipliers(lambda);
    problem_hessian_lower(prob, obj_factor, weights.empty() ? nullptr : weights.data(), prob->hessian_coo->x);
    return copy_doubles(prob->hessian_coo->x, prob->hessian_coo->nnz);
}

// Whether the problem's record holds its forwards (the objective's, and the
// constraints' when it has any) at exactly x with the parameter values in
// force now, so that derivatives read from the nodes are those at x. A cache
// of values by point (the modelling layer's) asks before it computes a
// derivative: a solver, a raw entry point or a user's callback may have
// moved the problem elsewhere since the cache's own forward.
bool kt_evaluated_at(SEXP handle, SEXP x) {
    problem* prob = unwrap_problem(handle);
    cpp11::doubles point = point_of("kt_evaluated_at", prob, x);
    unsigned steps = PROBLEM_STEP_OBJECTIVE;
    if (prob->n_constraints > 0) steps |= PROBLEM_STEP_CONSTRAINTS;
    return problem_steps_done(prob, steps) && problem_at_point(prob, REAL(point));
}

int kt_get_expr_size(SEXP x) { return unwrap_expr(x)->size; }

SEXP kt_get_expr_dimensions(SEXP x) {
    expr* node = unwrap_expr(x);
    return cpp11::writable::integers({node->d1, node->d2});
}
