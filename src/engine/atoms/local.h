// Atoms described by their local Jacobians.
//
// The value of such an atom depends on up to three children c, and its
// derivative with respect to child c's value is a sparse matrix D_c
// (node size x child size) whose pattern is fixed when the atom is made and
// whose values the atom refills from its children's values (or its constant
// data) through `fill_local`. From these alone the framework gives
//   - the Jacobian J = Σ_c D_c·J_c, its pattern built once as the union of all
//     products D_c[r, j]·J_c[j, q], each product's position kept, so that a
//     value pass is one scatter-add per product;
//   - the vector-Jacobian product: child c's adjoint += D_cᵀ·adjoint.
// The atom adds its own second-order term (second_order_groups / _values,
// see expr.h) when it is not linear in its children. It has no per-node
// Hessian block: problems evaluate its Hessian in reverse mode.
#pragma once

#include "engine/expr/expr.h"
#include "engine/sparse/csr.h"

extern "C" {

enum { KETRIN_MAX_LOCAL_PARTS = 3 };

typedef struct local_part {
    expr* child;
    CSR_Matrix* D;
} local_part;

typedef struct local_expr {
    expr base;
    int n_parts;
    local_part parts[KETRIN_MAX_LOCAL_PARTS];
    // Refills every D_c's values from the children's current values.
    void (*fill_local)(expr* node);
    // Position in the Jacobian's values of every product, in the order the
    // value pass enumerates them.
    int* jacobian_map;
    // An operand kept outside left/right (a parameter matrix, a kernel):
    // scheduled and reached by the refresh walk through visit_children.
    expr* operand;
} local_expr;

// Makes a zero-filled record (of the atom's type T, which begins with
// local_expr) a d1 x d2 node with the framework's operations; the caller sets
// forward, is_affine, fill_local, the parts and its own data.
void init_local_expr(expr* node, int d1, int d2, int n_vars, forward_fn forward,
                     is_affine_fn is_affine, free_type_data_fn free_type_data);
// Adds a part for `child` (retained by the caller as left/right) with a new
// D of node->size rows, child->size columns and room for nnz entries.
CSR_Matrix* local_add_part(expr* node, expr* child, int nnz);
// Releases the parts' matrices, the map and the operand's reference.
void local_release(expr* node);

void local_jacobian_init(expr* node);
void local_eval_jacobian(expr* node);
void local_vjp(expr* node, double* scratch);

// Whether nothing below the node is a variable (memoised in depends_on_vars).
bool expr_is_constant(expr* node);

// ---- the atoms -------------------------------------------------------------

expr* new_elementwise_mult(expr* x, expr* y);
expr* new_matmul(expr* X, expr* Y);
expr* new_left_matmul(expr* param, expr* child, const CSR_Matrix* A);
expr* new_left_matmul_dense(expr* param, expr* child, int m, int n, const double* data);
expr* new_right_matmul(expr* param, expr* child, const CSR_Matrix* B);
expr* new_right_matmul_dense(expr* param, expr* child, int m, int n, const double* data);
expr* new_quad_form_sparse(expr* x, const CSR_Matrix* Q);
expr* new_quad_form_dense(expr* x, int n, const double* data, expr* param);
expr* new_prod(expr* x);
expr* new_prod_axis_zero(expr* x);
expr* new_prod_axis_one(expr* x);
expr* new_quad_over_lin(expr* x, expr* y);
expr* new_rel_entr_vector_args(expr* x, expr* y);
expr* new_rel_entr_first_arg_scalar(expr* x, expr* y);
expr* new_rel_entr_second_arg_scalar(expr* x, expr* y);
expr* new_left_kron(expr* A, expr* X, int p, int q, int r, int s, const int* active_blocks,
                    int n_active);
expr* new_right_kron(expr* A, expr* X, int p, int q, int r, int s, const int* active_blocks,
                     int n_active);
expr* new_convolve(expr* kernel, expr* child);

}  // extern "C"
