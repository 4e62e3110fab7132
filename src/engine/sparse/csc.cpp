#include <algorithm>

#include "engine/runtime/memory.h"
#include "engine/sparse/csc.h"

namespace {

// Counting-sort placement shared by both directions: the source is
// compressed along its "major" dimension (rows of a CSR, columns of a CSC),
// the target along the other. Returns nothing; fills target pointers and
// indices. work holds one int per target major index.
void place_pattern(int n_major, const int* sp, const int* si, int n_minor, int* tp, int* ti,
                   int* work) {
    std::fill(work, work + n_minor, 0);
    for (int k = 0; k < sp[n_major]; ++k) ++work[si[k]];
    tp[0] = 0;
    for (int c = 0; c < n_minor; ++c) {
        tp[c + 1] = tp[c] + work[c];
        work[c] = tp[c];
    }
    for (int r = 0; r < n_major; ++r)
        for (int k = sp[r]; k < sp[r + 1]; ++k) ti[work[si[k]]++] = r;
}

// Replays the placement walk, writing values instead of indices.
void place_values(int n_major, const int* sp, const int* si, const double* sx, int n_minor,
                  const int* tp, double* tx, int* work) {
    std::copy(tp, tp + n_minor, work);
    for (int r = 0; r < n_major; ++r)
        for (int k = sp[r]; k < sp[r + 1]; ++k) tx[work[si[k]]++] = sx[k];
}

}  // namespace

extern "C" {

CSC_Matrix* new_CSC_matrix(int m, int n, int nnz) {
    if (m < 0 || n < 0 || nnz < 0)
        ketrin_fail("Error in new_CSC_matrix: negative size (%d x %d, %d entries)\n", m, n, nnz);
    CSC_Matrix* A = ketrin_zero_array<CSC_Matrix>(1);
    if (!A) return nullptr;
    A->p = ketrin_alloc_array<int>((size_t)n + 1);
    A->i = ketrin_alloc_array<int>((size_t)nnz);
    A->x = ketrin_alloc_array<double>((size_t)nnz);
    if (!A->p || !A->i || !A->x) {
        free_CSC_matrix(A);
        return nullptr;
    }
    A->m = m;
    A->n = n;
    A->nnz = nnz;
    return A;
}

void free_CSC_matrix(CSC_Matrix* A) {
    if (!A) return;
    ketrin_free(A->p);
    ketrin_free(A->i);
    ketrin_free(A->x);
    ketrin_free(A);
}

// Number of columns holding at least one entry.
int count_nonzero_cols_csc(const CSC_Matrix* A) {
    int count = 0;
    for (int c = 0; c < A->n; ++c) count += A->p[c] < A->p[c + 1] ? 1 : 0;
    return count;
}

// New CSC with A's pattern (rows ascending in every column); work: A.n ints.
CSC_Matrix* csr_to_csc_alloc(const CSR_Matrix* A, int* work) {
    CSC_Matrix* B = ketrin_must(new_CSC_matrix(A->m, A->n, A->nnz));
    place_pattern(A->m, A->p, A->i, A->n, B->p, B->i, work);
    return B;
}

// B.x = A.x placed as csr_to_csc_alloc placed the indices; work: A.n ints.
void csr_to_csc_fill_values(const CSR_Matrix* A, CSC_Matrix* B, int* work) {
    place_values(A->m, A->p, A->i, A->x, A->n, B->p, B->x, work);
}

// New CSR with B's pattern (columns ascending in every row); work: B.m ints.
CSR_Matrix* csc_to_csr_alloc(const CSC_Matrix* B, int* work) {
    CSR_Matrix* A = new_CSR_matrix(B->m, B->n, B->nnz);
    place_pattern(B->n, B->p, B->i, B->m, A->p, A->i, work);
    return A;
}

void csc_to_csr_fill_values(const CSC_Matrix* B, CSR_Matrix* A, int* work) {
    place_values(B->n, B->p, B->i, B->x, B->m, A->p, A->x, work);
}

}  // extern "C"
