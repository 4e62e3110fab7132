// quad_over_lin (Σ x_i² / y) and relative entropy (x·log(x / y)) on local
// Jacobians: two-operand atoms whose Hessian pairs rows of both operands,
// a scalar operand's row 0 repeated for every entry (pair_rows_expr).
#include <cmath>

#include "engine/atoms/local_atoms.h"
#include "engine/runtime/memory.h"

using namespace ketrin_local;

namespace {

// ---- quad_over_lin, relative entropy ------------------------------------------------

typedef struct pair_rows_expr {
    local_expr local;
    int* zeros;  // row 0 of a scalar operand, once per entry of the vector one
} pair_rows_expr;

int* zeros_of(expr* node) { return reinterpret_cast<pair_rows_expr*>(node)->zeros; }

void pair_rows_free(expr* node) {
    ketrin_free(zeros_of(node));
    local_release(node);
}

// f = Σ x_i² / y
void qol_forward(expr* node, const double*) {
    const double* x = node->left->value;
    double s = 0.0;
    for (int i = 0; i < node->left->size; ++i) s += x[i] * x[i];
    node->value[0] = s / node->right->value[0];
}

void qol_fill(expr* node) {
    local_expr* L = as_local(node);
    const double* x = node->left->value;
    double y = node->right->value[0];
    for (int i = 0; i < node->left->size; ++i) L->parts[0].D->x[i] = 2.0 * x[i] / y;
    L->parts[1].D->x[0] = -node->value[0] / y;
}

// ∂²: 2/y on x's diagonal, -2x_i/y² between x_i and y, 2f/y² for y.
int qol_groups(expr* node, second_order_group* out) {
    expr *x = node->left, *y = node->right;
    int* z = zeros_of(node);
    out[0] = second_order_group{x, x, x->size, nullptr, nullptr};
    out[1] = second_order_group{x, y, x->size, nullptr, z};
    out[2] = second_order_group{y, y, 1, nullptr, nullptr};
    return 3;
}
void qol_values(expr* node, int group, double* coef) {
    const double* x = node->left->value;
    double y = node->right->value[0], w = node->adjoint[0];
    int n = node->left->size;
    if (group == 0)
        for (int i = 0; i < n; ++i) coef[i] = 2.0 * w / y;
    else if (group == 1)
        for (int i = 0; i < n; ++i) coef[i] = -2.0 * w * x[i] / (y * y);
    else
        coef[0] = 2.0 * w * node->value[0] / (y * y);
}

// x·log(x / y), 0 at x = 0.
double rel_entr_f(double x, double y) { return x == 0.0 ? 0.0 : x * std::log(x / y); }

// Relative entropy with the vector operand's entries indexed by k and each
// operand read at k or at 0 when scalar.
typedef struct rel_entr_shape {
    bool x_scalar, y_scalar;
} rel_entr_shape;

rel_entr_shape re_shape(expr* node) {
    return {node->left->size == 1 && node->size > 1, node->right->size == 1 && node->size > 1};
}

void re_forward(expr* node, const double*) {
    rel_entr_shape s = re_shape(node);
    const double* x = node->left->value;
    const double* y = node->right->value;
    for (int k = 0; k < node->size; ++k) node->value[k] = rel_entr_f(x[s.x_scalar ? 0 : k], y[s.y_scalar ? 0 : k]);
}

// D_x: log(x/y) + 1; D_y: -x/y, entry by entry (a scalar operand's column 0).
void re_fill(expr* node) {
    rel_entr_shape s = re_shape(node);
    local_expr* L = as_local(node);
    const double* x = node->left->value;
    const double* y = node->right->value;
    for (int k = 0; k < node->size; ++k) {
        double xv = x[s.x_scalar ? 0 : k], yv = y[s.y_scalar ? 0 : k];
        L->parts[0].D->x[k] = std::log(xv / yv) + 1.0;
        L->parts[1].D->x[k] = -xv / yv;
    }
}

// ∂²: 1/x, -1/y, x/y² per entry; a scalar operand's row is row 0 for every k.
int re_groups(expr* node, second_order_group* out) {
    rel_entr_shape s = re_shape(node);
    expr *x = node->left, *y = node->right;
    int* z = zeros_of(node);
    const int* rx = s.x_scalar ? z : nullptr;
    const int* ry = s.y_scalar ? z : nullptr;
    out[0] = second_order_group{x, x, node->size, rx, rx};
    out[1] = second_order_group{x, y, node->size, rx, ry};
    out[2] = second_order_group{y, y, node->size, ry, ry};
    return 3;
}
void re_values(expr* node, int group, double* coef) {
    rel_entr_shape s = re_shape(node);
    const double* x = node->left->value;
    const double* y = node->right->value;
    for (int k = 0; k < node->size; ++k) {
        double xv = x[s.x_scalar ? 0 : k], yv = y[s.y_scalar ? 0 : k], w = node->adjoint[k];
        coef[k] = group == 0 ? w / xv : group == 1 ? -w / yv : w * xv / (yv * yv);
    }
}

// Relative entropy of shape `size`; a scalar operand (size 1 against a
// larger other) is read at entry 0 for every entry.
expr* new_rel_entr_any(expr* x, expr* y, int d1, int d2) {
    if (x->n_vars != y->n_vars) ketrin_fail("Error in new_rel_entr: operands over different variables\n");
    pair_rows_expr* R = make_local<pair_rows_expr>(x, y, d1, d2, re_forward, never_affine, re_fill, pair_rows_free);
    expr* node = &R->local.base;
    auto release = release_node_on_failure(node);
    rel_entr_shape s = re_shape(node);
    for (expr* operand : {x, y}) {
        bool scalar = operand == x ? s.x_scalar : s.y_scalar;
        CSR_Matrix* D = local_add_part(node, operand, node->size);
        for (int k = 0; k < node->size; ++k) {
            D->p[k + 1] = k + 1;
            D->i[k] = scalar ? 0 : k;
        }
    }
    R->zeros = zero_rows(node->size);
    node->second_order_groups = re_groups;
    node->second_order_values = re_values;
    release.dismiss();
    return node;
}

}  // namespace

extern "C" {

// ---- quad_over_lin, relative entropy --------------------------------------------------------

expr* new_quad_over_lin(expr* x, expr* y) {
    if (y->var_id == -1 || y->d1 != 1 || y->d2 != 1)
        ketrin_fail("Error: Denominator of quad-over-lin must be a scalar variable.\n");
    if (x->n_vars != y->n_vars) ketrin_fail("Error in new_quad_over_lin: operands over different variables\n");
    pair_rows_expr* Q = make_local<pair_rows_expr>(x, y, 1, 1, qol_forward, never_affine, qol_fill, pair_rows_free);
    expr* node = &Q->local.base;
    auto release = release_node_on_failure(node);
    row_part(node, x);
    row_part(node, y);
    Q->zeros = zero_rows(x->size);
    node->second_order_groups = qol_groups;
    node->second_order_values = qol_values;
    release.dismiss();
    return node;
}

expr* new_rel_entr_vector_args(expr* x, expr* y) {
    if (x->var_id == -1 || y->var_id == -1)
        ketrin_fail("Error: Both arguments of relative entropy must be variables.\n");
    if (x->size != y->size) ketrin_fail("Error in new_rel_entr_vector_args: dimension mismatch\n");
    return new_rel_entr_any(x, y, x->d1, x->d2);
}

expr* new_rel_entr_first_arg_scalar(expr* x, expr* y) {
    if (x->size != 1) ketrin_fail("Error in new_rel_entr_first_arg_scalar: x must be a scalar\n");
    return new_rel_entr_any(x, y, y->d1, y->d2);
}

expr* new_rel_entr_second_arg_scalar(expr* x, expr* y) {
    if (y->size != 1) ketrin_fail("Error in new_rel_entr_second_arg_scalar: y must be a scalar\n");
    return new_rel_entr_any(x, y, x->d1, x->d2);
}

}  // extern "C"
