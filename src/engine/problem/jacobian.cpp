// The constraint Jacobian: its pattern (the constraints' patterns stacked),
// its values from a forward pass of the Jacobians, and its COO copy.
#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/csc.h"

using namespace ketrin_problem;

namespace {

void build_jacobian(problem* prob) {
    ScopedTimer timer(prob->time_sparsity);
    // A reverse gradient reads no Jacobian of the objective's nodes: only the
    // Hessian's terms build those of their arguments.
    if (prob->reverse_gradient) {
        plan_adjoints(prob, nullptr, 0);
    } else {
        expr_restore_jacobians(prob->objective_order, prob->objective_order_count);
        jacobian_init(prob->objective);
        view(prob->objective->jacobian);  // a dense block builds its CSR view here, not at the gradient
    }
    expr_restore_jacobians(prob->constraint_order, prob->constraint_order_count);
    long long total = 0, nnz_affine = 0, nnz_nonlinear = 0;
    for (int c = 0; c < prob->n_constraints; ++c) {
        expr* con = prob->constraints[c];
        jacobian_init(con);
        int nnz = view(con->jacobian)->nnz;
        total += nnz;
        (affine(con) ? nnz_affine : nnz_nonlinear) += nnz;
    }
    if (total > INT_MAX)
        ketrin_fail("Error in problem_init_jacobian: the constraint Jacobian would have more than "
                    "2147483647 entries\n");
    CSR_Matrix* J = nullptr;
    if (prob->n_constraints == 1) {
        // One constraint: its Jacobian's pattern is the problem's (a node's
        // pattern is fixed once made, and the problem holds the node).
        J = new_csr_sharing_pattern(view(prob->constraints[0]->jacobian));
    } else {
        J = ketrin_must(new_CSR_matrix(prob->total_constraint_size, prob->n_vars, (int)total));
        J->p[0] = 0;
        int R = 0, K = 0;
        for (int c = 0; c < prob->n_constraints; ++c) {
            const CSR_Matrix* V = view(prob->constraints[c]->jacobian);
            for (int r = 1; r <= V->m; ++r) J->p[R + r] = V->p[r] + K;
            if (V->nnz > 0) std::memcpy(J->i + K, V->i, (size_t)V->nnz * sizeof(int));
            R += V->m;
            K += V->nnz;
        }
    }
    std::fill(J->x, J->x + total, 0.0);  // R may read the values before any evaluation
    prob->jacobian = J;
    prob->nnz_affine = (int)nnz_affine;
    prob->nnz_nonlinear = (int)nnz_nonlinear;
}

}  // namespace

extern "C" {

void problem_init_jacobian(problem* prob) {
    if (!prob->jacobian) build_jacobian(prob);
}

void problem_init_jacobian_coo(problem* prob) {
    problem_init_jacobian(prob);
    if (prob->jacobian_coo) return;
    ScopedTimer timer(prob->time_sparsity);
    prob->jacobian_coo = new_COO_matrix(prob->jacobian);
    std::fill(prob->jacobian_coo->x, prob->jacobian_coo->x + prob->jacobian_coo->nnz, 0.0);
}

// Affine constraints are evaluated once, until the next parameter update;
// they count as evaluated only when their values came from a forward at the
// current parameter values.
void problem_jacobian(problem* prob) {
    ScopedTimer timer(prob->time_jacobian);
    auto forget = forget_on_failure(prob, kDerivativeSteps);
    bool ready = prob->jacobian_values_ready;
    if (ready)
        expr_run_eval_jacobian(prob->nonlinear_order, prob->nonlinear_order_count);
    else
        expr_run_eval_jacobian(prob->constraint_order, prob->constraint_order_count);
    int K = 0;
    for (int c = 0; c < prob->n_constraints; ++c) {
        expr* con = prob->constraints[c];
        if (!ready || !affine(con)) {
            const CSR_Matrix* V = view(con->jacobian);
            if (V->nnz > 0)
                std::memcpy(prob->jacobian->x + K, V->x, (size_t)V->nnz * sizeof(double));
        }
        K += con->jacobian->nnz;
    }
    prob->jacobian->nnz = K;
    forget.dismiss();
    if (problem_steps_done(prob, PROBLEM_STEP_CONSTRAINTS)) prob->jacobian_values_ready = true;
    record_step(prob, PROBLEM_STEP_JACOBIAN, PROBLEM_STEP_CONSTRAINTS);
}

}  // extern "C"
