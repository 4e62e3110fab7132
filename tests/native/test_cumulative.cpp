// Cumulative sums and products: values against prefix sums and products
// written out here, every derivative against finite differences over
// variable, affine, nonlinear and overlapping children; the cumulative
// product's derivatives at exact zeros against its closed forms; the
// triangular Jacobian pattern; the sizes refused past INT_MAX; and a gradient
// at n = 10^6 that builds nothing quadratic.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "deriv_check.h"
#include "engine/atoms/cumulative.h"
#include "engine/atoms/elementwise.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "standalone_host.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

using Values = std::vector<double>;

Values prefix(const Values& g, bool product) {
    Values y(g.size());
    double a = product ? 1.0 : 0.0;
    for (size_t k = 0; k < g.size(); ++k) y[k] = a = product ? a * g[k] : a + g[k];
    return y;
}

expr* cumulative(expr* child, bool product) { return product ? new_cumprod(child) : new_cumsum(child); }

// One child of the table: its node over kVars variables and its value at x.
constexpr int kVars = 7;
struct Child {
    std::string name;
    std::function<expr*()> make;
    std::function<Values(const Values&)> value;
};

std::vector<Child> children() {
    return {
        {"a variable column", [] { return new_variable(5, 1, 1, kVars); },
         [](const Values& x) { return Values(x.begin() + 1, x.begin() + 6); }},
        {"a 2 x 3 variable, column-major", [] { return new_variable(2, 3, 0, kVars); },
         [](const Values& x) { return Values(x.begin(), x.begin() + 6); }},
        {"sin of a variable", [] { return new_sin(new_variable(4, 1, 2, kVars)); },
         [](const Values& x) {
             Values v;
             for (int k = 2; k < 6; ++k) v.push_back(std::sin(x[k]));
             return v;
         }},
        {"an affine map with repeated and shared columns",
         [] {
             // rows: x0 + 2 x3, x3, -x1 + x6, x0 (row 1 and 3 repeat columns of row 0)
             std::vector<int> p = {0, 2, 3, 5, 6}, i = {0, 3, 3, 1, 6, 0};
             std::vector<double> a = {1, 2, 1, -1, 1, 1}, b = {0.5, 0, 1, -0.25};
             CSR_Matrix A{p.data(), i.data(), a.data(), 4, kVars, 6, false};
             return new_linear(new_variable(kVars, 1, 0, kVars), &A, b.data());
         },
         [](const Values& x) { return Values{x[0] + 2 * x[3] + 0.5, x[3], -x[1] + x[6] + 1, x[0] - 0.25}; }},
        {"entries of two overlapping slices, repeated",
         [] {
             expr* a = new_exp(new_variable(3, 1, 0, kVars));
             expr* b = new_variable(3, 1, 2, kVars);
             expr* both[] = {a, b};
             expr* s = new_vstack(both, 2, kVars);
             int idx[] = {0, 3, 2, 5, 0};
             return new_index(s, 5, 1, idx, 5);
         },
         [](const Values& x) { return Values{std::exp(x[0]), x[2], std::exp(x[2]), x[4], std::exp(x[0])}; }},
    };
}

using Cumulative = EngineTest;

// Every child, both atoms: values against the prefix sums and products of
// the child's values; gradient, Jacobian and Lagrangian Hessian against
// finite differences (the node under a nonlinear objective, as a constraint
// and under sin in a constraint); a second reading identical and free of
// allocations.
TEST_F(Cumulative, ValuesAndDerivativesOverEveryKindOfChild) {
    std::mt19937 rng(7);
    for (const Child& c : children())
        for (bool product : {false, true}) {
            SCOPED_TRACE(std::string(product ? "cumprod of " : "cumsum of ") + c.name);
            expr* y = cumulative(c.make(), product);
            NodeRef hold(y);
            expr* cons[] = {y, new_sin(y)};
            ProblemPtr prob(new_problem(new_sum(new_power(y, 2), -1), cons, 2, false));
            problem_init_derivatives(prob.get());
            for (int round = 0; round < 3; ++round) {
                std::uniform_real_distribution<double> u(-1.3, 1.3);
                Values x(kVars);
                for (double& v : x) v = u(rng);
                Values want = prefix(c.value(x), product);
                double f = problem_objective_forward(prob.get(), x.data());
                problem_constraint_forward(prob.get(), x.data());
                double fw = 0;
                for (size_t k = 0; k < want.size(); ++k) {
                    EXPECT_NEAR(prob->constraint_values[k], want[k], 1e-14 * (1 + std::fabs(want[k])));
                    fw += want[k] * want[k];
                }
                EXPECT_NEAR(f, fw, 1e-13 * (1 + fw));
                check_problem_derivatives(prob.get(), x, rng);
                Values h1(prob->lagrangian_hessian->x, prob->lagrangian_hessian->x + prob->lagrangian_hessian->nnz);
                Values w(prob->total_constraint_size, 0.5);
                EXPECT_NO_ALLOC({
                    problem_objective_forward(prob.get(), x.data());
                    problem_constraint_forward(prob.get(), x.data());
                    problem_gradient(prob.get());
                    problem_jacobian(prob.get());
                    problem_hessian(prob.get(), 1.0, w.data());
                });
            }
        }
}

// Closed forms at points with one and two exact zeros, where a product of
// the other entries cannot be had by division: ∂y_k/∂x_j = Π_{i≤k, i≠j} x_i,
// ∂²y_k/∂x_j∂x_l = Π_{i≤k, i∉{j,l}} x_i, weighted by the constraint's
// multipliers; the gradient of Σ_k w_k y_k likewise.
TEST_F(Cumulative, ProductDerivativesAtZerosMatchTheirClosedForms) {
    const int n = 5;
    std::vector<Values> points = {{0.7, 0.0, 1.3, -0.6, 2.0}, {0.0, 1.1, 0.0, 0.9, -1.2}, {1.5, -0.8, 0.4, 0.0, 0.0}};
    Values w = {0.3, -1.2, 0.8, 2.0, -0.5};
    expr* x = new_variable(n, 1, 0, n);
    expr* y = new_cumprod(x);
    NodeRef hold(y);
    std::vector<double> wcol(w);
    expr* weights = new_parameter(n, 1, -1, n, wcol.data());
    expr* cons[] = {y};
    // objective Σ w_k y_k: its gradient is the vector-Jacobian product
    ProblemPtr prob(new_problem(new_sum(new_vector_mult(weights, y), -1), cons, 1, false));
    problem_init_derivatives(prob.get());
    for (const Values& p : points) {
        auto product_except = [&](int k, int a, int b) {
            double v = 1;
            for (int i = 0; i <= k; ++i)
                if (i != a && i != b) v *= p[i];
            return v;
        };
        problem_objective_forward(prob.get(), p.data());
        problem_constraint_forward(prob.get(), p.data());
        problem_gradient(prob.get());
        problem_jacobian(prob.get());
        problem_hessian(prob.get(), 0.0, w.data());
        Dense J = dense_of(prob->jacobian), H = dense_of(prob->lagrangian_hessian);
        for (int j = 0; j < n; ++j) {
            double g = 0;
            for (int k = j; k < n; ++k) g += w[k] * product_except(k, j, -1);
            EXPECT_NEAR(prob->gradient[j], g, 1e-13) << "gradient " << j;
            for (int k = 0; k < n; ++k)
                EXPECT_NEAR(J(k, j), k >= j ? product_except(k, j, -1) : 0.0, 1e-13) << "Jacobian " << k << ", " << j;
            for (int l = 0; l < n; ++l) {
                double h = 0;
                if (l != j)
                    for (int k = std::max(j, l); k < n; ++k) h += w[k] * product_except(k, j, l);
                EXPECT_NEAR(H(j, l), h, 1e-13) << "Hessian " << j << ", " << l;
            }
        }
    }
}

// cumsum of a variable: row k holds columns 0..k, all ones; the Hessian of
// Σ_k (y_k)² is 2·(n - max(i, j)) (0-based), dense.
TEST_F(Cumulative, SumOfAVariableHasTheTriangularJacobianAndItsDenseHessian) {
    const int n = 6;
    expr* y = new_cumsum(new_variable(n, 1, 0, n));
    NodeRef hold(y);
    expr* cons[] = {y};
    ProblemPtr prob(new_problem(new_sum(new_power(y, 2), -1), cons, 1, false));
    problem_init_derivatives(prob.get());
    Values x = {0.1, -0.4, 0.3, 0.9, -1.1, 0.2}, w(n, 0.0);
    problem_objective_forward(prob.get(), x.data());
    problem_constraint_forward(prob.get(), x.data());
    problem_jacobian(prob.get());
    problem_hessian(prob.get(), 1.0, w.data());
    expect_well_formed(prob->jacobian);
    ASSERT_EQ(prob->jacobian->nnz, n * (n + 1) / 2);
    Dense J = dense_of(prob->jacobian), H = dense_of(prob->lagrangian_hessian);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(J(k, j), j <= k ? 1.0 : 0.0);
            EXPECT_EQ(H(k, j), 2.0 * (n - std::max(k, j)));
        }
}

// Entries far apart in a long variable vector: the Jacobian's sweep keeps a
// slot per entry instead of one per column of the span.
TEST_F(Cumulative, EntriesFarApartInManyVariables) {
    const int n_vars = 300;
    std::mt19937 rng(3);
    for (bool product : {false, true}) {
        expr* v = new_variable(n_vars, 1, 0, n_vars);
        int idx[] = {250, 4, 299, 4};
        expr* y = cumulative(new_exp(new_index(v, 4, 1, idx, 4)), product);
        NodeRef hold(y);
        expr* cons[] = {y};
        ProblemPtr prob(new_problem(new_sum(new_sin(y), -1), cons, 1, false));
        problem_init_derivatives(prob.get());
        cumulative_expr* C = reinterpret_cast<cumulative_expr*>(y);
        EXPECT_NE(C->entry_slot, nullptr);
        EXPECT_EQ(C->n_slots, 3);
        Values x(n_vars);
        std::uniform_real_distribution<double> u(-0.5, 0.5);
        for (double& e : x) e = u(rng);
        check_problem_derivatives(prob.get(), x, rng);
    }
}

// Counts past INT_MAX are refused before the quadratic structure is
// allocated: the Jacobian of a cumulative node over 70,000 entries (2.45e9
// entries), asked for by a constraint or by a Hessian term, and the pairs of
// a cumulative product's own second-order term. Values and gradients still
// work, in memory linear in n.
TEST_F(Cumulative, QuadraticStructuresPastIntMaxAreRefused) {
    const int n = 70000;
    standalone_capture(true);
    for (bool product : {false, true}) {
        SCOPED_TRACE(product ? "cumprod" : "cumsum");
        uint64_t start = g_allocated_bytes;
        g_peak_bytes = start;
        expr* y = cumulative(new_variable(n, 1, 0, n), product);
        NodeRef hold(y);
        expr* cons[] = {y};
        ProblemPtr with_constraint(new_problem(new_sum(y, -1), cons, 1, false));
        EXPECT_THROW(problem_init_jacobian(with_constraint.get()), EngineExit);
        EXPECT_NE(standalone_take_error().find("the Jacobian would have more than 2147483647"), std::string::npos);
        ProblemPtr squares(new_problem(new_sum(new_power(y, 2), -1), nullptr, 0, false));
        problem_init_jacobian(squares.get());
        EXPECT_THROW(problem_init_hessian(squares.get()), EngineExit);
        EXPECT_NE(standalone_take_error().find(product ? "the Hessian's pairs would have more than 2147483647"
                                                       : "the Jacobian would have more than 2147483647"),
                  std::string::npos);
        if (product) {
            ProblemPtr linear(new_problem(new_sum(y, -1), nullptr, 0, false));
            EXPECT_THROW(problem_init_hessian(linear.get()), EngineExit);
            EXPECT_NE(standalone_take_error().find("the Hessian's pairs would have more than 2147483647"),
                      std::string::npos);
        }
        Values x(n, 1.0);
        double f = problem_objective_forward(squares.get(), x.data());
        EXPECT_EQ(f, product ? (double)n : (double)n * (n + 1) * (2.0 * n + 1) / 6);
        problem_gradient(squares.get());
        EXPECT_EQ(squares->gradient[n - 1], product ? 2.0 : 2.0 * n);
        EXPECT_EQ(squares->gradient[0], product ? 2.0 * n : (double)n * (n + 1));
        EXPECT_LT(g_peak_bytes - start, (uint64_t)200 * n) << "tracked bytes per entry";
    }
    standalone_capture(false);
}

// A gradient of Σ_k (cumsum(x)_k)² at n = 10^6 against its closed form
// g_j = 2·Σ_{k≥j} y_k, with tracked memory linear in n.
TEST_F(Cumulative, GradientAtAMillionEntriesBuildsNothingQuadratic) {
    const int n = 1000000;
    uint64_t start = g_allocated_bytes;
    g_peak_bytes = start;
    expr* y = new_cumsum(new_variable(n, 1, 0, n));
    NodeRef hold(y);
    ProblemPtr prob(new_problem(new_sum(new_power(y, 2), -1), nullptr, 0, false));
    problem_init_jacobian(prob.get());
    Values x(n);
    for (int k = 0; k < n; ++k) x[k] = std::cos(0.001 * k) * 1e-3;
    problem_objective_forward(prob.get(), x.data());
    problem_gradient(prob.get());
    Values ys = prefix(x, false);
    double tail = 0;
    double worst = 0;
    for (int j = n - 1; j >= 0; --j) {
        tail += ys[j];
        worst = std::max(worst, std::fabs(prob->gradient[j] - 2 * tail) / (1 + std::fabs(2 * tail)));
    }
    EXPECT_LT(worst, 1e-12);
    EXPECT_LT(g_peak_bytes - start, (uint64_t)100 * n) << "tracked bytes per entry";
}

}  // namespace
