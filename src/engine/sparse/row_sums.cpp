#include "engine/sparse/row_sums.h"

#include <algorithm>
#include <climits>

#include "engine/runtime/memory.h"

namespace {

// Walks the rows of A and B (same shape) side by side and writes the merged,
// ascending union of their columns into R's pattern. For every result entry
// at position j, value(j, r, ka, kb) is called with the positions of the
// operands' entries, -1 for the operand that lacks the column.
template <typename Value>
void merge_union(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R, Value value) {
    int nz = 0;
    for (int r = 0; r < A->m; ++r) {
        R->p[r] = nz;
        int ka = A->p[r], ea = A->p[r + 1];
        int kb = B->p[r], eb = B->p[r + 1];
        while (ka < ea && kb < eb) {
            int ca = A->i[ka], cb = B->i[kb];
            if (ca < cb) {
                R->i[nz] = ca;
                value(nz++, r, ka++, -1);
            } else if (cb < ca) {
                R->i[nz] = cb;
                value(nz++, r, -1, kb++);
            } else {
                R->i[nz] = ca;
                value(nz++, r, ka++, kb++);
            }
        }
        for (; ka < ea; ++ka) {
            R->i[nz] = A->i[ka];
            value(nz++, r, ka, -1);
        }
        for (; kb < eb; ++kb) {
            R->i[nz] = B->i[kb];
            value(nz++, r, -1, kb);
        }
    }
    R->p[A->m] = nz;
    R->nnz = nz;
}

// Values of R, whose rows are exactly the ascending unions of A's and B's:
// alpha[r]·A + beta[r]·B when Scaled, A + B otherwise.
template <bool Scaled>
void fill_union(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R, const double* alpha,
                const double* beta) {
    for (int r = 0; r < R->m; ++r) {
        int ka = A->p[r], ea = A->p[r + 1];
        int kb = B->p[r], eb = B->p[r + 1];
        for (int j = R->p[r]; j < R->p[r + 1]; ++j) {
            int c = R->i[j];
            double v = 0.0;
            if (ka < ea && A->i[ka] == c) v = Scaled ? alpha[r] * A->x[ka++] : A->x[ka++];
            if (kb < eb && B->i[kb] == c) v += Scaled ? beta[r] * B->x[kb++] : B->x[kb++];
            R->x[j] = v;
        }
    }
}

// Calls visit(r) for the source rows first, first + step, ... below end. The
// step is taken in 64 bits so that a step larger than the row count ends the
// walk instead of overflowing.
template <typename Visit>
void for_spaced_rows(int first, int step, int end, Visit visit) {
    for (long long r = first; r < end; r += step) visit((int)r);
}

// Sparsity phase of one result row: appends to R the distinct columns of the
// source rows first, first + step, ... below end and maps each of their
// entries to the position it adds into. work holds the gathered columns
// (at most A.nnz), then serves as the column -> position map (A.n ints).
void gather_row(const CSR_Matrix* A, int first, int step, int end, CSR_Matrix* R, int* work,
                int* idx_map) {
    int count = 0;
    for_spaced_rows(first, step, end, [&](int r) {
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) work[count++] = A->i[k];
    });
    sort_int_array(work, count);
    int start = R->nnz;
    for (int t = 0; t < count; ++t)
        if (t == 0 || work[t] != work[t - 1]) R->i[R->nnz++] = work[t];
    // The sorted list now lives in R.i, so work can become the map.
    for (int j = start; j < R->nnz; ++j) work[R->i[j]] = j;
    for_spaced_rows(first, step, end, [&](int r) {
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) idx_map[k] = work[A->i[k]];
    });
}

// Appends to R one entry per run of equal columns in the sorted pairs, its
// value the run's sum.
void append_runs(const int_double_pair* pairs, int count, CSR_Matrix* R) {
    for (int t = 0; t < count;) {
        int c = pairs[t].index;
        double v = 0.0;
        for (; t < count && pairs[t].index == c; ++t) v += pairs[t].value;
        R->i[R->nnz] = c;
        R->x[R->nnz++] = v;
    }
}

// One-shot form of one result row: sums the entries of the source rows
// first, first + step, ... below end per column and appends one entry per
// column to R. pairs needs room for every gathered entry.
void sum_row_pairs(const CSR_Matrix* A, int first, int step, int end, CSR_Matrix* R,
                   int_double_pair* pairs) {
    int count = 0;
    for_spaced_rows(first, step, end, [&](int r) {
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) pairs[count++] = {A->i[k], A->x[k]};
    });
    sort_int_double_pair_array(pairs, count);
    append_runs(pairs, count, R);
}

}  // namespace

extern "C" {

// R = A + B, pattern and values; R needs room for A.nnz + B.nnz entries.
void sum_csr_matrices(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R) {
    merge_union(A, B, R, [&](int j, int, int ka, int kb) {
        R->x[j] = ka < 0 ? B->x[kb] : kb < 0 ? A->x[ka] : B->x[kb] + A->x[ka];
    });
}

// R = diag(alpha)·A + diag(beta)·B, pattern and values.
void sum_scaled_csr_matrices(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R,
                             const double* alpha, const double* beta) {
    merge_union(A, B, R, [&](int j, int r, int ka, int kb) {
        R->x[j] = ka < 0   ? beta[r] * B->x[kb]
                  : kb < 0 ? alpha[r] * A->x[ka]
                           : beta[r] * B->x[kb] + alpha[r] * A->x[ka];
    });
}

// Pattern of A + B (row-wise union); R's values are left alone.
void sum_csr_alloc(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R) {
    merge_union(A, B, R, [](int, int, int, int) {});
}

// R = A + B, values only; R has the pattern of sum_csr_alloc(A, B, R).
void sum_csr_fill_values(const CSR_Matrix* A, const CSR_Matrix* B, CSR_Matrix* R) {
    fill_union<false>(A, B, R, nullptr, nullptr);
}

// R = diag(alpha)·A + diag(beta)·B, values only; R has the union pattern.
void sum_scaled_csr_matrices_fill_values(const CSR_Matrix* A, const CSR_Matrix* B,
                                         CSR_Matrix* R, const double* alpha,
                                         const double* beta) {
    fill_union<true>(A, B, R, alpha, beta);
}

// New R with the pattern of A + B + C + D; idx_maps[o] receives a new array
// mapping each entry of operand o to its position in R (released by the
// caller). Values are left to accumulator.
CSR_Matrix* sum_4_csr_alloc(const CSR_Matrix* A, const CSR_Matrix* B, const CSR_Matrix* C,
                            const CSR_Matrix* D, int** idx_maps) {
    const CSR_Matrix* ops[4] = {A, B, C, D};
    int m = A->m, n = A->n;
    // Calls entry(c, cur) per result entry of row r, its column c, after
    // which every operand cursor at column c has been advanced.
    auto merge_row = [&](int r, auto&& entry) {
        int cur[4], end[4];
        for (int o = 0; o < 4; ++o) {
            cur[o] = ops[o]->p[r];
            end[o] = ops[o]->p[r + 1];
        }
        for (;;) {
            int c = INT_MAX;
            bool any = false;
            for (int o = 0; o < 4; ++o)
                if (cur[o] < end[o] && (!any || ops[o]->i[cur[o]] < c)) {
                    c = ops[o]->i[cur[o]];
                    any = true;
                }
            if (!any) break;
            entry(c, cur);
        }
    };
    // The union holds at most every operand's entry and every position; when
    // both pass INT_MAX it is counted exactly before anything is allocated.
    int64_t total = 0;
    for (int o = 0; o < 4; ++o) total = ketrin_count_add(total, ops[o]->nnz);
    int64_t cap = std::min(total, ketrin_count_mul(std::max(m, 0), std::max(n, 0)));
    if (cap > ketrin_count_limit) {
        cap = 0;
        for (int r = 0; r < m && cap <= ketrin_count_limit; ++r)
            merge_row(r, [&](int c, int* cur) {
                for (int o = 0; o < 4; ++o)
                    if (cur[o] < ops[o]->p[r + 1] && ops[o]->i[cur[o]] == c) ++cur[o];
                ++cap;
            });
    }
    CSR_Matrix* R = new_CSR_matrix(m, n, ketrin_int_count(cap, "sum_4_csr_alloc", "the sum"));

    for (int o = 0; o < 4; ++o) idx_maps[o] = ketrin_alloc_array<int>((size_t)ops[o]->nnz);
    if (!idx_maps[0] || !idx_maps[1] || !idx_maps[2] || !idx_maps[3]) {
        for (int o = 0; o < 4; ++o) {
            ketrin_free(idx_maps[o]);
            idx_maps[o] = nullptr;
        }
        free_CSR_matrix(R);
        ketrin_fail("Error: out of memory\n");
    }

    int nz = 0;
    for (int r = 0; r < m; ++r) {
        R->p[r] = nz;
        merge_row(r, [&](int c, int* cur) {
            R->i[nz] = c;
            for (int o = 0; o < 4; ++o)
                if (cur[o] < ops[o]->p[r + 1] && ops[o]->i[cur[o]] == c) idx_maps[o][cur[o]++] = nz;
            ++nz;
        });
    }
    R->p[m] = nz;
    R->nnz = nz;
    return R;
}

// Number of entries in the row-wise union of the patterns of A and B (same
// shape), counted in 64 bits.
int64_t sum_csr_count(const CSR_Matrix* A, const CSR_Matrix* B) {
    int64_t count = 0;
    for (int r = 0; r < A->m; ++r) {
        int ka = A->p[r], ea = A->p[r + 1];
        int kb = B->p[r], eb = B->p[r + 1];
        while (ka < ea && kb < eb) {
            int ca = A->i[ka], cb = B->i[kb];
            ka += ca <= cb;
            kb += cb <= ca;
            ++count;
        }
        count += (ea - ka) + (eb - kb);
    }
    return count;
}

// out[idx_map[k]] += values[k] for k < count.
void accumulator(const double* values, int count, const int* idx_map, double* out) {
    for (int k = 0; k < count; ++k) out[idx_map[k]] += values[k];
}

// R = 1ᵀ·A (one row), pattern and values; pairs has room for A.nnz.
void sum_all_rows_csr(const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs) {
    set_int_double_pair_array(pairs, A->i, A->x, A->nnz);
    sort_int_double_pair_array(pairs, A->nnz);
    R->nnz = 0;
    append_runs(pairs, A->nnz, R);
    R->p[0] = 0;
    R->p[1] = R->nnz;
}

// Pattern of 1ᵀ·A and the map of every entry of A into it; R.n is the
// caller's. work holds max(A.nnz, A.n) ints.
void sum_all_rows_csr_alloc(const CSR_Matrix* A, CSR_Matrix* R, int* work, int* idx_map) {
    R->p[0] = 0;
    R->nnz = 0;
    gather_row(A, 0, 1, A->m, R, work, idx_map);
    R->p[1] = R->nnz;
}

// Row q of R = sum of rows q·b .. q·b+b-1 of A, for q < ⌊A.m / b⌋; pattern
// and values. Trailing rows beyond the last full block are ignored.
void sum_block_of_rows_csr(const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs,
                           int b) {
    int rows = A->m / b;
    R->p[0] = 0;
    R->nnz = 0;
    for (int q = 0; q < rows; ++q) {
        sum_row_pairs(A, q * b, 1, q * b + b, R, pairs);
        R->p[q + 1] = R->nnz;
    }
}

// Pattern of the block-of-rows sum and the map of the entries of every full
// block; entries of trailing rows are not mapped. work: max(A.nnz, A.n) ints.
void sum_block_of_rows_csr_alloc(const CSR_Matrix* A, CSR_Matrix* R, int b, int* work,
                                 int* idx_map) {
    int rows = A->m / b;
    R->n = A->n;
    R->p[0] = 0;
    R->nnz = 0;
    for (int q = 0; q < rows; ++q) {
        gather_row(A, q * b, 1, q * b + b, R, work, idx_map);
        R->p[q + 1] = R->nnz;
    }
}

// Row q of R = sum of rows q, q+s, q+2s, ... of A, for q < R.m; pattern and
// values.
void sum_evenly_spaced_rows_csr(const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs,
                                int s) {
    R->p[0] = 0;
    R->nnz = 0;
    for (int q = 0; q < R->m; ++q) {
        sum_row_pairs(A, q, s, A->m, R, pairs);
        R->p[q + 1] = R->nnz;
    }
}

// Pattern of the evenly-spaced row sum (R.m rows, set by the caller) and the
// map of the entries it gathers. work: max(A.nnz, A.n) ints.
void sum_evenly_spaced_rows_csr_alloc(const CSR_Matrix* A, CSR_Matrix* R, int s, int* work,
                                      int* idx_map) {
    R->n = A->n;
    R->p[0] = 0;
    R->nnz = 0;
    for (int q = 0; q < R->m; ++q) {
        gather_row(A, q, s, A->m, R, work, idx_map);
        R->p[q + 1] = R->nnz;
    }
}

// R = sum of rows f, f+s, f+2s, ... of A (one row), pattern and values.
void sum_spaced_rows_into_row_csr(const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs,
                                  int f, int s) {
    R->p[0] = 0;
    R->nnz = 0;
    sum_row_pairs(A, f, s, A->m, R, pairs);
    R->p[1] = R->nnz;
}

// Pattern of the sum of rows 0, s, 2s, ... of A (one row); maps only the
// entries of those rows, the others keep what their map held. work:
// max(A.nnz, A.n) ints.
void sum_spaced_rows_into_row_csr_alloc(const CSR_Matrix* A, CSR_Matrix* R, int s,
                                        int* work, int* idx_map) {
    R->n = A->n;
    R->p[0] = 0;
    R->nnz = 0;
    gather_row(A, 0, s, A->m, R, work, idx_map);
    R->p[1] = R->nnz;
}

// out[idx_map[k]] += A.x[k] for the entries k of rows 0, s, 2s, ... of A:
// the value phase of sum_spaced_rows_into_row_csr_alloc.
void accumulator_with_spacing(const CSR_Matrix* A, const int* idx_map, double* out, int s) {
    for_spaced_rows(0, s, A->m, [&](int r) {
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) out[idx_map[k]] += A->x[k];
    });
}

}  // extern "C"
