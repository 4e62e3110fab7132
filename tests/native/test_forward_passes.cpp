// The forward passes: the record's point kept in the variable nodes (shared
// variables, overlapping variables, entries no node reads, variables that
// outlive their problem), and the compiled programs against the per-node
// path, bit for bit, with derivatives against finite differences.
#include <cmath>
#include <numeric>

#include "deriv_check.h"
#include "engine/atoms/elementwise.h"
#include "engine/atoms/local.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"
#include "engine/problem/forward_program.h"
#include "engine/problem/problem.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

using Values = std::vector<double>;

expr* slice(expr* v, int first, int count) {
    std::vector<int> idx(count);
    std::iota(idx.begin(), idx.end(), first);
    return new_index(v, count, 1, idx.data(), count);
}

double sum_exp(const double* x, int n) {
    double s = 0;
    for (int k = 0; k < n; ++k) s += std::exp(x[k]);
    return s;
}

// Sets ketrin_forward_programs for a scope.
struct ProgramsOn {
    bool saved;
    explicit ProgramsOn(bool on) : saved(ketrin_forward_programs) { ketrin_forward_programs = on; }
    ~ProgramsOn() { ketrin_forward_programs = saved; }
};

struct StripLength {
    int saved;
    explicit StripLength(int strip) : saved(ketrin_forward_strip) { ketrin_forward_strip = strip; }
    ~StripLength() { ketrin_forward_strip = saved; }
};

}  // namespace

using ForwardPasses = EngineTest;

// A variable node keeps the last x written into it after its problem is
// released: a slice made afterwards reads it, a standalone evaluation and a
// new problem over it work (ASan: nothing reads released memory).
TEST_F(ForwardPasses, VariablesOutliveTheirProblem) {
    expr* v = new_variable(4, 1, 0, 4);
    NodeRef keep(v);
    Values x = {0.1, -0.2, 0.3, 0.4}, y = {0.5, 0.6, -0.7, 0.8};
    {
        ProblemPtr prob(new_problem(new_sum(new_exp(v), -1), nullptr, 0, false));
        EXPECT_FALSE(problem_at_point(prob.get(), x.data()));
        EXPECT_DOUBLE_EQ(problem_objective_forward(prob.get(), x.data()), sum_exp(x.data(), 4));
        EXPECT_TRUE(problem_at_point(prob.get(), x.data()));
        EXPECT_EQ(prob->point, nullptr);  // the variable node holds all of x
    }
    EXPECT_EQ(Values(v->value, v->value + 4), x);
    expr* tail = slice(v, 1, 3);
    NodeRef keep_tail(tail);
    EXPECT_EQ(Values(tail->value, tail->value + 3), Values(x.begin() + 1, x.end()));
    expr* total = new_sum(new_exp(tail), -1);
    NodeRef keep_total(total);
    expr_forward(total, y.data());
    EXPECT_DOUBLE_EQ(total->value[0], sum_exp(y.data() + 1, 3));
    ProblemPtr again(new_problem(total, nullptr, 0, false));
    EXPECT_DOUBLE_EQ(problem_objective_forward(again.get(), x.data()), sum_exp(x.data() + 1, 3));
    std::mt19937 rng(5);
    check_problem_derivatives(again.get(), x, rng);
}

// Two problems over one variable node, one of them also over a variable
// overlapping it, and entries of x that one of them never reads: each
// problem's record follows what its nodes hold; values and derivatives stay
// right whichever ran last, after either is released, and after a standalone
// evaluation writes a variable node.
TEST_F(ForwardPasses, ProblemsSharingVariables) {
    const int n = 7;
    expr* v = new_variable(5, 1, 0, n);  // x[0..4]
    expr* w = new_variable(3, 1, 3, n);  // x[3..5], overlapping v
    NodeRef keep_v(v), keep_w(w);
    // p: sum(exp(v)) + sum(w^2), constraint sin(w); q: sum(v^3), constraint exp(v)
    expr* fp = new_add(new_sum(new_exp(v), -1), new_sum(new_power(w, 2.0), -1));
    expr* cp = new_sin(w);
    expr* fq = new_sum(new_power(v, 3.0), -1);
    expr* cq = new_exp(v);
    ProblemPtr p(new_problem(fp, &cp, 1, false));
    ProblemPtr q(new_problem(fq, &cq, 1, false));
    EXPECT_NE(p->point, nullptr);  // x[6] belongs to no variable node of p
    EXPECT_NE(q->point, nullptr);
    EXPECT_EQ(p->n_copied_vars, 1);
    auto f_p = [](const Values& x) {
        return sum_exp(x.data(), 5) + (x[3] * x[3] + x[4] * x[4] + x[5] * x[5]);
    };
    auto f_q = [](const Values& x) {
        double s = 0;
        for (int k = 0; k < 5; ++k) s += std::pow(x[k], 3.0);
        return s;
    };
    Values x = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, y = {-0.3, 0.2, 0.1, -0.4, 0.6, 0.2, 0.9};
    std::mt19937 rng(7);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_DOUBLE_EQ(problem_objective_forward(p.get(), x.data()), f_p(x));
        problem_constraint_forward(p.get(), x.data());
        EXPECT_DOUBLE_EQ(p->constraint_values[2], std::sin(x[5]));
        EXPECT_TRUE(problem_at_point(p.get(), x.data()));
        Values other = x;
        other[6] += 1.0;  // an entry no node reads is still part of the point
        EXPECT_FALSE(problem_at_point(p.get(), other.data()));
        other = x;
        other[4] = -other[4];
        EXPECT_FALSE(problem_at_point(p.get(), other.data()));

        EXPECT_DOUBLE_EQ(problem_objective_forward(q.get(), y.data()), f_q(y));
        EXPECT_FALSE(problem_steps_done(p.get(), PROBLEM_STEP_OBJECTIVE));
        EXPECT_FALSE(problem_at_point(p.get(), x.data()));  // q moved the shared node
        problem_constraint_forward(q.get(), y.data());
        EXPECT_DOUBLE_EQ(q->constraint_values[4], std::exp(y[4]));
        check_problem_derivatives(q.get(), y, rng);

        EXPECT_DOUBLE_EQ(problem_objective_forward(p.get(), x.data()), f_p(x));
        check_problem_derivatives(p.get(), x, rng);
        std::swap(x, y);
    }
    q.reset();
    EXPECT_DOUBLE_EQ(problem_objective_forward(p.get(), y.data()), f_p(y));
    // A standalone evaluation writes x into w: p's record cannot vouch for
    // its steps any more, even at the point w now holds.
    EXPECT_TRUE(problem_steps_done(p.get(), PROBLEM_STEP_OBJECTIVE));
    expr* standalone = new_sum(new_exp(w), -1);
    NodeRef keep_standalone(standalone);
    expr_forward(standalone, x.data());
    EXPECT_FALSE(problem_steps_done(p.get(), PROBLEM_STEP_OBJECTIVE));
    EXPECT_DOUBLE_EQ(problem_objective_forward(p.get(), y.data()), f_p(y));
    EXPECT_TRUE(problem_steps_done(p.get(), PROBLEM_STEP_OBJECTIVE));
    p.reset();
    EXPECT_EQ(Values(w->value, w->value + 3), Values(y.begin() + 3, y.begin() + 6));
}

// Chained Rosenbrock with every opcode and combination (a + (-b), (-b) + a,
// a multiple of a square, totals of sums and differences, powers, products
// by a vector and of two nodes, an atom without an opcode, and a fold that a
// reused strip buffer forbids) over strips of
// several lengths: the compiled pass gives the per-node path's values bit
// for bit, then the same derivatives, and allocates nothing.
TEST_F(ForwardPasses, ProgramsMatchThePerNodePath) {
    const int n = 61;
    std::vector<Values> results[2];
    uint64_t combined = ketrin_forward_program_combined;
    for (int strip : {2, 5, 16, 8192}) {
        SCOPED_TRACE(strip);
        StripLength length(strip);
        for (int compiled = 0; compiled < 2; ++compiled) {
            ProgramsOn programs(compiled == 1);
            Values ones(n - 1, 1.0), scale(n - 1);
            for (int k = 0; k < n - 1; ++k) scale[k] = 0.5 + 0.01 * k;
            double hundred = 100.0;
            expr* x = new_variable(n, 1, 0, n);
            expr* lead = slice(x, 0, n - 1);
            expr* lag = slice(x, 1, n - 1);
            expr* valley = new_add(lag, new_neg(new_power(lead, 2.0)));
            expr* offset = new_add(new_neg(lead), new_parameter(n - 1, 1, -1, n, ones.data()));
            expr* scaled = new_scalar_mult(new_parameter(1, 1, -1, n, &hundred), new_power(valley, 2.0));
            expr* f = new_add(new_sum(new_add(scaled, new_power(offset, 2.0)), -1),
                              new_sum(new_add(new_power(lead, 3.0), new_neg(new_exp(lag))), -1));
            expr* c = new_add(new_vector_mult(new_parameter(n - 1, 1, -1, n, scale.data()), new_sin(lead)),
                              new_elementwise_mult(lead, new_neg(lag)));
            // -x[i]·h, folded into the add, is read there: the strip buffer of
            // -x[i] is by then x[i+1] + x[i]'s, so the fold must not happen.
            double half = 0.5;
            expr* reused = new_add(new_scalar_mult(new_parameter(1, 1, -1, n, &half), new_neg(lead)),
                                   new_add(lag, lead));
            expr* cons[] = {c, reused};
            ProblemPtr prob(new_problem(f, cons, 2, false));
            EXPECT_EQ(prob->objective_program != nullptr, compiled == 1);
            Values pt(n);
            for (int k = 0; k < n; ++k) pt[k] = -1.0 + 2.0 * k / n + 0.1 * std::sin(0.7 * k);
            double value = 0;
            uint64_t stretches = ketrin_forward_program_stretches;
            EXPECT_NO_ALLOC(value = problem_objective_forward(prob.get(), pt.data()));
            EXPECT_NO_ALLOC(problem_constraint_forward(prob.get(), pt.data()));
            if (compiled && strip < n / 2) {
                EXPECT_GT(ketrin_forward_program_stretches, stretches);
            }
            problem_init_derivatives(prob.get());
            problem_gradient(prob.get());
            Values got = {value};
            got.insert(got.end(), prob->constraint_values, prob->constraint_values + 2 * (n - 1));
            got.insert(got.end(), prob->gradient, prob->gradient + n);
            results[compiled].push_back(got);
            std::mt19937 rng(strip);
            if (compiled && strip == 5) check_problem_derivatives(prob.get(), pt, rng);
        }
    }
    EXPECT_GE(ketrin_forward_program_combined - combined, 3 * 5u);
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t k = 0; k < results[0].size(); ++k) EXPECT_EQ(results[0][k], results[1][k]) << "strip case " << k;
}

// A fixed parameter whose entries are all one number is read by the
// compiled pass as that number (no array), and only then: a fixed parameter
// with one other entry, or with 0 and -0 (equal numbers, other bits), or a
// registered parameter made with equal entries and updated to others, is
// read entry by entry. Each case is compared bit for bit with the per-node
// path, as an operand of a difference, of a product by a vector and of a
// total, before and after a parameter update.
TEST_F(ForwardPasses, ConstantOfOneNumberReadAsThatNumber) {
    const int n = 41;
    struct Case {
        const char* name;
        int param_id;
        int odd_entry;     // -1: none
        double odd_value;
        bool one_number;
    };
    const Case cases[] = {{"fixed, all 1.5", -1, -1, 0, true},
                          {"fixed, one entry 2", -1, 17, 2.0, false},
                          {"fixed, zeros and a -0", -1, 3, -0.0, false},
                          {"registered, all 1.5", 0, -1, 0, false}};
    StripLength length(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Values> results[2];
        uint64_t uniform_before = ketrin_forward_program_uniform;
        for (int compiled = 0; compiled < 2; ++compiled) {
            ProgramsOn programs(compiled == 1);
            const bool zeros = c.odd_value == 0.0 && c.odd_entry >= 0;
            Values entries(n, zeros ? 0.0 : 1.5);
            if (c.odd_entry >= 0) entries[c.odd_entry] = c.odd_value;
            expr* x = new_variable(n, 1, 0, n);
            expr* p = new_parameter(n, 1, c.param_id, n, entries.data());
            expr* f = new_add(new_sum(new_power(new_add(p, new_neg(x)), 2.0), -1),
                              new_sum(new_add(new_vector_mult(p, new_exp(x)), p), -1));
            ProblemPtr prob(new_problem(f, nullptr, 0, false));
            if (c.param_id >= 0) problem_register_params(prob.get(), &p, 1);
            Values pt(n), got;
            for (int k = 0; k < n; ++k) pt[k] = -1.0 + 2.0 * k / n;
            for (int update = 0; update < 2; ++update) {
                if (update == 1 && c.param_id >= 0) {
                    Values moved(n);
                    for (int k = 0; k < n; ++k) moved[k] = 0.25 * k;
                    problem_update_params(prob.get(), moved.data());
                }
                double value = 0;
                EXPECT_NO_ALLOC(value = problem_objective_forward(prob.get(), pt.data()));
                problem_init_derivatives(prob.get());
                problem_gradient(prob.get());
                got.push_back(value);
                got.insert(got.end(), prob->gradient, prob->gradient + n);
            }
            results[compiled].push_back(got);
        }
        EXPECT_EQ(ketrin_forward_program_uniform > uniform_before, c.one_number);
        EXPECT_EQ(results[0], results[1]);
    }
}

// Chained Rosenbrock over strips of 4: the nodes kept strip by strip that the
// problem alone holds give their value arrays back, and the problem's passes
// run without them (ASan: nothing reads them). A standalone evaluation, a
// second problem reading them, and a slice made afterwards that reads one in
// place each make the array again, with the right values; the first problem
// keeps its values and derivatives meanwhile.
TEST_F(ForwardPasses, StripKeptNodesGiveBackTheirValueArrays) {
    const int n = 41, m = n - 1;
    StripLength length(4);
    Values ones(m, 1.0);
    double hundred = 100.0;
    expr* x = new_variable(n, 1, 0, n);
    expr* lead = slice(x, 0, m);
    expr* lag = slice(x, 1, m);
    expr* square = new_power(lead, 2.0);
    expr* minus = new_neg(square);
    expr* valley = new_add(lag, minus);
    expr* offset = new_add(new_parameter(m, 1, -1, n, ones.data()), new_neg(lead));
    expr* scaled = new_scalar_mult(new_parameter(1, 1, -1, n, &hundred), new_power(valley, 2.0));
    expr* terms = new_add(scaled, new_power(offset, 2.0));
    expr* f = new_sum(terms, -1);
    NodeRef keep(f);
    // The nodes' values at a point, from the formulas.
    auto want_square = [](const Values& p, int i) { return p[i] * p[i]; };
    auto want_scaled = [](const Values& p, int i) { return 100.0 * std::pow(p[i + 1] - p[i] * p[i], 2); };
    auto want_terms = [&](const Values& p, int i) { return want_scaled(p, i) + std::pow(1.0 - p[i], 2); };
    auto rosenbrock = [&](const Values& p) {
        double s = 0;
        for (int i = 0; i < m; ++i) s += want_terms(p, i);
        return s;
    };
    auto point = [n](double shift) {
        Values p(n);
        for (int k = 0; k < n; ++k) p[k] = -0.8 + 1.7 * k / n + shift * std::sin(0.9 * k);
        return p;
    };
    auto expect_values = [m](const expr* node, const Values& p, auto want, const char* what) {
        ASSERT_NE(node->value, nullptr) << what;
        for (int i = 0; i < m; ++i)
            EXPECT_NEAR(node->value[i], want(p, i), 1e-12 * std::max(1.0, std::fabs(want(p, i)))) << what << " " << i;
    };
    std::mt19937 rng(5);
    Values p = point(0.1), q = point(-0.2);

    uint64_t released = ketrin_released_values;
    ProblemPtr first(new_problem(f, nullptr, 0, false));
    // power(lead), its neg, neg(lead), the three terms and their sum; the
    // valley and the offset are read by their squares' derivatives.
    EXPECT_EQ(ketrin_released_values - released, 7u);
    for (expr* node : {square, minus, scaled, terms}) EXPECT_EQ(node->value, nullptr);
    EXPECT_NE(valley->value, nullptr);
    EXPECT_NE(offset->value, nullptr);
    EXPECT_NEAR(problem_objective_forward(first.get(), p.data()), rosenbrock(p), 1e-12 * rosenbrock(p));
    check_problem_derivatives(first.get(), p, rng);
    EXPECT_NO_ALLOC(problem_objective_forward(first.get(), q.data()));
    EXPECT_EQ(terms->value, nullptr) << "the problem's passes make no array";

    // A standalone evaluation makes the arrays of the nodes it reaches.
    expr_forward(terms, q.data());
    expect_values(terms, q, want_terms, "standalone terms");
    expect_values(square, q, want_square, "standalone square");
    EXPECT_NEAR(problem_objective_forward(first.get(), p.data()), rosenbrock(p), 1e-12 * rosenbrock(p));
    check_problem_derivatives(first.get(), p, rng);

    // Alone again: given back again. A second problem whose constraints read
    // two of them makes their arrays and reads them right, and so does the
    // first problem.
    first.reset();
    released = ketrin_released_values;
    first.reset(new_problem(f, nullptr, 0, false));
    EXPECT_EQ(ketrin_released_values - released, 7u);
    EXPECT_EQ(scaled->value, nullptr);
    expr* cons[] = {scaled, minus};
    ProblemPtr second(new_problem(new_sum(new_exp(valley), -1), cons, 2, false));
    for (int round = 0; round < 2; ++round) {
        problem_objective_forward(second.get(), q.data());
        problem_constraint_forward(second.get(), q.data());
        for (int i = 0; i < m; ++i) {
            EXPECT_NEAR(second->constraint_values[i], want_scaled(q, i), 1e-12 * std::max(1.0, want_scaled(q, i)));
            EXPECT_DOUBLE_EQ(second->constraint_values[m + i], -want_square(q, i));
        }
        check_problem_derivatives(second.get(), q, rng);
        EXPECT_NEAR(problem_objective_forward(first.get(), p.data()), rosenbrock(p), 1e-12 * rosenbrock(p));
        check_problem_derivatives(first.get(), p, rng);
        std::swap(p, q);
    }
    second.reset();

    // A slice made afterwards reads its child's array in place: the array is
    // made before the slice points into it.
    first.reset();
    first.reset(new_problem(f, nullptr, 0, false));
    ASSERT_EQ(terms->value, nullptr);
    expr* tail = slice(terms, 1, m - 1);
    NodeRef keep_tail(tail);
    ASSERT_NE(terms->value, nullptr);
    EXPECT_EQ(tail->value, terms->value + 1);
    expr_forward(tail, q.data());
    expect_values(terms, q, want_terms, "terms read by a slice");
    EXPECT_NEAR(problem_objective_forward(first.get(), p.data()), rosenbrock(p), 1e-12 * rosenbrock(p));
    check_problem_derivatives(first.get(), p, rng);
}
