#include "engine/sparse/csr_union.h"

#include <algorithm>

#include "engine/runtime/index_utils.h"
#include "engine/runtime/memory.h"

namespace {

// Calls emit(row, column, k) for every stored entry k of V, rows ascending.
// Rows holding entries are found by binary search over the row pointers, so
// the cost follows V's entries rather than its row count.
template <typename F>
void for_each_entry(const CSR_Matrix* V, F emit) {
    int total = V->p[V->m];
    for (int k = 0; k < total;) {
        int r = (int)(std::upper_bound(V->p, V->p + V->m + 1, k) - V->p) - 1;
        for (; k < V->p[r + 1]; ++k) emit(r, V->i[k], k);
    }
}

}  // namespace

extern "C" {

CSR_Matrix* csr_union_alloc(const CSR_Matrix* const* parts, int count, int m, int n,
                            const int* offsets, int* map) {
    long long total_ll = 0;
    for (int q = 0; q < count; ++q) total_ll += parts[q]->p[parts[q]->m];
    if (total_ll > 2147483647LL) ketrin_fail("Error in csr_union_alloc: nnz exceeds INT_MAX.\n");
    int T = (int)total_ll;
    int capacity = (m > 0 && n > 0 && m <= 2147483647 / n) ? std::min(m * n, T) : T;
    if (m <= 0 || n <= 0) capacity = 0;
    CSR_Matrix* R = new_CSR_matrix(std::max(m, 0), std::max(n, 0), capacity);
    std::fill(R->x, R->x + capacity, 0.0);

    // Bucket every entry by row, parts in order: bucket slot t holds the
    // entry's column and its index in map.
    int* row_start = ketrin_must(ketrin_zero_array<int>((size_t)std::max(m, 0) + 1));
    int* cols = ketrin_must(ketrin_alloc_array<int>((size_t)T));
    int* slots = ketrin_must(ketrin_alloc_array<int>((size_t)T));
    for (int q = 0; q < count; ++q)
        for_each_entry(parts[q], [&](int r, int, int) { ++row_start[r + 1]; });
    cumsum(row_start, m);
    int* next = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(std::max(m, n), 1)));
    std::copy(row_start, row_start + std::max(m, 0), next);
    for (int q = 0; q < count; ++q)
        for_each_entry(parts[q], [&](int r, int c, int k) {
            int t = next[r]++;
            cols[t] = c;
            slots[t] = offsets[q] + k;
        });

    // Per row: the sorted distinct columns, then every bucket entry finds its
    // position through a column-to-position table of the row.
    int* position = next;  // reused: one int per column
    int* sorted = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(T, 1)));
    std::copy(cols, cols + T, sorted);
    int placed = 0;
    for (int r = 0; r < m; ++r) {
        int* run = sorted + row_start[r];
        int len = row_start[r + 1] - row_start[r];
        sort_int_array(run, len);
        for (int t = 0; t < len; ++t)
            if (t == 0 || run[t] != run[t - 1]) R->i[placed++] = run[t];
        R->p[r + 1] = placed;
        for (int k = R->p[r]; k < placed; ++k) position[R->i[k]] = k;
        for (int t = row_start[r]; t < row_start[r + 1]; ++t) map[slots[t]] = position[cols[t]];
    }
    R->nnz = placed;
    ketrin_free(sorted);
    ketrin_free(next);
    ketrin_free(slots);
    ketrin_free(cols);
    ketrin_free(row_start);
    return R;
}

}  // extern "C"
