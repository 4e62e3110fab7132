// The objective's gradient: one reverse sweep, or, when a node of the
// objective has no vector-Jacobian product, every node's Jacobian forward.
#include <algorithm>

#include "engine/problem/problem_internal.h"

using namespace ketrin_problem;

namespace {

// Gradient = the adjoints of the variables after one reverse sweep of the
// objective's schedule from adjoint 1 at the root. An adjoint no parent wrote
// in this sweep is zero: its node is skipped. The stretches of the plan
// (gradient_strips.cpp) are swept strip by strip, the other nodes whole.
void reverse_gradient(problem* prob) {
    expr* const* order = prob->objective_order;
    int count = prob->objective_order_count;
    double* g = prob->gradient;
    const bool by_copy = prob->gradient_by_copy;
    if (!by_copy) std::fill(g, g + prob->n_vars, 0.0);
    begin_pooled_sweep(prob, false);
    if (double* a = adjoint_accumulator(prob->objective)) a[0] = 1.0;
    const gradient_strip_plan* strips = prob->gradient_strips;
    int next = strips ? strips->n_stretches - 1 : -1;
    for (int k = count - 1; k >= 0; --k) {
        if (next >= 0 && k == strips->stretches[next].end - 1) {
            sweep_stretch_by_strips(prob, strips->stretches[next]);
            k = strips->stretches[next--].begin;
            continue;
        }
        expr* node = order[k];
        if (!adjoint_live(node)) continue;
        node->vjp(node, prob->scratch);
        finish_node(prob, node);
    }
    if (by_copy)  // variables no adjoint reached have a zero gradient
        for (int k = 0; k < count; ++k) {
            expr* node = order[k];
            if (node->var_id != -1 && !adjoint_live(node))
                std::fill(g + node->var_id, g + node->var_id + node->size, 0.0);
        }
    ketrin_sweep_pool = nullptr;
}

}  // namespace

extern "C" {

// One reverse sweep when every node of the objective has a vector-Jacobian
// product; otherwise the Jacobian values of every node, forward.
void problem_gradient(problem* prob) {
    ScopedTimer timer(prob->time_gradient);
    auto forget = forget_on_failure(prob, kDerivativeSteps);
    if (prob->reverse_gradient) {
        reverse_gradient(prob);
    } else {
        objective_jacobians(prob);
        std::fill(prob->gradient, prob->gradient + prob->n_vars, 0.0);
        const CSR_Matrix* V = view(prob->objective->jacobian);
        for (int k = V->p[0]; k < V->p[1]; ++k) prob->gradient[V->i[k]] = V->x[k];
    }
    forget.dismiss();
    record_step(prob, PROBLEM_STEP_GRADIENT, PROBLEM_STEP_OBJECTIVE);
}

}  // extern "C"
