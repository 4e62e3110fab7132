// Permuted_Dense: a derivative block that is dense on a chosen set of rows and
// a chosen set of columns and zero elsewhere. Keeping such blocks dense lets
// their value phases run on BLAS while the kept index sets place them inside
// a Jacobian or Hessian over all variables.
#pragma once

#include <cstdint>

#include "engine/blocks/matrix.h"

extern "C" {

typedef struct Permuted_Dense Permuted_Dense;

struct Permuted_Dense {
    Matrix base;                      // is_pd true, nnz = n_rows * n_cols
    int n_rows;                       // number of kept rows
    int n_cols;                       // number of kept columns
    int* rows;                        // kept rows, ascending, distinct, in [0, m)
    int* cols;                        // kept columns, ascending, distinct, in [0, n)
    int* col_pos;                     // n ints: position of column c in cols, or -1
    int* row_pos;                     // m ints: position of row r in rows, or -1
    double* values;                   // n_rows x n_cols, row by row; same pointer as base.x
    bool owns_values;                 // false when the values live in a stack or are borrowed
    CSR_Matrix* csr_view;             // made by to_csr on first call; shares values
    double* dwork;                    // scratch of the product kernels that use this block
    uint64_t dwork_len;               // capacity of dwork in doubles
    int* iwork;                       // int scratch of a product result
    int64_t iwork_len;                // number of ints in iwork
    Permuted_Dense* transpose_cache;  // made by permuted_dense_ensure_transpose_cache
};

Matrix* new_permuted_dense(int m, int n, int n_rows, int n_cols, const int* rows, const int* cols,
                           const double* values);
Matrix* new_permuted_dense_full(int m, int n, const double* values);
void permuted_dense_ensure_kernel_dwork(Permuted_Dense* A, uint64_t count);
Permuted_Dense* permuted_dense_ensure_transpose_cache(Permuted_Dense* A);

Matrix* copy_sparsity_pd_alloc(Permuted_Dense* A);
Matrix* transpose_pd_alloc(Permuted_Dense* A);
void transpose_pd_fill_values(Permuted_Dense* A, Permuted_Dense* C);
void DA_pd_fill_values(const double* d, Permuted_Dense* A, Permuted_Dense* C);
Matrix* ATA_pd_alloc(Permuted_Dense* A);
void ATDA_pd_fill_values(Permuted_Dense* A, const double* d, Permuted_Dense* C);
Matrix* index_pd_alloc(Permuted_Dense* A, const int* idx, int k);
void index_pd_fill_values(Permuted_Dense* A, const int* idx, int k, Permuted_Dense* C);
Matrix* promote_pd_alloc(Permuted_Dense* A, int k);
void promote_pd_fill_values(Permuted_Dense* A, Permuted_Dense* C);
Matrix* broadcast_pd_alloc(Permuted_Dense* A, int mode, int d1, int d2);
void broadcast_pd_fill_values(Permuted_Dense* A, int mode, int d1, int d2, Permuted_Dense* C);
Matrix* diag_vec_pd_alloc(Permuted_Dense* A);
void diag_vec_pd_fill_values(Permuted_Dense* A, Permuted_Dense* C);

}  // extern "C"

// The pd behind a Matrix whose is_pd flag is set.
inline Permuted_Dense* as_pd(Matrix* M) { return reinterpret_cast<Permuted_Dense*>(M); }
