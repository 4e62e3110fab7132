// The pattern of a sum of products, and where each product lands in it.
//
// A value kernel that adds products a·b into a sparse result (a Jacobian
// D·J, the Hessian terms Jᵀ·diag·J) has its pattern built once from the list
// of (row, column) positions of the products, and keeps, for each product in
// the order it enumerates them, its position in the result's values. The
// value phase is then one scatter-add per product, with no search or merge.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/runtime/memory.h"
#include "engine/sparse/csr.h"

// `each(put)` calls put(row, column) once per product, in the same order
// every time it is called (it is called twice). Returns a new m x n CSR
// pattern (ascending columns, no repeats, values zero) and writes into
// map[t] the position of product t; `total` is the number of products
// (counted by the caller, at most INT_MAX). A failure releases everything.
template <typename Each>
CSR_Matrix* pattern_of_products(int m, int n, int total, Each each, int* map) {
    int* start = nullptr;
    uint64_t* keys = nullptr;
    CSR_Matrix* R = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(start);
        ketrin_free(keys);
        free_CSR_matrix(R);
    });
    start = ketrin_must(ketrin_zero_array<int>((size_t)m + 1));
    keys = ketrin_must(ketrin_alloc_array<uint64_t>((size_t)std::max(total, 1)));
    each([&](int r, int) { ++start[r + 1]; });
    for (int r = 0; r < m; ++r) start[r + 1] += start[r];
    {
        // Products are bucketed by row as (column, number) keys; start[r]
        // runs through row r's bucket while filling and is restored after.
        uint32_t number = 0;
        each([&](int r, int c) { keys[start[r]++] = ((uint64_t)(uint32_t)c << 32) | number++; });
        for (int r = m; r > 0; --r) start[r] = start[r - 1];
        start[0] = 0;
    }
    int unique = 0;
    for (int r = 0; r < m; ++r) {
        std::sort(keys + start[r], keys + start[r + 1]);
        int64_t last = -1;
        for (int q = start[r]; q < start[r + 1]; ++q) {
            int64_t c = (int64_t)(keys[q] >> 32);
            if (c != last) ++unique;
            last = c;
            map[(uint32_t)keys[q]] = unique - 1;
        }
    }
    R = ketrin_must(new_CSR_matrix(m, n, unique));
    R->p[0] = 0;
    int placed = 0;
    for (int r = 0; r < m; ++r) {
        int64_t last = -1;
        for (int q = start[r]; q < start[r + 1]; ++q) {
            int64_t c = (int64_t)(keys[q] >> 32);
            if (c != last) R->i[placed++] = (int)c;
            last = c;
        }
        R->p[r + 1] = placed;
    }
    std::fill(R->x, R->x + unique, 0.0);
    release.dismiss();
    ketrin_free(keys);
    ketrin_free(start);
    return R;
}
