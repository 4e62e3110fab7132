// The size of a union-of-rows pattern, settled before the pattern is built.
//
// Several sparsity phases make a result row (or column) as the union of some
// rows of a pattern (p, cols): A^T A, B^T A, A B, B A and the block products.
// Their total can pass INT_MAX although every operand fits, and is only known
// exactly by forming the unions. union_pattern_size refuses such a result
// before anything is allocated for it: it bounds the total from the row
// lengths alone (a union is at least its longest row and at most the sum of
// its rows' lengths, and at most `width`), refuses when even the lower bound
// passes INT_MAX (a dense A^T A of 46341 columns, say), accepts when the upper
// bound fits, and only in between counts the unions exactly, stopping as soon
// as the count passes INT_MAX.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/runtime/memory.h"
#include "engine/sparse/products.h"

// groups(emit) calls emit(idx, len, offset) once per result row: that row is
// the union of the pattern rows idx[t] - offset for t < len. Returns the
// result's size when it fits an int (an upper bound, or the exact size when
// it had to be counted); above INT_MAX it is the engine failure
// "Error in <where>: <what> would have more than 2147483647 entries".
template <typename Groups>
int64_t union_pattern_size(Groups groups, const int* p, const int* cols, int width,
                           const char* where, const char* what) {
    int64_t low = 0, high = 0;
    groups([&](const int* idx, int len, int offset) {
        int64_t longest = 0, sum = 0;
        for (int t = 0; t < len; ++t) {
            int row = idx[t] - offset;
            int64_t row_len = p[row + 1] - p[row];
            longest = std::max(longest, row_len);
            sum += row_len;
        }
        low = ketrin_count_add(low, longest);
        high = ketrin_count_add(high, std::min<int64_t>(sum, std::max(width, 0)));
    });
    if (low > ketrin_count_limit) ketrin_int_count(low, where, what);  // refused
    if (high <= ketrin_count_limit) return high;
    int* marker = ketrin_must(ketrin_zero_array<int>((size_t)std::max(width, 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(marker); });
    int stamp = 0;
    int64_t total = 0;
    groups([&](const int* idx, int len, int offset) {
        if (total <= ketrin_count_limit)
            total += count_row_union(idx, len, offset, p, cols, marker, &stamp);
    });
    ketrin_free(marker);
    release.dismiss();
    return ketrin_int_count(total, where, what);
}
