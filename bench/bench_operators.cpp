// Operator atoms against hand-written C++ on two models users write often:
//   portfolio:      f(x) = xᵀ Σ x - μᵀx with a dense 2,000 x 2,000 covariance
//                   (quad_form_dense + left_matmul_dense of a 1 x n row);
//   least squares:  f(x) = Σ_r ((A x)_r - b_r)² with A sparse, 10^5 rows of
//                   5 entries over 2·10^4 variables (left_matmul + power + sum).
// Per quantity: microseconds per call (median of repetitions) for ketrin and
// for the hand-written loop producing the same values (checked to 1e-9), and
// the sparsity phase.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/local.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall-clock microseconds on steady_clock, which never goes backwards, since t0.
double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Times each of `reps` single calls separately, passing the repetition index, and returns the
// middle value after sorting. For 7 repetitions that is t[3], the fourth smallest; for an even
// count it is the upper of the two middle values.
template <typename F>
double median_us(int reps, F f) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        Clock::time_point t0 = Clock::now();
        f(r);
        t.push_back(us_since(t0));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Relative check: the allowed gap is 1e-9 times max(1, |a|, |b|). Values near 1e6 may differ by
// 1e-3, while values below 1 get an absolute 1e-9. The first entry outside that ends the program.
void check(const char* what, const double* a, const double* b, int n) {
    for (int k = 0; k < n; ++k) {
        double scale = std::max(1.0, std::max(std::fabs(a[k]), std::fabs(b[k])));
        if (std::fabs(a[k] - b[k]) > 1e-9 * scale) {
            std::fprintf(stderr, "bench_operators: %s differs at %d: %.17g vs %.17g\n", what, k, a[k], b[k]);
            std::exit(1);
        }
    }
}

// The ratio is ketrin's time over the hand time; the sparsity rows pass hand = 1.0, so their ratio
// column repeats ketrin's microseconds.
void row(const char* model, const char* quantity, double ours, double hand) {
    std::printf("%-14s %-10s %14.1f %14.1f %8.1f\n", model, quantity, ours, hand, ours / hand);
}

void portfolio() {
    const int n = 2000;
    std::mt19937 rng(7);
    std::normal_distribution<double> g;
    std::vector<double> F((size_t)n * 20);
    for (double& v : F) v = g(rng) * 0.1;
    // Fills only j <= i and mirrors each value, so S is exactly symmetric. The 0.1 on the diagonal
    // makes F Fᵀ, which has rank at most 20, positive definite.
    std::vector<double> S((size_t)n * n);  // Σ = F Fᵀ + 0.1 I, symmetric
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = i == j ? 0.1 : 0.0;
            for (int k = 0; k < 20; ++k) s += F[i * 20 + k] * F[j * 20 + k];
            S[(size_t)i * n + j] = S[(size_t)j * n + i] = s;
        }
    std::vector<double> mu(n);
    for (double& v : mu) v = 0.05 + 0.01 * g(rng);

    // The sparsity figure covers building the graph, new_problem, the derivative structures and
    // the lower-triangle coordinates.
    Clock::time_point t0 = Clock::now();
    expr* x = new_variable(n, 1, 0, n);
    expr* risk = new_quad_form_dense(x, n, S.data(), nullptr);
    expr* ret = new_left_matmul_dense(nullptr, x, 1, n, mu.data());
    expr* f = new_add(risk, new_neg(ret));
    problem* prob = new_problem(f, nullptr, 0, false);
    problem_init_derivatives(prob);
    problem_init_hessian_coo_lower_triangular(prob);
    double sparsity = us_since(t0);

    // Weights start at the equal split 1/n = 5e-4, perturbed by normal noise of size 1e-4.
    std::vector<double> xv(n, 1.0 / n), grad(n), hess((size_t)n * n);
    for (int i = 0; i < n; ++i) xv[i] += 1e-4 * g(rng);
    // f = Σ_i x_i (S x)_i − μ_i x_i, one row-major pass of n² = 4·10^6 multiply-adds.
    auto hand_f = [&] {
        double f = 0;
        for (int i = 0; i < n; ++i) {
            double s = 0;
            const double* Si = &S[(size_t)i * n];
            for (int j = 0; j < n; ++j) s += Si[j] * xv[j];
            f += xv[i] * s - mu[i] * xv[i];
        }
        return f;
    };
    // The gradient 2 S x − μ relies on S being symmetric.
    auto hand_g = [&] {
        for (int i = 0; i < n; ++i) {
            double s = 0;
            const double* Si = &S[(size_t)i * n];
            for (int j = 0; j < n; ++j) s += Si[j] * xv[j];
            grad[i] = 2 * s - mu[i];
        }
    };
    // The Hessian 2Σ does not depend on x; the hand side only copies and scales n² values.
    auto hand_h = [&] {
        for (size_t k = 0; k < S.size(); ++k) hess[k] = 2 * S[k];
    };
    // The forward pass runs first because problem_gradient reads the values it leaves behind. The
    // timed gradients below reuse the last timed forward pass at the same xv.
    double f_ours = problem_objective_forward(prob, xv.data()), f_hand = hand_f();
    check("portfolio objective", &f_ours, &f_hand, 1);
    problem_gradient(prob);
    hand_g();
    check("portfolio gradient", prob->gradient, grad.data(), n);
    problem_hessian(prob, 1.0, nullptr);
    hand_h();
    const CSR_Matrix* H = prob->lagrangian_hessian;
    // With all n² entries present and columns sorted in each row, H->x is in row-major order, so
    // it lines up with hess entry by entry.
    if (H->nnz != n * n) {
        std::fprintf(stderr, "bench_operators: portfolio Hessian has %d entries\n", H->nnz);
        std::exit(1);
    }
    check("portfolio Hessian", H->x, hess.data(), H->nnz);  // dense rows: same order

    // Storing results into a volatile keeps the objective calls from being optimised away.
    volatile double sink = 0;
    row("portfolio", "sparsity", sparsity, 1.0);
    row("portfolio", "objective", median_us(7, [&](int) { sink = problem_objective_forward(prob, xv.data()); }),
        median_us(7, [&](int) { sink = hand_f(); }));
    row("portfolio", "gradient", median_us(7, [&](int) { problem_gradient(prob); }),
        median_us(7, [&](int) { hand_g(); }));
    row("portfolio", "hessian", median_us(5, [&](int) { problem_hessian(prob, 1.0, nullptr); }),
        median_us(5, [&](int) { hand_h(); }));
    (void)sink;
    free_problem(prob);
}

void least_squares() {
    const int m = 100000, n = 20000, per_row = 5;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> col(0, n - 1);
    std::normal_distribution<double> g;
    std::vector<int> p(m + 1), idx;
    std::vector<double> val, b(m);
    // Each row draws 5 distinct columns by rejection and sorts them, so CSR column indices ascend.
    // p[0] stays 0 from the vector's initialisation.
    for (int r = 0; r < m; ++r) {
        std::vector<int> cols;
        while ((int)cols.size() < per_row) {
            int c = col(rng);
            if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
        }
        std::sort(cols.begin(), cols.end());
        for (int c : cols) {
            idx.push_back(c);
            val.push_back(g(rng));
        }
        p[r + 1] = (int)idx.size();
        b[r] = g(rng);
    }
    // Fields in order: row starts, column indices, values, 10^5 rows, 2·10^4 columns, nnz =
    // 5·10^5.
    CSR_Matrix A{p.data(), idx.data(), val.data(), m, n, (int)val.size()};

    Clock::time_point t0 = Clock::now();
    expr* x = new_variable(n, 1, 0, n);
    expr* bb = new_parameter(m, 1, -1, n, b.data());
    expr* resid = new_add(new_left_matmul(nullptr, x, &A), new_neg(bb));
    expr* f = new_sum(new_power(resid, 2), -1);
    problem* prob = new_problem(f, nullptr, 0, false);
    problem_init_derivatives(prob);
    problem_init_hessian_coo_lower_triangular(prob);
    double sparsity = us_since(t0);

    std::vector<double> xv(n), r(m), grad(n);
    for (double& v : xv) v = g(rng);
    // Stores the residuals in r, which hand_g reads, so hand_g gives 2 Aᵀ r only after hand_f at
    // the same xv.
    auto hand_f = [&] {
        double f = 0;
        for (int i = 0; i < m; ++i) {
            double s = -b[i];
            for (int k = p[i]; k < p[i + 1]; ++k) s += val[k] * xv[idx[k]];
            r[i] = s;
            f += s * s;
        }
        return f;
    };
    auto hand_g = [&] {
        std::fill(grad.begin(), grad.end(), 0.0);
        for (int i = 0; i < m; ++i)
            for (int k = p[i]; k < p[i + 1]; ++k) grad[idx[k]] += 2 * val[k] * r[i];
    };
    // The hand Hessian 2AᵀA written into ketrin's pattern through positions
    // found once: the floor for filling that pattern.
    const CSR_Matrix* H = nullptr;
    std::vector<int> pos;
    // Each row adds its 5 x 5 = 25 products into out through pos, in the same (i, a, c) order in
    // which pos was filled. t ends at 2.5·10^6, and the timed call includes the zeroing.
    auto hand_h = [&](std::vector<double>& out) {
        std::fill(out.begin(), out.end(), 0.0);
        size_t t = 0;
        for (int i = 0; i < m; ++i)
            for (int a = p[i]; a < p[i + 1]; ++a)
                for (int c = p[i]; c < p[i + 1]; ++c) out[pos[t++]] += 2 * val[a] * val[c];
    };
    double f_ours = problem_objective_forward(prob, xv.data()), f_hand = hand_f();
    check("least-squares objective", &f_ours, &f_hand, 1);
    problem_gradient(prob);
    hand_g();
    check("least-squares gradient", prob->gradient, grad.data(), n);
    problem_hessian(prob, 1.0, nullptr);
    H = prob->lagrangian_hessian;
    // Built once after the first problem_hessian. lower_bound on row rr's sorted columns gives the
    // position of (rr, cc) in H->x when the pattern holds that entry.
    for (int i = 0; i < m; ++i)
        for (int a = p[i]; a < p[i + 1]; ++a)
            for (int c = p[i]; c < p[i + 1]; ++c) {
                int rr = idx[a], cc = idx[c];
                const int* lo = H->i + H->p[rr];
                const int* hi = H->i + H->p[rr + 1];
                pos.push_back((int)(std::lower_bound(lo, hi, cc) - H->i));
            }
    // Entries of the pattern that no row reaches stay 0 from the fill.
    std::vector<double> hv(H->nnz);
    hand_h(hv);
    check("least-squares Hessian", H->x, hv.data(), H->nnz);

    volatile double sink = 0;
    row("least squares", "sparsity", sparsity, 1.0);
    row("least squares", "objective", median_us(9, [&](int) { sink = problem_objective_forward(prob, xv.data()); }),
        median_us(9, [&](int) { sink = hand_f(); }));
    row("least squares", "gradient", median_us(9, [&](int) { problem_gradient(prob); }),
        median_us(9, [&](int) { hand_g(); }));
    row("least squares", "hessian", median_us(9, [&](int) { problem_hessian(prob, 1.0, nullptr); }),
        median_us(9, [&](int) { hand_h(hv); }));
    (void)sink;
    free_problem(prob);
}

}  // namespace

// Prints the table header, then four rows per model: sparsity, objective, gradient and hessian.
int main() {
    std::printf("Operator atoms against hand-written C++ (microseconds per call; sparsity: ketrin only)\n");
    std::printf("%-14s %-10s %14s %14s %8s\n", "model", "quantity", "ketrin us", "hand us", "ratio");
    portfolio();
    least_squares();
    return 0;
}
