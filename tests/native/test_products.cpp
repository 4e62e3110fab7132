/*
 * Checks the sparse product kernels against dense references built by the test utilities. Each
 * product runs in two phases: an _alloc call builds the result pattern once, and the matching
 * _fill_values call writes values into that fixed pattern without allocating. The value phase runs
 * again after every operand's values are redrawn. Results are poisoned with NaN before each value
 * phase, so any entry a kernel skips fails the comparison. Small hand-built cases then pin exact
 * patterns, entry order and values for empty columns, zero rows, unsorted rows and repeated column
 * hits.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/sparse/products.h"
#include "test_util.h"

namespace {

// Adds nothing to EngineTest, so every test here also gets that fixture's leak check.
class ProductsTest : public EngineTest {};

// Each seed reruns every random shape, and it also feeds the per-case generator seed and the third
// dimension k.
const int kSeeds[] = {1, 2, 3};

// Gives every stored value of x a fresh random value, keeping the pattern.
void refresh(std::mt19937& rng, double* x, int nnz) {
    std::vector<double> v = random_vector(rng, nnz);
    // The guard keeps memcpy from being handed the data() of an empty vector, which may be null.
    if (nnz > 0) std::memcpy(x, v.data(), (size_t)nnz * sizeof(double));
}

// Poisons result values so that an entry the value phase misses is seen.
void poison(double* x, int nnz) {
    // NaN compares unequal to everything, so a stale entry cannot match its reference by chance.
    for (int k = 0; k < nnz; ++k) x[k] = std::numeric_limits<double>::quiet_NaN();
}

// Random square matrix whose pattern is symmetric and whose values are not.
CsrPtr random_symmetric_pattern(std::mt19937& rng, int m, double density) {
    CsrPtr S = random_csr(rng, m, m, density);
    Dense P = pattern_of(S.get());
    Dense D(m, m);
    std::vector<double> v = random_vector(rng, 2 * m * m);
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c)
            if (P(r, c) != 0 || P(c, r) != 0) D(r, c) = v[(size_t)r * m + c];
    return csr_of(D);
}

// Copy raw arrays into vectors so that EXPECT_EQ compares and prints them whole.
std::vector<int> ints(const int* a, int len) { return std::vector<int>(a, a + len); }
std::vector<double> doubles(const double* a, int len) {
    return std::vector<double>(a, a + len);
}

TEST_F(ProductsTest, RandomOperandsMatchDenseReference) {
    for (int seed : kSeeds) {
        for (const Shape& s : random_shapes()) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", shape " << s.m << " x "
                                            << s.n << " @ " << s.density);
            // Mixing seed and shape gives each case its own reproducible operands.
            std::mt19937 rng(seed * 7919 + s.m * 31 + s.n);
            // k runs from 0 to 6; seed 1 with n = 4 gives (3 + 4) % 7 = 0, so B, L and the BTA and
            // matmul results then have an empty dimension.
            const int k = (seed * 3 + s.n) % 7;  // third dimension, 0 included
            CsrPtr A = random_csr(rng, s.m, s.n, s.density);
            // A and Ac are refreshed separately later, so checks on kernels that read Ac use DA
            // and checks on those that read A use DAr.
            CscPtr Ac = csc_of(A.get());
            CsrPtr B = random_csr(rng, s.m, k, 0.4);  // shares A's rows
            CscPtr Bc = csc_of(B.get());
            CsrPtr L = random_csr(rng, k, s.m, 0.4);  // left factor of A
            CsrPtr S = random_symmetric_pattern(rng, s.m, 0.3);
            const Dense PA = pattern_of(A.get());

            CsrPtr ata(ATA_alloc(Ac.get()));
            CsrPtr bta(BTA_alloc(Ac.get(), Bc.get()));
            CscPtr sba(symBA_alloc(S.get(), Ac.get()));
            CsrPtr mm(csr_csc_matmul_alloc(L.get(), Ac.get()));
            // AT_alloc and AT_fill_values share this buffer, sized to A's column count, with at
            // least one element so it has storage even when n is 0.
            std::vector<int> work(std::max(s.n, 1));
            CsrPtr at(AT_alloc(A.get(), work.data()));
            CsrPtr da(new_csr_copy_sparsity(A.get()));
            ASSERT_EQ(ata->m, s.n);
            ASSERT_EQ(bta->m, k);
            ASSERT_EQ(sba->m, s.m);
            ASSERT_EQ(mm->m, k);
            ASSERT_EQ(at->m, s.n);
            ASSERT_EQ(at->n, s.m);
            // Expected patterns come from patterns alone, so an entry whose values cancel still
            // counts as stored.
            const Dense ata_pat = pattern_product(dense_transpose(PA), PA);
            const Dense bta_pat = pattern_product(dense_transpose(pattern_of(B.get())), PA);

            // Round 0 uses the construction values; round 1 redraws every operand's values on the
            // same patterns, so each fill call must work on the patterns made once above.
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(testing::Message() << "round " << round);
                if (round > 0) {
                    refresh(rng, Ac->x, Ac->nnz);
                    refresh(rng, Bc->x, Bc->nnz);
                    refresh(rng, A->x, A->nnz);
                    refresh(rng, L->x, L->nnz);
                    refresh(rng, S->x, S->nnz);
                }
                const Dense DA = dense_of(Ac.get()), DB = dense_of(Bc.get());
                const std::vector<double> d = random_vector(rng, s.m);
                poison(ata->x, ata->nnz);
                poison(bta->x, bta->nnz);
                poison(sba->x, sba->nnz);
                poison(mm->x, mm->nnz);
                poison(at->x, at->nnz);
                poison(da->x, da->nnz);

                EXPECT_NO_ALLOC(ATDA_fill_values(Ac.get(), d.data(), ata.get()));
                expect_csr_equals(ata.get(), ata_pat,
                                  dense_product(dense_transpose(DA), dense_row_scale(d, DA)));
                // The result must hold both triangles: every (i, j) needs a mirror (j, i) in row j
                // with the same value.
                for (int i = 0; i < ata->m; ++i)
                    for (int q = ata->p[i]; q < ata->p[i + 1]; ++q) {
                        const int j = ata->i[q];
                        const int* end = ata->i + ata->p[j + 1];
                        const int* mirror = std::find<const int*>(ata->i + ata->p[j], end, i);
                        ASSERT_NE(mirror, end) << i << ", " << j;
                        ASSERT_EQ(ata->x[q], ata->x[mirror - ata->i]) << i << ", " << j;
                    }
                // A null weight vector must give exactly the values a vector of ones gives.
                std::vector<double> ones(s.m, 1.0);
                CsrPtr unweighted(new_csr_copy_sparsity(ata.get()));
                EXPECT_NO_ALLOC(ATDA_fill_values(Ac.get(), nullptr, unweighted.get()));
                ATDA_fill_values(Ac.get(), ones.data(), ata.get());
                EXPECT_EQ(doubles(unweighted->x, unweighted->nnz), doubles(ata->x, ata->nnz));

                EXPECT_NO_ALLOC(BTDA_fill_values(Ac.get(), Bc.get(), d.data(), bta.get()));
                expect_csr_equals(bta.get(), bta_pat,
                                  dense_product(dense_transpose(DB), dense_row_scale(d, DA)));
                // With null d, BTDA reduces to plain B^T A on the same pattern.
                EXPECT_NO_ALLOC(BTDA_fill_values(Ac.get(), Bc.get(), nullptr, bta.get()));
                expect_csr_equals(bta.get(), bta_pat, dense_product(dense_transpose(DB), DA));

                // S times A lands in the column-form result whose pattern came from symBA_alloc.
                EXPECT_NO_ALLOC(BA_fill_values(S.get(), Ac.get(), sba.get()));
                expect_csc_equals(sba.get(), pattern_product(pattern_of(S.get()), PA),
                                  dense_product(dense_of(S.get()), DA));

                EXPECT_NO_ALLOC(csr_csc_matmul_fill_values(L.get(), Ac.get(), mm.get()));
                expect_csr_equals(mm.get(), pattern_product(pattern_of(L.get()), PA),
                                  dense_product(dense_of(L.get()), DA));

                const Dense DAr = dense_of(A.get());
                EXPECT_NO_ALLOC(AT_fill_values(A.get(), at.get(), work.data()));
                expect_csr_equals(at.get(), dense_transpose(PA), dense_transpose(DAr));

                // The result keeps A's pattern exactly, with row r scaled by d[r].
                EXPECT_NO_ALLOC(DA_fill_values(d.data(), A.get(), da.get()));
                expect_csr_equals(da.get(), PA, dense_row_scale(d, DAr));

                // y^T A into a sparse row over a random subset of A's columns;
                // entries over empty columns keep their sentinel.
                CsrPtr row = random_csr(rng, 1, s.n, 0.7);
                const double sentinel = 42.5;
                for (int q = 0; q < row->nnz; ++q) row->x[q] = sentinel;
                const std::vector<double> y = random_vector(rng, s.m);
                Dense yd(1, s.m);
                for (int r = 0; r < s.m; ++r) yd(0, r) = y[r];
                const Dense yTA = dense_product(yd, DA);
                Dense want(1, s.n);
                for (int q = 0; q < row->nnz; ++q) {
                    const int c = row->i[q];
                    // Ac->p bounds column c, so equal bounds mark an empty column whose slot must
                    // keep 42.5.
                    want(0, c) = Ac->p[c] < Ac->p[c + 1] ? yTA(0, c) : sentinel;
                }
                EXPECT_NO_ALLOC(yTA_fill_values(Ac.get(), y.data(), row.get()));
                expect_csr_equals(row.get(), pattern_of(row.get()), want);
            }
        }
    }
}

// Column 1 of A has no entries, so row 1 of A^T A is empty, with no diagonal; columns 0 and 2
// share row 0, giving p = {0, 2, 2, 4} and columns {0, 2} in rows 0 and 2.
TEST_F(ProductsTest, ATAOfEmptyColumnHasNoDiagonal) {
    CsrPtr A = csr_of_rows(3, {{0, 2}, {2}, {0}});
    CscPtr Ac = csc_of(A.get());
    CsrPtr R(ATA_alloc(Ac.get()));
    EXPECT_EQ(ints(R->p, 4), (std::vector<int>{0, 2, 2, 4}));
    EXPECT_EQ(ints(R->i, R->nnz), (std::vector<int>{0, 2, 0, 2}));
}

// With zero rows and four columns, A^T A is 4 x 4 with no entries and an all-zero row pointer.
TEST_F(ProductsTest, ATAOfZeroRowMatrixHasNoEntries) {
    CsrPtr A = csr_of_rows(4, {});
    CscPtr Ac = csc_of(A.get());
    CsrPtr R(ATA_alloc(Ac.get()));
    EXPECT_EQ(R->m, 4);
    EXPECT_EQ(R->n, 4);
    EXPECT_EQ(R->nnz, 0);
    EXPECT_EQ(ints(R->p, 5), (std::vector<int>(5, 0)));
}

// A has entries only in row 0 and B only in row 1, so no row pairs them and the 3 x 2 product is
// empty.
TEST_F(ProductsTest, BTAWithoutCommonRowHasNoEntries) {
    CscPtr A = csc_of(csr_of_rows(2, {{0, 1}, {}}).get());
    CscPtr B = csc_of(csr_of_rows(3, {{}, {0, 2}}).get());
    CsrPtr R(BTA_alloc(A.get(), B.get()));
    EXPECT_EQ(R->m, 3);
    EXPECT_EQ(R->n, 2);
    EXPECT_EQ(R->nnz, 0);
}

// In entry order B(0,1)=1, B(0,2)=2, B(1,0)=3, B(1,1)=4, B(2,0)=5. A's row 0 reaches result rows 1
// and 2, then its row 1 adds row 0, so rows stay in the order found, {1, 2, 0}. Values: 3*1 + 4*2
// = 11, 5*1 = 5, 1*2 = 2.
TEST_F(ProductsTest, SymBAKeepsDiscoveryOrder) {
    // Symmetric pattern {(0,1), (0,2), (1,0), (1,1), (2,0)}, values 1..5.
    CsrPtr B = csr_of_rows(3, {{1, 2}, {0, 1}, {0}});
    CscPtr A = csc_of(csr_of_rows(1, {{0}, {0}, {}}).get());  // A(0,0) = 1, A(1,0) = 2
    CscPtr R(symBA_alloc(B.get(), A.get()));
    EXPECT_EQ(ints(R->p, 2), (std::vector<int>{0, 3}));
    EXPECT_EQ(ints(R->i, R->nnz), (std::vector<int>{1, 2, 0}));
    BA_fill_values(B.get(), A.get(), R.get());
    EXPECT_EQ(doubles(R->x, R->nnz), (std::vector<double>{11.0, 5.0, 2.0}));
}

// Column 1 is reached through both entries of A's row, 1*1 + 2*3 = 7, yet is listed once; column 2
// only through the first, 1*2 = 2.
TEST_F(ProductsTest, MatmulListsColumnReachedTwiceOnce) {
    CsrPtr A = csr_of_rows(2, {{0, 1}});                      // values 1, 2
    CscPtr B = csc_of(csr_of_rows(3, {{1, 2}, {1}}).get());  // B(0,1)=1, B(0,2)=2, B(1,1)=3
    CsrPtr R(csr_csc_matmul_alloc(A.get(), B.get()));
    EXPECT_EQ(ints(R->p, 2), (std::vector<int>{0, 2}));
    EXPECT_EQ(ints(R->i, R->nnz), (std::vector<int>{1, 2}));
    csr_csc_matmul_fill_values(A.get(), B.get(), R.get());
    EXPECT_EQ(doubles(R->x, R->nnz), (std::vector<double>{7.0, 2.0}));
}

// With A(0,0)=1, A(0,2)=2, A(1,2)=3 and y = {2, -1}: column 0 gives 2, column 2 gives 2*2 - 1*3 =
// 1, and the slot over empty column 1 keeps 9.
TEST_F(ProductsTest, YTALeavesEntryOfEmptyColumnUntouched) {
    CscPtr A = csc_of(csr_of_rows(3, {{0, 2}, {2}}).get());  // column 1 empty
    CsrPtr R = csr_of_rows(3, {{0, 1, 2}});
    for (int q = 0; q < 3; ++q) R->x[q] = 9.0;
    const double y[] = {2.0, -1.0};
    yTA_fill_values(A.get(), y, R.get());
    EXPECT_EQ(doubles(R->x, 3), (std::vector<double>{2.0, 9.0, 4.0 - 3.0}));
}

// Here A(0,2)=1, A(0,0)=2, A(1,1)=3, A(1,0)=4; row 0 lists column 2 before 0, yet every transpose
// row comes out ascending, e.g. row 0 holds (0, 2) then (1, 4).
TEST_F(ProductsTest, ATOfUnorderedRowsIsAscending) {
    CsrPtr A = csr_of_rows(3, {{2, 0}, {1, 0}});  // values 1, 2, 3, 4
    std::vector<int> work(3);
    CsrPtr T(AT_alloc(A.get(), work.data()));
    AT_fill_values(A.get(), T.get(), work.data());
    EXPECT_EQ(ints(T->p, 4), (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(ints(T->i, T->nnz), (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(doubles(T->x, T->nnz), (std::vector<double>{2.0, 4.0, 3.0, 1.0}));
}

// The lists must grow from 1 and from 40 entries to 1600 and 1200, and the full-value checks show
// no entry was lost or duplicated on the way.
TEST_F(ProductsTest, PatternListGrowsFarBeyondInitialCapacity) {
    // One full row: ATA starts its list at A.m = 1 entry, BTA at A.n = 40,
    // and both results are full.
    std::mt19937 rng(11);
    CsrPtr A = random_csr(rng, 1, 40, 1.0);
    CsrPtr B = random_csr(rng, 1, 30, 1.0);
    CscPtr Ac = csc_of(A.get()), Bc = csc_of(B.get());
    CsrPtr ata(ATA_alloc(Ac.get()));
    CsrPtr bta(BTA_alloc(Ac.get(), Bc.get()));
    const Dense DA = dense_of(A.get()), DB = dense_of(B.get());
    Dense full_ata(40, 40), full_bta(30, 40);
    // Ones mark every position as stored in the expected patterns.
    for (double& v : full_ata.a) v = 1;
    for (double& v : full_bta.a) v = 1;
    ATDA_fill_values(Ac.get(), nullptr, ata.get());
    BTDA_fill_values(Ac.get(), Bc.get(), nullptr, bta.get());
    expect_csr_equals(ata.get(), full_ata, dense_product(dense_transpose(DA), DA));
    expect_csr_equals(bta.get(), full_bta, dense_product(dense_transpose(DB), DA));
}

}  // namespace
