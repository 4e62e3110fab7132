#include "engine/expr/expr.h"

#include "engine/runtime/memory.h"

namespace {

// Marks are idempotent, so a node reached along several paths is marked once
// per walk; the walk number tells which nodes this walk already reached.
uint64_t refresh_walk = 0;

void mark(expr* node, void* ctx);

void mark_chain(expr* node, uint64_t walk) {
    for (expr* n = node; n && n->walk_stamp != walk; n = n->right) {
        n->walk_stamp = walk;
        n->needs_refresh = true;
        n->work->jacobian_csc_valid = false;
        mark_chain(n->left, walk);
        if (n->visit_children) n->visit_children(n, mark, &walk);
    }
}

void mark(expr* node, void* ctx) { mark_chain(node, *static_cast<uint64_t*>(ctx)); }

}  // namespace

extern "C" {

void init_expr(expr* node, int d1, int d2, int n_vars, forward_fn forward,
               jacobian_init_fn jacobian_init, eval_jacobian_fn eval_jacobian,
               is_affine_fn is_affine, wsum_hess_init_fn wsum_hess_init,
               eval_wsum_hess_fn eval_wsum_hess, free_type_data_fn free_type_data) {
    node->d1 = d1;
    node->d2 = d2;
    node->size = d1 * d2;
    node->n_vars = n_vars;
    node->refcount = 0;
    node->var_id = -1;
    node->forward = forward;
    node->jacobian_init = jacobian_init;
    node->eval_jacobian = eval_jacobian;
    node->is_affine = is_affine;
    node->wsum_hess_init = wsum_hess_init;
    node->eval_wsum_hess = eval_wsum_hess;
    node->free_type_data = free_type_data;
    node->value = ketrin_must(ketrin_zero_array<double>((size_t)node->size));
    node->work = ketrin_must(ketrin_zero_array<expr_work>(1));
}

void expr_retain(expr* node) {
    if (node) ++node->refcount;
}

// Gives back one reference; the last one releases the node and its children.
void free_expr(expr* node) {
    if (!node) return;
    if (--node->refcount > 0) return;
    free_expr(node->left);
    free_expr(node->right);
    node->left = nullptr;
    node->right = nullptr;
    if (node->free_type_data) node->free_type_data(node);
    ketrin_free(node->value);
    free_matrix(node->jacobian);
    free_matrix(node->wsum_hess);
    expr_work* w = node->work;
    if (w) {
        ketrin_free(w->dwork);
        ketrin_free(w->iwork);
        free_CSC_matrix(w->jacobian_csc);
        ketrin_free(w->jacobian_csc_work);
        ketrin_free(w->local_jacobian_values);
        free_matrix(w->hess_term1);
        free_matrix(w->hess_term2);
        ketrin_free(w);
    }
    ketrin_free(node);
}

// Sparsity phase of the Jacobian, run once however many parents reach it.
void jacobian_init(expr* node) {
    if (node && !node->jacobian) node->jacobian_init(node);
}

void wsum_hess_init(expr* node) {
    if (node && !node->wsum_hess) node->wsum_hess_init(node);
}

// Pattern of a CSC copy of the node's Jacobian; the parent fills its values.
void jacobian_csc_init(expr* node) {
    expr_work* w = node->work;
    if (w->jacobian_csc) return;
    w->jacobian_csc_work = ketrin_must(ketrin_alloc_array<int>((size_t)node->n_vars));
    w->jacobian_csc = csr_to_csc_alloc(node->jacobian->to_csr(node->jacobian), w->jacobian_csc_work);
}

// After a parameter update: marks the node and everything below it, the
// children an atom keeps in its own data included, so that every node that
// derives data from a parameter rebuilds it at its next forward.
void expr_set_needs_refresh(expr* node) {
    if (!node) return;
    mark_chain(node, ++refresh_walk);
}

}  // extern "C"
