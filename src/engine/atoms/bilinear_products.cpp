// Products of two expressions on local Jacobians: the elementwise product
// x ∘ y and the matrix product X·Y. Each is linear in either operand, so
// affine when one operand is constant and the other affine.
#include <algorithm>

#include "engine/atoms/local_atoms.h"
#include "engine/runtime/blas.h"
#include "engine/runtime/memory.h"

using namespace ketrin_local;

namespace {

// ---- elementwise_mult --------------------------------------------------------

void emult_forward_rows(expr* node, int lo, int hi) {
    const double* x = rows_of(node->left, lo);
    const double* y = rows_of(node->right, lo);
    double* out = rows_of(node, lo);
    for (int k = 0; k < hi - lo; ++k) out[k] = x[k] * y[k];
}
void emult_forward(expr* node, const double*) { emult_forward_rows(node, 0, node->size); }

// x ∘ y on rows [lo, hi): x's adjoint gets y ∘ w, y's gets x ∘ w (as local_vjp).
void emult_vjp_rows(expr* node, int lo, int hi) {
    const double* w = adjoint_rows(node, lo);
    const double* x = node->left->value + lo;
    const double* y = node->right->value + lo;
    adjoint_rows_push(node->left, lo, hi, 0, [y, w](int k) { return y[k] * w[k]; });
    adjoint_rows_push(node->right, lo, hi, 0, [x, w](int k) { return x[k] * w[k]; });
}

void emult_fill(expr* node) {
    local_expr* L = as_local(node);
    std::copy(node->right->value, node->right->value + node->size, L->parts[0].D->x);
    std::copy(node->left->value, node->left->value + node->size, L->parts[1].D->x);
}

// x_k·y_k pairs row k of J_x with row k of J_y, weight ā_k; x ∘ x is x_k²,
// whose own term is 2ā_k·u_k u_kᵀ.
int emult_groups(expr* node, second_order_group* out) {
    out[0] = second_order_group{node->left, node->right, node->size, nullptr, nullptr};
    return 1;
}
void emult_values(expr* node, int, double* coef) {
    double s = node->left == node->right ? 2.0 : 1.0;
    for (int k = 0; k < node->size; ++k) coef[k] = s * node->adjoint[k];
}

// ---- matmul ------------------------------------------------------------------

typedef struct matmul_expr {
    local_expr local;
    int m, n, k;
    int* rows_x;  // per pair (i, j, l): X entry i + l·m
    int* rows_y;  // and Y entry l + j·n
} matmul_expr;

matmul_expr* as_matmul(expr* node) { return reinterpret_cast<matmul_expr*>(node); }

void matmul_forward(expr* node, const double*) {
    matmul_expr* M = as_matmul(node);
    int m = M->m, n = M->n, k = M->k;
    if (node->size == 0) return;
    if (n == 0) {
        std::fill(node->value, node->value + node->size, 0.0);
        return;
    }
    cblas_dgemm(KetrinColMajor, KetrinNoTrans, KetrinNoTrans, m, k, n, 1.0, node->left->value,
                std::max(1, m), node->right->value, std::max(1, n), 0.0, node->value, std::max(1, m));
}

// Row (i, j) of D_X holds X entries (i, l) with values Y[l, j]; of D_Y, Y
// entries (l, j) with values X[i, l]; l ascending.
void matmul_fill(expr* node) {
    matmul_expr* M = as_matmul(node);
    int m = M->m, n = M->n, k = M->k;
    const double* X = node->left->value;
    const double* Y = node->right->value;
    double* dx = M->local.parts[0].D->x;
    double* dy = M->local.parts[1].D->x;
    size_t t = 0;
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < m; ++i)
            for (int l = 0; l < n; ++l, ++t) {
                dx[t] = Y[l + (size_t)j * n];
                dy[t] = X[i + (size_t)l * m];
            }
}

int matmul_groups(expr* node, second_order_group* out) {
    matmul_expr* M = as_matmul(node);
    int pairs = (int)((int64_t)M->m * M->n * M->k);
    out[0] = second_order_group{node->left, node->right, pairs, M->rows_x, M->rows_y};
    return 1;
}
void matmul_values(expr* node, int, double* coef) {
    matmul_expr* M = as_matmul(node);
    int m = M->m, n = M->n, k = M->k;
    size_t t = 0;
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < m; ++i)
            for (int l = 0; l < n; ++l) coef[t++] = node->adjoint[i + (size_t)j * m];
}

void matmul_free(expr* node) {
    ketrin_free(as_matmul(node)->rows_x);
    ketrin_free(as_matmul(node)->rows_y);
    local_release(node);
}

}  // namespace

extern "C" {

// ---- elementwise_mult, matmul --------------------------------------------------------

expr* new_elementwise_mult(expr* x, expr* y) {
    if (x->d1 != y->d1 || x->d2 != y->d2 || x->n_vars != y->n_vars)
        ketrin_fail("Error in new_elementwise_mult: dimension mismatch\n");
    local_expr* L = make_local<local_expr>(x, y, x->d1, x->d2, emult_forward, bilinear_is_affine, emult_fill);
    expr* node = &L->base;
    auto release = release_node_on_failure(node);
    diagonal_part(node, x);
    diagonal_part(node, y);
    node->second_order_groups = emult_groups;
    node->second_order_values = emult_values;
    node->forward_rows = emult_forward_rows;
    node->vjp_rows = emult_vjp_rows;
    node->row_op = EXPR_ROW_EMULT;
    release.dismiss();
    return node;
}

expr* new_matmul(expr* X, expr* Y) {
    if (X->d2 != Y->d1)
        ketrin_fail("Error in new_matmul: dimension mismatch. X is %d x %d, Y is %d x %d. X.d2 (%d) "
                    "must equal Y.d1 (%d)\n",
                    X->d1, X->d2, Y->d1, Y->d2, X->d2, Y->d1);
    if (X->n_vars != Y->n_vars) ketrin_fail("Error in new_matmul: operands over different variables\n");
    int m = X->d1, n = X->d2, k = Y->d2;
    int pairs = ketrin_int_count(ketrin_count_mul(ketrin_count_mul(m, n), k), "new_matmul",
                                 "the product's local Jacobian");
    matmul_expr* M = make_local<matmul_expr>(X, Y, m, k, matmul_forward, bilinear_is_affine,
                                             matmul_fill, matmul_free);
    expr* node = &M->local.base;
    auto release = release_node_on_failure(node);
    M->m = m;
    M->n = n;
    M->k = k;
    CSR_Matrix* DX = local_add_part(node, X, pairs);
    CSR_Matrix* DY = local_add_part(node, Y, pairs);
    M->rows_x = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(pairs, 1)));
    M->rows_y = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(pairs, 1)));
    // Row i + j·m of the result; rows in order j, then i; entries l ascending.
    size_t t = 0;
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < m; ++i) {
            for (int l = 0; l < n; ++l, ++t) {
                DX->i[t] = M->rows_x[t] = i + l * m;
                DY->i[t] = M->rows_y[t] = l + j * n;
            }
        }
    for (int r = 0; r < m * k; ++r) DX->p[r + 1] = DY->p[r + 1] = (r + 1) * n;
    node->second_order_groups = matmul_groups;
    node->second_order_values = matmul_values;
    release.dismiss();
    return node;
}

}  // extern "C"
