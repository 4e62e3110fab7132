// The two frameworks of the elementwise univariate atoms.
//
// Elementwise framework, child g with Jacobian J_g, n entries:
//   Jacobian  diag(f')·J_g
//   Hessian   J_gᵀ·diag(w ∘ f'')·J_g + H_g(w ∘ f')
// A variable child makes both diagonal (written straight into the values), an
// affine child drops the second term, a general child needs both terms.
//
// Restricted framework: the child is a variable, so entry k depends on
// variable var_id + k only and both blocks are fixed diagonal patterns.
#include "engine/atoms/elementwise.h"

#include <algorithm>

#include "engine/runtime/memory.h"

namespace {

bool is_variable(const expr* node) { return node->var_id != -1; }

// n x n_vars block with one entry per row: row k in column var_id + k.
Matrix* diagonal_jacobian(int n, int n_vars, int var_id) {
    CSR_Matrix* J = new_CSR_matrix(n, n_vars, n);
    for (int k = 0; k < n; ++k) {
        J->p[k + 1] = k + 1;
        J->i[k] = var_id + k;
    }
    return new_sparse_matrix(J);
}

// n_vars x n_vars block with entries (var_id + k, var_id + k) for k < n;
// every other row is empty.
Matrix* diagonal_hessian(int n, int n_vars, int var_id) {
    CSR_Matrix* H = new_CSR_matrix(n_vars, n_vars, n);
    for (int r = 0; r <= n_vars; ++r) H->p[r] = std::min(std::max(r - var_id, 0), n);
    for (int k = 0; k < n; ++k) H->i[k] = var_id + k;
    return new_sparse_matrix(H);
}

}  // namespace

extern "C" {

uint64_t ketrin_elementwise_fused_jacobians = 0;
bool ketrin_elementwise_fused = true;

// ---- reverse mode (both frameworks) ----------------------------------------

// child adjoint += f' ∘ adjoint
void elementwise_vjp(expr* node, double* scratch) {
    if (adjoint_unneeded(node->left)) return;
    node->local_jacobian(node, scratch);
    adjoint_push_scaled(node, node->left, [scratch](int k) { return scratch[k]; });
}

// The own term J_gᵀ·diag(adjoint ∘ f'')·J_g: entry k pairs row k of J_g with itself.
int elementwise_second_order_groups(expr* node, second_order_group* out) {
    out[0] = second_order_group{node->left, node->left, node->size, nullptr, nullptr};
    return 1;
}

void elementwise_second_order_values(expr* node, int, double* coef) {
    node->local_wsum_hess(node, coef, node->adjoint);
}

void set_elementwise_reverse_mode(expr* node) {
    node->vjp = elementwise_vjp;
    node->hands_over = true;
    node->second_order_groups = elementwise_second_order_groups;
    node->second_order_values = elementwise_second_order_values;
}

// ---- elementwise framework -------------------------------------------------

void init_elementwise(expr* node, expr* child) {
    init_expr(node, child->d1, child->d2, child->n_vars, nullptr, jacobian_init_elementwise,
              eval_jacobian_elementwise, is_affine_elementwise, wsum_hess_init_elementwise,
              eval_wsum_hess_elementwise, nullptr);
    set_elementwise_reverse_mode(node);
    node->left = child;
    expr_retain(child);
}

expr* new_elementwise(expr* child) {
    expr* node = ketrin_zero_array<expr>(1);
    if (!node) return nullptr;
    auto release = ketrin_on_failure([&] { free_expr(node); });
    init_elementwise(node, child);
    release.dismiss();
    return node;
}

bool is_affine_elementwise(expr*) { return false; }

// Pattern of diag(f')·J_g: J_g's own pattern, or the diagonal for a variable.
void jacobian_init_elementwise(expr* node) {
    expr* g = node->left;
    if (is_variable(g)) {
        node->jacobian = diagonal_jacobian(node->size, node->n_vars, g->var_id);
        return;
    }
    jacobian_init(g);
    Matrix* J = share_sparsity(g->jacobian);
    node->jacobian = J;
    // The f' buffer (work.dwork) serves the two-pass values only: a node
    // whose eval_jacobian forms them in one pass (elementwise_jacobian) over
    // blocks that allow it has none unless its Hessian gives it one. The
    // switch ketrin_elementwise_fused is read here, so a problem made with
    // it off keeps the two-pass path throughout.
    expr_work* w = node->work;
    if (w->dwork || (node->eval_jacobian != eval_jacobian_elementwise && elementwise_one_pass(node))) return;
    auto release = ketrin_on_failure([&] {
        node->jacobian = nullptr;
        free_matrix(J);
    });
    w->dwork = ketrin_must(ketrin_alloc_array<double>((size_t)node->size));
    release.dismiss();
}

// Values of diag(f')·J_g, f' in work.dwork.
void eval_jacobian_elementwise(expr* node) {
    expr* g = node->left;
    if (is_variable(g)) {
        node->local_jacobian(node, node->jacobian->x);
        return;
    }
    expr_work* w = node->work;
    node->local_jacobian(node, w->dwork);
    g->jacobian->DA_fill_values(w->dwork, g->jacobian, node->jacobian);
}

// Pattern of the weighted Hessian: the diagonal for a variable child,
// J_gᵀ·J_g for an affine child, its union with H_g otherwise.
void wsum_hess_init_elementwise(expr* node) {
    expr* g = node->left;
    if (is_variable(g)) {
        node->wsum_hess = diagonal_hessian(node->size, node->n_vars, g->var_id);
        return;
    }
    Matrix* J = g->jacobian;
    // work.dwork holds w ∘ f'' here (and w ∘ f' for the child's Hessian);
    // the node's Jacobian may have made it already. The node's fields are
    // set once everything is made: a failed phase leaves the node as it
    // was, to be run again.
    expr_work* w = node->work;
    double* dwork = nullptr;
    auto release_dwork = ketrin_on_failure([&] { ketrin_free(dwork); });
    if (!w->dwork) dwork = ketrin_must(ketrin_alloc_array<double>((size_t)node->size));
    if (expr_is_affine(g)) {
        node->wsum_hess = J->ATA_alloc(J);
        release_dwork.dismiss();
        if (dwork) w->dwork = dwork;
        return;
    }
    Matrix *term1 = nullptr, *term2 = nullptr;
    double* local = nullptr;
    auto release = ketrin_on_failure([&] {
        free_matrix(term1);
        free_matrix(term2);
        ketrin_free(local);
    });
    term1 = J->ATA_alloc(J);
    wsum_hess_init(g);
    term2 = g->wsum_hess->copy_sparsity(g->wsum_hess);
    local = ketrin_must(ketrin_alloc_array<double>((size_t)node->size));
    Matrix* H = sum_matrices_pattern_alloc(term1, term2);
    release.dismiss();
    release_dwork.dismiss();
    if (dwork) w->dwork = dwork;
    ketrin_free(w->local_jacobian_values);
    w->local_jacobian_values = local;
    free_matrix(w->hess_term1);
    w->hess_term1 = term1;
    free_matrix(w->hess_term2);
    w->hess_term2 = term2;
    node->wsum_hess = H;
}

// Values of J_gᵀ·diag(w ∘ f'')·J_g + H_g(w ∘ f'), relying on the child's
// Jacobian values of the last eval_jacobian at this point.
void eval_wsum_hess_elementwise(expr* node, const double* w) {
    expr* g = node->left;
    if (is_variable(g)) {
        node->local_wsum_hess(node, node->wsum_hess->x, w);
        return;
    }
    Matrix* J = g->jacobian;
    expr_work* work = node->work;
    if (expr_is_affine(g)) {
        // An affine child's Jacobian values only change after a parameter
        // update, which clears the flag; until then its CSC copy is current.
        if (!g->work->jacobian_csc_valid) {
            J->refresh_csc_values(J);
            g->work->jacobian_csc_valid = true;
        }
        node->local_wsum_hess(node, work->dwork, w);
        J->ATDA_fill_values(J, work->dwork, node->wsum_hess);
        return;
    }
    J->refresh_csc_values(J);
    node->local_wsum_hess(node, work->dwork, w);
    J->ATDA_fill_values(J, work->dwork, work->hess_term1);
    node->local_jacobian(node, work->local_jacobian_values);
    for (int k = 0; k < node->size; ++k) work->dwork[k] = work->local_jacobian_values[k] * w[k];
    g->eval_wsum_hess(g, work->dwork);
    // The child's Hessian values are copied: another parent sharing the child
    // may evaluate it with its own weights before this node is read.
    std::copy(g->wsum_hess->x, g->wsum_hess->x + g->wsum_hess->nnz, work->hess_term2->x);
    sum_matrices_fill_values(work->hess_term1, work->hess_term2, node->wsum_hess);
}

// ---- restricted framework --------------------------------------------------

expr* new_restricted(expr* child) {
    expr* node = ketrin_zero_array<expr>(1);
    if (!node) return nullptr;
    auto release = ketrin_on_failure([&] { free_expr(node); });
    init_expr(node, child->d1, child->d2, child->n_vars, nullptr, jacobian_init_restricted,
              nullptr, is_affine_restricted, wsum_hess_init_restricted, nullptr, nullptr);
    set_elementwise_reverse_mode(node);
    node->left = child;
    expr_retain(child);
    release.dismiss();
    return node;
}

bool is_affine_restricted(expr*) { return false; }

// Row k: one entry in column var_id + k of the child variable.
void jacobian_init_restricted(expr* node) {
    node->jacobian = diagonal_jacobian(node->size, node->n_vars, node->left->var_id);
}

// Diagonal entries (var_id + k, var_id + k) of the child variable.
void wsum_hess_init_restricted(expr* node) {
    node->wsum_hess = diagonal_hessian(node->size, node->n_vars, node->left->var_id);
}

}  // extern "C"
