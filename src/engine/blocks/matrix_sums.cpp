// Sums of two blocks of any variant, through their CSR forms.
#include "engine/blocks/matrix.h"
#include "engine/sparse/row_sums.h"

extern "C" {

// R's pattern = union of A's and B's; R's header follows its CSR's nnz.
void sum_matrices_alloc(Matrix* A, Matrix* B, Matrix* R) {
    CSR_Matrix* C = R->to_csr(R);
    sum_csr_alloc(A->to_csr(A), B->to_csr(B), C);
    R->nnz = C->nnz;
}

// R = A + B, values only.
void sum_matrices_fill_values(Matrix* A, Matrix* B, Matrix* R) {
    sum_csr_fill_values(A->to_csr(A), B->to_csr(B), R->to_csr(R));
}

// Row r of R = alpha[r] * row r of A + beta[r] * row r of B, values only.
void sum_scaled_matrices_fill_values(Matrix* A, Matrix* B, Matrix* R, const double* alpha,
                                     const double* beta) {
    sum_scaled_csr_matrices_fill_values(A->to_csr(A), B->to_csr(B), R->to_csr(R), alpha, beta);
}

}  // extern "C"
