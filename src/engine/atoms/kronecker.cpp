// Kronecker products A ⊗ X and X ⊗ A on local Jacobians, A kept as the
// node's operand: value = D·X (linear_forward), D's values A's entries,
// read at every forward.
#include <algorithm>
#include <cstdint>

#include "engine/atoms/local_atoms.h"
#include "engine/runtime/memory.h"

using namespace ketrin_local;

namespace {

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

}  // extern "C"
