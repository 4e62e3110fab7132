// Products with a Permuted_Dense left or right factor against a pd, a CSC
// matrix or a stack. Dense products intersect the index lists they contract
// over, gather the matching rows into scratch when the lists differ, and make
// one dgemm. Weighted forms scale the rows of the right factor while
// gathering them, so no value phase needs a scaled copy of an operand.
#include "engine/blocks/cross_products.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/blas.h"
#include "engine/runtime/index_utils.h"
#include "engine/runtime/memory.h"

namespace {

size_t value_count(const Permuted_Dense* A) { return (size_t)A->n_rows * (size_t)A->n_cols; }

void clear_values(Permuted_Dense* C) { std::fill(C->values, C->values + value_count(C), 0.0); }

// Copies row t of A (n_cols values) to dst, times d[A.rows[t]] when d is given.
void copy_row(const Permuted_Dense* A, int t, const double* d, double* dst) {
    const double* src = A->values + (size_t)t * A->n_cols;
    if (!d) {
        std::copy(src, src + A->n_cols, dst);
        return;
    }
    double w = d[A->rows[t]];
    for (int u = 0; u < A->n_cols; ++u) dst[u] = src[u] * w;
}

// Ascending list of the columns of a CSC matrix that hold an entry in a row
// r with map[r] != -1.
int_list* columns_meeting(const CSC_Matrix* A, const int* map, int capacity) {
    int_list* list = ketrin_must(new_int_list(capacity));
    auto release = ketrin_on_failure([&] { free_int_list(list); });
    for (int j = 0; j < A->n; ++j)
        for (int k = A->p[j]; k < A->p[j + 1]; ++k)
            if (map[A->i[k]] != -1) {
                int_list_push(list, j);
                break;
            }
    release.dismiss();
    return list;
}


void give_iwork(Permuted_Dense* C, int64_t count) {
    C->iwork = ketrin_must(ketrin_alloc_array<int>((size_t)std::max<int64_t>(count, 1)));
    C->iwork_len = count;
}

// C = B^T diag(d) A for two pds (d null: B^T A). On equal row lists the
// whole blocks meet in one product; otherwise the common rows are gathered
// into the factors' dwork first.
void btda_pd_pd(Permuted_Dense* B, const double* d, Permuted_Dense* A, Permuted_Dense* C) {
    if (C->base.nnz == 0) return;
    int bc = B->n_cols, ac = A->n_cols;
    if (A->n_rows == B->n_rows && A->n_rows > 0 &&
        std::equal(A->rows, A->rows + A->n_rows, B->rows)) {
        const double* a = A->values;
        if (d) {
            for (int t = 0; t < A->n_rows; ++t) copy_row(A, t, d, A->dwork + (size_t)t * ac);
            a = A->dwork;
        }
        cblas_dgemm(KetrinRowMajor, KetrinTrans, KetrinNoTrans, bc, ac, A->n_rows, 1.0, B->values,
                    bc, a, ac, 0.0, C->values, ac);
        return;
    }
    int q = (int)(C->iwork_len / 2);
    int* ia = C->iwork;
    int* ib = C->iwork + q;
    int c = sorted_intersect_indices(A->rows, A->n_rows, B->rows, B->n_rows, ia, ib);
    if (c == 0) {  // no common row: an empty sum
        clear_values(C);
        return;
    }
    for (int t = 0; t < c; ++t) {
        copy_row(A, ia[t], d, A->dwork + (size_t)t * ac);
        copy_row(B, ib[t], nullptr, B->dwork + (size_t)t * bc);
    }
    cblas_dgemm(KetrinRowMajor, KetrinTrans, KetrinNoTrans, bc, ac, c, 1.0, B->dwork, bc, A->dwork,
                ac, 0.0, C->values, ac);
}

// C = B^T diag(d) A for a pd B and a stack A: the blocks' terms on their
// common rows with B, each one dgemm, added into C's columns.
void btda_pd_spd(Permuted_Dense* B, const double* d, Stacked_PD* A, Permuted_Dense* C) {
    if (C->base.nnz == 0) return;
    clear_values(C);
    int K = C->iwork[0], W = C->iwork[1];
    int* ia = C->iwork + 2;
    int* ib = ia + K;
    int* pos = ib + K;
    int bc = B->n_cols;
    double* rows_b = C->dwork;
    double* rows_p = rows_b + (size_t)K * bc;
    double* product = rows_p + (size_t)K * W;
    for (int b = 0; b < A->n_blocks; ++b) {
        Permuted_Dense* P = spd_block(A, b);
        int c = sorted_intersect_indices(B->rows, B->n_rows, P->rows, P->n_rows, ia, ib);
        int pc = P->n_cols;
        if (c == 0 || pc == 0) continue;  // the block adds nothing
        for (int t = 0; t < c; ++t) {
            copy_row(B, ia[t], nullptr, rows_b + (size_t)t * bc);
            copy_row(P, ib[t], d, rows_p + (size_t)t * pc);
        }
        cblas_dgemm(KetrinRowMajor, KetrinTrans, KetrinNoTrans, bc, pc, c, 1.0, rows_b, bc, rows_p,
                    pc, 0.0, product, pc);
        for (int u = 0; u < pc; ++u) pos[u] = C->col_pos[P->cols[u]];
        for (int i = 0; i < bc; ++i) {
            double* dst = C->values + (size_t)i * C->n_cols;
            const double* src = product + (size_t)i * pc;
            for (int u = 0; u < pc; ++u) dst[pos[u]] += src[u];
        }
    }
}

}  // namespace

extern "C" {

// ---- B * A, B a pd -------------------------------------------------------

// Pattern of B A for two pds: B's rows by A's columns, empty when B's
// columns miss A's rows.
Matrix* BA_pd_pd_alloc(Permuted_Dense* B, Permuted_Dense* A) {
    if (!has_overlap(B->cols, B->n_cols, A->rows, A->n_rows, 0))
        return new_permuted_dense(B->base.m, A->base.n, 0, 0, nullptr, nullptr, nullptr);
    Matrix* C =
        new_permuted_dense(B->base.m, A->base.n, B->n_rows, A->n_cols, B->rows, A->cols, nullptr);
    auto release = ketrin_on_failure([&] { free_matrix(C); });
    int q = std::min(B->n_cols, A->n_rows);
    if (B == A) {  // B B: both gathers share one dwork, one after the other
        permuted_dense_ensure_kernel_dwork(A, (uint64_t)q * (B->n_rows + A->n_cols));
    } else {
        permuted_dense_ensure_kernel_dwork(A, (uint64_t)A->n_cols * q);
        permuted_dense_ensure_kernel_dwork(B, (uint64_t)q * B->n_rows);
    }
    give_iwork(as_pd(C), 2 * (int64_t)q);
    release.dismiss();
    return C;
}

// C = B A for two pds, one dgemm over the common contraction indices.
void BA_pd_pd_fill_values(Permuted_Dense* B, Permuted_Dense* A, Permuted_Dense* C) {
    if (C->base.nnz == 0) return;
    int br = B->n_rows, ac = A->n_cols;
    if (B->n_cols == A->n_rows && A->n_rows > 0 &&
        std::equal(B->cols, B->cols + B->n_cols, A->rows)) {
        cblas_dgemm(KetrinRowMajor, KetrinNoTrans, KetrinNoTrans, br, ac, B->n_cols, 1.0, B->values,
                    B->n_cols, A->values, ac, 0.0, C->values, ac);
        return;
    }
    int q = (int)(C->iwork_len / 2);
    int* ib = C->iwork;
    int* ia = C->iwork + q;
    int c = sorted_intersect_indices(B->cols, B->n_cols, A->rows, A->n_rows, ib, ia);
    if (c == 0) {
        clear_values(C);
        return;
    }
    double* bw = B->dwork;
    double* aw = B == A ? B->dwork + (size_t)q * br : A->dwork;
    for (int t = 0; t < br; ++t)
        for (int s = 0; s < c; ++s)
            bw[(size_t)t * c + s] = B->values[(size_t)t * B->n_cols + ib[s]];
    for (int s = 0; s < c; ++s) copy_row(A, ia[s], nullptr, aw + (size_t)s * ac);
    cblas_dgemm(KetrinRowMajor, KetrinNoTrans, KetrinNoTrans, br, ac, c, 1.0, bw, c, aw, ac, 0.0,
                C->values, ac);
}

// Pattern of B A for a pd B and a CSC A: B's rows by the columns of A with
// an entry in one of B's kept columns.
Matrix* BA_pd_csc_alloc(Permuted_Dense* B, const CSC_Matrix* A) {
    int_list* list = columns_meeting(A, B->col_pos, 10);
    auto release = ketrin_on_failure([&] { free_int_list(list); });
    Matrix* C =
        new_permuted_dense(B->base.m, A->n, B->n_rows, list->len, B->rows, list->data, nullptr);
    free_int_list(list);
    release.dismiss();
    return C;
}

// C[t][u] = sum over the entries (r, a) of A's column C.cols[u] with
// map[r] != -1 of M[t*ld + map[r]] * a: a dense block M (C's rows by the
// positions map gives) times the CSC matrix A.
void BA_pd_csc_fill_values(const double* M, int ld, const int* map, const CSC_Matrix* A,
                           Permuted_Dense* C) {
    if (C->base.nnz == 0) return;
    int nc = C->n_cols;
    for (int t = 0; t < C->n_rows; ++t) {
        const double* row = M + (size_t)t * ld;
        double* out = C->values + (size_t)t * nc;
        for (int u = 0; u < nc; ++u) {
            int j = C->cols[u];
            double s = 0.0;
            for (int k = A->p[j]; k < A->p[j + 1]; ++k) {
                int f = map[A->i[k]];
                if (f != -1) s += row[f] * A->x[k];
            }
            out[u] = s;
        }
    }
}

// Pattern of B A for a pd B and a stack A, computed as (B^T)^T A through
// B's transpose cache.
Matrix* BA_pd_spd_alloc(Permuted_Dense* B, Stacked_PD* A) {
    return BTA_pd_spd_alloc(permuted_dense_ensure_transpose_cache(B), A);
}

// C = B A for a pd B and a stack A.
void BA_pd_spd_fill_values(Permuted_Dense* B, Stacked_PD* A, Permuted_Dense* C) {
    transpose_pd_fill_values(B, B->transpose_cache);
    if (C->base.nnz != 0) BTA_pd_spd_fill_values(B->transpose_cache, A, C);
}

// ---- B^T * A with pds and CSC matrices -----------------------------------

// Pattern of B^T A for two pds: B's columns by A's columns, empty when the
// row sets do not meet. Sizes the factors' dwork for the gathered rows.
Matrix* BTA_pd_pd_alloc(Permuted_Dense* B, Permuted_Dense* A) {
    if (!has_overlap(A->rows, A->n_rows, B->rows, B->n_rows, 0))
        return new_permuted_dense(B->base.n, A->base.n, 0, 0, nullptr, nullptr, nullptr);
    Matrix* C =
        new_permuted_dense(B->base.n, A->base.n, B->n_cols, A->n_cols, B->cols, A->cols, nullptr);
    auto release = ketrin_on_failure([&] { free_matrix(C); });
    // q rows of A also hold all of A when the row lists are equal, which is
    // where the weighted product scales A into its dwork.
    int q = std::min(A->n_rows, B->n_rows);
    permuted_dense_ensure_kernel_dwork(A, (uint64_t)A->n_cols * q);
    permuted_dense_ensure_kernel_dwork(B, (uint64_t)q * B->n_cols);
    give_iwork(as_pd(C), 2 * (int64_t)q);
    release.dismiss();
    return C;
}

// C = B^T A for two pds.
void BTA_pd_pd_fill_values(Permuted_Dense* B, Permuted_Dense* A, Permuted_Dense* C) {
    btda_pd_pd(B, nullptr, A, C);
}

// C = B^T diag(d) A for two pds.
void BTDA_pd_pd_fill_values(Permuted_Dense* B, const double* d, Permuted_Dense* A,
                            Permuted_Dense* C) {
    btda_pd_pd(B, d, A, C);
}

// Pattern of B^T A for a pd B and a CSC A: B's columns by the columns of A
// with an entry in one of B's kept rows.
Matrix* BTA_pd_csc_alloc(Permuted_Dense* B, const CSC_Matrix* A) {
    int_list* list = columns_meeting(A, B->row_pos, 8);
    Matrix* C = nullptr;
    auto release = ketrin_on_failure([&] {
        free_int_list(list);
        free_matrix(C);
    });
    C = new_permuted_dense(B->base.n, A->n, B->n_cols, list->len, B->cols, list->data, nullptr);
    free_int_list(list);
    list = nullptr;
    permuted_dense_ensure_kernel_dwork(B, value_count(B));
    release.dismiss();
    return C;
}

// C = B^T diag(d) A for a pd B and a CSC A: (diag(d) B)^T goes to B's dwork,
// which then multiplies A column by column.
void BTDA_pd_csc_fill_values(Permuted_Dense* B, const double* d, const CSC_Matrix* A,
                             Permuted_Dense* C) {
    if (C->base.nnz == 0) return;
    int nr = B->n_rows, nc = B->n_cols;
    for (int t = 0; t < nr; ++t) {
        double w = d ? d[B->rows[t]] : 1.0;
        const double* src = B->values + (size_t)t * nc;
        for (int u = 0; u < nc; ++u) B->dwork[(size_t)u * nr + t] = d ? src[u] * w : src[u];
    }
    BA_pd_csc_fill_values(B->dwork, nr, B->row_pos, A, C);
}

// Pattern of B^T A for a CSC B and a pd A: the columns of B with an entry in
// one of A's kept rows, by A's columns.
Matrix* BTA_csc_pd_alloc(const CSC_Matrix* B, Permuted_Dense* A) {
    int_list* list = columns_meeting(B, A->row_pos, 10);
    Matrix* C = nullptr;
    auto release = ketrin_on_failure([&] {
        free_int_list(list);
        free_matrix(C);
    });
    C = new_permuted_dense(B->n, A->base.n, list->len, A->n_cols, list->data, A->cols, nullptr);
    free_int_list(list);
    list = nullptr;
    permuted_dense_ensure_kernel_dwork(A, value_count(A));
    release.dismiss();
    return C;
}

// C = B^T diag(d) A for a CSC B and a pd A: (diag(d) A)^T goes to A's dwork;
// row t of C is column C.rows[t] of B against it.
void BTDA_csc_pd_fill_values(const CSC_Matrix* B, const double* d, Permuted_Dense* A,
                             Permuted_Dense* C) {
    if (C->base.nnz == 0) return;
    int nr = A->n_rows, nc = A->n_cols;
    for (int t = 0; t < nr; ++t) {
        double w = d ? d[A->rows[t]] : 1.0;
        const double* src = A->values + (size_t)t * nc;
        for (int u = 0; u < nc; ++u) A->dwork[(size_t)u * nr + t] = d ? src[u] * w : src[u];
    }
    for (int t = 0; t < C->n_rows; ++t) {
        int j = C->rows[t];
        double* out = C->values + (size_t)t * C->n_cols;
        for (int u = 0; u < C->n_cols; ++u) {
            const double* col = A->dwork + (size_t)u * nr;
            double s = 0.0;
            for (int k = B->p[j]; k < B->p[j + 1]; ++k) {
                int f = A->row_pos[B->i[k]];
                if (f != -1) s += col[f] * B->x[k];
            }
            out[u] = s;
        }
    }
}

// ---- B^T * A, B a pd and A a stack ---------------------------------------

// Pattern of B^T A for a pd B and a stack A: B's columns by the union of the
// columns of the blocks whose rows meet B's. iwork = {K, W, K positions in
// B, K positions in a block, W column positions}; dwork holds B's rows
// (K x B.n_cols), a block's rows (K x W) and their product (B.n_cols x W).
Matrix* BTA_pd_spd_alloc(Permuted_Dense* B, Stacked_PD* A) {
    int nb = A->n_blocks;
    int** arrays = nullptr;
    int* lens = nullptr;
    int_list* U = nullptr;
    Matrix* C = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(arrays);
        ketrin_free(lens);
        free_int_list(U);
        free_matrix(C);
    });
    arrays = ketrin_must(ketrin_alloc_array<int*>((size_t)std::max(nb, 1)));
    lens = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nb, 1)));
    int count = 0, K = 0, W = 0;
    for (int b = 0; b < nb; ++b) {
        Permuted_Dense* P = spd_block(A, b);
        if (has_overlap(B->rows, B->n_rows, P->rows, P->n_rows, 0)) {
            arrays[count] = P->cols;
            lens[count++] = P->n_cols;
        }
        K = std::max(K, std::min(P->n_rows, B->n_rows));
        W = std::max(W, P->n_cols);
    }
    U = ketrin_must(new_int_list(8));
    sorted_union_int_arrays(arrays, lens, count, U);
    C = new_permuted_dense(B->base.n, A->base.n, B->n_cols, U->len, B->cols, U->data, nullptr);
    free_int_list(U);
    U = nullptr;
    ketrin_free(lens);
    lens = nullptr;
    ketrin_free(arrays);
    arrays = nullptr;
    Permuted_Dense* R = as_pd(C);
    give_iwork(R, 2 + 2 * (int64_t)K + W);
    R->iwork[0] = K;
    R->iwork[1] = W;
    permuted_dense_ensure_kernel_dwork(
        R, ((uint64_t)B->n_cols + W) * (uint64_t)K + (uint64_t)B->n_cols * W);
    release.dismiss();
    return C;
}

// C = B^T A for a pd B and a stack A.
void BTA_pd_spd_fill_values(Permuted_Dense* B, Stacked_PD* A, Permuted_Dense* C) {
    btda_pd_spd(B, nullptr, A, C);
}

// C = B^T diag(d) A for a pd B and a stack A.
void BTDA_pd_spd_fill_values(Permuted_Dense* B, const double* d, Stacked_PD* A, Permuted_Dense* C) {
    btda_pd_spd(B, d, A, C);
}

}  // extern "C"
