// Compressed-sparse-row matrix: the engine's basic sparse matrix.
//
// Row r holds positions p[r] .. p[r+1]-1 of i and x; producers write each row
// in ascending, repeat-free column order. nnz is also the capacity of i and x.
#pragma once

#include <cstdint>

extern "C" {

// An engine-wide, reference-counted pair of arrays: iota (0, 1, ..., len-1)
// and ones (len times 1.0). A matrix with one entry of value 1 per row (the
// Jacobian of a variable, of a slice or a transpose of one) points into them
// instead of owning index and value arrays (unit rows).
typedef struct csr_unit_store csr_unit_store;

typedef struct CSR_Matrix {
    int* p;
    int* i;
    double* x;
    int m;
    int n;
    int nnz;
    // p and i belong to another matrix, which outlives this one (a block
    // with the pattern of a child's): only x and the record are released.
    bool pattern_borrowed;
    // Non-null: the matrix holds one reference to this store, and p (unless
    // borrowed) is its iota: one entry per row.
    csr_unit_store* unit_store;
    // i is the store's iota from some offset (columns first, first + 1, ...):
    // not released.
    bool columns_shared;
    // x is the store's ones: constant, never written, not released.
    bool values_shared;
} CSR_Matrix;

CSR_Matrix* new_CSR_matrix(int m, int n, int nnz);
CSR_Matrix* new_csr(const CSR_Matrix* A);
CSR_Matrix* new_csr_copy_sparsity(const CSR_Matrix* A);
// A matrix with A's pattern (borrowed, not copied) and values of its own.
CSR_Matrix* new_csr_sharing_pattern(const CSR_Matrix* A);
// Unit rows: row k holds 1 at column first_col + k; p, i and x all point
// into the unit store (grown here when too short, a sparsity-phase step).
CSR_Matrix* new_csr_unit_rows(int m, int n, int first_col);
// One entry of value 1 per row at columns the caller writes into i (owned);
// p and x point into the unit store.
CSR_Matrix* new_csr_unit_values(int m, int n);
// Whether A's values are the shared ones (value passes leave them alone).
inline bool csr_values_shared(const CSR_Matrix* A) { return A->values_shared; }
// For the tests: live references to unit stores, and whether every live
// store still holds its iota and its ones.
int64_t ketrin_unit_store_refs(void);
// Unit matrices made (with columns in the store or of their own), for the
// tests that must reach them.
extern uint64_t ketrin_unit_blocks;
bool ketrin_unit_stores_intact(void);
void copy_CSR_matrix(const CSR_Matrix* src, CSR_Matrix* dst);
void free_CSR_matrix(CSR_Matrix* A);

void Ax_csr(const CSR_Matrix* A, const double* x, double* y, int col_offset);
void Ax_csr_wo_offset(const CSR_Matrix* A, const double* x, double* y);
void Ax_csr_fill_values(const CSR_Matrix* A, const double* x, CSR_Matrix* S);
double csr_get_value(const CSR_Matrix* A, int row, int col);
void csr_insert_value(CSR_Matrix* S, int col, double value);
void insert_idx(int value, int* arr, int count);
int count_nonzero_cols(const CSR_Matrix* A, bool* marks);
void diag_csr_mult(const double* d, const CSR_Matrix* A, CSR_Matrix* B);
CSR_Matrix* transpose(const CSR_Matrix* A, int* work);
void symmetrize_csr(const int* up, const int* ui, int size, CSR_Matrix* S);

}  // extern "C"
