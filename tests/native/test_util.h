// Shared helpers of the native tests: owning handles for engine matrices,
// random sparse operands, dense references, and the fixture that checks every
// test returns the tracked memory it took.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/memory.h"
#include "engine/sparse/csc.h"

struct CsrFree {
    void operator()(CSR_Matrix* A) const { free_CSR_matrix(A); }
};
struct CscFree {
    void operator()(CSC_Matrix* A) const { free_CSC_matrix(A); }
};
struct CooFree {
    void operator()(COO_Matrix* A) const { free_COO_matrix(A); }
};
using CsrPtr = std::unique_ptr<CSR_Matrix, CsrFree>;
using CscPtr = std::unique_ptr<CSC_Matrix, CscFree>;
using CooPtr = std::unique_ptr<COO_Matrix, CooFree>;

// Row-major dense matrix; also used as a 0/1 structural pattern.
struct Dense {
    int m = 0, n = 0;
    std::vector<double> a;
    Dense() = default;
    Dense(int rows, int cols) : m(rows), n(cols), a((size_t)rows * cols, 0.0) {}
    double& operator()(int r, int c) { return a[(size_t)r * n + c]; }
    double operator()(int r, int c) const { return a[(size_t)r * n + c]; }
};

Dense dense_of(const CSR_Matrix* A);
Dense dense_of(const CSC_Matrix* A);
// 1 where an entry is stored, 0 elsewhere.
Dense pattern_of(const CSR_Matrix* A);
Dense pattern_of(const CSC_Matrix* A);
Dense dense_transpose(const Dense& A);
Dense dense_product(const Dense& A, const Dense& B);
// Structural product: 1 where some k has A(r,k) != 0 and B(k,c) != 0.
Dense pattern_product(const Dense& A, const Dense& B);
Dense dense_row_scale(const std::vector<double>& d, const Dense& A);

// Random m x n CSR, each entry present with probability density, values in
// [-2, -0.5] U [0.5, 2], rows ascending.
CsrPtr random_csr(std::mt19937& rng, int m, int n, double density);
// CSR holding the nonzeros of D (or every entry when keep_zeros).
CsrPtr csr_of(const Dense& D, bool keep_zeros = false);
// CSR from explicit rows of column indices; values 1, 2, 3, ... in order.
CsrPtr csr_of_rows(int n, const std::vector<std::vector<int>>& rows);
CscPtr csc_of(const CSR_Matrix* A);
std::vector<double> random_vector(std::mt19937& rng, int len);

// Pointers, ascending repeat-free indices, nnz == last pointer, indices in range.
void expect_well_formed(const CSR_Matrix* A);
void expect_well_formed_csc(const CSC_Matrix* A, bool rows_sorted = true);
void expect_dense_near(const Dense& got, const Dense& want, double tol = 1e-12);
// Stored entries of A equal pattern (exactly) and values match want.
void expect_csr_equals(const CSR_Matrix* A, const Dense& pattern, const Dense& want,
                       double tol = 1e-12);
void expect_csc_equals(const CSC_Matrix* A, const Dense& pattern, const Dense& want,
                       double tol = 1e-12);

// Shapes for the random tables: ordinary, empty rows and columns, 0-row,
// 0-column and entry-free operands.
struct Shape {
    int m, n;
    double density;
};
const std::vector<Shape>& random_shapes();

// Fixture: the tracked byte count must come back to where the test started.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { start_bytes_ = g_allocated_bytes; }
    void TearDown() override {
        EXPECT_EQ(g_allocated_bytes, start_bytes_) << "tracked memory leaked";
    }
    uint64_t start_bytes_ = 0;
};

// Runs stmt and fails when it performed any tracked allocation.
#define EXPECT_NO_ALLOC(stmt)                                                  \
    do {                                                                       \
        uint64_t calls_before_ = g_alloc_calls;                                \
        stmt;                                                                  \
        EXPECT_EQ(g_alloc_calls, calls_before_) << #stmt " allocated";        \
    } while (0)
