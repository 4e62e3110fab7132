// The Permuted_Dense record: its index tables, the CSR view that shares its
// values, the kept rows of its gathers, broadcasts and sums, and its scratch
// buffers. Values of every operation are checked by the block harness.
#include <vector>

#include "engine/blocks/permuted_dense.h"
#include "test_util.h"

namespace {

// Deleter that lets MatrixPtr release a matrix through free_matrix, so every test matrix is freed
// on scope exit.
struct MatrixFree {
    void operator()(Matrix* A) const { free_matrix(A); }
};
using MatrixPtr = std::unique_ptr<Matrix, MatrixFree>;
using Ints = std::vector<int>;

Ints ints(const int* a, int len) { return Ints(a, a + len); }
// Reads the kept-row table of a Permuted_Dense, n_rows entries long.
Ints kept_rows(Matrix* M) { return ints(as_pd(M)->rows, as_pd(M)->n_rows); }

MatrixPtr pd_on(int m, int n, const Ints& rows, const Ints& cols) {
    // Values are numbered from 1, kept row by kept row. With rows {1,3} and cols {0,2,4}, row 3
    // holds 4, 5, 6.
    std::vector<double> v(rows.size() * cols.size());
    for (size_t k = 0; k < v.size(); ++k) v[k] = 1.0 + k;
    return MatrixPtr(new_permuted_dense(m, n, (int)rows.size(), (int)cols.size(), rows.data(),
                                        cols.data(), v.data()));
}

using PermutedDense = EngineTest;

TEST_F(PermutedDense, IndexTablesAndSharedCsrView) {
    MatrixPtr A = pd_on(4, 5, {1, 3}, {0, 2, 4});
    Permuted_Dense* P = as_pd(A.get());
    EXPECT_TRUE(A->is_pd);
    EXPECT_FALSE(A->is_spd);
    EXPECT_EQ(A->nnz, 6);
    // row_pos and col_pos map each full index to its kept position, or to -1 when that row or
    // column is absent.
    EXPECT_EQ(ints(P->row_pos, 4), Ints({-1, 0, -1, 1}));
    EXPECT_EQ(ints(P->col_pos, 5), Ints({0, -1, 1, -1, 2}));
    CSR_Matrix* V = A->to_csr(A.get());
    // Absent rows 0 and 2 add no entries, so their row pointers repeat the previous value.
    EXPECT_EQ(ints(V->p, 5), Ints({0, 0, 3, 3, 6}));
    EXPECT_EQ(ints(V->i, 6), Ints({0, 2, 4, 0, 2, 4}));
    EXPECT_EQ(V->x, P->values);  // shared, so always current
    CSR_Matrix* again = nullptr;
    // A second request returns the cached view and performs no allocation.
    EXPECT_NO_ALLOC(again = A->to_csr(A.get()));
    EXPECT_EQ(again, V);

    // With no kept rows, nnz is zero and every row pointer of the CSR view is 0.
    MatrixPtr E = pd_on(3, 2, {}, {0, 1});
    EXPECT_EQ(E->nnz, 0);
    EXPECT_EQ(ints(E->to_csr(E.get())->p, 4), Ints({0, 0, 0, 0}));

    // The full constructor keeps every row and column, in order.
    MatrixPtr F(new_permuted_dense_full(2, 3, nullptr));
    EXPECT_EQ(kept_rows(F.get()), Ints({0, 1}));
    EXPECT_EQ(ints(as_pd(F.get())->cols, 3), Ints({0, 1, 2}));
}

// Kept rows of the shape slots (their values are covered by the harness).
TEST_F(PermutedDense, KeptRowsOfGathersBroadcastsAndSums) {
    MatrixPtr A = pd_on(4, 5, {1, 3}, {0, 2, 4});
    // Row 3 is requested twice, and row 0 is not kept, so only result positions 0 and 2 carry
    // values.
    int idx[] = {3, 0, 3};
    MatrixPtr G(A->index_alloc(A.get(), idx, 3));
    EXPECT_EQ(kept_rows(G.get()), Ints({0, 2}));  // row 3 twice
    A->index_fill_values(A.get(), idx, 3, G.get());
    EXPECT_EQ(std::vector<double>(G->x, G->x + 6), std::vector<double>({4, 5, 6, 4, 5, 6}));

    MatrixPtr B = pd_on(3, 2, {1, 2}, {0});
    MatrixPtr b0(B->broadcast_alloc(B.get(), 0, 2, 3));
    EXPECT_EQ(kept_rows(b0.get()), Ints({2, 3, 4, 5}));
    MatrixPtr C = pd_on(3, 2, {0, 2}, {1});
    MatrixPtr b1(C->broadcast_alloc(C.get(), 1, 3, 2));
    EXPECT_EQ(kept_rows(b1.get()), Ints({0, 2, 3, 5}));

    MatrixPtr S = pd_on(6, 2, {0, 1, 4}, {0, 1});
    // map starts at -1 so the test can see that sum_rows_alloc fills every entry.
    std::vector<int> map(6, -1);
    MatrixPtr s0(S->sum_rows_alloc(S.get(), 0, 2, map.data()));
    EXPECT_EQ(s0->m, 3);
    EXPECT_EQ(kept_rows(s0.get()), Ints({0, 2}));
    EXPECT_EQ(map, Ints({0, 1, 0, 1, 2, 3}));  // rows 0 and 1 share result row position 0

    MatrixPtr none = pd_on(4, 3, {}, {0, 2});
    std::vector<int> untouched(1, 42);
    // Axis -1 sums into a single row. That row is kept even when the input has no kept rows, and
    // the map is never written.
    MatrixPtr all(none->sum_rows_alloc(none.get(), -1, 4, untouched.data()));
    EXPECT_EQ(kept_rows(all.get()), Ints({0}));
    EXPECT_EQ(ints(as_pd(all.get())->cols, 2), Ints({0, 2}));
    EXPECT_EQ(untouched[0], 42);
}

TEST_F(PermutedDense, ScratchGrowsOnlyWhenAskedForMore) {
    MatrixPtr A = pd_on(3, 3, {0, 2}, {1});
    Permuted_Dense* P = as_pd(A.get());
    // The buffer grows to the requested length. A smaller later request reuses it unchanged.
    permuted_dense_ensure_kernel_dwork(P, 8);
    double* first = P->dwork;
    EXPECT_EQ(P->dwork_len, 8u);
    EXPECT_NO_ALLOC(permuted_dense_ensure_kernel_dwork(P, 5));
    EXPECT_EQ(P->dwork, first);
    EXPECT_EQ(P->dwork_len, 8u);
    permuted_dense_ensure_kernel_dwork(P, 9);
    EXPECT_EQ(P->dwork_len, 9u);

    // The transpose is cached: its kept rows are P's kept columns, and its kept columns are P's
    // kept rows.
    Permuted_Dense* T = permuted_dense_ensure_transpose_cache(P);
    EXPECT_EQ(permuted_dense_ensure_transpose_cache(P), T);
    EXPECT_EQ(T->base.m, 3);
    EXPECT_EQ(ints(T->rows, T->n_rows), Ints({1}));
    EXPECT_EQ(ints(T->cols, T->n_cols), Ints({0, 2}));
    EXPECT_NO_ALLOC(transpose_pd_fill_values(P, T));
    EXPECT_EQ(std::vector<double>(T->values, T->values + 2), std::vector<double>({1, 2}));
}

}  // namespace
