// The problem's life and its evaluation record: creation (schedules, strips,
// affinity, the scratch array), release, parameters, node sharing between
// problems, and the two forward passes. The derivatives live beside it:
// jacobian.cpp, gradient.cpp, hessian.cpp and hessian_plan.cpp, with the
// plans of strip_values.cpp and adjoints.cpp.
#include "engine/problem/problem.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/expr/leaves.h"
#include "engine/problem/forward_program.h"
#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"

using namespace ketrin_problem;

namespace {

int param_id_of(expr* node) { return reinterpret_cast<parameter_expr*>(node)->param_id; }

[[noreturn]] void fail_param_id() {
    ketrin_fail("can this ever happen? please report to developers if this happens \n");
}

// Counts parameter updates made by any problem: a parameter node may be
// shared by several problems, and each compares this with the epoch its
// values were computed with.
uint64_t param_epoch = 0;

// Problems are numbered from 1; the last one to run a forward owns the values
// of the nodes it shares with others. Creating or releasing a problem
// changes which nodes are shared.
uint64_t last_problem_id = 0;
uint64_t forward_owner = 0;
uint64_t problem_set_epoch = 0;

// A walk over the whole graph, in the problem's own stack once it has one.
uint64_t walk_roots(const problem* prob, void (*visit)(expr*, void*), void* ctx = nullptr) {
    return expr_walk_in(prob->roots, prob->n_constraints + 1, visit, ctx, prob->walk_buffer,
                        prob->walk_buffer ? (size_t)prob->n_nodes : 0);
}

// After a parameter update: every node deriving data from a parameter
// rebuilds it at its next forward, and affine Jacobians are read again.
void refresh_after_update(problem* prob) {
    walk_roots(prob, expr_mark_for_refresh);
    prob->jacobian_values_ready = false;
    prob->steps = 0;
    prob->param_epoch = param_epoch;
}

// Counts a new problem's membership in each of its nodes, and the nodes.
void count_in(expr* node, void* nodes) {
    ++node->n_problems;
    ++*static_cast<int*>(nodes);
}
void count_out(expr* node, void*) { --node->n_problems; }

void find_shared(expr* node, void* found) {
    if (node->n_problems > 1) *static_cast<bool*>(found) = true;
}

// Brings shares_nodes up to date after problems were created or released.
void update_sharing(problem* prob) {
    if (prob->sharing_epoch == problem_set_epoch) return;
    bool found = false;
    walk_roots(prob, find_shared, &found);
    prob->shares_nodes = found;
    prob->sharing_epoch = problem_set_epoch;
}

// A forward at x: catch up with parameter updates made through other
// problems, forget what was evaluated when another problem sharing nodes ran
// a forward since, and start a new evaluation record when x is a new point.
void begin_forward(problem* prob, const double* x) {
    if (prob->param_epoch != param_epoch) refresh_after_update(prob);
    update_sharing(prob);
    if (forward_owner != prob->id && prob->shares_nodes) prob->steps = 0;
    if (prob->variable_writes != ketrin_variable_writes) prob->steps = 0;
    forward_owner = prob->id;
    if (record_point(prob, x)) prob->steps = 0;
}

// Releases what a problem holds, without the report.
void release_problem(problem* prob) {
    if (prob->nodes_counted) {
        walk_roots(prob, count_out);
        ++problem_set_epoch;
    }
    ketrin_free(prob->params);
    ketrin_free(prob->constraint_values);
    ketrin_free(prob->gradient);
    ketrin_free(prob->point);
    ketrin_free(prob->point_segments);
    ketrin_free(prob->copied_vars);
    ketrin_free(prob->walk_buffer);
    ketrin_free(prob->objective_order);
    ketrin_free(prob->constraint_order);
    ketrin_free(prob->nonlinear_order);
    ketrin_free(prob->objective_runs);
    ketrin_free(prob->constraint_runs);
    ketrin_free(prob->strip_nodes);
    ketrin_free(prob->strip_slots);
    ketrin_free(prob->strip_buffers);
    free_forward_program(prob->objective_program);
    free_forward_program(prob->constraint_program);
    ketrin_free(prob->scratch);
    free_hessian_plan(prob->plan);
    free_gradient_strip_plan(prob->gradient_strips);
    free_adjoint_pool(prob->adjoints);
    free_CSR_matrix(prob->jacobian);
    free_CSR_matrix(prob->lagrangian_hessian);
    free_COO_matrix(prob->jacobian_coo);
    free_COO_matrix(prob->hessian_coo);
    ketrin_free(prob->hessian_value_map);
    free_expr(prob->objective);
    for (int c = 0; c < prob->n_constraints; ++c) free_expr(prob->constraints[c]);
    ketrin_free(prob->constraints);
    ketrin_free(prob->roots);
    ketrin_free(prob);
}

}  // namespace

extern "C" {

problem* new_problem(expr* objective, expr** constraints, int n_constraints, bool verbose) {
    g_peak_bytes = g_allocated_bytes;
    long long total = 0;
    for (int c = 0; c < n_constraints; ++c) total += constraints[c]->size;
    if (total > INT_MAX)
        ketrin_fail("Error in new_problem: more than 2147483647 scalar constraints\n");
    problem* prob = ketrin_zero_array<problem>(1);
    if (!prob) return nullptr;
    // Until the problem is complete, a failure gives back every reference and
    // array taken so far (release_problem reads only what is set).
    auto release = ketrin_on_failure([&] { release_problem(prob); });
    prob->objective = objective;
    expr_retain(objective);
    prob->n_vars = objective->n_vars;
    if (n_constraints > 0) {
        prob->constraints = ketrin_must(ketrin_alloc_array<expr*>((size_t)n_constraints));
        for (int c = 0; c < n_constraints; ++c) {
            prob->constraints[c] = constraints[c];
            expr_retain(constraints[c]);
            prob->n_constraints = c + 1;
        }
    }
    prob->total_constraint_size = (int)total;
    prob->constraint_values =
        ketrin_must(ketrin_zero_array<double>((size_t)prob->total_constraint_size));
    prob->gradient = ketrin_must(ketrin_zero_array<double>((size_t)prob->n_vars));
    prob->param_epoch = param_epoch;
    prob->id = ++last_problem_id;
    prob->roots = ketrin_must(ketrin_alloc_array<expr*>((size_t)n_constraints + 1));
    prob->roots[0] = objective;
    std::copy(constraints, constraints + n_constraints, prob->roots + 1);
    int nodes = 0;
    walk_roots(prob, count_in, &nodes);
    prob->nodes_counted = true;
    prob->n_nodes = nodes;
    prob->walk_buffer = ketrin_must(ketrin_alloc_array<expr*>((size_t)nodes));
    plan_point_record(prob);
    prob->objective_order_count = expr_schedule(prob->roots, 1, &prob->objective_order);
    prob->constraint_order_count =
        expr_schedule(prob->roots + 1, n_constraints, &prob->constraint_order);
    // Arrays given back by a problem that held these nodes alone: this one
    // may write or read them.
    expr_restore_values(prob->objective_order, prob->objective_order_count);
    expr_restore_values(prob->constraint_order, prob->constraint_order_count);
    prob->objective_run_count =
        expr_plan_forward_runs(prob->objective_order, prob->objective_order_count, &prob->objective_runs);
    prob->constraint_run_count =
        expr_plan_forward_runs(prob->constraint_order, prob->constraint_order_count, &prob->constraint_runs);
    plan_strip_values(prob);
    if (ketrin_forward_programs) {
        prob->objective_program =
            make_forward_program(prob, prob->objective_order, prob->objective_order_count, prob->objective_runs,
                                 prob->objective_run_count, 0, prob->objective_strip_nodes);
        prob->constraint_program = make_forward_program(
            prob, prob->constraint_order, prob->constraint_order_count, prob->constraint_runs,
            prob->constraint_run_count, prob->objective_strip_nodes, prob->n_strip_nodes - prob->objective_strip_nodes);
    }
    for (int k = 0; k < prob->objective_order_count; ++k)
        expr_fill_depends_on_vars(prob->objective_order[k]);
    for (int k = 0; k < prob->constraint_order_count; ++k)
        expr_fill_depends_on_vars(prob->constraint_order[k]);
    // Affinity asked children first: each answer is one step, with no recursion.
    for (int k = 0; k < prob->objective_order_count; ++k) expr_is_affine(prob->objective_order[k]);
    for (int k = 0; k < prob->constraint_order_count; ++k)
        expr_is_affine(prob->constraint_order[k]);
    {
        expr** nonlinear = ketrin_must(ketrin_alloc_array<expr*>((size_t)n_constraints + 1));
        auto release_list = ketrin_on_failure([&] { ketrin_free(nonlinear); });
        int count = 0;
        for (int c = 0; c < n_constraints; ++c)
            if (!affine(constraints[c])) nonlinear[count++] = constraints[c];
        prob->nonlinear_order_count = expr_schedule(nonlinear, count, &prob->nonlinear_order);
        ketrin_free(nonlinear);
        release_list.dismiss();
    }
    prob->reverse_gradient = all_have_vjp(prob->objective_order, prob->objective_order_count);
    prob->scratch_size = std::max({largest_node(prob->objective_order, prob->objective_order_count),
                                   largest_node(prob->constraint_order, prob->constraint_order_count), 1});
    prob->scratch = ketrin_must(ketrin_zero_array<double>((size_t)prob->scratch_size));
    ++problem_set_epoch;
    prob->stat_n_vars = prob->n_vars;
    prob->stat_n_constraints = prob->total_constraint_size;
    prob->verbose = verbose;
    release.dismiss();
    release_strip_values(prob);
    return prob;
}

void free_problem(problem* prob) {
    if (!prob) return;
    prob->peak_bytes = g_peak_bytes;
    if (prob->verbose) print_problem_statistics(prob);
    release_problem(prob);
}

bool problem_steps_done(problem* prob, unsigned steps) {
    if (!prob->has_point || prob->param_epoch != param_epoch || (prob->steps & steps) != steps ||
        prob->variable_writes != ketrin_variable_writes)
        return false;
    if (forward_owner == prob->id) return true;
    update_sharing(prob);
    return !prob->shares_nodes;
}

// Replaces the list of parameters that problem_update_params writes. Every
// parameter is checked before anything is stored, so a refused list leaves
// the problem as it was.
void problem_register_params(problem* prob, expr** params, int count) {
    for (int k = 0; k < count; ++k)
        if (param_id_of(params[k]) == -1) fail_param_id();
    expr** copy = nullptr;
    if (count > 0) {
        copy = ketrin_must(ketrin_alloc_array<expr*>((size_t)count));
        std::copy(params, params + count, copy);
    }
    ketrin_free(prob->params);
    prob->params = copy;
    prob->n_params = count;
}

// Copies each registered parameter's values from values[param_id ...], then
// marks every graph so derived data is rebuilt and affine Jacobians re-read.
// Other problems that share a parameter notice the new epoch at their next
// forward.
void problem_update_params(problem* prob, const double* values) {
    if (prob->n_params == 0)
        ketrin_fail("Error: No parameters registered. This is a bug and should be reported.\n");
    for (int k = 0; k < prob->n_params; ++k)
        if (param_id_of(prob->params[k]) == -1) fail_param_id();
    for (int k = 0; k < prob->n_params; ++k) {
        expr* param = prob->params[k];
        std::memcpy(param->value, values + param_id_of(param), (size_t)param->size * sizeof(double));
    }
    ++param_epoch;
    refresh_after_update(prob);
}

void problem_init_derivatives(problem* prob) {
    problem_init_jacobian(prob);
    problem_init_hessian(prob);
}

double problem_objective_forward(problem* prob, const double* x) {
    ScopedTimer timer(prob->time_objective);
    begin_forward(prob, x);
    auto forget = forget_on_failure(prob, kAllSteps);
    {
        strip_lease lease(prob, 0, prob->objective_strip_nodes);
        if (prob->objective_program)
            run_forward_program(prob->objective_program, x);
        else
            expr_run_forward_runs(prob->objective_order, prob->objective_runs, prob->objective_run_count, x);
    }
    forget.dismiss();
    prob->variable_writes = ketrin_variable_writes;
    prob->steps |= PROBLEM_STEP_OBJECTIVE;
    return prob->objective->value[0];
}

void problem_constraint_forward(problem* prob, const double* x) {
    ScopedTimer timer(prob->time_constraints);
    begin_forward(prob, x);
    auto forget = forget_on_failure(prob, kAllSteps);
    {
        strip_lease lease(prob, prob->objective_strip_nodes, prob->n_strip_nodes - prob->objective_strip_nodes);
        if (prob->constraint_program)
            run_forward_program(prob->constraint_program, x);
        else
            expr_run_forward_runs(prob->constraint_order, prob->constraint_runs, prob->constraint_run_count, x);
    }
    forget.dismiss();
    prob->variable_writes = ketrin_variable_writes;
    int offset = 0;
    for (int c = 0; c < prob->n_constraints; ++c) {
        expr* con = prob->constraints[c];
        std::memcpy(prob->constraint_values + offset, con->value, (size_t)con->size * sizeof(double));
        offset += con->size;
    }
    prob->steps |= PROBLEM_STEP_CONSTRAINTS;
}

}  // extern "C"
