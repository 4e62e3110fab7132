// A derivative block: the Jacobian of a node with respect to all variables,
// or the weighted sum of the Hessians of its entries. Every variant begins
// with this header; the variant is known only from the two flags (is_pd
// first, then is_spd, otherwise a Sparse_Matrix). Atoms never look inside a
// block: they build their own blocks through the operations stored in it,
// each split into a sparsity operation run once and a value operation run at
// every evaluation. "C" below is a block made earlier by the matching
// sparsity operation of the same A; value operations assume C kept that
// pattern.
#pragma once

#include "engine/runtime/memory.h"
#include "engine/sparse/csc.h"

extern "C" {

typedef struct Matrix Matrix;

struct Matrix {
    int m;
    int n;
    int nnz;
    double* x;  // nnz values in the variant's order
    bool is_pd;
    bool is_spd;

    // y = (I_p (x) A) x, for p consecutive vectors of length A.n
    void (*block_left_mult_vec)(Matrix* A, const double* x, double* y, int p);
    // pattern of (I_p (x) A) J
    CSC_Matrix* (*block_left_mult_sparsity)(Matrix* A, const CSC_Matrix* J, int p);
    // C = (I_p (x) A) J
    void (*block_left_mult_values)(Matrix* A, const CSC_Matrix* J, CSC_Matrix* C);
    // same variant, shape and pattern; values allocated, not copied
    Matrix* (*copy_sparsity)(Matrix* A);
    // C = diag(d) A
    void (*DA_fill_values)(const double* d, Matrix* A, Matrix* C);
    // pattern of A^T A (for A^T diag(d) A)
    Matrix* (*ATA_alloc)(Matrix* A);
    // C = A^T diag(d) A
    void (*ATDA_fill_values)(Matrix* A, const double* d, Matrix* C);
    // pattern of A^T
    Matrix* (*transpose_alloc)(Matrix* A);
    // C = A^T
    void (*transpose_fill_values)(Matrix* A, Matrix* C);
    // CSR form of A with its current values; owned by A
    CSR_Matrix* (*to_csr)(Matrix* A);
    // brings A's cached CSC copy up to date (only a Sparse_Matrix has one)
    void (*refresh_csc_values)(Matrix* A);
    // row r of the result is row idx[r] of A (repeats allowed)
    Matrix* (*index_alloc)(Matrix* A, const int* idx, int k);
    void (*index_fill_values)(Matrix* A, const int* idx, int k, Matrix* C);
    // k copies of A's only row
    Matrix* (*promote_alloc)(Matrix* A, int k);
    void (*promote_fill_values)(Matrix* A, Matrix* C);
    // Jacobian of a broadcast to d1 x d2 (mode 0: from a 1 x d2 row, mode 1:
    // from a d1 x 1 column, mode 2: from a scalar)
    Matrix* (*broadcast_alloc)(Matrix* A, int mode, int d1, int d2);
    void (*broadcast_fill_values)(Matrix* A, int mode, int d1, int d2, Matrix* C);
    // Jacobian of the s x s matrix with the vector on its diagonal (s = A.m)
    Matrix* (*diag_vec_alloc)(Matrix* A);
    void (*diag_vec_fill_values)(Matrix* A, Matrix* C);
    // Jacobian of a sum over an expression of d1 rows (axis -1: all entries,
    // 0: each column, otherwise each row); idx_map[k] receives the result
    // position that A.x[k] is added into (no value operation: accumulate)
    Matrix* (*sum_rows_alloc)(Matrix* A, int axis, int d1, int* idx_map);
    // releases A and everything it owns
    void (*free)(Matrix* A);
};

// A block wrapping an owned CSR matrix, with a CSC copy built on first need.
typedef struct Sparse_Matrix {
    Matrix base;
    CSR_Matrix* csr;
    CSC_Matrix* csc;
    int* csc_work;
    int* at_work;
} Sparse_Matrix;

Matrix* new_sparse_matrix(CSR_Matrix* A);
Matrix* new_sparse_matrix_alloc(int m, int n, int nnz);
Matrix* sparse_matrix_trans(Sparse_Matrix* A, int* work);
void sparse_matrix_ensure_csc_cache(Sparse_Matrix* A);
Matrix* sparse_index_alloc(Sparse_Matrix* A, const int* idx, int k);
// A block with A's pattern for values of its own, for a node whose Jacobian
// has its child's pattern (the node holds the child, so A outlives it): a
// Sparse_Matrix shares A's index arrays, other variants copy them.
Matrix* share_sparsity(Matrix* A);

// Sums of two blocks of any variant through their CSR forms. R of
// sum_matrices_alloc needs room for the union; sum_matrices_pattern_alloc
// makes such an R with every size checked past int.
Matrix* sum_matrices_pattern_alloc(Matrix* A, Matrix* B);
void sum_matrices_alloc(Matrix* A, Matrix* B, Matrix* R);
void sum_matrices_fill_values(Matrix* A, Matrix* B, Matrix* R);
void sum_scaled_matrices_fill_values(Matrix* A, Matrix* B, Matrix* R, const double* alpha,
                                     const double* beta);

}  // extern "C"

// Releases a block through its own operation; null is ignored.
inline void free_matrix(Matrix* A) {
    if (A) A->free(A);
}

// Sizes of the row operations, the same for every variant, each checked in
// 64 bits: the count as an int, or the engine failure naming the operation
// before anything is allocated.

// Rows of a broadcast to d1 x d2.
inline int broadcast_rows(int d1, int d2) {
    return ketrin_int_count(ketrin_count_mul(d1, d2), "broadcast_alloc",
                            "the broadcast Jacobian", "rows");
}
// Entries of a broadcast of a block of nnz entries: every child row is
// repeated d1 (mode 0), d2 (mode 1) or d1*d2 times (mode 2).
inline int broadcast_nnz(int mode, int d1, int d2, int nnz) {
    int64_t copies = mode == 0 ? d1 : mode == 1 ? d2 : ketrin_count_mul(d1, d2);
    return ketrin_int_count(ketrin_count_mul(copies, nnz), "broadcast_alloc",
                            "the broadcast Jacobian");
}
// Entries of k copies of a row of nnz entries.
inline int promote_nnz(int k, int nnz) {
    return ketrin_int_count(ketrin_count_mul(k, nnz), "promote_alloc", "the promoted Jacobian");
}
// Rows of the Jacobian of the s x s diagonal matrix of a vector of s entries.
inline int diag_vec_rows(int s) {
    return ketrin_int_count(ketrin_count_mul(s, s), "diag_vec_alloc",
                            "the Jacobian of the diagonal matrix", "rows");
}
