// Sums of whole CSR matrices and reductions of their rows, one-shot and
// two-phase. Results are created by the caller with enough room; rows come
// out ascending and repeat-free. An index map holds, per source entry, the
// position in the result's values that the entry contributes to.
#pragma once

#include <cstdint>

#include "engine/runtime/index_utils.h"
#include "engine/sparse/csr.h"

extern "C" {

void sum_csr_matrices(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R);
void sum_scaled_csr_matrices(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R,
                             const double* alpha, const double* beta);
void sum_csr_alloc(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R);
void sum_csr_fill_values(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R);
void sum_scaled_csr_matrices_fill_values(const CSR_Matrix* A, const CSR_Matrix* B,
                                         CSR_Matrix* R, const double* alpha,
                                         const double* beta);
CSR_Matrix* sum_4_csr_alloc(const CSR_Matrix* A, const CSR_Matrix* B, const CSR_Matrix* C,
                            const CSR_Matrix* D, int** idx_maps);
void accumulator(const double* values, int count, const int* idx_map, double* out);
int64_t sum_csr_count(const CSR_Matrix* A, const CSR_Matrix* B);

void sum_all_rows_csr(const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs);
void sum_all_rows_csr_alloc(const CSR_Matrix* A, CSR_Matrix* R, int* work, int* idx_map);
void sum_block_of_rows_csr(const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs,
                           int b);
void sum_block_of_rows_csr_alloc(const CSR_Matrix* A, CSR_Matrix* R, int b, int* work,
                                 int* idx_map);
void sum_evenly_spaced_rows_csr(const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs,
                                int s);
void sum_evenly_spaced_rows_csr_alloc(const CSR_Matrix* A, CSR_Matrix* R, int s, int* work,
                                      int* idx_map);
void sum_spaced_rows_into_row_csr(const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs,
                                  int f, int s);
void sum_spaced_rows_into_row_csr_alloc(const CSR_Matrix* A, CSR_Matrix* R, int s,
                                        int* work, int* idx_map);
void accumulator_with_spacing(const CSR_Matrix* A, const int* idx_map, double* out, int s);

}  // extern "C"
