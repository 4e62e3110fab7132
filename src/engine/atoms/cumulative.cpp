// Cumulative sums and products (see cumulative.h).
//
// Both follow one recursion on the rows of their Jacobian:
//   row k = a_k·(row k-1) + b_k·(row k of J_g),
// cumsum with a = b = 1, cumprod with a_k = g_k and b_k = y_{k-1} (the product
// rule of y_k = y_{k-1}·g_k, with y_{-1} = 1): the Jacobian costs one sweep
// over its own entries and never divides, so zeros in g are exact.
//
// Vector-Jacobian products: the adjoint of g_j is Σ_{k≥j} ā_k ∂y_k/∂g_j.
//   cumsum   the suffix sum S_j = Σ_{k≥j} ā_k
//   cumprod  y_{j-1}·S_j with S_j = ā_j + g_{j+1}·S_{j+1}
// The cumulative product's second derivatives, for j < l ≤ k, are
//   ∂²y_k/∂g_j∂g_l = Π_{i≤k, i∉{j,l}} g_i,
// so its own term pairs rows j and l of J_g with the coefficient
//   Σ_{k≥l} ā_k Π_{i≤k, i∉{j,l}} g_i = y_{j-1} · (Π_{j<i<l} g_i) · S_l,
// all n(n-1)/2 of them in O(n²) products, without division.
#include "engine/atoms/cumulative.h"

#include <algorithm>
#include <climits>

#include "engine/atoms/pass_through.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/csr.h"

namespace {

cumulative_expr* as_cumulative(expr* node) { return reinterpret_cast<cumulative_expr*>(node); }

void no_hessian_block(expr*) {
    ketrin_fail("Error: cumulative atoms have no per-node Hessian block; their Hessian is evaluated by the "
                "problem in reverse mode\n");
}
void no_hessian_values(expr*, const double*) { no_hessian_block(nullptr); }

bool cumsum_is_affine(expr* node) { return expr_is_affine(node->left); }
bool cumprod_is_affine(expr*) { return false; }

// y_k = y_{k-1} + g_k
void cumsum_forward(expr* node, const double*) {
    const double* g = node->left->value;
    double* y = node->value;
    double s = 0.0;
    for (int k = 0; k < node->size; ++k) y[k] = s += g[k];
}

// y_k = y_{k-1}·g_k
void cumprod_forward(expr* node, const double*) {
    const double* g = node->left->value;
    double* y = node->value;
    double p = 1.0;
    for (int k = 0; k < node->size; ++k) y[k] = p *= g[k];
}

// child adjoint += S, S_j = Σ_{k≥j} ā_k, formed in place in the node's
// adjoint (complete at its turn) and handed over when the child can take it.
void cumsum_vjp(expr* node, double*) {
    expr* g = node->left;
    if (adjoint_unneeded(g)) return;
    double* w = node->adjoint;
    double s = 0.0;
    for (int k = node->size - 1; k >= 0; --k) w[k] = s += w[k];
    if (adjoint_hand_over(node, g)) return;
    adjoint_push_all(g, [w](int k) { return w[k]; });
}

// child adjoint += y_{j-1}·S_j, S_j = ā_j + g_{j+1}·S_{j+1} formed in place.
void cumprod_vjp(expr* node, double*) {
    expr* g = node->left;
    if (adjoint_unneeded(g)) return;
    const double* x = g->value;
    const double* y = node->value;
    double* w = node->adjoint;
    for (int j = node->size - 2; j >= 0; --j) w[j] += x[j + 1] * w[j + 1];
    adjoint_push_scaled(node, g, [y](int j) { return j > 0 ? y[j - 1] : 1.0; });
}

// The pattern of row k is the union of the child's rows 0..k: each row is
// the previous one merged with the columns the child's row k adds. The
// accumulator of the value sweep has one slot per column of the union.
void cumulative_jacobian_init(expr* node) {
    cumulative_expr* C = as_cumulative(node);
    expr* g = node->left;
    jacobian_init(g);
    const CSR_Matrix* Jg = g->jacobian->to_csr(g->jacobian);
    const int n = node->size, n_vars = node->n_vars;
    unsigned char* seen = nullptr;
    int* fresh = nullptr;
    CSR_Matrix* J = nullptr;
    double* accumulator = nullptr;
    int *entry_slot = nullptr, *child_slot = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(seen);
        ketrin_free(fresh);
        free_CSR_matrix(J);
        ketrin_free(accumulator);
        ketrin_free(entry_slot);
        ketrin_free(child_slot);
    });
    seen = ketrin_must(ketrin_zero_array<unsigned char>((size_t)std::max(n_vars, 1)));
    // The entries, counted in 64 bits: n(n+1)/2 over a variable child.
    int64_t total = 0;
    int in_union = 0, lo = INT_MAX, hi = -1, longest = 0;
    for (int k = 0; k < n; ++k) {
        longest = std::max(longest, Jg->p[k + 1] - Jg->p[k]);
        for (int q = Jg->p[k]; q < Jg->p[k + 1]; ++q) {
            int c = Jg->i[q];
            if (seen[c]) continue;
            seen[c] = 1;
            ++in_union;
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        }
        total = ketrin_count_add(total, in_union);
    }
    int nnz = ketrin_int_count(total, C->product ? "cumprod" : "cumsum", "the Jacobian");
    std::fill(seen, seen + std::max(n_vars, 1), 0);
    fresh = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(longest, 1)));
    J = ketrin_must(new_CSR_matrix(n, n_vars, nnz));
    J->p[0] = 0;
    for (int k = 0; k < n; ++k) {
        int added = 0;
        for (int q = Jg->p[k]; q < Jg->p[k + 1]; ++q) {
            int c = Jg->i[q];
            if (!seen[c]) {
                seen[c] = 1;
                fresh[added++] = c;
            }
        }
        std::sort(fresh, fresh + added);
        // row k = row k-1 merged with the fresh columns, both ascending
        const int* prev = k > 0 ? J->i + J->p[k - 1] : nullptr;
        int prev_len = k > 0 ? J->p[k] - J->p[k - 1] : 0;
        int* out = J->i + J->p[k];
        std::merge(prev, prev + prev_len, fresh, fresh + added, out);
        J->p[k + 1] = J->p[k] + prev_len + added;
    }
    std::fill(J->x, J->x + nnz, 0.0);
    // Slots: column - lo when the span costs no more than keeping a slot per
    // entry (cumsum of a variable: n slots against n(n+1)/2 entries), else
    // the rank of the column in the union, kept per entry.
    int64_t span = in_union > 0 ? (int64_t)hi - lo + 1 : 0;
    int nnz_g = Jg->p[n];
    bool by_column = 2 * span <= (int64_t)nnz + nnz_g + 2 * (int64_t)in_union;
    int slots = by_column ? (int)span : in_union;
    accumulator = ketrin_must(ketrin_zero_array<double>((size_t)std::max(slots, 1)));
    if (!by_column) {
        const int* all = J->i + J->p[n - 1];  // the last row: the union, ascending
        auto rank = [&](int c) { return (int)(std::lower_bound(all, all + in_union, c) - all); };
        entry_slot = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nnz, 1)));
        child_slot = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nnz_g, 1)));
        for (int e = 0; e < nnz; ++e) entry_slot[e] = rank(J->i[e]);
        for (int q = 0; q < nnz_g; ++q) child_slot[q] = rank(Jg->i[q]);
    }
    ketrin_free(seen);
    seen = nullptr;
    ketrin_free(fresh);
    fresh = nullptr;
    CSR_Matrix* pattern = J;
    J = nullptr;
    Matrix* block = new_sparse_matrix(pattern);  // releases the pattern when it fails
    release.dismiss();
    C->accumulator = accumulator;
    C->n_slots = slots;
    C->lo = by_column ? lo : 0;
    C->entry_slot = entry_slot;
    C->child_slot = child_slot;
    node->jacobian = block;
}

// Row k = a_k·(row k-1) + b_k·(row k of J_g), swept through the accumulator:
// scale the slots of row k-1, add the child's row k, read row k.
void cumulative_eval_jacobian(expr* node) {
    cumulative_expr* C = as_cumulative(node);
    expr* g = node->left;
    const CSR_Matrix* Jg = g->jacobian->to_csr(g->jacobian);
    CSR_Matrix* J = node->jacobian->to_csr(node->jacobian);
    const double* x = g->value;
    const double* y = node->value;
    double* acc = C->accumulator;
    const int lo = C->lo;
    const int* es = C->entry_slot;
    const int* cs = C->child_slot;
    std::fill(acc, acc + C->n_slots, 0.0);
    for (int k = 0; k < node->size; ++k) {
        double b = 1.0;
        if (C->product && k > 0) {
            double a = x[k];
            for (int e = J->p[k - 1]; e < J->p[k]; ++e) acc[es ? es[e] : J->i[e] - lo] *= a;
            b = y[k - 1];
        }
        for (int q = Jg->p[k]; q < Jg->p[k + 1]; ++q) acc[cs ? cs[q] : Jg->i[q] - lo] += b * Jg->x[q];
        for (int e = J->p[k]; e < J->p[k + 1]; ++e) J->x[e] = acc[es ? es[e] : J->i[e] - lo];
    }
}

// The pairs (j, l), j < l, row by row, and the suffix array, made at the
// first Hessian plan (never for a gradient): n(n-1)/2 pairs, refused past
// INT_MAX before anything is allocated.
int cumprod_groups(expr* node, second_order_group* out) {
    cumulative_expr* C = as_cumulative(node);
    const int n = node->size;
    if (n < 2) return 0;
    if (!C->rows_a) {
        int pairs = ketrin_int_count(ketrin_count_pairs(n), "cumprod", "the Hessian's pairs");
        int *rows_a = nullptr, *rows_b = nullptr;
        double* suffix = nullptr;
        auto release = ketrin_on_failure([&] {
            ketrin_free(rows_a);
            ketrin_free(rows_b);
            ketrin_free(suffix);
        });
        rows_a = ketrin_must(ketrin_alloc_array<int>((size_t)pairs));
        rows_b = ketrin_must(ketrin_alloc_array<int>((size_t)pairs));
        suffix = ketrin_must(ketrin_alloc_array<double>((size_t)n));
        size_t t = 0;
        for (int j = 0; j < n; ++j)
            for (int l = j + 1; l < n; ++l, ++t) {
                rows_a[t] = j;
                rows_b[t] = l;
            }
        release.dismiss();
        C->rows_a = rows_a;
        C->rows_b = rows_b;
        C->suffix = suffix;
        C->n_pairs = pairs;
    }
    out[0] = second_order_group{node->left, node->left, C->n_pairs, C->rows_a, C->rows_b};
    return 1;
}

// coef(j, l) = y_{j-1} · (Π_{j<i<l} g_i) · S_l, S_l = ā_l + g_{l+1}·S_{l+1}.
void cumprod_values(expr* node, int, double* coef) {
    cumulative_expr* C = as_cumulative(node);
    const int n = node->size;
    const double* x = node->left->value;
    const double* y = node->value;
    const double* w = node->adjoint;
    double* S = C->suffix;
    S[n - 1] = w[n - 1];
    for (int l = n - 2; l >= 0; --l) S[l] = w[l] + x[l + 1] * S[l + 1];
    size_t t = 0;
    for (int j = 0; j < n; ++j) {
        double before = j > 0 ? y[j - 1] : 1.0, between = 1.0;
        for (int l = j + 1; l < n; ++l) {
            coef[t++] = before * between * S[l];
            between *= x[l];
        }
    }
}

void cumulative_free(expr* node) {
    cumulative_expr* C = as_cumulative(node);
    ketrin_free(C->accumulator);
    ketrin_free(C->entry_slot);
    ketrin_free(C->child_slot);
    ketrin_free(C->rows_a);
    ketrin_free(C->rows_b);
    ketrin_free(C->suffix);
}

expr* make_cumulative(expr* child, bool product) {
    cumulative_expr* C = ketrin_zero_array<cumulative_expr>(1);
    if (!C) return nullptr;
    expr* node = &C->base;
    auto release = release_node_on_failure(node);
    init_expr(node, child->size, 1, child->n_vars, product ? cumprod_forward : cumsum_forward,
              cumulative_jacobian_init, cumulative_eval_jacobian, product ? cumprod_is_affine : cumsum_is_affine,
              no_hessian_block, no_hessian_values, cumulative_free);
    node->left = child;
    expr_retain(child);
    C->product = product;
    node->vjp = product ? cumprod_vjp : cumsum_vjp;
    node->hands_over = true;
    if (product) {
        node->second_order_groups = cumprod_groups;
        node->second_order_values = cumprod_values;
    }
    release.dismiss();
    return node;
}

}  // namespace

extern "C" {

expr* new_cumsum(expr* child) { return make_cumulative(child, false); }
expr* new_cumprod(expr* child) { return make_cumulative(child, true); }

}  // extern "C"
