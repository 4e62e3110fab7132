// Kronecker, block-diagonal and convolution kernels against explicitly formed
// dense Kronecker and Toeplitz matrices.
#include <algorithm>
#include <vector>

#include "engine/sparse/kron.h"
#include "test_util.h"

using Kron = EngineTest;

namespace {

// Only the diagonal is set, so this relies on a new Dense starting zeroed.
Dense eye(int n) {
    Dense I(n, n);
    for (int r = 0; r < n; ++r) I(r, r) = 1;
    return I;
}

Dense ones(int m, int n) {
    Dense D(m, n);
    std::fill(D.a.begin(), D.a.end(), 1.0);
    return D;
}

// Entry (r, c) of A scales a copy of B placed at row offset r·B.m and column offset c·B.n; with B
// 3 x 1, A(1, 0)·B(2, 0) lands at (5, 0).
Dense kron(const Dense& A, const Dense& B) {
    Dense K(A.m * B.m, A.n * B.n);
    for (int r = 0; r < A.m; ++r)
        for (int c = 0; c < A.n; ++c)
            for (int s = 0; s < B.m; ++s)
                for (int t = 0; t < B.n; ++t) K(r * B.m + s, c * B.n + t) = A(r, c) * B(s, t);
    return K;
}

// K with extra zero columns on the right (J rows beyond the blocks).
Dense pad_cols(const Dense& K, int extra) {
    // The padded columns let a p·n-column Kronecker block multiply a J that has p·n + extra rows,
    // so the extra rows of J contribute nothing.
    Dense P(K.m, K.n + extra);
    for (int r = 0; r < K.m; ++r)
        for (int c = 0; c < K.n; ++c) P(r, c) = K(r, c);
    return P;
}

// Entry (r, c) is read from v[r + c·m]: with m = 3, entry (1, 2) reads v[7]. The size_t casts keep
// the index product out of int arithmetic.
Dense col_major(const std::vector<double>& v, int m, int n) {
    Dense D(m, n);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < m; ++r) D(r, c) = v[(size_t)r + (size_t)c * m];
    return D;
}

// v is copied straight into D's storage, so it must hold m·n values in the order D.a keeps them.
Dense row_major(const std::vector<double>& v, int m, int n) {
    Dense D(m, n);
    std::copy(v.begin(), v.end(), D.a.begin());
    return D;
}

Dense column_of(const std::vector<double>& v) { return col_major(v, (int)v.size(), 1); }

// Random CSC Jacobian whose last column is always empty.
CscPtr random_jacobian(std::mt19937& rng, int rows, int cols, double density) {
    // The last column is cleared on a dense copy and J is rebuilt from it, so every product below
    // also meets a J column with no entries.
    CsrPtr S = random_csr(rng, rows, cols, density);
    Dense D = dense_of(S.get());
    for (int r = 0; r < rows; ++r) D(r, cols - 1) = 0;
    return csc_of(csr_of(D).get());
}

// Values are overwritten in place and the pattern is kept, which is what the second round of each
// fill test needs.
void refill(std::mt19937& rng, double* x, int count) {
    std::vector<double> v = random_vector(rng, count);
    std::copy(v.begin(), v.end(), x);
}

// J densities cycled over the seeds; the last gives an entry-free J.
constexpr double kJDensity[] = {0.4, 0.15, 0.0};
constexpr int kJCols = 5;

}  // namespace

TEST_F(Kron, RepeatedCopiesMatchDenseKronecker) {
    std::mt19937 rng(3);
    for (const Shape& s : random_shapes())
        for (int k : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << " k=" << k);
            CsrPtr A = random_csr(rng, s.m, s.n, s.density);
            Dense a = dense_of(A.get()), pa = pattern_of(A.get());
            CsrPtr D(block_diag_repeat_csr(A.get(), k));
            // block_diag_repeat_csr is I_k ⊗ A, with A repeated down the diagonal.
            expect_csr_equals(D.get(), kron(eye(k), pa), kron(eye(k), a));
            CsrPtr K(kron_identity_csr(A.get(), k));
            // kron_identity_csr is A ⊗ I_k, where each entry of A becomes a k x k scaled identity.
            expect_csr_equals(K.get(), kron(pa, eye(k)), kron(a, eye(k)));
        }
}

TEST_F(Kron, BlockLeftMultiplyMatchesDense) {
    for (const Shape& s : random_shapes())
        for (int p : {1, 3})
            for (int seed = 0; seed < 3; ++seed) {
                SCOPED_TRACE(testing::Message()
                             << s.m << "x" << s.n << " p=" << p << " seed=" << seed);
                // Seeding from seed and p makes each case reproducible on its own.
                std::mt19937 rng(100 * seed + p);
                // Seed 1 gives J two rows beyond p·n, which the padded reference treats as zero
                // columns of the block matrix.
                int m = s.m, n = s.n, extra = seed == 1 ? 2 : 0;
                CsrPtr A = random_csr(rng, m, n, s.density);
                CscPtr J = random_jacobian(rng, p * n + extra, kJCols, kJDensity[seed]);
                Dense pJ = pattern_of(J.get());

                std::vector<double> x = random_vector(rng, p * n), y(p * m);
                // The vector form computes y = (I_p ⊗ A) x: each length-n block of x is multiplied
                // by A into the matching length-m block of y.
                block_left_multiply_vec(A.get(), x.data(), y.data(), p);
                expect_dense_near(column_of(y),
                                  dense_product(kron(eye(p), dense_of(A.get())), column_of(x)));

                CscPtr R(block_left_multiply_fill_sparsity(A.get(), J.get(), p));
                expect_well_formed_csc(R.get(), true);
                // The expected pattern is the product of the two patterns, so it includes
                // positions whose values cancel to zero.
                Dense want_pat =
                    pattern_product(pad_cols(kron(eye(p), pattern_of(A.get())), extra), pJ);
                for (int round = 0; round < 2; ++round) {
                    // Round 1 changes A's and J's values but not their patterns, so the fill must
                    // recompute every value in R without allocating.
                    if (round == 1) {
                        refill(rng, A->x, A->nnz);
                        refill(rng, J->x, J->nnz);
                    }
                    EXPECT_NO_ALLOC(block_left_multiply_fill_values(A.get(), J.get(), R.get()));
                    Dense K = pad_cols(kron(eye(p), dense_of(A.get())), extra);
                    expect_csc_equals(R.get(), want_pat, dense_product(K, dense_of(J.get())));
                }

                // The same map with A taken as a full dense block.
                std::vector<double> a = random_vector(rng, m * n), work(std::max(n, 1));
                // The dense variant treats every entry of a as present, so its expected pattern
                // uses a block of all ones, and a is read row by row into an m x n block.
                CscPtr RD(I_kron_A_alloc(m, n, a.data(), J.get(), p));
                expect_well_formed_csc(RD.get(), true);
                Dense dense_pat = pattern_product(pad_cols(kron(eye(p), ones(m, n)), extra), pJ);
                for (int round = 0; round < 2; ++round) {
                    if (round == 1) {
                        a = random_vector(rng, m * n);
                        refill(rng, J->x, J->nnz);
                    }
                    EXPECT_NO_ALLOC(
                        I_kron_A_fill_values(m, n, a.data(), J.get(), RD.get(), work.data()));
                    Dense K = pad_cols(kron(eye(p), row_major(a, m, n)), extra);
                    expect_csc_equals(RD.get(), dense_pat, dense_product(K, dense_of(J.get())));
                }
            }
}

TEST_F(Kron, MatrixProductKroneckersMatchDense) {
    for (const Shape& s : random_shapes())
        for (int k : {1, 3})
            for (int seed = 0; seed < 3; ++seed) {
                SCOPED_TRACE(testing::Message()
                             << "m=" << s.m << " n=" << s.n << " k=" << k << " seed=" << seed);
                std::mt19937 rng(200 * seed + k);
                int m = s.m, n = s.n;
                std::vector<double> X = random_vector(rng, m * n), Y = random_vector(rng, n * k);

                // d(X*Y) = (Y^T (x) I_m) dX: J is the Jacobian of X.
                CscPtr JX = random_jacobian(rng, m * n, kJCols, kJDensity[seed]);
                CsrPtr RY(YT_kron_I_alloc(m, n, k, JX.get()));
                // The pattern of (Y^T ⊗ I_m) is ones(k, n) ⊗ I_m, since every entry of Y counts as
                // present.
                Dense yt_pat = pattern_product(kron(ones(k, n), eye(m)), pattern_of(JX.get()));
                for (int round = 0; round < 2; ++round) {
                    if (round == 1) {
                        Y = random_vector(rng, n * k);
                        refill(rng, JX->x, JX->nnz);
                    }
                    EXPECT_NO_ALLOC(YT_kron_I_fill_values(m, n, k, Y.data(), JX.get(), RY.get()));
                    Dense K = kron(dense_transpose(col_major(Y, n, k)), eye(m));
                    expect_csr_equals(RY.get(), yt_pat, dense_product(K, dense_of(JX.get())));
                }

                // d(X*Y) = (I_k (x) X) dY: J is the Jacobian of Y.
                CscPtr JY = random_jacobian(rng, n * k, kJCols, kJDensity[seed]);
                CsrPtr RX(I_kron_X_alloc(m, n, k, JY.get()));
                // The pattern of I_k ⊗ X is k diagonal blocks of ones, one per column of Y.
                Dense x_pat = pattern_product(kron(eye(k), ones(m, n)), pattern_of(JY.get()));
                for (int round = 0; round < 2; ++round) {
                    if (round == 1) {
                        X = random_vector(rng, m * n);
                        refill(rng, JY->x, JY->nnz);
                    }
                    EXPECT_NO_ALLOC(I_kron_X_fill_values(m, n, k, X.data(), JY.get(), RX.get()));
                    Dense K = kron(eye(k), col_major(X, m, n));
                    expect_csr_equals(RX.get(), x_pat, dense_product(K, dense_of(JY.get())));
                }

                // w is an m x k weight; out receives W·Y^T (m x n) and outT receives X^T·W (n x
                // k).
                std::vector<double> w = random_vector(rng, m * k), out(m * n), outT(n * k);
                Dense W = col_major(w, m, k);
                Y_kron_I_vec(m, n, k, Y.data(), w.data(), out.data());
                expect_dense_near(col_major(out, m, n),
                                  dense_product(W, dense_transpose(col_major(Y, n, k))));
                I_kron_XT_vec(m, n, k, X.data(), w.data(), outT.data());
                expect_dense_near(col_major(outT, n, k),
                                  dense_product(dense_transpose(col_major(X, m, n)), W));
            }
}

TEST_F(Kron, ConvolutionMatrixIsToeplitz) {
    std::mt19937 rng(7);
    const int sizes[][2] = {{1, 1}, {2, 3}, {3, 5}, {5, 2}, {4, 4}, {1, 0}};
    for (const auto& size : sizes) {
        // A kernel of length L convolved with N inputs gives L + N − 1 outputs, so T is (L + N −
        // 1) x N; the case {1, 0} gives 0 x 0.
        int L = size[0], N = size[1], rows = L + N - 1;
        SCOPED_TRACE(testing::Message() << "L=" << L << " N=" << N);
        CsrPtr T(new_CSR_matrix(rows, N, L * N));
        conv_matrix_fill_sparsity(T.get(), L, N);
        // Every column of T holds all L kernel taps, for L·N entries in all.
        EXPECT_EQ(T->p[rows], L * N);
        for (int round = 0; round < 2; ++round) {
            std::vector<double> kernel = random_vector(rng, L);
            EXPECT_NO_ALLOC(conv_matrix_fill_values(T.get(), kernel.data()));
            Dense pat(rows, N), want(rows, N);
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < N; ++j)
                    if (i - j >= 0 && i - j < L) {
                        pat(i, j) = 1;
                        want(i, j) = kernel[i - j];
                    }
            expect_csr_equals(T.get(), pat, want);
        }
    }
}

TEST_F(Kron, ConvolutionMatrixSmallFixture) {
    CsrPtr T(new_CSR_matrix(4, 3, 6));
    conv_matrix_fill_sparsity(T.get(), 2, 3);
    const double kernel[] = {2.0, -1.0};
    conv_matrix_fill_values(T.get(), kernel);
    // For L = 2 and N = 3, row 0 holds column 0, rows 1 and 2 hold two columns each, and row 3
    // holds column 2.
    EXPECT_EQ(std::vector<int>(T->p, T->p + 5), (std::vector<int>{0, 1, 3, 5, 6}));
    EXPECT_EQ(std::vector<int>(T->i, T->i + 6), (std::vector<int>{0, 0, 1, 1, 2, 2}));
    // Full convolution of (2, -1) with (1, 3, 5).
    Dense Tx = dense_product(dense_of(T.get()), column_of({1.0, 3.0, 5.0}));
    // The four outputs are 2·1 = 2, −1·1 + 2·3 = 5, −1·3 + 2·5 = 7 and −1·5 = −5.
    EXPECT_EQ(Tx.a, (std::vector<double>{2.0, 5.0, 7.0, -5.0}));
}

TEST_F(Kron, BlockDiagonalOfZeroAndOneCopies) {
    CsrPtr A = csr_of_rows(3, {{0, 2}, {}, {1}});
    // Zero copies give a 0 x 0 matrix that still has p[0] = 0.
    CsrPtr none(block_diag_repeat_csr(A.get(), 0));
    EXPECT_EQ(none->m, 0);
    EXPECT_EQ(none->n, 0);
    EXPECT_EQ(none->nnz, 0);
    EXPECT_EQ(none->p[0], 0);
    CsrPtr one(block_diag_repeat_csr(A.get(), 1));
    EXPECT_EQ(one->m, 3);
    EXPECT_EQ(one->n, 3);
    EXPECT_EQ(std::vector<int>(one->p, one->p + 4), std::vector<int>(A->p, A->p + 4));
    EXPECT_EQ(std::vector<int>(one->i, one->i + 3), std::vector<int>(A->i, A->i + 3));
    EXPECT_EQ(std::vector<double>(one->x, one->x + 3), std::vector<double>(A->x, A->x + 3));
}

TEST_F(Kron, KronIdentityOfScalarIsScaledIdentity) {
    Dense a(1, 1);
    a(0, 0) = 2.5;
    CsrPtr A = csr_of(a);
    CsrPtr K(kron_identity_csr(A.get(), 3));
    // A 1 x 1 A makes A ⊗ I_3 equal 2.5 times the 3 x 3 identity, with one entry per row.
    EXPECT_EQ(std::vector<int>(K->p, K->p + 4), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(std::vector<int>(K->i, K->i + 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(std::vector<double>(K->x, K->x + 3), (std::vector<double>{2.5, 2.5, 2.5}));
}

TEST_F(Kron, BlockLeftMultiplyStaysInTheColumnsBlock) {
    // A is 2 x 2 full, p = 3: J rows 2 and 3 lie in block 1 only.
    CsrPtr A = csr_of_rows(2, {{0, 1}, {0, 1}});
    // J is 6 x 1 with entries at rows 2 and 3, which are block 1's columns of I_3 ⊗ A.
    CscPtr J = csc_of(csr_of_rows(1, {{}, {}, {0}, {0}, {}, {}}).get());
    CscPtr R(block_left_multiply_fill_sparsity(A.get(), J.get(), 3));
    EXPECT_EQ(R->m, 6);
    EXPECT_EQ(std::vector<int>(R->p, R->p + 2), (std::vector<int>{0, 2}));
    // Only block 1's output rows 2 and 3 can be reached; blocks 0 and 2 must add nothing.
    EXPECT_EQ(std::vector<int>(R->i, R->i + 2), (std::vector<int>{2, 3}));
}

TEST_F(Kron, SingleEntryCopiesOrScalesAColumnOfA) {
    // A is 3 x 2 row by row; J (4 x 1) has one entry at row 3: column 1 of
    // A in block 1.
    const int m = 3, n = 2;
    // A is stored row by row, so its column 1 is 2, 4, 6.
    const double A[] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    double work[n];
    // Row 3 of J is local column 1 of block 1 (rows 2 and 3), so the result fills rows 3, 4 and 5,
    // which are m·1 + 0 … 2.
    CscPtr J = csc_of(csr_of_rows(1, {{}, {}, {}, {0}}).get());
    CscPtr R(I_kron_A_alloc(m, n, A, J.get(), 2));
    EXPECT_EQ(std::vector<int>(R->i, R->i + R->nnz), (std::vector<int>{3, 4, 5}));
    for (double v : {1.0, 2.0}) {
        J->x[0] = v;
        I_kron_A_fill_values(m, n, A, J.get(), R.get(), work);
        EXPECT_EQ(std::vector<double>(R->x, R->x + 3), (std::vector<double>{2 * v, 4 * v, 6 * v}));
    }
}

TEST_F(Kron, YTKronIWithOneRowPerBlockRepeatsTheColumnList) {
    // m = 1: every row of J has residue 0, so each of the k rows lists every
    // non-empty column.
    CscPtr J = csc_of(csr_of_rows(4, {{0, 3}, {}, {3}}).get());
    const int k = 3;
    CsrPtr R(YT_kron_I_alloc(1, 3, k, J.get()));
    ASSERT_EQ(R->m, k);
    // Y^T ⊗ I_1 is Y^T, which counts as full, so every result row takes the union of J's non-empty
    // columns: 2 entries each.
    EXPECT_EQ(R->nnz, 2 * k);
    for (int r = 0; r < k; ++r)
        EXPECT_EQ(std::vector<int>(R->i + R->p[r], R->i + R->p[r + 1]), (std::vector<int>{0, 3}));
}
