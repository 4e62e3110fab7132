// The problem driver: structures, values in solver order, parameters, the
// statistics report, and the derivative checker on leaf and test-node graphs.
#include <cmath>

#include "deriv_check.h"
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

// a*x[k0] + b*x[k0+1] + c as a linear node over variable v (one row).
expr* affine_row(expr* v, int n_vars, double a, double b, double c) {
    CsrPtr A(new_CSR_matrix(1, n_vars, 2));
    A->p[1] = 2;
    A->i[0] = v->var_id;
    A->i[1] = v->var_id + 1;
    A->x[0] = a;
    A->x[1] = b;
    return new_linear(v, A.get(), &c);
}

// Takes the caller's fresh nodes: the problem becomes their only owner.
ProblemPtr make_problem(expr* objective, std::vector<expr*> constraints, bool verbose = false) {
    problem* p = new_problem(objective, constraints.data(), (int)constraints.size(), verbose);
    return ProblemPtr(p);
}

}  // namespace

using Driver = EngineTest;

TEST_F(Driver, DerivativesOfLeafAndTestNodeGraphs) {
    std::mt19937 rng(31);
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        const int n = 7;
        expr* x = new_variable(4, 1, 0, n);
        expr* y = new_variable(3, 1, 4, n);
        expr_retain(x);
        expr_retain(y);
        // objective (a.x + b)^2; constraints: affine, squared affine (shares
        // Hessian entries with the objective), squares of variables, a stack.
        expr* obj = new_test_square(random_linear(rng, x, 1, 0.8));
        expr* c0 = random_linear(rng, y, 2, 0.7);
        expr* c1 = new_test_square(random_linear(rng, x, 3, 0.5));
        expr* c2 = new_test_square(y);
        expr* kids[] = {new_test_square(x), random_linear(rng, y, 2, 0.9)};
        expr* c3 = new_test_stack(kids, 2);
        std::vector<expr*> cons = {c0, c1, c2, c3};
        if (trial % 3 == 2) cons.clear();
        if (cons.empty())
            for (expr* c : {c0, c1, c2, c3}) { expr_retain(c); free_expr(c); }
        ProblemPtr prob = make_problem(obj, cons);
        free_expr(x);
        free_expr(y);
        std::vector<double> point = random_vector(rng, n);
        check_problem_derivatives(prob.get(), point, rng);
    }
}

TEST_F(Driver, NoConstraints) {
    std::mt19937 rng(32);
    expr* x = new_variable(3, 1, 0, 3);
    ProblemPtr prob = make_problem(new_test_square(affine_row(x, 3, 2.0, -1.0, 0.5)), {});
    EXPECT_EQ(prob->total_constraint_size, 0);
    problem_init_derivatives(prob.get());
    EXPECT_EQ(prob->jacobian->m, 0);
    EXPECT_EQ(prob->jacobian->n, 3);
    EXPECT_EQ(prob->jacobian->nnz, 0);
    std::vector<double> pt = {1, 2, 3};
    problem_objective_forward(prob.get(), pt.data());
    problem_constraint_forward(prob.get(), pt.data());
    problem_gradient(prob.get());
    problem_jacobian(prob.get());
    problem_hessian(prob.get(), 3.0, nullptr);
    // f = (2 x0 - x1 + 0.5)^2: Hessian 2 a a^T, scaled by 3; x2 absent.
    Dense H = dense_of(prob->lagrangian_hessian), want(3, 3);
    double a[] = {2, -1, 0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) want(i, j) = 3 * 2 * a[i] * a[j];
    expect_dense_near(H, want);
    EXPECT_EQ(prob->gradient[2], 0.0);
}

TEST_F(Driver, SharedHessianEntriesAddUp) {
    expr* x = new_variable(2, 1, 0, 2);
    expr* obj = new_test_square(affine_row(x, 2, 1.0, 1.0, 0.0));  // (x0+x1)^2
    ProblemPtr prob = make_problem(obj, {new_test_square(x), new_test_square(x)});
    problem_init_derivatives(prob.get());
    EXPECT_EQ(prob->lagrangian_hessian->nnz, 4);  // (0,0) (0,1) (1,0) (1,1), each once
    std::vector<double> pt = {0.3, -0.7}, w = {1, 2, 10, 20};
    problem_objective_forward(prob.get(), pt.data());
    problem_constraint_forward(prob.get(), pt.data());
    problem_gradient(prob.get());
    problem_jacobian(prob.get());
    problem_hessian(prob.get(), 0.5, w.data());
    Dense H = dense_of(prob->lagrangian_hessian);
    EXPECT_DOUBLE_EQ(H(0, 0), 0.5 * 2 + 2 * 1 + 2 * 10);
    EXPECT_DOUBLE_EQ(H(1, 1), 0.5 * 2 + 2 * 2 + 2 * 20);
    EXPECT_DOUBLE_EQ(H(0, 1), 0.5 * 2);

    // Zero weights: same pattern, all values zero; no allocation either way.
    std::vector<double> zero(4, 0.0);
    EXPECT_NO_ALLOC(problem_hessian(prob.get(), 0.0, zero.data()));
    EXPECT_EQ(prob->lagrangian_hessian->nnz, 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(prob->lagrangian_hessian->x[k], 0.0);
}

TEST_F(Driver, AffineJacobianCopiedOnceUntilParametersChange) {
    double coef = 2.0;
    expr* x = new_variable(2, 1, 0, 2);
    expr* p = new_parameter(1, 1, 0, 2, &coef);
    expr_retain(p);  // the caller's handle keeps the parameter for updates
    expr* lin = new_test_param_scale(p, x);
    expr* kids[] = {new_test_param_scale(p, x)};
    expr* stacked = new_test_stack(kids, 1);  // the parameter sits under an own-array child
    ProblemPtr prob = make_problem(new_test_square(affine_row(x, 2, 1, 0, 0)), {lin, stacked});
    problem_init_jacobian(prob.get());
    problem_init_jacobian(prob.get());
    EXPECT_EQ(prob->nnz_affine, 4);  // counted once
    EXPECT_EQ(prob->nnz_nonlinear, 0);
    std::vector<double> pt = {1, 1};
    auto iterate = [&] {
        problem_objective_forward(prob.get(), pt.data());
        problem_constraint_forward(prob.get(), pt.data());
        problem_gradient(prob.get());
        problem_jacobian(prob.get());
    };
    iterate();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(prob->jacobian->x[k], 2.0);
    for (int k = 0; k < 4; ++k) prob->jacobian->x[k] = -1.0;
    EXPECT_NO_ALLOC(iterate());
    for (int k = 0; k < 4; ++k) EXPECT_EQ(prob->jacobian->x[k], -1.0) << "affine re-evaluated";

    expr* params[] = {p};
    problem_register_params(prob.get(), params, 1);
    double fresh = 5.0;
    EXPECT_NO_ALLOC(problem_update_params(prob.get(), &fresh));
    EXPECT_NO_ALLOC(iterate());  // the refresh after an update is a value phase too
    for (int k = 0; k < 4; ++k) EXPECT_EQ(prob->jacobian->x[k], 5.0) << "entry " << k;
    EXPECT_EQ(prob->constraint_values[3], 5.0);  // the stacked child saw the update
    free_expr(p);
}

TEST_F(Driver, ParameterFailures) {
    double v = 1.0;
    expr* x = new_variable(1, 1, 0, 1);
    expr* fixed = new_parameter(1, 1, -1, 1, &v);
    expr_retain(fixed);
    ProblemPtr prob = make_problem(new_test_square(x), {});
    standalone_capture(true);
    EXPECT_THROW(problem_update_params(prob.get(), &v), EngineExit);
    EXPECT_EQ(standalone_take_error(),
              "Error: No parameters registered. This is a bug and should be reported.\n");
    expr* params[] = {fixed};
    EXPECT_THROW(problem_register_params(prob.get(), params, 1), EngineExit);
    EXPECT_EQ(standalone_take_error(),
              "can this ever happen? please report to developers if this happens \n");
    standalone_capture(false);
    EXPECT_EQ(prob->n_params, 0);  // a refused list leaves the problem as it was
    EXPECT_EQ(prob->params, nullptr);
    free_expr(fixed);
}

TEST_F(Driver, PeakCountsFromCreation) {
    void* big = ketrin_malloc(1 << 20);
    ketrin_free(big);
    uint64_t before = g_allocated_bytes;
    expr* x = new_variable(1, 1, 0, 1);
    ProblemPtr prob = make_problem(x, {});
    EXPECT_GE(g_peak_bytes, g_allocated_bytes);
    EXPECT_LT(g_peak_bytes, before + (1 << 20));
}

TEST_F(Driver, ReportIsPrintedByteForByte) {
    standalone_capture(true);
    {
        // Constraint nodes of sizes 3 and 4: 7 scalar constraints.
        expr* a = new_variable(3, 1, 0, 7);
        expr* b = new_variable(4, 1, 3, 7);
        ProblemPtr prob = make_problem(new_variable(1, 1, 0, 7), {a, b}, true);
    }
    std::string out = standalone_take_output();
    standalone_capture(false);
    const std::string head =
        "\n"
        "============================================================\n"
        "                KetrinCore v0.6.1\n"
        "============================================================\n"
        "\nProblem statistics:\n"
        "  Number of variables:                    7\n"
        "  Number of constraints:                  7\n"
        "  Affine constraints (nnz):               0\n"
        "  Jacobian nonlinear constraints (nnz):   0\n"
        "  Lagrange Hessian (nnz):                 0\n"
        "  Peak memory:                            ";
    ASSERT_EQ(out.substr(0, head.size()), head);
    const std::string tail =
        "\nTiming (seconds):\n"
        "  Derivative structure (sparsity):        0.000\n"
        "  Jacobian evaluation:                    0.000\n"
        "  Gradient evaluation:                    0.000\n"
        "  Hessian evaluation:                     0.000\n"
        "  Objective evaluation:                   0.000\n"
        "  Constraints evaluation:                 0.000\n"
        "  ----------------------------------------------\n"
        "  Total differentiation time:             0.000\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    // A quiet problem prints nothing.
    standalone_capture(true);
    { ProblemPtr quiet = make_problem(new_variable(1, 1, 0, 1), {}); }
    EXPECT_EQ(standalone_take_output(), "");
    standalone_capture(false);
}

TEST_F(Driver, ReportPeakMemoryFormats) {
    struct Case { uint64_t bytes; const char* text; };
    problem prob = {};
    for (const Case& c : std::vector<Case>{{0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KB"},
                                           {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},
                                           {uint64_t(5) << 30, "5120.00 MB"}}) {
        prob.peak_bytes = c.bytes;
        prob.time_sparsity = 0.0004;
        prob.time_hessian = 1.25;
        standalone_capture(true);
        print_problem_statistics(&prob);
        std::string out = standalone_take_output();
        standalone_capture(false);
        EXPECT_NE(out.find(std::string("  Peak memory:                            ") + c.text + "\n"),
                  std::string::npos) << c.text;
        EXPECT_NE(out.find("  Hessian evaluation:                     1.250\n"), std::string::npos);
        EXPECT_NE(out.find("  Total differentiation time:             1.250\n"), std::string::npos);
    }
}

// An interrupt at any node of a sparsity phase leaves the problem reusable:
// the next call builds what is missing, and the derivatives are right.
TEST_F(Driver, InterruptedSparsityPhasesResume) {
    std::mt19937 rng(5);
    int interrupted = 0;
    for (int at = 1;; ++at) {
        SCOPED_TRACE(at);
        expr* x = new_variable(3, 1, 0, 3);
        expr_retain(x);
        expr* s = new_sin(x);
        expr* parts[] = {new_exp(s), new_add(s, new_exp(new_neg(s)))};
        expr* stacked = new_hstack(parts, 2, 3);
        expr* obj = new_sum(new_add(stacked, new_exp(stacked)), -1);
        expr* con = new_log(new_add(new_exp(x), new_exp(s)));
        ProblemPtr prob = make_problem(obj, {con, stacked});
        free_expr(x);
        standalone_interrupt_after(at);
        bool stopped = false;
        try {
            problem_init_derivatives(prob.get());
            problem_init_jacobian_coo(prob.get());
            problem_init_hessian_coo_lower_triangular(prob.get());
        } catch (const EngineInterrupt&) {
            stopped = true;
        }
        standalone_interrupt_after(0);
        check_problem_derivatives(prob.get(), random_vector(rng, 3), rng);
        if (!stopped) break;
        ++interrupted;
    }
    EXPECT_GT(interrupted, 10);  // every node of the graph was a stopping point once
}

// A parameter update and the first iterate after it allocate nothing, also
// when a multiplier rebuilds its factor from an expression of parameters.
TEST_F(Driver, ParameterUpdatesAllocateNothing) {
    double a = 0.5;
    expr* x = new_variable(2, 1, 0, 2);
    expr* p = new_parameter(1, 1, 0, 2, &a);
    expr_retain(p);
    expr* scaled = new_scalar_mult(new_exp(p), x);
    ProblemPtr prob = make_problem(new_sum(new_exp(scaled), -1), {scaled});
    problem_init_derivatives(prob.get());
    expr* params[] = {p};
    problem_register_params(prob.get(), params, 1);
    std::vector<double> pt = {0.3, -0.2}, w = {1.0, 1.0};
    for (double value : {1.0, -2.0}) {
        EXPECT_NO_ALLOC(problem_update_params(prob.get(), &value));
        EXPECT_NO_ALLOC({
            problem_objective_forward(prob.get(), pt.data());
            problem_constraint_forward(prob.get(), pt.data());
            problem_gradient(prob.get());
            problem_jacobian(prob.get());
            problem_hessian(prob.get(), 1.0, w.data());
        });
        EXPECT_DOUBLE_EQ(prob->jacobian->x[0], std::exp(value));
        EXPECT_DOUBLE_EQ(prob->gradient[1], std::exp(value) * std::exp(std::exp(value) * pt[1]));
    }
    free_expr(p);
}

// A problem whose creation or structure building fails on an allocation gives
// back every reference and array it took: the graph stays with its owners,
// and the bytes return to where they were.
TEST_F(Driver, FailedCreationAndStructuresReleaseEverything) {
    expr* x = new_variable(3, 1, 0, 3);
    expr* s = new_sin(x);
    expr* obj = new_sum(new_exp(s), -1);
    expr* con = new_add(s, new_exp(s));
    for (expr* node : {obj, con}) expr_retain(node);
    int failures = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        uint64_t before = g_allocated_bytes;
        problem* prob = nullptr;
        g_alloc_fail_countdown = n;
        bool failed = false;
        try {
            prob = new_problem(obj, &con, 1, false);
            if (prob) problem_init_hessian_coo_lower_triangular(prob);
            if (prob) problem_init_jacobian_coo(prob);
        } catch (const EngineExit&) {
            failed = true;
        }
        g_alloc_fail_countdown = -1;
        standalone_take_error();
        if (!prob) {
            EXPECT_EQ(g_allocated_bytes, before);
        } else {
            // what was built stays consistent: the next calls finish the job
            problem_init_hessian_coo_lower_triangular(prob);
            problem_init_jacobian_coo(prob);
            std::mt19937 rng(n);
            check_problem_derivatives(prob, {0.2, -0.5, 0.9}, rng);
            free_problem(prob);
        }
        EXPECT_EQ(obj->refcount, 1);
        EXPECT_EQ(con->refcount, 1);
        if (!failed && prob) break;
        failures += failed;
        ASSERT_LT(n, 2000);
    }
    EXPECT_GT(failures, 5);
    free_expr(obj);
    free_expr(con);
}

// Forward and Jacobian passes compute every node once, whatever the sharing:
// a chain of 40 self-additions has 2^40 paths but 42 nodes.
TEST_F(Driver, ForwardVisitsEachNodeOnce) {
    expr* x = new_variable(2, 1, 0, 2);
    expr* e = new_sin(x);
    for (int level = 0; level < 40; ++level) e = new_add(e, e);
    expr* obj = new_sum(e, -1);
    ProblemPtr prob = make_problem(obj, {e});
    EXPECT_EQ(prob->objective_order_count, 43);
    EXPECT_EQ(prob->constraint_order_count, 42);
    std::vector<double> pt = {0.3, -0.2};
    double f = 0;
    EXPECT_NO_ALLOC(f = problem_objective_forward(prob.get(), pt.data()));
    EXPECT_DOUBLE_EQ(f, std::ldexp(std::sin(0.3) + std::sin(-0.2), 40));
    EXPECT_NO_ALLOC(problem_constraint_forward(prob.get(), pt.data()));
    EXPECT_DOUBLE_EQ(prob->constraint_values[1], std::ldexp(std::sin(-0.2), 40));
    // Jacobian values too: each node once per pass
    problem_init_jacobian(prob.get());
    EXPECT_NO_ALLOC(problem_gradient(prob.get()));
    EXPECT_DOUBLE_EQ(prob->gradient[0], std::ldexp(std::cos(0.3), 40));
    EXPECT_NO_ALLOC(problem_jacobian(prob.get()));
    EXPECT_DOUBLE_EQ(prob->jacobian->x[1], std::ldexp(std::cos(-0.2), 40));
}

// Affinity is asked once per node: an affine chain of 40 self-additions
// (2^40 paths) builds, evaluates and differentiates at once.
TEST_F(Driver, AffinityAskedOncePerNode) {
    expr* x = new_variable(2, 1, 0, 2);
    expr* e = x;
    for (int level = 0; level < 40; ++level) e = new_add(e, e);
    ProblemPtr prob = make_problem(new_sum(new_exp(e), -1), {e});
    EXPECT_EQ(prob->nnz_affine + prob->nnz_nonlinear, 0);
    problem_init_derivatives(prob.get());
    EXPECT_EQ(prob->nnz_affine, 2);
    std::vector<double> pt = {1e-12, -2e-12}, w = {0.0, 0.0};
    problem_objective_forward(prob.get(), pt.data());
    problem_constraint_forward(prob.get(), pt.data());
    problem_hessian(prob.get(), 1.0, w.data());
    problem_gradient(prob.get());
    problem_jacobian(prob.get());
    const double scale = std::ldexp(1.0, 40);
    EXPECT_NEAR(prob->gradient[0], scale * std::exp(scale * pt[0]), 1e-9 * scale);
    EXPECT_EQ(prob->jacobian->x[0], scale);
    EXPECT_NEAR(dense_of(prob->lagrangian_hessian)(1, 1), scale * scale * std::exp(scale * pt[1]),
                1e-9 * scale * scale);
}

// An affine node's Jacobian values are computed once and kept until a
// parameter update: later passes skip it. (The Hessian reads the Jacobian of
// exp's argument; the gradient, a reverse sweep, reads none.)
TEST_F(Driver, ConstantJacobiansKeptUntilParametersChange) {
    double a = 2.0;
    expr* x = new_variable(2, 1, 0, 2);
    expr* p = new_parameter(1, 1, 0, 2, &a);
    expr_retain(p);
    expr* scaled = new_scalar_mult(p, x);
    ProblemPtr prob = make_problem(new_sum(new_exp(scaled), -1), {});
    problem_init_derivatives(prob.get());
    expr* params[] = {p};
    problem_register_params(prob.get(), params, 1);
    auto hessian_at = [&](std::vector<double> pt) {
        problem_objective_forward(prob.get(), pt.data());
        problem_gradient(prob.get());
        problem_hessian(prob.get(), 1.0, nullptr);
    };
    hessian_at({0.1, 0.2});
    EXPECT_EQ(scaled->jacobian->x[0], 2.0);
    scaled->jacobian->x[0] = -7.0;  // a recomputation would overwrite this
    hessian_at({0.3, 0.4});
    EXPECT_EQ(scaled->jacobian->x[0], -7.0);
    double fresh = 3.0;
    problem_update_params(prob.get(), &fresh);
    hessian_at({0.3, 0.4});
    EXPECT_EQ(scaled->jacobian->x[0], 3.0);
    EXPECT_DOUBLE_EQ(prob->gradient[0], 3.0 * std::exp(0.9));
    EXPECT_DOUBLE_EQ(dense_of(prob->lagrangian_hessian)(0, 0), 9.0 * std::exp(0.9));
    free_expr(p);
}
