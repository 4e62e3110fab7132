// Tracked memory, the engine failure, the index utilities and the BLAS bridge.
#include <cstring>

#include "engine/runtime/blas.h"
#include "engine/runtime/index_utils.h"
#include "standalone_host.h"
#include "test_util.h"

using Runtime = EngineTest;

// The counter follows malloc_usable_size, not the requested size; after realloc it holds only the
// grown block's usable size, and freeing returns it to the starting value.
TEST_F(Runtime, TrackedAllocationCountsUsableSizes) {
    uint64_t before = g_allocated_bytes, peak_before = g_peak_bytes;
    void* p = ketrin_malloc(100);
    ASSERT_NE(p, nullptr);
    size_t usable = malloc_usable_size(p);
    EXPECT_GE(usable, 100u);
    EXPECT_EQ(g_allocated_bytes, before + usable);
    EXPECT_GE(g_peak_bytes, std::max<uint64_t>(peak_before, before + usable));

    p = ketrin_realloc(p, 5000);
    size_t grown = malloc_usable_size(p);
    EXPECT_EQ(g_allocated_bytes, before + grown);
    ketrin_free(p);
    EXPECT_EQ(g_allocated_bytes, before);

    int* z = ketrin_zero_array<int>(64);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(z[k], 0);
    ketrin_free(z);
    // Freeing null leaves the counter unchanged.
    ketrin_free(nullptr);
    EXPECT_EQ(g_allocated_bytes, before);
    // realloc from null behaves as malloc
    void* q = ketrin_realloc(nullptr, 16);
    EXPECT_EQ(g_allocated_bytes, before + malloc_usable_size(q));
    ketrin_free(q);
}

TEST_F(Runtime, FailedMallocChangesNoCounter) {
    uint64_t bytes = g_allocated_bytes, calls = g_alloc_calls;
    // A countdown of 1 fails the next allocation and -1 disarms it; the test rearms it before each
    // call it wants to fail.
    g_alloc_fail_countdown = 1;
    EXPECT_EQ(ketrin_malloc(10), nullptr);
    g_alloc_fail_countdown = 1;
    EXPECT_EQ(ketrin_calloc(10, 4), nullptr);
    g_alloc_fail_countdown = -1;
    // A failed allocation adds neither bytes nor a call.
    EXPECT_EQ(g_allocated_bytes, bytes);
    EXPECT_EQ(g_alloc_calls, calls);
}

TEST_F(Runtime, FailedReallocIsAnEngineFailure) {
    void* p = ketrin_malloc(8);
    uint64_t bytes = g_allocated_bytes;
    // With capture on, a failing realloc reports on the error console and raises EngineExit with
    // code 1 instead of returning.
    standalone_capture(true);
    g_alloc_fail_countdown = 1;
    try {
        ketrin_realloc(p, 1024);
        FAIL() << "realloc failure returned";
    } catch (const EngineExit& e) {
        EXPECT_STREQ(e.what(), "ketrin engine: internal exit(1)");
        EXPECT_EQ(e.code, 1);
    }
    g_alloc_fail_countdown = -1;
    standalone_capture(false);
    EXPECT_EQ(standalone_take_error(), "Error: realloc failed\n");
    // The original block survives the failure and stays counted until it is freed.
    EXPECT_EQ(g_allocated_bytes, bytes);  // old block still held
    ketrin_free(p);
}

TEST_F(Runtime, MessageSinkFormatsOnTheErrorConsole) {
    standalone_capture(true);
    // ketrin_eprintf returns 0 and writes to the error stream, while ketrin_printf writes to the
    // output stream.
    EXPECT_EQ(ketrin_eprintf("Error in %s: %d\n", "op", 7), 0);
    ketrin_printf("%8.3f|", 1.5);
    standalone_capture(false);
    EXPECT_EQ(standalone_take_error(), "Error in op: 7\n");
    EXPECT_EQ(standalone_take_output(), "   1.500|");
}

TEST_F(Runtime, IntListGrowsByDoubling) {
    int_list* list = new_int_list(8);
    // The ninth append doubles capacity from 8 to 16 and keeps the earlier values.
    for (int k = 0; k < 8; ++k) int_list_append(list, k * 3);
    EXPECT_EQ(list->capacity, 8);
    int_list_append(list, 99);
    EXPECT_EQ(list->capacity, 16);
    EXPECT_EQ(list->len, 9);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(list->data[k], k * 3);
    EXPECT_EQ(list->data[8], 99);
    free_int_list(list);
}

TEST_F(Runtime, IntListGrowthFailureReleasesTheList) {
    int_list* list = new_int_list(2);
    int_list_append(list, 1);
    int_list_append(list, 2);
    standalone_capture(true);
    g_alloc_fail_countdown = 1;
    // A failed growth raises EngineExit, and the test never frees the list itself.
    EXPECT_THROW(int_list_append(list, 3), EngineExit);
    g_alloc_fail_countdown = -1;
    standalone_capture(false);
    EXPECT_EQ(standalone_take_error(), "Error: realloc failed\n");
    // The fixture's leak check proves the list and its array were released.
}

TEST_F(Runtime, NewIntListReportsExhaustionWithNothingLeft) {
    // Failing either the first or the second allocation inside new_int_list must return null.
    for (int fail_at : {1, 2}) {
        g_alloc_fail_countdown = fail_at;
        EXPECT_EQ(new_int_list(4), nullptr);
    }
    g_alloc_fail_countdown = 1;
    EXPECT_EQ(new_int_double_pair_array(4), nullptr);
    g_alloc_fail_countdown = -1;
}

TEST_F(Runtime, SortedListOperations) {
    int a[] = {1, 3, 3, 7}, b[] = {3, 4};
    int* arrays[] = {a, b};
    int lens[] = {4, 2};
    int_list* u = new_int_list(8);
    // The union drops duplicates within and across arrays, so {1, 3, 3, 7} and {3, 4} give {1, 3,
    // 4, 7}. Each call overwrites the list, so empty inputs leave length 0.
    sorted_union_int_arrays(arrays, lens, 2, u);
    EXPECT_EQ(std::vector<int>(u->data, u->data + u->len), (std::vector<int>{1, 3, 4, 7}));
    int zero_lens[] = {0, 0};
    sorted_union_int_arrays(arrays, zero_lens, 2, u);
    EXPECT_EQ(u->len, 0);
    sorted_union_int_arrays(nullptr, nullptr, 0, u);
    EXPECT_EQ(u->len, 0);
    free_int_list(u);

    int c[] = {2, 5, 9}, d[] = {0, 5, 9, 11}, pa[3], pb[3];
    // Returns the count of common values and their positions in each array: 5 at c[1] and d[1], 9
    // at c[2] and d[2].
    ASSERT_EQ(sorted_intersect_indices(c, 3, d, 4, pa, pb), 2);
    EXPECT_EQ(pa[0], 1);
    EXPECT_EQ(pa[1], 2);
    EXPECT_EQ(pb[0], 1);
    EXPECT_EQ(pb[1], 2);

    int four[] = {4}, seven[] = {7};
    // A shift s pairs 4 with 7 only at s = 3, and an empty first array never overlaps.
    for (int s = -2; s <= 6; ++s) EXPECT_EQ(has_overlap(four, 1, seven, 1, s), s == 3) << s;
    EXPECT_FALSE(has_overlap(four, 0, seven, 1, 3));
}

TEST_F(Runtime, ArrayShaping) {
    int cs[] = {0, 2, 0, 3};
    // With n = 3, four entries are written: {0, 2, 0, 3} becomes {0, 2, 2, 5}; n = 0 leaves
    // element 1 alone.
    cumsum(cs, 3);
    EXPECT_EQ(std::vector<int>(cs, cs + 4), (std::vector<int>{0, 2, 2, 5}));
    int unchanged[] = {4, 5};
    cumsum(unchanged, 0);
    EXPECT_EQ(unchanged[1], 5);

    double in[] = {1, 2}, out[6];
    // repeat copies each element 3 times in a row, while tile_double repeats the whole array 3
    // times.
    repeat(out, in, 2, 3);
    EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{1, 1, 1, 2, 2, 2}));
    tile_double(out, in, 2, 3);
    EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{1, 2, 1, 2, 1, 2}));
    int iin[] = {5, 6}, iout[4];
    tile_int(iout, iin, 2, 2);
    EXPECT_EQ(std::vector<int>(iout, iout + 4), (std::vector<int>{5, 6, 5, 6}));
    scaled_ones(out, 3, 2.5);
    EXPECT_EQ(out[2], 2.5);

    double m[] = {1, 2, 3, 4, 5, 6}, t[6];
    A_transpose(t, m, 2, 3);
    EXPECT_EQ(std::vector<double>(t, t + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));

    int s[] = {5, -1, 3, 3, 0};
    sort_int_array(s, 5);
    EXPECT_EQ(std::vector<int>(s, s + 5), (std::vector<int>{-1, 0, 3, 3, 5}));
    int_double_pair* pairs = new_int_double_pair_array(3);
    int idx[] = {2, 0, 1};
    double val[] = {20, 0, 10};
    set_int_double_pair_array(pairs, idx, val, 3);
    // Pairs sort by index, and the values move with them.
    sort_int_double_pair_array(pairs, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(pairs[k].index, k);
        EXPECT_EQ(pairs[k].value, 10.0 * k);
    }
    free_int_double_pair_array(pairs);
    free_int_double_pair_array(nullptr);
}

// Row-major 2x3 times 3x2 through the bridge, with both transposition flags.
TEST_F(Runtime, BlasBridgeRowAndColumnMajor) {
    double A[] = {1, 2, 3, 4, 5, 6}, B[] = {7, 8, 9, 10, 11, 12}, R[4] = {0};
    // As in CBLAS, 101 and 102 select row- and column-major order and 111, 112 and 113 select no,
    // plain and conjugate transpose. Row 0 of this product is 1*7 + 2*9 + 3*11 = 58.
    cblas_dgemm(101, 111, 111, 2, 2, 3, 1.0, A, 3, B, 2, 0.0, R, 2);
    EXPECT_EQ(std::vector<double>(R, R + 4), (std::vector<double>{58, 64, 139, 154}));

    // A^T * C with A stored 2x3 row-major: (3x2)(2x2)
    double C[] = {1, 0, 2, 1}, RT[6] = {0};
    cblas_dgemm(101, 112, 111, 3, 2, 2, 1.0, A, 3, C, 2, 0.0, RT, 2);
    EXPECT_EQ(std::vector<double>(RT, RT + 6), (std::vector<double>{9, 4, 12, 5, 15, 6}));

    // Column-major: A stored column-major 2x3 is [[1,3,5],[2,4,6]].
    double RC[4] = {0};
    cblas_dgemm(102, 111, 111, 2, 2, 3, 1.0, A, 2, B, 3, 0.0, RC, 2);
    // B column-major 3x2: [[7,10],[8,11],[9,12]]
    EXPECT_EQ(std::vector<double>(RC, RC + 4), (std::vector<double>{76, 100, 103, 136}));

    double x[] = {1, 1, 1}, y[2] = {0, 0}, yt[3] = {0, 0, 0}, x2[] = {1, 2};
    cblas_dgemv(101, 111, 2, 3, 1.0, A, 3, x, 1, 0.0, y, 1);
    EXPECT_EQ(y[0], 6);
    EXPECT_EQ(y[1], 15);
    // On real data a conjugate transpose equals a plain one, so both give A^T (1, 2) = (9, 12,
    // 15).
    for (int t : {112, 113}) {
        cblas_dgemv(101, t, 2, 3, 1.0, A, 3, x2, 1, 0.0, yt, 1);
        EXPECT_EQ(std::vector<double>(yt, yt + 3), (std::vector<double>{9, 12, 15}));
    }
    double v[] = {1, 2, 3};
    cblas_dscal(3, 2.0, v, 1);
    EXPECT_EQ(v[2], 6);
    double w[3];
    cblas_dcopy(3, v, 1, w, 1);
    // After scaling by 2, v is {2, 4, 6}, so its dot product with its copy is 56.
    EXPECT_EQ(cblas_ddot(3, v, 1, w, 1), 4 + 16 + 36);
}
