// The special-function atoms: values against closed forms and known values
// (R's where no closed form exists), first and second derivatives against
// closed forms at special points and against finite differences at points
// across each domain and near its edges (over a variable, an affine and a
// nonlinear child), answers outside the domains and at poles, and
// atan2(y, x) and lbeta(a, b) in every argument arrangement: distinct
// children, one child twice, a constant child.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "deriv_check.h"
#include "engine/atoms/elementwise.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/atoms/special_functions.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEuler = 0.57721566490153286061;    // γ
constexpr double kZeta3 = 1.20205690315959428540;    // ζ(3)
constexpr double kLn2 = 0.69314718055994530942;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Make = std::function<expr*(expr*)>;
using Make2 = std::function<expr*(expr*, expr*)>;

// Relative agreement (exact for 0), equal infinities, NaN with NaN.
void expect_close(double got, double want, double tol, const std::string& what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got << ", expected NaN";
    } else if (std::isinf(want)) {
        EXPECT_EQ(got, want) << what;
    } else {
        EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
    }
}

// The atom over one scalar variable at x: value, f' (its Jacobian entry) and
// w·f'' (its Hessian entry) from the node's own blocks, which for a variable
// child are diagonal.
struct Scalar3 {
    double value, d1, wd2;
};
Scalar3 evaluate_scalar(const Make& make, double x, double w) {
    NodeRef atom(make(new_variable(1, 1, 0, 1)));
    evaluate_root(atom.node, {x}, {w});
    return {atom->value[0], atom->jacobian->x[0], atom->wsum_hess->x[0]};
}

// ---- values, first and second derivatives at special points -------------------------

struct Point3 {
    std::string name;
    Make make;
    double x, value, d1, d2, tol;
};

const std::vector<Point3>& special_points() {
    const double sqrt_pi = std::sqrt(kPi), pi2 = kPi * kPi, pi4 = pi2 * pi2;
    const double psi_half = -kEuler - 2 * kLn2, psi5 = 25.0 / 12 - kEuler;
    static const std::vector<Point3> table = {
        {"atan(1)", new_atan, 1, kPi / 4, 0.5, -0.5, 1e-15},
        {"atan(-2)", new_atan, -2, std::atan(-2.0), 0.2, 4.0 / 25, 1e-15},
        {"asin(1/2)", new_asin, 0.5, kPi / 6, 2 / std::sqrt(3.0), 0.5 / std::pow(0.75, 1.5), 1e-15},
        {"acos(-1/2)", new_acos, -0.5, 2 * kPi / 3, -2 / std::sqrt(3.0), 0.5 / std::pow(0.75, 1.5), 1e-15},
        {"acosh(2)", new_acosh, 2, std::log(2 + std::sqrt(3.0)), 1 / std::sqrt(3.0), -2 / std::pow(3.0, 1.5),
         1e-15},
        {"log1p(1e-10)", new_log1p, 1e-10, 1e-10 - 5e-21, 1 / (1 + 1e-10), -1 / ((1 + 1e-10) * (1 + 1e-10)),
         1e-15},
        {"log1p(-0.75)", new_log1p, -0.75, -2 * std::log(2.0), 4, -16, 1e-15},
        {"expm1(1e-10)", new_expm1, 1e-10, 1e-10 + 5e-21, 1 + 1e-10, 1 + 1e-10, 1e-15},
        {"expm1(-40)", new_expm1, -40, -1 + std::exp(-40.0), std::exp(-40.0), std::exp(-40.0), 1e-15},
        {"plogis(0)", new_plogis, 0, 0.5, 0.25, 0, 1e-15},
        {"plogis(log 3)", new_plogis, std::log(3.0), 0.75, 0.1875, -0.09375, 1e-15},
        {"plogis(-log 3)", new_plogis, -std::log(3.0), 0.25, 0.1875, 0.09375, 1e-15},
        {"qlogis(3/4)", new_qlogis, 0.75, std::log(3.0), 16.0 / 3, 0.5 * 256 / 9, 1e-15},
        {"qlogis(1/10)", new_qlogis, 0.1, -std::log(9.0), 1 / 0.09, -0.8 / 0.0081, 1e-14},
        {"pnorm(0)", new_pnorm, 0, 0.5, 1 / std::sqrt(2 * kPi), 0, 1e-15},
        {"pnorm(1)", new_pnorm, 1, 0.5 * std::erfc(-1 / std::sqrt(2.0)), std::exp(-0.5) / std::sqrt(2 * kPi),
         -std::exp(-0.5) / std::sqrt(2 * kPi), 1e-15},
        // λ(0) = φ(0)/Φ(0) = √(2/π); f'' = -λ(x + λ) = -2/π
        {"log_pnorm(0)", new_log_pnorm, 0, -kLn2, std::sqrt(2 / kPi), -2 / kPi, 1e-15},
        // far in the lower tail λ(-t) = t + K, K = 1/t - 2/t³ + 10/t⁵ - ...: log Φ = log φ - log λ
        // and f'' = -λ·K, where x + λ would cancel
        {"log_pnorm(-1e4)", new_log_pnorm, -1e4, -5e7 - 0.91893853320467274178 - std::log(1e4 + 1e-4),
         1e4 + 1e-4 - 2e-12, -(1e4 + 1e-4) * (1e-4 - 2e-12), 1e-14},
        {"dnorm(1)", new_dnorm, 1, std::exp(-0.5) / std::sqrt(2 * kPi), -std::exp(-0.5) / std::sqrt(2 * kPi), 0,
         1e-15},
        {"dnorm(-2)", new_dnorm, -2, std::exp(-2.0) / std::sqrt(2 * kPi), 2 * std::exp(-2.0) / std::sqrt(2 * kPi),
         3 * std::exp(-2.0) / std::sqrt(2 * kPi), 1e-15},
        // ψ(1) = -γ, ψ'(1) = π²/6, ψ''(1) = -2ζ(3), ψ'''(1) = π⁴/15
        {"lgamma(1)", new_lgamma, 1, 0, -kEuler, pi2 / 6, 1e-15},
        // ψ(1/2) = -γ - 2 log 2, ψ'(1/2) = π²/2, ψ''(1/2) = -14ζ(3), ψ'''(1/2) = π⁴
        {"lgamma(1/2)", new_lgamma, 0.5, std::log(sqrt_pi), psi_half, pi2 / 2, 1e-15},
        // Γ(-5/2) = -8√π/15; ψ(x + 1) = ψ(x) + 1/x and ψ'(x + 1) = ψ'(x) - 1/x² from 1/2 down
        {"lgamma(-5/2)", new_lgamma, -2.5, std::log(8 * sqrt_pi / 15), psi_half + 46.0 / 15,
         pi2 / 2 + 4 + 4.0 / 9 + 4.0 / 25, 1e-14},
        {"gamma(1)", new_gamma, 1, 1, -kEuler, kEuler * kEuler + pi2 / 6, 1e-15},
        {"gamma(5)", new_gamma, 5, 24, 24 * psi5, 24 * (psi5 * psi5 + pi2 / 6 - (1 + 0.25 + 1.0 / 9 + 1.0 / 16)),
         1e-14},
        {"gamma(-3/2)", new_gamma, -1.5, 4 * sqrt_pi / 3, 4 * sqrt_pi / 3 * (psi_half + 2 + 2.0 / 3),
         4 * sqrt_pi / 3 * ((psi_half + 8.0 / 3) * (psi_half + 8.0 / 3) + pi2 / 2 + 4 + 4.0 / 9), 1e-14},
        {"digamma(1)", new_digamma, 1, -kEuler, pi2 / 6, -2 * kZeta3, 1e-15},
        {"digamma(-1/2)", new_digamma, -0.5, psi_half + 2, pi2 / 2 + 4, -14 * kZeta3 + 16, 1e-14},
        {"trigamma(1)", new_trigamma, 1, pi2 / 6, -2 * kZeta3, pi4 / 15, 1e-15},
        {"trigamma(1/2)", new_trigamma, 0.5, pi2 / 2, -14 * kZeta3, pi4, 1e-14},
    };
    return table;
}

// ---- values where a direct formula loses digits, and tails (R's values) ---------------

struct Known {
    std::string name;
    Make make;
    double x, value, tol;
};

const std::vector<Known>& known_values() {
    static const std::vector<Known> table = {
        {"pnorm(-10)", new_pnorm, -10, 7.6198530241605269e-24, 1e-14},
        {"pnorm(-30)", new_pnorm, -30, 4.9067139271481872e-198, 1e-13},
        {"pnorm(-5.5)", new_pnorm, -5.5, 1.8989562465887721e-08, 1e-14},
        {"pnorm(-4.9)", new_pnorm, -4.9, 4.7918327659031897e-07, 1e-14},
        {"pnorm(5)", new_pnorm, 5, 9.9999971334842808e-01, 1e-15},
        {"log_pnorm(-40)", new_log_pnorm, -40, -8.0460844201375380e+02, 1e-15},
        {"log_pnorm(-1e5)", new_log_pnorm, -1e5, -5.0000000124318638e+09, 1e-15},
        {"log_pnorm(-5.5)", new_log_pnorm, -5.5, -1.7779376352625260e+01, 1e-15},
        {"log_pnorm(-3)", new_log_pnorm, -3, -6.6077262215103492e+00, 1e-15},
        {"log_pnorm(2)", new_log_pnorm, 2, -2.3012909328963493e-02, 1e-15},
        {"log_pnorm(10)", new_log_pnorm, 10, -7.6198530241605269e-24, 1e-14},
        {"dnorm(30)", new_dnorm, 30, 1.4736461348785476e-196, 1e-14},
        {"dnorm(7.3)", new_dnorm, 7.3, 1.0693837871541648e-12, 1e-14},
        {"dnorm(-38.5)", new_dnorm, -38.5, 5.4347221042537120e-323, 0.1},  // a subnormal
        {"plogis(-30)", new_plogis, -30, 9.3576229688392989e-14, 1e-14},
        {"plogis(30)", new_plogis, 30, 9.9999999999990652e-01, 1e-15},
        {"qlogis(1e-10)", new_qlogis, 1e-10, -2.3025850929840455e+01, 1e-15},
        {"qlogis(1 - 1e-10)", new_qlogis, 1 - 1e-10, 2.3025850847100088e+01, 1e-15},
        {"qlogis(0.3)", new_qlogis, 0.3, -8.4729786038720356e-01, 1e-15},
        // logit(1/2 + d) = 4d + 16d³/3 + ...: exact near 1/2, where log(p/(1-p)) keeps 8 digits
        {"qlogis(1/2 + 2^-30)", new_qlogis, 0.5 + std::ldexp(1.0, -30), 4 * std::ldexp(1.0, -30), 1e-15},
        {"log1p(-0.999999)", new_log1p, -0.999999, -1.3815510557935518e+01, 1e-15},
        {"expm1(1e-300)", new_expm1, 1e-300, 1e-300, 1e-15},
        {"digamma(1e-8)", new_digamma, 1e-8, -1.0000000057721566e+08, 1e-15},
        {"digamma(1e6)", new_digamma, 1e6, 1.3815510057964190e+01, 1e-15},
        {"trigamma(1e6)", new_trigamma, 1e6, 1.0000005000001672e-06, 1e-14},
        {"trigamma(-2.5)", new_trigamma, -2.5, 9.5392466449891238e+00, 1e-14},
        {"lgamma(1e-300)", new_lgamma, 1e-300, 6.9077552789821368e+02, 1e-15},
        {"lgamma(1e10)", new_lgamma, 1e10, 2.2025850928881058e+11, 1e-15},
        {"gamma(-2.5)", new_gamma, -2.5, -9.4530872048294190e-01, 1e-14},
        {"gamma(170.5)", new_gamma, 170.5, 5.5620924145600654e+305, 1e-13},
    };
    return table;
}

// ---- outside the domains and at poles ------------------------------------------------

struct Edge {
    std::string name;
    Make make;
    double x, value;
};

const std::vector<Edge>& edges() {
    static const std::vector<Edge> table = {
        {"asin(1)", new_asin, 1, kPi / 2},
        {"asin(1 + 2^-52)", new_asin, 1 + std::ldexp(1.0, -52), kNaN},
        {"acos(-1)", new_acos, -1, kPi},
        {"acos(-2)", new_acos, -2, kNaN},
        {"acosh(1)", new_acosh, 1, 0},
        {"acosh(0.5)", new_acosh, 0.5, kNaN},
        {"acosh(-2)", new_acosh, -2, kNaN},
        {"log1p(-1)", new_log1p, -1, -kInf},
        {"log1p(-1.5)", new_log1p, -1.5, kNaN},
        {"qlogis(0)", new_qlogis, 0, -kInf},
        {"qlogis(1)", new_qlogis, 1, kInf},
        {"qlogis(-0.1)", new_qlogis, -0.1, kNaN},
        {"qlogis(1.1)", new_qlogis, 1.1, kNaN},
        {"plogis(-Inf)", new_plogis, -kInf, 0},
        {"plogis(Inf)", new_plogis, kInf, 1},
        {"pnorm(-Inf)", new_pnorm, -kInf, 0},
        {"pnorm(Inf)", new_pnorm, kInf, 1},
        {"log_pnorm(-Inf)", new_log_pnorm, -kInf, -kInf},
        {"log_pnorm(Inf)", new_log_pnorm, kInf, 0},
        {"dnorm(Inf)", new_dnorm, kInf, 0},
        {"lgamma(0)", new_lgamma, 0, kInf},
        {"lgamma(-3)", new_lgamma, -3, kInf},
        {"gamma(0)", new_gamma, 0, kNaN},
        {"gamma(-3)", new_gamma, -3, kNaN},
        {"gamma(172)", new_gamma, 172, kInf},
        {"digamma(0)", new_digamma, 0, kNaN},
        {"digamma(-3)", new_digamma, -3, kNaN},
        {"digamma(-Inf)", new_digamma, -kInf, kNaN},
        {"digamma(-1e300)", new_digamma, -1e300, kNaN},
        {"trigamma(0)", new_trigamma, 0, kInf},
        {"trigamma(-2)", new_trigamma, -2, kInf},
        {"trigamma(-Inf)", new_trigamma, -kInf, kNaN},
        {"trigamma(-1e300)", new_trigamma, -1e300, kInf},
        {"trigamma(Inf)", new_trigamma, kInf, 0},
    };
    return table;
}

// Every function, for the NaN input and the derivative runs.
const std::vector<std::pair<std::string, Make>>& all_functions() {
    static const std::vector<std::pair<std::string, Make>> table = {
        {"atan", new_atan},       {"asin", new_asin},       {"acos", new_acos},
        {"acosh", new_acosh},     {"log1p", new_log1p},     {"expm1", new_expm1},
        {"plogis", new_plogis},   {"qlogis", new_qlogis},   {"pnorm", new_pnorm},
        {"log_pnorm", new_log_pnorm}, {"dnorm", new_dnorm}, {"lgamma", new_lgamma},
        {"gamma", new_gamma},     {"digamma", new_digamma}, {"trigamma", new_trigamma},
    };
    return table;
}

// ---- finite differences --------------------------------------------------------------

// A 1 x n_vars affine map c·x + b with value `target` at x0.
expr* affine_at(expr* v, const std::vector<double>& c, const std::vector<double>& x0, double target) {
    int n = (int)c.size();
    CsrPtr A(new_CSR_matrix(1, n, n));
    double b = target;
    A->p[0] = 0;
    A->p[1] = n;
    for (int j = 0; j < n; ++j) {
        A->i[j] = j;
        A->x[j] = c[j];
        b -= c[j] * x0[j];
    }
    return new_linear(v, A.get(), &b);
}

// u + w² with u affine of value target at x0 and w affine of value 0 there:
// a nonlinear expression of value target at x0 with a Hessian of its own.
expr* nonlinear_at(expr* v, const std::vector<double>& c, const std::vector<double>& c2,
                   const std::vector<double>& x0, double target) {
    return new_add(affine_at(v, c, x0, target), new_power(affine_at(v, c2, x0, 0.0), 2.0));
}

// Checks the problem's derivatives by finite differences at x0, then that its
// value phases allocate nothing at a nearby point.
void check_at(problem* raw, const std::vector<double>& x0, double step, double tol) {
    std::mt19937 rng(7);
    DerivCheck opt;
    opt.step = step;
    opt.tolerance = tol;
    check_problem_derivatives(raw, x0, rng, opt);
    std::vector<double> x1 = x0, w(raw->total_constraint_size, 0.5);
    for (double& e : x1) e += step * (1 + std::fabs(e));
    EXPECT_NO_ALLOC(problem_objective_forward(raw, x1.data()));
    EXPECT_NO_ALLOC(problem_constraint_forward(raw, x1.data()));
    EXPECT_NO_ALLOC(problem_gradient(raw));
    EXPECT_NO_ALLOC(problem_jacobian(raw));
    EXPECT_NO_ALLOC(problem_hessian(raw, 1.5, w.data()));
}

// One function at one point x: the objective f(x) over the variable and the
// constraints f(affine) and f(nonlinear), both of value x at x.
void check_unary_at(const Make& make, double x, double step, double tol) {
    std::vector<double> x0 = {x};
    expr* v = new_variable(1, 1, 0, 1);
    NodeRef keep(v);
    expr* cons[] = {make(affine_at(v, {0.5}, x0, x)), make(nonlinear_at(v, {-0.7}, {1.3}, x0, x))};
    ProblemPtr prob(new_problem(make(v), cons, 2, false));
    check_at(prob.get(), x0, step, tol);
}

struct Sweep {
    std::string name;
    Make make;
    std::vector<double> points;
    double step;  // relative finite-difference step
};

// Points across each domain, near its edges (asin and acos near ±1, log1p
// and acosh near their ends, qlogis near 0 and 1, the gamma family near 0 and
// at negative non-integers, the normal tails) and on both sides of the
// branches of the normal functions (-5 for pnorm and log_pnorm, ±5 for dnorm).
const std::vector<Sweep>& sweeps() {
    static const std::vector<Sweep> table = {
        {"atan", new_atan, {-3, 0, 0.5, 1e3}, 1e-6},
        {"asin", new_asin, {-0.999, -0.3, 0.6, 0.999}, 1e-7},
        {"acos", new_acos, {-0.999, 0.2, 0.999}, 1e-7},
        {"acosh", new_acosh, {1.001, 2, 50}, 1e-8},
        {"log1p", new_log1p, {-0.999, 1e-8, 3}, 1e-8},
        {"expm1", new_expm1, {-40, 1e-8, 2}, 1e-6},
        {"plogis", new_plogis, {-30, -1, 0, 2, 30}, 1e-6},
        {"qlogis", new_qlogis, {1e-4, 0.3, 0.5, 0.8, 1 - 1e-4}, 1e-9},
        {"pnorm", new_pnorm, {-10, -5, -2, 0, 3}, 1e-6},
        {"log_pnorm", new_log_pnorm, {-40, -5.2, -5, -4.8, -1, 0, 4}, 1e-6},
        {"dnorm", new_dnorm, {-6, -5, -1, 0.5, 5, 7}, 1e-6},
        {"lgamma", new_lgamma, {1e-3, 0.5, 3, 40, -0.999, -2.5}, 1e-8},
        {"gamma", new_gamma, {1e-2, 0.5, 5, 20, -1.5, -2.999}, 1e-8},
        {"digamma", new_digamma, {1e-2, 0.3, 2, 100, -0.5, -3.7}, 1e-8},
        {"trigamma", new_trigamma, {2e-2, 0.4, 3, 100, -0.5, -1.2}, 1e-8},
    };
    return table;
}

// ---- atan2 and lbeta -------------------------------------------------------------

// The pair atom at (a, b) over two scalar variables: objective F(a, b);
// constraints F of affine and nonlinear mixtures of both variables, of one
// child twice, and of a child with a constant on either side.
void check_pair_at(const Make2& make, double a, double b, double step, double tol) {
    std::vector<double> x0 = {a, b};
    expr* v = new_variable(2, 1, 0, 2);
    NodeRef keep_v(v);
    int first = 0, second = 1;
    expr* va = new_index(v, 1, 1, &first, 1);
    expr* vb = new_index(v, 1, 1, &second, 1);
    NodeRef keep_a(va), keep_b(vb);
    expr* ca = new_parameter(1, 1, -1, 2, &a);
    expr* cb = new_parameter(1, 1, -1, 2, &b);
    // a child shared by both arguments, at a point where F(t, t) is defined
    double t = std::fabs(a) + 0.5;
    expr* shared = affine_at(v, {0.8, -0.6}, x0, t);
    std::vector<expr*> cons = {
        make(affine_at(v, {0.9, 0.4}, x0, a), affine_at(v, {-0.3, 1.1}, x0, b)),
        make(nonlinear_at(v, {1.2, -0.2}, {0.7, 0.9}, x0, a), nonlinear_at(v, {0.5, 0.6}, {-1.1, 0.8}, x0, b)),
        make(shared, shared),
        make(va, cb),
        make(ca, vb),
    };
    ProblemPtr prob(new_problem(make(va, vb), cons.data(), (int)cons.size(), false));
    check_at(prob.get(), x0, step, tol);
}

}  // namespace

using SpecialFunctions = EngineTest;

TEST_F(SpecialFunctions, ValuesAndDerivativesAtSpecialPoints) {
    for (const Point3& c : special_points()) {
        SCOPED_TRACE(c.name);
        for (double w : {1.0, -2.5}) {
            Scalar3 got = evaluate_scalar(c.make, c.x, w);
            expect_close(got.value, c.value, c.tol, "value");
            expect_close(got.d1, c.d1, c.tol, "f'");
            expect_close(got.wd2, w * c.d2, c.tol, "w f''");
        }
    }
}

TEST_F(SpecialFunctions, AccurateValuesInTheTails) {
    for (const Known& c : known_values()) {
        SCOPED_TRACE(c.name);
        expect_close(evaluate_scalar(c.make, c.x, 1.0).value, c.value, c.tol, "value");
    }
}

// Outside a domain the value is NaN and at a pole ±Inf, as in R; the
// derivative passes run there too and neither crash nor throw.
TEST_F(SpecialFunctions, DomainEdgesAndPoles) {
    for (const Edge& c : edges()) {
        SCOPED_TRACE(c.name);
        Scalar3 got{};
        EXPECT_NO_THROW(got = evaluate_scalar(c.make, c.x, 1.0));
        expect_close(got.value, c.value, 1e-15, "value");
    }
    for (const auto& [name, make] : all_functions()) {
        SCOPED_TRACE(name + "(NaN)");
        Scalar3 got{};
        EXPECT_NO_THROW(got = evaluate_scalar(make, kNaN, 1.0));
        EXPECT_TRUE(std::isnan(got.value));
        EXPECT_TRUE(std::isnan(got.d1));
        EXPECT_TRUE(std::isnan(got.wd2));
    }
    // a problem over points outside the domains: every pass runs
    for (const auto& [name, make] : all_functions()) {
        SCOPED_TRACE(name + " outside its domain");
        std::vector<double> x = {-3, -1, 0, 1, 2, kInf, -kInf, kNaN, -1e300, 1e300};
        int n = (int)x.size();
        expr* v = new_variable(n, 1, 0, n);
        NodeRef keep(v);
        expr* con = make(v);
        ProblemPtr prob(new_problem(new_sum(make(v), -1), &con, 1, false));
        std::vector<double> w(n, 1.0);
        EXPECT_NO_THROW({
            problem_init_derivatives(prob.get());
            problem_objective_forward(prob.get(), x.data());
            problem_constraint_forward(prob.get(), x.data());
            problem_gradient(prob.get());
            problem_jacobian(prob.get());
            problem_hessian(prob.get(), 1.0, w.data());
        });
    }
}

TEST_F(SpecialFunctions, DerivativesMatchFiniteDifferences) {
    for (const Sweep& s : sweeps())
        for (double x : s.points) {
            SCOPED_TRACE(s.name + " at " + std::to_string(x));
            check_unary_at(s.make, x, s.step, 1e-6);
        }
}

// atan2(y, x) is the angle of (x, y) in (-π, π]: all four quadrants, the
// axes, the negative x axis from either side, and derivatives x/r², -y/r².
TEST_F(SpecialFunctions, Atan2Quadrants) {
    struct Case {
        double y, x, value;
    };
    const double r = std::sqrt(0.5);
    const Case cases[] = {
        {1, 1, kPi / 4},       {1, -1, 3 * kPi / 4}, {-1, -1, -3 * kPi / 4}, {-1, 1, -kPi / 4},
        {2, 0, kPi / 2},       {-2, 0, -kPi / 2},    {0, 3, 0},              {0, -3, kPi},
        {1e-300, -1, kPi},     {-1e-300, -1, -kPi},  {3, -4, kPi - std::atan(0.75)},
        {1e200, 1e200, kPi / 4}, {r, -r, 3 * kPi / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("atan2(" + std::to_string(c.y) + ", " + std::to_string(c.x) + ")");
        expr* v = new_variable(2, 1, 0, 2);
        NodeRef keep(v);
        int i0 = 0, i1 = 1;
        NodeRef atom(new_atan2(new_index(v, 1, 1, &i0, 1), new_index(v, 1, 1, &i1, 1)));
        ProblemPtr prob(new_problem(atom.node, nullptr, 0, false));
        problem_init_derivatives(prob.get());
        std::vector<double> x = {c.y, c.x};
        expect_close(problem_objective_forward(prob.get(), x.data()), c.value, 1e-15, "value");
        problem_gradient(prob.get());
        double h = std::hypot(c.x, c.y);
        expect_close(prob->gradient[0], (c.x / h) / h, 1e-15, "d/dy");
        expect_close(prob->gradient[1], -(c.y / h) / h, 1e-15, "d/dx");
    }
    // the origin: R's value 0; the derivatives are undefined there (NaN) and
    // the passes run
    expr* v = new_variable(1, 1, 0, 1);
    NodeRef keep(v);
    expr* con = new_atan2(v, v);
    ProblemPtr prob(new_problem(new_atan2(v, v), &con, 1, false));
    std::vector<double> zero = {0.0}, w = {1.0};
    EXPECT_NO_THROW({
        problem_init_derivatives(prob.get());
        EXPECT_EQ(problem_objective_forward(prob.get(), zero.data()), 0.0);
        problem_constraint_forward(prob.get(), zero.data());
        problem_gradient(prob.get());
        problem_jacobian(prob.get());
        problem_hessian(prob.get(), 1.0, w.data());
    });
    EXPECT_TRUE(std::isnan(prob->gradient[0]));
}

TEST_F(SpecialFunctions, Atan2DerivativesMatchFiniteDifferences) {
    const double points[][2] = {{0.7, 1.3}, {0.4, -2}, {-1.5, -0.5}, {-0.2, 0.9}, {3, 1e-3}, {1e-3, -4}};
    for (const auto& p : points) {
        SCOPED_TRACE("atan2 at (" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ")");
        check_pair_at(new_atan2, p[0], p[1], 1e-7, 1e-6);
    }
}

// lbeta against closed forms and R, R's answers at the edges, and its
// partial derivatives ψ(a) - ψ(a + b), ψ(b) - ψ(a + b).
TEST_F(SpecialFunctions, LbetaValues) {
    struct Case {
        double a, b, value, tol;
    };
    const Case cases[] = {
        {1, 1, 0, 1e-15},
        {2, 3, -std::log(12.0), 1e-15},
        {0.5, 0.5, std::log(kPi), 1e-15},
        {1e-3, 1e3, 6.9002716296879552e+00, 1e-14},
        {300, 400, -4.7968845103713204e+02, 1e-14},
        {1e6, 1e6, -1.3863000033629211e+06, 1e-14},
        {1e10, 0.5, -1.0940560522033028e+01, 1e-13},
        {-0.5, 2, kNaN, 0},
        {0, 2, kInf, 0},
        {kInf, 2, -kInf, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("lbeta(" + std::to_string(c.a) + ", " + std::to_string(c.b) + ")");
        expr* v = new_variable(2, 1, 0, 2);
        NodeRef keep(v);
        int i0 = 0, i1 = 1;
        ProblemPtr prob(new_problem(new_lbeta(new_index(v, 1, 1, &i0, 1), new_index(v, 1, 1, &i1, 1)), nullptr,
                                    0, false));
        problem_init_derivatives(prob.get());
        std::vector<double> x = {c.a, c.b};
        double got = 0;
        EXPECT_NO_THROW(got = problem_objective_forward(prob.get(), x.data()));
        expect_close(got, c.value, c.tol, "value");
        EXPECT_NO_THROW(problem_gradient(prob.get()));
        if (c.a == 2 && c.b == 3) {
            // ψ(n) = 1 + 1/2 + ... + 1/(n-1) - γ
            expect_close(prob->gradient[0], 1 - 25.0 / 12, 1e-15, "d/da");
            expect_close(prob->gradient[1], 1.5 - 25.0 / 12, 1e-15, "d/db");
        }
    }
}

TEST_F(SpecialFunctions, LbetaDerivativesMatchFiniteDifferences) {
    const double points[][2] = {{0.5, 0.7}, {2, 3}, {1e-2, 5}, {30, 0.4}, {40, 60}};
    for (const auto& p : points) {
        SCOPED_TRACE("lbeta at (" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ")");
        check_pair_at(new_lbeta, p[0], p[1], 1e-8, 1e-6);
    }
}

// The engine refuses operands of different shapes or variable counts.
TEST_F(SpecialFunctions, PairAtomsCheckTheirOperands) {
    NodeRef a(new_variable(2, 1, 0, 4)), b(new_variable(1, 2, 2, 4)), c(new_variable(2, 1, 0, 5));
    EXPECT_ANY_THROW(new_atan2(a.node, b.node));
    EXPECT_ANY_THROW(new_lbeta(a.node, c.node));
}
