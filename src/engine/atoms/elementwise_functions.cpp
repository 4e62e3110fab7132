// The elementwise univariate functions: for each, its value f(x), its
// derivative f'(x) per entry and its weighted second derivative w·f''(x) per
// entry. x is the child's value, v the atom's own value (forward has run).
#include <algorithm>
#include <cmath>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/jacobian_steps.h"

namespace {

// value[k] = F(child value k), after refreshing the child.
template <double (*F)(double)>
void forward_of(expr* node, const double*) {
    expr* g = node->left;
    for (int k = 0; k < node->size; ++k) node->value[k] = F(g->value[k]);
}
template <double (*F)(double)>
void forward_rows_of(expr* node, int lo, int hi) {
    const double* v = rows_of(node->left, lo);
    double* out = rows_of(node, lo);
    for (int k = 0; k < hi - lo; ++k) out[k] = F(v[k]);
}

// Restricted framework: f' and w·f'' written straight into the diagonal
// Jacobian and Hessian of a variable child.
template <local_jacobian_fn D1>
void restricted_eval_jacobian(expr* node) {
    D1(node, node->jacobian->x);
}
template <local_wsum_hess_fn D2>
void restricted_eval_wsum_hess(expr* node, const double* w) {
    D2(node, node->wsum_hess->x, w);
}

// Elementwise framework over any child. `jacobian` (optional) forms the
// Jacobian's values in one pass (elementwise_jacobian). A compiled forward
// pass runs F as an opcode (row_fn).
template <double (*F)(double)>
expr* make_elementwise(expr* child, local_jacobian_fn d1, local_wsum_hess_fn d2,
                       eval_jacobian_fn jacobian = nullptr, vjp_rows_fn vjp_rows = nullptr) {
    expr* node = new_elementwise(child);
    if (!node) return nullptr;
    node->forward = forward_of<F>;
    node->forward_rows = forward_rows_of<F>;
    node->row_op = EXPR_ROW_FUNC;
    node->row_fn = F;
    node->local_jacobian = d1;
    node->local_wsum_hess = d2;
    if (jacobian) node->eval_jacobian = jacobian;
    node->vjp_rows = vjp_rows;
    return node;
}

// A function whose argument should be a variable: the diagonal shortcut for a
// variable child; any other child (an affine map inside a log barrier, say)
// goes through the elementwise framework, with the same derivative values.
template <double (*F)(double), local_jacobian_fn D1, local_wsum_hess_fn D2>
expr* make_restricted(expr* child, eval_jacobian_fn jacobian = nullptr, vjp_rows_fn vjp_rows = nullptr) {
    if (child->var_id == -1) return make_elementwise<F>(child, D1, D2, jacobian, vjp_rows);
    expr* node = new_restricted(child);
    if (!node) return nullptr;
    node->forward = forward_of<F>;
    node->forward_rows = forward_rows_of<F>;
    node->row_op = EXPR_ROW_FUNC;
    node->row_fn = F;
    node->eval_jacobian = restricted_eval_jacobian<D1>;
    node->eval_wsum_hess = restricted_eval_wsum_hess<D2>;
    node->local_jacobian = D1;
    node->local_wsum_hess = D2;
    node->vjp_rows = vjp_rows;
    return node;
}

const double* child_values(expr* node) { return node->left->value; }

// ---- exp -------------------------------------------------------------------

double exp_f(double x) { return std::exp(x); }
// f' = e^x, the value itself
void exp_d1(expr* node, double* out) {
    for (int k = 0; k < node->size; ++k) out[k] = node->value[k];
}
// w·f'' = w·e^x
void exp_d2(expr* node, double* out, const double* w) {
    for (int k = 0; k < node->size; ++k) out[k] = w[k] * node->value[k];
}
// The Jacobian in one pass, e^x read from the value (no second exp)
void exp_jacobian(expr* node) {
    const double* v = node->value;
    elementwise_jacobian(node, [v](int k) { return v[k]; });
}
void exp_vjp_rows(expr* node, int lo, int hi) {
    const double* v = node->value;
    elementwise_vjp_rows(node, lo, hi, [v](int k) { return v[k]; });
}

// ---- sin, cos --------------------------------------------------------------

double sin_f(double x) { return std::sin(x); }
// f' = cos x
void sin_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = std::cos(x[k]);
}
// w·f'' = -w·sin x
void sin_d2(expr* node, double* out, const double* w) {
    for (int k = 0; k < node->size; ++k) out[k] = -w[k] * node->value[k];
}
void sin_jacobian(expr* node) {
    const double* x = child_values(node);
    elementwise_jacobian(node, [x](int k) { return std::cos(x[k]); });
}
void sin_vjp_rows(expr* node, int lo, int hi) {
    const double* x = child_values(node);
    elementwise_vjp_rows(node, lo, hi, [x](int k) { return std::cos(x[k]); });
}

double cos_f(double x) { return std::cos(x); }
// f' = -sin x
void cos_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = -std::sin(x[k]);
}
// w·f'' = -w·cos x
void cos_d2(expr* node, double* out, const double* w) {
    for (int k = 0; k < node->size; ++k) out[k] = -w[k] * node->value[k];
}
void cos_jacobian(expr* node) {
    const double* x = child_values(node);
    elementwise_jacobian(node, [x](int k) { return -std::sin(x[k]); });
}
void cos_vjp_rows(expr* node, int lo, int hi) {
    const double* x = child_values(node);
    elementwise_vjp_rows(node, lo, hi, [x](int k) { return -std::sin(x[k]); });
}

// ---- sinh, tanh, asinh -----------------------------------------------------

double sinh_f(double x) { return std::sinh(x); }
// f' = cosh x
void sinh_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = std::cosh(x[k]);
}
// w·f'' = w·sinh x
void sinh_d2(expr* node, double* out, const double* w) {
    for (int k = 0; k < node->size; ++k) out[k] = w[k] * node->value[k];
}

double tanh_f(double x) { return std::tanh(x); }
// f' = 1 / cosh² x
void tanh_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) {
        double c = std::cosh(x[k]);
        out[k] = 1.0 / (c * c);
    }
}
// w·f'' = -2·w·tanh x / cosh² x
void tanh_d2(expr* node, double* out, const double* w) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) {
        double c = std::cosh(x[k]);
        out[k] = node->value[k] * (-2.0) / (c * c) * w[k];
    }
}

double asinh_f(double x) { return std::asinh(x); }
// f' = 1 / sqrt(x² + 1)
void asinh_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = 1.0 / std::sqrt(x[k] * x[k] + 1.0);
}
// w·f'' = -x·w / (x² + 1)^1.5
void asinh_d2(expr* node, double* out, const double* w) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k)
        out[k] = (-x[k] * w[k]) / std::pow(x[k] * x[k] + 1.0, 1.5);
}

// ---- logistic (softplus) -----------------------------------------------------

// log(1 + e^x) without overflow: for x >= 0 it is x + log(1 + e^-x).
double logistic_f(double x) {
    if (x >= 0) return x + std::log(std::exp(-x) + 1.0);
    return std::log(std::exp(x) + 1.0);
}
// f' = the sigmoid 1 / (1 + e^-x), in the form that cannot overflow
void logistic_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) {
        if (x[k] >= 0) {
            out[k] = 1.0 / (std::exp(-x[k]) + 1.0);
        } else {
            double e = std::exp(x[k]);
            out[k] = e / (e + 1.0);
        }
    }
}
// w·f'' = w·s·(1 - s), s the sigmoid (computed here: the reverse passes ask
// for it without the node's Jacobian values)
void logistic_d2(expr* node, double* out, const double* w) {
    logistic_d1(node, out);
    for (int k = 0; k < node->size; ++k) out[k] = (1.0 - out[k]) * out[k] * w[k];
}

// ---- xexp --------------------------------------------------------------------

double xexp_f(double x) { return x * std::exp(x); }
// f' = e^x·(x + 1)
void xexp_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = std::exp(x[k]) * (x[k] + 1.0);
}
// w·f'' = (x + 2)·w·e^x
void xexp_d2(expr* node, double* out, const double* w) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = (x[k] + 2.0) * w[k] * std::exp(x[k]);
}

// ---- normal_cdf ----------------------------------------------------------------

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInvSqrt2Pi = 0.3989422804014327;

double normal_cdf_f(double x) { return 0.5 * (std::erf(x / kSqrt2) + 1.0); }
// f' = the standard normal density
void normal_cdf_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = std::exp((-0.5 * x[k]) * x[k]) * kInvSqrt2Pi;
}
// w·f'' = -x·density(x)·w
void normal_cdf_d2(expr* node, double* out, const double* w) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k)
        out[k] = (-x[k]) * (std::exp((-0.5 * x[k]) * x[k]) * kInvSqrt2Pi) * w[k];
}

// ---- power -------------------------------------------------------------------

double exponent_of(expr* node) { return reinterpret_cast<power_expr*>(node)->exponent; }

// value = x^p. The square, the most common power, is x·x: the same
// correctly rounded value as pow, without its cost.
void power_forward_rows(expr* node, int lo, int hi) {
    double p = exponent_of(node);
    const double* v = rows_of(node->left, lo);
    double* out = rows_of(node, lo);
    if (p == 2.0) {
        for (int k = 0; k < hi - lo; ++k) out[k] = v[k] * v[k];
    } else {
        for (int k = 0; k < hi - lo; ++k) out[k] = std::pow(v[k], p);
    }
}
void power_forward(expr* node, const double*) { power_forward_rows(node, 0, node->size); }
// f' = p·x^(p-1); exactly 0 for p = 0, where pow(0, -1) would make it NaN at 0
void power_d1(expr* node, double* out) {
    const double* x = child_values(node);
    double p = exponent_of(node);
    if (p == 0.0) {
        std::fill(out, out + node->size, 0.0);
    } else if (p == 2.0) {  // pow(x, 1) is x
        for (int k = 0; k < node->size; ++k) out[k] = x[k] * 2.0;
    } else {
        for (int k = 0; k < node->size; ++k) out[k] = std::pow(x[k], p - 1.0) * p;
    }
}
// child adjoint += f' ∘ adjoint; the square's f' = 2x is formed in the same
// pass (the values power_d1 gives, without its array).
void power_vjp(expr* node, double* scratch) {
    if (exponent_of(node) != 2.0) {
        elementwise_vjp(node, scratch);
        return;
    }
    const double* x = child_values(node);
    adjoint_push_scaled(node, node->left, [x](int k) { return x[k] * 2.0; });
}
// The same product on rows [lo, hi), f' as power_d1 forms it.
void power_vjp_rows(expr* node, int lo, int hi) {
    const double* x = child_values(node) + lo;
    const double* w = adjoint_rows(node, lo);
    double p = exponent_of(node);
    if (p == 2.0) {
        adjoint_rows_push(node->left, lo, hi, 0, [x, w](int k) { return x[k] * 2.0 * w[k]; });
    } else if (p == 0.0) {
        adjoint_rows_push(node->left, lo, hi, 0, [w](int k) { return 0.0 * w[k]; });
    } else {
        adjoint_rows_push(node->left, lo, hi, 0,
                          [x, w, p](int k) { return std::pow(x[k], p - 1.0) * p * w[k]; });
    }
}
// w·f'' = w·p·(p-1)·x^(p-2); exactly 0 for p = 0 and p = 1 (x^p is affine
// there, but the pole of x^(p-2) at 0 would give 0·inf = NaN)
void power_d2(expr* node, double* out, const double* w) {
    const double* x = child_values(node);
    double p = exponent_of(node);
    if (p == 0.0 || p == 1.0) {
        std::fill(out, out + node->size, 0.0);
    } else if (p == 2.0) {  // pow(x, 0) is 1
        for (int k = 0; k < node->size; ++k) out[k] = w[k] * 2.0;
    } else {
        for (int k = 0; k < node->size; ++k)
            out[k] = w[k] * p * (p - 1.0) * std::pow(x[k], p - 2.0);
    }
}

// ---- log, entr, tan, atanh ---------------------------------------------------

double log_f(double x) { return std::log(x); }
// f' = 1/x
void log_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = 1.0 / x[k];
}
// w·f'' = -w/x²
void log_d2(expr* node, double* out, const double* w) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = -w[k] / (x[k] * x[k]);
}
void log_jacobian(expr* node) {
    const double* x = child_values(node);
    elementwise_jacobian(node, [x](int k) { return 1.0 / x[k]; });
}
void log_vjp_rows(expr* node, int lo, int hi) {
    const double* x = child_values(node);
    elementwise_vjp_rows(node, lo, hi, [x](int k) { return 1.0 / x[k]; });
}

// 0 at x = 0, the limit (-0·log 0 would be NaN)
double entr_f(double x) { return x == 0.0 ? 0.0 : -x * std::log(x); }
// f' = -log x - 1
void entr_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = -std::log(x[k]) - 1.0;
}
// w·f'' = -w/x
void entr_d2(expr* node, double* out, const double* w) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = -w[k] / x[k];
}

double tan_f(double x) { return std::tan(x); }
// f' = 1 / cos² x
void tan_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) {
        double c = std::cos(x[k]);
        out[k] = 1.0 / (c * c);
    }
}
// w·f'' = 2·w·tan x / cos² x
void tan_d2(expr* node, double* out, const double* w) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) {
        double c = std::cos(x[k]);
        out[k] = w[k] * 2.0 * node->value[k] / (c * c);
    }
}

double atanh_f(double x) { return std::atanh(x); }
// f' = 1 / (1 - x²)
void atanh_d1(expr* node, double* out) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) out[k] = 1.0 / (1.0 - x[k] * x[k]);
}
// w·f'' = 2·x·w / (1 - x²)²
void atanh_d2(expr* node, double* out, const double* w) {
    const double* x = child_values(node);
    for (int k = 0; k < node->size; ++k) {
        double q = 1.0 - x[k] * x[k];
        out[k] = x[k] * 2.0 * w[k] / (q * q);
    }
}

}  // namespace

extern "C" {

expr* new_exp(expr* child) { return make_elementwise<exp_f>(child, exp_d1, exp_d2, exp_jacobian, exp_vjp_rows); }
expr* new_sin(expr* child) { return make_elementwise<sin_f>(child, sin_d1, sin_d2, sin_jacobian, sin_vjp_rows); }
expr* new_cos(expr* child) { return make_elementwise<cos_f>(child, cos_d1, cos_d2, cos_jacobian, cos_vjp_rows); }
expr* new_sinh(expr* child) { return make_elementwise<sinh_f>(child, sinh_d1, sinh_d2); }
expr* new_tanh(expr* child) { return make_elementwise<tanh_f>(child, tanh_d1, tanh_d2); }
expr* new_asinh(expr* child) { return make_elementwise<asinh_f>(child, asinh_d1, asinh_d2); }
expr* new_logistic(expr* child) {
    return make_elementwise<logistic_f>(child, logistic_d1, logistic_d2);
}
expr* new_xexp(expr* child) { return make_elementwise<xexp_f>(child, xexp_d1, xexp_d2); }
expr* new_normal_cdf(expr* child) {
    return make_elementwise<normal_cdf_f>(child, normal_cdf_d1, normal_cdf_d2);
}

// The record is larger than the base: it carries the exponent.
expr* new_power(expr* child, double p) {
    power_expr* P = ketrin_zero_array<power_expr>(1);
    if (!P) return nullptr;
    expr* node = &P->base;
    auto release = ketrin_on_failure([&] { free_expr(node); });
    init_elementwise(node, child);
    release.dismiss();
    P->exponent = p;
    node->forward = power_forward;
    node->forward_rows = power_forward_rows;
    node->row_op = EXPR_ROW_POWER;
    node->vjp = power_vjp;
    node->vjp_rows = power_vjp_rows;
    node->reads_own_value = false;  // its derivatives read the child's value only
    node->local_jacobian = power_d1;
    node->local_wsum_hess = power_d2;
    return node;
}

expr* new_log(expr* child) { return make_restricted<log_f, log_d1, log_d2>(child, log_jacobian, log_vjp_rows); }
expr* new_entr(expr* child) { return make_restricted<entr_f, entr_d1, entr_d2>(child); }
expr* new_tan(expr* child) { return make_restricted<tan_f, tan_d1, tan_d2>(child); }
expr* new_atanh(expr* child) { return make_restricted<atanh_f, atanh_d1, atanh_d2>(child); }

// power, for the Hessian's argument recipes (jacobian_steps.h).
bool power_jacobian_step(expr* node, jacobian_step* step) {
    if (node->local_jacobian != power_d1 || node->eval_jacobian != eval_jacobian_elementwise) return false;
    *step = jacobian_step{JACOBIAN_STEP_POWER, nullptr, exponent_of(node)};
    return true;
}

}  // extern "C"
