#include <cstring>

#include "engine/runtime/memory.h"
#include "engine/sparse/csc.h"

namespace {

COO_Matrix* alloc_coo(int m, int n, int nnz, bool with_map) {
    COO_Matrix* C = ketrin_must(ketrin_zero_array<COO_Matrix>(1));
    C->rows = ketrin_alloc_array<int>((size_t)nnz);
    C->cols = ketrin_alloc_array<int>((size_t)nnz);
    C->x = ketrin_alloc_array<double>((size_t)nnz);
    C->value_map = with_map ? ketrin_alloc_array<int>((size_t)nnz) : nullptr;
    if (!C->rows || !C->cols || !C->x || (with_map && !C->value_map)) {
        free_COO_matrix(C);
        ketrin_fail("Error: out of memory\n");
    }
    C->m = m;
    C->n = n;
    C->nnz = nnz;
    return C;
}

}  // namespace

extern "C" {

// Coordinate copy of A, entries in row-major order.
COO_Matrix* new_COO_matrix(const CSR_Matrix* A) {
    COO_Matrix* C = alloc_coo(A->m, A->n, A->nnz, false);
    for (int r = 0; r < A->m; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) C->rows[k] = r;
    if (A->nnz > 0) {
        std::memcpy(C->cols, A->i, (size_t)A->nnz * sizeof(int));
        std::memcpy(C->x, A->x, (size_t)A->nnz * sizeof(double));
    }
    return C;
}

// The entries of square A with column <= row, with a map to their positions
// in A's values so later values can be gathered without touching the pattern.
COO_Matrix* new_COO_matrix_lower_triangular(const CSR_Matrix* A) {
    int count = 0;
    for (int r = 0; r < A->m; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) count += A->i[k] <= r ? 1 : 0;
    COO_Matrix* L = alloc_coo(A->m, A->n, count, true);
    int t = 0;
    for (int r = 0; r < A->m; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) {
            if (A->i[k] > r) continue;
            L->rows[t] = r;
            L->cols[t] = A->i[k];
            L->x[t] = A->x[k];
            L->value_map[t++] = k;
        }
    return L;
}

// L.x[k] = values[L.value_map[k]]
void refresh_lower_triangular_coo(COO_Matrix* L, const double* values) {
    for (int k = 0; k < L->nnz; ++k) L->x[k] = values[L->value_map[k]];
}

void free_COO_matrix(COO_Matrix* A) {
    if (!A) return;
    ketrin_free(A->rows);
    ketrin_free(A->cols);
    ketrin_free(A->x);
    ketrin_free(A->value_map);
    ketrin_free(A);
}

}  // extern "C"
