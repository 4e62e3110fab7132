#include "engine/sparse/products.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/index_utils.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/union_size.h"

namespace {

// Sum over the indices common to two ascending lists of a[k]·b[k]·d[k]
// (a[k]·b[k] without weights), accumulated in ascending k from 0.0.
template <bool Weighted>
double merge_dot(const int* ai, const double* ax, int na, const int* bi, const double* bx,
                 int nb, const double* d) {
    double sum = 0.0;
    int s = 0, t = 0;
    while (s < na && t < nb) {
        if (ai[s] < bi[t]) {
            ++s;
        } else if (ai[s] > bi[t]) {
            ++t;
        } else {
            if (Weighted)
                sum += ax[s] * bx[t] * d[ai[s]];
            else
                sum += ax[s] * bx[t];
            ++s;
            ++t;
        }
    }
    return sum;
}

double merge_dot(const int* ai, const double* ax, int na, const int* bi, const double* bx,
                 int nb, const double* d) {
    return d ? merge_dot<true>(ai, ax, na, bi, bx, nb, d)
             : merge_dot<false>(ai, ax, na, bi, bx, nb, d);
}

// New CSR of rows x cols whose row pointers and column indices are copied from
// ptr and list.
CSR_Matrix* csr_from_list(int rows, int cols, const int* ptr, const int_list* list) {
    CSR_Matrix* R = new_CSR_matrix(rows, cols, list->len);
    std::memcpy(R->p, ptr, ((size_t)rows + 1) * sizeof(int));
    if (list->len > 0) std::memcpy(R->i, list->data, (size_t)list->len * sizeof(int));
    return R;
}

// Pattern of the product whose row t is the union of the rows of P listed in
// li[lp[t] .. lp[t+1]-1]; P is given by columns, so it is turned row-wise once.
// Each result row costs its (list entry, row entry) visits, never a scan over
// all candidate columns; rows come out ascending. capacity is a first guess
// of the result's size; a result past INT_MAX is refused (where, what name it)
// before it is built.
CSR_Matrix* union_of_rows(int n_lists, const int* lp, const int* li, const CSC_Matrix* P,
                          int capacity, const char* where, const char* what) {
    int *work = nullptr, *ptr = nullptr, *marker = nullptr, *buf = nullptr;
    CSR_Matrix* rows = nullptr;
    int_list* list = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(work);
        free_CSR_matrix(rows);
        ketrin_free(ptr);
        free_int_list(list);
        ketrin_free(marker);
        ketrin_free(buf);
    });
    work = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(P->m, 1)));
    rows = csc_to_csr_alloc(P, work);
    ketrin_free(work);
    work = nullptr;
    int64_t size = union_pattern_size(
        [&](auto&& emit) {
            for (int t = 0; t < n_lists; ++t) emit(li + lp[t], lp[t + 1] - lp[t], 0);
        },
        rows->p, rows->i, P->n, where, what);

    ptr = ketrin_must(ketrin_alloc_array<int>((size_t)n_lists + 1));
    ptr[0] = 0;
    list = ketrin_must(new_int_list((int)std::max<int64_t>(std::min<int64_t>(capacity, size), 1)));
    int width = std::max(P->n, 1);
    marker = ketrin_must(ketrin_zero_array<int>((size_t)width));
    buf = ketrin_must(ketrin_alloc_array<int>((size_t)width));
    int stamp = 0;

    for (int t = 0; t < n_lists; ++t) {
        int count = collect_row_union(li + lp[t], lp[t + 1] - lp[t], 0, rows->p, rows->i,
                                      marker, buf, &stamp);
        for (int k = 0; k < count; ++k) int_list_push(list, buf[k]);
        ptr[t + 1] = list->len;
    }

    CSR_Matrix* R = csr_from_list(n_lists, P->n, ptr, list);
    free_CSR_matrix(rows);
    ketrin_free(marker);
    ketrin_free(buf);
    ketrin_free(ptr);
    free_int_list(list);
    release.dismiss();
    return R;
}

}  // namespace

extern "C" {

// New n x n CSR: the full symmetric pattern of A^T A, rows ascending; an
// empty column of A gives an empty row and column, without a diagonal entry.
CSR_Matrix* ATA_alloc(const CSC_Matrix* A) {
    // Row i of A^T A is the union of the rows of A that column i touches,
    // which already holds both triangles.
    return union_of_rows(A->n, A->p, A->i, A, A->m, "ATA_alloc", "the pattern of A^T A");
}

// R = A^T diag(d) A, values only; R has the pattern of ATA_alloc(A).
void ATDA_fill_values(const CSC_Matrix* A, const double* d, CSR_Matrix* R) {
    for (int i = 0; i < R->m; ++i) {
        for (int k = R->p[i]; k < R->p[i + 1]; ++k) {
            int j = R->i[k];
            if (j < i) {
                // Copy the mirror value so the result is exactly symmetric;
                // row j is complete already and ascending, so bisect it.
                const int* first = R->i + R->p[j];
                const int* last = R->i + R->p[j + 1];
                const int* at = std::lower_bound(first, last, i);
                R->x[k] = (at != last && *at == i) ? R->x[at - R->i] : 0.0;
            } else {
                int a = A->p[i], b = A->p[j];
                R->x[k] = merge_dot(A->i + a, A->x + a, A->p[i + 1] - a, A->i + b, A->x + b,
                                    A->p[j + 1] - b, d);
            }
        }
    }
}

// New k x n CSR: the pattern of B^T A for A (m x n) and B (m x k), rows
// ascending.
CSR_Matrix* BTA_alloc(const CSC_Matrix* A, const CSC_Matrix* B) {
    return union_of_rows(B->n, B->p, B->i, A, A->n, "BTA_alloc", "the pattern of B^T A");
}

// R = B^T diag(d) A, values only; R has the pattern of BTA_alloc(A, B).
void BTDA_fill_values(const CSC_Matrix* A, const CSC_Matrix* B, const double* d,
                      CSR_Matrix* R) {
    for (int i = 0; i < R->m; ++i) {
        int b = B->p[i], nb = B->p[i + 1] - b;
        for (int k = R->p[i]; k < R->p[i + 1]; ++k) {
            int j = R->i[k];
            int a = A->p[j];
            R->x[k] = merge_dot(B->i + b, B->x + b, nb, A->i + a, A->x + a, A->p[j + 1] - a, d);
        }
    }
}

// Entries of the one-row R receive y^T A at their columns; an entry whose
// column of A is empty keeps its value.
void yTA_fill_values(const CSC_Matrix* A, const double* y, CSR_Matrix* R) {
    // R's entries are in ascending column order (every producer writes them
    // so), hence one forward cursor finds the entry of each ascending column.
    int t = 0;
    for (int i = 0; i < A->n; ++i) {
        if (A->p[i] == A->p[i + 1]) continue;
        double s = 0.0;
        for (int k = A->p[i]; k < A->p[i + 1]; ++k) s += y[A->i[k]] * A->x[k];
        while (t < R->nnz && R->i[t] < i) ++t;
        if (t < R->nnz && R->i[t] == i) R->x[t] = s;
    }
}

// New B.m x A.n CSC: the pattern of B A for B symmetric in pattern, row
// indices of each column in order of discovery.
CSC_Matrix* symBA_alloc(const CSR_Matrix* B, const CSC_Matrix* A) {
    int width = std::max(B->m, B->n);
    int64_t size = union_pattern_size(
        [&](auto&& emit) {
            for (int i = 0; i < A->n; ++i) emit(A->i + A->p[i], A->p[i + 1] - A->p[i], 0);
        },
        B->p, B->i, width, "symBA_alloc", "the pattern of B A");
    int *marker = nullptr, *ptr = nullptr;
    int_list* list = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(marker);
        ketrin_free(ptr);
        free_int_list(list);
    });
    marker = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(width, 1)));
    std::fill(marker, marker + width, -1);
    ptr = ketrin_must(ketrin_alloc_array<int>((size_t)A->n + 1));
    ptr[0] = 0;
    list = ketrin_must(new_int_list((int)std::max<int64_t>(std::min<int64_t>(A->nnz, size), 1)));

    // Row r of B lists the rows c with B(c, r) != 0 only because B is
    // symmetric in pattern; the marker is then indexed by rows of B A.
    for (int i = 0; i < A->n; ++i) {
        for (int k = A->p[i]; k < A->p[i + 1]; ++k) {
            int r = A->i[k];
            for (int q = B->p[r]; q < B->p[r + 1]; ++q) {
                int c = B->i[q];
                if (marker[c] != i) {
                    marker[c] = i;
                    int_list_push(list, c);
                }
            }
        }
        ptr[i + 1] = list->len;
    }

    CSC_Matrix* R = ketrin_must(new_CSC_matrix(B->m, A->n, list->len));
    std::memcpy(R->p, ptr, ((size_t)A->n + 1) * sizeof(int));
    if (list->len > 0) std::memcpy(R->i, list->data, (size_t)list->len * sizeof(int));
    ketrin_free(marker);
    ketrin_free(ptr);
    free_int_list(list);
    release.dismiss();
    return R;
}

// R = B A, values only; R has the pattern of symBA_alloc(B, A), in any row
// order within a column.
void BA_fill_values(const CSR_Matrix* B, const CSC_Matrix* A, CSC_Matrix* R) {
    for (int j = 0; j < R->n; ++j) {
        int a = A->p[j], na = A->p[j + 1] - a;
        for (int k = R->p[j]; k < R->p[j + 1]; ++k) {
            int r = R->i[k];
            int b = B->p[r];
            R->x[k] = merge_dot(B->i + b, B->x + b, B->p[r + 1] - b, A->i + a, A->x + a, na,
                                nullptr);
        }
    }
}

// New m x n CSR: the pattern of A B for A (CSR, m x k) and B (CSC, k x n),
// rows ascending.
CSR_Matrix* csr_csc_matmul_alloc(const CSR_Matrix* A, const CSC_Matrix* B) {
    return union_of_rows(A->m, A->p, A->i, B, A->m, "csr_csc_matmul_alloc",
                         "the pattern of A B");
}

// R = A B, values only; R has the pattern of csr_csc_matmul_alloc(A, B).
void csr_csc_matmul_fill_values(const CSR_Matrix* A, const CSC_Matrix* B, CSR_Matrix* R) {
    for (int i = 0; i < R->m; ++i) {
        int a = A->p[i], na = A->p[i + 1] - a;
        for (int k = R->p[i]; k < R->p[i + 1]; ++k) {
            int j = R->i[k];
            int b = B->p[j];
            R->x[k] = merge_dot(A->i + a, A->x + a, na, B->i + b, B->x + b, B->p[j + 1] - b,
                                nullptr);
        }
    }
}

// New A.n x A.m CSR: the pattern of A^T, rows ascending whatever the order
// within A's rows; work: A.n ints.
CSR_Matrix* AT_alloc(const CSR_Matrix* A, int* work) {
    CSR_Matrix* T = new_CSR_matrix(A->n, A->m, A->nnz);
    std::fill(work, work + A->n, 0);
    for (int k = 0; k < A->nnz; ++k) ++work[A->i[k]];
    T->p[0] = 0;
    for (int c = 0; c < A->n; ++c) {
        T->p[c + 1] = T->p[c] + work[c];
        work[c] = T->p[c];
    }
    for (int r = 0; r < A->m; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) T->i[work[A->i[k]]++] = r;
    return T;
}

// T = A^T, values only; T comes from AT_alloc(A, work); work: A.n ints.
void AT_fill_values(const CSR_Matrix* A, CSR_Matrix* T, int* work) {
    // Replaying the placement walk of AT_alloc puts each value where its
    // index went, so no position map is kept.
    std::copy(T->p, T->p + A->n, work);
    for (int r = 0; r < A->m; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) T->x[work[A->i[k]]++] = A->x[k];
}

// R = diag(d) A, values only; R has A's pattern.
void DA_fill_values(const double* d, const CSR_Matrix* A, CSR_Matrix* R) {
    std::copy(A->x, A->x + A->nnz, R->x);
    for (int r = 0; r < R->m; ++r)
        for (int k = R->p[r]; k < R->p[r + 1]; ++k) R->x[k] *= d[r];
}

}  // extern "C"
