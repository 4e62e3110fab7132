// Structured linear maps applied to a sparse Jacobian without forming them:
// block diagonals I_p (x) A, Kronecker products with identities for the
// matrix product X*Y, and the full-convolution (Toeplitz) matrix. J is always
// a CSC Jacobian with ascending rows. Dense X and Y are column-major; the
// dense block A of I_kron_A_* is m x n row by row.
#pragma once

#include "engine/sparse/csc.h"

extern "C" {

CSR_Matrix* block_diag_repeat_csr(const CSR_Matrix* A, int k);
CSR_Matrix* kron_identity_csr(const CSR_Matrix* A, int k);
void block_left_multiply_vec(const CSR_Matrix* A, const double* x, double* y, int p);
CSC_Matrix* block_left_multiply_fill_sparsity(const CSR_Matrix* A, const CSC_Matrix* J, int p);
void block_left_multiply_fill_values(const CSR_Matrix* A, const CSC_Matrix* J, CSC_Matrix* R);

CSC_Matrix* I_kron_A_alloc(int m, int n, const double* A, const CSC_Matrix* J, int p);
void I_kron_A_fill_values(int m, int n, const double* A, const CSC_Matrix* J, CSC_Matrix* R,
                          double* work);

CSR_Matrix* YT_kron_I_alloc(int m, int n, int k, const CSC_Matrix* J);
void YT_kron_I_fill_values(int m, int n, int k, const double* Y, const CSC_Matrix* J,
                           CSR_Matrix* R);
CSR_Matrix* I_kron_X_alloc(int m, int n, int k, const CSC_Matrix* J);
void I_kron_X_fill_values(int m, int n, int k, const double* X, const CSC_Matrix* J,
                          CSR_Matrix* R);
void Y_kron_I_vec(int m, int n, int k, const double* Y, const double* w, double* out);
void I_kron_XT_vec(int m, int n, int k, const double* X, const double* w, double* out);

CSR_Matrix* conv_matrix_alloc(int L, int N);
void conv_matrix_fill_sparsity(CSR_Matrix* T, int L, int N);
void conv_matrix_fill_values(CSR_Matrix* T, const double* kernel);

}  // extern "C"
