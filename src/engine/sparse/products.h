// Two-phase sparse products. Each *_alloc builds the exact pattern of a
// product once; each *_fill_values overwrites the values of that pattern in
// place and allocates nothing. Operands must keep the patterns their sparsity
// phase saw; CSC columns and CSR rows are ascending. A null weight vector d
// means all weights 1.
#pragma once

#include "engine/sparse/csc.h"

extern "C" {

CSR_Matrix* ATA_alloc(const CSC_Matrix* A);
void ATDA_fill_values(const CSC_Matrix* A, const double* d, CSR_Matrix* R);
CSR_Matrix* BTA_alloc(const CSC_Matrix* A, const CSC_Matrix* B);
void BTDA_fill_values(const CSC_Matrix* A, const CSC_Matrix* B, const double* d,
                      CSR_Matrix* R);
void yTA_fill_values(const CSC_Matrix* A, const double* y, CSR_Matrix* R);
CSC_Matrix* symBA_alloc(const CSR_Matrix* B, const CSC_Matrix* A);
void BA_fill_values(const CSR_Matrix* B, const CSC_Matrix* A, CSC_Matrix* R);
CSR_Matrix* csr_csc_matmul_alloc(const CSR_Matrix* A, const CSC_Matrix* B);
void csr_csc_matmul_fill_values(const CSR_Matrix* A, const CSC_Matrix* B, CSR_Matrix* R);
CSR_Matrix* AT_alloc(const CSR_Matrix* A, int* work);
void AT_fill_values(const CSR_Matrix* A, CSR_Matrix* T, int* work);
void DA_fill_values(const double* d, const CSR_Matrix* A, CSR_Matrix* R);

// Sorted union of the pattern rows idx[t] - offset (t < len) into buf; returns
// its length. Bumps *stamp, so marker (one int per pattern column) is cleared
// only once by the caller.
int collect_row_union(const int* idx, int len, int offset, const int* p, const int* cols,
                      int* marker, int* buf, int* stamp);
// The length collect_row_union would return, without writing the union.
int count_row_union(const int* idx, int len, int offset, const int* p, const int* cols,
                    int* marker, int* stamp);

}  // extern "C"
