// Every operation of the Sparse_Matrix block against a dense reference, and
// the block-level sums.
#include <climits>
#include <functional>

#include "engine/blocks/matrix.h"
#include "engine/sparse/row_sums.h"
#include "standalone_host.h"
#include "test_util.h"

namespace {

struct MatrixFree {
    void operator()(Matrix* A) const { free_matrix(A); }
};
using MatrixPtr = std::unique_ptr<Matrix, MatrixFree>;

// Takes ownership of the CSR: the unique pointer lets go of it so that the wrapping block, and
// later its deleter, owns it alone.
Matrix* block_of(CsrPtr A) { return new_sparse_matrix(A.release()); }
CSR_Matrix* csr(Matrix* A) { return A->to_csr(A); }

// Sets new values on A's pattern (keeps the block's x pointer valid).
void refill(Matrix* A, std::mt19937& rng) {
    // Copies the new values into the existing array instead of swapping it, because the block's x
    // and its CSR's x are the same array (checked below), so both views see the new values.
    std::vector<double> v = random_vector(rng, A->nnz);
    std::copy(v.begin(), v.end(), A->x);
}

// Row r of the result is row idx[r] of D; idx may repeat rows and its length sets the row count,
// so {0, 0, 0, 0} turns a one-row D into four equal rows.
Dense gather_rows(const Dense& D, const std::vector<int>& idx) {
    Dense G((int)idx.size(), D.n);
    for (size_t r = 0; r < idx.size(); ++r)
        for (int c = 0; c < D.n; ++c) G((int)r, c) = D(idx[r], c);
    return G;
}

// Dense Jacobian of a broadcast (entries numbered column by column).
Dense broadcast_dense(const Dense& D, int mode, int d1, int d2) {
    // Entry k = r + c*d1 of the d1 x d2 result takes its row from source c in mode 0, r in mode 1,
    // and 0 in mode 2; for mode 1 with d1 = 2, d2 = 3 the sources are 0, 1, 0, 1, 0, 1.
    std::vector<int> src(d1 * d2);
    for (int c = 0; c < d2; ++c)
        for (int r = 0; r < d1; ++r) src[r + c * d1] = mode == 0 ? c : mode == 1 ? r : 0;
    return gather_rows(D, src);
}

Dense diag_vec_dense(const Dense& D) {
    // Row r goes to r*(s+1), the r-th diagonal entry of an s x s matrix numbered column by column:
    // for s = 3, rows 0, 4 and 8, with every other row left zero.
    int s = D.m;
    Dense R(s * s, D.n);
    for (int r = 0; r < s; ++r)
        for (int c = 0; c < D.n; ++c) R(r * (s + 1), c) = D(r, c);
    return R;
}

Dense sum_rows_dense(const Dense& D, int axis, int d1) {
    // Axis -1 sums all rows into one, axis 0 sends row r to r/d1 (runs of d1 rows), axis 1 sends
    // it to r % d1; with m = 6, d1 = 3, axis 0 gives rows {0,1,2}->0 and {3,4,5}->1.
    int e = axis == -1 ? 1 : axis == 0 ? D.m / d1 : d1;
    Dense R(e, D.n);
    for (int r = 0; r < D.m; ++r) {
        int q = axis == -1 ? 0 : axis == 0 ? r / d1 : r % d1;
        // Under axis 0, rows past the last full run of d1 are dropped: m = 7, d1 = 3 gives e = 2,
        // and row 6 maps to 2 and is skipped.
        if (q >= e) continue;
        for (int c = 0; c < D.n; ++c) R(q, c) += D(r, c);
    }
    return R;
}

// A derivative-block operation: a sparsity phase and its value phase, with
// the dense result the pair must produce for the current values of A.
struct SlotCase {
    const char* name;
    // Filters the shapes an operation accepts, such as promote and scalar broadcast only for
    // one-row blocks.
    std::function<bool(const Dense&)> applies;
    std::function<Matrix*(Matrix*)> alloc;
    std::function<void(Matrix*, Matrix*)> fill;
    std::function<Dense(const Dense&)> reference;
};

}  // namespace

using SparseMatrixBlock = EngineTest;

TEST_F(SparseMatrixBlock, EverySlotMatchesDenseReference) {
    std::mt19937 rng(21);
    // Shared by reference with the case lambdas; d is reset before every pattern and value check,
    // and idx is rebuilt for each block.
    std::vector<double> d;
    std::vector<int> idx;
    const std::vector<SlotCase> cases = {
        {"copy_sparsity + DA", [](const Dense&) { return true; },
         [](Matrix* A) { return A->copy_sparsity(A); },
         [&](Matrix* A, Matrix* C) { A->DA_fill_values(d.data(), A, C); },
         [&](const Dense& D) { return dense_row_scale(d, D); }},
        {"ATA + ATDA", [](const Dense&) { return true; },
         [](Matrix* A) { return A->ATA_alloc(A); },
         [&](Matrix* A, Matrix* C) {
             // The weighted product reads A's CSC copy, so that copy must be built or brought up
             // to A's current values before the fill.
             A->refresh_csc_values(A);
             A->ATDA_fill_values(A, d.data(), C);
         },
         [&](const Dense& D) { return dense_product(dense_transpose(D), dense_row_scale(d, D)); }},
        {"transpose", [](const Dense&) { return true; },
         [](Matrix* A) { return A->transpose_alloc(A); },
         [](Matrix* A, Matrix* C) { A->transpose_fill_values(A, C); },
         [](const Dense& D) { return dense_transpose(D); }},
        {"index", [](const Dense& D) { return D.m > 0; },
         [&](Matrix* A) { return A->index_alloc(A, idx.data(), (int)idx.size()); },
         [&](Matrix* A, Matrix* C) { A->index_fill_values(A, idx.data(), (int)idx.size(), C); },
         [&](const Dense& D) { return gather_rows(D, idx); }},
        {"promote", [](const Dense& D) { return D.m == 1; },
         [](Matrix* A) { return A->promote_alloc(A, 4); },
         [](Matrix* A, Matrix* C) { A->promote_fill_values(A, C); },
         [](const Dense& D) { return gather_rows(D, {0, 0, 0, 0}); }},
        {"broadcast row", [](const Dense& D) { return D.m > 0; },
         [](Matrix* A) { return A->broadcast_alloc(A, 0, 3, A->m); },
         [](Matrix* A, Matrix* C) { A->broadcast_fill_values(A, 0, 3, A->m, C); },
         [](const Dense& D) { return broadcast_dense(D, 0, 3, D.m); }},
        {"broadcast column", [](const Dense& D) { return D.m > 0; },
         [](Matrix* A) { return A->broadcast_alloc(A, 1, A->m, 2); },
         [](Matrix* A, Matrix* C) { A->broadcast_fill_values(A, 1, A->m, 2, C); },
         [](const Dense& D) { return broadcast_dense(D, 1, D.m, 2); }},
        {"broadcast scalar", [](const Dense& D) { return D.m == 1; },
         [](Matrix* A) { return A->broadcast_alloc(A, 2, 2, 3); },
         [](Matrix* A, Matrix* C) { A->broadcast_fill_values(A, 2, 2, 3, C); },
         [](const Dense& D) { return broadcast_dense(D, 2, 2, 3); }},
        {"diag_vec", [](const Dense&) { return true; },
         [](Matrix* A) { return A->diag_vec_alloc(A); },
         [](Matrix* A, Matrix* C) { A->diag_vec_fill_values(A, C); },
         [](const Dense& D) { return diag_vec_dense(D); }},
    };

    for (const Shape& s : random_shapes()) {
        for (int one_row = 0; one_row < 2; ++one_row) {
            // Each random shape is also tried with one row, so the cases that need a single row
            // get exercised.
            int m = one_row ? 1 : s.m;
            SCOPED_TRACE(testing::Message() << m << "x" << s.n);
            MatrixPtr A(block_of(random_csr(rng, m, s.n, s.density)));
            // m + 2 indices drawn from m rows always include a repeat; nothing is drawn for an
            // empty block, where the index case does not apply.
            for (int r = 0; r < m + 2 && m > 0; ++r) idx.push_back((int)(rng() % m));
            for (const SlotCase& sc : cases) {
                // Recomputed per case because the rounds of the previous case refilled A's values.
                Dense D = dense_of(csr(A.get()));
                if (!sc.applies(D)) continue;
                SCOPED_TRACE(sc.name);
                MatrixPtr C(sc.alloc(A.get()));
                // Structural pattern: the reference on 0/1 values, unit weights.
                d.assign(m, 1.0);
                Dense pattern = sc.reference(pattern_of(csr(A.get())));
                for (double& v : pattern.a) v = v != 0;
                // A second round refills the same result, checking that the value phase can be
                // rerun on one allocation.
                for (int round = 0; round < 2; ++round) {
                    refill(A.get(), rng);
                    d = random_vector(rng, m);
                    // The value phase must take no memory; all storage comes from the sparsity
                    // phase.
                    EXPECT_NO_ALLOC(sc.fill(A.get(), C.get()));
                    expect_csr_equals(csr(C.get()), pattern, sc.reference(dense_of(csr(A.get()))));
                    // The block's cached nnz and x must mirror the CSR it exposes.
                    EXPECT_EQ(C->nnz, csr(C.get())->nnz);
                    EXPECT_EQ(C->x, csr(C.get())->x);
                }
            }
            idx.clear();
        }
    }
}

TEST_F(SparseMatrixBlock, RowSumsMapEveryEntry) {
    std::mt19937 rng(22);
    struct Case { int m, n, axis, d1; };
    for (const Case& c : std::vector<Case>{{6, 5, 0, 3}, {6, 5, 1, 3}, {6, 5, -1, 6},
                                           {4, 3, -1, 4}, {9, 7, 1, 3}, {0, 3, -1, 1}}) {
        SCOPED_TRACE(testing::Message() << "axis " << c.axis << " d1 " << c.d1);
        MatrixPtr A(block_of(random_csr(rng, c.m, c.n, 0.5)));
        // Sized at least 1 so data() is usable for an empty block; the sparsity phase records, for
        // each entry of A, its slot in the result.
        std::vector<int> map(std::max(A->nnz, 1), -1);
        MatrixPtr R(A->sum_rows_alloc(A.get(), c.axis, c.d1, map.data()));
        // Zeroed first because the accumulator adds into R's values rather than overwriting them.
        std::fill(R->x, R->x + R->nnz, 0.0);
        EXPECT_NO_ALLOC(accumulator(A->x, A->nnz, map.data(), R->x));
        Dense D = dense_of(csr(A.get()));
        Dense P = sum_rows_dense(pattern_of(csr(A.get())), c.axis, c.d1);
        for (double& v : P.a) v = v != 0;
        expect_csr_equals(csr(R.get()), P, sum_rows_dense(D, c.axis, c.d1));
    }
    // A block without entries sums to one empty row.
    MatrixPtr E(new_sparse_matrix_alloc(3, 4, 0));
    // A single int stands in for the map, since a block with no entries has nothing to map.
    int none = 0;
    MatrixPtr R(E->sum_rows_alloc(E.get(), -1, 3, &none));
    EXPECT_EQ(R->m, 1);
    EXPECT_EQ(R->nnz, 0);
}

TEST_F(SparseMatrixBlock, BlockLeftMultiplyMatchesKronecker) {
    std::mt19937 rng(23);
    for (int p : {1, 3}) {
        MatrixPtr A(block_of(random_csr(rng, 3, 4, 0.5)));
        CsrPtr Jr = random_csr(rng, p * 4, 6, 0.4);
        CscPtr J = csc_of(Jr.get());
        // K is the block diagonal of p copies of the 3 x 4 A, i.e. I_p ⊗ A; for p = 3 it is 9 x 12
        // and matches J's p*4 rows.
        Dense K(p * 3, p * 4), DA = dense_of(csr(A.get()));
        for (int b = 0; b < p; ++b)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c) K(b * 3 + r, b * 4 + c) = DA(r, c);
        CscPtr C(A->block_left_mult_sparsity(A.get(), J.get(), p));
        EXPECT_NO_ALLOC(A->block_left_mult_values(A.get(), J.get(), C.get()));
        Dense PK = K;
        for (double& v : PK.a) v = v != 0;
        expect_csc_equals(C.get(), pattern_product(PK, pattern_of(J.get())),
                          dense_product(K, dense_of(J.get())));
        std::vector<double> x = random_vector(rng, p * 4), y(p * 3);
        // The vector form must agree with K x row by row, giving p*3 outputs from p*4 inputs.
        A->block_left_mult_vec(A.get(), x.data(), y.data(), p);
        for (int r = 0; r < p * 3; ++r) {
            double s = 0;
            for (int c = 0; c < p * 4; ++c) s += K(r, c) * x[c];
            EXPECT_NEAR(y[r], s, 1e-12);
        }
    }
}

TEST_F(SparseMatrixBlock, WrapperInvariantsAndCscCache) {
    std::mt19937 rng(24);
    CSR_Matrix* raw = random_csr(rng, 4, 5, 0.5).release();
    MatrixPtr A(new_sparse_matrix(raw));
    EXPECT_EQ(A->to_csr(A.get()), raw);  // the very matrix that was wrapped
    EXPECT_EQ(A->x, raw->x);
    EXPECT_FALSE(A->is_pd);
    EXPECT_FALSE(A->is_spd);
    Sparse_Matrix* S = reinterpret_cast<Sparse_Matrix*>(A.get());
    EXPECT_EQ(S->csc, nullptr);
    // Starts null and is built on first refresh; ensuring the cache afterwards must keep the same
    // pointer rather than rebuild it.
    A->refresh_csc_values(A.get());  // builds the cache first
    ASSERT_NE(S->csc, nullptr);
    expect_dense_near(dense_of(S->csc), dense_of(raw));
    CSC_Matrix* cache = S->csc;
    sparse_matrix_ensure_csc_cache(S);
    EXPECT_EQ(S->csc, cache);

    // Workspace of one int per column of the 4 x 5 source.
    std::vector<int> work(5);
    MatrixPtr T(sparse_matrix_trans(S, work.data()));
    expect_dense_near(dense_of(csr(T.get())), dense_transpose(dense_of(raw)));

    // Gathers: k = 0 gives 0 x n; repeated rows copy the same values.
    MatrixPtr G0(sparse_index_alloc(S, nullptr, 0));
    EXPECT_EQ(G0->m, 0);
    EXPECT_EQ(G0->n, 5);
    EXPECT_EQ(G0->nnz, 0);
    int twice[] = {2, 2};
    MatrixPtr G(A->index_alloc(A.get(), twice, 2));
    A->index_fill_values(A.get(), twice, 2, G.get());
    expect_dense_near(dense_of(csr(G.get())), gather_rows(dense_of(raw), {2, 2}));
}

TEST_F(SparseMatrixBlock, GatherBeyondIntMaxIsAnEngineFailure) {
    // Row pointers alone claim a row of 2^30 entries; the total is checked
    // before anything is read from the index arrays or allocated.
    int p[] = {0, 1 << 30};
    // Only the row pointers are real; i and x are null, so the test passes only if the 2 * 2^30
    // total is refused before either array is touched.
    CSR_Matrix fake = {p, nullptr, nullptr, 1, 3, 1 << 30};
    Sparse_Matrix S = {};
    S.csr = &fake;
    int idx[] = {0, 0};
    standalone_capture(true);
    EXPECT_THROW(sparse_index_alloc(&S, idx, 2), EngineExit);
    standalone_capture(false);
    EXPECT_EQ(standalone_take_error(), "Error in sparse_index_alloc: gathered nnz exceeds INT_MAX.\n");
}

TEST_F(SparseMatrixBlock, BroadcastAndDiagonalRowPlacement) {
    // broadcast mode 1, d1 = 2, d2 = 3 of a 2-row block: rows 0, 2, 4 repeat
    // row 0 and rows 1, 3, 5 row 1; mode 0 of a 3-row block with d1 = 2:
    // rows 0-1 from row 0, 2-3 from row 1, 4-5 from row 2.
    MatrixPtr A2(block_of(csr_of_rows(3, {{0}, {1, 2}})));
    MatrixPtr B1(A2->broadcast_alloc(A2.get(), 1, 2, 3));
    std::vector<int> len1;
    for (int r = 0; r < 6; ++r) len1.push_back(csr(B1.get())->p[r + 1] - csr(B1.get())->p[r]);
    EXPECT_EQ(len1, (std::vector<int>{1, 2, 1, 2, 1, 2}));
    MatrixPtr A3(block_of(csr_of_rows(3, {{0}, {1, 2}, {}})));
    MatrixPtr B0(A3->broadcast_alloc(A3.get(), 0, 2, 3));
    std::vector<int> len0;
    for (int r = 0; r < 6; ++r) len0.push_back(csr(B0.get())->p[r + 1] - csr(B0.get())->p[r]);
    EXPECT_EQ(len0, (std::vector<int>{1, 1, 2, 2, 0, 0}));
    // diag_vec of a 3-row block puts its rows at 0, 4 and 8.
    MatrixPtr Dv(A3->diag_vec_alloc(A3.get()));
    EXPECT_EQ(Dv->m, 9);
    // Row 0 of the result holds block row 0's single entry, and row 4 holds block row 1's two
    // entries.
    EXPECT_EQ(csr(Dv.get())->p[1], 1);
    EXPECT_EQ(csr(Dv.get())->p[5] - csr(Dv.get())->p[4], 2);
}

TEST_F(SparseMatrixBlock, BlockSums) {
    std::mt19937 rng(25);
    MatrixPtr A(block_of(random_csr(rng, 5, 6, 0.3))), B(block_of(random_csr(rng, 5, 6, 0.3)));
    // Capacity A->nnz + B->nnz bounds the union of the two patterns; the sparsity phase then sets
    // the real count, which must match the CSR.
    MatrixPtr R(new_sparse_matrix_alloc(5, 6, A->nnz + B->nnz));
    sum_matrices_alloc(A.get(), B.get(), R.get());
    EXPECT_EQ(R->nnz, csr(R.get())->nnz);
    Dense PA = pattern_of(csr(A.get())), PB = pattern_of(csr(B.get())), P(5, 6), S(5, 6), W(5, 6);
    std::vector<double> alpha = random_vector(rng, 5), beta = random_vector(rng, 5);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c) {
            // The sum's pattern is the union of both patterns, even where values might cancel.
            P(r, c) = PA(r, c) || PB(r, c);
            S(r, c) = dense_of(csr(A.get()))(r, c) + dense_of(csr(B.get()))(r, c);
            // Each row r is weighted separately, by alpha[r] for A and beta[r] for B.
            W(r, c) = alpha[r] * dense_of(csr(A.get()))(r, c) + beta[r] * dense_of(csr(B.get()))(r, c);
        }
    // Both value fills reuse the one pattern from the sparsity phase and may not allocate.
    EXPECT_NO_ALLOC(sum_matrices_fill_values(A.get(), B.get(), R.get()));
    expect_csr_equals(csr(R.get()), P, S);
    EXPECT_NO_ALLOC(sum_scaled_matrices_fill_values(A.get(), B.get(), R.get(), alpha.data(), beta.data()));
    expect_csr_equals(csr(R.get()), P, W);
}
