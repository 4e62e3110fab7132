// Products with a stack as the left factor, or as the right factor of a CSC
// B^T, and the products kron(I_k, D) A of a full dense block D, computed copy
// by copy with one template block slid along the diagonal.
#include <algorithm>

#include "engine/blocks/cross_products.h"
#include "engine/runtime/memory.h"

namespace {

// ---- B^T diag(d) A as a sum over the blocks of a stack --------------------

Matrix* bta_pd_pd_block(Permuted_Dense* Bk, void* A) {
    return BTA_pd_pd_alloc(Bk, static_cast<Permuted_Dense*>(A));
}
Matrix* bta_pd_csc_block(Permuted_Dense* Bk, void* A) {
    return BTA_pd_csc_alloc(Bk, static_cast<const CSC_Matrix*>(A));
}
Matrix* bta_pd_spd_block(Permuted_Dense* Bk, void* A) {
    return BTA_pd_spd_alloc(Bk, static_cast<Stacked_PD*>(A));
}
Matrix* bta_csc_pd_block(Permuted_Dense* Ak, void* B) {
    return BTA_csc_pd_alloc(static_cast<const CSC_Matrix*>(B), Ak);
}

// Fills every per-source block with term(k, U_k), then gathers their sum
// into the coalesced result (the stack's blocks have disjoint rows, so the
// product is the sum of the blocks' terms).
template <typename Term>
void sum_of_block_terms(Stacked_PD* C, Term term) {
    if (C->base.nnz == 0) return;
    Stacked_PD* U = C->uncoalesced;
    for (int k = 0; k < U->n_blocks; ++k) term(k, spd_block(U, k));
    std::fill(C->base.x, C->base.x + C->base.nnz, 0.0);
    coalesce_spd_fill_values_accumulate(U, C);
}

// ---- B A with a stack on the left ----------------------------------------

Matrix* ba_pd_csc_block(Permuted_Dense* P, void* A) {
    return BA_pd_csc_alloc(P, static_cast<const CSC_Matrix*>(A));
}
Matrix* ba_pd_pd_block(Permuted_Dense* P, void* A) {
    return BA_pd_pd_alloc(P, static_cast<Permuted_Dense*>(A));
}
Matrix* ba_pd_spd_block(Permuted_Dense* P, void* A) {
    return BTA_pd_spd_alloc(permuted_dense_ensure_transpose_cache(P), static_cast<Stacked_PD*>(A));
}

// Runs fill(P, C_i) for every block i of C with P its source block of B.
template <typename Fill>
void per_source_block(Stacked_PD* B, Stacked_PD* C, Fill fill) {
    for (int i = 0; i < C->n_blocks; ++i)
        fill(spd_block(B, C->src_idx[C->src_ptr[i]]), spd_block(C, i));
}

// ---- kron(I_k, D) A ------------------------------------------------------

// The block standing for copy 0 of D (transposed: of D^T) on the diagonal of
// kron(I_k, D). The plain template shows D's own values; the transposed one
// keeps values of its own.
Permuted_Dense* make_template(Permuted_Dense* D, int k, bool transposed) {
    int nr = transposed ? D->n_cols : D->n_rows;
    int nc = transposed ? D->n_rows : D->n_cols;
    const char* where = "BA_dense_kron_alloc";
    int m = ketrin_int_count(ketrin_count_mul(k, nr), where, "kron(I_k, D)", "rows");
    int n = ketrin_int_count(ketrin_count_mul(k, nc), where, "kron(I_k, D)", "columns");
    int *rows = nullptr, *cols = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(rows);
        ketrin_free(cols);
    });
    rows = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nr, 1)));
    cols = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nc, 1)));
    for (int t = 0; t < nr; ++t) rows[t] = t;
    for (int u = 0; u < nc; ++u) cols[u] = u;
    Permuted_Dense* T = as_pd(new_permuted_dense(m, n, nr, nc, rows, cols, nullptr));
    ketrin_free(rows);
    ketrin_free(cols);
    release.dismiss();
    if (!transposed) {
        ketrin_free(T->values);
        T->values = T->base.x = D->values;
        T->owns_values = false;
    }
    return T;
}

// Moves the template to diagonal copy j. row_pos is not moved: the products
// run on a template never read it.
void move_template(Permuted_Dense* T, int j) {
    int nr = T->n_rows, nc = T->n_cols;
    if (nc > 0) {
        int prev = T->cols[0] / nc;
        for (int u = 0; u < nc; ++u) T->col_pos[prev * nc + u] = -1;
    }
    for (int t = 0; t < nr; ++t) T->rows[t] = j * nr + t;
    for (int u = 0; u < nc; ++u) {
        T->cols[u] = j * nc + u;
        T->col_pos[j * nc + u] = u;
    }
}

// Stack of product(T) over the copies j < k of the template that give
// entries, with source j; the stack keeps the template (at copy 0).
template <typename Product>
Matrix* kron_alloc(Permuted_Dense* D, int k, int n, bool transposed, Product product) {
    // With no copies there is nothing to slide: a template of k = 0 would
    // have no room for its own row positions.
    if (k <= 0) return new_stacked_pd(0, n, 0, nullptr, nullptr, nullptr);
    int m = ketrin_int_count(ketrin_count_mul(k, D->n_rows), "BA_dense_kron_alloc",
                             "kron(I_k, D) A", "rows");
    Permuted_Dense* T = make_template(D, k, transposed);
    auto release = ketrin_on_failure([&] { free_matrix(&T->base); });
    Matrix* C = stack_nonempty(m, n, k, [&](int j) {
        move_template(T, j);
        return product(T);
    });
    move_template(T, 0);
    as_spd(C)->kron_template = T;
    release.dismiss();
    return C;
}

// Runs fill(T, C_i) for every block i of C with the template at its copy.
template <typename Fill>
void kron_fill(Stacked_PD* C, Fill fill) {
    Permuted_Dense* T = C->kron_template;
    for (int i = 0; i < C->n_blocks; ++i) {
        move_template(T, C->src_idx[C->src_ptr[i]]);
        fill(T, spd_block(C, i));
    }
    move_template(T, 0);
}

}  // namespace

extern "C" {

// ---- B^T * A with a stack on one side: coalesced stacks ------------------

// Pattern of B^T A for a stack B and a pd A: the blocks' B_k^T A, coalesced.
Matrix* BTA_spd_pd_alloc(Stacked_PD* B, Permuted_Dense* A) {
    return spd_map_coalesce_blocks(B, B->base.n, A->base.n, bta_pd_pd_block, A);
}

// C = B^T diag(d) A for a stack B and a pd A.
void BTDA_spd_pd_fill_values(Stacked_PD* B, const double* d, Permuted_Dense* A, Stacked_PD* C) {
    sum_of_block_terms(
        C, [&](int k, Permuted_Dense* Uk) { BTDA_pd_pd_fill_values(spd_block(B, k), d, A, Uk); });
}

// Pattern of B^T A for a stack B and a CSC A.
Matrix* BTA_spd_csc_alloc(Stacked_PD* B, const CSC_Matrix* A) {
    return spd_map_coalesce_blocks(B, B->base.n, A->n, bta_pd_csc_block,
                                   const_cast<CSC_Matrix*>(A));
}

// C = B^T diag(d) A for a stack B and a CSC A.
void BTDA_spd_csc_fill_values(Stacked_PD* B, const double* d, const CSC_Matrix* A, Stacked_PD* C) {
    sum_of_block_terms(
        C, [&](int k, Permuted_Dense* Uk) { BTDA_pd_csc_fill_values(spd_block(B, k), d, A, Uk); });
}

// Pattern of B^T A for two stacks.
Matrix* BTA_spd_spd_alloc(Stacked_PD* B, Stacked_PD* A) {
    return spd_map_coalesce_blocks(B, B->base.n, A->base.n, bta_pd_spd_block, A);
}

// C = B^T diag(d) A for two stacks.
void BTDA_spd_spd_fill_values(Stacked_PD* B, const double* d, Stacked_PD* A, Stacked_PD* C) {
    sum_of_block_terms(C, [&](int k, Permuted_Dense* Uk) {
        if (Uk->base.nnz != 0) BTDA_pd_spd_fill_values(spd_block(B, k), d, A, Uk);
    });
}

// Pattern of B^T A for a CSC B and a stack A: the terms B^T A_k, coalesced.
Matrix* BTA_csc_spd_alloc(const CSC_Matrix* B, Stacked_PD* A) {
    return spd_map_coalesce_blocks(A, B->n, A->base.n, bta_csc_pd_block,
                                   const_cast<CSC_Matrix*>(B));
}

// C = B^T diag(d) A for a CSC B and a stack A.
void BTDA_csc_spd_fill_values(const CSC_Matrix* B, const double* d, Stacked_PD* A, Stacked_PD* C) {
    sum_of_block_terms(
        C, [&](int k, Permuted_Dense* Uk) { BTDA_csc_pd_fill_values(B, d, spd_block(A, k), Uk); });
}

// ---- B * A with a stack on the left: one block per block with entries ----

// Pattern of B A for a stack B and a CSC A.
Matrix* BA_spd_csc_alloc(Stacked_PD* B, const CSC_Matrix* A) {
    return spd_map_filter_blocks(B, B->base.m, A->n, ba_pd_csc_block, const_cast<CSC_Matrix*>(A));
}

// C = B A for a stack B and a CSC A.
void BA_spd_csc_fill_values(Stacked_PD* B, const CSC_Matrix* A, Stacked_PD* C) {
    per_source_block(B, C, [&](Permuted_Dense* P, Permuted_Dense* Ci) {
        BA_pd_csc_fill_values(P->values, P->n_cols, P->col_pos, A, Ci);
    });
}

// Pattern of B A for a stack B and a pd A.
Matrix* BA_spd_pd_alloc(Stacked_PD* B, Permuted_Dense* A) {
    return spd_map_filter_blocks(B, B->base.m, A->base.n, ba_pd_pd_block, A);
}

// C = B A for a stack B and a pd A.
void BA_spd_pd_fill_values(Stacked_PD* B, Permuted_Dense* A, Stacked_PD* C) {
    per_source_block(
        B, C, [&](Permuted_Dense* P, Permuted_Dense* Ci) { BA_pd_pd_fill_values(P, A, Ci); });
}

// Pattern of B A for two stacks, each block as (P^T)^T A through P's
// transpose cache.
Matrix* BA_spd_spd_alloc(Stacked_PD* B, Stacked_PD* A) {
    return spd_map_filter_blocks(B, B->base.m, A->base.n, ba_pd_spd_block, A);
}

// C = B A for two stacks.
void BA_spd_spd_fill_values(Stacked_PD* B, Stacked_PD* A, Stacked_PD* C) {
    per_source_block(B, C, [&](Permuted_Dense* P, Permuted_Dense* Ci) {
        transpose_pd_fill_values(P, P->transpose_cache);
        if (Ci->base.nnz != 0) BTA_pd_spd_fill_values(P->transpose_cache, A, Ci);
    });
}

// ---- kron(I_k, D) * A ----------------------------------------------------

// Pattern of kron(I_k, D) A for a full pd D and a pd A.
Matrix* BA_dense_kron_pd_alloc(Permuted_Dense* D, int k, Permuted_Dense* A) {
    return kron_alloc(D, k, A->base.n, false,
                      [&](Permuted_Dense* T) { return BA_pd_pd_alloc(T, A); });
}

// C = kron(I_k, D) A; D is read through the template, which shows its values.
void BA_dense_kron_pd_fill_values(Permuted_Dense*, int, Permuted_Dense* A, Stacked_PD* C) {
    if (C->n_blocks == 0) return;
    kron_fill(C, [&](Permuted_Dense* T, Permuted_Dense* Ci) { BA_pd_pd_fill_values(T, A, Ci); });
}

// Pattern of kron(I_k, D) A for a full pd D and a CSC A.
Matrix* BA_dense_kron_csc_alloc(Permuted_Dense* D, int k, const CSC_Matrix* A) {
    return kron_alloc(D, k, A->n, false, [&](Permuted_Dense* T) { return BA_pd_csc_alloc(T, A); });
}

// C = kron(I_k, D) A for a CSC A.
void BA_dense_kron_csc_fill_values(Permuted_Dense*, int, const CSC_Matrix* A, Stacked_PD* C) {
    if (C->n_blocks == 0) return;
    kron_fill(C, [&](Permuted_Dense* T, Permuted_Dense* Ci) {
        BA_pd_csc_fill_values(T->values, T->n_cols, T->col_pos, A, Ci);
    });
}

// Pattern of kron(I_k, D) A for a full pd D and a stack A, each copy as
// (D^T)^T A with a transposed template.
Matrix* BA_dense_kron_spd_alloc(Permuted_Dense* D, int k, Stacked_PD* A) {
    return kron_alloc(D, k, A->base.n, true,
                      [&](Permuted_Dense* T) { return BTA_pd_spd_alloc(T, A); });
}

// C = kron(I_k, D) A for a stack A; D^T is refreshed into the template first.
void BA_dense_kron_spd_fill_values(Permuted_Dense* D, int, Stacked_PD* A, Stacked_PD* C) {
    if (C->n_blocks == 0) return;
    transpose_pd_fill_values(D, C->kron_template);
    kron_fill(C, [&](Permuted_Dense* T, Permuted_Dense* Ci) { BTA_pd_spd_fill_values(T, A, Ci); });
}

}  // extern "C"
