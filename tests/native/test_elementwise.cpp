// Elementwise univariate atoms: every function over a variable, an affine and
// a general nonlinear child, checked against finite differences, against
// dense references built from the child's derivatives and against the C++
// math library; plus the rules a random table does not reach (exact
// patterns, overflow-free logistic, power at its special exponents, affine
// caching across parameter updates, shared children, allocation failure).
#include <cmath>
#include <functional>
#include <string>

#include "deriv_check.h"
#include "engine/atoms/elementwise.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

using Scalar = std::function<double(double)>;

// One function: constructor, an interval where random points are safe, and
// reference value, first and second derivative written independently.
struct Func {
    std::string name;
    std::function<expr*(expr*)> make;
    double lo, hi;
    Scalar f, d1, d2;
    bool restricted;  // has the variable-only shortcut
};

Func power_func(double p, double lo, double hi) {
    return {"power" + std::to_string(p), [p](expr* g) { return new_power(g, p); }, lo, hi,
            [p](double x) { return std::pow(x, p); },
            [p](double x) { return p * std::pow(x, p - 1); },
            [p](double x) { return p * (p - 1) * std::pow(x, p - 2); }, false};
}

const std::vector<Func>& functions() {
    static const std::vector<Func> table = {
        {"exp", new_exp, -2, 2, [](double x) { return std::exp(x); },
         [](double x) { return std::exp(x); }, [](double x) { return std::exp(x); }, false},
        {"sin", new_sin, -3, 3, [](double x) { return std::sin(x); },
         [](double x) { return std::cos(x); }, [](double x) { return -std::sin(x); }, false},
        {"cos", new_cos, -3, 3, [](double x) { return std::cos(x); },
         [](double x) { return -std::sin(x); }, [](double x) { return -std::cos(x); }, false},
        {"sinh", new_sinh, -2, 2, [](double x) { return std::sinh(x); },
         [](double x) { return std::cosh(x); }, [](double x) { return std::sinh(x); }, false},
        {"tanh", new_tanh, -2, 2, [](double x) { return std::tanh(x); },
         [](double x) { return 1 - std::tanh(x) * std::tanh(x); },
         [](double x) { return -2 * std::tanh(x) * (1 - std::tanh(x) * std::tanh(x)); }, false},
        {"asinh", new_asinh, -3, 3, [](double x) { return std::asinh(x); },
         [](double x) { return 1 / std::hypot(x, 1.0); },
         [](double x) { return -x / ((1 + x * x) * std::sqrt(1 + x * x)); }, false},
        {"logistic", new_logistic, -4, 4, [](double x) { return std::log1p(std::exp(x)); },
         [](double x) { return 1 / (1 + std::exp(-x)); },
         [](double x) { return std::exp(-x) / ((1 + std::exp(-x)) * (1 + std::exp(-x))); },
         false},
        {"xexp", new_xexp, -2, 2, [](double x) { return x * std::exp(x); },
         [](double x) { return (1 + x) * std::exp(x); },
         [](double x) { return (2 + x) * std::exp(x); }, false},
        {"normal_cdf", new_normal_cdf, -3, 3,
         [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); },
         [](double x) { return std::exp(-x * x / 2) / std::sqrt(2 * std::acos(-1.0)); },
         [](double x) { return -x * std::exp(-x * x / 2) / std::sqrt(2 * std::acos(-1.0)); }, false},
        power_func(2, -2, 2),
        power_func(3, -2, 2),
        power_func(0.5, 0.5, 3),
        power_func(-1, 0.5, 3),
        power_func(1, -2, 2),
        {"log", new_log, 0.5, 3, [](double x) { return std::log(x); },
         [](double x) { return 1 / x; }, [](double x) { return -1 / (x * x); }, true},
        {"entr", new_entr, 0.5, 3, [](double x) { return -x * std::log(x); },
         [](double x) { return -std::log(x) - 1; }, [](double x) { return -1 / x; }, true},
        {"tan", new_tan, -1.2, 1.2, [](double x) { return std::tan(x); },
         [](double x) { return 1 + std::tan(x) * std::tan(x); },
         [](double x) { return 2 * std::tan(x) * (1 + std::tan(x) * std::tan(x)); }, true},
        {"atanh", new_atanh, -0.8, 0.8, [](double x) { return std::atanh(x); },
         [](double x) { return 1 / (1 - x * x); },
         [](double x) { return 2 * x / ((1 - x * x) * (1 - x * x)); }, true},
    };
    return table;
}

enum class Kind { Variable, Affine, General };
const char* kind_name(Kind k) {
    return k == Kind::Variable ? "variable" : k == Kind::Affine ? "affine" : "general";
}

// Variables: x[0] a scalar, x[1..4] a block, x[5] never read by the atoms.
constexpr int kVars = 6;

// A*v + b over the 4-entry variable v at var_id 1 whose value at x is target.
expr* affine_at(std::mt19937& rng, expr* v, const std::vector<double>& x,
                const std::vector<double>& target) {
    int rows = (int)target.size();
    CsrPtr local = random_csr(rng, rows, v->size, 0.7);
    CsrPtr A(new_CSR_matrix(rows, kVars, local->nnz));
    copy_CSR_matrix(local.get(), A.get());
    A->n = kVars;
    std::vector<double> b = target;
    for (int r = 0; r < rows; ++r)
        for (int k = A->p[r]; k < A->p[r + 1]; ++k) {
            A->i[k] += v->var_id;
            b[r] -= A->x[k] * x[A->i[k]];
        }
    return new_linear(v, A.get(), b.data());
}

// The atom's child of the given kind, its value at x equal to target; for a
// variable child x is set to the target.
expr* child_at(Kind kind, std::mt19937& rng, expr* var, expr* v, std::vector<double>& x,
               const std::vector<double>& target) {
    if (kind == Kind::Variable) {
        for (size_t k = 0; k < target.size(); ++k) x[var->var_id + k] = target[k];
        return var;
    }
    if (kind == Kind::Affine) return affine_at(rng, v, x, target);
    // (A*v + b)^2 with A*v + b = ±sqrt(target)
    std::vector<double> root(target.size());
    for (size_t k = 0; k < target.size(); ++k)
        root[k] = (rng() & 1 ? 1 : -1) * std::sqrt(target[k]);
    return new_test_square(affine_at(rng, v, x, root));
}

// Child Jacobian as a dense matrix; a variable's (never built by the atom) is
// the identity on its block of columns.
Dense child_jacobian(const expr* g) {
    if (g->var_id != -1) {
        Dense D(g->size, g->n_vars);
        for (int k = 0; k < g->size; ++k) D(k, g->var_id + k) = 1;
        return D;
    }
    return dense_of(g->jacobian->to_csr(g->jacobian));
}

Dense add(const Dense& A, const Dense& B) {
    Dense R = A;
    for (size_t k = 0; k < R.a.size(); ++k) R.a[k] += B.a[k];
    return R;
}

// Jᵀ·diag(d)·J
Dense jtdj(const Dense& J, const std::vector<double>& d) {
    return dense_product(dense_transpose(J), dense_row_scale(d, J));
}

double scale_of(const Dense& D) {
    double s = 1;
    for (double v : D.a) s = std::max(s, std::fabs(v));
    return s;
}

Dense block_dense(Matrix* M) { return dense_of(M->to_csr(M)); }

// The atom's value, Jacobian and Hessian for weights w against references
// computed from its child's value and derivatives.
void expect_atom_matches(const Func& fn, Kind kind, expr* atom, const std::vector<double>& w) {
    expr* g = atom->left;
    int n = atom->size;
    std::vector<double> d1(n), wd1(n), wd2(n);
    for (int k = 0; k < n; ++k) {
        double t = g->value[k], want = fn.f(t);
        EXPECT_NEAR(atom->value[k], want, 1e-13 * std::max(1.0, std::fabs(want))) << "value " << k;
        d1[k] = fn.d1(t);
        wd1[k] = w[k] * d1[k];
        wd2[k] = w[k] * fn.d2(t);
    }
    Dense Jg = child_jacobian(g);
    Dense J = dense_row_scale(d1, Jg);
    expect_dense_near(block_dense(atom->jacobian), J, 1e-12 * scale_of(J));
    Dense H = jtdj(Jg, wd2);
    if (kind == Kind::General) {
        // the child is (A*v + b)^2: its Hessian for weights u is Aᵀ·diag(2u)·A
        std::vector<double> u2(n);
        for (int k = 0; k < n; ++k) u2[k] = 2 * wd1[k];
        H = add(H, jtdj(child_jacobian(g->left), u2));
    }
    expect_dense_near(block_dense(atom->wsum_hess), H, 1e-11 * scale_of(H));
    expect_well_formed(atom->jacobian->to_csr(atom->jacobian));
    expect_well_formed(atom->wsum_hess->to_csr(atom->wsum_hess));
    if (kind == Kind::Variable) {
        // one entry per row of the Jacobian, a pure diagonal Hessian
        EXPECT_EQ(atom->jacobian->nnz, n);
        EXPECT_EQ(atom->wsum_hess->nnz, n);
    }
}

std::vector<double> draws(std::mt19937& rng, int count, double lo, double hi) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(count);
    for (double& e : v) e = u(rng);
    return v;
}

void run_case(const Func& fn, Kind kind, std::mt19937& rng) {
    // a general child squares its input, so it only takes the non-negative part
    double lo = kind == Kind::General ? std::max(fn.lo, 0.1) : fn.lo;
    std::vector<double> x = draws(rng, kVars, -1, 1);
    expr* v = new_variable(4, 1, 1, kVars);
    expr* block = new_variable(2, 2, 1, kVars);  // same entries, a 2 x 2 shape
    expr* scalar = new_variable(1, 1, 0, kVars);
    for (expr* e : {v, block, scalar}) expr_retain(e);
    expr* obj = fn.make(child_at(kind, rng, scalar, v, x, draws(rng, 1, lo, fn.hi)));
    expr* con = fn.make(child_at(kind, rng, block, v, x, draws(rng, 4, lo, fn.hi)));
    problem* raw = new_problem(obj, &con, 1, false);
    ProblemPtr prob(raw);
    for (expr* e : {v, block, scalar}) free_expr(e);

    EXPECT_EQ(con->d1, con->left->d1);
    EXPECT_EQ(con->d2, con->left->d2);
    bool shortcut = fn.restricted && kind == Kind::Variable;
    EXPECT_EQ(con->jacobian_init == jacobian_init_restricted, shortcut);
    EXPECT_EQ(con->jacobian_init == jacobian_init_elementwise, !shortcut);

    check_problem_derivatives(prob.get(), x, rng);
    if (kind == Kind::Affine) {
        EXPECT_EQ(con->left->wsum_hess, nullptr) << "an affine child's Hessian is never built";
    }

    // A second point: the value phases reuse the structures and allocate nothing.
    std::vector<double> x2 = x, w = draws(rng, 4, -2, 2), w_alt = draws(rng, 4, -2, 2);
    for (double& e : x2) e += draws(rng, 1, -0.01, 0.01)[0];
    double f = 0;
    EXPECT_NO_ALLOC(f = problem_objective_forward(raw, x2.data()));
    EXPECT_NO_ALLOC(problem_constraint_forward(raw, x2.data()));
    EXPECT_NO_ALLOC(problem_gradient(raw));
    EXPECT_NO_ALLOC(problem_jacobian(raw));
    EXPECT_NO_ALLOC(problem_hessian(raw, 0.5, w_alt.data()));
    EXPECT_NO_ALLOC(problem_hessian(raw, 1.5, w.data()));
    EXPECT_NEAR(f, fn.f(obj->left->value[0]), 1e-13 * std::max(1.0, std::fabs(f)));
    // The atoms' own blocks, which the problem no longer builds, against references.
    std::vector<double> w1 = {1.5};
    for (auto [node, weights] : {std::pair{con, &w}, std::pair{obj, &w1}}) {
        jacobian_init(node);
        wsum_hess_init(node);
        expr_eval_jacobian(node);
        node->eval_wsum_hess(node, weights->data());
        expect_atom_matches(fn, kind, node, *weights);
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(raw->constraint_values[k], con->value[k]);
}

void evaluate(expr* node, const std::vector<double>& x, const std::vector<double>& w) {
    jacobian_init(node);
    wsum_hess_init(node);
    expr_forward(node, x.data());
    expr_eval_jacobian(node);
    node->eval_wsum_hess(node, w.data());
}

std::vector<double> values_of(Matrix* M) { return std::vector<double>(M->x, M->x + M->nnz); }

}  // namespace

using Elementwise = EngineTest;

TEST_F(Elementwise, EveryFunctionOverEveryChildKind) {
    std::mt19937 rng(51);
    for (const Func& fn : functions())
        for (Kind kind : {Kind::Variable, Kind::Affine, Kind::General})
            for (int trial = 0; trial < 2; ++trial) {
                SCOPED_TRACE(fn.name + " of a " + kind_name(kind) + " child, trial " +
                             std::to_string(trial));
                run_case(fn, kind, rng);
            }
}

// Hessian weights may change between calls without a new eval_jacobian: each
// call depends on the last Jacobian evaluation and its own weights only.
TEST_F(Elementwise, RepeatedHessianCallsWithDifferentWeights) {
    std::mt19937 rng(52);
    for (const Func& fn : functions())
        for (Kind kind : {Kind::Variable, Kind::Affine, Kind::General}) {
            SCOPED_TRACE(fn.name + " of a " + kind_name(kind) + " child");
            double lo = kind == Kind::General ? std::max(fn.lo, 0.1) : fn.lo;
            std::vector<double> x = draws(rng, kVars, -1, 1);
            expr* v = new_variable(4, 1, 1, kVars);
            NodeRef keep_v(v);
            NodeRef atom(fn.make(child_at(kind, rng, v, v, x, draws(rng, 4, lo, fn.hi))));
            std::vector<double> w1 = draws(rng, 4, -2, 2), w2 = draws(rng, 4, -2, 2);
            evaluate(atom.node, x, w1);
            std::vector<double> h1 = values_of(atom->wsum_hess);
            atom->eval_wsum_hess(atom.node, w2.data());
            std::vector<double> h2 = values_of(atom->wsum_hess);
            atom->eval_wsum_hess(atom.node, w1.data());
            EXPECT_EQ(values_of(atom->wsum_hess), h1);
            // the same as with a fresh eval_jacobian before the call
            expr_eval_jacobian(atom.node);
            atom->eval_wsum_hess(atom.node, w2.data());
            EXPECT_EQ(values_of(atom->wsum_hess), h2);
        }
}

// A variable block at var_id 2 of 7: one Jacobian entry per row in its own
// column, three diagonal Hessian entries, every other Hessian row empty. The
// restricted shortcut builds the same patterns.
TEST_F(Elementwise, VariableChildPatternsAreDiagonal) {
    struct Case {
        const char* name;
        expr* (*make)(expr*);
        double (*d1)(double);
        double (*d2)(double);
    };
    const Case cases[] = {
        {"exp", new_exp, [](double x) { return std::exp(x); }, [](double x) { return std::exp(x); }},
        {"log", new_log, [](double x) { return 1 / x; }, [](double x) { return -1 / (x * x); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeRef atom(c.make(new_variable(3, 1, 2, 7)));
        std::vector<double> x = {9, 9, 0.5, 1.5, 2.5, 9, 9}, w = {1, -2, 3};
        evaluate(atom.node, x, w);
        CSR_Matrix* J = atom->jacobian->to_csr(atom->jacobian);
        CSR_Matrix* H = atom->wsum_hess->to_csr(atom->wsum_hess);
        ASSERT_EQ(J->m, 3);
        ASSERT_EQ(J->n, 7);
        ASSERT_EQ(H->m, 7);
        ASSERT_EQ(H->n, 7);
        EXPECT_EQ(std::vector<int>(J->p, J->p + 4), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(std::vector<int>(J->i, J->i + 3), (std::vector<int>{2, 3, 4}));
        EXPECT_EQ(std::vector<int>(H->p, H->p + 8), (std::vector<int>{0, 0, 0, 1, 2, 3, 3, 3}));
        EXPECT_EQ(std::vector<int>(H->i, H->i + 3), (std::vector<int>{2, 3, 4}));
        for (int k = 0; k < 3; ++k) {
            EXPECT_DOUBLE_EQ(J->x[k], c.d1(x[2 + k]));
            EXPECT_DOUBLE_EQ(H->x[k], w[k] * c.d2(x[2 + k]));
        }
    }
}

// logistic is the softplus written so that neither branch overflows; its
// second derivative comes from the stored sigmoid values on both paths.
TEST_F(Elementwise, LogisticIsOverflowFree) {
    std::vector<double> x = {0, 800, -800}, w = {1, 2, 3};
    CsrPtr I(new_CSR_matrix(3, 3, 3));
    for (int k = 0; k < 3; ++k) {
        I->p[k + 1] = k + 1;
        I->i[k] = k;
        I->x[k] = 1;
    }
    expr* v = new_variable(3, 1, 0, 3);
    NodeRef keep(v);
    for (expr* child : {v, new_linear(v, I.get(), nullptr)}) {
        SCOPED_TRACE(child == v ? "variable child" : "affine child");
        NodeRef atom(new_logistic(child));
        evaluate(atom.node, x, w);
        EXPECT_DOUBLE_EQ(atom->value[0], std::log(2.0));
        EXPECT_EQ(atom->value[1], 800.0);
        EXPECT_EQ(atom->value[2], 0.0);
        Dense J = block_dense(atom->jacobian), H = block_dense(atom->wsum_hess);
        EXPECT_EQ(J(0, 0), 0.5);
        EXPECT_EQ(J(1, 1), 1.0);
        EXPECT_EQ(J(2, 2), 0.0);
        EXPECT_EQ(H(0, 0), 0.25);
        EXPECT_EQ(H(1, 1), 0.0);
        EXPECT_EQ(H(2, 2), 0.0);
    }
}

// Exact values at special points; power's derivatives stay finite where x^p
// is affine (p = 0, 1) although x^(p-1) or x^(p-2) has a pole at 0.
TEST_F(Elementwise, SpecialPoints) {
    struct Case {
        const char* name;
        std::function<expr*(expr*)> make;
        double x, w, value, d1, wd2;
    };
    const Case cases[] = {
        {"normal_cdf at 0", new_normal_cdf, 0, 2, 0.5, 0.3989422804014327, 0},
        {"x^2", [](expr* g) { return new_power(g, 2); }, 1.5, 3, 2.25, 3, 6},
        {"x^2 below 0", [](expr* g) { return new_power(g, 2); }, -0.7, 2, 0.49, -1.4, 4},
        {"x^0.5 at 4", [](expr* g) { return new_power(g, 0.5); }, 4, 1, 2, 0.25, -1.0 / 32},
        {"x^0.5 at 4, w 3", [](expr* g) { return new_power(g, 0.5); }, 4, 3, 2, 0.25, -3.0 / 32},
        {"x^-1 at 2", [](expr* g) { return new_power(g, -1); }, 2, 1, 0.5, -0.25, 0.25},
        {"x^3 at 0", [](expr* g) { return new_power(g, 3); }, 0, 1, 0, 0, 0},
        {"x^1 at 0", [](expr* g) { return new_power(g, 1); }, 0, 2, 0, 1, 0},
        {"x^0 at 0", [](expr* g) { return new_power(g, 0); }, 0, 2, 1, 0, 0},
        {"log at 0", new_log, 0, 1, -INFINITY, INFINITY, -INFINITY},
        {"entr at 1", new_entr, 1, 2, 0, -1, -2},
        {"tan at 0", new_tan, 0, 1, 0, 1, 0},
        {"atanh at 0.5", new_atanh, 0.5, 1, std::atanh(0.5), 4.0 / 3, 16.0 / 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeRef atom(c.make(new_variable(1, 1, 0, 1)));
        evaluate(atom.node, {c.x}, {c.w});
        EXPECT_DOUBLE_EQ(atom->value[0], c.value);
        EXPECT_DOUBLE_EQ(atom->jacobian->x[0], c.d1);
        EXPECT_DOUBLE_EQ(atom->wsum_hess->x[0], c.wd2);
    }
    // the exponent is kept in the power record
    NodeRef p(new_power(new_variable(1, 1, 0, 1), -2.5));
    EXPECT_EQ(reinterpret_cast<power_expr*>(p.node)->exponent, -2.5);
}

// exp(sin(x)): a general child whose own Hessian is diagonal; the outer
// Hessian is the union of Jᵀ·D·J and that diagonal, values added.
TEST_F(Elementwise, CompositionAddsBothHessianTerms) {
    expr* x = new_variable(3, 1, 1, 5);
    NodeRef atom(new_exp(new_sin(x)));
    std::vector<double> pt = {7, 0.3, -1.1, 2.0, 7}, w = {1.5, -0.5, 2};
    evaluate(atom.node, pt, w);
    EXPECT_EQ(atom->wsum_hess->nnz, 3);
    Dense H = block_dense(atom->wsum_hess), want(5, 5);
    for (int k = 0; k < 3; ++k) {
        double s = std::sin(pt[1 + k]), c = std::cos(pt[1 + k]), e = std::exp(s);
        want(1 + k, 1 + k) = w[k] * e * c * c + w[k] * e * (-s);
    }
    expect_dense_near(H, want, 1e-12);
}

// One general child under two parents that weight it differently: each
// parent keeps its own copy of the child's Hessian values.
TEST_F(Elementwise, SharedGeneralChild) {
    std::mt19937 rng(53);
    expr* x = new_variable(3, 1, 0, 4);
    expr* g = new_test_square(x);
    expr* cons[] = {new_exp(g), new_cos(g), new_log(g)};
    ProblemPtr prob(new_problem(new_tanh(new_sin(new_variable(1, 1, 3, 4))), cons, 3, false));
    check_problem_derivatives(prob.get(), {0.4, -0.8, 1.1, 0.3}, rng);
    check_problem_derivatives(prob.get(), {-0.6, 0.2, 0.9, -1.3}, rng);
}

// An affine child's CSC copy is refreshed once and reused; a parameter update
// clears the flag, and the next Hessian sees the new Jacobian values.
TEST_F(Elementwise, AffineChildCacheFollowsParameterUpdates) {
    double c = 2.0;
    expr* x = new_variable(2, 1, 0, 2);
    expr* p = new_parameter(1, 1, 0, 2, &c);
    expr_retain(p);
    expr* scaled = new_test_param_scale(p, x);  // c * x: affine, Jacobian c·I
    expr* con = new_exp(scaled);
    ProblemPtr prob(new_problem(new_test_square(new_variable(1, 1, 0, 2)), &con, 1, false));
    expr* params[] = {p};
    problem_register_params(prob.get(), params, 1);
    problem_init_derivatives(prob.get());
    std::vector<double> pt = {0.3, -0.4}, w = {1.5, -2};
    // coef is the Jacobian value the Hessian is expected to read
    auto hessian_diagonal = [&](double coef) {
        problem_objective_forward(prob.get(), pt.data());
        problem_constraint_forward(prob.get(), pt.data());
        problem_gradient(prob.get());
        problem_jacobian(prob.get());
        problem_hessian(prob.get(), 0.0, w.data());
        EXPECT_TRUE(scaled->work->jacobian_csc_valid);
        Dense H = dense_of(prob->lagrangian_hessian);
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(H(k, k), w[k] * coef * coef * std::exp(c * pt[k]), 1e-12);
    };
    hessian_diagonal(2.0);
    hessian_diagonal(2.0);
    // The cached copy is not re-read from the Jacobian while the flag is set:
    // a doctored cache shows up in the next Hessian.
    CSC_Matrix* cache = reinterpret_cast<Sparse_Matrix*>(scaled->jacobian)->csc;
    ASSERT_NE(cache, nullptr);
    for (int k = 0; k < cache->nnz; ++k) cache->x[k] *= 1.5;
    hessian_diagonal(3.0);
    double fresh = -3.0;
    c = fresh;
    problem_update_params(prob.get(), &fresh);
    EXPECT_FALSE(scaled->work->jacobian_csc_valid);
    hessian_diagonal(-3.0);
    free_expr(p);
}

// Every constructor reports an allocation failure of its record with null,
// and then holds no reference to the child.
TEST_F(Elementwise, ConstructorsReturnNullWhenTheRecordFails) {
    expr* v = new_variable(2, 1, 0, 2);
    NodeRef keep(v);
    CsrPtr A(new_CSR_matrix(1, 2, 1));
    A->p[1] = 1;
    A->x[0] = 1;
    NodeRef lin(new_linear(v, A.get(), nullptr));
    std::vector<std::function<expr*(expr*)>> makers = {
        new_elementwise, new_restricted, new_exp, new_sin, new_cos, new_sinh, new_tanh,
        new_asinh, new_logistic, new_xexp, new_normal_cdf,
        [](expr* g) { return new_power(g, 2); }, new_log, new_entr, new_tan, new_atanh};
    for (expr* child : {v, lin.node})
        for (size_t m = 0; m < makers.size(); ++m) {
            SCOPED_TRACE(m);
            int refs = child->refcount;
            g_alloc_fail_countdown = 1;
            expr* node = makers[m](child);
            g_alloc_fail_countdown = -1;
            EXPECT_EQ(node, nullptr);
            EXPECT_EQ(child->refcount, refs);
        }
}

// The bare frameworks: the child's shape, one reference to it, and the
// function-specific operations left for the caller.
TEST_F(Elementwise, FrameworkNodes) {
    expr* v = new_variable(2, 3, 1, 9);
    NodeRef keep(v);
    NodeRef e(new_elementwise(v));
    NodeRef r(new_restricted(v));
    for (expr* node : {e.node, r.node}) {
        EXPECT_EQ(node->d1, 2);
        EXPECT_EQ(node->d2, 3);
        EXPECT_EQ(node->size, 6);
        EXPECT_EQ(node->n_vars, 9);
        EXPECT_EQ(node->var_id, -1);
        EXPECT_EQ(node->left, v);
        EXPECT_EQ(node->right, nullptr);
        EXPECT_EQ(node->forward, nullptr);
        EXPECT_FALSE(node->is_affine(node));
        EXPECT_EQ(node->local_jacobian, nullptr);
        EXPECT_EQ(node->local_wsum_hess, nullptr);
        EXPECT_EQ(node->free_type_data, nullptr);
    }
    EXPECT_EQ(v->refcount, 3);
    EXPECT_EQ(e->eval_wsum_hess, eval_wsum_hess_elementwise);
    EXPECT_EQ(r->eval_jacobian, nullptr);
    EXPECT_EQ(r->eval_wsum_hess, nullptr);
    EXPECT_EQ(r->wsum_hess_init, wsum_hess_init_restricted);
}
