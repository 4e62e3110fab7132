// Times the sparsity phases of A^T A and B^T A and one A^T diag(d) A value
// phase (warm) on Jacobian-like matrices of growing size: n columns, n/2 rows, each
// row a band of two neighbouring columns plus two random ones.
//
// Build without sanitizers for meaningful figures:
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKETRIN_TESTS=OFF
//   cmake --build build-bench --target bench_sparsity && build-bench/bench_sparsity

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/sparse/products.h"

namespace {

using Clock = std::chrono::steady_clock;

// CSC of an m x n matrix whose row r holds columns 2r, 2r+1 and two random
// columns (repeats merged), with values in [0.5, 2].
CSC_Matrix* jacobian_like(int n, unsigned seed) {
    int m = n / 2;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> col(0, n - 1);
    std::uniform_real_distribution<double> val(0.5, 2.0);
    std::vector<int> p(1, 0), idx;
    for (int r = 0; r < m; ++r) {
        int row[4] = {2 * r, 2 * r + 1, col(rng), col(rng)};
        std::sort(row, row + 4);
        int* end = std::unique(row, row + 4);
        idx.insert(idx.end(), row, end);
        p.push_back((int)idx.size());
    }
    CSR_Matrix* A = new_CSR_matrix(m, n, (int)idx.size());
    std::copy(p.begin(), p.end(), A->p);
    std::copy(idx.begin(), idx.end(), A->i);
    for (int k = 0; k < A->nnz; ++k) A->x[k] = val(rng);
    std::vector<int> work(n);
    CSC_Matrix* C = csr_to_csc_alloc(A, work.data());
    csr_to_csc_fill_values(A, C, work.data());
    free_CSR_matrix(A);
    return C;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::printf("%9s %9s %10s %11s %13s %13s %13s\n", "columns", "rows", "nnz(A)", "nnz(A'A)",
                "ATA_alloc ms", "BTA_alloc ms", "ATDA_fill ms");
    for (int n : {10000, 100000, 1000000}) {
        CSC_Matrix* A = jacobian_like(n, 2024u);
        std::vector<double> d(A->m);
        for (int r = 0; r < A->m; ++r) d[r] = 1.0 + 1e-3 * (r % 7);
        int reps = n >= 1000000 ? 1 : 5;
        std::vector<double> t_ata, t_bta, t_fill;
        int nnz = 0;
        for (int rep = 0; rep < reps; ++rep) {
            Clock::time_point t0 = Clock::now();
            CSR_Matrix* R = ATA_alloc(A);
            t_ata.push_back(ms_since(t0));

            t0 = Clock::now();
            CSR_Matrix* S = BTA_alloc(A, A);
            t_bta.push_back(ms_since(t0));

            // The first fill also pays the page faults of the fresh value
            // array; the value phase proper is every fill after it.
            ATDA_fill_values(A, d.data(), R);
            t0 = Clock::now();
            ATDA_fill_values(A, d.data(), R);
            t_fill.push_back(ms_since(t0));

            nnz = R->nnz;
            if (S->nnz != R->nnz) std::printf("pattern mismatch: %d vs %d\n", S->nnz, R->nnz);
            free_CSR_matrix(S);
            free_CSR_matrix(R);
        }
        std::printf("%9d %9d %10d %11d %13.2f %13.2f %13.2f\n", n, A->m, A->nnz, nnz,
                    median(t_ata), median(t_bta), median(t_fill));
        free_CSC_matrix(A);
    }
    return 0;
}
