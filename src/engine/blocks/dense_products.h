// Products of a Permuted_Dense with a CSR matrix through one dense scratch
// block and one dgemm, and the dispatchers that atoms call with two blocks of
// any variant: each picks the one kernel written for that pair of variants
// from the is_pd / is_spd flags (pd first, then spd, otherwise sparse).
#pragma once

#include "engine/blocks/stacked_pd.h"

extern "C" {

// B^T * A and B^T * diag(d) * A with a pd on one side and a CSR on the other;
// d is indexed by the shared row and may be null (all weights 1).
Matrix* BTA_pd_csr_alloc(Permuted_Dense* B, const CSR_Matrix* A);
void BTA_pd_csr_fill_values(Permuted_Dense* B, const CSR_Matrix* A, Permuted_Dense* R);
void BTDA_pd_csr_fill_values(Permuted_Dense* B, const double* d, const CSR_Matrix* A,
                             Permuted_Dense* R);
Matrix* BTA_csr_pd_alloc(const CSR_Matrix* B, Permuted_Dense* A);
void BTA_csr_pd_fill_values(const CSR_Matrix* B, Permuted_Dense* A, Permuted_Dense* R);
void BTDA_csr_pd_fill_values(const CSR_Matrix* B, const double* d, Permuted_Dense* A,
                             Permuted_Dense* R);

// Dispatchers over blocks of any variant. The alloc forms build the CSC copy
// of a Sparse_Matrix operand when absent; the fill forms read it as it
// stands, so the caller refreshes it (refresh_csc_values) first.
Matrix* BTA_matrices_alloc(Matrix* A, Matrix* B);
void BTDA_matrices_fill_values(Matrix* A, const double* d, Matrix* B, Matrix* R);
Matrix* BA_pd_matrices_alloc(Matrix* B, Matrix* A);
void BA_pd_matrices_fill_values(Matrix* B, Matrix* A, Matrix* R);
Matrix* BA_dense_kron_matrices_alloc(Matrix* K, int p, Matrix* A);
void BA_dense_kron_matrices_fill_values(Matrix* K, int p, Matrix* A, Matrix* R);

}  // extern "C"
