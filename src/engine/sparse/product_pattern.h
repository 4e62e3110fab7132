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
    int* bucket = nullptr;
    CSR_Matrix* R = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(start);
        ketrin_free(bucket);
        free_CSR_matrix(R);
    });
    start = ketrin_must(ketrin_zero_array<int>((size_t)m + 1));
    bucket = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(total, 1)));
    each([&](int r, int) { ++start[r + 1]; });
    for (int r = 0; r < m; ++r) start[r + 1] += start[r];
    {
        // Product numbers are bucketed by row, and each product's column is
        // parked in its map entry until its position replaces it. start[r]
        // runs through row r's bucket while filling and is restored after.
        int number = 0;
        each([&](int r, int c) {
            map[number] = c;
            bucket[start[r]++] = number++;
        });
        for (int r = m; r > 0; --r) start[r] = start[r - 1];
        start[0] = 0;
    }
    // Each row's products by column (then number, so the order is fixed),
    // and the count of distinct columns.
    int64_t unique = 0;
    for (int r = 0; r < m; ++r) {
        int* first = bucket + start[r];
        int* last = bucket + start[r + 1];
        std::sort(first, last, [map](int a, int b) { return map[a] != map[b] ? map[a] < map[b] : a < b; });
        int previous = -1;
        for (const int* q = first; q < last; ++q) {
            if (map[*q] != previous) ++unique;
            previous = map[*q];
        }
    }
    R = ketrin_must(new_CSR_matrix(m, n, (int)unique));
    R->p[0] = 0;
    int placed = 0;
    for (int r = 0; r < m; ++r) {
        int previous = -1;
        for (int q = start[r]; q < start[r + 1]; ++q) {
            int t = bucket[q];
            int c = map[t];
            if (c != previous) R->i[placed++] = c;
            previous = c;
            map[t] = placed - 1;
        }
        R->p[r + 1] = placed;
    }
    std::fill(R->x, R->x + placed, 0.0);
    release.dismiss();
    ketrin_free(bucket);
    ketrin_free(start);
    return R;
}
