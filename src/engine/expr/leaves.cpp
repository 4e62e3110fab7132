#include "engine/expr/leaves.h"

#include <cstring>

#include "engine/runtime/memory.h"

namespace {

bool always_affine(expr*) { return true; }
void nothing(expr*) {}
void no_hessian_values(expr*, const double*) {}

// An empty n_vars x n_vars Hessian: every leaf is affine.
void empty_hessian(expr* node) {
    node->wsum_hess = new_sparse_matrix_alloc(node->n_vars, node->n_vars, 0);
}

void variable_forward(expr* node, const double* x) {
    ++ketrin_variable_writes;
    std::memcpy(node->value, x + node->var_id, (size_t)node->size * sizeof(double));
}

// Row k holds 1 at column var_id + k: unit rows, nothing of its own (the
// values are never written: eval_jacobian does nothing).
void variable_jacobian_init(expr* node) {
    node->jacobian = new_sparse_matrix(new_csr_unit_rows(node->size, node->n_vars, node->var_id));
}

void parameter_forward(expr*, const double*) {}

void parameter_jacobian_init(expr* node) {
    node->jacobian = new_sparse_matrix_alloc(node->size, node->n_vars, 0);
}

// value = A * child + b, A's columns numbered from the child's var_id.
void linear_forward(expr* node, const double*) {
    expr* child = node->left;
    CSR_Matrix* A = node->jacobian->to_csr(node->jacobian);
    Ax_csr(A, child->value, node->value, child->var_id);
    const double* b = reinterpret_cast<linear_expr*>(node)->b;
    if (b)
        for (int r = 0; r < node->size; ++r) node->value[r] += b[r];
}

bool linear_is_affine(expr* node) { return expr_is_affine(node->left); }

// child adjoint += Aᵀ·adjoint, A's columns numbered from the child's var_id.
void linear_vjp(expr* node, double*) {
    expr* child = node->left;
    double* ga = adjoint_accumulator(child);
    if (!ga) return;
    const CSR_Matrix* A = node->jacobian->to_csr(node->jacobian);
    const double* a = node->adjoint;
    for (int r = 0; r < A->m; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) ga[A->i[k] - child->var_id] += A->x[k] * a[r];
}

void linear_free(expr* node) { ketrin_free(reinterpret_cast<linear_expr*>(node)->b); }

}  // namespace

extern "C" {

// A constructor that fails releases the half-built node (free_expr reads
// only the fields already set).
expr* new_variable(int d1, int d2, int var_id, int n_vars) {
    expr* node = new_node_record<expr>();
    auto release = ketrin_on_failure([&] { free_expr(node); });
    init_expr(node, d1, d2, n_vars, variable_forward, variable_jacobian_init, nothing,
              always_affine, empty_hessian, no_hessian_values, nullptr);
    node->var_id = var_id;
    node->vjp = expr_vjp_none;
    // In a problem's forward pass the record has brought every variable node
    // to x before any node runs (point_record.cpp): nothing left to do.
    node->forward_rows = expr_forward_rows_nothing;
    release.dismiss();
    return node;
}

expr* new_parameter(int d1, int d2, int param_id, int n_vars, const double* values) {
    parameter_expr* P = new_node_record<parameter_expr>();
    expr* node = &P->base;
    auto release = ketrin_on_failure([&] { free_expr(node); });
    init_expr(node, d1, d2, n_vars, parameter_forward, parameter_jacobian_init, nothing,
              always_affine, empty_hessian, no_hessian_values, nullptr);
    P->param_id = param_id;
    node->vjp = expr_vjp_none;
    node->forward_rows = expr_forward_rows_nothing;
    if (!values)
        ketrin_fail("Parameter values should always be set, this is a bug and should be reported\n");
    std::memcpy(node->value, values, (size_t)node->size * sizeof(double));
    release.dismiss();
    return node;
}

bool expr_is_fixed_parameter(const expr* node) {
    return node->forward == parameter_forward && reinterpret_cast<const parameter_expr*>(node)->param_id == -1;
}

// The Jacobian is a copy of A made here; the caller keeps A.
expr* new_linear(expr* child, const CSR_Matrix* A, const double* b) {
    linear_expr* L = new_node_record<linear_expr>();
    expr* node = &L->base;
    auto release = ketrin_on_failure([&] { free_expr(node); });
    init_expr(node, A->m, 1, child->n_vars, linear_forward, nothing, nothing, linear_is_affine,
              empty_hessian, no_hessian_values, linear_free);
    node->left = child;
    expr_retain(child);
    node->vjp = linear_vjp;
    CSR_Matrix* J = ketrin_must(new_CSR_matrix(A->m, A->n, A->nnz));
    copy_CSR_matrix(A, J);
    node->jacobian = new_sparse_matrix(J);
    if (b) {
        L->b = ketrin_must(ketrin_alloc_array<double>((size_t)A->m));
        std::memcpy(L->b, b, (size_t)A->m * sizeof(double));
    }
    release.dismiss();
    return node;
}

}  // extern "C"
