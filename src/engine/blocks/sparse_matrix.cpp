// Sparse_Matrix: the general derivative block, a wrapper of one CSR matrix.
#include <climits>
#include <cstring>

#include "engine/blocks/matrix.h"
#include "engine/runtime/index_utils.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/kron.h"
#include "engine/sparse/products.h"
#include "engine/sparse/row_sums.h"

namespace {

// Valid only for a Matrix made by new_sparse_matrix, which hands out the address of the base
// inside its Sparse_Matrix.
Sparse_Matrix* sp(Matrix* A) { return reinterpret_cast<Sparse_Matrix*>(A); }
CSR_Matrix* csr_of(Matrix* A) { return sp(A)->csr; }

// Takes ownership of C; if the wrapper cannot be allocated, new_sparse_matrix frees C before
// failing.
Matrix* wrap(CSR_Matrix* C) { return new_sparse_matrix(C); }

void sp_block_left_mult_vec(Matrix* A, const double* x, double* y, int p) {
    block_left_multiply_vec(csr_of(A), x, y, p);
}

CSC_Matrix* sp_block_left_mult_sparsity(Matrix* A, const CSC_Matrix* J, int p) {
    return block_left_multiply_fill_sparsity(csr_of(A), J, p);
}

void sp_block_left_mult_values(Matrix* A, const CSC_Matrix* J, CSC_Matrix* C) {
    block_left_multiply_fill_values(csr_of(A), J, C);
}

Matrix* sp_copy_sparsity(Matrix* A) { return wrap(new_csr_copy_sparsity(csr_of(A))); }

void sp_DA_fill_values(const double* d, Matrix* A, Matrix* C) {
    DA_fill_values(d, csr_of(A), csr_of(C));
}

Matrix* sp_ATA_alloc(Matrix* A) {
    // ATA_alloc works from the column form, so the CSC cache is built first; only its pattern is
    // needed here.
    sparse_matrix_ensure_csc_cache(sp(A));
    return wrap(ATA_alloc(sp(A)->csc));
}

// Reads the cached CSC values: the caller refreshes them first.
void sp_ATDA_fill_values(Matrix* A, const double* d, Matrix* C) {
    ATDA_fill_values(sp(A)->csc, d, csr_of(C));
}

Matrix* sp_transpose_alloc(Matrix* A) {
    // The scratch is kept in the result's at_work because AT_fill_values later needs the same
    // array that AT_alloc filled; until C owns it, the guard frees it if wrap fails.
    int* work = ketrin_must(ketrin_alloc_array<int>((size_t)A->n));
    auto release = ketrin_on_failure([&] { ketrin_free(work); });
    Matrix* C = wrap(AT_alloc(csr_of(A), work));
    sp(C)->at_work = work;
    release.dismiss();
    return C;
}

void sp_transpose_fill_values(Matrix* A, Matrix* C) {
    // C must come from sp_transpose_alloc on this A, since the fill reads the scratch stored
    // there.
    AT_fill_values(csr_of(A), csr_of(C), sp(C)->at_work);
}

// Returns the block's own CSR, so writes through the view change the block's values.
CSR_Matrix* sp_to_csr(Matrix* A) { return csr_of(A); }

void sp_refresh_csc_values(Matrix* A) {
    Sparse_Matrix* S = sp(A);
    // Builds the cache on first use, then copies the current CSR values into it;
    // sp_ATDA_fill_values reads only these.
    sparse_matrix_ensure_csc_cache(S);
    csr_to_csc_fill_values(S->csr, S->csc, S->csc_work);
}

Matrix* sp_index_alloc(Matrix* A, const int* idx, int k) { return sparse_index_alloc(sp(A), idx, k); }

void sp_index_fill_values(Matrix* A, const int* idx, int k, Matrix* C) {
    const CSR_Matrix* S = csr_of(A);
    CSR_Matrix* R = csr_of(C);
    if (R->values_shared) return;  // gathered from unit rows: the ones, constant
    // Row offsets of R were set at alloc, so each gathered row's values go to R->p[r]; e.g. idx =
    // {2, 0} copies row 2 first, then row 0.
    for (int r = 0; r < k; ++r) {
        int start = S->p[idx[r]], len = S->p[idx[r] + 1] - start;
        std::memcpy(R->x + R->p[r], S->x + start, (size_t)len * sizeof(double));
    }
}

Matrix* sp_promote_alloc(Matrix* A, int k) {
    const CSR_Matrix* S = csr_of(A);
    int a = S->nnz;
    int nnz = promote_nnz(k, a);
    CSR_Matrix* R = new_CSR_matrix(k, S->n, nnz);
    // Every result row repeats A's whole column list, so row r spans [r*a, (r+1)*a); with a = 3
    // and k = 2, p becomes {0, 3, 6}.
    for (int r = 0; r < k; ++r) {
        std::memcpy(R->i + (size_t)r * a, S->i, (size_t)a * sizeof(int));
        R->p[r + 1] = (r + 1) * a;
    }
    return wrap(R);
}

void sp_promote_fill_values(Matrix* A, Matrix* C) {
    const CSR_Matrix* S = csr_of(A);
    // Copies the value array C->m times, in the same order as the tiled pattern.
    tile_double(C->x, S->x, S->nnz, C->m);
}

Matrix* sp_broadcast_alloc(Matrix* A, int mode, int d1, int d2) {
    const CSR_Matrix* S = csr_of(A);
    int a = S->nnz;
    int rows = broadcast_rows(d1, d2);
    int nnz = broadcast_nnz(mode, d1, d2, a);
    CSR_Matrix* R;
    if (mode == 0) {
        R = new_CSR_matrix(rows, S->n, nnz);
        // Mode 0 repeats row c of S d1 times in a row; the rows before group c hold d1*start
        // entries. With d1 = 2 and row c at start 4 with length 2, result rows 2c and 2c+1 span
        // [8, 10) and [10, 12).
        for (int c = 0; c < d2; ++c) {
            int start = S->p[c], len = S->p[c + 1] - start;
            tile_int(R->i + (size_t)d1 * start, S->i + start, len, d1);
            for (int t = 0; t < d1; ++t) R->p[c * d1 + t + 1] = d1 * start + (t + 1) * len;
        }
    } else if (mode == 1) {
        R = new_CSR_matrix(rows, S->n, nnz);
        // Mode 1 tiles the whole pattern d2 times: result row j*d1 + r is row r of S.
        tile_int(R->i, S->i, a, d2);
        int total = 0;
        for (int j = 0; j < d2; ++j)
            for (int r = 0; r < d1; ++r) {
                R->p[j * d1 + r] = total;
                total += S->p[r + 1] - S->p[r];
            }
        R->p[rows] = total;
    } else {
        R = new_CSR_matrix(rows, S->n, nnz);
        // In the last mode every result row holds all a entries of S, so p[t] = t*a.
        tile_int(R->i, S->i, a, rows);
        for (int t = 0; t <= rows; ++t) R->p[t] = t * a;
    }
    return wrap(R);
}

void sp_broadcast_fill_values(Matrix* A, int mode, int d1, int d2, Matrix* C) {
    const CSR_Matrix* S = csr_of(A);
    if (mode == 1) {
        tile_double(C->x, S->x, S->nnz, d2);
    } else if (mode == 2) {
        tile_double(C->x, S->x, S->nnz, C->m);
    } else {
        // Mode 0 values follow the pattern: d1 copies of each row, placed at d1 times the row's
        // start.
        for (int c = 0; c < d2; ++c) {
            int start = S->p[c], len = S->p[c + 1] - start;
            tile_double(C->x + (size_t)d1 * start, S->x + start, len, d1);
        }
    }
}

Matrix* sp_diag_vec_alloc(Matrix* A) {
    const CSR_Matrix* S = csr_of(A);
    int s = S->m;
    int rows = diag_vec_rows(s);
    CSR_Matrix* R = new_CSR_matrix(rows, S->n, S->nnz);
    int total = 0;
    for (int t = 0; t < rows; ++t) {
        // Only rows at multiples of s+1 get entries, as on the diagonal of a flattened s x s
        // matrix; with s = 3, rows 0, 4 and 8 take S's rows 0, 1 and 2, and the others stay empty.
        if (t % (s + 1) == 0) {
            int r = t / (s + 1), len = S->p[r + 1] - S->p[r];
            std::memcpy(R->i + total, S->i + S->p[r], (size_t)len * sizeof(int));
            total += len;
        }
        R->p[t + 1] = total;
    }
    // nnz is set to the count actually copied.
    R->nnz = total;
    return wrap(R);
}

void sp_diag_vec_fill_values(Matrix* A, Matrix* C) {
    const CSR_Matrix* S = csr_of(A);
    const CSR_Matrix* R = csr_of(C);
    int s = S->m;
    for (int r = 0; r < s; ++r) {
        int len = S->p[r + 1] - S->p[r];
        // Row r's values go to the start of result row r*(s+1), matching the pattern from
        // sp_diag_vec_alloc.
        std::memcpy(R->x + R->p[r * (s + 1)], S->x + S->p[r], (size_t)len * sizeof(double));
    }
}

Matrix* sp_sum_rows_alloc(Matrix* A, int axis, int d1, int* idx_map) {
    CSR_Matrix* S = csr_of(A);
    int c = S->n, z = S->nnz;
    // Result row count: 1 when all rows are summed, m/d1 for axis 0, d1 otherwise.
    int e = axis == -1 ? 1 : axis == 0 ? S->m / d1 : d1;
    int capacity = 0;
    if (axis == -1) {
        if (c > 0) capacity = c < z ? c : z;
    } else if (c > 0 && e > 0) {
        // The result cannot have more entries than z nor than c*e; the INT_MAX/c test avoids
        // overflow in c*e and then falls back to z. For example, c = 4, e = 3 and z = 20 give 12.
        capacity = e > INT_MAX / c ? z : (c * e < z ? c * e : z);
    }
    // Scratch sized for the larger of nnz and column count; the guard frees it if the result
    // allocation fails.
    int* work = ketrin_must(ketrin_alloc_array<int>((size_t)(z > c ? z : c)));
    auto release = ketrin_on_failure([&] { ketrin_free(work); });
    CSR_Matrix* R = new_CSR_matrix(e, c, capacity);
    release.dismiss();
    if (axis == -1)
        sum_all_rows_csr_alloc(S, R, work, idx_map);
    else if (axis == 0)
        sum_block_of_rows_csr_alloc(S, R, d1, work, idx_map);
    else
        sum_evenly_spaced_rows_csr_alloc(S, R, e, work, idx_map);
    ketrin_free(work);
    return wrap(R);
}

void sp_free(Matrix* A) {
    Sparse_Matrix* S = sp(A);
    // Releases the CSR, the CSC cache and both scratch arrays, some of which may still be null.
    free_CSR_matrix(S->csr);
    free_CSC_matrix(S->csc);
    ketrin_free(S->csc_work);
    ketrin_free(S->at_work);
    ketrin_free(S);
}

}  // namespace

extern "C" {

Matrix* share_sparsity(Matrix* A) {
    // Dense and stacked blocks get a fresh pattern copy; sparse ones go through
    // new_csr_sharing_pattern on their CSR.
    if (A->is_pd || A->is_spd) return A->copy_sparsity(A);
    return wrap(new_csr_sharing_pattern(csr_of(A)));
}

// Wraps A (taking ownership); x is A's value array, not a copy. A failure
// releases A too: the caller hands it over either way.
Matrix* new_sparse_matrix(CSR_Matrix* A) {
    // Zeroed, so csc, csc_work and at_work start null, which the cache builder and sp_free rely
    // on; is_pd and is_spd start false.
    Sparse_Matrix* S = ketrin_zero_array<Sparse_Matrix>(1);
    if (!S) {
        free_CSR_matrix(A);
        ketrin_fail("Error: out of memory\n");
    }
    Matrix* M = &S->base;
    M->m = A->m;
    M->n = A->n;
    M->nnz = A->nnz;
    // The block's values are A's own array, not a copy.
    M->x = A->x;
    M->block_left_mult_vec = sp_block_left_mult_vec;
    M->block_left_mult_sparsity = sp_block_left_mult_sparsity;
    M->block_left_mult_values = sp_block_left_mult_values;
    M->copy_sparsity = sp_copy_sparsity;
    M->DA_fill_values = sp_DA_fill_values;
    M->ATA_alloc = sp_ATA_alloc;
    M->ATDA_fill_values = sp_ATDA_fill_values;
    M->transpose_alloc = sp_transpose_alloc;
    M->transpose_fill_values = sp_transpose_fill_values;
    M->to_csr = sp_to_csr;
    M->refresh_csc_values = sp_refresh_csc_values;
    M->index_alloc = sp_index_alloc;
    M->index_fill_values = sp_index_fill_values;
    M->promote_alloc = sp_promote_alloc;
    M->promote_fill_values = sp_promote_fill_values;
    M->broadcast_alloc = sp_broadcast_alloc;
    M->broadcast_fill_values = sp_broadcast_fill_values;
    M->diag_vec_alloc = sp_diag_vec_alloc;
    M->diag_vec_fill_values = sp_diag_vec_fill_values;
    M->sum_rows_alloc = sp_sum_rows_alloc;
    M->free = sp_free;
    S->csr = A;
    return M;
}

Matrix* new_sparse_matrix_alloc(int m, int n, int nnz) {
    return new_sparse_matrix(new_CSR_matrix(m, n, nnz));
}

// New block holding A^T with values. work: A.n ints.
Matrix* sparse_matrix_trans(Sparse_Matrix* A, int* work) {
    return new_sparse_matrix(transpose(A->csr, work));
}

// Builds the CSC pattern cache on first need; its values are not filled.
// A failure leaves no part of the cache behind.
void sparse_matrix_ensure_csc_cache(Sparse_Matrix* A) {
    if (A->csc) return;
    // Kept afterwards as csc_work, so each csr_to_csc_fill_values call in sp_refresh_csc_values
    // can reuse it.
    int* work = ketrin_must(ketrin_alloc_array<int>((size_t)A->csr->n));
    auto release = ketrin_on_failure([&] { ketrin_free(work); });
    A->csc = csr_to_csc_alloc(A->csr, work);
    release.dismiss();
    ketrin_free(A->csc_work);  // none unless a caller put one there
    A->csc_work = work;
}

// Row gather: row r of the result is row idx[r] of A; values unset. The
// rows of a unit matrix (one 1 per row) gather into a unit matrix: its
// columns in the store too when they run on by one (a slice of a variable),
// else a column array of its own; its values are the shared ones either way,
// so sp_index_fill_values leaves them alone.
Matrix* sparse_index_alloc(Sparse_Matrix* A, const int* idx, int k) {
    const CSR_Matrix* S = A->csr;
    // An empty gather gives an empty matrix; a negative k is clamped to zero rows.
    if (k < 1) return new_sparse_matrix(new_CSR_matrix(k < 0 ? 0 : k, S->n, 0));
    if (S->values_shared) {
        // Reads S->i[idx[r]] as the column of row idx[r], which holds because each row has one
        // entry. With idx = {5, 6, 7} mapping to columns 10, 11 and 12, the run starts at 10.
        int first = S->i[idx[0]];
        bool run = true;
        for (int r = 1; r < k && run; ++r) run = S->i[idx[r]] == first + r;
        if (run) return new_sparse_matrix(new_csr_unit_rows(k, S->n, first));
        CSR_Matrix* R = new_csr_unit_values(k, S->n);
        for (int r = 0; r < k; ++r) R->i[r] = S->i[idx[r]];
        return new_sparse_matrix(R);
    }
    int total = 0;
    for (int r = 0; r < k; ++r) {
        int len = S->p[idx[r] + 1] - S->p[idx[r]];
        // Tested before adding, so the running total cannot overflow.
        if (len > INT_MAX - total)
            ketrin_fail("Error in sparse_index_alloc: gathered nnz exceeds INT_MAX.\n");
        total += len;
    }
    CSR_Matrix* R = new_CSR_matrix(k, S->n, total);
    for (int r = 0; r < k; ++r) {
        int start = S->p[idx[r]], len = S->p[idx[r] + 1] - start;
        std::memcpy(R->i + R->p[r], S->i + start, (size_t)len * sizeof(int));
        R->p[r + 1] = R->p[r] + len;
    }
    // nnz is set to the exact gathered count.
    R->nnz = R->p[k];
    return new_sparse_matrix(R);
}

}  // extern "C"
