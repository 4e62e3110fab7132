// Elementwise functions evaluated by a host callback: values and every
// derivative against finite differences over variable, affine and nonlinear
// children; one callback call per pass whatever the size; a failing callback fails the
// engine with its message and leaves the problem usable, with nothing stale;
// the context is released once, when the node goes or its construction fails.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "deriv_check.h"
#include "engine/atoms/elementwise.h"
#include "engine/atoms/shape.h"
#include "engine/atoms/user_function.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "standalone_host.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

using Values = std::vector<double>;

// f(x) = x·sin(x), its derivatives in closed form; counts the calls per
// order and fails the call of order `fail_order` once when asked.
struct Context {
    int calls[3] = {0, 0, 0};
    long entries = 0;
    int fail_order = -1;
    int releases = 0;
    std::string message;
};

const char* x_sin_x(void* ctx, int order, const double* x, int n, double* out) {
    Context* c = static_cast<Context*>(ctx);
    ++c->calls[order];
    c->entries += n;
    if (order == c->fail_order) {
        c->fail_order = -1;
        c->message = "x sin x: order " + std::to_string(order) + " refused";
        out[0] = NAN;  // a half-written array must not matter
        return c->message.c_str();
    }
    for (int k = 0; k < n; ++k) {
        double s = std::sin(x[k]), co = std::cos(x[k]);
        out[k] = order == 0 ? x[k] * s : order == 1 ? s + x[k] * co : 2 * co - x[k] * s;
    }
    return nullptr;
}

void count_release(void* ctx) { ++static_cast<Context*>(ctx)->releases; }

constexpr int kVars = 6;

// The function over a child, as a problem: objective Σ exp(f(child)),
// constraints f(child) and f(child)² (the node under the objective and two
// constraints).
struct Built {
    expr* node;
    ProblemPtr prob;
};

Built build(Context& ctx, expr* child) {
    expr* u = new_user_function(child, x_sin_x, &ctx, count_release);
    expr* cons[] = {u, new_power(u, 2)};
    ProblemPtr prob(new_problem(new_sum(new_exp(u), -1), cons, 2, false));
    problem_init_derivatives(prob.get());
    return {u, std::move(prob)};
}

std::vector<std::function<expr*()>> children() {
    return {
        [] { return new_variable(4, 1, 1, kVars); },
        [] {
            std::vector<int> p = {0, 2, 3, 5}, i = {0, 3, 5, 1, 2};
            std::vector<double> a = {1, -2, 0.5, 1, 1}, b = {0.3, 0, -0.2};
            CSR_Matrix A{p.data(), i.data(), a.data(), 3, kVars, 5, false};
            return new_linear(new_variable(kVars, 1, 0, kVars), &A, b.data());
        },
        [] { return new_sin(new_variable(2, 2, 2, kVars)); },
    };
}

using UserFunction = EngineTest;

// Derivatives against finite differences, values against x·sin(x) of the
// child's values.
TEST_F(UserFunction, ValuesAndDerivativesOverEveryKindOfChild) {
    std::mt19937 rng(11);
    for (auto& make : children()) {
        Context ctx;
        {
            expr* child = make();
            Built b = build(ctx, child);
            for (int round = 0; round < 3; ++round) {
                std::uniform_real_distribution<double> u(-1.5, 1.5);
                Values x(kVars);
                for (double& v : x) v = u(rng);
                problem_objective_forward(b.prob.get(), x.data());
                problem_constraint_forward(b.prob.get(), x.data());
                for (int k = 0; k < child->size; ++k) {
                    double g = child->value[k];
                    EXPECT_DOUBLE_EQ(b.prob->constraint_values[k], g * std::sin(g));
                }
                check_problem_derivatives(b.prob.get(), x, rng);
            }
        }
        EXPECT_EQ(ctx.releases, 1);
    }
}

// One call per pass with all entries, for a node of 500 entries: each
// forward calls f, a gradient f', a Jacobian f', and a Hessian f' for the
// Jacobian its parent's term reads, f'' for its own term and f' for the
// weights it passes on to its nonlinear child; nothing allocates.
TEST_F(UserFunction, OneCallPerPass) {
    const int n = 500;
    Context ctx;
    expr* child = new_sin(new_variable(n, 1, 0, n));
    expr* u = new_user_function(child, x_sin_x, &ctx, count_release);
    NodeRef hold(u);
    expr* cons[] = {u};
    ProblemPtr prob(new_problem(new_sum(new_power(u, 2), -1), cons, 1, false));
    problem_init_derivatives(prob.get());
    Values x(n, 0.3), w(n, 0.5);
    auto expect_calls = [&](int f, int d1, int d2, const char* after) {
        EXPECT_EQ(ctx.calls[0], f) << after;
        EXPECT_EQ(ctx.calls[1], d1) << after;
        EXPECT_EQ(ctx.calls[2], d2) << after;
        EXPECT_EQ(ctx.entries, (long)n * (f + d1 + d2)) << after;
    };
    problem_objective_forward(prob.get(), x.data());
    problem_constraint_forward(prob.get(), x.data());
    expect_calls(2, 0, 0, "the forwards");
    problem_gradient(prob.get());
    expect_calls(2, 1, 0, "the gradient");
    problem_jacobian(prob.get());
    expect_calls(2, 2, 0, "the Jacobian");
    EXPECT_NO_ALLOC(problem_hessian(prob.get(), 1.0, w.data()));
    expect_calls(2, 4, 1, "the Hessian");
}

// A failure in each pass, at a point where every step had run: the engine
// fails with the callback's message, the failed step (and all of them after
// a failed forward) is no longer on record, and the same calls again give
// exactly the values of before.
TEST_F(UserFunction, AFailureLeavesTheProblemUsableAndNothingStale) {
    standalone_capture(true);
    Context ctx;
    expr* child = new_sin(new_variable(3, 1, 0, kVars));
    Built b = build(ctx, child);
    problem* P = b.prob.get();
    Values x = {0.4, -0.9, 1.2, 0.1, 0.2, 0.3}, w = {0.5, -1.0, 2.0, 0.25, 1.5, -0.5};
    struct Reading {
        double f;
        Values c, g, j, h;
    };
    auto read = [&] {
        Reading r;
        r.f = problem_objective_forward(P, x.data());
        problem_constraint_forward(P, x.data());
        r.c.assign(P->constraint_values, P->constraint_values + P->total_constraint_size);
        problem_gradient(P);
        r.g.assign(P->gradient, P->gradient + P->n_vars);
        problem_jacobian(P);
        r.j.assign(P->jacobian->x, P->jacobian->x + P->jacobian->nnz);
        problem_hessian(P, 0.7, w.data());
        r.h.assign(P->lagrangian_hessian->x, P->lagrangian_hessian->x + P->lagrangian_hessian->nnz);
        return r;
    };
    Reading good = read();
    const unsigned all = PROBLEM_STEP_OBJECTIVE | PROBLEM_STEP_CONSTRAINTS | PROBLEM_STEP_GRADIENT |
                         PROBLEM_STEP_JACOBIAN;
    ASSERT_TRUE(problem_steps_done(P, all));
    struct Pass {
        const char* name;
        int order;
        std::function<void()> run;
        unsigned lost;
    };
    std::vector<Pass> passes = {
        {"objective forward", 0, [&] { problem_objective_forward(P, x.data()); }, all},
        {"constraint forward", 0, [&] { problem_constraint_forward(P, x.data()); }, all},
        {"gradient", 1, [&] { problem_gradient(P); }, PROBLEM_STEP_GRADIENT},
        {"Jacobian", 1, [&] { problem_jacobian(P); }, PROBLEM_STEP_JACOBIAN},
        {"Hessian", 2, [&] { problem_hessian(P, 0.7, w.data()); }, PROBLEM_STEP_JACOBIAN},
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        read();
        ctx.fail_order = pass.order;
        EXPECT_THROW(pass.run(), EngineExit);
        std::string said = standalone_take_error();
        EXPECT_NE(said.find("Error in x sin x: order " + std::to_string(pass.order) + " refused"),
                  std::string::npos)
            << said;
        EXPECT_FALSE(problem_steps_done(P, pass.lost));
        EXPECT_EQ(ketrin_sweep_pool, nullptr);
        Reading again = read();
        EXPECT_EQ(again.f, good.f);
        EXPECT_EQ(again.c, good.c);
        EXPECT_EQ(again.g, good.g);
        EXPECT_EQ(again.j, good.j);
        EXPECT_EQ(again.h, good.h);
    }
    standalone_capture(false);
}

// The context is released exactly once: when the last reference to the node
// goes, and when the node cannot be made (every allocation of the
// constructor made to fail in turn).
TEST_F(UserFunction, TheContextIsReleasedOnceWhateverHappens) {
    Context ctx;
    expr* v = new_variable(3, 1, 0, 3);
    NodeRef hold_v(v);
    {
        expr* u = new_user_function(v, x_sin_x, &ctx, count_release);
        NodeRef hold(u);
        expr* twice = new_add(u, u);
        NodeRef hold_twice(twice);
    }
    EXPECT_EQ(ctx.releases, 1);
    standalone_capture(true);
    for (int fail_at = 1;; ++fail_at) {
        Context c;
        uint64_t before = g_allocated_bytes;
        g_alloc_fail_countdown = fail_at;
        expr* u = nullptr;
        bool failed = false;
        try {
            u = new_user_function(v, x_sin_x, &c, count_release);
        } catch (const EngineExit&) {
            failed = true;
        }
        bool injected = g_alloc_fail_countdown == 0;
        g_alloc_fail_countdown = -1;
        if (u) {
            expr_retain(u);
            free_expr(u);
        }
        EXPECT_EQ(c.releases, 1) << "allocation " << fail_at;
        EXPECT_EQ(g_allocated_bytes, before) << "allocation " << fail_at;
        if (!injected) {
            EXPECT_FALSE(failed);
            break;
        }
        EXPECT_TRUE(failed || !u) << "allocation " << fail_at;
    }
    standalone_take_error();
    standalone_capture(false);
    EXPECT_EQ(v->refcount, 1);
}

}  // namespace
