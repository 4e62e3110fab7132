/*
 * Turns engine CSR and CSC matrices into row-major Dense copies, computes dense and structural
 * reference products, and builds sparse operands from dense tables, explicit index lists or a
 * seeded generator. Tests compare engine results through these: expect_csr_equals and
 * expect_csc_equals first check the compressed layout, then the stored pattern exactly, then the
 * values within a relative tolerance. The random helpers draw only from the caller's std::mt19937,
 * so a fixed seed reproduces every operand.
 */
#include "test_util.h"

#include <algorithm>
#include <cmath>

// Accumulates with += so repeated (row, column) entries sum, as a sparse product would treat them;
// pattern_of instead just marks 1.
Dense dense_of(const CSR_Matrix* A) {
    Dense D(A->m, A->n);
    for (int r = 0; r < A->m; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) D(r, A->i[k]) += A->x[k];
    return D;
}

Dense dense_of(const CSC_Matrix* A) {
    Dense D(A->m, A->n);
    for (int c = 0; c < A->n; ++c)
        for (int k = A->p[c]; k < A->p[c + 1]; ++k) D(A->i[k], c) += A->x[k];
    return D;
}

Dense pattern_of(const CSR_Matrix* A) {
    Dense D(A->m, A->n);
    for (int r = 0; r < A->m; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) D(r, A->i[k]) = 1;
    return D;
}

Dense pattern_of(const CSC_Matrix* A) {
    Dense D(A->m, A->n);
    for (int c = 0; c < A->n; ++c)
        for (int k = A->p[c]; k < A->p[c + 1]; ++k) D(A->i[k], c) = 1;
    return D;
}

Dense dense_transpose(const Dense& A) {
    Dense T(A.n, A.m);
    for (int r = 0; r < A.m; ++r)
        for (int c = 0; c < A.n; ++c) T(c, r) = A(r, c);
    return T;
}

// Plain triple loop with the k loop in the middle; expects A.n to equal B.m.
Dense dense_product(const Dense& A, const Dense& B) {
    Dense C(A.m, B.n);
    for (int r = 0; r < A.m; ++r)
        for (int k = 0; k < A.n; ++k)
            for (int c = 0; c < B.n; ++c) C(r, c) += A(r, k) * B(k, c);
    return C;
}

// Marks a position whenever some product term is structurally present, even if the numeric terms
// would cancel to zero, matching a symbolic sparsity pattern.
Dense pattern_product(const Dense& A, const Dense& B) {
    Dense C(A.m, B.n);
    for (int r = 0; r < A.m; ++r)
        for (int k = 0; k < A.n; ++k)
            if (A(r, k) != 0)
                for (int c = 0; c < B.n; ++c)
                    if (B(k, c) != 0) C(r, c) = 1;
    return C;
}

// Row r is multiplied by d[r], i.e. diag(d)·A, so d needs at least A.m entries.
Dense dense_row_scale(const std::vector<double>& d, const Dense& A) {
    Dense R = A;
    for (int r = 0; r < A.m; ++r)
        for (int c = 0; c < A.n; ++c) R(r, c) *= d[r];
    return R;
}

// Magnitude in [0.5, 2) with a random sign, so a drawn value is never zero and csr_of never drops
// it.
static double random_value(std::mt19937& rng) {
    std::uniform_real_distribution<double> mag(0.5, 2.0);
    return (rng() & 1 ? 1.0 : -1.0) * mag(rng);
}

CsrPtr random_csr(std::mt19937& rng, int m, int n, double density) {
    Dense D(m, n);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // The value is drawn only for kept entries, so how much of the stream each matrix uses depends
    // on density.
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < n; ++c)
            if (u(rng) < density) D(r, c) = random_value(rng);
    return csr_of(D);
}

// Counts first so the matrix is allocated once at its final nnz, then fills row by row; columns
// come out ascending because c runs upward.
CsrPtr csr_of(const Dense& D, bool keep_zeros) {
    int nnz = 0;
    for (double v : D.a) nnz += (keep_zeros || v != 0) ? 1 : 0;
    CSR_Matrix* A = new_CSR_matrix(D.m, D.n, nnz);
    int k = 0;
    for (int r = 0; r < D.m; ++r) {
        for (int c = 0; c < D.n; ++c)
            if (keep_zeros || D(r, c) != 0) {
                A->i[k] = c;
                A->x[k++] = D(r, c);
            }
        A->p[r + 1] = k;
    }
    return CsrPtr(A);
}

CsrPtr csr_of_rows(int n, const std::vector<std::vector<int>>& rows) {
    int nnz = 0;
    for (const auto& row : rows) nnz += (int)row.size();
    CSR_Matrix* A = new_CSR_matrix((int)rows.size(), n, nnz);
    int k = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        for (int c : rows[r]) {
            A->i[k] = c;
            // Values follow storage order: rows {{2,0},{1}} give x = 1, 2, 3 and p = 0, 2, 3, with
            // column order kept as given.
            A->x[k] = k + 1;
            ++k;
        }
        A->p[r + 1] = k;
    }
    return CsrPtr(A);
}

CscPtr csc_of(const CSR_Matrix* A) {
    // At least one slot, so a matrix with zero columns still hands the conversion a valid buffer.
    std::vector<int> work(std::max(A->n, 1));
    CSC_Matrix* B = csr_to_csc_alloc(A, work.data());
    csr_to_csc_fill_values(A, B, work.data());
    return CscPtr(B);
}

std::vector<double> random_vector(std::mt19937& rng, int len) {
    // A negative length yields an empty vector.
    std::vector<double> v(std::max(len, 0));
    for (double& x : v) x = random_value(rng);
    return v;
}

// major is the count of pointer slots (rows for CSR, columns for CSC) and minor bounds the
// indices; the ASSERTs stop only this helper, not the calling test.
static void expect_compressed(const int* p, const int* idx, int major, int minor, int nnz,
                              bool sorted, const char* what) {
    ASSERT_EQ(p[0], 0) << what;
    ASSERT_EQ(p[major], nnz) << what << ": last pointer differs from nnz";
    for (int r = 0; r < major; ++r) {
        ASSERT_LE(p[r], p[r + 1]) << what << ": pointers decrease at " << r;
        std::vector<int> seen(idx + p[r], idx + p[r + 1]);
        for (size_t t = 0; t < seen.size(); ++t) {
            ASSERT_GE(seen[t], 0) << what;
            ASSERT_LT(seen[t], minor) << what;
            if (sorted && t > 0) {
                ASSERT_LT(seen[t - 1], seen[t]) << what << ": not ascending in " << r;
            }
        }
        // Sorting a copy catches repeats even when ascending order is not required.
        std::sort(seen.begin(), seen.end());
        ASSERT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end())
            << what << ": repeated index in " << r;
    }
}

void expect_well_formed(const CSR_Matrix* A) {
    expect_compressed(A->p, A->i, A->m, A->n, A->nnz, true, "CSR");
}

void expect_well_formed_csc(const CSC_Matrix* A, bool rows_sorted) {
    expect_compressed(A->p, A->i, A->n, A->m, A->nnz, rows_sorted, "CSC");
}

void expect_dense_near(const Dense& got, const Dense& want, double tol) {
    ASSERT_EQ(got.m, want.m);
    ASSERT_EQ(got.n, want.n);
    for (int r = 0; r < got.m; ++r)
        for (int c = 0; c < got.n; ++c)
            ASSERT_NEAR(got(r, c), want(r, c), tol * (1 + std::fabs(want(r, c))))
                << "at (" << r << ", " << c << ")";
}

void expect_csr_equals(const CSR_Matrix* A, const Dense& pattern, const Dense& want,
                       double tol) {
    expect_well_formed(A);
    expect_dense_near(pattern_of(A), pattern, 0);
    expect_dense_near(dense_of(A), want, tol);
}

void expect_csc_equals(const CSC_Matrix* A, const Dense& pattern, const Dense& want,
                       double tol) {
    // Row order within a column is not required here, only repeat-free indices.
    expect_well_formed_csc(A, false);
    expect_dense_near(pattern_of(A), pattern, 0);
    expect_dense_near(dense_of(A), want, tol);
}

const std::vector<Shape>& random_shapes() {
    static const std::vector<Shape> shapes = {
        {1, 1, 1.0}, {5, 4, 0.4}, {7, 9, 0.25}, {12, 6, 0.15}, {6, 13, 0.5},
        {8, 8, 0.05}, {10, 3, 0.9}, {0, 5, 0.5}, {5, 0, 0.5}, {0, 0, 0.5},
        {4, 6, 0.0},
    };
    return shapes;
}
