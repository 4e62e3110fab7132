// Sums of whole CSR matrices and reductions of their rows, against dense
// references.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/sparse/row_sums.h"
#include "test_util.h"

using RowSums = EngineTest;

namespace {

// Marks map slots the alloc phase must leave untouched; being negative, it can never be a valid
// result position.
constexpr int kSentinel = -7;

// A matrix with A's pattern and new random values.
CsrPtr revalued(std::mt19937& rng, const CSR_Matrix* A) {
    // Same pattern as A with new values, used as the identical-pattern operand.
    CsrPtr B(new_csr_copy_sparsity(A));
    std::vector<double> v = random_vector(rng, A->nnz);
    std::copy(v.begin(), v.end(), B->x);
    return B;
}

// Overwrites A's values in place, keeping its pattern.
void refill(std::mt19937& rng, CSR_Matrix* A) {
    std::vector<double> v = random_vector(rng, A->nnz);
    std::copy(v.begin(), v.end(), A->x);
}

// Random operand whose entries avoid every entry of `avoid`.
CsrPtr random_disjoint(std::mt19937& rng, const CSR_Matrix* avoid, double density) {
    Dense D = dense_of(random_csr(rng, avoid->m, avoid->n, density).get());
    Dense taken = pattern_of(avoid);
    // Zeroing every position A occupies leaves a pattern with no position in common with A.
    for (size_t t = 0; t < D.a.size(); ++t)
        if (taken.a[t] != 0) D.a[t] = 0;
    return csr_of(D);
}

// Elementwise max of the 0/1 patterns; the first operand fixes the shape, so the list must not be
// empty.
Dense pattern_union(std::initializer_list<const CSR_Matrix*> ops) {
    Dense U(ops.begin()[0]->m, ops.begin()[0]->n);
    for (const CSR_Matrix* A : ops) {
        Dense P = pattern_of(A);
        for (size_t t = 0; t < U.a.size(); ++t) U.a[t] = std::max(U.a[t], P.a[t]);
    }
    return U;
}

// Dense form of diag(alpha) A + diag(beta) B, the reference for the scaled sums.
Dense scaled_sum(const std::vector<double>& alpha, const Dense& A,
                 const std::vector<double>& beta, const Dense& B) {
    Dense S = dense_row_scale(alpha, A), T = dense_row_scale(beta, B);
    for (size_t t = 0; t < S.a.size(); ++t) S.a[t] += T.a[t];
    return S;
}

// Plain elementwise sum of all operands, with the shape taken from the first.
Dense sum_of(std::initializer_list<const CSR_Matrix*> ops) {
    Dense S(ops.begin()[0]->m, ops.begin()[0]->n);
    for (const CSR_Matrix* A : ops) {
        Dense D = dense_of(A);
        for (size_t t = 0; t < S.a.size(); ++t) S.a[t] += D.a[t];
    }
    return S;
}

// Row q of the result = sum of D's rows groups[q].
Dense reduce_rows(const Dense& D, const std::vector<std::vector<int>>& groups) {
    // A group may be empty, leaving its result row zero, as with evenly spaced steps beyond m.
    Dense R((int)groups.size(), D.n);
    for (size_t q = 0; q < groups.size(); ++q)
        for (int r : groups[q])
            for (int c = 0; c < D.n; ++c) R((int)q, c) += D(r, c);
    return R;
}

// Turns reduce_rows over 0/1 patterns, which counts hits per position, back into a 0/1 pattern.
Dense binarized(Dense D) {
    for (double& v : D.a) v = v != 0 ? 1 : 0;
    return D;
}

// Gives first, first + step, ... below end, and nothing when first >= end; spaced_rows(2, 3, 7) is
// {2, 5}.
std::vector<int> spaced_rows(int first, int step, int end) {
    std::vector<int> rows;
    for (int r = first; r < end; r += step) rows.push_back(r);
    return rows;
}

// A row reduction: which source rows make up each result row, its one-shot
// form and, when it has one, its two-phase form.
struct Reduction {
    std::string name;
    std::vector<std::vector<int>> groups;
    std::function<void(const CSR_Matrix*, CSR_Matrix*, int_double_pair*)> one_shot;
    // Left empty when a reduction has no two-phase form; the test then checks only the one-shot
    // call.
    std::function<void(const CSR_Matrix*, CSR_Matrix*, int*, int*)> alloc;
    // Value phase over a result whose values were zeroed.
    std::function<void(const CSR_Matrix*, const int*, CSR_Matrix*)> values;
    // When true, alloc receives a result with n = 0 and must set n itself; the all-rows form is
    // given n up front.
    bool sets_n = true;
};

// Each alloc takes a work buffer and fills a map from source entry to result position; values then
// re-sums through that map into a zeroed result.
std::vector<Reduction> reductions_for(int m) {
    std::vector<Reduction> out;
    // The all-rows value phase runs over every source entry; the block form
    // only over the full blocks, since trailing rows are not mapped.
    Reduction all{"all rows", {spaced_rows(0, 1, m)}, sum_all_rows_csr, sum_all_rows_csr_alloc,
                  [](const CSR_Matrix* A, const int* map, CSR_Matrix* R) {
                      accumulator(A->x, A->nnz, map, R->x);
                  },
                  false};
    out.push_back(all);
    // b = m + 1 gives m / b = 0 blocks and a result with no rows; with m = 7 and b = 3, row 6
    // belongs to no block.
    for (int b : {1, 2, 3, m + 1}) {
        Reduction red;
        red.name = "block b=" + std::to_string(b);
        for (int q = 0; q < m / b; ++q) red.groups.push_back(spaced_rows(q * b, 1, q * b + b));
        red.one_shot = [b](const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs) {
            sum_block_of_rows_csr(A, R, pairs, b);
        };
        red.alloc = [b](const CSR_Matrix* A, CSR_Matrix* R, int* work, int* map) {
            sum_block_of_rows_csr_alloc(A, R, b, work, map);
        };
        red.values = [b](const CSR_Matrix* A, const int* map, CSR_Matrix* R) {
            // CSR stores entries row by row, so A->p[(m / b) * b] counts exactly the entries of
            // full blocks, e.g. A->p[6] for m = 7, b = 3.
            accumulator(A->x, A->p[(A->m / b) * b], map, R->x);
        };
        out.push_back(red);
    }
    // As many result rows as the step, so every source row is gathered once;
    // a step beyond m leaves the trailing result rows empty.
    for (int s : {1, 2, 3, m + 2}) {
        Reduction red;
        red.name = "evenly spaced s=" + std::to_string(s);
        // Result row q gathers rows q, q + s, q + 2s, ...; with s = m + 2, rows m and m + 1 gather
        // nothing.
        for (int q = 0; q < s; ++q) red.groups.push_back(spaced_rows(q, s, m));
        red.one_shot = [s](const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs) {
            sum_evenly_spaced_rows_csr(A, R, pairs, s);
        };
        red.alloc = [s](const CSR_Matrix* A, CSR_Matrix* R, int* work, int* map) {
            sum_evenly_spaced_rows_csr_alloc(A, R, s, work, map);
        };
        red.values = [](const CSR_Matrix* A, const int* map, CSR_Matrix* R) {
            accumulator(A->x, A->nnz, map, R->x);
        };
        out.push_back(red);
    }
    // Pairs of first row and step; the single result row gathers first, first + s, and so on.
    for (auto fs : {std::pair<int, int>{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}}) {
        int f = fs.first, s = fs.second;
        Reduction red;
        red.name = "spaced into row f=" + std::to_string(f) + " s=" + std::to_string(s);
        red.groups.push_back(spaced_rows(f, s, m));
        red.one_shot = [f, s](const CSR_Matrix* A, CSR_Matrix* R, int_double_pair* pairs) {
            sum_spaced_rows_into_row_csr(A, R, pairs, f, s);
        };
        // The two-phase form takes no first-row argument, so it is exercised only when f is 0.
        if (f == 0) {
            red.alloc = [s](const CSR_Matrix* A, CSR_Matrix* R, int* work, int* map) {
                sum_spaced_rows_into_row_csr_alloc(A, R, s, work, map);
            };
            red.values = [s](const CSR_Matrix* A, const int* map, CSR_Matrix* R) {
                accumulator_with_spacing(A, map, R->x, s);
            };
        }
        out.push_back(red);
    }
    return out;
}

}  // namespace

// Whole-matrix sums, one-shot and two-phase, and the four-way union with its
// maps, over independent, identical and disjoint patterns.
TEST_F(RowSums, SumsMatchDenseReference) {
    for (const Shape& sh : random_shapes()) {
        for (unsigned seed : {1u, 2u, 3u}) {
            for (int relation = 0; relation < 3; ++relation) {
                SCOPED_TRACE(testing::Message() << sh.m << "x" << sh.n << " d=" << sh.density
                                                << " seed " << seed << " relation " << relation);
                std::mt19937 rng(seed * 31 + relation);
                CsrPtr A = random_csr(rng, sh.m, sh.n, sh.density);
                // relation 0 draws B independently, 1 gives it A's pattern with new values, and 2
                // keeps it off every position of A.
                CsrPtr B = relation == 0   ? random_csr(rng, sh.m, sh.n, sh.density)
                           : relation == 1 ? revalued(rng, A.get())
                                           : random_disjoint(rng, A.get(), 0.5);
                Dense pattern = pattern_union({A.get(), B.get()});
                std::vector<double> alpha = random_vector(rng, sh.m);
                std::vector<double> beta = random_vector(rng, sh.m);

                // A->nnz + B->nnz bounds the union's size, reached when the patterns are disjoint.
                CsrPtr S(new_CSR_matrix(sh.m, sh.n, A->nnz + B->nnz));
                sum_csr_matrices(A.get(), B.get(), S.get());
                expect_csr_equals(S.get(), pattern, sum_of({A.get(), B.get()}));

                CsrPtr W(new_CSR_matrix(sh.m, sh.n, A->nnz + B->nnz));
                sum_scaled_csr_matrices(A.get(), B.get(), W.get(), alpha.data(), beta.data());
                expect_csr_equals(W.get(), pattern,
                                  scaled_sum(alpha, dense_of(A.get()), beta, dense_of(B.get())));

                CsrPtr R(new_CSR_matrix(sh.m, sh.n, A->nnz + B->nnz));
                // Filling with 5.0 first shows that the alloc phase builds only the pattern and
                // writes no values.
                std::fill(R->x, R->x + R->nnz, 5.0);
                sum_csr_alloc(A.get(), B.get(), R.get());
                for (int k = 0; k < R->nnz; ++k) ASSERT_EQ(R->x[k], 5.0) << "values touched";
                expect_well_formed(R.get());
                // Tolerance 0: the pattern must equal the union exactly.
                expect_dense_near(pattern_of(R.get()), pattern, 0);
                // Each round redraws both operands' values on their fixed patterns and refills the
                // same R, plain and then scaled.
                for (int round = 0; round < 2; ++round) {
                    refill(rng, A.get());
                    refill(rng, B.get());
                    EXPECT_NO_ALLOC(sum_csr_fill_values(A.get(), B.get(), R.get()));
                    expect_csr_equals(R.get(), pattern, sum_of({A.get(), B.get()}));
                    EXPECT_NO_ALLOC(sum_scaled_csr_matrices_fill_values(
                        A.get(), B.get(), R.get(), alpha.data(), beta.data()));
                    expect_csr_equals(R.get(), pattern, scaled_sum(alpha, dense_of(A.get()), beta,
                                                                   dense_of(B.get())));
                }

                CsrPtr C = random_csr(rng, sh.m, sh.n, sh.density);
                // D shares B's pattern, so those positions are hit by two operands and must still
                // appear once in F.
                CsrPtr D = revalued(rng, B.get());
                const CSR_Matrix* ops[4] = {A.get(), B.get(), C.get(), D.get()};
                // sum_4_csr_alloc fills these; the caller releases each map with ketrin_free.
                int* maps[4] = {nullptr, nullptr, nullptr, nullptr};
                CsrPtr F(sum_4_csr_alloc(A.get(), B.get(), C.get(), D.get(), maps));
                EXPECT_EQ(F->m, sh.m);
                EXPECT_EQ(F->n, sh.n);
                Dense pattern4 = pattern_union({A.get(), B.get(), C.get(), D.get()});
                // Every entry k in row r of an operand must map inside row r of F, to a slot with
                // the same column.
                for (int o = 0; o < 4; ++o)
                    for (int r = 0; r < sh.m; ++r)
                        for (int k = ops[o]->p[r]; k < ops[o]->p[r + 1]; ++k) {
                            ASSERT_GE(maps[o][k], F->p[r]);
                            ASSERT_LT(maps[o][k], F->p[r + 1]);
                            ASSERT_EQ(F->i[maps[o][k]], ops[o]->i[k]);
                        }
                for (int round = 0; round < 2; ++round) {
                    for (CsrPtr* op : {&A, &B, &C, &D}) refill(rng, op->get());
                    // Zero F, then add each operand's values through its map; the result must be
                    // the four-way sum.
                    EXPECT_NO_ALLOC({
                        std::fill(F->x, F->x + F->nnz, 0.0);
                        for (int o = 0; o < 4; ++o)
                            accumulator(ops[o]->x, ops[o]->nnz, maps[o], F->x);
                    });
                    expect_csr_equals(F.get(), pattern4,
                                      sum_of({A.get(), B.get(), C.get(), D.get()}));
                }
                for (int* map : maps) ketrin_free(map);
            }
        }
    }
}

// Every row reduction, one-shot and two-phase, against the dense reduction.
TEST_F(RowSums, ReductionsMatchDenseReference) {
    for (const Shape& sh : random_shapes()) {
        for (unsigned seed : {4u, 5u, 6u}) {
            std::mt19937 rng(seed);
            CsrPtr A = random_csr(rng, sh.m, sh.n, sh.density);
            for (const Reduction& red : reductions_for(sh.m)) {
                SCOPED_TRACE(testing::Message() << sh.m << "x" << sh.n << " d=" << sh.density
                                                << " seed " << seed << " " << red.name);
                int rows = (int)red.groups.size();
                // The expected pattern is the union of each group's source rows.
                Dense pattern = binarized(reduce_rows(pattern_of(A.get()), red.groups));

                // One-shot scratch, with at least one element so it has storage when A has no
                // entries.
                std::vector<int_double_pair> pairs(std::max(A->nnz, 1));
                // A reduction never holds more entries than its source, so A->nnz is room enough.
                CsrPtr R(new_CSR_matrix(rows, sh.n, A->nnz));
                red.one_shot(A.get(), R.get(), pairs.data());
                expect_csr_equals(R.get(), pattern, reduce_rows(dense_of(A.get()), red.groups));
                if (!red.alloc) continue;

                std::vector<int> work(std::max({A->nnz, sh.n, 1}));
                // Every slot starts at kSentinel so that slots the alloc phase skips stay visible.
                std::vector<int> map(std::max(A->nnz, 1), kSentinel);
                // Reductions with sets_n receive n = 0 and must set it; either way T->n must end
                // up as sh.n.
                CsrPtr T(new_CSR_matrix(rows, red.sets_n ? 0 : sh.n, A->nnz));
                red.alloc(A.get(), T.get(), work.data(), map.data());
                EXPECT_EQ(T->n, sh.n);
                expect_well_formed(T.get());
                expect_dense_near(pattern_of(T.get()), pattern, 0);

                // Gathered entries map into their result row at their column;
                // the others keep what their map held.
                std::vector<bool> gathered(A->nnz, false);
                for (int q = 0; q < rows; ++q)
                    for (int r : red.groups[q])
                        for (int k = A->p[r]; k < A->p[r + 1]; ++k) {
                            gathered[k] = true;
                            ASSERT_GE(map[k], T->p[q]);
                            ASSERT_LT(map[k], T->p[q + 1]);
                            ASSERT_EQ(T->i[map[k]], A->i[k]);
                        }
                // Entries in no group, such as the trailing rows of a block reduction, keep
                // kSentinel.
                for (int k = 0; k < A->nnz; ++k)
                    if (!gathered[k]) {
                        ASSERT_EQ(map[k], kSentinel) << "entry " << k;
                    }

                for (int round = 0; round < 2; ++round) {
                    refill(rng, A.get());
                    // The values phase adds into T, so T is zeroed first.
                    EXPECT_NO_ALLOC({
                        std::fill(T->x, T->x + T->nnz, 0.0);
                        red.values(A.get(), map.data(), T.get());
                    });
                    expect_csr_equals(T.get(), pattern,
                                      reduce_rows(dense_of(A.get()), red.groups));
                }
            }
        }
    }
}

// Rows 0-2 give columns {0, 1, 2, 3}, rows 3-5 give {1, 3}, and row 6 forms no block, so its two
// entries at A->p[6] keep the sentinel. Entry 5 is row 4's column 3, the second slot of result row
// 1, position 5.
TEST_F(RowSums, BlockReductionLeavesTrailingRowsUnmapped) {
    CsrPtr A = csr_of_rows(4, {{0}, {1, 3}, {0, 2}, {}, {3}, {1}, {0, 2}});
    CsrPtr R(new_CSR_matrix(2, 4, A->nnz));
    std::vector<int> work(A->nnz), map(A->nnz, kSentinel);
    sum_block_of_rows_csr_alloc(A.get(), R.get(), 3, work.data(), map.data());
    ASSERT_EQ(R->nnz, 6);
    EXPECT_EQ(std::vector<int>(R->p, R->p + 3), (std::vector<int>{0, 4, 6}));
    EXPECT_EQ(std::vector<int>(R->i, R->i + 6), (std::vector<int>{0, 1, 2, 3, 1, 3}));
    EXPECT_EQ(map[A->p[6]], kSentinel);
    EXPECT_EQ(map[A->p[6] + 1], kSentinel);
    EXPECT_EQ(map[0], 0);  // row 0, column 0
    EXPECT_EQ(map[5], 5);  // row 4, column 3
}

// Rows 2 and 5 put both parts into column 2: 3 + 30 = 33 and 6 + 60 = 66. Step 3 sums rows 0 and 3
// into row 0, rows 1 and 4 into row 1, and rows 2 and 5 into row 2.
TEST_F(RowSums, EvenlySpacedRowsSumRowsAStepApart) {
    Dense D(6, 3);
    for (int r = 0; r < 6; ++r) {
        D(r, r % 3) = r + 1;
        D(r, 2) += 10 * (r + 1);
    }
    CsrPtr A = csr_of(D);
    CsrPtr R(new_CSR_matrix(3, 3, A->nnz));
    std::vector<int_double_pair> pairs(A->nnz);
    sum_evenly_spaced_rows_csr(A.get(), R.get(), pairs.data(), 3);
    Dense want(3, 3);
    want(0, 0) = 1 + 4;
    want(0, 2) = 10 + 40;
    want(1, 1) = 2 + 5;
    want(1, 2) = 20 + 50;
    want(2, 2) = 33 + 66;
    expect_csr_equals(R.get(), binarized(want), want);
}

// Starting at row 2 with step 3 gathers rows 2 and 5 of seven; both hold only column 2, with
// values 3 and 7 in entry order.
TEST_F(RowSums, SpacedRowsIntoRowStartsAtTheFirstRow) {
    CsrPtr A = csr_of_rows(3, {{0}, {1}, {2}, {0, 1}, {1}, {2}, {0}});
    CsrPtr R(new_CSR_matrix(1, 3, A->nnz));
    std::vector<int_double_pair> pairs(A->nnz);
    sum_spaced_rows_into_row_csr(A.get(), R.get(), pairs.data(), 2, 3);  // rows 2 and 5
    ASSERT_EQ(R->nnz, 1);
    EXPECT_EQ(R->i[0], 2);
    EXPECT_EQ(R->x[0], 3.0 + 7.0);
}

// Row pointers are preset to 9 so that the call must reset them; map has one slot although A has
// no entries to map.
TEST_F(RowSums, AllRowsOfAnEntryFreeSourceIsEmpty) {
    CsrPtr A(new_CSR_matrix(3, 4, 0));
    for (bool two_phase : {false, true}) {
        CsrPtr R(new_CSR_matrix(1, 4, 2));
        R->p[0] = R->p[1] = 9;
        int_double_pair pair;
        int work[4], map[1];
        if (two_phase) sum_all_rows_csr_alloc(A.get(), R.get(), work, map);
        else sum_all_rows_csr(A.get(), R.get(), &pair);
        EXPECT_EQ(R->nnz, 0);
        EXPECT_EQ(R->p[0], 0);
        EXPECT_EQ(R->p[1], 0);
    }
}

// Even with no entries, each returned map is non-null and must be freed.
TEST_F(RowSums, FourWayUnionOfEntryFreeOperandsIsEmpty) {
    CsrPtr Z(new_CSR_matrix(3, 2, 0));
    int* maps[4];
    CsrPtr F(sum_4_csr_alloc(Z.get(), Z.get(), Z.get(), Z.get(), maps));
    EXPECT_EQ(F->nnz, 0);
    EXPECT_EQ(std::vector<int>(F->p, F->p + 4), (std::vector<int>{0, 0, 0, 0}));
    for (int* map : maps) {
        EXPECT_NE(map, nullptr);
        ketrin_free(map);
    }
}

// Four dense 3 x 3 operands hold 36 entries but their union only 9: the
// result is created with room for 9.
TEST_F(RowSums, FourWayUnionCapacityIsAtMostTheDenseSize) {
    Dense D(3, 3);
    for (double& v : D.a) v = 1;
    CsrPtr A = csr_of(D);
    int* maps[4];
    CsrPtr F(sum_4_csr_alloc(A.get(), A.get(), A.get(), A.get(), maps));
    EXPECT_EQ(F->nnz, 9);
    // The index array's capacity lies between 9 and 36 ints, so it was sized by the union, not by
    // the operands' total.
    EXPECT_GE(malloc_usable_size(F->i), 9 * sizeof(int));
    EXPECT_LT(malloc_usable_size(F->i), 36 * sizeof(int));
    // Every operand matches the union exactly, so the third operand's entry k maps to slot k.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(maps[2][k], k);
    for (int* map : maps) ketrin_free(map);
}
