// B^T A products of a Permuted_Dense with a CSR matrix, and the dispatchers
// that pick the product kernel for two blocks of any variant.
#include "engine/blocks/dense_products.h"

#include <algorithm>

#include "engine/blocks/cross_products.h"
#include "engine/runtime/blas.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/products.h"

namespace {

enum Kind { PD, SPD, SPARSE };

Kind kind_of(const Matrix* M) { return M->is_pd ? PD : M->is_spd ? SPD : SPARSE; }

Sparse_Matrix* sp(Matrix* M) { return reinterpret_cast<Sparse_Matrix*>(M); }

// The CSC copy of a Sparse_Matrix, built when absent (values not filled).
const CSC_Matrix* csc_cache(Matrix* M) {
    sparse_matrix_ensure_csc_cache(sp(M));
    return sp(M)->csc;
}

// Ascending list of the columns of the CSR rows rows[t] (t < count), over a
// zeroed mark array of n bytes; returns the list length.
int marked_columns(const CSR_Matrix* S, const int* rows, int count, int n, int** list) {
    unsigned char* marks = ketrin_must(ketrin_zero_array<unsigned char>((size_t)std::max(n, 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(marks); });
    int found = 0;
    for (int t = 0; t < count; ++t)
        for (int k = S->p[rows[t]]; k < S->p[rows[t] + 1]; ++k)
            if (!marks[S->i[k]]) {
                marks[S->i[k]] = 1;
                ++found;
            }
    *list = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(found, 1)));
    int at = 0;
    for (int c = 0; c < n; ++c)
        if (marks[c]) (*list)[at++] = c;
    ketrin_free(marks);
    release.dismiss();
    return found;
}

// Gives R a zeroed dwork of at least count doubles; a failure keeps the old.
void ensure_zeroed_dwork(Permuted_Dense* R, uint64_t count) {
    if (R->dwork_len >= count) return;
    double* grown = ketrin_must(ketrin_zero_array<double>((size_t)count));
    ketrin_free(R->dwork);
    R->dwork = grown;
    R->dwork_len = count;
}

// A new pd from make(), made while list is held, then dwork for it of
// count doubles; list is released, and so is the pd when its dwork fails.
template <typename Make>
Matrix* pd_with_dwork(int* list, uint64_t count, Make make) {
    Matrix* R = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(list);
        free_matrix(R);
    });
    R = make();
    ketrin_free(list);
    list = nullptr;
    ensure_zeroed_dwork(as_pd(R), count);
    release.dismiss();
    return R;
}

// R = B^T diag(d) A for a pd B and a CSR A: A's rows at B's kept rows are
// scattered into W = dwork (B.n_rows x R.n_cols), then R = B.values^T W.
void btda_pd_csr(Permuted_Dense* B, const double* d, const CSR_Matrix* A, Permuted_Dense* R) {
    int a = R->n_cols, b = B->n_rows, c = B->n_cols;
    if (a == 0 || b == 0 || c == 0) return;  // nothing stored in R
    double* W = R->dwork;
    std::fill(W, W + (size_t)a * b, 0.0);
    for (int t = 0; t < b; ++t) {
        int r = B->rows[t];
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) {
            int u = R->col_pos[A->i[k]];
            if (u >= 0) W[(size_t)t * a + u] = d ? A->x[k] * d[r] : A->x[k];
        }
    }
    cblas_dgemm(KetrinRowMajor, KetrinTrans, KetrinNoTrans, c, a, b, 1.0, B->values, c, W, a, 0.0,
                R->values, a);
}

// R = B^T diag(d) A for a CSR B and a pd A: B's rows at A's kept rows are
// scattered into W = dwork (A.n_rows x R.n_rows), then R = W^T A.values.
void btda_csr_pd(const CSR_Matrix* B, const double* d, Permuted_Dense* A, Permuted_Dense* R) {
    int a = R->n_rows, b = A->n_rows, c = A->n_cols;
    if (a == 0 || b == 0 || c == 0) return;
    double* W = R->dwork;
    std::fill(W, W + (size_t)a * b, 0.0);
    for (int t = 0; t < b; ++t) {
        int r = A->rows[t];
        for (int k = B->p[r]; k < B->p[r + 1]; ++k) {
            int u = R->row_pos[B->i[k]];
            if (u >= 0) W[(size_t)t * a + u] = d ? B->x[k] * d[r] : B->x[k];
        }
    }
    cblas_dgemm(KetrinRowMajor, KetrinTrans, KetrinNoTrans, a, c, b, 1.0, W, a, A->values, c, 0.0,
                R->values, c);
}

}  // namespace

extern "C" {

// Pattern of B^T A for a pd B and a CSR A: B's columns by the columns A
// stores in B's kept rows.
Matrix* BTA_pd_csr_alloc(Permuted_Dense* B, const CSR_Matrix* A) {
    int* list;
    int count = marked_columns(A, B->rows, B->n_rows, A->n, &list);
    return pd_with_dwork(list, (uint64_t)count * B->n_rows, [&] {
        return new_permuted_dense(B->base.n, A->n, B->n_cols, count, B->cols, list, nullptr);
    });
}

// R = B^T A for a pd B and a CSR A.
void BTA_pd_csr_fill_values(Permuted_Dense* B, const CSR_Matrix* A, Permuted_Dense* R) {
    btda_pd_csr(B, nullptr, A, R);
}

// R = B^T diag(d) A for a pd B and a CSR A.
void BTDA_pd_csr_fill_values(Permuted_Dense* B, const double* d, const CSR_Matrix* A,
                             Permuted_Dense* R) {
    btda_pd_csr(B, d, A, R);
}

// Pattern of B^T A for a CSR B and a pd A: the columns B stores in A's kept
// rows by A's columns.
Matrix* BTA_csr_pd_alloc(const CSR_Matrix* B, Permuted_Dense* A) {
    int* list;
    int count = marked_columns(B, A->rows, A->n_rows, B->n, &list);
    return pd_with_dwork(list, (uint64_t)count * A->n_rows, [&] {
        return new_permuted_dense(B->n, A->base.n, count, A->n_cols, list, A->cols, nullptr);
    });
}

// R = B^T A for a CSR B and a pd A.
void BTA_csr_pd_fill_values(const CSR_Matrix* B, Permuted_Dense* A, Permuted_Dense* R) {
    btda_csr_pd(B, nullptr, A, R);
}

// R = B^T diag(d) A for a CSR B and a pd A.
void BTDA_csr_pd_fill_values(const CSR_Matrix* B, const double* d, Permuted_Dense* A,
                             Permuted_Dense* R) {
    btda_csr_pd(B, d, A, R);
}

// New block with the pattern of B^T A, from the kernel written for the two
// variants (B's kind first, then A's).
Matrix* BTA_matrices_alloc(Matrix* A, Matrix* B) {
    switch (kind_of(B)) {
        case PD:
            switch (kind_of(A)) {
                case PD:
                    return BTA_pd_pd_alloc(as_pd(B), as_pd(A));
                case SPD:
                    return BTA_pd_spd_alloc(as_pd(B), as_spd(A));
                default:
                    return BTA_pd_csc_alloc(as_pd(B), csc_cache(A));
            }
        case SPD:
            switch (kind_of(A)) {
                case PD:
                    return BTA_spd_pd_alloc(as_spd(B), as_pd(A));
                case SPD:
                    return BTA_spd_spd_alloc(as_spd(B), as_spd(A));
                default:
                    return BTA_spd_csc_alloc(as_spd(B), csc_cache(A));
            }
        default:
            switch (kind_of(A)) {
                case PD:
                    return BTA_csc_pd_alloc(csc_cache(B), as_pd(A));
                case SPD:
                    return BTA_csc_spd_alloc(csc_cache(B), as_spd(A));
                default: {
                    const CSC_Matrix* b = csc_cache(B);
                    return new_sparse_matrix(BTA_alloc(csc_cache(A), b));
                }
            }
    }
}

// R = B^T diag(d) A, R from BTA_matrices_alloc(A, B). Sparse operands enter
// through their CSC copies as they stand: the caller refreshes them first.
void BTDA_matrices_fill_values(Matrix* A, const double* d, Matrix* B, Matrix* R) {
    switch (kind_of(B)) {
        case PD:
            switch (kind_of(A)) {
                case PD:
                    BTDA_pd_pd_fill_values(as_pd(B), d, as_pd(A), as_pd(R));
                    return;
                case SPD:
                    BTDA_pd_spd_fill_values(as_pd(B), d, as_spd(A), as_pd(R));
                    return;
                default:
                    BTDA_pd_csc_fill_values(as_pd(B), d, sp(A)->csc, as_pd(R));
                    return;
            }
        case SPD:
            switch (kind_of(A)) {
                case PD:
                    BTDA_spd_pd_fill_values(as_spd(B), d, as_pd(A), as_spd(R));
                    return;
                case SPD:
                    BTDA_spd_spd_fill_values(as_spd(B), d, as_spd(A), as_spd(R));
                    return;
                default:
                    BTDA_spd_csc_fill_values(as_spd(B), d, sp(A)->csc, as_spd(R));
                    return;
            }
        default:
            switch (kind_of(A)) {
                case PD:
                    BTDA_csc_pd_fill_values(sp(B)->csc, d, as_pd(A), as_pd(R));
                    return;
                case SPD:
                    BTDA_csc_spd_fill_values(sp(B)->csc, d, as_spd(A), as_spd(R));
                    return;
                default:
                    BTDA_fill_values(sp(A)->csc, sp(B)->csc, d, sp(R)->csr);
                    return;
            }
    }
}

// New block with the pattern of B A for a pd B and a block A of any variant.
Matrix* BA_pd_matrices_alloc(Matrix* B, Matrix* A) {
    switch (kind_of(A)) {
        case PD:
            return BA_pd_pd_alloc(as_pd(B), as_pd(A));
        case SPD:
            return BA_pd_spd_alloc(as_pd(B), as_spd(A));
        default:
            return BA_pd_csc_alloc(as_pd(B), csc_cache(A));
    }
}

// R = B A, R from BA_pd_matrices_alloc(B, A).
void BA_pd_matrices_fill_values(Matrix* B, Matrix* A, Matrix* R) {
    Permuted_Dense* P = as_pd(B);
    switch (kind_of(A)) {
        case PD:
            BA_pd_pd_fill_values(P, as_pd(A), as_pd(R));
            return;
        case SPD:
            BA_pd_spd_fill_values(P, as_spd(A), as_pd(R));
            return;
        default:
            BA_pd_csc_fill_values(P->values, P->n_cols, P->col_pos, sp(A)->csc, as_pd(R));
            return;
    }
}

// New stack with the pattern of (I_p (x) K) A for a full pd K.
Matrix* BA_dense_kron_matrices_alloc(Matrix* K, int p, Matrix* A) {
    switch (kind_of(A)) {
        case PD:
            return BA_dense_kron_pd_alloc(as_pd(K), p, as_pd(A));
        case SPD:
            return BA_dense_kron_spd_alloc(as_pd(K), p, as_spd(A));
        default:
            return BA_dense_kron_csc_alloc(as_pd(K), p, csc_cache(A));
    }
}

// R = (I_p (x) K) A, R from BA_dense_kron_matrices_alloc(K, p, A).
void BA_dense_kron_matrices_fill_values(Matrix* K, int p, Matrix* A, Matrix* R) {
    switch (kind_of(A)) {
        case PD:
            BA_dense_kron_pd_fill_values(as_pd(K), p, as_pd(A), as_spd(R));
            return;
        case SPD:
            BA_dense_kron_spd_fill_values(as_pd(K), p, as_spd(A), as_spd(R));
            return;
        default:
            BA_dense_kron_csc_fill_values(as_pd(K), p, sp(A)->csc, as_spd(R));
            return;
    }
}

}  // extern "C"
