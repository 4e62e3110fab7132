#include "engine/sparse/csr.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/memory.h"

struct csr_unit_store {
    int* iota;
    double* ones;
    int64_t len;
    int64_t refs;
    csr_unit_store* next;  // the list of live stores
};

namespace {

// The live stores, the longest first: new unit matrices take the first when
// it is long enough. A store grows by replacement: a longer one is made and
// put first, the shorter lives on until its last matrix is released.
csr_unit_store* g_unit_stores = nullptr;

void release_unit_store(csr_unit_store* S) {
    if (!S || --S->refs > 0) return;
    for (csr_unit_store** at = &g_unit_stores; *at; at = &(*at)->next)
        if (*at == S) {
            *at = S->next;
            break;
        }
    ketrin_free(S->iota);
    ketrin_free(S->ones);
    ketrin_free(S);
}

// A reference to a store of at least len entries; a failure to make one ends
// in the engine failure with nothing left behind.
csr_unit_store* acquire_unit_store(int64_t len) {
    csr_unit_store* S = g_unit_stores;
    if (S && S->len >= len) {
        ++S->refs;
        return S;
    }
    S = ketrin_zero_array<csr_unit_store>(1);
    if (S) {
        S->iota = ketrin_alloc_array<int>((size_t)len);
        S->ones = ketrin_alloc_array<double>((size_t)len);
        if (S->iota && S->ones) {
            for (int64_t k = 0; k < len; ++k) {
                S->iota[k] = (int)k;
                S->ones[k] = 1.0;
            }
            S->len = len;
            S->refs = 1;
            S->next = g_unit_stores;
            g_unit_stores = S;
            return S;
        }
        ketrin_free(S->iota);
        ketrin_free(S->ones);
        ketrin_free(S);
    }
    ketrin_fail("Error: out of memory\n");
}

// The record of a unit matrix (one entry per row): p and x in the store,
// which is long enough for every column of an m x n matrix and for m + 1 row
// pointers (asking for n + 1 at least lets every unit block of one graph
// share one store).
CSR_Matrix* alloc_unit_csr(int m, int n) {
    ++ketrin_unit_blocks;
    if (m < 0 || n < 0) ketrin_fail("Error in new_csr_unit_rows: negative size (%d x %d)\n", m, n);
    CSR_Matrix* A = ketrin_must(ketrin_zero_array<CSR_Matrix>(1));
    auto release = ketrin_on_failure([&] { ketrin_free(A); });
    A->unit_store = acquire_unit_store(std::max<int64_t>((int64_t)m, (int64_t)n) + 1);
    release.dismiss();
    A->p = A->unit_store->iota;
    A->x = A->unit_store->ones;
    A->values_shared = true;
    A->m = m;
    A->n = n;
    A->nnz = m;
    return A;
}

// Allocates the record and its three arrays; p and i zero-filled. A failure
// releases what was obtained and ends in the engine failure.
CSR_Matrix* alloc_csr(int m, int n, int nnz) {
    // A negative size is a count that wrapped before it reached here.
    if (m < 0 || n < 0 || nnz < 0)
        ketrin_fail("Error in new_CSR_matrix: negative size (%d x %d, %d entries)\n", m, n, nnz);
    CSR_Matrix* A = ketrin_zero_array<CSR_Matrix>(1);
    if (A) {
        A->p = ketrin_zero_array<int>((size_t)m + 1);
        A->i = ketrin_zero_array<int>((size_t)nnz);
        A->x = ketrin_alloc_array<double>((size_t)nnz);
        if (A->p && A->i && A->x) {
            A->m = m;
            A->n = n;
            A->nnz = nnz;
            return A;
        }
        free_CSR_matrix(A);
    }
    ketrin_fail("Error: out of memory\n");
}

}  // namespace

extern "C" {

uint64_t ketrin_unit_blocks = 0;

CSR_Matrix* new_CSR_matrix(int m, int n, int nnz) { return alloc_csr(m, n, nnz); }

CSR_Matrix* new_csr_unit_rows(int m, int n, int first_col) {
    if (first_col < 0 || (int64_t)first_col + m > n)
        ketrin_fail("Error in new_csr_unit_rows: columns %d .. %d outside %d\n", first_col, first_col + m - 1, n);
    CSR_Matrix* A = alloc_unit_csr(m, n);
    A->i = A->unit_store->iota + first_col;
    A->columns_shared = true;
    return A;
}

CSR_Matrix* new_csr_unit_values(int m, int n) {
    CSR_Matrix* A = alloc_unit_csr(m, n);
    A->i = ketrin_alloc_array<int>((size_t)std::max(m, 1));
    if (!A->i) {
        free_CSR_matrix(A);
        ketrin_fail("Error: out of memory\n");
    }
    return A;
}

int64_t ketrin_unit_store_refs(void) {
    int64_t refs = 0;
    for (const csr_unit_store* S = g_unit_stores; S; S = S->next) refs += S->refs;
    return refs;
}

bool ketrin_unit_stores_intact(void) {
    for (const csr_unit_store* S = g_unit_stores; S; S = S->next)
        for (int64_t k = 0; k < S->len; ++k)
            if (S->iota[k] != (int)k || S->ones[k] != 1.0) return false;
    return true;
}

CSR_Matrix* new_csr(const CSR_Matrix* A) {
    CSR_Matrix* B = alloc_csr(A->m, A->n, A->nnz);
    copy_CSR_matrix(A, B);
    return B;
}

CSR_Matrix* new_csr_copy_sparsity(const CSR_Matrix* A) {
    CSR_Matrix* B = alloc_csr(A->m, A->n, A->nnz);
    std::memcpy(B->p, A->p, ((size_t)A->m + 1) * sizeof(int));
    if (A->nnz > 0) std::memcpy(B->i, A->i, (size_t)A->nnz * sizeof(int));
    return B;
}

CSR_Matrix* new_csr_sharing_pattern(const CSR_Matrix* A) {
    CSR_Matrix* B = ketrin_must(ketrin_zero_array<CSR_Matrix>(1));
    B->x = ketrin_alloc_array<double>((size_t)A->nnz);
    if (!B->x) {
        ketrin_free(B);
        ketrin_fail("Error: out of memory\n");
    }
    B->p = A->p;
    B->i = A->i;
    // a pattern in the unit store keeps the store alive as long as B
    if (A->unit_store) {
        B->unit_store = A->unit_store;
        ++B->unit_store->refs;
    }
    B->m = A->m;
    B->n = A->n;
    B->nnz = A->nnz;
    B->pattern_borrowed = true;
    return B;
}

// dst = src into dst's existing arrays, which must have room.
void copy_CSR_matrix(const CSR_Matrix* src, CSR_Matrix* dst) {
    dst->m = src->m;
    dst->n = src->n;
    dst->nnz = src->nnz;
    std::memcpy(dst->p, src->p, ((size_t)src->m + 1) * sizeof(int));
    if (src->nnz > 0) {
        std::memcpy(dst->i, src->i, (size_t)src->nnz * sizeof(int));
        std::memcpy(dst->x, src->x, (size_t)src->nnz * sizeof(double));
    }
}

void free_CSR_matrix(CSR_Matrix* A) {
    if (!A) return;
    if (!A->pattern_borrowed) {
        if (!A->unit_store) ketrin_free(A->p);
        if (!A->columns_shared) ketrin_free(A->i);
    }
    if (!A->values_shared) ketrin_free(A->x);
    release_unit_store(A->unit_store);
    ketrin_free(A);
}

// y = A * x[. - col_offset]: the columns of A are global, x is one variable.
void Ax_csr(const CSR_Matrix* A, const double* x, double* y, int col_offset) {
    for (int r = 0; r < A->m; ++r) {
        double s = 0.0;
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) s += A->x[k] * x[A->i[k] - col_offset];
        y[r] = s;
    }
}

void Ax_csr_wo_offset(const CSR_Matrix* A, const double* x, double* y) { Ax_csr(A, x, y, 0); }

// S is one sparse row whose column c holds (A * x)[c], for the non-empty rows
// c of A. S's columns ascend (as every producer writes them), so one forward
// cursor finds each row's entry in a single pass over S.
void Ax_csr_fill_values(const CSR_Matrix* A, const double* x, CSR_Matrix* S) {
    int k = 0;
    for (int r = 0; r < A->m; ++r) {
        if (A->p[r] == A->p[r + 1]) continue;
        while (k < S->nnz && S->i[k] < r) ++k;
        if (k == S->nnz) return;
        if (S->i[k] != r) continue;
        double s = 0.0;
        for (int t = A->p[r]; t < A->p[r + 1]; ++t) s += A->x[t] * x[A->i[t]];
        S->x[k] = s;
    }
}

// The stored value at (row, col); 0.0 when the entry is not stored.
double csr_get_value(const CSR_Matrix* A, int row, int col) {
    for (int k = A->p[row]; k < A->p[row + 1]; ++k)
        if (A->i[k] == col) return A->x[k];
    return 0.0;
}

// Inserts (col, value) into S seen as one ascending row, after any equal
// column; the caller guarantees room for one more entry.
void csr_insert_value(CSR_Matrix* S, int col, double value) {
    int pos = 0;
    while (pos < S->nnz && S->i[pos] <= col) ++pos;
    for (int k = S->nnz; k > pos; --k) {
        S->i[k] = S->i[k - 1];
        S->x[k] = S->x[k - 1];
    }
    S->i[pos] = col;
    S->x[pos] = value;
    ++S->nnz;
}

// Inserts value before the first element >= value; arr has room for count+1.
void insert_idx(int value, int* arr, int count) {
    int pos = 0;
    while (pos < count && arr[pos] < value) ++pos;
    for (int k = count; k > pos; --k) arr[k] = arr[k - 1];
    arr[pos] = value;
}

// Marks every stored column and returns the number of marks set.
int count_nonzero_cols(const CSR_Matrix* A, bool* marks) {
    for (int k = 0; k < A->p[A->m]; ++k) marks[A->i[k]] = true;
    int count = 0;
    for (int c = 0; c < A->n; ++c) count += marks[c] ? 1 : 0;
    return count;
}

// B = diag(d) * A
void diag_csr_mult(const double* d, const CSR_Matrix* A, CSR_Matrix* B) {
    copy_CSR_matrix(A, B);
    for (int r = 0; r < B->m; ++r)
        for (int k = B->p[r]; k < B->p[r + 1]; ++k) B->x[k] *= d[r];
}

// New A^T with values, by counting sort on the columns; rows come out
// ascending whatever the order inside A's rows. work: A.n ints.
CSR_Matrix* transpose(const CSR_Matrix* A, int* work) {
    CSR_Matrix* T = alloc_csr(A->n, A->m, A->nnz);
    std::fill(work, work + A->n, 0);
    for (int k = 0; k < A->p[A->m]; ++k) ++work[A->i[k]];
    for (int c = 0; c < A->n; ++c) {
        T->p[c + 1] = T->p[c] + work[c];
        work[c] = T->p[c];
    }
    for (int r = 0; r < A->m; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) {
            int s = work[A->i[k]]++;
            T->i[s] = r;
            T->x[s] = A->x[k];
        }
    return T;
}

// S.p, S.i = full symmetric pattern of the upper-triangular pattern (up, ui).
// Mirrored entries of a row precede its own ones, so ascending input rows give
// ascending output rows.
void symmetrize_csr(const int* up, const int* ui, int size, CSR_Matrix* S) {
    S->p[0] = 0;
    if (size <= 0) return;
    int* count = ketrin_must(ketrin_zero_array<int>((size_t)size));
    for (int r = 0; r < size; ++r)
        for (int k = up[r]; k < up[r + 1]; ++k) {
            ++count[r];
            if (ui[k] != r) ++count[ui[k]];
        }
    for (int r = 0; r < size; ++r) {
        S->p[r + 1] = S->p[r] + count[r];
        count[r] = 0;
    }
    for (int r = 0; r < size; ++r)
        for (int k = up[r]; k < up[r + 1]; ++k) {
            int c = ui[k];
            S->i[S->p[r] + count[r]++] = c;
            if (c != r) S->i[S->p[c] + count[c]++] = r;
        }
    ketrin_free(count);
}

}  // extern "C"
