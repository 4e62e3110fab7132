// Sums of two blocks of any variant, through their CSR forms.
#include <algorithm>

#include "engine/blocks/matrix.h"
#include "engine/sparse/row_sums.h"

extern "C" {

// New block (a Sparse_Matrix, values unset) with the pattern of A + B. Its
// capacity is the smaller of A.nnz + B.nnz and m*n, computed in 64 bits; when
// both pass INT_MAX the union is counted, and refused past INT_MAX, before
// anything is allocated.
Matrix* sum_matrices_pattern_alloc(Matrix* A, Matrix* B) {
    CSR_Matrix* a = A->to_csr(A);
    CSR_Matrix* b = B->to_csr(B);
    int64_t capacity = std::min(ketrin_count_add(a->nnz, b->nnz), ketrin_count_mul(A->m, A->n));
    if (capacity > ketrin_count_limit) capacity = sum_csr_count(a, b);
    Matrix* R = new_sparse_matrix_alloc(
        A->m, A->n, ketrin_int_count(capacity, "sum_matrices_pattern_alloc", "the sum"));
    sum_matrices_alloc(A, B, R);
    return R;
}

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
