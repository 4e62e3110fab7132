// Products of derivative blocks in which at least one factor is a
// Permuted_Dense (pd) or a Stacked_PD (spd) and the other a pd, an spd or a
// CSC matrix (the CSC copy of a Sparse_Matrix). Names read left factor first:
// BA = B*A, BTA = B^T*A, BTDA = B^T*diag(d)*A. Each *_alloc builds the result
// with values unset and sizes every scratch buffer its value phases need; the
// value phases allocate nothing and leave a result with nnz 0 untouched. A
// weight vector d is indexed by the shared row index of B and A; null means
// all weights 1.
#pragma once

#include "engine/blocks/stacked_pd.h"

extern "C" {

// B * A
Matrix* BA_pd_pd_alloc(Permuted_Dense* B, Permuted_Dense* A);
void BA_pd_pd_fill_values(Permuted_Dense* B, Permuted_Dense* A, Permuted_Dense* C);
Matrix* BA_pd_csc_alloc(Permuted_Dense* B, const CSC_Matrix* A);
void BA_pd_csc_fill_values(const double* M, int ld, const int* map, const CSC_Matrix* A,
                           Permuted_Dense* C);
Matrix* BA_pd_spd_alloc(Permuted_Dense* B, Stacked_PD* A);
void BA_pd_spd_fill_values(Permuted_Dense* B, Stacked_PD* A, Permuted_Dense* C);

// B^T * A and B^T * diag(d) * A with a pd or CSC on either side
Matrix* BTA_pd_pd_alloc(Permuted_Dense* B, Permuted_Dense* A);
void BTA_pd_pd_fill_values(Permuted_Dense* B, Permuted_Dense* A, Permuted_Dense* C);
void BTDA_pd_pd_fill_values(Permuted_Dense* B, const double* d, Permuted_Dense* A,
                            Permuted_Dense* C);
Matrix* BTA_pd_csc_alloc(Permuted_Dense* B, const CSC_Matrix* A);
void BTDA_pd_csc_fill_values(Permuted_Dense* B, const double* d, const CSC_Matrix* A,
                             Permuted_Dense* C);
Matrix* BTA_csc_pd_alloc(const CSC_Matrix* B, Permuted_Dense* A);
void BTDA_csc_pd_fill_values(const CSC_Matrix* B, const double* d, Permuted_Dense* A,
                             Permuted_Dense* C);
Matrix* BTA_pd_spd_alloc(Permuted_Dense* B, Stacked_PD* A);
void BTA_pd_spd_fill_values(Permuted_Dense* B, Stacked_PD* A, Permuted_Dense* C);
void BTDA_pd_spd_fill_values(Permuted_Dense* B, const double* d, Stacked_PD* A, Permuted_Dense* C);

// B^T * diag(d) * A with a stack on one side: coalesced stacks
Matrix* BTA_spd_pd_alloc(Stacked_PD* B, Permuted_Dense* A);
void BTDA_spd_pd_fill_values(Stacked_PD* B, const double* d, Permuted_Dense* A, Stacked_PD* C);
Matrix* BTA_spd_csc_alloc(Stacked_PD* B, const CSC_Matrix* A);
void BTDA_spd_csc_fill_values(Stacked_PD* B, const double* d, const CSC_Matrix* A, Stacked_PD* C);
Matrix* BTA_spd_spd_alloc(Stacked_PD* B, Stacked_PD* A);
void BTDA_spd_spd_fill_values(Stacked_PD* B, const double* d, Stacked_PD* A, Stacked_PD* C);
Matrix* BTA_csc_spd_alloc(const CSC_Matrix* B, Stacked_PD* A);
void BTDA_csc_spd_fill_values(const CSC_Matrix* B, const double* d, Stacked_PD* A, Stacked_PD* C);

// B * A with a stack on the left: one block per block of B with entries
Matrix* BA_spd_csc_alloc(Stacked_PD* B, const CSC_Matrix* A);
void BA_spd_csc_fill_values(Stacked_PD* B, const CSC_Matrix* A, Stacked_PD* C);
Matrix* BA_spd_pd_alloc(Stacked_PD* B, Permuted_Dense* A);
void BA_spd_pd_fill_values(Stacked_PD* B, Permuted_Dense* A, Stacked_PD* C);
Matrix* BA_spd_spd_alloc(Stacked_PD* B, Stacked_PD* A);
void BA_spd_spd_fill_values(Stacked_PD* B, Stacked_PD* A, Stacked_PD* C);

// kron(I_k, D) * A for a full pd D, one block per diagonal copy with entries
Matrix* BA_dense_kron_pd_alloc(Permuted_Dense* D, int k, Permuted_Dense* A);
void BA_dense_kron_pd_fill_values(Permuted_Dense* D, int k, Permuted_Dense* A, Stacked_PD* C);
Matrix* BA_dense_kron_csc_alloc(Permuted_Dense* D, int k, const CSC_Matrix* A);
void BA_dense_kron_csc_fill_values(Permuted_Dense* D, int k, const CSC_Matrix* A, Stacked_PD* C);
Matrix* BA_dense_kron_spd_alloc(Permuted_Dense* D, int k, Stacked_PD* A);
void BA_dense_kron_spd_fill_values(Permuted_Dense* D, int k, Stacked_PD* A, Stacked_PD* C);

}  // extern "C"
