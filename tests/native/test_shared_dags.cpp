// Expression DAGs with heavy sharing: a node next to functions of itself
// (s + f(s), f(s) + s, a·s + g(s)), stacks of f(s) and s, selections,
// reductions and reshapes of shared nodes, chains where each level reuses the
// two levels below it, one node under the objective and several constraints,
// and a constraint that is itself a node of the objective. Every graph is
// checked in solver order against finite differences (gradient, Jacobian,
// Lagrangian Hessian), its values against a plain dense evaluation of the
// same graph, and again after each parameter update.
//
// A shared node's Hessian values are overwritten by every parent that
// evaluates it with its own weights; an atom that evaluates two children
// before combining them reads a stale Hessian. Trees never show this.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "deriv_check.h"
#include "engine/atoms/cumulative.h"
#include "engine/atoms/elementwise.h"
#include "engine/atoms/local.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/atoms/special_functions.h"
#include "engine/atoms/user_function.h"
#include "engine/expr/leaves.h"
#include "engine/problem/forward_program.h"
#include "engine/problem/problem.h"
#include "engine/problem/problem_internal.h"
#include "engine/sparse/csr.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

// Bounds of every entry of a node over the sampling box and over every
// parameter value the graph may be given.
struct Range {
    double lo, hi;
    double mag() const { return std::max(std::fabs(lo), std::fabs(hi)); }
};

Range hull(std::initializer_list<double> v) {
    return {*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// An elementwise function with the argument interval it is applied on: well
// inside its domain (log, entr, fractional powers: positive; atanh: |x| < 1;
// tan: away from its poles) and where its value stays moderate.
struct Unary {
    std::string name;
    std::function<expr*(expr*)> make;
    std::function<double(double)> f;
    Range domain;

    bool fits(Range r) const { return r.lo >= domain.lo && r.hi <= domain.hi; }
    // The image of r, from a fine grid widened by a margin (the functions are
    // smooth on their intervals; the margin covers what the grid misses).
    Range image(Range r) const {
        double lo = f(r.lo), hi = lo;
        for (int k = 1; k <= 256; ++k) {
            double v = f(r.lo + (r.hi - r.lo) * k / 256.0);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        double pad = 0.02 * (hi - lo) + 1e-3;
        return {lo - pad, hi + pad};
    }
};

// sin through the host callback of a user function.
const char* sin_by_callback(void*, int order, const double* x, int n, double* out) {
    for (int k = 0; k < n; ++k) out[k] = order == 0 ? std::sin(x[k]) : order == 1 ? std::cos(x[k]) : -std::sin(x[k]);
    return nullptr;
}

const std::vector<Unary>& unaries() {
    static const std::vector<Unary> table = [] {
        auto power = [](double p, Range dom) {
            char name[32];
            std::snprintf(name, sizeof name, "power(%g)", p);
            return Unary{name, [p](expr* c) { return new_power(c, p); },
                         [p](double x) { return std::pow(x, p); }, dom};
        };
        const double wide = 50;
        return std::vector<Unary>{
            {"exp", new_exp, [](double x) { return std::exp(x); }, {-wide, 2.5}},
            {"sin", new_sin, [](double x) { return std::sin(x); }, {-wide, wide}},
            {"cos", new_cos, [](double x) { return std::cos(x); }, {-wide, wide}},
            {"sinh", new_sinh, [](double x) { return std::sinh(x); }, {-2.5, 2.5}},
            {"tanh", new_tanh, [](double x) { return std::tanh(x); }, {-wide, wide}},
            {"asinh", new_asinh, [](double x) { return std::asinh(x); }, {-wide, wide}},
            {"logistic", new_logistic, [](double x) { return std::log1p(std::exp(x)); }, {-wide, 10}},
            {"xexp", new_xexp, [](double x) { return x * std::exp(x); }, {-wide, 2}},
            {"normal_cdf", new_normal_cdf,
             [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }, {-wide, wide}},
            {"log", new_log, [](double x) { return std::log(x); }, {0.1, wide}},
            {"entr", new_entr, [](double x) { return -x * std::log(x); }, {0.1, 10}},
            {"tan", new_tan, [](double x) { return std::tan(x); }, {-1.2, 1.2}},
            {"atanh", new_atanh, [](double x) { return std::atanh(x); }, {-0.9, 0.9}},
            {"user_sin", [](expr* c) { return new_user_function(c, sin_by_callback, nullptr, nullptr); },
             [](double x) { return std::sin(x); }, {-wide, wide}},
            {"atan", new_atan, [](double x) { return std::atan(x); }, {-wide, wide}},
            {"asin", new_asin, [](double x) { return std::asin(x); }, {-0.95, 0.95}},
            {"acos", new_acos, [](double x) { return std::acos(x); }, {-0.95, 0.95}},
            {"acosh", new_acosh, [](double x) { return std::acosh(x); }, {1.05, wide}},
            {"log1p", new_log1p, [](double x) { return std::log1p(x); }, {-0.9, wide}},
            {"expm1", new_expm1, [](double x) { return std::expm1(x); }, {-wide, 2.5}},
            {"plogis", new_plogis, [](double x) { return 1 / (1 + std::exp(-x)); }, {-wide, wide}},
            {"qlogis", new_qlogis, [](double x) { return std::log(x / (1 - x)); }, {0.02, 0.98}},
            {"pnorm", new_pnorm, [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }, {-wide, wide}},
            {"log_pnorm", new_log_pnorm, [](double x) { return std::log(0.5 * std::erfc(-x / std::sqrt(2.0))); },
             {-10, wide}},
            {"dnorm", new_dnorm, [](double x) { return std::exp(-x * x / 2) / std::sqrt(2 * M_PI); }, {-wide, wide}},
            {"lgamma", new_lgamma, [](double x) { return std::lgamma(x); }, {0.1, 10}},
            {"gamma", new_gamma, [](double x) { return std::tgamma(x); }, {0.2, 5}},
            {"digamma", new_digamma,
             [](double x) {  // ψ(x) = ψ(x + 20) - Σ 1/(x + k), ψ(y) ~ log y - 1/2y - 1/12y² + 1/120y⁴ - 1/252y⁶
                 double s = 0;
                 for (int k = 0; k < 20; ++k) s += 1 / (x + k);
                 double y = x + 20, y2 = 1 / (y * y);
                 return std::log(y) - 0.5 / y - y2 * (1.0 / 12 - y2 * (1.0 / 120 - y2 / 252)) - s;
             },
             {0.2, 10}},
            {"trigamma", new_trigamma,
             [](double x) {  // ψ'(x) = ψ'(x + 20) + Σ 1/(x + k)², ψ'(y) ~ 1/y + 1/2y² + 1/6y³ - 1/30y⁵ + 1/42y⁷
                 double s = 0;
                 for (int k = 0; k < 20; ++k) s += 1 / ((x + k) * (x + k));
                 double y = x + 20, u = 1 / y, u2 = u * u;
                 return u + 0.5 * u2 + u * u2 * (1.0 / 6 - u2 * (1.0 / 30 - u2 / 42)) + s;
             },
             {0.2, 10}},
            {"neg", new_neg, [](double x) { return -x; }, {-wide, wide}},
            power(2, {-4, 4}),
            power(3, {-2.5, 2.5}),
            power(0.5, {0.1, 10}),
            power(1.5, {0.1, 10}),
            power(-1, {0.2, 10}),
            power(-0.5, {0.2, 10}),
        };
    }();
    return table;
}

const Unary& unary_named(const std::string& name) {
    for (const Unary& u : unaries())
        if (u.name == name) return u;
    ADD_FAILURE() << "no function " << name;
    return unaries()[0];
}

using Values = std::vector<double>;

// Inputs of the dense evaluation: the point, the flat parameter vector and the
// values of every node made before.
struct Env {
    const Values& x;
    const Values& theta;
    const std::vector<Values>& vals;
};

// The graph under construction: every node with its engine record, its
// range, its text for failure messages and its dense evaluation. The pool
// holds one reference to each node; nodes are kept in creation order, so a
// node's children always come before it.
class Dag {
  public:
    struct Node {
        expr* e;
        Range r;
        std::string text;
        std::function<Values(const Env&)> eval;
    };

    Dag(std::mt19937& rng, int n_vars) : rng_(rng), n_vars_(n_vars) {}
    ~Dag() {
        for (Node& n : nodes_) free_expr(n.e);
    }
    Dag(const Dag&) = delete;
    Dag& operator=(const Dag&) = delete;

    const Node& operator[](int i) const { return nodes_[i]; }
    expr* e(int i) const { return nodes_[i].e; }
    int d1(int i) const { return nodes_[i].e->d1; }
    int d2(int i) const { return nodes_[i].e->d2; }
    int size() const { return (int)nodes_.size(); }
    int n_vars() const { return n_vars_; }
    Values& theta() { return theta_; }
    std::vector<expr*>& params() { return params_; }

    // ---- leaves ---------------------------------------------------------------

    int variable(int d1, int d2, int var_id, Range box) {
        return push(new_variable(d1, d2, var_id, n_vars_), box,
                    "variable " + std::to_string(d1) + "x" + std::to_string(d2) + " at " +
                        std::to_string(var_id),
                    [var_id, n = d1 * d2](const Env& env) {
                        return Values(env.x.begin() + var_id, env.x.begin() + var_id + n);
                    });
    }

    // A parameter at the end of the flat parameter vector; its values are
    // drawn from r, now and at every update.
    int parameter(int d1, int d2, Range r) {
        int id = (int)theta_.size(), n = d1 * d2;
        std::uniform_real_distribution<double> u(r.lo, r.hi);
        for (int k = 0; k < n; ++k) {
            theta_.push_back(u(rng_));
            theta_range_.push_back(r);
        }
        int i = push(new_parameter(d1, d2, id, n_vars_, theta_.data() + id), r,
                     "parameter " + std::to_string(d1) + "x" + std::to_string(d2) + " at " +
                         std::to_string(id),
                     [id, n](const Env& env) {
                         return Values(env.theta.begin() + id, env.theta.begin() + id + n);
                     });
        params_.push_back(e(i));
        return i;
    }

    // A never-updated parameter (param_id -1) holding c everywhere.
    int constant(int d1, int d2, double c) {
        Values v((size_t)d1 * d2, c);
        return push(new_parameter(d1, d2, -1, n_vars_, v.data()), {c, c},
                    "constant " + std::to_string(c), [v](const Env&) { return v; });
    }

    // A*v + b over a variable node v, `rows` rows, dense random A and b.
    int linear(int v, int rows) {
        expr* var = e(v);
        std::uniform_real_distribution<double> u(-1, 1);
        Dense A(rows, n_vars_);
        Values b(rows);
        double bound = 0;
        for (int r = 0; r < rows; ++r) {
            b[r] = u(rng_);
            double row = std::fabs(b[r]);
            for (int k = 0; k < var->size; ++k) {
                A(r, var->var_id + k) = u(rng_);
                row += std::fabs(A(r, var->var_id + k)) * nodes_[v].r.mag();
            }
            bound = std::max(bound, row);
        }
        CsrPtr csr = csr_of(A);
        return push(new_linear(var, csr.get(), b.data()), {-bound, bound},
                    "linear(n" + std::to_string(v) + ")", [A, b](const Env& env) {
                        Values out(b);
                        for (int r = 0; r < A.m; ++r)
                            for (int j = 0; j < A.n; ++j) out[r] += A(r, j) * env.x[j];
                        return out;
                    });
    }

    // ---- atoms ----------------------------------------------------------------

    int unary(int c, const Unary& fn) {
        EXPECT_TRUE(fn.fits(nodes_[c].r)) << fn.name << " outside its domain";
        auto f = fn.f;
        return push(fn.make(e(c)), fn.image(nodes_[c].r), fn.name + "(n" + std::to_string(c) + ")",
                    [c, f](const Env& env) {
                        Values out = env.vals[c];
                        for (double& v : out) v = f(v);
                        return out;
                    });
    }

    // A random function whose domain holds the node's range.
    int any_unary(int c) {
        std::vector<const Unary*> ok;
        for (const Unary& u : unaries())
            if (u.fits(nodes_[c].r)) ok.push_back(&u);
        if (ok.empty()) return unary(tame(c), unary_named("sin"));
        return unary(c, *ok[pick((int)ok.size())]);
    }

    // The cumulative sum or product of c's entries, a column.
    int cumulative(int c, bool product) {
        Range in = nodes_[c].r;
        double n = nodes_[c].e->size, big = std::pow(std::max(in.mag(), 1.0), n);
        Range r = product ? Range{-big, big} : hull({in.lo, in.hi, n * in.lo, n * in.hi});
        return push(product ? new_cumprod(e(c)) : new_cumsum(e(c)), r,
                    std::string(product ? "cumprod" : "cumsum") + "(n" + std::to_string(c) + ")",
                    [c, product](const Env& env) {
                        Values out = env.vals[c];
                        for (size_t k = 1; k < out.size(); ++k) out[k] = product ? out[k - 1] * out[k] : out[k - 1] + out[k];
                        return out;
                    });
    }

    int add(int a, int b) {
        Range r = {nodes_[a].r.lo + nodes_[b].r.lo, nodes_[a].r.hi + nodes_[b].r.hi};
        return push(new_add(e(a), e(b)), r, "add(n" + std::to_string(a) + ", n" + std::to_string(b) + ")",
                    [a, b](const Env& env) {
                        Values out = env.vals[a];
                        for (size_t k = 0; k < out.size(); ++k) out[k] += env.vals[b][k];
                        return out;
                    });
    }

    int scalar_mult(int coef, int c) {
        Range p = nodes_[coef].r, q = nodes_[c].r;
        Range r = hull({p.lo * q.lo, p.lo * q.hi, p.hi * q.lo, p.hi * q.hi});
        return push(new_scalar_mult(e(coef), e(c)), r,
                    "scalar_mult(n" + std::to_string(coef) + ", n" + std::to_string(c) + ")",
                    [coef, c](const Env& env) {
                        Values out = env.vals[c];
                        for (double& v : out) v *= env.vals[coef][0];
                        return out;
                    });
    }

    int vector_mult(int coef, int c) {
        Range p = nodes_[coef].r, q = nodes_[c].r;
        Range r = hull({p.lo * q.lo, p.lo * q.hi, p.hi * q.lo, p.hi * q.hi});
        return push(new_vector_mult(e(coef), e(c)), r,
                    "vector_mult(n" + std::to_string(coef) + ", n" + std::to_string(c) + ")",
                    [coef, c](const Env& env) {
                        Values out = env.vals[c];
                        for (size_t k = 0; k < out.size(); ++k) out[k] *= env.vals[coef][k];
                        return out;
                    });
    }

    int hstack(const std::vector<int>& args) {
        std::vector<expr*> es;
        Range r = nodes_[args[0]].r;
        std::string text = "hstack(";
        for (int a : args) {
            es.push_back(e(a));
            r = hull({r.lo, r.hi, nodes_[a].r.lo, nodes_[a].r.hi});
            text += "n" + std::to_string(a) + (a == args.back() ? ")" : ", ");
        }
        return push(new_hstack(es.data(), (int)es.size(), n_vars_), r, text, [args](const Env& env) {
            Values out;
            for (int a : args) out.insert(out.end(), env.vals[a].begin(), env.vals[a].end());
            return out;
        });
    }

    int vstack(const std::vector<int>& args) {
        std::vector<expr*> es;
        std::vector<int> rows;
        Range r = nodes_[args[0]].r;
        std::string text = "vstack(";
        int total = 0;
        for (int a : args) {
            es.push_back(e(a));
            rows.push_back(d1(a));
            total += d1(a);
            r = hull({r.lo, r.hi, nodes_[a].r.lo, nodes_[a].r.hi});
            text += "n" + std::to_string(a) + (a == args.back() ? ")" : ", ");
        }
        int cols = d2(args[0]);
        return push(new_vstack(es.data(), (int)es.size(), n_vars_), r, text,
                    [args, rows, total, cols](const Env& env) {
                        Values out((size_t)total * cols);
                        int top = 0;
                        for (size_t a = 0; a < args.size(); ++a) {
                            for (int c = 0; c < cols; ++c)
                                for (int i = 0; i < rows[a]; ++i)
                                    out[(size_t)c * total + top + i] =
                                        env.vals[args[a]][(size_t)c * rows[a] + i];
                            top += rows[a];
                        }
                        return out;
                    });
    }

    int index(int c, int rows, int cols, const std::vector<int>& idx) {
        return push(new_index(e(c), rows, cols, idx.data(), (int)idx.size()), nodes_[c].r,
                    "index(n" + std::to_string(c) + ")", gather(c, idx));
    }

    int diag_mat(int c) {
        int n = d1(c);
        std::vector<int> idx;
        for (int i = 0; i < n; ++i) idx.push_back(i * (n + 1));
        return push(new_diag_mat(e(c)), nodes_[c].r, "diag_mat(n" + std::to_string(c) + ")",
                    gather(c, idx));
    }

    int upper_tri(int c) {
        int n = d1(c);
        std::vector<int> idx;
        for (int r = 0; r + 1 < n; ++r)
            for (int k = r + 1; k < n; ++k) idx.push_back(k * n + r);
        return push(new_upper_tri(e(c)), nodes_[c].r, "upper_tri(n" + std::to_string(c) + ")",
                    gather(c, idx));
    }

    int transpose(int c) {
        int m = d1(c), n = d2(c);
        return push(new_transpose(e(c)), nodes_[c].r, "transpose(n" + std::to_string(c) + ")",
                    [c, m, n](const Env& env) {
                        Values out((size_t)m * n);
                        for (int i = 0; i < m; ++i)
                            for (int j = 0; j < n; ++j) out[(size_t)i * n + j] = env.vals[c][(size_t)j * m + i];
                        return out;
                    });
    }

    int reshape(int c, int rows, int cols) {
        return push(new_reshape(e(c), rows, cols), nodes_[c].r,
                    "reshape(n" + std::to_string(c) + ", " + std::to_string(rows) + ", " +
                        std::to_string(cols) + ")",
                    [c](const Env& env) { return env.vals[c]; });
    }

    int promote(int c, int rows, int cols) {
        return push(new_promote(e(c), rows, cols), nodes_[c].r, "promote(n" + std::to_string(c) + ")",
                    [c, n = rows * cols](const Env& env) { return Values(n, env.vals[c][0]); });
    }

    // Repeats a 1 x d2 row, a d1 x 1 column or a 1 x 1 scalar.
    int broadcast(int c, int rows, int cols) {
        int m = d1(c), n = d2(c);
        return push(new_broadcast(e(c), rows, cols), nodes_[c].r,
                    "broadcast(n" + std::to_string(c) + ", " + std::to_string(rows) + ", " +
                        std::to_string(cols) + ")",
                    [c, m, n, rows, cols](const Env& env) {
                        Values out((size_t)rows * cols);
                        for (int j = 0; j < cols; ++j)
                            for (int i = 0; i < rows; ++i)
                                out[(size_t)j * rows + i] =
                                    env.vals[c][(m == 1 ? 0 : i) + (size_t)(n == 1 ? 0 : j) * m];
                        return out;
                    });
    }

    int sum(int c, int axis) {
        int m = d1(c), n = d2(c);
        double terms = axis == -1 ? m * n : axis == 0 ? m : n;
        Range r = {std::min(0.0, nodes_[c].r.lo * terms), std::max(0.0, nodes_[c].r.hi * terms)};
        return push(new_sum(e(c), axis), r,
                    "sum(n" + std::to_string(c) + ", " + std::to_string(axis) + ")",
                    [c, m, n, axis](const Env& env) {
                        Values out(axis == -1 ? 1 : axis == 0 ? n : m, 0.0);
                        for (int j = 0; j < n; ++j)
                            for (int i = 0; i < m; ++i)
                                out[axis == -1 ? 0 : axis == 0 ? j : i] += env.vals[c][(size_t)j * m + i];
                        return out;
                    });
    }

    int trace(int c) {
        int m = d1(c), size = nodes_[c].e->size;
        double terms = (size + m) / (m + 1);  // positions 0, m + 1, 2 (m + 1), ... below size
        Range r = {std::min(0.0, nodes_[c].r.lo * terms), std::max(0.0, nodes_[c].r.hi * terms)};
        return push(new_trace(e(c)), r, "trace(n" + std::to_string(c) + ")",
                    [c, m, size](const Env& env) {
                        double t = 0;
                        for (int k = 0; k < size; k += m + 1) t += env.vals[c][k];
                        return Values{t};
                    });
    }

    int diag_vec(int c) {
        int s = nodes_[c].e->size;
        Range r = hull({0.0, nodes_[c].r.lo, nodes_[c].r.hi});
        return push(new_diag_vec(e(c)), r, "diag_vec(n" + std::to_string(c) + ")",
                    [c, s](const Env& env) {
                        Values out((size_t)s * s, 0.0);
                        for (int i = 0; i < s; ++i) out[(size_t)i * (s + 1)] = env.vals[c][i];
                        return out;
                    });
    }

    // ---- shape helpers ------------------------------------------------------------

    // Node c brought to a rows x cols shape by the cheapest linear atom that
    // can: transpose, reshape, promote, broadcast, else an index with repeats.
    int fit(int c, int rows, int cols) {
        int m = d1(c), n = d2(c), size = m * n;
        if (m == rows && n == cols) return c;
        if (m == cols && n == rows && coin()) return transpose(c);
        if (size == rows * cols) return reshape(c, rows, cols);
        if (size == 1) return coin() ? promote(c, rows, cols) : broadcast(c, rows, cols);
        if ((m == 1 && n == cols) || (n == 1 && m == rows)) return broadcast(c, rows, cols);
        std::vector<int> idx(rows * cols);
        for (int& k : idx) k = pick(size);
        return index(c, rows, cols, idx);
    }

    // ---- products of expressions --------------------------------------------

    int emult(int a, int b) {
        Range p = nodes_[a].r, q = nodes_[b].r;
        Range r = hull({p.lo * q.lo, p.lo * q.hi, p.hi * q.lo, p.hi * q.hi});
        return push(new_elementwise_mult(e(a), e(b)), r,
                    "emult(n" + std::to_string(a) + ", n" + std::to_string(b) + ")", [a, b](const Env& env) {
                        Values out = env.vals[a];
                        for (size_t k = 0; k < out.size(); ++k) out[k] *= env.vals[b][k];
                        return out;
                    });
    }

    // atan2 entry by entry; keep x away from 0 wherever y can be 0
    int atan2(int y, int x) {
        return push(new_atan2(e(y), e(x)), {-M_PI, M_PI},
                    "atan2(n" + std::to_string(y) + ", n" + std::to_string(x) + ")", [y, x](const Env& env) {
                        Values out = env.vals[y];
                        for (size_t k = 0; k < out.size(); ++k) out[k] = std::atan2(out[k], env.vals[x][k]);
                        return out;
                    });
    }

    // log B(a, b) of positive nodes; decreasing in each argument
    int lbeta(int a, int b) {
        auto f = [](double u, double v) { return std::lgamma(u) + std::lgamma(v) - std::lgamma(u + v); };
        Range p = nodes_[a].r, q = nodes_[b].r;
        return push(new_lbeta(e(a), e(b)), {f(p.hi, q.hi), f(p.lo, q.lo)},
                    "lbeta(n" + std::to_string(a) + ", n" + std::to_string(b) + ")", [a, b, f](const Env& env) {
                        Values out = env.vals[a];
                        for (size_t k = 0; k < out.size(); ++k) out[k] = f(out[k], env.vals[b][k]);
                        return out;
                    });
    }

    // softplus(c) + 1/2 of a tamed c: a positive node of c's shape, at least 1/2
    int positive(int c) {
        return add(unary(tame(c), unary_named("logistic")), constant(d1(c), d2(c), 0.5));
    }

    int matmul(int a, int b) {
        int m = d1(a), n = d2(a), k = d2(b);
        double bound = n * nodes_[a].r.mag() * nodes_[b].r.mag();
        return push(new_matmul(e(a), e(b)), {-bound, bound},
                    "matmul(n" + std::to_string(a) + ", n" + std::to_string(b) + ")",
                    [a, b, m, n, k](const Env& env) {
                        Values out((size_t)m * k, 0.0);
                        for (int j = 0; j < k; ++j)
                            for (int i = 0; i < m; ++i)
                                for (int l = 0; l < n; ++l)
                                    out[i + j * m] += env.vals[a][i + l * m] * env.vals[b][l + j * n];
                        return out;
                    });
    }

    // xᵀQx of a column node with a random symmetric Q.
    int quad_form(int c) {
        int n = d1(c) * d2(c);
        std::uniform_real_distribution<double> u(-1, 1);
        Values Q((size_t)n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) Q[i + j * n] = Q[j + i * n] = u(rng_);
        double bound = n * n * nodes_[c].r.mag() * nodes_[c].r.mag();
        return push(new_quad_form_dense(e(c), n, Q.data(), nullptr), {-bound, bound},
                    "quad_form(n" + std::to_string(c) + ")", [c, n, Q](const Env& env) {
                        double f = 0;
                        for (int i = 0; i < n; ++i)
                            for (int j = 0; j < n; ++j) f += env.vals[c][i] * Q[i + j * n] * env.vals[c][j];
                        return Values{f};
                    });
    }

    // A·c for a random dense A of `rows` rows (c a column).
    int left_dense(int c, int rows) {
        int n = d1(c), cols = d2(c);
        std::uniform_real_distribution<double> u(-1, 1);
        Values A((size_t)rows * n);  // row by row
        for (double& a : A) a = u(rng_);
        double bound = n * nodes_[c].r.mag();
        return push(new_left_matmul_dense(nullptr, e(c), rows, n, A.data()), {-bound, bound},
                    "left_dense(n" + std::to_string(c) + ")", [c, rows, n, cols, A](const Env& env) {
                        Values out((size_t)rows * cols, 0.0);
                        for (int b = 0; b < cols; ++b)
                            for (int r = 0; r < rows; ++r)
                                for (int k = 0; k < n; ++k) out[b * rows + r] += A[r * n + k] * env.vals[c][b * n + k];
                        return out;
                    });
    }

    // Scales a node whose entries may grow large back into [-3, 3].
    int tame(int c) {
        double m = nodes_[c].r.mag();
        if (m <= 6) return c;
        return scalar_mult(constant(1, 1, 3.0 / m), c);
    }

    // The dense values of every node at x with the current parameters.
    std::vector<Values> evaluate(const Values& x) const {
        std::vector<Values> vals;
        for (const Node& n : nodes_) vals.push_back(n.eval(Env{x, theta_, vals}));
        return vals;
    }

    // Fresh parameter values, each from its own range.
    void redraw_params() {
        for (size_t k = 0; k < theta_.size(); ++k) {
            std::uniform_real_distribution<double> u(theta_range_[k].lo, theta_range_[k].hi);
            theta_[k] = u(rng_);
        }
    }

    // The atom, function or leaf kind of node i: "add", "power(0.5)", "variable".
    std::string kind(int i) const {
        const std::string& t = nodes_[i].text;
        return t.substr(0, std::min(t.find(' '), t.find("(n")));
    }

    std::string listing() const {
        std::ostringstream out;
        for (int i = 0; i < size(); ++i)
            out << "  n" << i << " = " << nodes_[i].text << "  [" << d1(i) << "x" << d2(i) << "]\n";
        return out.str();
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

  private:
    int push(expr* node, Range r, std::string text, std::function<Values(const Env&)> eval) {
        expr_retain(node);
        nodes_.push_back({node, r, std::move(text), std::move(eval)});
        return (int)nodes_.size() - 1;
    }

    std::function<Values(const Env&)> gather(int c, std::vector<int> idx) {
        return [c, idx](const Env& env) {
            Values out;
            for (int k : idx) out.push_back(env.vals[c][k]);
            return out;
        };
    }

    std::mt19937& rng_;
    int n_vars_;
    std::vector<Node> nodes_;
    Values theta_;
    std::vector<Range> theta_range_;
    std::vector<expr*> params_;
};

// ---- checking a problem over a DAG ---------------------------------------------

struct Roots {
    int objective;
    std::vector<int> constraints;
};

Values box_point(std::mt19937& rng, int n) {
    std::uniform_real_distribution<double> u(0.1, 0.9);
    Values x(n);
    for (double& v : x) v = u(rng);
    return x;
}

// Everything a solver reads at one point, in the order it asks for it.
struct Reading {
    double f;
    Values c, grad, jac, hess;
};

Reading read_in_order(problem* prob, const Values& x, double obj_w, const Values& w) {
    Reading r;
    r.f = problem_objective_forward(prob, x.data());
    problem_constraint_forward(prob, x.data());
    r.c.assign(prob->constraint_values, prob->constraint_values + prob->total_constraint_size);
    problem_gradient(prob);
    r.grad.assign(prob->gradient, prob->gradient + prob->n_vars);
    problem_jacobian(prob);
    r.jac.assign(prob->jacobian->x, prob->jacobian->x + prob->jacobian->nnz);
    // NaN first: once the lower triangle is planned, a CSR request's first
    // products assign, and a position it missed would keep this.
    CSR_Matrix* L = prob->lagrangian_hessian;
    std::fill(L->x, L->x + L->nnz, std::nan(""));
    problem_hessian(prob, obj_w, w.data());
    r.hess.assign(L->x, L->x + L->nnz);
    return r;
}

void expect_same_reading(const Reading& a, const Reading& b, const char* when) {
    EXPECT_EQ(a.f, b.f) << "objective " << when;
    EXPECT_EQ(a.c, b.c) << "constraints " << when;
    EXPECT_EQ(a.grad, b.grad) << "gradient " << when;
    EXPECT_EQ(a.jac, b.jac) << "Jacobian " << when;
    EXPECT_EQ(a.hess, b.hess) << "Hessian " << when;
}

// The objective and constraint values of a reading against the dense
// evaluation of the graph.
void expect_values(const Dag& dag, const Roots& roots, const Reading& got, const Values& x) {
    std::vector<Values> want = dag.evaluate(x);
    double fw = want[roots.objective][0];
    EXPECT_NEAR(got.f, fw, 1e-11 * std::max(1.0, std::fabs(fw))) << "objective value";
    size_t at = 0;
    for (int c : roots.constraints)
        for (double v : want[c]) {
            if (at < got.c.size()) {
                EXPECT_NEAR(got.c[at], v, 1e-11 * std::max(1.0, std::fabs(v))) << "constraint value " << at;
            }
            ++at;
        }
    EXPECT_EQ(at, got.c.size());
}

// At one point, in solver order: the values against the dense evaluation;
// the same sequence again reads the same numbers bit for bit and allocates
// nothing, also after a Hessian asked with other weights in between; then
// every derivative against finite differences. The first reading of a round
// is the first after a parameter update, where stale caches would show.
void check_round(Dag& dag, const Roots& roots, problem* prob, const Values& x, std::mt19937& rng) {
    int m = prob->total_constraint_size;
    Values w1 = random_vector(rng, m), w2 = random_vector(rng, m);
    Reading first = read_in_order(prob, x, 0.7, w1);
    expect_values(dag, roots, first, x);

    Reading again;
    EXPECT_NO_ALLOC(again = read_in_order(prob, x, 0.7, w1));
    expect_same_reading(first, again, "read twice");
    EXPECT_NO_ALLOC(problem_hessian(prob, -1.3, w2.data()));
    EXPECT_NO_ALLOC(again = read_in_order(prob, x, 0.7, w1));
    expect_same_reading(first, again, "after a Hessian with other weights");

    check_problem_derivatives(prob, x, rng);
}

// The compiled forward passes of `prob` against the per-node path of
// `reference`, a problem over the same roots made without programs: the same
// values bit for bit.
void expect_same_forward(problem* prob, problem* reference, const Values& x) {
    double f = problem_objective_forward(prob, x.data());
    problem_constraint_forward(prob, x.data());
    Values c(prob->constraint_values, prob->constraint_values + prob->total_constraint_size);
    EXPECT_EQ(f, problem_objective_forward(reference, x.data())) << "objective, compiled and per node";
    problem_constraint_forward(reference, x.data());
    EXPECT_EQ(c, Values(reference->constraint_values, reference->constraint_values + c.size()))
        << "constraints, compiled and per node";
}

// Failed assertions of the running test so far.
int failures_so_far() {
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int count = 0;
    for (int k = 0; k < r->total_part_count(); ++k) count += r->GetTestPartResult(k).failed();
    return count;
}

ProblemPtr make_problem(Dag& dag, const Roots& roots) {
    std::vector<expr*> cons;
    for (int c : roots.constraints) cons.push_back(dag.e(c));
    ProblemPtr prob(new_problem(dag.e(roots.objective), cons.data(), (int)cons.size(), false));
    problem_init_derivatives(prob.get());
    return prob;
}

// The same problem with its gradient swept node by node over whole arrays
// (no stretch swept by strips): the reference of the sweep by strips.
ProblemPtr make_whole_sweep_problem(Dag& dag, const Roots& roots) {
    const int strip = ketrin_gradient_strip;
    ketrin_gradient_strip = 0;
    ProblemPtr prob = make_problem(dag, roots);
    ketrin_gradient_strip = strip;
    EXPECT_EQ(prob->gradient_strips, nullptr);
    return prob;
}

// The same problem with its stretches swept by strips node by node
// (vjp_rows), not by compiled instructions: their reference.
ProblemPtr make_rows_sweep_problem(Dag& dag, const Roots& roots) {
    const bool compiled = ketrin_gradient_programs;
    ketrin_gradient_programs = false;
    ProblemPtr prob = make_problem(dag, roots);
    ketrin_gradient_programs = compiled;
    if (prob->gradient_strips) EXPECT_EQ(prob->gradient_strips->n_code, 0);
    return prob;
}

// What the random graphs' gradient plans hold: stretches swept by strips,
// with nodes kept strip by strip, with nodes swept whole after the strips,
// with a variable among their targets; stretches compiled.
struct StripPlanCounts {
    int stretches = 0, kept = 0, post = 0, variables = 0, compiled = 0;
} strip_plan_counts;

void count_strip_plan(const problem* prob) {
    const gradient_strip_plan* plan = prob->gradient_strips;
    for (int s = 0; s < plan->n_stretches; ++s) {
        const ketrin_problem::gradient_stretch& st = plan->stretches[s];
        ++strip_plan_counts.stretches;
        strip_plan_counts.compiled += st.n_code >= 0;
        strip_plan_counts.kept += st.n_kept > 0;
        strip_plan_counts.post += st.n_pre + st.n_post > 0;
        for (int t = 0; t < st.n_targets; ++t)
            if (plan->targets[st.targets + t].node->var_id != -1) {
                ++strip_plan_counts.variables;
                break;
            }
    }
}

// The gradient at x against the whole sweep's, to rounding.
void expect_whole_sweep_gradient(problem* prob, problem* whole, const Values& x) {
    problem_objective_forward(whole, x.data());
    problem_gradient(whole);
    Values want(whole->gradient, whole->gradient + whole->n_vars);
    problem_objective_forward(prob, x.data());
    problem_gradient(prob);
    for (int i = 0; i < prob->n_vars; ++i)
        EXPECT_NEAR(prob->gradient[i], want[i], 1e-13 * std::max(1.0, std::fabs(want[i])))
            << "gradient entry " << i << " against the whole sweep";
}

// Roots of a second problem over the same nodes: the first one's objective
// and constraints (reversed) as constraints, under a new objective.
Roots second_roots(Dag& dag, const Roots& roots) {
    Roots other;
    other.objective = roots.constraints.empty() ? dag.any_unary(roots.objective)
                                                : dag.sum(roots.constraints[0], -1);
    other.constraints.push_back(roots.objective);
    other.constraints.insert(other.constraints.end(), roots.constraints.rbegin(), roots.constraints.rend());
    return other;
}

// Graphs whose problem gave back value arrays of nodes kept strip by strip.
int released_value_graphs = 0;

// Builds the problem over the DAG's roots, registers every updatable
// parameter and checks `rounds` rounds, with new parameter values between
// rounds. With `second`, each round also reads a second problem over the same
// nodes at another point, checks it, and reads the first one again: it must
// come back as it was. Returns false, with the graph's listing, at the first
// failure.
bool check_dag(Dag& dag, const Roots& roots, std::mt19937& rng, int rounds, int points = 1,
               bool second = false) {
    int failed_before = failures_so_far();
    const uint64_t released = ketrin_released_values;
    ProblemPtr prob = make_problem(dag, roots);
    if (ketrin_released_values > released) {
        // Nodes kept strip by strip gave their value arrays back while this
        // problem holds them alone: a round without them, on points of its
        // own, before the problems made below make them again.
        ++released_value_graphs;
        std::mt19937 alone_rng(dag.size() + 7);
        check_round(dag, roots, prob.get(), box_point(alone_rng, dag.n_vars()), alone_rng);
    }
    ProblemPtr whole, by_rows;
    if (prob->gradient_strips) {
        count_strip_plan(prob.get());
        whole = make_whole_sweep_problem(dag, roots);
        by_rows = make_rows_sweep_problem(dag, roots);
    }
    ProblemPtr reference;
    {
        bool compiled = ketrin_forward_programs;
        ketrin_forward_programs = false;
        reference = make_problem(dag, roots);
        ketrin_forward_programs = compiled;
    }
    // Points of its own for the reference, leaving the graphs' stream alone.
    std::mt19937 reference_rng(dag.size());
    Roots other_roots;
    ProblemPtr other;
    if (second) {
        other_roots = second_roots(dag, roots);
        other = make_problem(dag, other_roots);
    }
    if (!dag.params().empty())
        problem_register_params(prob.get(), dag.params().data(), (int)dag.params().size());
    for (int round = 0; round < rounds; ++round) {
        for (int p = 0; p < points; ++p) {
            SCOPED_TRACE("round " + std::to_string(round) + ", point " + std::to_string(p));
            Values x = box_point(rng, dag.n_vars());
            check_round(dag, roots, prob.get(), x, rng);
            if (whole) expect_whole_sweep_gradient(prob.get(), whole.get(), x);
            if (by_rows) expect_whole_sweep_gradient(prob.get(), by_rows.get(), x);
            expect_same_forward(prob.get(), reference.get(), box_point(reference_rng, dag.n_vars()));
        }
        if (other) {
            SCOPED_TRACE("round " + std::to_string(round) + ", a second problem over the same nodes");
            Values x = box_point(rng, dag.n_vars()), y = box_point(rng, dag.n_vars());
            Values w = random_vector(rng, prob->total_constraint_size);
            Values wo = random_vector(rng, other->total_constraint_size);
            Reading before = read_in_order(prob.get(), x, 0.7, w);
            expect_values(dag, other_roots, read_in_order(other.get(), y, 1.1, wo), y);
            expect_same_reading(before, read_in_order(prob.get(), x, 0.7, w),
                                "after a second problem over the same nodes");
            check_problem_derivatives(other.get(), y, rng);
        }
        EXPECT_TRUE(ketrin_unit_stores_intact()) << "a pass wrote through the shared unit rows";
        if (failures_so_far() > failed_before) {
            std::ostringstream c;
            for (int k : roots.constraints) c << " n" << k;
            ADD_FAILURE() << "graph:\n"
                          << dag.listing() << "objective n" << roots.objective << ", constraints"
                          << c.str()
                          << (other ? "; second objective n" + std::to_string(other_roots.objective) : "");
            return false;
        }
        if (dag.params().empty()) continue;
        dag.redraw_params();
        problem_update_params(prob.get(), dag.theta().data());
    }
    return true;
}

// ---- the random generator ---------------------------------------------------------

// Leaves of every random graph over 8 variables in [0.1, 0.9]: a 2 x 2 block,
// a 3-vector, a scalar and a 1 x 3 row overlapping the first two.
constexpr int kVars = 8;
void add_leaves(Dag& dag) {
    Range box = {0.1, 0.9};
    dag.variable(2, 2, 0, box);
    dag.variable(3, 1, 4, box);
    dag.variable(1, 1, 7, box);
    dag.variable(1, 3, 2, box);
}

// A multiplier's factor: a fresh parameter, one the graph already uses, or an
// expression of parameters (the multiplier recomputes it after an update).
int coefficient(Dag& d, int rows, int cols) {
    switch (d.pick(6)) {
        case 0:
        case 1:
        case 2:
            return d.parameter(rows, cols, {-1.5, 1.5});
        case 3:
            for (int i = d.size() - 1; i >= 0; --i)
                if (d.kind(i) == "parameter" && d.d1(i) == rows && d.d2(i) == cols) return i;
            return d.parameter(rows, cols, {-1.5, 1.5});
        case 4:
            return d.unary(d.parameter(rows, cols, {-1.5, 0.4}), unary_named("exp"));
        default:
            return d.add(d.parameter(rows, cols, {-0.75, 0.75}),
                         d.fit(d.parameter(cols, rows, {-0.75, 0.75}), rows, cols));
    }
}

// One construction around a shared node s; returns the node it built last.
// Every node made on the way stays in the pool for later constructions.
int share_around(Dag& d, int s, int move) {
    int m = d.d1(s), n = d.d2(s);
    switch (move) {
        case 0:  // s + f(s)
            return d.add(s, d.any_unary(s));
        case 1:  // f(s) + s
            return d.add(d.any_unary(s), s);
        case 2:  // a s + g(s), a a parameter
            return d.add(d.scalar_mult(coefficient(d, 1, 1), s), d.any_unary(s));
        case 3:  // p ∘ f(s) + s, p a parameter of s's shape
            return d.add(d.vector_mult(coefficient(d, m, n), d.any_unary(s)), s);
        case 4:  // [s, f(s)] or [s, f(s), s]
            return d.coin() ? d.hstack({s, d.any_unary(s)}) : d.hstack({s, d.any_unary(s), s});
        case 5:  // [f(s); s; s]
            return d.vstack({d.any_unary(s), s, s});
        case 6: {  // s fitted to another node's shape, next to that node and f of it
            int t = d.pick(d.size());
            int u = d.fit(s, d.d1(t), d.d2(t));
            return d.add(d.add(u, t), d.any_unary(u));
        }
        case 7: {  // a reduction of s repeated back to s's shape, plus f(s)
            int axis = d.pick(3) - 1;
            int r = d.sum(s, axis), back;
            if (axis == -1)
                back = d.coin() ? d.promote(r, m, n) : d.broadcast(r, m, n);
            else if (axis == 0)
                back = d.broadcast(r, m, n);
            else
                back = d.broadcast(d.reshape(r, m, 1), m, n);
            return d.add(d.tame(back), d.any_unary(s));
        }
        case 8:  // f(s') mapped back, s' a transpose or reshape of s
            if (d.coin()) return d.add(d.transpose(d.any_unary(d.transpose(s))), s);
            return d.add(d.reshape(d.any_unary(d.reshape(s, m * n, 1)), m, n), s);
        case 9: {  // a chain: level k = f(level k-1) + a level k-2
            int below = s, last = d.any_unary(s);
            int levels = 3 + d.pick(3);
            for (int k = 0; k < levels; ++k) {
                int reuse = d.coin() ? below : d.scalar_mult(coefficient(d, 1, 1), below);
                int next = d.tame(d.add(d.any_unary(last), reuse));
                below = last;
                last = next;
            }
            return last;
        }
        case 10: {  // the square selections and reductions of a square q built from s
            int k = std::max(2, std::min(3, m));
            int q = d.fit(s, k, k), fq = d.any_unary(q);
            int t = d.trace(d.add(q, fq));
            int dg = d.add(d.diag_vec(d.diag_mat(q)), fq);
            return d.tame(d.vstack({d.reshape(dg, k * k, 1), d.upper_tri(fq), d.diag_mat(fq), t}));
        }
        case 11: {  // s twice under one atom, and s plus a parameter offset
            int pick = d.pick(3);
            if (pick == 0) return d.add(s, s);
            if (pick == 1) return d.hstack({s, s});
            return d.add(s, d.fit(d.parameter(1, 1 + d.pick(2), {-0.5, 0.5}), m, n));
        }
        case 12:  // -f(s) + a s
            return d.add(d.unary(d.any_unary(s), unary_named("neg")),
                         d.scalar_mult(coefficient(d, 1, 1), s));
        case 13: {  // f(g(s)) + g(s)
            int g = d.any_unary(s);
            return d.add(d.any_unary(g), g);
        }
        case 14: {  // two functions of one affine node whose Jacobian follows a parameter
            int v = d.fit(d.pick(4), m, n);
            int a = d.coin() ? d.scalar_mult(coefficient(d, 1, 1), v)
                             : d.vector_mult(coefficient(d, m, n), v);
            return d.add(d.add(d.any_unary(a), d.any_unary(a)), s);
        }
        case 15: {  // products of s with functions of itself, and functions of two of them
            int pick = d.pick(6);
            if (pick == 0) return d.add(d.tame(d.emult(s, d.any_unary(s))), s);
            if (pick == 1) return d.tame(d.matmul(d.any_unary(s), d.transpose(s)));
            if (pick == 2) return d.tame(d.quad_form(d.add(d.reshape(s, m * n, 1), d.reshape(d.any_unary(s), m * n, 1))));
            if (pick == 3) return d.add(d.fit(d.tame(d.left_dense(d.any_unary(s), 2)), m, n), s);
            if (pick == 4) {
                int x = d.positive(s);
                return d.add(d.atan2(s, d.coin() ? x : d.unary(x, unary_named("neg"))), s);
            }
            return d.add(d.tame(d.lbeta(d.positive(s), d.positive(d.any_unary(s)))), s);
        }
        case 16:  // a cumulative sum or product of s, in s's shape, beside f(s)
            return d.add(d.fit(d.tame(d.cumulative(s, d.coin())), m, n), d.any_unary(s));
        default: {  // a linear leaf over a variable next to s
            int v = d.pick(4);
            int lin = d.linear(v, m * n);
            return d.add(d.reshape(lin, m, n), d.any_unary(s));
        }
    }
}
constexpr int kMoves = 18;

// A node to build around: mostly the latest one (so constructions stack on
// each other's shared nodes), sometimes any earlier one.
int shared_choice(Dag& d) {
    int r = d.pick(4);
    if (r < 2) return d.size() - 1;
    if (r == 2) return std::max(0, d.size() - 1 - d.pick(4));
    return d.pick(d.size());
}

// Objective sum(A) + a·sum(B) + f(sum(C)) over nodes of the graph; the
// constraints always hold a node of the objective and usually B and f(B)
// (B then lies under the objective and two constraints), plus some of: A
// itself, the objective itself, a column sum of B, an affine constraint.
Roots random_roots(Dag& d, int A) {
    int B = d.size() > 5 ? 4 + d.pick(d.size() - 4) : A;
    int C = d.pick(d.size());
    int t1 = d.sum(A, -1);
    int t2 = d.coin() ? d.sum(B, -1) : d.scalar_mult(coefficient(d, 1, 1), d.sum(B, -1));
    int t3 = d.any_unary(d.tame(d.sum(C, -1)));
    int obj = d.add(d.add(t1, t2), t3);
    std::vector<int> cons;
    int inner[] = {A, B, t1, t2, t3};
    cons.push_back(inner[d.pick(5)]);
    if (d.pick(4) != 0) {
        cons.push_back(B);
        cons.push_back(d.any_unary(B));
    }
    if (d.coin()) cons.push_back(A);
    if (d.pick(4) == 0) cons.push_back(obj);
    if (d.pick(3) == 0) cons.push_back(d.sum(B, 0));
    if (d.pick(3) == 0) cons.push_back(d.coin() ? d.linear(d.pick(4), 2) : d.add(0, d.parameter(2, 2, {-0.5, 0.5})));
    if (d.pick(10) == 0) cons.clear();
    for (size_t k = cons.size(); k > 1; --k) std::swap(cons[k - 1], cons[d.pick((int)k)]);
    return {obj, cons};
}

}  // namespace

using SharedDags = EngineTest;

// The small reproductions, each next to its own kind of sharing: s = sin(v)
// or exp(v) and its parents.
TEST_F(SharedDags, FixedCases) {
    struct Case {
        const char* name;
        std::function<Roots(Dag&, int v)> build;
    };
    auto f = [](const char* n) { return unary_named(n); };
    std::vector<Case> cases = {
        {"s + exp(s)",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("sin"));
             return Roots{d.sum(d.add(s, d.unary(s, f("exp"))), -1), {}};
         }},
        {"exp(s) + s",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("sin"));
             return Roots{d.sum(d.add(d.unary(s, f("exp")), s), -1), {}};
         }},
        {"sum of [s, exp(s)]",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("sin"));
             return Roots{d.sum(d.hstack({s, d.unary(s, f("exp"))}), -1), {}};
         }},
        {"sum(s) + sum(sin(s)), s a constraint",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("exp"));
             int obj = d.add(d.sum(s, -1), d.sum(d.unary(s, f("sin")), -1));
             return Roots{obj, {s}};
         }},
        {"s + s",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("cos"));
             return Roots{d.sum(d.add(s, s), -1), {s}};
         }},
        {"a s + cos(s), a a parameter",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("sin"));
             int a = d.parameter(1, 1, {-1.5, 1.5});
             return Roots{d.sum(d.add(d.scalar_mult(a, s), d.unary(s, f("cos"))), -1), {s}};
         }},
        {"p ∘ exp(s) + s, p a parameter",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("tanh"));
             int p = d.parameter(2, 1, {-1.5, 1.5});
             int e = d.add(d.vector_mult(p, d.unary(s, f("exp"))), s);
             return Roots{d.sum(e, -1), {e, d.unary(s, f("sin"))}};
         }},
        {"[exp(s); s; s] summed",
         [&](Dag& d, int v) {
             int s = d.unary(d.transpose(v), f("sin"));
             return Roots{d.sum(d.vstack({d.unary(s, f("exp")), s, s}), -1), {s}};
         }},
        {"constraint c = sin(s) inside the objective sum(c + exp(c))",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("exp"));
             int c = d.unary(s, f("sin"));
             return Roots{d.sum(d.add(c, d.unary(c, f("exp"))), -1), {c, s, d.unary(s, f("cos"))}};
         }},
        {"s under the objective and three constraints",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("sin"));
             int obj = d.add(d.sum(d.unary(s, f("exp")), -1), d.sum(s, -1));
             return Roots{obj, {d.unary(s, f("cos")), s, d.unary(s, f("power(2)")), obj}};
         }},
        {"chain: level k = sin(level k-1) + level k-2",
         [&](Dag& d, int v) {
             int a = d.unary(v, f("sin")), b = d.unary(a, f("exp"));
             for (int k = 0; k < 5; ++k) {
                 int next = d.add(d.unary(b, f("sin")), a);
                 a = b;
                 b = next;
             }
             return Roots{d.sum(b, -1), {a, b}};
         }},
        {"transpose(exp(transpose(s))) + s",
         [&](Dag& d, int v) {
             int s = d.unary(d.reshape(v, 1, 2), f("sin"));
             int e = d.add(d.transpose(d.unary(d.transpose(s), f("exp"))), s);
             return Roots{d.sum(e, -1), {e}};
         }},
        {"broadcast(sum(s, 0)) + exp(s)",
         [&](Dag& d, int v) {
             int s = d.unary(d.hstack({v, v}), f("sin"));
             int e = d.add(d.broadcast(d.sum(s, 0), 2, 2), d.unary(s, f("exp")));
             return Roots{d.sum(e, -1), {d.sum(s, 1)}};
         }},
        {"exp(p ∘ v) + sin(p ∘ v), p a parameter",
         [&](Dag& d, int v) {
             int a = d.vector_mult(d.parameter(2, 1, {-1.5, 1.5}), v);
             int e = d.add(d.unary(a, f("exp")), d.unary(a, f("sin")));
             return Roots{d.sum(e, -1), {d.unary(a, f("cos")), a}};
         }},
        {"exp(p) s + s and p s, p a parameter under two multipliers",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("sin"));
             int p = d.parameter(1, 1, {-1.5, 0.4});
             int e = d.add(d.scalar_mult(d.unary(p, f("exp")), s), s);
             return Roots{d.sum(e, -1), {d.scalar_mult(p, d.unary(s, f("exp")))}};
         }},
        {"chained Rosenbrock over the slices v[0], v[1], constraint exp(v[0]) + sin(v[1]) - 1",
         [&](Dag& d, int v) {
             int lead = d.index(v, 1, 1, {0}), lag = d.index(v, 1, 1, {1});
             int minus = d.constant(1, 1, -1.0);
             int valley = d.add(lag, d.scalar_mult(minus, d.unary(lead, f("power(2)"))));
             int offset = d.add(d.constant(1, 1, 1.0), d.scalar_mult(minus, lead));
             int scaled = d.scalar_mult(d.parameter(1, 1, {50.0, 150.0}), d.unary(valley, f("power(2)")));
             int obj = d.sum(d.add(scaled, d.unary(offset, f("power(2)"))), -1);
             int con = d.add(d.add(d.unary(lead, f("exp")), d.unary(lag, f("sin"))), minus);
             return Roots{obj, {con}};
         }},
        {"cumsum(s) beside s and cos of it, cumprod(s) under the objective and a constraint",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("sin"));
             int cs = d.cumulative(s, false), cp = d.cumulative(s, true);
             int obj = d.sum(d.add(d.add(d.unary(cs, f("exp")), s), d.unary(cp, f("power(2)"))), -1);
             return Roots{obj, {cp, d.unary(cs, f("cos")), s}};
         }},
        {"index(s) with repeats + exp of it",
         [&](Dag& d, int v) {
             int s = d.unary(v, f("sin"));
             int i = d.index(s, 2, 2, {1, 1, 0, 1});
             return Roots{d.sum(d.add(i, d.unary(i, f("exp"))), -1), {d.trace(d.add(i, i))}};
         }},
    };

    std::mt19937 rng(61);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dag d(rng, 2);
        int v = d.variable(2, 1, 0, {0.1, 0.9});
        Roots roots = c.build(d, v);
        check_dag(d, roots, rng, 3, 2, true);
    }
}

// Term arguments made of slices, add, neg, multiples by parameters and powers
// have their Jacobians written from the affine nodes below them (argument
// recipes): pieces that cover the Jacobian once assign, overlapping ones
// (p(v) + v) add into cleared values, pieces without a power are written once
// per parameter epoch, and an argument below one evaluated by eval_jacobian
// takes that path. Each case but that one must run recipe pieces, and the
// lower triangle's sweep must assign products (the strided terms of the first
// two); values are checked as every graph is, over parameter rounds.
TEST_F(SharedDags, HessianArgumentRecipes) {
    struct Case {
        const char* name;
        std::function<Roots(Dag&, int v)> build;
        bool recipes = true;
    };
    auto f = [](const char* n) { return unary_named(n); };
    std::vector<Case> cases = {
        {"chained Rosenbrock: a (lag - lead^2)^2 + (1 - lead)^2",
         [&](Dag& d, int v) {
             int lead = d.index(v, 2, 1, {0, 1}), lag = d.index(v, 2, 1, {1, 2});
             int valley = d.add(lag, d.unary(d.unary(lead, f("power(2)")), f("neg")));
             int offset = d.add(d.constant(2, 1, 1.0), d.unary(lead, f("neg")));
             int a = d.parameter(1, 1, {0.5, 3});
             int obj = d.sum(d.add(d.scalar_mult(a, d.unary(valley, f("power(2)"))),
                                   d.unary(offset, f("power(2)"))), -1);
             return Roots{obj, {}};
         }},
        {"overlapping operands: exp(v^2 + v), v^3 - v a constraint",
         [&](Dag& d, int v) {
             int s = d.add(d.unary(v, f("power(2)")), v);
             int c = d.add(d.unary(v, f("power(3)")), d.unary(v, f("neg")));
             return Roots{d.sum(d.unary(s, f("exp")), -1), {d.unary(c, f("sin"))}};
         }},
        {"p (lead^3)^2 + a lag inside sin, p and a parameters",
         [&](Dag& d, int v) {
             int lead = d.index(v, 2, 1, {2, 0}), lag = d.index(v, 2, 1, {1, 2});
             int p = d.parameter(2, 1, {-1.5, 1.5}), a = d.parameter(1, 1, {-2, 2});
             int inner = d.unary(d.unary(lead, f("power(3)")), f("power(2)"));
             int arg = d.add(d.vector_mult(p, inner), d.scalar_mult(a, lag));
             return Roots{d.sum(d.unary(arg, f("sin")), -1), {arg}};
         }},
        {"sin(a lag - p ∘ lag + lead^2): parameter-only pieces",
         [&](Dag& d, int v) {
             int lead = d.index(v, 2, 1, {0, 1}), lag = d.index(v, 2, 1, {1, 2});
             int a = d.parameter(1, 1, {-2, 2}), p = d.parameter(2, 1, {-1.5, 1.5});
             int arg = d.add(d.add(d.scalar_mult(a, lag), d.unary(d.vector_mult(p, lag), f("neg"))),
                             d.unary(lead, f("power(2)")));
             return Roots{d.sum(d.unary(arg, f("sin")), -1), {}};
         }},
        {"t = v^2 + v[rev] under exp(t) and exp(sin(t))",
         [&](Dag& d, int v) {
             int t = d.add(d.unary(v, f("power(2)")), d.index(v, 3, 1, {2, 1, 0}));
             int obj = d.add(d.sum(d.unary(t, f("exp")), -1), d.sum(d.unary(d.unary(t, f("sin")), f("exp")), -1));
             return Roots{obj, {d.unary(t, f("cos"))}};
         },
         false},
    };
    std::mt19937 rng(77);
    uint64_t assigned = ketrin_hessian_assign_segments;
    const uint64_t csr_strided = ketrin_hessian_csr_strided_terms;
    // The first problem check_dag makes holds its nodes alone: its plan gives
    // back the Jacobians no pass reads, the later ones over the same nodes
    // (the reference paths, a second problem) build them again.
    const uint64_t released = ketrin_released_jacobians;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dag d(rng, 3);
        int v = d.variable(3, 1, 0, {0.2, 0.9});
        Roots roots = c.build(d, v);
        uint64_t before = ketrin_hessian_recipe_pieces;
        check_dag(d, roots, rng, 3, 2, true);
        if (c.recipes)
            EXPECT_GT(ketrin_hessian_recipe_pieces, before) << "no argument recipe ran";
        else
            EXPECT_EQ(ketrin_hessian_recipe_pieces, before) << "a recipe ran below an evaluated argument";
    }
    EXPECT_GT(ketrin_hessian_assign_segments, assigned) << "no product assigned";
    EXPECT_GT(ketrin_hessian_csr_strided_terms, csr_strided) << "no strided term written into the CSR";
    EXPECT_GE(ketrin_released_jacobians - released, 2u) << "no unread Jacobian given back";
}

// The Hessian plan of chained Rosenbrock gives back the Jacobians of
// power(lead) and its neg (the recipe writes the valley's from the slices);
// a second problem whose constraints read them builds them again, and both
// problems keep their derivatives right, whichever runs.
TEST_F(SharedDags, UnreadJacobiansGivenBackAndBuiltAgain) {
    auto f = [](const char* n) { return unary_named(n); };
    std::mt19937 rng(31);
    Dag d(rng, 4);
    int v = d.variable(4, 1, 0, {0.2, 0.9});
    int lead = d.index(v, 3, 1, {0, 1, 2}), lag = d.index(v, 3, 1, {1, 2, 3});
    int square = d.unary(lead, f("power(2)"));
    int minus = d.unary(square, f("neg"));
    int valley = d.add(lag, minus);
    int offset = d.add(d.constant(3, 1, 1.0), d.unary(lead, f("neg")));
    int obj = d.sum(d.add(d.scalar_mult(d.constant(1, 1, 100.0), d.unary(valley, f("power(2)"))),
                          d.unary(offset, f("power(2)"))),
                    -1);
    Roots rosenbrock{obj, {}};
    const uint64_t before = ketrin_released_jacobians;
    ProblemPtr prob = make_problem(d, rosenbrock);
    EXPECT_GE(ketrin_released_jacobians - before, 2u);
    EXPECT_EQ(d.e(square)->jacobian, nullptr);
    EXPECT_EQ(d.e(minus)->jacobian, nullptr);
    EXPECT_NE(d.e(valley)->jacobian, nullptr);
    Values x = box_point(rng, 4);
    check_round(d, rosenbrock, prob.get(), x, rng);
    // The intermediate nodes in a second problem's constraints: built again.
    Roots reading{d.sum(d.unary(valley, f("exp")), -1), {minus, valley}};
    ProblemPtr other = make_problem(d, reading);
    EXPECT_NE(d.e(square)->jacobian, nullptr);
    EXPECT_NE(d.e(minus)->jacobian, nullptr);
    for (int round = 0; round < 2; ++round) {
        Values y = box_point(rng, 4);
        check_round(d, reading, other.get(), y, rng);
        check_round(d, rosenbrock, prob.get(), y, rng);
    }
    // Only the first problem left: a new one over the constraints' nodes
    // (through a parent whose block was kept) builds them again too.
    other.reset();
    ProblemPtr again = make_problem(d, rosenbrock);
    EXPECT_NE(d.e(minus)->jacobian, nullptr) << "held by two problems: kept";
    again.reset();
    prob.reset();
    ProblemPtr first = make_problem(d, rosenbrock);
    EXPECT_EQ(d.e(minus)->jacobian, nullptr) << "one problem again: given back";
    ProblemPtr constrained = make_problem(d, Roots{obj, {valley}});
    check_round(d, Roots{obj, {valley}}, constrained.get(), box_point(rng, 4), rng);
    check_round(d, rosenbrock, first.get(), box_point(rng, 4), rng);
}

// Jacobians of variables, of their slices (contiguous: columns in the shared
// store; strided or permuted: columns of their own) and of transposes own no
// values: they point into one engine-wide store of iota and ones. Graphs over
// 6 and 40 variables (the second needs a longer store while the first is
// alive), several problems over each, a Rosenbrock valley whose add keeps
// strided maps and whose unread blocks (borrowing the slices' pattern) are
// given back and built again; freed in an order that leaves the longer store
// to go first. Every pass leaves the store intact (check_dag), and nothing
// keeps a reference once all is freed.
TEST_F(SharedDags, UnitJacobiansSharedAcrossGraphsAndProblems) {
    auto f = [](const char* n) { return unary_named(n); };
    std::mt19937 rng(404);
    const int64_t refs_before = ketrin_unit_store_refs();
    const uint64_t units = ketrin_unit_blocks, strided = ketrin_add_strided_maps;
    auto build = [&](Dag& d, int n) {
        int v = d.variable(n, 1, 0, {0.2, 0.9});
        int m = d.variable(2, 3, n - 6, {0.2, 0.9});  // overlaps v's last six entries
        std::vector<int> lead_idx, lag_idx, every_other, reversed;
        for (int k = 0; k + 1 < n; ++k) {
            lead_idx.push_back(k);
            lag_idx.push_back(k + 1);
        }
        for (int k = 0; k < n; k += 2) every_other.push_back(k);
        for (int k = n - 1; k >= 0; --k) reversed.push_back(k);
        int lead = d.index(v, n - 1, 1, lead_idx), lag = d.index(v, n - 1, 1, lag_idx);
        int valley = d.add(lag, d.unary(d.unary(lead, f("power(2)")), f("neg")));
        int offset = d.add(d.constant(n - 1, 1, 1.0), d.unary(lead, f("neg")));
        int rosen = d.sum(d.add(d.scalar_mult(d.constant(1, 1, 100.0), d.unary(valley, f("power(2)"))),
                                d.unary(offset, f("power(2)"))),
                          -1);
        // a slice of a slice, a strided and a reversed slice, a transpose
        int inner = d.index(lag, 3, 1, {1, 2, 3});
        int odd = d.index(v, (int)every_other.size(), 1, every_other);
        int back = d.index(v, n, 1, reversed);
        int t = d.transpose(m);
        int obj = d.add(rosen, d.sum(d.unary(d.add(back, v), f("exp")), -1));
        Roots roots{obj, {d.unary(inner, f("sin")), d.add(odd, d.unary(odd, f("power(3)"))),
                          d.unary(d.reshape(t, 6, 1), f("cos")), valley}};
        return std::make_pair(roots, Roots{rosen, {}});
    };
    auto small = std::make_unique<Dag>(rng, 6);
    auto large = std::make_unique<Dag>(rng, 40);
    auto again = std::make_unique<Dag>(rng, 6);
    auto [small_roots, small_rosen] = build(*small, 6);
    auto [large_roots, large_rosen] = build(*large, 40);
    auto [again_roots, again_rosen] = build(*again, 6);
    check_dag(*small, small_roots, rng, 2, 1, true);
    // the Rosenbrock part alone: its plan gives back blocks borrowing the slices' pattern
    const uint64_t released = ketrin_released_jacobians;
    ProblemPtr rosen_small = make_problem(*small, small_rosen);
    EXPECT_GT(ketrin_released_jacobians, released);
    check_dag(*large, large_roots, rng, 2, 1, true);
    check_dag(*again, again_roots, rng, 2, 1, true);
    ProblemPtr rosen_large = make_problem(*large, large_rosen);
    ProblemPtr whole_small = make_problem(*small, small_roots);  // builds the given-back blocks again
    check_round(*small, small_roots, whole_small.get(), box_point(rng, 6), rng);
    EXPECT_GT(ketrin_unit_blocks - units, 20u);
    EXPECT_GE(ketrin_add_strided_maps - strided, 6u) << "the valleys' operands keep no position list";
    EXPECT_GT(ketrin_unit_store_refs(), refs_before);
    // the long store's nodes first, while its problem lives; then the rest
    large.reset();
    check_round(*small, small_rosen, rosen_small.get(), box_point(rng, 6), rng);
    rosen_large.reset();
    small.reset();
    check_round(*again, again_roots, make_problem(*again, again_roots).get(), box_point(rng, 6), rng);
    whole_small.reset();
    again.reset();
    EXPECT_TRUE(ketrin_unit_stores_intact());
    rosen_small.reset();
    EXPECT_EQ(ketrin_unit_store_refs(), refs_before) << "a unit block was not released";
}

// A diagonal term over every entry after one over every other entry: the
// first products alternate between assigning and adding from row to row, more
// patterns than a term may cut its rows into, so the term adds and its first
// positions are cleared; in the other order the first term assigns all.
TEST_F(SharedDags, FirstWritesThatAlternateFromRowToRow) {
    auto f = [](const char* n) { return unary_named(n); };
    std::vector<int> odd;
    for (int k = 1; k < 40; k += 2) odd.push_back(k);
    std::mt19937 rng(5);
    for (bool every_first : {false, true}) {
        SCOPED_TRACE(every_first ? "every entry first" : "every other entry first");
        Dag d(rng, 40);
        int v = d.variable(40, 1, 0, {-1, 1});
        int all = d.sum(d.unary(v, f("exp")), -1);
        int some = d.sum(d.unary(d.index(v, 20, 1, odd), f("sin")), -1);
        check_dag(d, Roots{every_first ? d.add(some, all) : d.add(all, some), {}}, rng, 1);
    }
}

// s + exp(s) for s = sin(v): the Hessian is diagonal with entries
// -sin x + e^{sin x} (cos^2 x - sin x), in any order of evaluation.
TEST_F(SharedDags, SumOfANodeAndItsExponentialHasTheExactHessian) {
    for (bool exp_first : {false, true}) {
        expr* v = new_variable(2, 1, 0, 2);
        expr* s = new_sin(v);
        expr* e = exp_first ? new_add(new_exp(s), s) : new_add(s, new_exp(s));
        ProblemPtr prob(new_problem(new_sum(e, -1), nullptr, 0, false));
        problem_init_derivatives(prob.get());
        double x[] = {0.3, -0.7};
        problem_objective_forward(prob.get(), x);
        problem_constraint_forward(prob.get(), x);
        problem_gradient(prob.get());
        problem_jacobian(prob.get());
        problem_hessian(prob.get(), 1.0, nullptr);
        Dense H = dense_of(prob->lagrangian_hessian), want(2, 2);
        for (int k = 0; k < 2; ++k) {
            double sn = std::sin(x[k]), cs = std::cos(x[k]);
            want(k, k) = -sn + std::exp(sn) * (cs * cs - sn);
        }
        expect_dense_near(H, want, 1e-14);
        EXPECT_NEAR(H(0, 0), 0.5338, 1e-4);
        EXPECT_NEAR(H(1, 1), 1.2896, 1e-4);
    }
}

// A few hundred random graphs, each built from several sharing constructions
// stacked on one another, checked over three parameter rounds. Together they
// use every construction, every atom and every leaf. Forward passes run in
// strips of one or two entries (whole nodes at the default strip on graphs
// this small), so stretches computed strip by strip meet every atom too; the
// gradient sweeps those stretches backwards in strips of one to three
// entries, checked against the sweep over whole arrays as well.
TEST_F(SharedDags, RandomGraphsWithHeavySharing) {
    std::mt19937 rng(20240611);
    int used[kMoves] = {};
    std::map<std::string, int> kinds;
    const int default_strip = ketrin_forward_strip;
    const int default_gradient_strip = ketrin_gradient_strip;
    const uint64_t stretches = ketrin_forward_program_stretches, combined = ketrin_forward_program_combined;
    const uint64_t uniform = ketrin_forward_program_uniform;
    struct Restore {
        int strip, gradient_strip;
        ~Restore() {
            ketrin_forward_strip = strip;
            ketrin_gradient_strip = gradient_strip;
        }
    } restore{default_strip, default_gradient_strip};
    const uint64_t swept_before = ketrin_gradient_strip_sweeps;
    const uint64_t program_sweeps = ketrin_gradient_program_sweeps, folds = ketrin_gradient_program_folds;
    uint64_t recipe_pieces = ketrin_hessian_recipe_pieces, assigned = ketrin_hessian_assign_segments;
    const uint64_t csr_strided = ketrin_hessian_csr_strided_terms;
    const uint64_t units = ketrin_unit_blocks, strided_maps = ketrin_add_strided_maps;
    for (int graph = 0; graph < 300; ++graph) {
        SCOPED_TRACE("graph " + std::to_string(graph));
        ketrin_forward_strip = graph % 3 == 2 ? default_strip : 1 + graph % 3;
        ketrin_gradient_strip = 1 + graph % 4;
        Dag d(rng, kVars);
        add_leaves(d);
        d.any_unary(d.pick(4));
        int last = d.size() - 1;
        int steps = 2 + d.pick(4);
        for (int k = 0; k < steps; ++k) {
            int move = d.pick(kMoves);
            ++used[move];
            last = d.tame(share_around(d, shared_choice(d), move));
        }
        Roots roots = random_roots(d, last);
        for (int i = 0; i < d.size(); ++i) ++kinds[d.kind(i)];
        if (!check_dag(d, roots, rng, 3, 1, graph % 3 == 0)) return;
    }
    for (int move = 0; move < kMoves; ++move) EXPECT_GT(used[move], 20) << "construction " << move;
    EXPECT_GT(ketrin_hessian_recipe_pieces - recipe_pieces, 100u) << "argument recipes were hardly reached";
    EXPECT_GT(ketrin_hessian_assign_segments - assigned, 100u) << "the lower triangle's sweep hardly assigned";
    EXPECT_GT(ketrin_hessian_csr_strided_terms - csr_strided, 100u)
        << "CSR requests hardly wrote strided terms at their CSR positions";
    EXPECT_GT(ketrin_unit_blocks - units, 300u) << "Jacobians in the shared unit store";
    EXPECT_GT(ketrin_add_strided_maps - strided_maps, 30u) << "add's operands at a constant step";
    // (Slices of slices and variables given their run of the gradient, rare
    // here, have their own test below.)
    EXPECT_GT(ketrin_gradient_strip_sweeps - swept_before, 1000u) << "stretches swept by strips";
    std::printf("compiled reverse stretches run %llu, nodes folded %llu\n",
                (unsigned long long)(ketrin_gradient_program_sweeps - program_sweeps),
                (unsigned long long)(ketrin_gradient_program_folds - folds));
    EXPECT_GT(ketrin_gradient_program_sweeps - program_sweeps, 1000u) << "stretches swept by instructions";
    EXPECT_GT(ketrin_gradient_program_folds - folds, 100u) << "nodes folded into their parent's instruction";
    EXPECT_GT(strip_plan_counts.compiled, 30) << "stretches compiled";
    EXPECT_GT(strip_plan_counts.stretches, 40) << "stretches planned";
    EXPECT_GT(strip_plan_counts.kept, 30) << "with nodes kept strip by strip";
    std::printf("graphs whose problem gave back value arrays %d\n", released_value_graphs);
    EXPECT_GT(released_value_graphs, 20) << "value arrays of nodes kept strip by strip given back";
    // The compiled passes ran stretches strip by strip and combined instructions.
    std::printf("compiled stretches run %llu, instructions combined %llu\n",
                (unsigned long long)(ketrin_forward_program_stretches - stretches),
                (unsigned long long)(ketrin_forward_program_combined - combined));
    EXPECT_GT(ketrin_forward_program_stretches - stretches, 1000u);
    EXPECT_GT(ketrin_forward_program_combined - combined, 50u);
    // Constants of one number everywhere were read as that number.
    EXPECT_GT(ketrin_forward_program_uniform - uniform, 20u) << "operands read as one number";
    std::vector<std::string> every = {"variable", "parameter", "constant", "linear", "add",
                                      "scalar_mult", "vector_mult", "hstack", "vstack", "index",
                                      "diag_mat", "upper_tri", "transpose", "reshape", "promote",
                                      "broadcast", "sum", "trace", "diag_vec", "atan2", "lbeta", "cumsum",
                                      "cumprod"};
    for (const Unary& u : unaries()) every.push_back(u.name);
    for (const std::string& k : every) EXPECT_GT(kinds[k], 0) << k << " never built";
}

// Constraints made of elementwise functions, as in c = exp(a) + sin(b) - 1:
// a constraint f(P) + g(Q) + p, p + f(P) or f(P) alone over random shared
// nodes P, Q (variables, slices, sums, parameters, ...), sometimes read by
// the objective too, sometimes next to a second constraint. The functions
// run folded into their reader in the compiled forward pass (stored on the
// way when their derivatives read the value), their Jacobians are formed in
// one pass, and a lone constraint only its problem reads has its Jacobian
// written in place; each graph is checked like the random graphs above and
// read bit for bit like a problem made with none of these paths.
TEST_F(SharedDags, ElementwiseConstraintsFoldedAndWrittenInPlace) {
    std::mt19937 rng(20261215);
    const int default_strip = ketrin_forward_strip;
    struct Restore {
        int strip;
        ~Restore() {
            ketrin_forward_strip = strip;
            ketrin_forward_programs = true;
            ketrin_jacobian_in_place = true;
            ketrin_elementwise_fused = true;
        }
    } restore{default_strip};
    const uint64_t folded = ketrin_forward_program_functions_folded;
    const uint64_t stored = ketrin_forward_program_functions_stored;
    const uint64_t fused = ketrin_elementwise_fused_jacobians;
    const uint64_t in_place = ketrin_jacobians_in_place;
    int planned_in_place = 0, chains = 0;
    for (int graph = 0; graph < 120; ++graph) {
        SCOPED_TRACE("graph " + std::to_string(graph));
        ketrin_forward_strip = graph % 3 == 2 ? default_strip : 1 + graph % 3;
        Dag d(rng, kVars);
        add_leaves(d);
        d.any_unary(d.pick(4));
        int last = d.size() - 1;
        for (int k = 1 + d.pick(3); k > 0; --k) last = d.tame(share_around(d, shared_choice(d), d.pick(kMoves)));
        Roots roots = random_roots(d, last);
        int P = d.pick(d.size()), Q = d.fit(d.pick(d.size()), d.d1(P), d.d2(P));
        int fP = d.any_unary(d.tame(P)), gQ = d.any_unary(d.tame(Q));
        int con;
        switch (graph % 4) {
            case 0: con = d.add(d.add(fP, gQ), d.constant(d.d1(P), d.d2(P), -1.0)); break;
            case 1: con = d.add(d.parameter(d.d1(P), d.d2(P), {-1, 1}), fP); break;
            case 2: con = fP; break;
            default: con = d.add(fP, d.any_unary(d.tame(fP))); break;
        }
        roots.constraints = {con};
        if (graph % 5 == 4) roots.constraints.push_back(roots.objective);
        if (graph % 7 == 3) roots.objective = d.add(roots.objective, d.sum(con, -1));
        // The switch is read when a node's Jacobian is made (a node taking
        // the one pass gets no f' buffer), and the nodes keep their blocks
        // across problems: off from the first problem on, so the checks
        // and the reference run the generic path and the problem below,
        // switched on, the one pass.
        ketrin_elementwise_fused = false;
        if (!check_dag(d, roots, rng, 2, 1, graph % 3 == 0)) return;

        // The reference first, alone: a node held by two problems is not
        // written in place.
        std::vector<Values> xs, ws;
        std::vector<Reading> want;
        {
            ketrin_forward_programs = ketrin_jacobian_in_place = false;
            ProblemPtr reference = make_problem(d, roots);
            ketrin_forward_programs = ketrin_jacobian_in_place = true;
            EXPECT_EQ(reference->n_jacobian_in_place, 0);
            for (int p = 0; p < 2; ++p) {
                xs.push_back(box_point(rng, d.n_vars()));
                ws.push_back(random_vector(rng, reference->total_constraint_size));
                want.push_back(read_in_order(reference.get(), xs[p], 0.9, ws[p]));
            }
            ketrin_elementwise_fused = true;
        }
        ProblemPtr prob = make_problem(d, roots);
        planned_in_place += prob->n_jacobian_in_place > 0;
        chains += prob->n_jacobian_in_place > 1;
        const uint64_t passes = ketrin_jacobians_in_place;
        for (int p = 0; p < 2; ++p)
            expect_same_reading(read_in_order(prob.get(), xs[p], 0.9, ws[p]), want[p], "against the per-node paths");
        EXPECT_EQ(ketrin_jacobians_in_place > passes, prob->n_jacobian_in_place > 0);
        // A second problem over the same nodes: the first copies its
        // constraint's block again while both live, and writes in place
        // once the second is gone.
        {
            Roots other_roots = second_roots(d, roots);
            ProblemPtr other = make_problem(d, other_roots);
            const uint64_t shared = ketrin_jacobians_in_place;
            expect_same_reading(read_in_order(prob.get(), xs[0], 0.9, ws[0]), want[0], "next to a second problem");
            EXPECT_EQ(ketrin_jacobians_in_place, shared);
            Values y = box_point(rng, d.n_vars());
            read_in_order(other.get(), y, 1.1, random_vector(rng, other->total_constraint_size));
        }
        expect_same_reading(read_in_order(prob.get(), xs[1], 0.9, ws[1]), want[1], "after the second problem");
    }
    std::printf("functions folded %llu (stored %llu), Jacobians in one pass %llu, in place %llu (%d problems, %d with a chain of adds)\n",
                (unsigned long long)(ketrin_forward_program_functions_folded - folded),
                (unsigned long long)(ketrin_forward_program_functions_stored - stored),
                (unsigned long long)(ketrin_elementwise_fused_jacobians - fused),
                (unsigned long long)(ketrin_jacobians_in_place - in_place), planned_in_place, chains);
    EXPECT_GT(ketrin_forward_program_functions_folded - folded, 100u);
    EXPECT_GT(ketrin_forward_program_functions_stored - stored, 50u);
    EXPECT_GT(ketrin_elementwise_fused_jacobians - fused, 500u);
    EXPECT_GT(ketrin_jacobians_in_place - in_place, 100u);
    EXPECT_GT(planned_in_place, 20);
    EXPECT_GT(chains, 10);
}

// Chained-Rosenbrock-like sums over overlapping slices of x, plus cubes
// through a chain of slices (nodes of another size than their stretch, swept
// whole before the strips; with three slices, one after a slice with rows of
// its stretch, which the stretch then sweeps whole), with x's adjoint written
// straight into the gradient: the sweep by strips against the exact gradient
// and the whole sweep, for strips that do and do not divide the stretch.
TEST_F(SharedDags, GradientByStripsOverSlicesAndIntoTheGradient) {
    const int n = 11;
    const int forward_strip = ketrin_forward_strip, gradient_strip = ketrin_gradient_strip;
    struct Restore {
        int f, g;
        ~Restore() {
            ketrin_forward_strip = f;
            ketrin_gradient_strip = g;
        }
    } restore{forward_strip, gradient_strip};
    for (int chain : {2, 3})
    for (int strip : {1, 2, 3, 4}) {
        SCOPED_TRACE("strip " + std::to_string(strip) + ", chain of " + std::to_string(chain) + " slices");
        ketrin_forward_strip = 2;
        ketrin_gradient_strip = strip;
        // x[0:n-1], then its entries 1.. (chain 2) or 0..n-3, then 1.. (chain 3)
        std::vector<int> lead(n - 1), lag(n - 1), from_one(n - 2), first(n - 2), again(n - 3);
        for (int i = 0; i < n - 1; ++i) {
            lead[i] = i;
            lag[i] = i + 1;
        }
        for (int i = 0; i < n - 2; ++i) {
            from_one[i] = i + 1;
            first[i] = i;
        }
        for (int i = 0; i < n - 3; ++i) again[i] = i + 1;
        double hundred = 100.0;
        std::vector<double> ones(n - 1, 1.0);
        expr* x = new_variable(n, 1, 0, n);
        expr* a = new_index(x, n - 1, 1, lead.data(), n - 1);
        expr* b = new_index(x, n - 1, 1, lag.data(), n - 1);
        expr* valley = new_add(b, new_neg(new_power(a, 2.0)));
        expr* offset = new_add(new_parameter(n - 1, 1, -1, n, ones.data()), new_neg(a));
        expr* scaled = new_scalar_mult(new_parameter(1, 1, -1, n, &hundred), new_power(valley, 2.0));
        expr* rosen = new_sum(new_add(scaled, new_power(offset, 2.0)), -1);
        expr* whole_lead = new_index(x, n - 1, 1, lead.data(), n - 1);
        expr* cubed = chain == 2 ? new_index(whole_lead, n - 2, 1, from_one.data(), n - 2)
                                 : new_index(new_index(whole_lead, n - 2, 1, first.data(), n - 2), n - 3, 1,
                                             again.data(), n - 3);
        expr* cubes = new_sum(new_power(cubed, 3.0), -1);
        expr* f = new_add(rosen, cubes);
        ProblemPtr prob(new_problem(f, nullptr, 0, false));
        problem_init_derivatives(prob.get());
        ASSERT_NE(prob->gradient_strips, nullptr);
        count_strip_plan(prob.get());
        ProblemPtr whole(nullptr), by_rows(nullptr);
        {
            ketrin_gradient_strip = 0;
            whole.reset(new_problem(f, nullptr, 0, false));
            problem_init_derivatives(whole.get());
            ketrin_gradient_strip = strip;
            ketrin_gradient_programs = false;
            by_rows.reset(new_problem(f, nullptr, 0, false));
            problem_init_derivatives(by_rows.get());
            ketrin_gradient_programs = true;
        }
        std::mt19937 rng(7 + strip);
        Values xv = box_point(rng, n);
        Values want(n, 0.0);
        for (int i = 0; i + 1 < n; ++i) {
            double v = xv[i + 1] - xv[i] * xv[i], o = 1.0 - xv[i];
            want[i] += -400.0 * xv[i] * v - 2.0 * o;
            want[i + 1] += 200.0 * v;
        }
        for (int i = 1; i < (chain == 2 ? n - 1 : n - 2); ++i) want[i] += 3.0 * xv[i] * xv[i];
        const uint64_t before = ketrin_gradient_strip_sweeps, compiled = ketrin_gradient_program_sweeps;
        problem_objective_forward(prob.get(), xv.data());
        EXPECT_NO_ALLOC(problem_gradient(prob.get()));
        EXPECT_GT(ketrin_gradient_strip_sweeps, before);
        EXPECT_GT(ketrin_gradient_program_sweeps, compiled) << "the compiled sweep";
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(prob->gradient[i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i]))) << "entry " << i;
        expect_whole_sweep_gradient(prob.get(), whole.get(), xv);
        expect_whole_sweep_gradient(prob.get(), by_rows.get(), xv);
        check_problem_derivatives(prob.get(), xv, rng);
    }
    EXPECT_GT(strip_plan_counts.post, 0) << "a slice of a slice swept whole";
    EXPECT_GT(strip_plan_counts.variables, 0) << "x given its run of the gradient";
}
