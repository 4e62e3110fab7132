// The union pattern of several CSR matrices with its entry map, against a
// dense sum.
#include "engine/sparse/csr_union.h"
#include "engine/sparse/row_sums.h"
#include "test_util.h"

using CsrUnion = EngineTest;

TEST_F(CsrUnion, PatternIsTheUnionAndTheMapSumsEveryPart) {
    std::mt19937 rng(41);
    for (const Shape& s : random_shapes()) {
        // Zero parts exercises an empty union, and counts of 3 and 6 include the repeated third
        // operand.
        for (int count : {0, 1, 3, 6}) {
            SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << ", " << count << " parts");
            std::vector<CsrPtr> owned;
            std::vector<const CSR_Matrix*> parts;
            std::vector<int> offsets;
            int total = 0;
            Dense pattern(s.m, s.n), sum(s.m, s.n);
            for (int q = 0; q < count; ++q) {
                // The third operand repeats the first's pattern: shared entries must merge.
                owned.push_back(q == 2 ? CsrPtr(new_csr(owned[0].get()))
                                       : random_csr(rng, s.m, s.n, s.density / 2));
                parts.push_back(owned.back().get());
                // offsets[q] is where part q's entries begin in map, as a running total of earlier
                // nnz: parts of 4 and 7 entries give offsets 0 and 4, and a total of 11.
                offsets.push_back(total);
                total += owned.back()->nnz;
                Dense P = pattern_of(parts.back()), D = dense_of(parts.back());
                for (size_t k = 0; k < P.a.size(); ++k) {
                    pattern.a[k] = pattern.a[k] || P.a[k];
                    sum.a[k] += D.a[k];
                }
            }
            // The max with 1 keeps map non-empty when there are no entries at all.
            std::vector<int> map(std::max(total, 1), -1);
            CsrPtr R(csr_union_alloc(parts.data(), count, s.m, s.n, offsets.data(), map.data()));
            // R's values are zeroed because the accumulator adds into them, so entries shared by
            // several parts come out as sums.
            std::fill(R->x, R->x + R->nnz, 0.0);
            // Each part scatters its values through its own slice of map into R.
            for (int q = 0; q < count; ++q)
                EXPECT_NO_ALLOC(accumulator(parts[q]->x, parts[q]->nnz, map.data() + offsets[q], R->x));
            expect_csr_equals(R.get(), pattern, sum);
        }
    }
}

// One part with entries among empty ones is copied when its rows ascend, and
// merged like any other when they do not.
TEST_F(CsrUnion, SinglePartCopiedOnlyWhenItsRowsAscend) {
    for (bool ascending : {true, false}) {
        SCOPED_TRACE(ascending);
        CsrPtr empty(new_CSR_matrix(2, 4, 0));
        CsrPtr part(new_CSR_matrix(2, 4, 3));
        // Row 0 of part holds columns 1 and 3, in ascending or descending order, and row 1 holds
        // column 0.
        int p[] = {0, 2, 3}, i_up[] = {1, 3, 0}, i_down[] = {3, 1, 0};
        std::copy(p, p + 3, part->p);
        std::copy(ascending ? i_up : i_down, (ascending ? i_up : i_down) + 3, part->i);
        const CSR_Matrix* parts[] = {empty.get(), part.get()};
        // Both offsets are 0 because the empty part takes no slots in map.
        int offsets[] = {0, 0};
        std::vector<int> map(3, -1);
        CsrPtr R(csr_union_alloc(parts, 2, 2, 4, offsets, map.data()));
        ASSERT_EQ(R->nnz, 3);
        EXPECT_EQ(std::vector<int>(R->i, R->i + 3), (std::vector<int>{1, 3, 0}));
        // The union still orders row 0 as columns 1 then 3, so a descending part sends its entry 0
        // to slot 1 and its entry 1 to slot 0.
        EXPECT_EQ(map, ascending ? (std::vector<int>{0, 1, 2}) : (std::vector<int>{1, 0, 2}));
    }
}
