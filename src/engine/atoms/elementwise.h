// Elementwise univariate atoms: value[k] = f(child.value[k]) for one scalar
// function f. The Jacobian is diag(f'(g))·J_g and the weighted Hessian for
// weights w is J_gᵀ·diag(w ∘ f''(g))·J_g + Σ_k w[k]·f'(g_k)·(Hessian of g_k).
//
// Two frameworks build them. The elementwise framework takes any child and
// asks each function only for f' and w·f'' per entry (local_jacobian,
// local_wsum_hess). The restricted framework is a shortcut for a variable
// child: its diagonal patterns come straight from the child's var_id and each
// function writes its derivative values into them directly.
#pragma once

#include "engine/expr/expr.h"

extern "C" {

// power keeps its exponent after the base record.
typedef struct power_expr {
    expr base;
    double exponent;
} power_expr;

// ---- reverse mode (both frameworks) ----------------------------------------
// The vector-Jacobian product and the own second-order term of an atom whose
// local_jacobian gives f' and local_wsum_hess gives w ∘ f'' per entry.
void elementwise_vjp(expr* node, double* scratch);
int elementwise_second_order_groups(expr* node, second_order_group* out);
void elementwise_second_order_values(expr* node, int group, double* coef);
void set_elementwise_reverse_mode(expr* node);

// ---- elementwise framework (any child) -------------------------------------

// A node over child with the elementwise operations; forward, local_jacobian
// and local_wsum_hess are left for the caller. Null if the record cannot be
// allocated.
expr* new_elementwise(expr* child);
// Makes a caller-allocated, zero-filled record an elementwise node over child
// (for atoms whose record is larger than the base).
void init_elementwise(expr* node, expr* child);
bool is_affine_elementwise(expr* node);
void jacobian_init_elementwise(expr* node);
void eval_jacobian_elementwise(expr* node);
void wsum_hess_init_elementwise(expr* node);
void eval_wsum_hess_elementwise(expr* node, const double* w);

// ---- restricted framework (variable child) ---------------------------------

// A node over a variable child with diagonal patterns; forward, eval_jacobian
// and eval_wsum_hess are left for the caller. Null if the record cannot be
// allocated.
expr* new_restricted(expr* child);
bool is_affine_restricted(expr* node);
void jacobian_init_restricted(expr* node);
void wsum_hess_init_restricted(expr* node);

// ---- the functions ----------------------------------------------------------
// Each returns null when its node record cannot be allocated.

expr* new_exp(expr* child);
expr* new_sin(expr* child);
expr* new_cos(expr* child);
expr* new_sinh(expr* child);
expr* new_tanh(expr* child);
expr* new_asinh(expr* child);
// softplus log(1 + e^x); its derivative is the logistic sigmoid
expr* new_logistic(expr* child);
// x·e^x
expr* new_xexp(expr* child);
// standard normal cumulative distribution function
expr* new_normal_cdf(expr* child);
// x^p
expr* new_power(expr* child, double p);
// log, -x·log(x), tan and atanh: the restricted shortcut over a variable
// child, the elementwise framework over any other child.
expr* new_log(expr* child);
expr* new_entr(expr* child);
expr* new_tan(expr* child);
expr* new_atanh(expr* child);

}  // extern "C"

// Counts the elementwise Jacobians formed in one pass by elementwise_jacobian
// (tests check that random graphs reach it); tests turn the switch off to
// compare with eval_jacobian_elementwise.
extern "C" uint64_t ketrin_elementwise_fused_jacobians;
extern "C" bool ketrin_elementwise_fused;

// The values of diag(f')·J_g with f'(g_k) = d(k), formed where they are
// written: over a variable child straight into the diagonal, over any child
// whose block is read through its CSR (the node's block then shares its
// pattern, values in the CSR's own array) row by row as d(k)·J_g[k, ·], with
// no f' buffer and no second pass. Each value is the product
// eval_jacobian_elementwise forms (DA_fill_values: J_g's entry times f'), so
// the two agree bit for bit; any other block takes that path.
//
// Whether a node over a non-variable child takes the one pass: its blocks'
// kinds are fixed once jacobian_init made them, so jacobian_init_elementwise
// asks this to give the f' buffer only to the nodes that take the other path.
inline bool elementwise_one_pass(expr* node) {
    Matrix* J = node->jacobian;
    Matrix* G = node->left->jacobian;
    return ketrin_elementwise_fused && !J->is_pd && !J->is_spd && !G->is_pd && !G->is_spd && J->to_csr(J)->x == J->x;
}

template <typename D>
inline void elementwise_jacobian(expr* node, D d) {
    expr* g = node->left;
    Matrix* J = node->jacobian;
    if (g->var_id != -1 && ketrin_elementwise_fused) {
        double* x = J->x;
        for (int k = 0; k < node->size; ++k) x[k] = d(k);
        return;
    }
    if (!elementwise_one_pass(node)) {
        eval_jacobian_elementwise(node);
        return;
    }
    ++ketrin_elementwise_fused_jacobians;
    Matrix* G = g->jacobian;
    CSR_Matrix* C = J->to_csr(J);
    const CSR_Matrix* A = G->to_csr(G);
    const int* p = C->p;
    const double* a = A->x;
    double* x = C->x;
    for (int k = 0; k < node->size; ++k) {
        const double dk = d(k);
        for (int q = p[k]; q < p[k + 1]; ++q) x[q] = a[q] * dk;
    }
}

// The vector-Jacobian product on rows [lo, hi) (vjp_rows) of an elementwise
// atom with f'(g_k) = d(k): child adjoint rows += f' ∘ adjoint rows, each
// product f'·adjoint as elementwise_vjp forms it.
template <typename D>
inline void elementwise_vjp_rows(expr* node, int lo, int hi, D d) {
    const double* w = adjoint_rows(node, lo);
    adjoint_rows_push(node->left, lo, hi, 0, [&d, w, lo](int k) { return d(lo + k) * w[k]; });
}
