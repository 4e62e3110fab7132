/*
 * Builds nodes that multiply a child by a factor expression, either one 1 x 1 value applied to
 * every entry or an entrywise factor with the child's size. Each node gets forward, Jacobian,
 * weighted-Hessian and adjoint callbacks. The factor lives in a coef field outside left/right.
 * new_mult wires the shared pieces onto a pass-through node, retains the factor and reports it
 * through visit_children. The public constructors then add row-strip callbacks and a row_op tag.
 * mult_jacobian_step recognises either multiplier from its eval_jacobian pointer.
 */
#include "engine/atoms/scalar_vector_mult.h"

#include <cstddef>

#include "engine/atoms/jacobian_steps.h"
#include "engine/atoms/pass_through.h"

namespace {

// Both records keep coef right after the base record.
static_assert(offsetof(scalar_mult_expr, coef) == offsetof(vector_mult_expr, coef),
              "the multipliers share their coef accessor");

// Vector multipliers are read through the scalar record's layout too, which the static_assert
// above keeps valid.
expr* coef_of(expr* node) { return reinterpret_cast<scalar_mult_expr*>(node)->coef; }

// Jacobian with the child's pattern.
void mult_jacobian_init(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    // Sharing the child's pattern makes the node's values line up one-for-one with the child's
    // nonzeros, which is what scalar_mult_eval_jacobian's single loop over nnz relies on.
    node->jacobian = share_sparsity(g->jacobian);
}

// The factor is kept outside left/right: walks and schedules reach it through
// here, so a factor that is an expression of parameters is recomputed before
// the node in every forward pass.
void mult_visit_children(expr* node, void (*visit)(expr*, void*), void* ctx) {
    visit(coef_of(node), ctx);
}

// Balances the expr_retain taken in new_mult, since the factor is not reached through left/right.
void mult_free(expr* node) { free_expr(coef_of(node)); }

// ---- scalar_mult -------------------------------------------------------------

// value = a·g, a = coef[0]
void scalar_mult_forward_rows(expr* node, int lo, int hi) {
    const double* v = rows_of(node->left, lo);
    double a = coef_of(node)->value[0];
    double* out = rows_of(node, lo);
    // rows_of already offsets every pointer to row lo, so k counts within the strip: with lo = 2
    // and hi = 5, out[0..2] hold entries 2..4.
    for (int k = 0; k < hi - lo; ++k) out[k] = v[k] * a;
}
void scalar_mult_forward(expr* node, const double*) { scalar_mult_forward_rows(node, 0, node->size); }

// J = a·J_g
void scalar_mult_eval_jacobian(expr* node) {
    double a = coef_of(node)->value[0];
    expr* g = node->left;
    const double* from = g->jacobian->x;
    for (int k = 0; k < g->jacobian->nnz; ++k) node->jacobian->x[k] = from[k] * a;
}

void scalar_mult_wsum_hess_init(expr* node) { pass_through_wsum_hess_init(node, 0); }

// H = a·H_g(w)
void scalar_mult_eval_wsum_hess(expr* node, const double* w) {
    // A constant factor comes out of the second derivative, so the child's Hessian is evaluated
    // with unchanged weights and scaled by a.
    pass_through_eval_wsum_hess(node, w, coef_of(node)->value[0]);
}

// child adjoint += a·adjoint
void scalar_mult_vjp(expr* node, double*) {
    double a = coef_of(node)->value[0];
    adjoint_push_scaled(node, node->left, [a](int) { return a; });
}

void scalar_mult_vjp_rows(expr* node, int lo, int hi) {
    double a = coef_of(node)->value[0];
    const double* w = adjoint_rows(node, lo);
    // The offset 0 maps node row k to child row k, because a multiplier keeps its child's shape.
    adjoint_rows_push(node->left, lo, hi, 0, [a, w](int k) { return a * w[k]; });
}

// ---- vector_mult -------------------------------------------------------------

// value = coef ∘ g
void vector_mult_forward_rows(expr* node, int lo, int hi) {
    const double* v = rows_of(node->left, lo);
    // The factor is read over the same strip, so its values for rows [lo, hi) must already be
    // computed; new_vector_mult guarantees equal sizes.
    const double* c = rows_of(coef_of(node), lo);
    double* out = rows_of(node, lo);
    for (int k = 0; k < hi - lo; ++k) out[k] = c[k] * v[k];
}
void vector_mult_forward(expr* node, const double*) { vector_mult_forward_rows(node, 0, node->size); }

// J = diag(coef)·J_g
void vector_mult_eval_jacobian(expr* node) {
    expr* g = node->left;
    g->jacobian->DA_fill_values(coef_of(node)->value, g->jacobian, node->jacobian);
}

// Reserves node->size scratch doubles for the scaled weights; the scalar version passes 0 because
// it needs none.
void vector_mult_wsum_hess_init(expr* node) { pass_through_wsum_hess_init(node, node->size); }

// H = H_g(coef ∘ w)
void vector_mult_eval_wsum_hess(expr* node, const double* w) {
    const double* c = coef_of(node)->value;
    double* wg = node->work->dwork;
    // Example: coef = (2, 3) and w = (1, 1) give child weights (2, 3), and the child's Hessian is
    // then taken with scale 1.0.
    for (int k = 0; k < node->size; ++k) wg[k] = c[k] * w[k];
    pass_through_eval_wsum_hess(node, wg, 1.0);
}

// child adjoint += coef ∘ adjoint
void vector_mult_vjp(expr* node, double*) {
    const double* c = coef_of(node)->value;
    adjoint_push_scaled(node, node->left, [c](int k) { return c[k]; });
}

void vector_mult_vjp_rows(expr* node, int lo, int hi) {
    // c is offset by lo, just as adjoint_rows offsets w, so both index k from the strip's start.
    const double* c = coef_of(node)->value + lo;
    const double* w = adjoint_rows(node, lo);
    adjoint_rows_push(node->left, lo, hi, 0, [c, w](int k) { return c[k] * w[k]; });
}

template <typename T>
expr* new_mult(expr* coef, expr* child, forward_fn forward, eval_jacobian_fn eval_jacobian,
               wsum_hess_init_fn wsum_hess_init, eval_wsum_hess_fn eval_wsum_hess, vjp_fn vjp) {
    T* node = new_pass_through_node<T>(child, child->d1, child->d2, forward, mult_jacobian_init,
                                       eval_jacobian, wsum_hess_init, eval_wsum_hess, mult_free);
    node->coef = coef;
    expr_retain(coef);
    node->base.visit_children = mult_visit_children;
    node->base.vjp = vjp;
    node->base.hands_over = true;  // both push through adjoint_push_scaled
    // Their derivatives read the factor's value only (an operand, never kept
    // strip by strip), not their own or the multiplied child's.
    node->base.reads_own_value = false;
    node->base.reads_children_values = false;
    return &node->base;
}

}  // namespace

extern "C" {

expr* new_scalar_mult(expr* coef, expr* child) {
    // Only a 1 x 1 factor is accepted; any other shape stops construction through ketrin_fail.
    if (coef->d1 != 1 || coef->d2 != 1)
        ketrin_fail("Error in new_scalar_mult: coef must be 1 x 1\n");
    expr* node = new_mult<scalar_mult_expr>(coef, child, scalar_mult_forward, scalar_mult_eval_jacobian,
                                            scalar_mult_wsum_hess_init, scalar_mult_eval_wsum_hess,
                                            scalar_mult_vjp);
    node->forward_rows = scalar_mult_forward_rows;
    node->vjp_rows = scalar_mult_vjp_rows;
    node->row_op = EXPR_ROW_SCALAR_MULT;
    return node;
}

expr* new_vector_mult(expr* coef, expr* child) {
    // Only sizes are compared, not shapes, so a 6 x 1 factor may multiply a 2 x 3 child, with
    // entries paired in storage order.
    if (coef->size != child->size)
        ketrin_fail("Error in new_vector_mult: coef must have the size of the child\n");
    expr* node = new_mult<vector_mult_expr>(coef, child, vector_mult_forward, vector_mult_eval_jacobian,
                                            vector_mult_wsum_hess_init, vector_mult_eval_wsum_hess,
                                            vector_mult_vjp);
    node->forward_rows = vector_mult_forward_rows;
    node->vjp_rows = vector_mult_vjp_rows;
    node->row_op = EXPR_ROW_VECTOR_MULT;
    return node;
}

// The multiples, for the Hessian's argument recipes (jacobian_steps.h).
bool mult_jacobian_step(expr* node, jacobian_step* step) {
    // Matching on the eval_jacobian pointer identifies either multiplier without a type tag. Any
    // other node returns false and leaves *step untouched.
    if (node->eval_jacobian == scalar_mult_eval_jacobian) {
        *step = jacobian_step{JACOBIAN_STEP_SCALAR, coef_of(node), 0.0};
        return true;
    }
    if (node->eval_jacobian == vector_mult_eval_jacobian) {
        *step = jacobian_step{JACOBIAN_STEP_VECTOR, coef_of(node), 0.0};
        return true;
    }
    return false;
}

}  // extern "C"
