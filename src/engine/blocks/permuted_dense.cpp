// Permuted_Dense: a dense block on kept rows and kept columns, with every
// value operation on plain copies or BLAS.
#include "engine/blocks/permuted_dense.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/blas.h"
#include "engine/runtime/index_utils.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/kron.h"

namespace {

Permuted_Dense* pd(Matrix* A) { return as_pd(A); }

size_t value_count(const Permuted_Dense* A) { return (size_t)A->n_rows * (size_t)A->n_cols; }

int* copy_ints(const int* src, int count) {
    int* out = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(count, 0)));
    if (count > 0) std::memcpy(out, src, (size_t)count * sizeof(int));
    return out;
}

// Inverse of an ascending index list over [0, len): -1 where not listed.
int* position_table(const int* list, int count, int len) {
    int* pos = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(len, 0)));
    std::fill(pos, pos + std::max(len, 0), -1);
    for (int t = 0; t < count; ++t) pos[list[t]] = t;
    return pos;
}

// Copies the block's values into out, scaling row t by d[rows[t]] (no
// scaling when d is null).
void copy_scaled_rows(const Permuted_Dense* A, const double* d, double* out) {
    int count = (int)value_count(A);
    if (count == 0) return;
    cblas_dcopy(count, A->values, 1, out, 1);
    if (!d) return;
    for (int t = 0; t < A->n_rows; ++t)
        cblas_dscal(A->n_cols, d[A->rows[t]], out + (size_t)t * A->n_cols, 1);
}

// y = (I_p (x) A) x for a full block: Y = X A^T with X p x n and Y p x m, row by row.
void pd_block_left_mult_vec(Matrix* A, const double* x, double* y, int p) {
    if (p <= 0 || A->m <= 0) return;
    if (A->n <= 0) {  // no columns: every output is an empty sum
        std::fill(y, y + (size_t)p * A->m, 0.0);
        return;
    }
    cblas_dgemm(KetrinRowMajor, KetrinNoTrans, KetrinTrans, p, A->m, A->n, 1.0, x, A->n, A->x, A->n,
                0.0, y, A->m);
}

// Pattern of (I_p (x) A) J for a full block; its value phase needs n doubles of dwork.
CSC_Matrix* pd_block_left_mult_sparsity(Matrix* A, const CSC_Matrix* J, int p) {
    CSC_Matrix* C = I_kron_A_alloc(A->m, A->n, A->x, J, p);
    auto release = ketrin_on_failure([&] { free_CSC_matrix(C); });
    permuted_dense_ensure_kernel_dwork(pd(A), (uint64_t)std::max(A->n, 0));
    release.dismiss();
    return C;
}

// C = (I_p (x) A) J for a full block, values only.
void pd_block_left_mult_values(Matrix* A, const CSC_Matrix* J, CSC_Matrix* C) {
    I_kron_A_fill_values(A->m, A->n, A->x, J, C, pd(A)->dwork);
}

Matrix* pd_copy_sparsity(Matrix* A) { return copy_sparsity_pd_alloc(pd(A)); }

void pd_DA_fill_values(const double* d, Matrix* A, Matrix* C) {
    DA_pd_fill_values(d, pd(A), pd(C));
}

Matrix* pd_ATA_alloc(Matrix* A) { return ATA_pd_alloc(pd(A)); }

void pd_ATDA_fill_values(Matrix* A, const double* d, Matrix* C) {
    ATDA_pd_fill_values(pd(A), d, pd(C));
}

Matrix* pd_transpose_alloc(Matrix* A) { return transpose_pd_alloc(pd(A)); }

void pd_transpose_fill_values(Matrix* A, Matrix* C) { transpose_pd_fill_values(pd(A), pd(C)); }

// CSR view sharing the block's values: rows ascend, so kept row t occupies
// positions t*n_cols onward in the view as in the block.
CSR_Matrix* pd_to_csr(Matrix* M) {
    Permuted_Dense* A = pd(M);
    if (A->csr_view) return A->csr_view;
    CSR_Matrix* V = new_CSR_matrix(M->m, M->n, M->nnz);
    ketrin_free(V->x);
    V->x = A->values;
    std::fill(V->p, V->p + M->m + 1, 0);
    for (int t = 0; t < A->n_rows; ++t) V->p[A->rows[t] + 1] = A->n_cols;
    cumsum(V->p, M->m);
    for (int t = 0; t < A->n_rows; ++t)
        if (A->n_cols > 0)
            std::memcpy(V->i + (size_t)t * A->n_cols, A->cols, (size_t)A->n_cols * sizeof(int));
    A->csr_view = V;
    return V;
}

void pd_refresh_csc_values(Matrix*) {}

Matrix* pd_index_alloc(Matrix* A, const int* idx, int k) { return index_pd_alloc(pd(A), idx, k); }

void pd_index_fill_values(Matrix* A, const int* idx, int k, Matrix* C) {
    index_pd_fill_values(pd(A), idx, k, pd(C));
}

Matrix* pd_promote_alloc(Matrix* A, int k) { return promote_pd_alloc(pd(A), k); }

void pd_promote_fill_values(Matrix* A, Matrix* C) { promote_pd_fill_values(pd(A), pd(C)); }

Matrix* pd_broadcast_alloc(Matrix* A, int mode, int d1, int d2) {
    return broadcast_pd_alloc(pd(A), mode, d1, d2);
}

void pd_broadcast_fill_values(Matrix* A, int mode, int d1, int d2, Matrix* C) {
    broadcast_pd_fill_values(pd(A), mode, d1, d2, pd(C));
}

Matrix* pd_diag_vec_alloc(Matrix* A) { return diag_vec_pd_alloc(pd(A)); }

void pd_diag_vec_fill_values(Matrix* A, Matrix* C) { diag_vec_pd_fill_values(pd(A), pd(C)); }

// Row summation: values only move between rows and keep their column
// position u, so idx_map[t*n_cols + u] = (result row of row t)*n_cols + u.
Matrix* pd_sum_rows_alloc(Matrix* M, int axis, int d1, int* idx_map) {
    Permuted_Dense* A = pd(M);
    int nr = A->n_rows, nc = A->n_cols;
    int *kept = nullptr, *target = nullptr, *residue_pos = nullptr;
    unsigned char* marks = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(kept);
        ketrin_free(target);
        ketrin_free(residue_pos);
        ketrin_free(marks);
    });
    kept = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nr, 1)));
    target = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nr, 1)));
    int count = 0, result_m;
    if (axis == -1) {
        kept[count++] = 0;
        std::fill(target, target + nr, 0);
        result_m = 1;
    } else if (axis == 0) {
        // rows ascend, so equal quotients are consecutive
        for (int t = 0; t < nr; ++t) {
            int q = A->rows[t] / d1;
            if (count == 0 || kept[count - 1] != q) kept[count++] = q;
            target[t] = count - 1;
        }
        result_m = M->m / d1;
    } else {
        marks = ketrin_must(ketrin_zero_array<unsigned char>((size_t)d1));
        for (int t = 0; t < nr; ++t) marks[A->rows[t] % d1] = 1;
        residue_pos = ketrin_must(ketrin_alloc_array<int>((size_t)d1));
        for (int r = 0; r < d1; ++r)
            if (marks[r]) {
                residue_pos[r] = count;
                kept[count++] = r;
            }
        for (int t = 0; t < nr; ++t) target[t] = residue_pos[A->rows[t] % d1];
        result_m = d1;
    }
    Matrix* R = new_permuted_dense(result_m, M->n, count, nc, kept, A->cols, nullptr);
    for (int t = 0; t < nr; ++t)
        for (int u = 0; u < nc; ++u) idx_map[(size_t)t * nc + u] = target[t] * nc + u;
    ketrin_free(target);
    ketrin_free(kept);
    ketrin_free(residue_pos);
    ketrin_free(marks);
    release.dismiss();
    return R;
}

void pd_free(Matrix* M) {
    Permuted_Dense* A = pd(M);
    ketrin_free(A->rows);
    ketrin_free(A->cols);
    ketrin_free(A->col_pos);
    ketrin_free(A->row_pos);
    if (A->csr_view) {
        A->csr_view->x = nullptr;  // the view shares the block's values
        free_CSR_matrix(A->csr_view);
    }
    if (A->owns_values) ketrin_free(A->values);
    ketrin_free(A->dwork);
    ketrin_free(A->iwork);
    if (A->transpose_cache) free_matrix(&A->transpose_cache->base);
    ketrin_free(A);
}

}  // namespace

extern "C" {

// New pd on the given kept rows and columns (copied); values copied when given.
// n_rows * n_cols is checked past int before anything is allocated; a
// failure later releases what was made.
Matrix* new_permuted_dense(int m, int n, int n_rows, int n_cols, const int* rows, const int* cols,
                           const double* values) {
    if (m < 0 || n < 0 || n_rows < 0 || n_cols < 0)
        ketrin_fail("Error in new_permuted_dense: negative size\n");
    int nnz = ketrin_int_count(ketrin_count_mul(n_rows, n_cols), "new_permuted_dense",
                               "a dense block");
    Permuted_Dense* A = ketrin_must(ketrin_zero_array<Permuted_Dense>(1));
    Matrix* M = &A->base;
    auto release = ketrin_on_failure([&] { pd_free(M); });
    M->m = m;
    M->n = n;
    M->nnz = nnz;
    M->is_pd = true;
    M->is_spd = false;
    M->block_left_mult_vec = pd_block_left_mult_vec;
    M->block_left_mult_sparsity = pd_block_left_mult_sparsity;
    M->block_left_mult_values = pd_block_left_mult_values;
    M->copy_sparsity = pd_copy_sparsity;
    M->DA_fill_values = pd_DA_fill_values;
    M->ATA_alloc = pd_ATA_alloc;
    M->ATDA_fill_values = pd_ATDA_fill_values;
    M->transpose_alloc = pd_transpose_alloc;
    M->transpose_fill_values = pd_transpose_fill_values;
    M->to_csr = pd_to_csr;
    M->refresh_csc_values = pd_refresh_csc_values;
    M->index_alloc = pd_index_alloc;
    M->index_fill_values = pd_index_fill_values;
    M->promote_alloc = pd_promote_alloc;
    M->promote_fill_values = pd_promote_fill_values;
    M->broadcast_alloc = pd_broadcast_alloc;
    M->broadcast_fill_values = pd_broadcast_fill_values;
    M->diag_vec_alloc = pd_diag_vec_alloc;
    M->diag_vec_fill_values = pd_diag_vec_fill_values;
    M->sum_rows_alloc = pd_sum_rows_alloc;
    M->free = pd_free;
    A->n_rows = n_rows;
    A->n_cols = n_cols;
    A->rows = copy_ints(rows, n_rows);
    A->cols = copy_ints(cols, n_cols);
    A->col_pos = position_table(cols, n_cols, n);
    A->row_pos = position_table(rows, n_rows, m);
    size_t count = value_count(A);
    // Zero-filled so that a block read before its first fill shows zeros.
    A->values = ketrin_must(ketrin_zero_array<double>(count));
    A->owns_values = true;
    if (values && count > 0) std::memcpy(A->values, values, count * sizeof(double));
    M->x = A->values;
    release.dismiss();
    return M;
}

// A fully dense m x n block.
Matrix* new_permuted_dense_full(int m, int n, const double* values) {
    ketrin_int_count(ketrin_count_mul(std::max(m, 0), std::max(n, 0)), "new_permuted_dense",
                     "a dense block");
    int *rows = nullptr, *cols = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(rows);
        ketrin_free(cols);
    });
    rows = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(m, 0)));
    cols = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(n, 0)));
    for (int r = 0; r < m; ++r) rows[r] = r;
    for (int c = 0; c < n; ++c) cols[c] = c;
    Matrix* M = new_permuted_dense(m, n, m, n, rows, cols, values);
    ketrin_free(rows);
    ketrin_free(cols);
    release.dismiss();
    return M;
}

// Grows dwork to hold count doubles (old contents dropped); never shrinks. A
// failure keeps the old scratch.
void permuted_dense_ensure_kernel_dwork(Permuted_Dense* A, uint64_t count) {
    if (A->dwork_len >= count) return;
    double* grown = ketrin_must(ketrin_alloc_array<double>((size_t)count));
    ketrin_free(A->dwork);
    A->dwork = grown;
    A->dwork_len = count;
}

// The block's transpose, made on first need; values filled by the caller.
Permuted_Dense* permuted_dense_ensure_transpose_cache(Permuted_Dense* A) {
    if (!A->transpose_cache) A->transpose_cache = as_pd(transpose_pd_alloc(A));
    return A->transpose_cache;
}

Matrix* copy_sparsity_pd_alloc(Permuted_Dense* A) {
    return new_permuted_dense(A->base.m, A->base.n, A->n_rows, A->n_cols, A->rows, A->cols,
                              nullptr);
}

Matrix* transpose_pd_alloc(Permuted_Dense* A) {
    return new_permuted_dense(A->base.n, A->base.m, A->n_cols, A->n_rows, A->cols, A->rows,
                              nullptr);
}

// C = A^T: the dense block transposed.
void transpose_pd_fill_values(Permuted_Dense* A, Permuted_Dense* C) {
    A_transpose(C->values, A->values, A->n_rows, A->n_cols);
}

// C = diag(d) A; C has A's rows and columns.
void DA_pd_fill_values(const double* d, Permuted_Dense* A, Permuted_Dense* C) {
    copy_scaled_rows(A, d, C->values);
}

// Pattern of A^T A: a dense block on A's columns; its fill scales A into dwork.
Matrix* ATA_pd_alloc(Permuted_Dense* A) {
    ketrin_int_count(ketrin_count_mul(A->n_cols, A->n_cols), "ATA_alloc",
                     "the pattern of A^T A");
    Matrix* C = new_permuted_dense(A->base.n, A->base.n, A->n_cols, A->n_cols, A->cols, A->cols,
                                   nullptr);
    auto release = ketrin_on_failure([&] { free_matrix(C); });
    permuted_dense_ensure_kernel_dwork(A, value_count(A));
    release.dismiss();
    return C;
}

// C = A^T diag(d) A = V^T (D V) over A's columns.
void ATDA_pd_fill_values(Permuted_Dense* A, const double* d, Permuted_Dense* C) {
    int nr = A->n_rows, nc = A->n_cols;
    if (C->base.nnz == 0) return;
    if (nr == 0) {  // no kept rows: the product is an empty sum
        std::fill(C->values, C->values + value_count(C), 0.0);
        return;
    }
    copy_scaled_rows(A, d, A->dwork);
    cblas_dgemm(KetrinRowMajor, KetrinTrans, KetrinNoTrans, nc, nc, nr, 1.0, A->values, nc,
                A->dwork, nc, 0.0, C->values, nc);
    // The product of V^T and DV is symmetric only up to rounding; a Hessian
    // handed to a solver is exactly symmetric, as the sparse kernel makes it.
    for (int i = 0; i < nc; ++i)
        for (int j = 0; j < i; ++j) C->values[(size_t)i * nc + j] = C->values[(size_t)j * nc + i];
}

// Row gather: result row r is kept when its source row idx[r] is kept.
Matrix* index_pd_alloc(Permuted_Dense* A, const int* idx, int k) {
    int count = 0;
    for (int r = 0; r < k; ++r)
        if (A->row_pos[idx[r]] >= 0) ++count;
    ketrin_int_count(ketrin_count_mul(count, A->n_cols), "index_alloc", "the gathered Jacobian");
    int* kept = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(count, 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(kept); });
    count = 0;
    for (int r = 0; r < k; ++r)
        if (A->row_pos[idx[r]] >= 0) kept[count++] = r;
    Matrix* C = new_permuted_dense(k, A->base.n, count, A->n_cols, kept, A->cols, nullptr);
    ketrin_free(kept);
    release.dismiss();
    return C;
}

// Values of the row gather: C's row t is A's row at idx[C.rows[t]].
void index_pd_fill_values(Permuted_Dense* A, const int* idx, int, Permuted_Dense* C) {
    size_t nc = (size_t)A->n_cols;
    if (nc == 0) return;
    for (int t = 0; t < C->n_rows; ++t)
        std::memcpy(C->values + t * nc, A->values + A->row_pos[idx[C->rows[t]]] * nc,
                    nc * sizeof(double));
}

// k copies of A's only row (no kept rows when A has none).
Matrix* promote_pd_alloc(Permuted_Dense* A, int k) {
    if (A->n_rows == 0)
        return new_permuted_dense(k, A->base.n, 0, A->n_cols, nullptr, A->cols, nullptr);
    promote_nnz(k, A->n_cols);
    int* rows = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(k, 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(rows); });
    for (int r = 0; r < k; ++r) rows[r] = r;
    Matrix* C = new_permuted_dense(k, A->base.n, k, A->n_cols, rows, A->cols, nullptr);
    ketrin_free(rows);
    release.dismiss();
    return C;
}

void promote_pd_fill_values(Permuted_Dense* A, Permuted_Dense* C) {
    if (A->n_rows != 0) tile_double(C->values, A->values, A->n_cols, C->n_rows);
}

// Broadcast to d1 x d2 (column-major numbering); see the Matrix slot.
Matrix* broadcast_pd_alloc(Permuted_Dense* A, int mode, int d1, int d2) {
    int nr = A->n_rows, count = 0;
    int out_rows = broadcast_rows(d1, d2);
    broadcast_nnz(mode, d1, d2, A->base.nnz);
    // Kept rows: every child row repeated, at most out_rows of them.
    size_t cap = mode == 2 ? (size_t)out_rows : mode == 1 ? (size_t)d2 * nr : (size_t)d1 * nr;
    int* rows = ketrin_must(ketrin_alloc_array<int>(std::max<size_t>(cap, 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(rows); });
    if (nr > 0) {
        if (mode == 2) {
            for (int r = 0; r < out_rows; ++r) rows[count++] = r;
        } else if (mode == 1) {
            for (int j = 0; j < d2; ++j)
                for (int t = 0; t < nr; ++t) rows[count++] = j * d1 + A->rows[t];
        } else {
            for (int t = 0; t < nr; ++t)
                for (int s = 0; s < d1; ++s) rows[count++] = A->rows[t] * d1 + s;
        }
    }
    Matrix* C = new_permuted_dense(out_rows, A->base.n, count, A->n_cols, rows, A->cols, nullptr);
    ketrin_free(rows);
    release.dismiss();
    return C;
}

void broadcast_pd_fill_values(Permuted_Dense* A, int mode, int d1, int d2, Permuted_Dense* C) {
    if (A->n_rows == 0) return;
    int nc = A->n_cols;
    if (mode == 2) {
        tile_double(C->values, A->values, nc, C->n_rows);
    } else if (mode == 1) {
        tile_double(C->values, A->values, (int)value_count(A), d2);
    } else {
        for (int t = 0; t < C->n_rows; ++t)
            std::copy(A->values + (size_t)(t / d1) * nc, A->values + (size_t)(t / d1 + 1) * nc,
                      C->values + (size_t)t * nc);
    }
}

// The vector's Jacobian placed on the diagonal of an s x s matrix (s = A.m).
Matrix* diag_vec_pd_alloc(Permuted_Dense* A) {
    int s = A->base.m;
    int out_rows = diag_vec_rows(s);
    int* rows = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(A->n_rows, 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(rows); });
    for (int t = 0; t < A->n_rows; ++t) rows[t] = (s + 1) * A->rows[t];
    Matrix* C =
        new_permuted_dense(out_rows, A->base.n, A->n_rows, A->n_cols, rows, A->cols, nullptr);
    ketrin_free(rows);
    release.dismiss();
    return C;
}

void diag_vec_pd_fill_values(Permuted_Dense* A, Permuted_Dense* C) {
    if (A->n_rows != 0 && value_count(A) > 0)
        std::memcpy(C->values, A->values, value_count(A) * sizeof(double));
}

}  // extern "C"
