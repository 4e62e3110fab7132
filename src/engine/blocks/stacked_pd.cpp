// Stacked_PD: a stack of dense blocks, block-by-block derivation of stacks,
// coalescing of overlapping blocks, and the CSR view with its index-map
// reordering.
#include "engine/blocks/stacked_pd.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/runtime/index_utils.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/row_sums.h"

namespace {

Stacked_PD* spd(Matrix* A) { return as_spd(A); }

// Appends count ints to a list whose capacity doubles (from 1 when it is 0)
// until they fit. A failed growth is the engine failure with the list whole,
// for its owner to release.
void append_members(int_list* list, const int* values, int count) {
    int need = ketrin_int_count(ketrin_count_add(list->len, count), "coalesce_spd_alloc",
                                "the list of row groups");
    if (need > list->capacity) {
        int64_t capacity = list->capacity;
        while (capacity < need) capacity = capacity == 0 ? 1 : capacity * 2;
        capacity = std::min<int64_t>(capacity, INT_MAX);
        int* grown =
            static_cast<int*>(ketrin_try_realloc(list->data, (size_t)capacity * sizeof(int)));
        if (!grown) ketrin_fail("Error: realloc failed\n");
        list->data = grown;
        list->capacity = (int)capacity;
    }
    if (count > 0) std::memcpy(list->data + list->len, values, (size_t)count * sizeof(int));
    list->len = need;
}

// Writes (Add false) or adds (Add true) every value of S's blocks into its
// place in the coalesced stack C, through C's source map.
template <bool Add>
void gather_into_coalesced(Stacked_PD* S, Stacked_PD* C) {
    for (int b = 0; b < C->n_blocks; ++b) {
        Permuted_Dense* B = spd_block(C, b);
        for (int q = C->src_ptr[b]; q < C->src_ptr[b + 1]; ++q) {
            const Permuted_Dense* P = spd_block(S, C->src_idx[q]);
            for (int t = 0; t < P->n_rows; ++t) {
                int f = B->row_pos[P->rows[t]];
                if (f < 0) continue;  // this row of P belongs to another group
                double* dst = B->values + (size_t)f * B->n_cols;
                const double* src = P->values + (size_t)t * P->n_cols;
                for (int u = 0; u < P->n_cols; ++u) {
                    if (Add)
                        dst[B->col_pos[P->cols[u]]] += src[u];
                    else
                        dst[B->col_pos[P->cols[u]]] = src[u];
                }
            }
        }
    }
}

// ---- operation table ----------------------------------------------------

Matrix* spd_copy_sparsity(Matrix* A) { return copy_sparsity_spd_alloc(spd(A)); }

void spd_DA_fill_values(const double* d, Matrix* A, Matrix* C) {
    DA_spd_fill_values(d, spd(A), spd(C));
}

Matrix* spd_ATA_alloc(Matrix* A) { return ATA_spd_alloc(spd(A)); }

void spd_ATDA_fill_values(Matrix* A, const double* d, Matrix* C) {
    ATDA_spd_fill_values(spd(A), d, spd(C));
}

Matrix* spd_transpose_alloc(Matrix* A) { return transpose_spd_alloc(spd(A)); }

void spd_transpose_fill_values(Matrix* A, Matrix* C) { transpose_spd_fill_values(spd(A), spd(C)); }

// CSR view with values of its own: the pattern is built once (the blocks'
// rows are disjoint), the values are copied row by row at every call.
CSR_Matrix* spd_to_csr(Matrix* M) {
    Stacked_PD* S = spd(M);
    CSR_Matrix* V = S->csr_view;
    if (!V) {
        V = new_CSR_matrix(M->m, M->n, M->nnz);
        std::fill(V->p, V->p + M->m + 1, 0);
        for (int b = 0; b < S->n_blocks; ++b) {
            const Permuted_Dense* B = spd_block(S, b);
            for (int t = 0; t < B->n_rows; ++t) V->p[B->rows[t] + 1] = B->n_cols;
        }
        cumsum(V->p, M->m);
        for (int b = 0; b < S->n_blocks; ++b) {
            const Permuted_Dense* B = spd_block(S, b);
            if (B->n_cols == 0) continue;
            for (int t = 0; t < B->n_rows; ++t)
                std::memcpy(V->i + V->p[B->rows[t]], B->cols, (size_t)B->n_cols * sizeof(int));
        }
        S->csr_view = V;
    }
    for (int b = 0; b < S->n_blocks; ++b) {
        const Permuted_Dense* B = spd_block(S, b);
        if (B->n_cols == 0) continue;
        for (int t = 0; t < B->n_rows; ++t)
            std::memcpy(V->x + V->p[B->rows[t]], B->values + (size_t)t * B->n_cols,
                        (size_t)B->n_cols * sizeof(double));
    }
    return V;
}

void spd_refresh_csc_values(Matrix*) {}

// Block-by-block derivations; block b of the result comes from block
// src_idx[src_ptr[b]] of A.
struct IndexArgs {
    const int* idx;
    int k;
};
Matrix* index_block(Permuted_Dense* B, void* data) {
    IndexArgs* a = static_cast<IndexArgs*>(data);
    return index_pd_alloc(B, a->idx, a->k);
}

Matrix* spd_index_alloc(Matrix* A, const int* idx, int k) {
    IndexArgs args{idx, k};
    return spd_map_filter_blocks(spd(A), k, A->n, index_block, &args);
}

void spd_index_fill_values(Matrix* A, const int* idx, int k, Matrix* C) {
    Stacked_PD* S = spd(C);
    for (int b = 0; b < S->n_blocks; ++b)
        index_pd_fill_values(spd_block(spd(A), S->src_idx[S->src_ptr[b]]), idx, k, spd_block(S, b));
}

Matrix* promote_block(Permuted_Dense* B, void* data) {
    return promote_pd_alloc(B, *static_cast<int*>(data));
}

Matrix* spd_promote_alloc(Matrix* A, int k) {
    promote_nnz(k, A->nnz);
    return spd_map_filter_blocks(spd(A), k, A->n, promote_block, &k);
}

void spd_promote_fill_values(Matrix* A, Matrix* C) {
    Stacked_PD* S = spd(C);
    for (int b = 0; b < S->n_blocks; ++b)
        promote_pd_fill_values(spd_block(spd(A), S->src_idx[S->src_ptr[b]]), spd_block(S, b));
}

struct BroadcastArgs {
    int mode, d1, d2;
};
Matrix* broadcast_block(Permuted_Dense* B, void* data) {
    BroadcastArgs* a = static_cast<BroadcastArgs*>(data);
    return broadcast_pd_alloc(B, a->mode, a->d1, a->d2);
}

Matrix* spd_broadcast_alloc(Matrix* A, int mode, int d1, int d2) {
    BroadcastArgs args{mode, d1, d2};
    int rows = broadcast_rows(d1, d2);
    broadcast_nnz(mode, d1, d2, A->nnz);
    return spd_map_filter_blocks(spd(A), rows, A->n, broadcast_block, &args);
}

void spd_broadcast_fill_values(Matrix* A, int mode, int d1, int d2, Matrix* C) {
    Stacked_PD* S = spd(C);
    for (int b = 0; b < S->n_blocks; ++b)
        broadcast_pd_fill_values(spd_block(spd(A), S->src_idx[S->src_ptr[b]]), mode, d1, d2,
                                 spd_block(S, b));
}

// Every block is placed, none dropped: block b of the result is block b of A.
Matrix* spd_diag_vec_alloc(Matrix* A) {
    Stacked_PD* S = spd(A);
    int nb = S->n_blocks;
    int rows = diag_vec_rows(A->m);
    int made = 0;
    Matrix** blocks = ketrin_must(ketrin_alloc_array<Matrix*>((size_t)std::max(nb, 1)));
    auto release = ketrin_on_failure([&] {
        for (int b = 0; b < made; ++b) free_matrix(blocks[b]);
        ketrin_free(blocks);
    });
    for (; made < nb; ++made) blocks[made] = diag_vec_pd_alloc(spd_block(S, made));
    made = 0;  // the stack takes the blocks over, also when it fails
    Matrix* C = new_stacked_pd_unchecked(rows, A->n, nb, blocks, nullptr, nullptr);
    ketrin_free(blocks);
    release.dismiss();
    return C;
}

void spd_diag_vec_fill_values(Matrix* A, Matrix* C) {
    Stacked_PD* S = spd(C);
    for (int b = 0; b < S->n_blocks; ++b)
        diag_vec_pd_fill_values(spd_block(spd(A), b), spd_block(S, b));
}

// Row summation. Summing all rows gives one dense row over the union of the
// blocks' columns; the other sums go through the CSR view and then put the
// index map back into the stack's value order.
Matrix* spd_sum_rows_alloc(Matrix* M, int axis, int d1, int* idx_map) {
    Stacked_PD* S = spd(M);
    if (axis == -1) {
        int nb = S->n_blocks;
        int** arrays = nullptr;
        int *lens = nullptr, *pos = nullptr;
        int_list* U = nullptr;
        auto release = ketrin_on_failure([&] {
            ketrin_free(arrays);
            ketrin_free(lens);
            ketrin_free(pos);
            free_int_list(U);
        });
        arrays = ketrin_must(ketrin_alloc_array<int*>((size_t)std::max(nb, 1)));
        lens = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nb, 1)));
        for (int b = 0; b < nb; ++b) {
            arrays[b] = spd_block(S, b)->cols;
            lens[b] = spd_block(S, b)->n_cols;
        }
        U = ketrin_must(new_int_list(8));
        sorted_union_int_arrays(arrays, lens, nb, U);
        pos = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(M->n, 1)));
        for (int u = 0; u < U->len; ++u) pos[U->data[u]] = u;
        int zero = 0;
        Matrix* R = new_permuted_dense(1, M->n, 1, U->len, &zero, U->data, nullptr);
        int k = 0;
        for (int b = 0; b < nb; ++b) {
            const Permuted_Dense* B = spd_block(S, b);
            for (int t = 0; t < B->n_rows; ++t)
                for (int u = 0; u < B->n_cols; ++u) idx_map[k++] = pos[B->cols[u]];
        }
        ketrin_free(pos);
        free_int_list(U);
        ketrin_free(lens);
        ketrin_free(arrays);
        release.dismiss();
        return R;
    }
    CSR_Matrix* V = M->to_csr(M);
    int c = V->n, z = V->nnz;
    int e = axis == 0 ? V->m / d1 : d1;
    int capacity = (int)std::min<int64_t>(ketrin_count_mul(std::max(c, 0), std::max(e, 0)), z);
    CSR_Matrix* R = nullptr;
    int* work = nullptr;
    auto release = ketrin_on_failure([&] {
        free_CSR_matrix(R);
        ketrin_free(work);
    });
    R = new_CSR_matrix(e, c, capacity);
    work = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(z, c)));
    if (axis == 0)
        sum_block_of_rows_csr_alloc(V, R, d1, work, idx_map);
    else
        sum_evenly_spaced_rows_csr_alloc(V, R, e, work, idx_map);
    ketrin_free(work);
    work = nullptr;
    compose_csr_idx_map_for_spd(S, V, idx_map);
    release.dismiss();
    return new_sparse_matrix(R);
}

void spd_free(Matrix* M) {
    Stacked_PD* S = spd(M);
    for (int b = 0; b < S->n_blocks; ++b) free_matrix(S->blocks[b]);
    ketrin_free(S->blocks);
    ketrin_free(S->src_ptr);
    ketrin_free(S->src_idx);
    if (S->uncoalesced) free_matrix(&S->uncoalesced->base);
    if (S->kron_template) free_matrix(&S->kron_template->base);
    free_CSR_matrix(S->csr_view);
    ketrin_free(M->x);
    ketrin_free(S);
}

Matrix* ata_block(Permuted_Dense* B, void*) { return ATA_pd_alloc(B); }
Matrix* transpose_block(Permuted_Dense* B, void*) { return transpose_pd_alloc(B); }

}  // namespace

extern "C" {

// New stack over the given blocks (taken over, also when this fails); the map
// arrays are copied (identity map when null). The blocks' values move into
// the stack's buffer, whose size is checked past int before anything is
// allocated.
Matrix* new_stacked_pd_unchecked(int m, int n, int n_blocks, Matrix* const* blocks,
                                 const int* src_ptr, const int* src_idx) {
    int nb = std::max(n_blocks, 0);
    Stacked_PD* S = nullptr;
    auto release = ketrin_on_failure([&] {
        for (int b = 0; b < nb; ++b) free_matrix(blocks[b]);
        if (S) spd_free(&S->base);  // holds no block yet
    });
    int64_t total = 0;
    for (int b = 0; b < nb; ++b) total = ketrin_count_add(total, blocks[b]->nnz);
    int nnz = ketrin_int_count(total, "new_stacked_pd", "the stack");
    S = ketrin_must(ketrin_zero_array<Stacked_PD>(1));
    Matrix* M = &S->base;
    M->m = m;
    M->n = n;
    M->is_pd = false;
    M->is_spd = true;
    M->copy_sparsity = spd_copy_sparsity;
    M->DA_fill_values = spd_DA_fill_values;
    M->ATA_alloc = spd_ATA_alloc;
    M->ATDA_fill_values = spd_ATDA_fill_values;
    M->transpose_alloc = spd_transpose_alloc;
    M->transpose_fill_values = spd_transpose_fill_values;
    M->to_csr = spd_to_csr;
    M->refresh_csc_values = spd_refresh_csc_values;
    M->index_alloc = spd_index_alloc;
    M->index_fill_values = spd_index_fill_values;
    M->promote_alloc = spd_promote_alloc;
    M->promote_fill_values = spd_promote_fill_values;
    M->broadcast_alloc = spd_broadcast_alloc;
    M->broadcast_fill_values = spd_broadcast_fill_values;
    M->diag_vec_alloc = spd_diag_vec_alloc;
    M->diag_vec_fill_values = spd_diag_vec_fill_values;
    M->sum_rows_alloc = spd_sum_rows_alloc;
    M->free = spd_free;
    S->blocks = ketrin_must(ketrin_alloc_array<Matrix*>((size_t)std::max(nb, 1)));
    S->src_ptr = ketrin_must(ketrin_alloc_array<int>((size_t)nb + 1));
    S->src_ptr[0] = 0;
    if (src_ptr) {
        std::memcpy(S->src_ptr, src_ptr, ((size_t)nb + 1) * sizeof(int));
        int count = S->src_ptr[nb];
        S->src_idx = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(count, 1)));
        if (count > 0) std::memcpy(S->src_idx, src_idx, (size_t)count * sizeof(int));
    } else {
        S->src_idx = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nb, 1)));
        for (int b = 0; b < nb; ++b) {
            S->src_ptr[b + 1] = b + 1;
            S->src_idx[b] = b;
        }
    }
    M->x = ketrin_must(ketrin_zero_array<double>((size_t)nnz));
    // Nothing fails from here on: the stack owns its blocks.
    release.dismiss();
    M->nnz = nnz;
    S->n_blocks = nb;
    size_t offset = 0;
    for (int b = 0; b < nb; ++b) {
        S->blocks[b] = blocks[b];
        Permuted_Dense* B = spd_block(S, b);
        if (B->base.nnz == 0) continue;
        double* slice = M->x + offset;
        std::memcpy(slice, B->values, (size_t)B->base.nnz * sizeof(double));
        if (B->owns_values) ketrin_free(B->values);
        B->owns_values = false;
        B->values = B->base.x = slice;
        if (B->csr_view) B->csr_view->x = slice;  // a view made earlier follows the values
        offset += (size_t)B->base.nnz;
    }
    return M;
}

Matrix* new_stacked_pd(int m, int n, int n_blocks, Matrix* const* blocks, const int* src_ptr,
                       const int* src_idx) {
    return new_stacked_pd_unchecked(m, n, n_blocks, blocks, src_ptr, src_idx);
}

// m x n stack of fn(A.blocks[j]) for every j, keeping the results with
// entries; block b records its source j in src_idx[b].
Matrix* spd_map_filter_blocks(Stacked_PD* A, int m, int n, spd_block_fn fn, void* data) {
    int nb = A->n_blocks;
    if (nb == 0) return new_stacked_pd_unchecked(m, n, 0, nullptr, nullptr, nullptr);
    return stack_nonempty(m, n, nb, [&](int j) { return fn(spd_block(A, j), data); });
}

// fn applied to every block of A (none dropped), stacked, then coalesced; the
// per-source stack becomes the result's uncoalesced stack.
Matrix* spd_map_coalesce_blocks(Stacked_PD* A, int m, int n, spd_block_fn fn, void* data) {
    int nb = A->n_blocks, made = 0;
    Matrix** blocks = ketrin_must(ketrin_alloc_array<Matrix*>((size_t)std::max(nb, 1)));
    Matrix* U = nullptr;
    auto release = ketrin_on_failure([&] {
        for (int j = 0; j < made; ++j) free_matrix(blocks[j]);
        ketrin_free(blocks);
        free_matrix(U);
    });
    for (; made < nb; ++made) blocks[made] = fn(spd_block(A, made), data);
    made = 0;  // the stack takes the blocks over, also when it fails
    U = new_stacked_pd_unchecked(m, n, nb, blocks, nullptr, nullptr);
    ketrin_free(blocks);
    blocks = nullptr;
    Matrix* C = coalesce_spd_alloc(as_spd(U));
    as_spd(C)->uncoalesced = as_spd(U);
    release.dismiss();
    return C;
}

// Coalesced stack for S's pattern: rows covered by the same list of blocks
// form one group (groups in order of their first row), and each group becomes
// one dense block over the union of its blocks' columns.
Matrix* coalesce_spd_alloc(Stacked_PD* S) {
    int m = std::max(S->base.m, 0), n = S->base.n, nb = S->n_blocks;

    // Every (row, block) pair is listed once; blocks may share rows, so the
    // count is taken in 64 bits.
    int64_t pairs = 0;
    for (int b = 0; b < nb; ++b) pairs = ketrin_count_add(pairs, spd_block(S, b)->n_rows);
    int total = ketrin_int_count(pairs, "coalesce_spd_alloc", "the row-to-blocks table");

    int *row_ptr = nullptr, *row_blocks = nullptr, *next = nullptr, *group_ptr = nullptr,
        *group_rows = nullptr, *fill = nullptr, *lens = nullptr;
    int** arrays = nullptr;
    Matrix** blocks = nullptr;
    int_list *members = nullptr, *offsets = nullptr, *uni = nullptr;
    int made = 0;
    // Never dismissed: the temporaries go on every path, the blocks made so
    // far only until the stack takes them over.
    auto release = ketrin_on_failure([&] {
        for (int g = 0; g < made; ++g) free_matrix(blocks[g]);
        ketrin_free(blocks);
        free_int_list(uni);
        ketrin_free(lens);
        ketrin_free(arrays);
        ketrin_free(fill);
        ketrin_free(group_rows);
        ketrin_free(group_ptr);
        free_int_list(offsets);
        free_int_list(members);
        ketrin_free(next);
        ketrin_free(row_blocks);
        ketrin_free(row_ptr);
    });

    // Row-to-blocks table, each row's blocks ascending.
    row_ptr = ketrin_must(ketrin_zero_array<int>((size_t)m + 1));
    for (int b = 0; b < nb; ++b) {
        const Permuted_Dense* B = spd_block(S, b);
        for (int t = 0; t < B->n_rows; ++t) ++row_ptr[B->rows[t] + 1];
    }
    cumsum(row_ptr, m);
    row_blocks = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(total, 1)));
    next = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(m, 1)));
    std::copy(row_ptr, row_ptr + m, next);
    for (int b = 0; b < nb; ++b) {
        const Permuted_Dense* B = spd_block(S, b);
        for (int t = 0; t < B->n_rows; ++t) row_blocks[next[B->rows[t]]++] = b;
    }

    // Group the rows by their block list, comparing with the groups made so
    // far in creation order.
    members = ketrin_must(new_int_list(16));
    offsets = ketrin_must(new_int_list(8));
    int_list_push(offsets, 0);
    int* group = next;  // reused: one int per row
    int n_groups = 0;
    for (int r = 0; r < m; ++r) {
        const int* list = row_blocks + row_ptr[r];
        int len = row_ptr[r + 1] - row_ptr[r];
        if (len == 0) {
            group[r] = -1;
            continue;
        }
        int found = -1;
        for (int g = 0; g < n_groups && found < 0; ++g) {
            int start = offsets->data[g], glen = offsets->data[g + 1] - start;
            if (glen == len && std::equal(list, list + len, members->data + start)) found = g;
        }
        if (found < 0) {
            append_members(members, list, len);
            int_list_push(offsets, members->len);
            found = n_groups++;
        }
        group[r] = found;
    }

    // Group-to-rows table, rows ascending.
    group_ptr = ketrin_must(ketrin_zero_array<int>((size_t)n_groups + 1));
    for (int r = 0; r < m; ++r)
        if (group[r] >= 0) ++group_ptr[group[r] + 1];
    cumsum(group_ptr, n_groups);
    group_rows = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(group_ptr[n_groups], 1)));
    fill = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(n_groups, 1)));
    std::copy(group_ptr, group_ptr + n_groups, fill);
    for (int r = 0; r < m; ++r)
        if (group[r] >= 0) group_rows[fill[group[r]]++] = r;

    // One block per group over the union of its blocks' columns.
    blocks = ketrin_must(ketrin_alloc_array<Matrix*>((size_t)std::max(n_groups, 1)));
    arrays = ketrin_must(ketrin_alloc_array<int*>((size_t)std::max(nb, 1)));
    lens = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nb, 1)));
    uni = ketrin_must(new_int_list(8));
    for (; made < n_groups; ++made) {
        int g = made;
        int start = offsets->data[g], glen = offsets->data[g + 1] - start;
        for (int a = 0; a < glen; ++a) {
            const Permuted_Dense* B = spd_block(S, members->data[start + a]);
            arrays[a] = B->cols;
            lens[a] = B->n_cols;
        }
        sorted_union_int_arrays(arrays, lens, glen, uni);
        blocks[g] = new_permuted_dense(S->base.m, n, group_ptr[g + 1] - group_ptr[g], uni->len,
                                       group_rows + group_ptr[g], uni->data, nullptr);
    }
    made = 0;  // the stack takes the blocks over, also when it fails
    // The temporaries are released by `release` on this path too.
    return new_stacked_pd(S->base.m, n, n_groups, blocks, offsets->data, members->data);
}

Matrix* coalesce_spd_alloc_unchecked(Stacked_PD* S) { return coalesce_spd_alloc(S); }

// C's values = S's values at their places (later sources overwrite earlier ones).
void coalesce_spd_fill_values(Stacked_PD* S, Stacked_PD* C) { gather_into_coalesced<false>(S, C); }

// C's values += S's values at their places; the caller clears C first.
void coalesce_spd_fill_values_accumulate(Stacked_PD* S, Stacked_PD* C) {
    gather_into_coalesced<true>(S, C);
}

// Rewrites idx_map from the CSR view's value order to the stack's own order:
// afterwards idx_map[k] = old idx_map[view position of the stack's k-th value].
void compose_csr_idx_map_for_spd(Stacked_PD* A, const CSR_Matrix* V, int* idx_map) {
    int nnz = A->base.nnz;
    int* reordered = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nnz, 1)));
    int k = 0;
    for (int b = 0; b < A->n_blocks; ++b) {
        const Permuted_Dense* B = spd_block(A, b);
        for (int t = 0; t < B->n_rows; ++t)
            for (int u = 0; u < B->n_cols; ++u) reordered[k++] = idx_map[V->p[B->rows[t]] + u];
    }
    if (nnz > 0) std::memcpy(idx_map, reordered, (size_t)nnz * sizeof(int));
    ketrin_free(reordered);
}

// Same blocks' patterns, identity map, no uncoalesced stack.
Matrix* copy_sparsity_spd_alloc(Stacked_PD* A) {
    int nb = A->n_blocks, made = 0;
    Matrix** blocks = ketrin_must(ketrin_alloc_array<Matrix*>((size_t)std::max(nb, 1)));
    auto release = ketrin_on_failure([&] {
        for (int b = 0; b < made; ++b) free_matrix(blocks[b]);
        ketrin_free(blocks);
    });
    for (; made < nb; ++made) blocks[made] = copy_sparsity_pd_alloc(spd_block(A, made));
    made = 0;  // the stack takes the blocks over, also when it fails
    Matrix* C = new_stacked_pd(A->base.m, A->base.n, nb, blocks, nullptr, nullptr);
    ketrin_free(blocks);
    release.dismiss();
    return C;
}

// C = diag(d) A, block by block.
void DA_spd_fill_values(const double* d, Stacked_PD* A, Stacked_PD* C) {
    for (int b = 0; b < A->n_blocks; ++b) DA_pd_fill_values(d, spd_block(A, b), spd_block(C, b));
}

// Pattern of A^T A: the blocks' own A_b^T A_b, coalesced.
Matrix* ATA_spd_alloc(Stacked_PD* A) {
    return spd_map_coalesce_blocks(A, A->base.n, A->base.n, ata_block, nullptr);
}

// C = A^T diag(d) A = sum over blocks of A_b^T diag(d) A_b (the blocks'
// rows are disjoint), gathered from the per-block terms.
void ATDA_spd_fill_values(Stacked_PD* A, const double* d, Stacked_PD* C) {
    if (C->base.nnz == 0) return;
    for (int b = 0; b < A->n_blocks; ++b)
        ATDA_pd_fill_values(spd_block(A, b), d, spd_block(C->uncoalesced, b));
    std::fill(C->base.x, C->base.x + C->base.nnz, 0.0);
    coalesce_spd_fill_values_accumulate(C->uncoalesced, C);
}

// Pattern of A^T: the blocks' transposes, coalesced.
Matrix* transpose_spd_alloc(Stacked_PD* A) {
    return spd_map_coalesce_blocks(A, A->base.n, A->base.m, transpose_block, nullptr);
}

// C = A^T: each block transposed into its per-source block, then gathered.
void transpose_spd_fill_values(Stacked_PD* A, Stacked_PD* C) {
    for (int b = 0; b < A->n_blocks; ++b)
        transpose_pd_fill_values(spd_block(A, b), spd_block(C->uncoalesced, b));
    coalesce_spd_fill_values(C->uncoalesced, C);
}

}  // extern "C"
