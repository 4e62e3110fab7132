// Atoms whose value is a fixed linear map L of one child (kept in `left`):
// reshape, transpose, sums, selections, scalar and entrywise multipliers. For
// weights w the weighted Hessian of such an atom is the child's weighted
// Hessian for the weights Lᵀ·w, so the atom shares the child's Hessian pattern
// and only transforms weights and copies values at each evaluation.
#pragma once

#include "engine/expr/expr.h"

extern "C" {

// Sparsity of the pass-through Hessian: the child's Hessian first, then a
// copy of its pattern. When weight_count > 0, work.dwork receives that many
// zero-filled doubles for the transformed weights.
void pass_through_wsum_hess_init(expr* node, int weight_count);
// H = scale · (child's weighted Hessian for the weights child_w), values only.
void pass_through_eval_wsum_hess(expr* node, const double* child_w, double scale);
// A linear map of its child is affine exactly when the child is.
bool pass_through_is_affine(expr* node);

}  // extern "C"

// Allocates a zero-filled record T (which begins with expr), makes it a
// d1 x d2 node over child with the given operations and the child's n_vars,
// and retains the child as `left`. A failure releases what was made.
template <typename T = expr>
T* new_pass_through_node(expr* child, int d1, int d2, forward_fn forward,
                         jacobian_init_fn jacobian_init, eval_jacobian_fn eval_jacobian,
                         wsum_hess_init_fn wsum_hess_init, eval_wsum_hess_fn eval_wsum_hess,
                         free_type_data_fn free_type_data = nullptr) {
    T* record = new_node_record<T>();
    expr* node = reinterpret_cast<expr*>(record);
    auto release = ketrin_on_failure([&] { free_expr(node); });
    init_expr(node, d1, d2, child->n_vars, forward, jacobian_init, eval_jacobian,
              pass_through_is_affine, wsum_hess_init, eval_wsum_hess, free_type_data);
    node->left = child;
    expr_retain(child);
    release.dismiss();
    return record;
}

// Gives a constructor's node back on a failure: free_expr on the unfinished
// node releases its record, value, work and type data and returns the
// references it took. Dismissed once the node is complete.
inline auto release_node_on_failure(expr*& node) {
    return ketrin_on_failure([&node] { free_expr(node); });
}
