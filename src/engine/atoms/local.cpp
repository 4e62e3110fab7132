// The local-Jacobian framework (see local.h) and the atoms built on it:
// products of expressions, constant and parameter linear maps, quadratic
// forms, products of entries, quad_over_lin, relative entropy, Kronecker
// products and convolution.
#include "engine/atoms/local.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/atoms/pass_through.h"
#include "engine/blocks/matrix.h"
#include "engine/runtime/blas.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/product_pattern.h"

namespace {

local_expr* as_local(expr* node) { return reinterpret_cast<local_expr*>(node); }

// Calls f(part, r, k, q): the product D[r, D.i[k]]·J[D.i[k], column i[q]] of
// every part, in a fixed order.
template <typename F>
void for_each_jacobian_product(expr* node, F f) {
    local_expr* L = as_local(node);
    for (int c = 0; c < L->n_parts; ++c) {
        const CSR_Matrix* D = L->parts[c].D;
        expr* child = L->parts[c].child;
        const CSR_Matrix* J = child->jacobian->to_csr(child->jacobian);
        for (int r = 0; r < D->m; ++r)
            for (int k = D->p[r]; k < D->p[r + 1]; ++k) {
                int j = D->i[k];
                for (int q = J->p[j]; q < J->p[j + 1]; ++q) f(J, r, k, q, D);
            }
    }
}

int64_t count_jacobian_products(expr* node) {
    local_expr* L = as_local(node);
    int64_t total = 0;
    for (int c = 0; c < L->n_parts; ++c) {
        const CSR_Matrix* D = L->parts[c].D;
        expr* child = L->parts[c].child;
        const CSR_Matrix* J = child->jacobian->to_csr(child->jacobian);
        for (int k = 0; k < D->p[D->m]; ++k) total += J->p[D->i[k] + 1] - J->p[D->i[k]];
    }
    return total;
}

void no_hessian_block(expr*) {
    ketrin_fail("Error: this atom has no per-node Hessian block; its Hessian is evaluated by the "
                "problem in reverse mode\n");
}
void no_hessian_values(expr*, const double*) { no_hessian_block(nullptr); }

void local_free_only(expr* node) { local_release(node); }

void local_visit_operand(expr* node, void (*visit)(expr*, void*), void* ctx) {
    if (as_local(node)->operand) visit(as_local(node)->operand, ctx);
}

// Affine when one operand is constant and the other affine (a bilinear atom).
bool bilinear_is_affine(expr* node) {
    expr* a = node->left;
    expr* b = node->right;
    return (expr_is_constant(a) && expr_is_affine(b)) || (expr_is_constant(b) && expr_is_affine(a));
}

bool never_affine(expr*) { return false; }
bool child_affine(expr* node) { return expr_is_affine(node->left); }

// A node record of type T over the given children (retained as left, right).
template <typename T>
T* make_local(expr* left, expr* right, int d1, int d2, forward_fn forward, is_affine_fn is_affine,
              void (*fill_local)(expr*), free_type_data_fn free_type_data = local_free_only) {
    T* record = new_node_record<T>();
    expr* node = reinterpret_cast<expr*>(record);
    auto release = ketrin_on_failure([&] { free_expr(node); });
    init_local_expr(node, d1, d2, left->n_vars, forward, is_affine, free_type_data);
    as_local(node)->fill_local = fill_local;
    node->left = left;
    expr_retain(left);
    if (right) {
        node->right = right;
        expr_retain(right);
    }
    release.dismiss();
    return record;
}

void set_operand(expr* node, expr* operand) {
    as_local(node)->operand = operand;
    expr_retain(operand);
    node->visit_children = local_visit_operand;
}

// A diagonal D (n x n, one entry per row).
CSR_Matrix* diagonal_part(expr* node, expr* child) {
    CSR_Matrix* D = local_add_part(node, child, node->size);
    for (int k = 0; k < node->size; ++k) {
        D->p[k + 1] = k + 1;
        D->i[k] = k;
    }
    return D;
}

// A single dense row (1 x n).
CSR_Matrix* row_part(expr* node, expr* child) {
    CSR_Matrix* D = local_add_part(node, child, child->size);
    D->p[1] = child->size;
    for (int k = 0; k < child->size; ++k) D->i[k] = k;
    return D;
}

void nothing_to_fill(expr*) {}

int* zero_rows(int count) { return ketrin_must(ketrin_zero_array<int>((size_t)std::max(count, 1))); }

// ---- elementwise_mult --------------------------------------------------------

void emult_forward_rows(expr* node, int lo, int hi) {
    const double* x = rows_of(node->left, lo);
    const double* y = rows_of(node->right, lo);
    double* out = rows_of(node, lo);
    for (int k = 0; k < hi - lo; ++k) out[k] = x[k] * y[k];
}
void emult_forward(expr* node, const double*) { emult_forward_rows(node, 0, node->size); }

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

// ---- linear maps: left/right matmul, kron, convolve ----------------------------------

// value = D·child for a constant D (its values current: refilled from a
// parameter operand when there is one).
void linear_forward(expr* node, const double*) {
    local_expr* L = as_local(node);
    if (L->fill_local != nothing_to_fill) L->fill_local(node);
    const CSR_Matrix* D = L->parts[0].D;
    const double* g = node->left->value;
    for (int r = 0; r < D->m; ++r) {
        double s = 0.0;
        for (int k = D->p[r]; k < D->p[r + 1]; ++k) s += D->x[k] * g[D->i[k]];
        node->value[r] = s;
    }
}

// A matrix product map: result entry (row, b) of block b is Σ_c A[row, c]·child[b·n + c]
// (left) — or, transposed, result entry (i, j) is Σ_l child[i + l·d1]·B[l, j] (right).
// `entry(r, c)` is the value source: for dense data an index into the data,
// for sparse a CSR position. The D pattern is laid out here; values by `fill`.
typedef struct matmul_map_expr {
    local_expr local;
    int m, n;        // the constant factor's shape
    int blocks;      // left: p copies of A; right: the child's rows
    bool right;      // child·B instead of A·child
    bool sparse;
    CSR_Matrix* A;   // sparse factor (own copy)
    double* data;    // dense factor, row by row (m·n), when constant
    int* src;        // per D entry: position in A.x (sparse) or in the factor r·n + c (dense)
} matmul_map_expr;

matmul_map_expr* as_mm(expr* node) { return reinterpret_cast<matmul_map_expr*>(node); }

// Factor entry (r, c) of the dense factor: from the constant data (row by
// row) or from the parameter operand (column-major).
void mm_fill(expr* node) {
    matmul_map_expr* M = as_mm(node);
    CSR_Matrix* D = M->local.parts[0].D;
    if (M->sparse) {
        for (int k = 0; k < D->nnz; ++k) D->x[k] = M->A->x[M->src[k]];
    } else if (M->data) {
        for (int k = 0; k < D->nnz; ++k) D->x[k] = M->data[M->src[k]];
    } else {
        const double* P = M->local.operand->value;
        int n = M->n, m = M->m;
        for (int k = 0; k < D->nnz; ++k) {
            int r = M->src[k] / n, c = M->src[k] % n;
            D->x[k] = P[r + (size_t)c * m];
        }
    }
}

void mm_free(expr* node) {
    matmul_map_expr* M = as_mm(node);
    free_CSR_matrix(M->A);
    ketrin_free(M->data);
    ketrin_free(M->src);
    local_release(node);
}

// ---- quadratic forms ---------------------------------------------------------------

typedef struct quad_form_expr {
    local_expr local;
    int n;
    int n_pairs;
    int* rows_a;      // pair t: entries (rows_a[t], rows_b[t]), rows_a <= rows_b
    int* rows_b;
    double* q_pair;   // constant Q: Q_ii on the diagonal, Q_ij + Q_ji off it
    CSR_Matrix* Q;    // sparse Q (own copy)
    double* data;     // dense Q, n·n (symmetric: either order)
    double* qx;       // (Q + Qᵀ)·x of the last fill
} quad_form_expr;

quad_form_expr* as_qf(expr* node) { return reinterpret_cast<quad_form_expr*>(node); }

// Q's column-major values (dense Q).
const double* qf_dense(quad_form_expr* F) { return F->data ? F->data : F->local.operand->value; }

// f = xᵀ·Q·x
void qf_forward(expr* node, const double*) {
    quad_form_expr* F = as_qf(node);
    const double* x = node->left->value;
    double f = 0.0;
    if (F->Q) {
        for (int r = 0; r < F->Q->m; ++r) {
            double s = 0.0;
            for (int k = F->Q->p[r]; k < F->Q->p[r + 1]; ++k) s += F->Q->x[k] * x[F->Q->i[k]];
            f += x[r] * s;
        }
    } else {
        const double* Q = qf_dense(F);
        int n = F->n;
        for (int c = 0; c < n; ++c) {
            const double* col = Q + (size_t)c * n;
            double s = 0.0;
            for (int r = 0; r < n; ++r) s += col[r] * x[r];
            f += s * x[c];
        }
    }
    node->value[0] = f;
}

// D = ((Q + Qᵀ)·x)ᵀ, the gradient of xᵀQx with respect to x.
void qf_fill(expr* node) {
    quad_form_expr* F = as_qf(node);
    const double* x = node->left->value;
    double* g = F->local.parts[0].D->x;
    int n = F->n;
    std::fill(g, g + n, 0.0);
    if (F->Q) {
        for (int r = 0; r < F->Q->m; ++r)
            for (int k = F->Q->p[r]; k < F->Q->p[r + 1]; ++k) {
                int c = F->Q->i[k];
                g[r] += F->Q->x[k] * x[c];
                g[c] += F->Q->x[k] * x[r];
            }
        return;
    }
    // column c of Q gives (Qᵀx)_c as a dot product and adds x_c·Q[:, c] to Q·x
    const double* Q = qf_dense(F);
    for (int c = 0; c < n; ++c) {
        const double* col = Q + (size_t)c * n;
        double xc = x[c], dot = 0.0;
        for (int r = 0; r < n; ++r) {
            dot += col[r] * x[r];
            g[r] += col[r] * xc;
        }
        g[c] += dot;
    }
}

// The Hessian of ā·xᵀQx is ā(Q + Qᵀ): pair (i, j), i <= j, of x's rows with
// weight ā·Q_ii on the diagonal (counted once) and ā(Q_ij + Q_ji) off it
// (added with its mirror).
int qf_groups(expr* node, second_order_group* out) {
    quad_form_expr* F = as_qf(node);
    out[0] = second_order_group{node->left, node->left, F->n_pairs, F->rows_a, F->rows_b};
    return 1;
}
void qf_values(expr* node, int, double* coef) {
    quad_form_expr* F = as_qf(node);
    double w = node->adjoint[0];
    if (F->q_pair) {
        for (int t = 0; t < F->n_pairs; ++t) coef[t] = w * F->q_pair[t];
        return;
    }
    // pairs of the dense form are (i, j) for j >= i, row by row
    const double* Q = qf_dense(F);
    int n = F->n, t = 0;
    for (int i = 0; i < n; ++i) {
        coef[t++] = w * Q[(size_t)i * n + i];
        for (int j = i + 1; j < n; ++j) coef[t++] = w * (Q[i + (size_t)j * n] + Q[j + (size_t)i * n]);
    }
}

void qf_free(expr* node) {
    quad_form_expr* F = as_qf(node);
    ketrin_free(F->rows_a);
    ketrin_free(F->rows_b);
    ketrin_free(F->q_pair);
    free_CSR_matrix(F->Q);
    ketrin_free(F->data);
    local_release(node);
}

// ---- products of entries -------------------------------------------------------------

// Entries below this magnitude count as zero: the derivatives are then taken
// from the product of the other entries rather than by division.
constexpr double kZero = 1e-8;

typedef struct prod_expr {
    local_expr local;
    int groups;      // number of products
    int group_size;  // entries per product
    int stride;      // prod / axis zero: entries of a group are consecutive (stride 1),
                     // axis one: a row, entries d1 apart
    int step;        // distance between the first entries of two groups
    int* zero_counts;
    int* zero_index;  // last zero's position within its group
    double* nonzero_products;
    int n_pairs;      // pairs (a, b), a < b, within each group, group by group
    int* rows_a;
    int* rows_b;
    // prod and prod_axis_zero over a variable: the Hessian's pattern holds
    // each group's whole block, its diagonal as structural zeros (the
    // second derivative of a product by one of its entries is 0)
    bool diagonal;
} prod_expr;

prod_expr* as_prod(expr* node) { return reinterpret_cast<prod_expr*>(node); }

int prod_entry(const prod_expr* P, int g, int t) { return g * P->step + t * P->stride; }

void prod_forward(expr* node, const double*) {
    prod_expr* P = as_prod(node);
    const double* x = node->left->value;
    for (int g = 0; g < P->groups; ++g) {
        int zeros = 0, last = -1;
        double product = 1.0;
        for (int t = 0; t < P->group_size; ++t) {
            double v = x[prod_entry(P, g, t)];
            if (std::fabs(v) < kZero) {
                ++zeros;
                last = t;
            } else {
                product *= v;
            }
        }
        P->zero_counts[g] = zeros;
        P->zero_index[g] = last;
        P->nonzero_products[g] = product;
        node->value[g] = zeros > 0 ? 0.0 : product;
    }
}

// ∂/∂x_e of a group's product: the product of the other entries.
void prod_fill(expr* node) {
    prod_expr* P = as_prod(node);
    const double* x = node->left->value;
    double* d = P->local.parts[0].D->x;
    for (int g = 0; g < P->groups; ++g) {
        int zeros = P->zero_counts[g];
        double p = P->nonzero_products[g];
        for (int t = 0; t < P->group_size; ++t) {
            double v;
            if (zeros == 0)
                v = p / x[prod_entry(P, g, t)];
            else if (zeros == 1)
                v = t == P->zero_index[g] ? p : 0.0;
            else
                v = 0.0;
            *d++ = v;
        }
    }
}

int prod_groups(expr* node, second_order_group* out) {
    prod_expr* P = as_prod(node);
    out[0] = second_order_group{node->left, node->left, P->n_pairs, P->rows_a, P->rows_b};
    if (!P->diagonal) return 1;
    // the groups cover every entry once, in order: the diagonal is row k, k
    out[1] = second_order_group{node->left, node->left, node->left->size, nullptr, nullptr};
    return 2;
}

// ∂²/∂x_a∂x_b (a ≠ b) of a product: the product of the entries other than
// those two; with zeros, only pairs covering every zero are non-zero.
void prod_values(expr* node, int group, double* coef) {
    prod_expr* P = as_prod(node);
    if (group == 1) {  // the diagonal
        std::fill(coef, coef + node->left->size, 0.0);
        return;
    }
    const double* x = node->left->value;
    int s = P->group_size;
    int t = 0;
    for (int g = 0; g < P->groups; ++g) {
        double w = node->adjoint[g];
        int zeros = P->zero_counts[g], z = P->zero_index[g];
        double p = P->nonzero_products[g];
        int first_zero = -1;
        if (zeros == 2)
            for (int e = 0; e < s; ++e)
                if (std::fabs(x[prod_entry(P, g, e)]) < kZero) {
                    first_zero = e;
                    break;
                }
        for (int a = 0; a < s; ++a)
            for (int b = a + 1; b < s; ++b, ++t) {
                double v = 0.0;
                if (zeros == 0) {
                    v = p / (x[prod_entry(P, g, a)] * x[prod_entry(P, g, b)]);
                } else if (zeros == 1) {
                    if (a == z) v = p / x[prod_entry(P, g, b)];
                    if (b == z) v = p / x[prod_entry(P, g, a)];
                } else if (zeros == 2) {
                    if (a == first_zero && b == z) v = p;
                }
                coef[t] = w * v;
            }
    }
}

void prod_free(expr* node) {
    prod_expr* P = as_prod(node);
    ketrin_free(P->zero_counts);
    ketrin_free(P->zero_index);
    ketrin_free(P->nonzero_products);
    ketrin_free(P->rows_a);
    ketrin_free(P->rows_b);
    local_release(node);
}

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

// ---- Kronecker products and convolution --------------------------------------------

typedef struct kron_expr {
    local_expr local;
    int* a_index;  // per D entry: the position in A's value it multiplies
} kron_expr;

void kron_fill(expr* node) {
    kron_expr* K = reinterpret_cast<kron_expr*>(node);
    CSR_Matrix* D = K->local.parts[0].D;
    const double* A = K->local.operand->value;
    for (int k = 0; k < D->nnz; ++k) D->x[k] = A[K->a_index[k]];
}

void kron_free(expr* node) {
    ketrin_free(reinterpret_cast<kron_expr*>(node)->a_index);
    local_release(node);
}

// D[t, j] = kernel[t - j]
void conv_fill(expr* node) {
    CSR_Matrix* D = as_local(node)->parts[0].D;
    const double* K = as_local(node)->operand->value;
    for (int t = 0; t < D->m; ++t)
        for (int q = D->p[t]; q < D->p[t + 1]; ++q) D->x[q] = K[t - D->i[q]];
}

// Builds a linear node value = D·child with D's pattern from `pattern(add)`,
// add(row, col, src) called row by row (rows ascending); src is kept for the
// atom's fill.
template <typename T, typename Pattern>
T* make_linear(expr* child, int d1, int d2, int64_t entries, const char* name,
               void (*fill)(expr*), free_type_data_fn free_type_data, int** src_out,
               Pattern pattern) {
    int nnz = ketrin_int_count(entries, name, "the local Jacobian");
    T* record = make_local<T>(child, nullptr, d1, d2, linear_forward, child_affine, fill, free_type_data);
    expr* node = reinterpret_cast<expr*>(record);
    auto release = ketrin_on_failure([&] { free_expr(node); });
    CSR_Matrix* D = local_add_part(node, child, nnz);
    int* src = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nnz, 1)));
    *src_out = src;
    int placed = 0, row = 0;
    D->p[0] = 0;
    pattern([&](int r, int c, int s) {
        while (row < r) D->p[++row] = placed;
        D->i[placed] = c;
        src[placed] = s;
        ++placed;
    });
    while (row < D->m) D->p[++row] = placed;
    release.dismiss();
    return record;
}

}  // namespace

extern "C" {

// ---- the framework -----------------------------------------------------------------

void init_local_expr(expr* node, int d1, int d2, int n_vars, forward_fn forward,
                     is_affine_fn is_affine, free_type_data_fn free_type_data) {
    init_expr(node, d1, d2, n_vars, forward, local_jacobian_init, local_eval_jacobian, is_affine,
              no_hessian_block, no_hessian_values, free_type_data);
    node->vjp = local_vjp;
}

CSR_Matrix* local_add_part(expr* node, expr* child, int nnz) {
    local_expr* L = as_local(node);
    if (L->n_parts == KETRIN_MAX_LOCAL_PARTS) ketrin_fail("Error: too many local parts\n");
    CSR_Matrix* D = ketrin_must(new_CSR_matrix(node->size, child->size, nnz));
    std::fill(D->p, D->p + node->size + 1, 0);
    std::fill(D->x, D->x + nnz, 0.0);
    L->parts[L->n_parts++] = local_part{child, D};
    return D;
}

void local_release(expr* node) {
    local_expr* L = as_local(node);
    for (int c = 0; c < L->n_parts; ++c) free_CSR_matrix(L->parts[c].D);
    L->n_parts = 0;
    ketrin_free(L->jacobian_map);
    L->jacobian_map = nullptr;
    free_expr(L->operand);
    L->operand = nullptr;
}

// The Jacobian's pattern: every product D_c[r, j]·J_c[j, q] at (r, column of q).
void local_jacobian_init(expr* node) {
    local_expr* L = as_local(node);
    for (int c = 0; c < L->n_parts; ++c) jacobian_init(L->parts[c].child);
    int total = ketrin_int_count(count_jacobian_products(node), "local_jacobian_init",
                                 "the Jacobian's products");
    int* map = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(total, 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(map); });
    CSR_Matrix* J = pattern_of_products(
        node->size, node->n_vars, total,
        [&](auto put) {
            for_each_jacobian_product(node, [&](const CSR_Matrix* Jc, int r, int, int q, const CSR_Matrix*) {
                put(r, Jc->i[q]);
            });
        },
        map);
    Matrix* block = new_sparse_matrix(J);  // releases J when it fails
    release.dismiss();
    ketrin_free(L->jacobian_map);
    L->jacobian_map = map;
    node->jacobian = block;
}

void local_eval_jacobian(expr* node) {
    local_expr* L = as_local(node);
    L->fill_local(node);
    CSR_Matrix* J = node->jacobian->to_csr(node->jacobian);
    std::fill(J->x, J->x + J->nnz, 0.0);
    const int* map = L->jacobian_map;
    for_each_jacobian_product(node, [&](const CSR_Matrix* Jc, int, int k, int q, const CSR_Matrix* D) {
        J->x[*map++] += D->x[k] * Jc->x[q];
    });
}

void local_vjp(expr* node, double*) {
    local_expr* L = as_local(node);
    L->fill_local(node);
    const double* w = node->adjoint;
    for (int c = 0; c < L->n_parts; ++c) {
        double* wc = adjoint_accumulator(L->parts[c].child);
        if (!wc) continue;
        const CSR_Matrix* D = L->parts[c].D;
        for (int r = 0; r < D->m; ++r) {
            double a = w[r];
            if (a == 0.0) continue;
            for (int k = D->p[r]; k < D->p[r + 1]; ++k) wc[D->i[k]] += D->x[k] * a;
        }
    }
}

bool expr_is_constant(expr* node) {
    if (node->depends_on_vars == 0) {
        expr** order = nullptr;
        int count = expr_schedule(&node, 1, &order);
        for (int k = 0; k < count; ++k) expr_fill_depends_on_vars(order[k]);
        ketrin_free(order);
    }
    return node->depends_on_vars == 1;
}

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

// ---- left and right matmul -------------------------------------------------------------

}  // extern "C"

namespace {

// The shape of A·child (A m x n): with n = g.d1, m x g.d2 in g.d2 blocks; with
// a row child (g.d1 = 1, n = g.d2), the 1 x m row A·childᵀ in one block. Of
// child·B (B m x n): with m = g.d2, g.d1 x n in g.d1 blocks; with a column
// child (g.d2 = 1, m = g.d1), the n x 1 column Bᵀ·child. A right product is a
// left product of Bᵀ and the transposed child, so both fail with one message.
void matmul_shape(const expr* child, int m, int n, bool right, int* blocks, int* d1, int* d2) {
    if (!right) {
        if (n == child->d1) {
            *blocks = child->d2;
            *d1 = m;
            *d2 = child->d2;
            return;
        }
        if (child->d1 == 1 && n == child->d2) {
            *blocks = 1;
            *d1 = 1;
            *d2 = m;
            return;
        }
    } else {
        if (m == child->d2) {
            *blocks = child->d1;
            *d1 = child->d1;
            *d2 = n;
            return;
        }
        if (child->d2 == 1 && m == child->d1) {
            *blocks = 1;
            *d1 = n;
            *d2 = 1;
            return;
        }
    }
    ketrin_fail("Error in new_left_matmul: dimension mismatch\n");
}

// A·child for a constant m x n factor A (sparse when A is given, else dense
// from data, row by row, or from a parameter, column-major), or child·B.
expr* new_left_matmul_any(expr* param, expr* child, const CSR_Matrix* A, int m, int n,
                          const double* data, bool right) {
    int blocks, d1, d2;
    matmul_shape(child, m, n, right, &blocks, &d1, &d2);
    int64_t per_block = A ? (int64_t)A->nnz : ketrin_count_mul(m, n);
    int64_t entries = ketrin_count_mul(per_block, blocks);
    ketrin_int_count(ketrin_count_mul(d1, d2), "new_left_matmul", "the product");
    int* src = nullptr;
    // Right products walk B by columns: a sparse B's entries grouped by
    // column once (positions in A.x, rows ascending within a column).
    int* col_start = nullptr;
    int* col_entry = nullptr;
    int* col_row = nullptr;
    auto release_columns = ketrin_on_failure([&] {
        ketrin_free(col_start);
        ketrin_free(col_entry);
        ketrin_free(col_row);
    });
    if (right && A) {
        col_start = ketrin_must(ketrin_zero_array<int>((size_t)n + 1));
        col_entry = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(A->nnz, 1)));
        col_row = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(A->nnz, 1)));
        for (int k = 0; k < A->nnz; ++k) ++col_start[A->i[k] + 1];
        for (int j = 0; j < n; ++j) col_start[j + 1] += col_start[j];
        for (int l = 0; l < m; ++l)
            for (int k = A->p[l]; k < A->p[l + 1]; ++k) {
                int q = col_start[A->i[k]]++;
                col_entry[q] = k;
                col_row[q] = l;
            }
        for (int j = n; j > 0; --j) col_start[j] = col_start[j - 1];
        col_start[0] = 0;
    }
    matmul_map_expr* M = make_linear<matmul_map_expr>(
        child, d1, d2, entries, "new_left_matmul", mm_fill, mm_free, &src, [&](auto add) {
            if (!right) {
                // row b·m + r: Σ_c A[r, c]·child[b·n + c]
                for (int b = 0; b < blocks; ++b)
                    for (int r = 0; r < m; ++r) {
                        if (A) {
                            for (int k = A->p[r]; k < A->p[r + 1]; ++k) add(b * m + r, b * n + A->i[k], k);
                        } else {
                            for (int c = 0; c < n; ++c) add(b * m + r, b * n + c, r * n + c);
                        }
                    }
                return;
            }
            // result (i, j) at i + j·rows: Σ_l child[i + l·rows]·B[l, j], rows in
            // order; a column child is the one-row case (result j = Σ_l B[l, j]·child[l])
            int rows = m == child->d2 ? child->d1 : 1;
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < rows; ++i) {
                    if (A) {
                        for (int q = col_start[j]; q < col_start[j + 1]; ++q)
                            add(i + j * rows, i + col_row[q] * rows, col_entry[q]);
                    } else {
                        for (int l = 0; l < m; ++l) add(i + j * rows, i + l * rows, l * n + j);
                    }
                }
        });
    ketrin_free(col_start);
    ketrin_free(col_entry);
    ketrin_free(col_row);
    release_columns.dismiss();
    expr* node = &M->local.base;
    auto release = release_node_on_failure(node);
    M->src = src;
    M->m = m;
    M->n = n;
    M->blocks = blocks;
    M->right = right;
    M->sparse = A != nullptr;
    if (A) {
        M->A = ketrin_must(new_CSR_matrix(A->m, A->n, A->nnz));
        copy_CSR_matrix(A, M->A);
    } else if (data) {
        M->data = ketrin_must(ketrin_alloc_array<double>((size_t)std::max<int64_t>(ketrin_count_mul(m, n), 1)));
        std::memcpy(M->data, data, (size_t)m * n * sizeof(double));
    } else {
        set_operand(node, param);
    }
    if (A || data) {
        // a constant factor: D's values are filled once
        mm_fill(node);
        M->local.fill_local = nothing_to_fill;
    }
    release.dismiss();
    return node;
}

}  // namespace

extern "C" {

// The left products check the shape first, then their factor; the right ones
// their factor first, then (as left products of Bᵀ) the shape.
expr* new_left_matmul(expr* param, expr* child, const CSR_Matrix* A) {
    int blocks, d1, d2;
    matmul_shape(child, A->m, A->n, false, &blocks, &d1, &d2);
    if (param) ketrin_fail("Error in new_left_matmul: parameter for a sparse matrix not supported \n");
    return new_left_matmul_any(nullptr, child, A, A->m, A->n, nullptr, false);
}

expr* new_left_matmul_dense(expr* param, expr* child, int m, int n, const double* data) {
    int blocks, d1, d2;
    matmul_shape(child, m, n, false, &blocks, &d1, &d2);
    if ((param != nullptr) == (data != nullptr))
        ketrin_fail("Error in new_left_matmul_dense with ptr convention \n");
    return new_left_matmul_any(param, child, nullptr, m, n, data, false);
}

expr* new_right_matmul(expr* param, expr* child, const CSR_Matrix* B) {
    if (param) ketrin_fail("Error in new_right_matmul: parameter for a sparse matrix not supported \n");
    return new_left_matmul_any(nullptr, child, B, B->m, B->n, nullptr, true);
}

expr* new_right_matmul_dense(expr* param, expr* child, int m, int n, const double* data) {
    if ((param != nullptr) == (data != nullptr))
        ketrin_fail("Error in new_right_matmul_dense with ptr convention \n");
    return new_left_matmul_any(param, child, nullptr, m, n, data, true);
}

// ---- quadratic forms ---------------------------------------------------------------------

}  // extern "C"

namespace {

quad_form_expr* new_quad_form_base(expr* x, int n) {
    quad_form_expr* F = make_local<quad_form_expr>(x, nullptr, 1, 1, qf_forward, never_affine, qf_fill, qf_free);
    expr* node = &F->local.base;
    auto release = release_node_on_failure(node);
    F->n = n;
    row_part(node, x);
    node->second_order_groups = qf_groups;
    node->second_order_values = qf_values;
    release.dismiss();
    return F;
}

}  // namespace

extern "C" {

// Q's pairs are the upper triangle of the pattern of Q + Qᵀ, each with
// Q_ii, or Q_ij + Q_ji.
expr* new_quad_form_sparse(expr* x, const CSR_Matrix* Q) {
    if (Q->m != Q->n || Q->m != x->size) ketrin_fail("Error in new_quad_form_sparse: dimension mismatch\n");
    quad_form_expr* F = new_quad_form_base(x, x->size);
    expr* node = &F->local.base;
    auto release = release_node_on_failure(node);
    F->Q = ketrin_must(new_CSR_matrix(Q->m, Q->n, Q->nnz));
    copy_CSR_matrix(Q, F->Q);
    int64_t upper_max = Q->nnz;
    F->rows_a = ketrin_must(ketrin_alloc_array<int>((size_t)std::max<int64_t>(upper_max, 1)));
    F->rows_b = ketrin_must(ketrin_alloc_array<int>((size_t)std::max<int64_t>(upper_max, 1)));
    F->q_pair = ketrin_must(ketrin_alloc_array<double>((size_t)std::max<int64_t>(upper_max, 1)));
    // Each stored entry goes to its upper-triangle pair; repeats are merged
    // by sorting pair keys.
    uint64_t* keys = ketrin_must(ketrin_alloc_array<uint64_t>((size_t)std::max<int64_t>(upper_max, 1)));
    auto release_keys = ketrin_on_failure([&] { ketrin_free(keys); });
    int count = 0;
    for (int r = 0; r < Q->m; ++r)
        for (int k = Q->p[r]; k < Q->p[r + 1]; ++k) {
            int c = Q->i[k];
            uint64_t a = (uint64_t)std::min(r, c), b = (uint64_t)std::max(r, c);
            keys[count++] = (a << 32) | b;
        }
    std::sort(keys, keys + count);
    count = (int)(std::unique(keys, keys + count) - keys);
    for (int t = 0; t < count; ++t) {
        F->rows_a[t] = (int)(keys[t] >> 32);
        F->rows_b[t] = (int)(uint32_t)keys[t];
        F->q_pair[t] = 0.0;
    }
    for (int r = 0; r < Q->m; ++r)
        for (int k = Q->p[r]; k < Q->p[r + 1]; ++k) {
            int c = Q->i[k];
            uint64_t key = ((uint64_t)std::min(r, c) << 32) | (uint64_t)std::max(r, c);
            int t = (int)(std::lower_bound(keys, keys + count, key) - keys);
            F->q_pair[t] += Q->x[k];  // Q_ii once; Q_ij and Q_ji both
        }
    F->n_pairs = count;
    ketrin_free(keys);
    release_keys.dismiss();
    release.dismiss();
    return node;
}

expr* new_quad_form_dense(expr* x, int n, const double* data, expr* param) {
    if (param && data) ketrin_fail("Error in new_quad_form_dense: param and data both set\n");
    if (!param && !data) ketrin_fail("Error in new_quad_form_dense: need P data\n");
    if (n != x->size) ketrin_fail("Error in new_quad_form_dense: dimension mismatch\n");
    int64_t nn = ketrin_count_mul(n, n);
    int pairs = ketrin_int_count(ketrin_count_pairs((int64_t)n + 1), "new_quad_form_dense",
                                 "the form's pairs");
    ketrin_int_count(nn, "new_quad_form_dense", "Q");
    quad_form_expr* F = new_quad_form_base(x, n);
    expr* node = &F->local.base;
    auto release = release_node_on_failure(node);
    if (data) {
        F->data = ketrin_must(ketrin_alloc_array<double>((size_t)std::max<int64_t>(nn, 1)));
        std::memcpy(F->data, data, (size_t)nn * sizeof(double));
        // constant Q: the pairs' values once, in pair order
        F->q_pair = ketrin_must(ketrin_alloc_array<double>((size_t)std::max(pairs, 1)));
        int t = 0;
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j, ++t)
                F->q_pair[t] = i == j ? data[(size_t)i * n + i] : data[i + (size_t)j * n] + data[j + (size_t)i * n];
    } else {
        set_operand(node, param);
    }
    F->rows_a = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(pairs, 1)));
    F->rows_b = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(pairs, 1)));
    int t = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j, ++t) {
            F->rows_a[t] = i;
            F->rows_b[t] = j;
        }
    F->n_pairs = pairs;
    release.dismiss();
    return node;
}

// ---- products of entries -------------------------------------------------------------------

}  // extern "C"

namespace {

expr* new_prod_any(expr* x, int groups, int group_size, int stride, int step, int d1, int d2,
                   bool diagonal) {
    int64_t pair_count = ketrin_count_mul(ketrin_count_pairs(group_size), groups);
    int pairs = ketrin_int_count(pair_count, "new_prod", "the product's Hessian pairs");
    prod_expr* P = make_local<prod_expr>(x, nullptr, d1, d2, prod_forward, never_affine, prod_fill, prod_free);
    expr* node = &P->local.base;
    auto release = release_node_on_failure(node);
    P->groups = groups;
    P->group_size = group_size;
    P->stride = stride;
    P->step = step;
    P->zero_counts = ketrin_must(ketrin_zero_array<int>((size_t)std::max(groups, 1)));
    P->zero_index = ketrin_must(ketrin_zero_array<int>((size_t)std::max(groups, 1)));
    P->nonzero_products = ketrin_must(ketrin_zero_array<double>((size_t)std::max(groups, 1)));
    CSR_Matrix* D = local_add_part(node, x, ketrin_int_count(ketrin_count_mul(groups, group_size),
                                                             "new_prod", "the local Jacobian"));
    int placed = 0;
    for (int g = 0; g < groups; ++g) {
        for (int t = 0; t < group_size; ++t) D->i[placed++] = prod_entry(P, g, t);
        D->p[g + 1] = placed;
    }
    P->rows_a = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(pairs, 1)));
    P->rows_b = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(pairs, 1)));
    int t = 0;
    for (int g = 0; g < groups; ++g)
        for (int a = 0; a < group_size; ++a)
            for (int b = a + 1; b < group_size; ++b, ++t) {
                P->rows_a[t] = prod_entry(P, g, a);
                P->rows_b[t] = prod_entry(P, g, b);
            }
    P->n_pairs = pairs;
    P->diagonal = diagonal && x->var_id != -1;
    node->second_order_groups = prod_groups;
    node->second_order_values = prod_values;
    release.dismiss();
    return node;
}

}  // namespace

extern "C" {

// prod's Hessian over a variable is one dense block, (m·n)² entries, and
// prod_axis_zero's n blocks of m x m, m²·n entries: diagonals included;
// prod_axis_one's holds only the other entries of each row, m·n·(n − 1).
expr* new_prod(expr* x) { return new_prod_any(x, 1, x->size, 1, 0, 1, 1, true); }
expr* new_prod_axis_zero(expr* x) { return new_prod_any(x, x->d2, x->d1, 1, x->d1, 1, x->d2, true); }
expr* new_prod_axis_one(expr* x) { return new_prod_any(x, x->d1, x->d2, x->d1, 1, 1, x->d1, false); }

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

}  // extern "C"

namespace {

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

// ---- Kronecker products and convolution ---------------------------------------------------------

}  // extern "C"

namespace {

// Result entry `pos(d, k, i)` of active position d of A and X entry (k, i)
// multiplies X[src] by A[d]. Entries of inactive blocks are empty rows.
template <typename Pos>
expr* new_kron_any(expr* A, expr* X, int p, int q, int r, int s, const int* active, int n_active,
                   int x_rows, Pos pos) {
    int64_t rows = ketrin_count_mul(p, r), cols = ketrin_count_mul(q, s);
    int size = ketrin_int_count(ketrin_count_mul(rows, cols), "new_kron", "the product");
    // result entry -> (src, a) for active entries; a position listed twice
    // writes the same pair again
    int* src_of = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(size, 1)));
    int* a_of = nullptr;
    auto release_tmp = ketrin_on_failure([&] {
        ketrin_free(src_of);
        ketrin_free(a_of);
    });
    a_of = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(size, 1)));
    std::fill(src_of, src_of + size, -1);
    int64_t entries = 0;
    for (int t = 0; t < n_active; ++t)
        for (int k = 0; k < x_rows; ++k)
            for (int i = 0; i < X->size / std::max(x_rows, 1); ++i) {
                int e = pos(active[t], k, i);
                if (src_of[e] < 0) ++entries;
                src_of[e] = i * x_rows + k;
                a_of[e] = active[t];
            }
    int* src = nullptr;
    kron_expr* K = make_linear<kron_expr>(X, (int)rows, (int)cols, entries, "new_kron", kron_fill, kron_free, &src,
                                          [&](auto add) {
                                              for (int e = 0; e < size; ++e)
                                                  if (src_of[e] >= 0) add(e, src_of[e], a_of[e]);
                                          });
    expr* node = &K->local.base;
    K->a_index = src;
    ketrin_free(src_of);
    ketrin_free(a_of);
    release_tmp.dismiss();
    auto release = release_node_on_failure(node);
    set_operand(node, A);
    release.dismiss();
    return node;
}

}  // namespace

extern "C" {

// A ⊗ X, A p x q, X r x s: block (a_row, a_col) is A[a_row, a_col]·X.
expr* new_left_kron(expr* A, expr* X, int p, int q, int r, int s, const int* active, int n_active) {
    if (X->size != r * s || A->size != p * q) ketrin_fail("Error in new_left_kron: dimension mismatch\n");
    return new_kron_any(A, X, p, q, r, s, active, n_active, r, [=](int d, int k, int i) {
        int a_row = d % p, a_col = d / p;
        return a_col * (p * r * s) + i * (p * r) + a_row * r + k;
    });
}

// X ⊗ A, X p x q, A r x s.
expr* new_right_kron(expr* A, expr* X, int p, int q, int r, int s, const int* active, int n_active) {
    if (X->size != p * q || A->size != r * s) ketrin_fail("Error in new_right_kron: dimension mismatch\n");
    return new_kron_any(A, X, p, q, r, s, active, n_active, p, [=](int d, int k, int i) {
        int a_row = d % r, a_col = d / r;
        return i * (p * r * s) + a_col * (p * r) + k * r + a_row;
    });
}

// The full convolution of the kernel (L entries) with the child (N entries):
// entry t = Σ_j kernel[t - j]·child[j].
expr* new_convolve(expr* kernel, expr* child) {
    int N, d1, d2;
    int L = kernel->size;
    int64_t out = (int64_t)L + child->size - 1;
    if (child->d2 == 1) {
        N = child->d1;
        d1 = ketrin_int_count(std::max<int64_t>(out, 0), "new_convolve", "the result");
        d2 = 1;
    } else if (child->d1 == 1) {
        N = child->d2;
        d1 = 1;
        d2 = ketrin_int_count(std::max<int64_t>(out, 0), "new_convolve", "the result");
    } else {
        ketrin_fail("Error in new_convolve: child must be a vector (shape (n, 1) or (1, n))\n");
    }
    int* src = nullptr;
    local_expr* C = make_linear<local_expr>(child, d1, d2, ketrin_count_mul(L, N), "new_convolve", conv_fill,
                                            local_free_only, &src, [&](auto add) {
                                                for (int t = 0; t < d1 * d2; ++t)
                                                    for (int j = std::max(0, t - L + 1); j <= std::min(t, N - 1); ++j)
                                                        add(t, j, t - j);
                                            });
    ketrin_free(src);
    expr* node = &C->base;
    auto release = release_node_on_failure(node);
    set_operand(node, kernel);
    release.dismiss();
    return node;
}

}  // extern "C"
