// The CSR record and its one-shot operations, CSC and COO forms and the
// two-phase conversions, against dense references.
#include <algorithm>

#include "engine/sparse/csc.h"
#include "test_util.h"

using Formats = EngineTest;

// Each shape gets a random CSR matrix A, with D its dense values and P its stored pattern, so the
// pattern checks below count stored entries whose value happens to be zero.
TEST_F(Formats, CopiesProductsAndTransposeMatchDenseOnRandomShapes) {
    std::mt19937 rng(11);
    for (const Shape& s : random_shapes()) {
        SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << " density " << s.density);
        CsrPtr A = random_csr(rng, s.m, s.n, s.density);
        Dense D = dense_of(A.get()), P = pattern_of(A.get());

        // A full copy must match A in both pattern and values.
        CsrPtr copy(new_csr(A.get()));
        expect_csr_equals(copy.get(), P, D);
        // Only the pattern of the sparsity copy is compared, and with zero tolerance; its values
        // are not checked.
        CsrPtr shape(new_csr_copy_sparsity(A.get()));
        expect_dense_near(pattern_of(shape.get()), P, 0);

        // y starts at -1 so that any row the product leaves unwritten, such as an empty row that
        // should become 0, shows up as a mismatch.
        std::vector<double> x = random_vector(rng, s.n), y(s.m, -1.0);
        Ax_csr_wo_offset(A.get(), x.data(), y.data());
        // X is x laid out as an n x 1 dense column, so the reference can be computed with
        // dense_product.
        Dense X(s.n, 1);
        std::copy(x.begin(), x.end(), X.a.begin());
        Dense want = dense_product(D, X);
        for (int r = 0; r < s.m; ++r) EXPECT_NEAR(y[r], want(r, 0), 1e-12);

        // Columns numbered in a global vector where x starts at column 3.
        CsrPtr G(new_csr(A.get()));
        // G has A's entries shifted three columns right, with n widened to match, so Ax_csr with
        // offset 3 must subtract the offset before indexing x: stored column 5 reads x[2].
        G->n += 3;
        for (int k = 0; k < G->nnz; ++k) G->i[k] += 3;
        std::vector<double> y2(s.m, -1.0);
        Ax_csr(G.get(), x.data(), y2.data(), 3);
        // Exact equality holds because both products add the same terms in the same order.
        EXPECT_EQ(y2, y);

        std::vector<double> d = random_vector(rng, s.m);
        // B is allocated with A's entry count; diag_csr_mult keeps A's pattern and scales row r by
        // d[r].
        CsrPtr B(new_CSR_matrix(s.m, s.n, A->nnz));
        diag_csr_mult(d.data(), A.get(), B.get());
        expect_csr_equals(B.get(), P, dense_row_scale(d, D));

        // The work array is sized by A's column count, at least 1 so that data() points somewhere
        // when n is 0.
        std::vector<int> work(std::max(s.n, 1));
        CsrPtr T(transpose(A.get(), work.data()));
        expect_csr_equals(T.get(), dense_transpose(P), dense_transpose(D));

        // The () zero-initialises all n+1 flags; count_nonzero_cols must set flag c for each
        // column holding a stored entry and return how many there are.
        std::unique_ptr<bool[]> marks(new bool[s.n + 1]());
        int distinct = count_nonzero_cols(A.get(), marks.get());
        // The reference count is taken from the pattern P rather than from D, so a stored zero
        // still marks its column.
        int want_distinct = 0;
        for (int c = 0; c < s.n; ++c) {
            bool any = false;
            for (int r = 0; r < s.m; ++r) any |= P(r, c) != 0;
            want_distinct += any;
            EXPECT_EQ(marks[c], any);
        }
        EXPECT_EQ(distinct, want_distinct);
    }
}

// Each alloc call builds the target's pattern once, and each fill call then writes values into
// that fixed pattern, both ways between CSR and CSC.
TEST_F(Formats, ConversionsRoundTripAndFillWithoutAllocating) {
    std::mt19937 rng(12);
    for (const Shape& s : random_shapes()) {
        SCOPED_TRACE(testing::Message() << s.m << "x" << s.n);
        CsrPtr A = random_csr(rng, s.m, s.n, s.density);
        // wn is sized by the column count for CSR-to-CSC, and wm by the row count for the way
        // back.
        std::vector<int> wn(std::max(s.n, 1)), wm(std::max(s.m, 1));
        CscPtr C(csr_to_csc_alloc(A.get(), wn.data()));
        expect_well_formed_csc(C.get());
        std::unique_ptr<bool[]> marks(new bool[s.n + 1]());
        EXPECT_EQ(count_nonzero_cols_csc(C.get()), count_nonzero_cols(A.get(), marks.get()));
        CsrPtr back(csc_to_csr_alloc(C.get(), wm.data()));
        for (int round = 0; round < 2; ++round) {
            // New values on the same pattern: the fills must follow them.
            for (int k = 0; k < A->nnz; ++k) A->x[k] = (round + 1) * (k + 0.5);
            EXPECT_NO_ALLOC(csr_to_csc_fill_values(A.get(), C.get(), wn.data()));
            expect_csc_equals(C.get(), pattern_of(A.get()), dense_of(A.get()));
            EXPECT_NO_ALLOC(csc_to_csr_fill_values(C.get(), back.get(), wm.data()));
            expect_csr_equals(back.get(), pattern_of(A.get()), dense_of(A.get()));
        }
    }
}

TEST_F(Formats, UnorderedRowsComeBackAscending) {
    // Rows written in descending column order.
    CsrPtr A(new_CSR_matrix(2, 4, 4));
    // Row 0 holds columns 3, 1, 0 with values 1, 2, 3; row 1 holds column 2 with value 4.
    int p[] = {0, 3, 4}, idx[] = {3, 1, 0, 2};
    double x[] = {1, 2, 3, 4};
    std::copy(p, p + 3, A->p);
    std::copy(idx, idx + 4, A->i);
    std::copy(x, x + 4, A->x);
    // w4 matches A's 4 columns and w2 its 2 rows; T is 4 x 2, so transposing it back uses w2.
    std::vector<int> w4(4), w2(2);
    CscPtr C(csr_to_csc_alloc(A.get(), w4.data()));
    csr_to_csc_fill_values(A.get(), C.get(), w4.data());
    CsrPtr B(csc_to_csr_alloc(C.get(), w2.data()));
    csc_to_csr_fill_values(C.get(), B.get(), w2.data());
    expect_csr_equals(B.get(), pattern_of(A.get()), dense_of(A.get()));
    CsrPtr T(transpose(A.get(), w4.data()));
    CsrPtr TT(transpose(T.get(), w2.data()));
    expect_csr_equals(TT.get(), pattern_of(A.get()), dense_of(A.get()));
}

// A matrix with no rows still has p[0] = 0, and a 3 x 2 matrix with no entries must overwrite y's
// 7s with zeros.
TEST_F(Formats, EmptyMatricesKeepValidPointers) {
    CsrPtr Z(new_CSR_matrix(0, 3, 0));
    EXPECT_EQ(Z->p[0], 0);
    CsrPtr E(new_CSR_matrix(3, 2, 0));
    std::vector<double> x = {1, 2}, y(3, 7.0);
    Ax_csr_wo_offset(E.get(), x.data(), y.data());
    EXPECT_EQ(y, std::vector<double>(3, 0.0));
    std::vector<int> w(2);
    CscPtr C(csr_to_csc_alloc(E.get(), w.data()));
    // All three column pointers (n + 1 for n = 2) must be 0.
    for (int c = 0; c <= 2; ++c) EXPECT_EQ(C->p[c], 0);
    // Each free function must accept a null pointer.
    free_CSR_matrix(nullptr);
    free_CSC_matrix(nullptr);
    free_COO_matrix(nullptr);
}

TEST_F(Formats, LookupInsertionAndSymmetricCompletion) {
    // Stored values are numbered 1, 2, 3, … in storage order, so entry (0, 2) is the second stored
    // value, 2.
    CsrPtr A = csr_of_rows(4, {{0, 2}, {}, {1, 3}});
    EXPECT_EQ(csr_get_value(A.get(), 0, 2), 2.0);
    EXPECT_EQ(csr_get_value(A.get(), 1, 0), 0.0);
    // Row 2 is not empty, but column 2 lies between its stored columns 1 and 3, so the lookup must
    // report 0.
    EXPECT_EQ(csr_get_value(A.get(), 2, 2), 0.0);

    // One row with room for two more entries.
    CsrPtr S(new_CSR_matrix(1, 10, 4));
    // Only the entry count is set; the two extra slots of the capacity of 4 give room for the two
    // inserts below.
    S->nnz = 2;
    S->i[0] = 2, S->x[0] = 20;
    S->i[1] = 5, S->x[1] = 50;
    csr_insert_value(S.get(), 5, 55);  // after the equal column
    csr_insert_value(S.get(), 9, 90);  // appended
    // Each insert raises nnz by one, keeping columns sorted and values paired with their columns.
    EXPECT_EQ(S->nnz, 4);
    EXPECT_EQ(std::vector<int>(S->i, S->i + 4), (std::vector<int>{2, 5, 5, 9}));
    EXPECT_EQ(std::vector<double>(S->x, S->x + 4), (std::vector<double>{20, 50, 55, 90}));

    // arr has 5 slots with 4 in use; the count passed is the number in use.
    int arr[5] = {1, 4, 4, 8};
    insert_idx(4, arr, 4);  // before the equal elements, both kept
    EXPECT_EQ(std::vector<int>(arr, arr + 5), (std::vector<int>{1, 4, 4, 4, 8}));
    int tail[3] = {1, 2};
    // With every element smaller than 7, the value goes into the free slot just after them.
    insert_idx(7, tail, 2);
    EXPECT_EQ(tail[2], 7);

    // The upper-triangle pattern of a 3 x 3 matrix is row 0 = {0, 2}, row 1 = {1} and row 2 empty;
    // mirroring (0, 2) adds (2, 0), for 4 entries in all.
    int up[] = {0, 2, 3, 3}, ui[] = {0, 2, 1};
    CsrPtr Sym(new_CSR_matrix(3, 3, 4));
    symmetrize_csr(up, ui, 3, Sym.get());
    EXPECT_EQ(std::vector<int>(Sym->p, Sym->p + 4), (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(std::vector<int>(Sym->i, Sym->i + 4), (std::vector<int>{0, 2, 1, 0}));
    CsrPtr Sym0(new_CSR_matrix(0, 0, 0));
    symmetrize_csr(up, ui, 0, Sym0.get());
    EXPECT_EQ(Sym0->p[0], 0);
}

TEST_F(Formats, MatrixVectorIntoSparseRow) {
    // A has rows 0 and 2 non-empty; S lists columns 0, 1, 2.
    CsrPtr A = csr_of_rows(3, {{0, 1}, {}, {2}});
    CsrPtr S = csr_of_rows(5, {{0, 1, 2}});
    S->x[1] = -7;  // matches the empty row 1 of A: must stay
    double x[] = {1, 10, 100};
    Ax_csr_fill_values(A.get(), x, S.get());
    // Row 0 of A holds 1 and 2 at columns 0 and 1, so it gives 1·1 + 2·10 = 21; row 2 holds 3 at
    // column 2, giving 300.
    EXPECT_EQ(S->x[0], 1 * 1 + 2 * 10);
    EXPECT_EQ(S->x[1], -7);
    EXPECT_EQ(S->x[2], 3 * 100);
}

TEST_F(Formats, CoordinateForms) {
    std::mt19937 rng(13);
    CsrPtr A = random_csr(rng, 6, 5, 0.4);
    // The plain COO form keeps CSR storage order and has no value map.
    CooPtr C(new_COO_matrix(A.get()));
    ASSERT_EQ(C->nnz, A->nnz);
    EXPECT_EQ(C->value_map, nullptr);
    // k is not reset per row because the CSR entries of consecutive rows lie back to back.
    for (int r = 0, k = 0; r < A->m; ++r)
        for (; k < A->p[r + 1]; ++k) {
            EXPECT_EQ(C->rows[k], r);
            EXPECT_EQ(C->cols[k], A->i[k]);
            EXPECT_EQ(C->x[k], A->x[k]);
        }

    // Full symmetric 2x2 pattern: lower triangle (0,0), (1,0), (1,1).
    CsrPtr F = csr_of_rows(2, {{0, 1}, {0, 1}});
    CooPtr L(new_COO_matrix_lower_triangular(F.get()));
    ASSERT_EQ(L->nnz, 3);
    EXPECT_EQ(std::vector<int>(L->rows, L->rows + 3), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(std::vector<int>(L->cols, L->cols + 3), (std::vector<int>{0, 0, 1}));
    // The value map gives each kept entry's position in F's value array: (0, 0) is entry 0, (1, 0)
    // is entry 2, and (1, 1) is entry 3, while (0, 1), entry 1, is dropped.
    EXPECT_EQ(std::vector<int>(L->value_map, L->value_map + 3), (std::vector<int>{0, 2, 3}));
    double fresh[] = {10, 20, 30, 40};
    EXPECT_NO_ALLOC(refresh_lower_triangular_coo(L.get(), fresh));
    // The refresh reads fresh[value_map[k]], giving fresh[0], fresh[2] and fresh[3].
    EXPECT_EQ(std::vector<double>(L->x, L->x + 3), (std::vector<double>{10, 30, 40}));

    // A diagonal matrix: lower form equals the plain form, map 0, 1, 2.
    CsrPtr Dg = csr_of_rows(3, {{0}, {1}, {2}});
    CooPtr P(new_COO_matrix(Dg.get())), Lw(new_COO_matrix_lower_triangular(Dg.get()));
    ASSERT_EQ(Lw->nnz, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(Lw->rows[k], P->rows[k]);
        EXPECT_EQ(Lw->cols[k], P->cols[k]);
        EXPECT_EQ(Lw->x[k], P->x[k]);
        EXPECT_EQ(Lw->value_map[k], k);
    }
}
