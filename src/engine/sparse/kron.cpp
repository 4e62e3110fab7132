#include "engine/sparse/kron.h"

#include <algorithm>

#include "engine/runtime/blas.h"
#include "engine/runtime/index_utils.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/products.h"
#include "engine/sparse/union_size.h"

namespace {

// First position in [k, end) whose row index is at least limit; rows ascend.
// The limit is taken in 64 bits: a block's end t*n + n may pass INT_MAX.
int run_end(const int* rows, int k, int end, int64_t limit) {
    while (k < end && rows[k] < limit) ++k;
    return k;
}

// Calls f(k, stop, t) for every run k .. stop-1 of the rows of column j of J
// that fall in one block t < p of n rows, blocks ascending.
template <typename F>
void for_each_block_run(const CSC_Matrix* J, int j, int n, int p, F f) {
    int k = J->p[j], end = J->p[j + 1];
    while (n > 0 && k < end) {
        int t = J->i[k] / n;
        if (t >= p) break;
        int stop = run_end(J->i, k, end, (int64_t)t * n + n);
        f(k, stop, t);
        k = stop;
    }
}

// New CSC (m x n) whose pointers and row indices are copied from col_ptr and
// rows; values unset.
CSC_Matrix* csc_from_list(int m, int n, const int* col_ptr, const int_list* rows) {
    CSC_Matrix* R = ketrin_must(new_CSC_matrix(m, n, rows->len));
    std::copy(col_ptr, col_ptr + n + 1, R->p);
    std::copy(rows->data, rows->data + rows->len, R->i);
    return R;
}

// Ascending, repeat-free column lists of J, one per group: column c joins the
// list of group_of(g) for each of its rows g (a negative group is ignored).
// Sized by a counting pass so that the cost is O(J.nnz + groups) whatever
// the number of groups; last[] remembers the last column seen per group.
struct GroupLists {
    int* start;  // groups + 1 offsets into cols
    int* cols;
};

void free_group_lists(GroupLists& L) {
    ketrin_free(L.start);
    ketrin_free(L.cols);
    L.start = L.cols = nullptr;
}

template <typename GroupOf>
GroupLists group_column_lists(const CSC_Matrix* J, int groups, GroupOf group_of) {
    GroupLists L = {nullptr, nullptr};
    int* last = nullptr;
    auto release = ketrin_on_failure([&] {
        free_group_lists(L);
        ketrin_free(last);
    });
    L.start = ketrin_must(ketrin_zero_array<int>((size_t)groups + 1));
    last = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(groups, 1)));
    std::fill(last, last + groups, -1);
    // A (group, column) pair is counted once per entry at most, so the total
    // stays within J.nnz.
    for (int c = 0; c < J->n; ++c)
        for (int k = J->p[c]; k < J->p[c + 1]; ++k) {
            int g = group_of(J->i[k]);
            if (g >= 0 && last[g] != c) {
                last[g] = c;
                ++L.start[g + 1];
            }
        }
    cumsum(L.start, groups);
    L.cols = ketrin_must(ketrin_alloc_array<int>((size_t)L.start[groups]));
    // last[] now doubles as the fill cursor; a column is new for its group
    // when the cursor's previous slot does not already hold it.
    std::copy(L.start, L.start + groups, last);
    for (int c = 0; c < J->n; ++c)
        for (int k = J->p[c]; k < J->p[c + 1]; ++k) {
            int g = group_of(J->i[k]);
            if (g >= 0 && (last[g] == L.start[g] || L.cols[last[g] - 1] != c))
                L.cols[last[g]++] = c;
        }
    ketrin_free(last);
    release.dismiss();
    return L;
}

// New CSR (rows x n) whose row i is the list of group row_group(i), every
// one of the `groups` lists serving `copies` rows; the lists are released,
// also on a failure. Rows share lists, so the total, copies times the
// lists' length, is taken in 64 bits and refused (where names the caller)
// past INT_MAX.
template <typename RowGroup>
CSR_Matrix* csr_from_group_lists(GroupLists& L, int groups, int copies, int rows, int n,
                                 RowGroup row_group, const char* where) {
    auto release = ketrin_on_failure([&] { free_group_lists(L); });
    int nnz =
        ketrin_int_count(ketrin_count_mul(copies, L.start[groups]), where, "the product");
    CSR_Matrix* R = new_CSR_matrix(rows, n, nnz);
    R->p[0] = 0;
    for (int i = 0; i < rows; ++i) {
        int g = row_group(i);
        std::copy(L.cols + L.start[g], L.cols + L.start[g + 1], R->i + R->p[i]);
        R->p[i + 1] = R->p[i] + L.start[g + 1] - L.start[g];
    }
    free_group_lists(L);
    release.dismiss();
    return R;
}

}  // namespace

extern "C" {

// I_k (x) A with values: k copies of A along the diagonal.
CSR_Matrix* block_diag_repeat_csr(const CSR_Matrix* A, int k) {
    int m = A->m, n = A->n, nnz = A->nnz;
    const char* where = "block_diag_repeat_csr";
    int rows = ketrin_int_count(ketrin_count_mul(k, m), where, "the block diagonal", "rows");
    int cols = ketrin_int_count(ketrin_count_mul(k, n), where, "the block diagonal", "columns");
    int total = ketrin_int_count(ketrin_count_mul(k, nnz), where, "the block diagonal");
    CSR_Matrix* R = new_CSR_matrix(rows, cols, total);
    R->p[0] = 0;
    for (int t = 0; t < k; ++t) {
        for (int r = 0; r < m; ++r) R->p[t * m + r + 1] = t * nnz + A->p[r + 1];
        for (int e = 0; e < nnz; ++e) {
            R->i[t * nnz + e] = A->i[e] + t * n;
            R->x[t * nnz + e] = A->x[e];
        }
    }
    return R;
}

// A (x) I_k with values: row r*k + t holds column c*k + t for each entry (r, c).
CSR_Matrix* kron_identity_csr(const CSR_Matrix* A, int k) {
    const char* where = "kron_identity_csr";
    int rows = ketrin_int_count(ketrin_count_mul(A->m, k), where, "the Kronecker product", "rows");
    int cols =
        ketrin_int_count(ketrin_count_mul(A->n, k), where, "the Kronecker product", "columns");
    int total = ketrin_int_count(ketrin_count_mul(A->nnz, k), where, "the Kronecker product");
    CSR_Matrix* R = new_CSR_matrix(rows, cols, total);
    int pos = 0;
    R->p[0] = 0;
    for (int r = 0; r < A->m; ++r)
        for (int t = 0; t < k; ++t) {
            for (int e = A->p[r]; e < A->p[r + 1]; ++e) {
                R->i[pos] = A->i[e] * k + t;
                R->x[pos++] = A->x[e];
            }
            R->p[r * k + t + 1] = pos;
        }
    return R;
}

// y = (I_p (x) A) * x.
void block_left_multiply_vec(const CSR_Matrix* A, const double* x, double* y, int p) {
    for (int b = 0; b < p; ++b) {
        const double* xb = x + (size_t)b * A->n;
        for (int r = 0; r < A->m; ++r) {
            double s = 0.0;
            for (int e = A->p[r]; e < A->p[r + 1]; ++e) s += A->x[e] * xb[A->i[e]];
            y[(size_t)b * A->m + r] = s;
        }
    }
}

// New CSC (p*A.m x J.n): the pattern of (I_p (x) A) * J, rows ascending.
// Rows of J at or above p*A.n are ignored.
CSC_Matrix* block_left_multiply_fill_sparsity(const CSR_Matrix* A, const CSC_Matrix* J, int p) {
    int m = A->m, n = A->n;
    const char* where = "block_left_multiply_fill_sparsity";
    int out_rows = ketrin_int_count(ketrin_count_mul(p, m), where, "the product", "rows");
    int *col_ptr = nullptr, *work = nullptr, *marker = nullptr, *buf = nullptr;
    int_list* rows = nullptr;
    CSC_Matrix* AC = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(col_ptr);
        free_int_list(rows);
        ketrin_free(work);
        free_CSC_matrix(AC);
        ketrin_free(marker);
        ketrin_free(buf);
    });
    // Columns of A list the rows of A that a row of J's block reaches.
    work = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(n, 1)));
    AC = csr_to_csc_alloc(A, work);
    ketrin_free(work);
    work = nullptr;
    int64_t size = union_pattern_size(
        [&](auto&& emit) {
            for (int j = 0; j < J->n; ++j)
                for_each_block_run(J, j, n, p, [&](int k, int stop, int t) {
                    emit(J->i + k, stop - k, t * n);
                });
        },
        AC->p, AC->i, m, where, "the product");
    col_ptr = ketrin_must(ketrin_alloc_array<int>((size_t)J->n + 1));
    rows = ketrin_must(new_int_list((int)std::max<int64_t>(std::min<int64_t>(J->nnz, size), 1)));
    marker = ketrin_must(ketrin_zero_array<int>((size_t)std::max(m, 1)));
    buf = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(m, 1)));
    int stamp = 0;

    col_ptr[0] = 0;
    for (int j = 0; j < J->n; ++j) {
        // Blocks without rows in this column add nothing, so the runs jump
        // straight to the block of the column's next row.
        for_each_block_run(J, j, n, p, [&](int k, int stop, int t) {
            int count = collect_row_union(J->i + k, stop - k, t * n, AC->p, AC->i, marker, buf,
                                          &stamp);
            for (int q = 0; q < count; ++q) int_list_push(rows, t * m + buf[q]);
        });
        col_ptr[j + 1] = rows->len;
    }
    CSC_Matrix* R = csc_from_list(out_rows, J->n, col_ptr, rows);
    free_CSC_matrix(AC);
    ketrin_free(marker);
    ketrin_free(buf);
    ketrin_free(col_ptr);
    free_int_list(rows);
    release.dismiss();
    return R;
}

// R = (I_p (x) A) * J, values only; R has the pattern of
// block_left_multiply_fill_sparsity(A, J, p).
void block_left_multiply_fill_values(const CSR_Matrix* A, const CSC_Matrix* J, CSC_Matrix* R) {
    int m = A->m, n = A->n;
    for (int j = 0; j < R->n; ++j) {
        int k = J->p[j], end = J->p[j + 1];
        int block = -1, lo = 0, run_b = k, run_e = k;
        for (int q = R->p[j]; q < R->p[j + 1]; ++q) {
            int o = R->i[q];
            int t = o / m, r = o - t * m;
            // R's rows ascend, so the blocks do too and one cursor serves all.
            if (t != block) {
                block = t;
                lo = t * n;
                run_b = run_end(J->i, k, end, lo);
                run_e = run_end(J->i, run_b, end, (int64_t)lo + n);
                k = run_e;
            }
            double s = 0.0;
            int a = A->p[r], a_end = A->p[r + 1], b = run_b;
            while (a < a_end && b < run_e) {
                int ca = A->i[a], cb = J->i[b] - lo;
                if (ca == cb) {
                    s += A->x[a++] * J->x[b++];
                } else if (ca < cb) {
                    ++a;
                } else {
                    ++b;
                }
            }
            R->x[q] = s;
        }
    }
}

// New CSC (p*m x J.n): the pattern of (I_p (x) A) * J with A a full dense
// m x n block; each reached block contributes all its m rows.
CSC_Matrix* I_kron_A_alloc(int m, int n, const double* A, const CSC_Matrix* J, int p) {
    (void)A;  // the pattern does not depend on the dense values
    const char* where = "I_kron_A_alloc";
    int out_rows = ketrin_int_count(ketrin_count_mul(p, m), where, "the product", "rows");
    int64_t total = 0;
    for (int j = 0; j < J->n; ++j)
        for_each_block_run(J, j, n, p, [&](int, int, int) { total = ketrin_count_add(total, m); });
    int nnz = ketrin_int_count(total, where, "the product");
    CSC_Matrix* R = ketrin_must(new_CSC_matrix(out_rows, J->n, nnz));
    int pos = 0;
    R->p[0] = 0;
    for (int j = 0; j < J->n; ++j) {
        for_each_block_run(J, j, n, p, [&](int, int, int t) {
            for (int r = 0; r < m; ++r) R->i[pos++] = t * m + r;
        });
        R->p[j + 1] = pos;
    }
    return R;
}

// R = (I_p (x) A) * J for the dense m x n block A (row by row), values only;
// R has the pattern of I_kron_A_alloc. work holds n doubles.
void I_kron_A_fill_values(int m, int n, const double* A, const CSC_Matrix* J, CSC_Matrix* R,
                          double* work) {
    if (m <= 0) return;  // no result rows, hence no entries
    for (int j = 0; j < R->n; ++j) {
        int k = J->p[j], end = J->p[j + 1];
        for (int q = R->p[j]; q < R->p[j + 1]; q += m) {
            int lo = (R->i[q] / m) * n;
            int run_b = run_end(J->i, k, end, lo);
            k = run_end(J->i, run_b, end, (int64_t)lo + n);
            double* out = R->x + q;
            int count = k - run_b;
            if (count == 0) {
                std::fill(out, out + m, 0.0);
            } else if (count == 1) {
                // One entry picks out one column of A: a strided copy beats
                // a matrix-vector product over a mostly zero vector.
                double v = J->x[run_b];
                cblas_dcopy(m, A + (J->i[run_b] - lo), n, out, 1);
                if (v != 1.0) cblas_dscal(m, v, out, 1);
            } else {
                std::fill(work, work + n, 0.0);
                for (int e = run_b; e < k; ++e) work[J->i[e] - lo] = J->x[e];
                cblas_dgemv(KetrinRowMajor, KetrinNoTrans, m, n, 1.0, A, n, work, 1, 0.0, out,
                            1);
            }
        }
    }
}

// New CSR (m*k x J.n): the pattern of (Y^T (x) I_m) * J for a full dense Y
// (n x k); row i lists the columns of J holding a row g with g mod m = i mod m.
CSR_Matrix* YT_kron_I_alloc(int m, int n, int k, const CSC_Matrix* J) {
    (void)n;
    int rows = ketrin_int_count(ketrin_count_mul(m, k), "YT_kron_I_alloc", "the product", "rows");
    GroupLists L = group_column_lists(J, std::max(m, 0), [m](int g) { return m > 0 ? g % m : -1; });
    // Rows d, d + m, d + 2m, ... (k of them) share the list of residue d.
    return csr_from_group_lists(L, std::max(m, 0), std::max(k, 0), rows, J->n,
                                [m](int i) { return i % m; }, "YT_kron_I_alloc");
}

// R = (Y^T (x) I_m) * J, values only; R has the pattern of YT_kron_I_alloc.
// Entry (i, c) = sum of Y[n*(i/m) + g/m] * J(g, c) over rows g = i mod m of
// column c, in stored order.
void YT_kron_I_fill_values(int m, int n, int k, const double* Y, const CSC_Matrix* J,
                           CSR_Matrix* R) {
    (void)k;
    if (m <= 0) return;
    int blocks = R->m / m;
    // Rows d, d+m, d+2m, ... share one column list, so each (residue, column)
    // pair scans its column of J once for all of them.
    for (int d = 0; d < std::min(m, R->m); ++d) {
        int len = R->p[d + 1] - R->p[d];
        for (int q = 0; q < len; ++q) {
            int c = R->i[R->p[d] + q];
            for (int e = 0; e < blocks; ++e) R->x[R->p[d + e * m] + q] = 0.0;
            for (int t = J->p[c]; t < J->p[c + 1]; ++t) {
                int g = J->i[t];
                if (g % m != d) continue;
                const double* y = Y + g / m;
                double v = J->x[t];
                for (int e = 0; e < blocks; ++e)
                    R->x[R->p[d + e * m] + q] += y[(size_t)n * e] * v;
            }
        }
    }
}

// New CSR (m*k x J.n): the pattern of (I_k (x) X) * J for a full dense X
// (m x n); row i lists the columns of J holding a row in block i/m.
CSR_Matrix* I_kron_X_alloc(int m, int n, int k, const CSC_Matrix* J) {
    int rows = ketrin_int_count(ketrin_count_mul(m, k), "I_kron_X_alloc", "the product", "rows");
    GroupLists L = group_column_lists(J, std::max(k, 0), [n, k](int g) {
        return n > 0 && g / n < k ? g / n : -1;
    });
    // The m rows of block c share the list of block c.
    return csr_from_group_lists(L, std::max(k, 0), std::max(m, 0), rows, J->n,
                                [m](int i) { return i / m; }, "I_kron_X_alloc");
}

// R = (I_k (x) X) * J, values only; R has the pattern of I_kron_X_alloc.
// Entry (i, col) = sum of X[i%m + (g - n*(i/m))*m] * J(g, col) over the rows
// g of column col in block i/m.
void I_kron_X_fill_values(int m, int n, int k, const double* X, const CSC_Matrix* J,
                          CSR_Matrix* R) {
    (void)k;
    if (m <= 0) return;
    // The m rows of a block share one column list: locate each column's run
    // once and use it for all of them.
    for (int c = 0; c < R->m / m; ++c) {
        int first = c * m, lo = n * c;
        int len = R->p[first + 1] - R->p[first];
        for (int q = 0; q < len; ++q) {
            int col = R->i[R->p[first] + q];
            const int* rows = J->i;
            int b = (int)(std::lower_bound(rows + J->p[col], rows + J->p[col + 1], lo) - rows);
            int e = run_end(rows, b, J->p[col + 1], (int64_t)lo + n);
            for (int r = 0; r < m; ++r) {
                double s = 0.0;
                for (int t = b; t < e; ++t) s += X[r + (size_t)(rows[t] - lo) * m] * J->x[t];
                R->x[R->p[first + r] + q] = s;
            }
        }
    }
}

// out = (Y (x) I_m) * w: the column-major m x n product W * Y^T for W = w
// as m x k.
void Y_kron_I_vec(int m, int n, int k, const double* Y, const double* w, double* out) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            double s = 0.0;
            for (int t = 0; t < k; ++t) s += Y[i + (size_t)t * n] * w[j + (size_t)t * m];
            out[(size_t)i * m + j] = s;
        }
}

// out = (I_k (x) X^T) * w: the column-major n x k product X^T * W for W = w
// as m x k.
void I_kron_XT_vec(int m, int n, int k, const double* X, const double* w, double* out) {
    for (int i = 0; i < k; ++i)
        for (int t = 0; t < n; ++t) {
            double s = 0.0;
            for (int j = 0; j < m; ++j) s += X[j + (size_t)t * m] * w[j + (size_t)i * m];
            out[(size_t)i * n + t] = s;
        }
}

}  // extern "C"
