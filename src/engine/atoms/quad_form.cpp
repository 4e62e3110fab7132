// Quadratic forms xᵀ·Q·x on local Jacobians, Q sparse, dense or a parameter
// (kept as the node's operand).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/atoms/local_atoms.h"
#include "engine/runtime/memory.h"

using namespace ketrin_local;

namespace {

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

}  // extern "C"
