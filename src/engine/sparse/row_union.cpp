#include "engine/runtime/index_utils.h"
#include "engine/sparse/products.h"

namespace {

// Marks the columns of the pattern rows idx[t] - offset; a column is new for
// this call when its marker differs from the call's stamp, so the marker array
// (zeroed once by the caller) is never cleared. Each new column goes to buf
// unless buf is null; returns how many there were.
int mark_row_union(const int* idx, int len, int offset, const int* p, const int* cols,
                   int* marker, int* buf, int* stamp) {
    int stamp_now = ++*stamp;
    int count = 0;
    for (int t = 0; t < len; ++t) {
        int row = idx[t] - offset;
        for (int k = p[row]; k < p[row + 1]; ++k) {
            int c = cols[k];
            if (marker[c] != stamp_now) {
                marker[c] = stamp_now;
                if (buf) buf[count] = c;
                ++count;
            }
        }
    }
    return count;
}

}  // namespace

extern "C" {

// buf = sorted union of the pattern rows idx[t] - offset; returns its length.
int collect_row_union(const int* idx, int len, int offset, const int* p, const int* cols,
                      int* marker, int* buf, int* stamp) {
    int count = mark_row_union(idx, len, offset, p, cols, marker, buf, stamp);
    sort_int_array(buf, count);
    return count;
}

// Number of distinct columns among the pattern rows idx[t] - offset, with
// the marker protocol of collect_row_union; nothing is written but marks.
int count_row_union(const int* idx, int len, int offset, const int* p, const int* cols,
                    int* marker, int* stamp) {
    return mark_row_union(idx, len, offset, p, cols, marker, nullptr, stamp);
}

}  // extern "C"
