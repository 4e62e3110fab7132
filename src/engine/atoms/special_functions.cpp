// The elementwise special functions: for each, its value f(x), its derivative
// f'(x) and its second derivative f''(x) at the child's entry x (some read
// the atom's own value v = f(x) as well). The elementwise framework
// (elementwise.h) turns them into the Jacobian diag(f')·J and the second-order
// term Jᵀ·diag(w ∘ f'')·J.
//
// Values follow R: NaN outside the domain, ±Inf at poles, and the accurate
// forms R uses where a direct formula would lose digits (log1p, expm1, the
// normal tails, the logistic in both tails).
#include "engine/atoms/special_functions.h"

#include <cfloat>
#include <cmath>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/special_math.h"

namespace {

using ketrin_special::kNaN;

constexpr double kInvSqrt2Pi = 0.39894228040143267794;  // 1/√(2π)
constexpr double kLogSqrt2Pi = 0.91893853320467274178;  // log √(2π)
constexpr double kSqrtHalf = 0.70710678118654752440;    // 1/√2

// A function of one entry: the value at x, and its derivatives at x given
// the value v there.
typedef double (*value_fn)(double x);
typedef double (*derivative_fn)(double x, double v);

template <value_fn F>
void forward_of(expr* node, const double*) {
    const double* x = node->left->value;
    for (int k = 0; k < node->size; ++k) node->value[k] = F(x[k]);
}
template <value_fn F>
void forward_rows_of(expr* node, int lo, int hi) {
    const double* x = rows_of(node->left, lo);
    double* out = rows_of(node, lo);
    for (int k = 0; k < hi - lo; ++k) out[k] = F(x[k]);
}

// f' per entry; a function whose derivatives do not read its value is given
// 0 for v (its value may then not be kept after the forward pass).
template <derivative_fn D1, bool ReadsValue>
void d1_of(expr* node, double* out) {
    const double* x = node->left->value;
    for (int k = 0; k < node->size; ++k) out[k] = D1(x[k], ReadsValue ? node->value[k] : 0.0);
}
// w·f'' per entry
template <derivative_fn D2, bool ReadsValue>
void d2_of(expr* node, double* out, const double* w) {
    const double* x = node->left->value;
    for (int k = 0; k < node->size; ++k) out[k] = w[k] * D2(x[k], ReadsValue ? node->value[k] : 0.0);
}

// The Jacobian's values in one pass (elementwise_jacobian), f' as d1_of forms it.
template <derivative_fn D1, bool ReadsValue>
void jacobian_of(expr* node) {
    const double* x = node->left->value;
    const double* v = node->value;
    elementwise_jacobian(node, [x, v](int k) { return D1(x[k], ReadsValue ? v[k] : 0.0); });
}

// The vector-Jacobian product on rows, f' as d1_of forms it.
template <derivative_fn D1, bool ReadsValue>
void vjp_rows_of(expr* node, int lo, int hi) {
    const double* x = node->left->value;
    const double* v = node->value;
    elementwise_vjp_rows(node, lo, hi, [x, v](int k) { return D1(x[k], ReadsValue ? v[k] : 0.0); });
}

template <value_fn F, derivative_fn D1, derivative_fn D2, bool ReadsValue>
expr* make_special(expr* child) {
    expr* node = new_elementwise(child);
    if (!node) return nullptr;
    node->forward = forward_of<F>;
    node->forward_rows = forward_rows_of<F>;
    node->row_op = EXPR_ROW_FUNC;
    node->row_fn = F;
    node->eval_jacobian = jacobian_of<D1, ReadsValue>;
    node->vjp_rows = vjp_rows_of<D1, ReadsValue>;
    node->local_jacobian = d1_of<D1, ReadsValue>;
    node->local_wsum_hess = d2_of<D2, ReadsValue>;
    node->reads_own_value = ReadsValue;
    return node;
}

bool is_pole_of_gamma(double x) { return x <= 0 && std::isfinite(x) && x == std::nearbyint(x); }

// ---- atan, asin, acos, acosh ---------------------------------------------------

double atan_f(double x) { return std::atan(x); }
// f' = 1 / (1 + x²)
double atan_d1(double x, double) { return 1.0 / (1.0 + x * x); }
// f'' = -2x / (1 + x²)²; x / (1 + x²) is 1 / (x + 1/x) for |x| > 1, finite
// (and 0 at ±Inf) where x² overflows
double atan_d2(double x, double) {
    double q = std::fabs(x) > 1.0 ? 1.0 / (x + 1.0 / x) : x / (1.0 + x * x);
    return -2.0 * q * atan_d1(x, 0.0);
}

// 1 / √(1 - x²) as 1 / (√(1 - x)·√(1 + x)): no cancellation in 1 - x² near ±1;
// NaN for |x| > 1, +Inf at ±1
double inverse_root_one_minus_square(double x) { return 1.0 / (std::sqrt(1.0 - x) * std::sqrt(1.0 + x)); }

double asin_f(double x) { return std::asin(x); }
// f' = 1 / √(1 - x²)
double asin_d1(double x, double) { return inverse_root_one_minus_square(x); }
// f'' = x / (1 - x²)^(3/2)
double asin_d2(double x, double) {
    double r = inverse_root_one_minus_square(x);
    return x * (r * r * r);
}

double acos_f(double x) { return std::acos(x); }
// f' = -1 / √(1 - x²)
double acos_d1(double x, double) { return -inverse_root_one_minus_square(x); }
// f'' = -x / (1 - x²)^(3/2)
double acos_d2(double x, double) { return -asin_d2(x, 0.0); }

double acosh_f(double x) { return std::acosh(x); }
// f' = 1 / √(x² - 1) as 1 / (√(x - 1)·√(x + 1)), which does not overflow;
// NaN below 1 like the value
double acosh_d1(double x, double) {
    if (x < 1.0) return kNaN;
    return 1.0 / (std::sqrt(x - 1.0) * std::sqrt(x + 1.0));
}
// f'' = -x / (x² - 1)^(3/2)
double acosh_d2(double x, double) {
    double r = acosh_d1(x, 0.0);
    return -x * (r * r * r);
}

// ---- log1p, expm1 ----------------------------------------------------------------

double log1p_f(double x) { return std::log1p(x); }
// f' = 1 / (1 + x); NaN below -1 like the value
double log1p_d1(double x, double) { return x < -1.0 ? kNaN : 1.0 / (1.0 + x); }
// f'' = -1 / (1 + x)²
double log1p_d2(double x, double) {
    double d = log1p_d1(x, 0.0);
    return -d * d;
}

double expm1_f(double x) { return std::expm1(x); }
// f' = f'' = e^x (from x: e^x = v + 1 would lose e^x's digits for x << 0)
double expm1_d(double x, double) { return std::exp(x); }

// ---- plogis, qlogis ----------------------------------------------------------------

// 1 / (1 + e^-x), written with e^-|x| so that neither tail overflows and the
// lower tail keeps its relative accuracy
double plogis_f(double x) {
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    double e = std::exp(x);
    return e / (1.0 + e);
}
// f' = σ(x)·σ(-x) = e / (1 + e)² with e = e^-|x|: both factors without the
// cancellation of 1 - σ(x)
double plogis_d1(double x, double) {
    double e = std::exp(-std::fabs(x));
    double s = 1.0 + e;
    return e / (s * s);
}
// f'' = f'·(1 - 2σ(x)) = -f'·tanh(x/2)
double plogis_d2(double x, double) { return -plogis_d1(x, 0.0) * std::tanh(0.5 * x); }

// log(p / (1 - p)), as R computes it; near p = 1/2, where that ratio is
// close to 1, log1p of its exact offset (2p - 1) / (1 - p) instead. NaN
// outside [0, 1], -Inf at 0, +Inf at 1.
double qlogis_f(double p) {
    if (p >= 0.25 && p <= 0.75) return std::log1p((2.0 * p - 1.0) / (1.0 - p));
    return std::log(p / (1.0 - p));
}
// f' = 1 / (p (1 - p))
double qlogis_d1(double p, double) {
    if (p < 0.0 || p > 1.0) return kNaN;
    return 1.0 / (p * (1.0 - p));
}
// f'' = (2p - 1) / (p (1 - p))²
double qlogis_d2(double p, double) {
    double d = qlogis_d1(p, 0.0);
    return (2.0 * p - 1.0) * (d * d);
}

// ---- the normal distribution -------------------------------------------------------

// φ(x). For |x| >= 5, x = x1 + x2 with x1 a multiple of 2^-16, so that x1² is
// exact and e^(-x²/2) = e^(-x1²/2)·e^(-(x2/2 + x1)·x2) escapes the rounding
// of x², which the exponential would magnify (R's dnorm does the same).
double dnorm_f(double x) {
    x = std::fabs(x);
    if (x < 5.0) return kInvSqrt2Pi * std::exp(-0.5 * x * x);
    if (std::isnan(x)) return x;
    if (x > 40.0) return 0.0;  // e^-800 underflows
    double x1 = std::ldexp(std::nearbyint(std::ldexp(x, 16)), -16);
    double x2 = x - x1;
    return kInvSqrt2Pi * (std::exp(-0.5 * x1 * x1) * std::exp((-0.5 * x2 - x1) * x2));
}
// f' = -x·φ(x)
double dnorm_d1(double x, double v) { return v == 0.0 ? 0.0 : -x * v; }
// f'' = (x² - 1)·φ(x)
double dnorm_d2(double x, double v) { return v == 0.0 ? 0.0 : (x * x - 1.0) * v; }

// The tail K(t) of the Mills ratio's continued fraction (special_math.h),
// for t >= 5; past t = 1e8 its next term is below the precision of 1/t.
double mills_tail(double t) { return t > 1e8 ? 1.0 / t : ketrin_special::mills_tail(t); }

// Φ(x): below -5 as φ(x)·Φ(-t)/φ(t) = φ(x) / (t + K(t)), t = -x, which keeps
// its relative accuracy where erfc's argument error would grow with x²;
// elsewhere erfc(-x/√2)/2, accurate in the upper tail too.
double pnorm_f(double x) {
    if (x < -5.0) {
        double t = -x;
        return dnorm_f(x) / (t + mills_tail(t));
    }
    return 0.5 * std::erfc(-x * kSqrtHalf);
}
// f' = φ(x)
double pnorm_d1(double x, double) { return dnorm_f(x); }
// f'' = -x·φ(x)
double pnorm_d2(double x, double) {
    double d = dnorm_f(x);
    return d == 0.0 ? 0.0 : -x * d;
}

// log Φ(x): below -5 as log φ(x) - log(t + K(t)), t = -x, never log(0);
// above 0 as log1p(-Φ(-x)).
double log_pnorm_f(double x) {
    if (x < -5.0) {
        double t = -x;
        return (-0.5 * x * x - kLogSqrt2Pi) - std::log(t + mills_tail(t));
    }
    if (x > 0.0) return std::log1p(-0.5 * std::erfc(x * kSqrtHalf));
    return std::log(0.5 * std::erfc(-x * kSqrtHalf));
}
// The inverse Mills ratio λ = φ(x)/Φ(x) = f' and x + λ: below -5, λ = t + K(t)
// and x + λ = K(t), free of the cancellation of x + λ when λ ≈ -x.
void inverse_mills(double x, double* lambda, double* x_plus_lambda) {
    if (x < -5.0) {
        double t = -x, k = mills_tail(t);
        *lambda = t + k;
        *x_plus_lambda = k;
        return;
    }
    double l = dnorm_f(x) / pnorm_f(x);
    *lambda = l;
    *x_plus_lambda = x + l;
}
// f' = λ(x)
double log_pnorm_d1(double x, double) {
    double l, xl;
    inverse_mills(x, &l, &xl);
    return l;
}
// f'' = -λ(x)·(x + λ(x))
double log_pnorm_d2(double x, double) {
    double l, xl;
    inverse_mills(x, &l, &xl);
    return -l * xl;
}

// ---- the gamma family --------------------------------------------------------------

// log|Γ(x)|: +Inf at the poles 0, -1, -2, ...
double lgamma_f(double x) { return std::lgamma(x); }
// f' = ψ(x), f'' = ψ'(x)
double lgamma_d1(double x, double) { return ketrin_special::digamma(x); }
double lgamma_d2(double x, double) { return ketrin_special::polygamma(1, x); }

// Γ(x): NaN at the poles, as in R
double gamma_f(double x) { return is_pole_of_gamma(x) ? kNaN : std::tgamma(x); }
// f' = Γ(x)·ψ(x)
double gamma_d1(double x, double v) { return v == 0.0 ? 0.0 : v * ketrin_special::digamma(x); }
// f'' = Γ(x)·(ψ(x)² + ψ'(x))
double gamma_d2(double x, double v) {
    if (v == 0.0) return 0.0;
    double p = ketrin_special::digamma(x);
    return v * (p * p + ketrin_special::polygamma(1, x));
}

// ψ(x): NaN at the poles
double digamma_f(double x) { return ketrin_special::digamma(x); }
// f' = ψ'(x), f'' = ψ''(x)
double digamma_d1(double x, double) { return ketrin_special::polygamma(1, x); }
double digamma_d2(double x, double) { return ketrin_special::polygamma(2, x); }

// ψ'(x): +Inf at the poles, as in R
double trigamma_f(double x) { return is_pole_of_gamma(x) ? INFINITY : ketrin_special::polygamma(1, x); }
// f' = ψ''(x), f'' = ψ'''(x)
double trigamma_d1(double x, double) { return ketrin_special::polygamma(2, x); }
double trigamma_d2(double x, double) { return ketrin_special::polygamma(3, x); }

}  // namespace

extern "C" {

expr* new_atan(expr* child) { return make_special<atan_f, atan_d1, atan_d2, false>(child); }
expr* new_asin(expr* child) { return make_special<asin_f, asin_d1, asin_d2, false>(child); }
expr* new_acos(expr* child) { return make_special<acos_f, acos_d1, acos_d2, false>(child); }
expr* new_acosh(expr* child) { return make_special<acosh_f, acosh_d1, acosh_d2, false>(child); }
expr* new_log1p(expr* child) { return make_special<log1p_f, log1p_d1, log1p_d2, false>(child); }
expr* new_expm1(expr* child) { return make_special<expm1_f, expm1_d, expm1_d, false>(child); }
expr* new_plogis(expr* child) { return make_special<plogis_f, plogis_d1, plogis_d2, false>(child); }
expr* new_qlogis(expr* child) { return make_special<qlogis_f, qlogis_d1, qlogis_d2, false>(child); }
expr* new_pnorm(expr* child) { return make_special<pnorm_f, pnorm_d1, pnorm_d2, false>(child); }
expr* new_log_pnorm(expr* child) {
    return make_special<log_pnorm_f, log_pnorm_d1, log_pnorm_d2, false>(child);
}
expr* new_dnorm(expr* child) { return make_special<dnorm_f, dnorm_d1, dnorm_d2, true>(child); }
expr* new_lgamma(expr* child) { return make_special<lgamma_f, lgamma_d1, lgamma_d2, false>(child); }
expr* new_gamma(expr* child) { return make_special<gamma_f, gamma_d1, gamma_d2, true>(child); }
expr* new_digamma(expr* child) { return make_special<digamma_f, digamma_d1, digamma_d2, false>(child); }
expr* new_trigamma(expr* child) {
    return make_special<trigamma_f, trigamma_d1, trigamma_d2, false>(child);
}

}  // extern "C"
