// Stacked_PD: a derivative block made of Permuted_Dense blocks of the same
// overall shape, each dense on its own rows and columns. Blocks that overlap
// are merged back into blocks with disjoint rows by coalescing: rows covered
// by the same set of blocks become one dense block over the union of those
// blocks' columns, and values are gathered from the per-source blocks.
#pragma once

#include <algorithm>

#include "engine/blocks/permuted_dense.h"
#include "engine/runtime/memory.h"

extern "C" {

typedef struct Stacked_PD Stacked_PD;

struct Stacked_PD {
    Matrix base;  // is_spd true; x holds every block's values, block after block
    int n_blocks;
    Matrix** blocks;  // n_blocks Permuted_Dense blocks of this stack's m x n; owned
    int* src_ptr;     // n_blocks + 1 ints: block b draws on src_idx[src_ptr[b] .. src_ptr[b+1])
    int* src_idx;     // source block indices
    Stacked_PD* uncoalesced;        // per-source blocks gathered into this stack, or null
    CSR_Matrix* csr_view;           // made by to_csr on first call; own values
    Permuted_Dense* kron_template;  // sliding block of the Kronecker products, or null
};

// Builds one block of a mapped stack from one block of the operand stack.
typedef Matrix* (*spd_block_fn)(Permuted_Dense* block, void* data);

Matrix* new_stacked_pd_unchecked(int m, int n, int n_blocks, Matrix* const* blocks,
                                 const int* src_ptr, const int* src_idx);
Matrix* new_stacked_pd(int m, int n, int n_blocks, Matrix* const* blocks, const int* src_ptr,
                       const int* src_idx);
Matrix* spd_map_filter_blocks(Stacked_PD* A, int m, int n, spd_block_fn fn, void* data);
Matrix* spd_map_coalesce_blocks(Stacked_PD* A, int m, int n, spd_block_fn fn, void* data);
Matrix* coalesce_spd_alloc(Stacked_PD* S);
Matrix* coalesce_spd_alloc_unchecked(Stacked_PD* S);
void coalesce_spd_fill_values(Stacked_PD* S, Stacked_PD* C);
void coalesce_spd_fill_values_accumulate(Stacked_PD* S, Stacked_PD* C);
void compose_csr_idx_map_for_spd(Stacked_PD* A, const CSR_Matrix* V, int* idx_map);
Matrix* copy_sparsity_spd_alloc(Stacked_PD* A);
void DA_spd_fill_values(const double* d, Stacked_PD* A, Stacked_PD* C);
Matrix* ATA_spd_alloc(Stacked_PD* A);
void ATDA_spd_fill_values(Stacked_PD* A, const double* d, Stacked_PD* C);
Matrix* transpose_spd_alloc(Stacked_PD* A);
void transpose_spd_fill_values(Stacked_PD* A, Stacked_PD* C);

}  // extern "C"

// The stack behind a Matrix whose is_spd flag is set.
inline Stacked_PD* as_spd(Matrix* M) { return reinterpret_cast<Stacked_PD*>(M); }
// Block b of a stack.
inline Permuted_Dense* spd_block(const Stacked_PD* S, int b) { return as_pd(S->blocks[b]); }

// m x n stack of make(j) for j < count, keeping the results that hold
// entries; block b records its source j. Empty results are released, and so
// is everything made when a later step fails.
template <typename Make>
Matrix* stack_nonempty(int m, int n, int count, Make make) {
    Matrix** kept = nullptr;
    int *src = nullptr, *ptr = nullptr;
    int placed = 0;
    auto release = ketrin_on_failure([&] {
        for (int b = 0; b < placed; ++b) free_matrix(kept[b]);
        ketrin_free(kept);
        ketrin_free(src);
        ketrin_free(ptr);
    });
    kept = ketrin_must(ketrin_alloc_array<Matrix*>((size_t)std::max(count, 1)));
    src = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(count, 1)));
    ptr = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(count, 0) + 1));
    for (int j = 0; j < count; ++j) {
        Matrix* P = make(j);
        if (P->nnz != 0) {
            kept[placed] = P;
            src[placed++] = j;
        } else {
            free_matrix(P);
        }
    }
    for (int b = 0; b <= placed; ++b) ptr[b] = b;
    int n_kept = placed;
    placed = 0;  // the stack takes the blocks over, also when it fails
    Matrix* C = new_stacked_pd_unchecked(m, n, n_kept, kept, ptr, src);
    ketrin_free(ptr);
    ketrin_free(src);
    ketrin_free(kept);
    release.dismiss();
    return C;
}
