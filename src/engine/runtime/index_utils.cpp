#include "engine/runtime/index_utils.h"

#include <algorithm>
#include <climits>

#include "engine/runtime/memory.h"

extern "C" {

// Sorts ascending in place.
void sort_int_array(int* a, int count) {
    if (count > 1) std::sort(a, a + count);
}

// True when some a[i] == b[j] - shift; both arrays ascending.
bool has_overlap(const int* a, int len_a, const int* b, int len_b, int shift) {
    int i = 0, j = 0;
    while (i < len_a && j < len_b) {
        long long bj = (long long)b[j] - shift;
        if (a[i] == bj) return true;
        if (a[i] < bj) ++i;
        else ++j;
    }
    return false;
}

// Positions of the common values of two ascending, repeat-free arrays.
int sorted_intersect_indices(const int* a, int len_a, const int* b, int len_b,
                             int* pos_a, int* pos_b) {
    int i = 0, j = 0, k = 0;
    while (i < len_a && j < len_b) {
        if (a[i] == b[j]) {
            pos_a[k] = i++;
            pos_b[k++] = j++;
        } else if (a[i] < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    return k;
}

// dest = ascending union of n_arrays sorted arrays, without repeats. Each
// step scans every cursor, so the cost is (total length) x n_arrays; the
// callers merge a handful of short lists. A failure leaves dest whole (its
// owner releases it).
void sorted_union_int_arrays(int* const* arrays, const int* lens, int n_arrays,
                             int_list* dest) {
    dest->len = 0;
    if (n_arrays <= 0) return;
    int* cursor = ketrin_must(ketrin_zero_array<int>((size_t)n_arrays));
    auto release = ketrin_on_failure([&] { ketrin_free(cursor); });
    for (;;) {
        int best = -1;
        for (int a = 0; a < n_arrays; ++a) {
            if (cursor[a] < lens[a] &&
                (best < 0 || arrays[a][cursor[a]] < arrays[best][cursor[best]]))
                best = a;
        }
        if (best < 0) break;
        int v = arrays[best][cursor[best]++];
        if (dest->len == 0 || dest->data[dest->len - 1] != v) int_list_push(dest, v);
    }
    ketrin_free(cursor);
    release.dismiss();
}

// In place: a[k] += a[k-1] for k = 1..count (count+1 elements).
void cumsum(int* a, int count) {
    for (int k = 1; k <= count; ++k) a[k] += a[k - 1];
}

int_list* new_int_list(int capacity) {
    int_list* list = ketrin_alloc_array<int_list>(1);
    if (!list) return nullptr;
    list->data = ketrin_alloc_array<int>((size_t)(capacity > 0 ? capacity : 0));
    if (!list->data) {
        ketrin_free(list);
        return nullptr;
    }
    list->len = 0;
    list->capacity = capacity > 0 ? capacity : 0;
    return list;
}

void int_list_push(int_list* list, int value) {
    if (list->len == list->capacity) {
        // An index list longer than INT_MAX cannot be indexed by an int.
        if (list->len >= INT_MAX)
            ketrin_fail("Error in int_list_append: an index list would have more than "
                        "2147483647 entries\n");
        int64_t capacity = list->capacity > 0 ? list->capacity : 2;  // an empty list grows to 4
        capacity = std::min<int64_t>(capacity * 2, INT_MAX);
        int* grown =
            static_cast<int*>(ketrin_try_realloc(list->data, (size_t)capacity * sizeof(int)));
        if (!grown) ketrin_fail("Error: realloc failed\n");
        list->data = grown;
        list->capacity = (int)capacity;
    }
    list->data[list->len++] = value;
}

void int_list_append(int_list* list, int value) {
    auto release = ketrin_on_failure([&] { free_int_list(list); });
    int_list_push(list, value);
    release.dismiss();
}

void free_int_list(int_list* list) {
    if (!list) return;
    ketrin_free(list->data);
    ketrin_free(list);
}

int_double_pair* new_int_double_pair_array(int count) {
    return ketrin_alloc_array<int_double_pair>((size_t)(count > 0 ? count : 0));
}

void set_int_double_pair_array(int_double_pair* pairs, const int* ints,
                               const double* doubles, int count) {
    for (int k = 0; k < count; ++k) {
        pairs[k].index = ints[k];
        pairs[k].value = doubles[k];
    }
}

// Ascending by index; the order among equal indices is unspecified.
void sort_int_double_pair_array(int_double_pair* pairs, int count) {
    if (count > 1)
        std::sort(pairs, pairs + count, [](const int_double_pair& x, const int_double_pair& y) {
            return x.index < y.index;
        });
}

void free_int_double_pair_array(int_double_pair* pairs) { ketrin_free(pairs); }

// out[k*reps + t] = in[k]: each element repeated reps times in a row.
void repeat(double* out, const double* in, int count, int reps) {
    for (int k = 0; k < count; ++k)
        for (int t = 0; t < reps; ++t) out[(size_t)k * reps + t] = in[k];
}

// The len doubles of in, copies times one after another.
void tile_double(double* out, const double* in, int len, int copies) {
    for (int c = 0; c < copies; ++c) std::copy(in, in + len, out + (size_t)c * len);
}

void tile_int(int* out, const int* in, int len, int copies) {
    for (int c = 0; c < copies; ++c) std::copy(in, in + len, out + (size_t)c * len);
}

void scaled_ones(double* out, int len, double value) {
    std::fill(out, out + (len > 0 ? len : 0), value);
}

// Dense transpose of a rows x cols row-major array into cols x rows row-major.
void A_transpose(double* out, const double* in, int rows, int cols) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) out[r + (size_t)c * rows] = in[(size_t)r * cols + c];
}

}  // extern "C"
