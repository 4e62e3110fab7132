// Compressed-sparse-column and coordinate matrices, and the conversions
// between them and CSR.
#pragma once

#include "engine/sparse/csr.h"

extern "C" {

// Column c holds positions p[c] .. p[c+1]-1 of i (row indices) and x.
typedef struct CSC_Matrix {
    int* p;
    int* i;
    double* x;
    int m;
    int n;
    int nnz;
} CSC_Matrix;

// Entries in row-major order. value_map (lower-triangular form only) gives
// for each entry its position in the source CSR's values.
typedef struct COO_Matrix {
    int* rows;
    int* cols;
    double* x;
    int* value_map;
    int m;
    int n;
    int nnz;
} COO_Matrix;

CSC_Matrix* new_CSC_matrix(int m, int n, int nnz);
void free_CSC_matrix(CSC_Matrix* A);
int count_nonzero_cols_csc(const CSC_Matrix* A);

CSC_Matrix* csr_to_csc_alloc(const CSR_Matrix* A, int* work);
void csr_to_csc_fill_values(const CSR_Matrix* A, CSC_Matrix* B, int* work);
CSR_Matrix* csc_to_csr_alloc(const CSC_Matrix* B, int* work);
void csc_to_csr_fill_values(const CSC_Matrix* B, CSR_Matrix* A, int* work);

COO_Matrix* new_COO_matrix(const CSR_Matrix* A);
COO_Matrix* new_COO_matrix_lower_triangular(const CSR_Matrix* A);
void refresh_lower_triangular_coo(COO_Matrix* L, const double* values);
void free_COO_matrix(COO_Matrix* A);

}  // extern "C"
