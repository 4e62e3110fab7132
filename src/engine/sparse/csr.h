// Compressed-sparse-row matrix: the engine's basic sparse matrix.
//
// Row r holds positions p[r] .. p[r+1]-1 of i and x; producers write each row
// in ascending, repeat-free column order. nnz is also the capacity of i and x.
#pragma once

extern "C" {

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
} CSR_Matrix;

CSR_Matrix* new_CSR_matrix(int m, int n, int nnz);
CSR_Matrix* new_csr(const CSR_Matrix* A);
CSR_Matrix* new_csr_copy_sparsity(const CSR_Matrix* A);
// A matrix with A's pattern (borrowed, not copied) and values of its own.
CSR_Matrix* new_csr_sharing_pattern(const CSR_Matrix* A);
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
