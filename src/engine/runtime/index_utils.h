// Small routines on plain int and double arrays shared by the sparsity phases:
// sorting, merging and intersecting ascending index lists, prefix sums, a
// growable int list, (index, value) pair arrays and dense array shaping.
#pragma once

extern "C" {

// Growable array of ints; capacity doubles on demand.
typedef struct int_list {
    int* data;
    int len;
    int capacity;
} int_list;

// An index and its value, sorted by index.
typedef struct int_double_pair {
    int index;
    double value;
} int_double_pair;

void sort_int_array(int* a, int count);
bool has_overlap(const int* a, int len_a, const int* b, int len_b, int shift);
int sorted_intersect_indices(const int* a, int len_a, const int* b, int len_b,
                             int* pos_a, int* pos_b);
// dest = the ascending, repeat-free union of the arrays; on a failure dest
// stays whole for its owner to release.
void sorted_union_int_arrays(int* const* arrays, const int* lens, int n_arrays,
                             int_list* dest);
void cumsum(int* a, int count);

// New list with room for capacity values; null when the heap is exhausted.
int_list* new_int_list(int capacity);
// Appends value. A failed growth (exhausted heap, or a list that would pass
// INT_MAX values) is the engine failure, after which the list is whole and
// still its owner's to release: the form for builders that guard their
// temporaries with ketrin_on_failure.
void int_list_push(int_list* list, int value);
// int_list_push for lists nobody guards: a failed growth releases the list
// and its array before failing.
void int_list_append(int_list* list, int value);
void free_int_list(int_list* list);

int_double_pair* new_int_double_pair_array(int count);
void set_int_double_pair_array(int_double_pair* pairs, const int* ints,
                               const double* doubles, int count);
void sort_int_double_pair_array(int_double_pair* pairs, int count);
void free_int_double_pair_array(int_double_pair* pairs);

void repeat(double* out, const double* in, int count, int reps);
void tile_double(double* out, const double* in, int len, int copies);
void tile_int(int* out, const int* in, int len, int copies);
void scaled_ones(double* out, int len, double value);
void A_transpose(double* out, const double* in, int rows, int cols);

}  // extern "C"
