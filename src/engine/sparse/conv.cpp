#include <algorithm>

#include "engine/runtime/memory.h"
#include "engine/sparse/kron.h"

extern "C" {

// Pattern of the (L+N-1) x N full-convolution matrix: row i holds columns
// max(0, i-L+1) .. min(i, N-1). Writes T.p and T.i only; T has room for L*N.
void conv_matrix_fill_sparsity(CSR_Matrix* T, int L, int N) {
    int rows = L + N - 1;
    T->p[0] = 0;
    int pos = 0;
    for (int i = 0; i < rows; ++i) {
        for (int j = std::max(0, i - L + 1); j <= std::min(i, N - 1); ++j) T->i[pos++] = j;
        T->p[i + 1] = pos;
    }
}

// New (L+N-1) x N full-convolution matrix with its pattern (values unset):
// L*N entries, every size refused past INT_MAX before anything is allocated.
CSR_Matrix* conv_matrix_alloc(int L, int N) {
    const char* where = "conv_matrix_alloc";
    int64_t rows64 = L > 0 && N > 0 ? ketrin_count_add(L, N - 1) : 0;
    int rows = ketrin_int_count(rows64, where, "the convolution matrix", "rows");
    int nnz = ketrin_int_count(ketrin_count_mul(L, N), where, "the convolution matrix");
    CSR_Matrix* T = new_CSR_matrix(rows, std::max(N, 0), nnz);
    if (rows > 0) conv_matrix_fill_sparsity(T, L, N);
    return T;
}

// T(i, j) = kernel[i - j] on T's pattern, so that T * x = kernel * x (full
// convolution).
void conv_matrix_fill_values(CSR_Matrix* T, const double* kernel) {
    for (int i = 0; i < T->m; ++i)
        for (int e = T->p[i]; e < T->p[i + 1]; ++e) T->x[e] = kernel[i - T->i[e]];
}

}  // extern "C"
