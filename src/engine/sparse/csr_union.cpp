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

// Whether every row of V holds strictly ascending columns: V is then its own
// union, and its entries keep their positions.
bool rows_strictly_ascending(const CSR_Matrix* V) {
    for (int r = 0; r < V->m; ++r)
        for (int k = V->p[r] + 1; k < V->p[r + 1]; ++k)
            if (V->i[k] <= V->i[k - 1]) return false;
    return true;
}

// The union of a single part with ascending rows: a copy of its pattern, and
// the identity map. Returns null when the parts are not of that kind.
CSR_Matrix* union_of_one(const CSR_Matrix* const* parts, int count, int m, int n,
                         const int* offsets, int* map) {
    int only = -1;
    for (int q = 0; q < count; ++q) {
        if (parts[q]->p[parts[q]->m] == 0) continue;
        if (only >= 0) return nullptr;
        only = q;
    }
    if (only < 0) return nullptr;
    const CSR_Matrix* V = parts[only];
    if (V->m != m || !rows_strictly_ascending(V)) return nullptr;
    int nnz = V->p[V->m];
    CSR_Matrix* R = ketrin_must(new_CSR_matrix(m, n, nnz));
    std::copy(V->p, V->p + m + 1, R->p);
    std::copy(V->i, V->i + nnz, R->i);
    std::fill(R->x, R->x + nnz, 0.0);
    for (int k = 0; k < nnz; ++k) map[offsets[only] + k] = k;
    return R;
}

}  // namespace

extern "C" {

CSR_Matrix* csr_union_alloc(const CSR_Matrix* const* parts, int count, int m, int n,
                            const int* offsets, int* map) {
    int64_t total = 0;
    for (int q = 0; q < count; ++q) total = ketrin_count_add(total, parts[q]->p[parts[q]->m]);
    int T = ketrin_int_count(total, "csr_union_alloc", "the parts together");
    m = std::max(m, 0);
    n = std::max(n, 0);
    // A Lagrangian with one source (an objective alone, say) needs no merge.
    if (CSR_Matrix* single = union_of_one(parts, count, m, n, offsets, map)) return single;
    // The union holds at most every part's entry and at most every position.
    int capacity = (int)std::min<int64_t>(ketrin_count_mul(m, n), T);

    // Bucket every entry by row, parts in order: bucket slot t holds the
    // entry's column and its index in map.
    CSR_Matrix* R = nullptr;
    int *row_start = nullptr, *cols = nullptr, *slots = nullptr, *next = nullptr,
        *sorted = nullptr;
    auto release = ketrin_on_failure([&] {
        free_CSR_matrix(R);
        ketrin_free(sorted);
        ketrin_free(next);
        ketrin_free(slots);
        ketrin_free(cols);
        ketrin_free(row_start);
    });
    row_start = ketrin_must(ketrin_zero_array<int>((size_t)m + 1));
    cols = ketrin_must(ketrin_alloc_array<int>((size_t)T));
    slots = ketrin_must(ketrin_alloc_array<int>((size_t)T));
    next = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(std::max(m, n), 1)));
    sorted = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(T, 1)));
    R = new_CSR_matrix(m, n, capacity);
    std::fill(R->x, R->x + capacity, 0.0);

    for (int q = 0; q < count; ++q)
        for_each_entry(parts[q], [&](int r, int, int) { ++row_start[r + 1]; });
    cumsum(row_start, m);
    std::copy(row_start, row_start + m, next);
    for (int q = 0; q < count; ++q)
        for_each_entry(parts[q], [&](int r, int c, int k) {
            int t = next[r]++;
            cols[t] = c;
            slots[t] = offsets[q] + k;
        });

    // Per row: the sorted distinct columns, then every bucket entry finds its
    // position through a column-to-position table of the row.
    int* position = next;  // reused: one int per column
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
    release.dismiss();
    return R;
}

}  // extern "C"
