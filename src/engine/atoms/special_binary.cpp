// Special functions of two children of one shape, entry by entry, on the
// local-Jacobian framework (local.h): value[k] = F(a[k], b[k]), the diagonal
// local Jacobians D_a = diag(∂F/∂a), D_b = diag(∂F/∂b), and the own
// second-order term in three groups pairing row k of J_a and J_b:
//   (a, a) with w·∂²F/∂a², (a, b) with w·∂²F/∂a∂b, (b, b) with w·∂²F/∂b².
// atan2(y, x) and log B(a, b).
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/atoms/local.h"
#include "engine/atoms/pass_through.h"
#include "engine/atoms/special_functions.h"
#include "engine/atoms/special_math.h"

namespace {

using ketrin_special::kNaN;

local_expr* as_local(expr* node) { return reinterpret_cast<local_expr*>(node); }

bool never_affine(expr*) { return false; }

// F's value, its first partial derivatives, and its second partial
// derivative of one group (0: ∂a∂a, 1: ∂a∂b, 2: ∂b∂b).
typedef double (*pair_value_fn)(double a, double b);
typedef void (*pair_first_fn)(double a, double b, double* da, double* db);
typedef double (*pair_second_fn)(int group, double a, double b);

template <pair_value_fn F>
void pair_forward_rows(expr* node, int lo, int hi) {
    const double* a = rows_of(node->left, lo);
    const double* b = rows_of(node->right, lo);
    double* out = rows_of(node, lo);
    for (int k = 0; k < hi - lo; ++k) out[k] = F(a[k], b[k]);
}
template <pair_value_fn F>
void pair_forward(expr* node, const double*) {
    pair_forward_rows<F>(node, 0, node->size);
}

// D_a and D_b from the children's values.
template <pair_first_fn First>
void pair_fill(expr* node) {
    local_expr* L = as_local(node);
    const double* a = node->left->value;
    const double* b = node->right->value;
    double* da = L->parts[0].D->x;
    double* db = L->parts[1].D->x;
    for (int k = 0; k < node->size; ++k) First(a[k], b[k], da + k, db + k);
}

int pair_groups(expr* node, second_order_group* out) {
    expr *a = node->left, *b = node->right;
    out[0] = second_order_group{a, a, node->size, nullptr, nullptr};
    out[1] = second_order_group{a, b, node->size, nullptr, nullptr};
    out[2] = second_order_group{b, b, node->size, nullptr, nullptr};
    return 3;
}

// A group of one child with itself counts each pair once (u uᵀ, see
// second_order_group): F(t, t)'s mixed term 2·∂a∂b·u uᵀ needs twice the
// coefficient then.
template <pair_second_fn Second>
void pair_values(expr* node, int group, double* coef) {
    const double* a = node->left->value;
    const double* b = node->right->value;
    double s = group == 1 && node->left == node->right ? 2.0 : 1.0;
    for (int k = 0; k < node->size; ++k) coef[k] = s * node->adjoint[k] * Second(group, a[k], b[k]);
}

// The diagonal local Jacobian of a child (one entry per row).
void diagonal_part(expr* node, expr* child) {
    CSR_Matrix* D = local_add_part(node, child, node->size);
    for (int k = 0; k < node->size; ++k) {
        D->p[k + 1] = k + 1;
        D->i[k] = k;
    }
}

template <pair_value_fn F, pair_first_fn First, pair_second_fn Second>
expr* new_pair_atom(const char* name, expr* a, expr* b) {
    if (a->d1 != b->d1 || a->d2 != b->d2)
        ketrin_fail("Error in %s: dimension mismatch (%d x %d and %d x %d)\n", name, a->d1, a->d2, b->d1,
                    b->d2);
    if (a->n_vars != b->n_vars) ketrin_fail("Error in %s: operands over different variables\n", name);
    local_expr* L = new_node_record<local_expr>();
    expr* node = &L->base;
    auto release = release_node_on_failure(node);
    init_local_expr(node, a->d1, a->d2, a->n_vars, pair_forward<F>, never_affine, local_release);
    L->fill_local = pair_fill<First>;
    node->left = a;
    expr_retain(a);
    node->right = b;
    expr_retain(b);
    diagonal_part(node, a);
    diagonal_part(node, b);
    node->forward_rows = pair_forward_rows<F>;
    node->second_order_groups = pair_groups;
    node->second_order_values = pair_values<Second>;
    release.dismiss();
    return node;
}

// ---- atan2 -------------------------------------------------------------------------

double atan2_f(double y, double x) { return std::atan2(y, x); }

// ∂/∂y = x / r², ∂/∂x = -y / r², r = hypot(x, y), formed as (x / r) / r so
// that r² neither overflows nor underflows; NaN at the origin.
void atan2_first(double y, double x, double* dy, double* dx) {
    double r = std::hypot(x, y);
    *dy = (x / r) / r;
    *dx = -(y / r) / r;
}

// With c = x / r, s = y / r: ∂²/∂y² = -2cs / r², ∂²/∂y∂x = (s² - c²) / r²,
// ∂²/∂x² = 2cs / r².
double atan2_second(int group, double y, double x) {
    double r = std::hypot(x, y);
    double c = x / r, s = y / r, u = 1.0 / r;
    if (group == 1) return ((s - c) * (s + c)) * u * u;
    double v = 2.0 * c * s * u * u;
    return group == 0 ? -v : v;
}

// ---- lbeta -------------------------------------------------------------------------

// log B(a, b) with R's answers at the edges: NaN for a negative argument,
// +Inf when one is 0, -Inf when one is +Inf. Otherwise the logarithm of
// Boost's B(a, b) while that is a normal number, else (large arguments)
// log Γ(a) + log Γ(b) - log Γ(a + b) in extended precision, which keeps
// the cancellation of its terms below double precision.
double lbeta_f(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return a + b;
    double p = std::min(a, b), q = std::max(a, b);
    if (p < 0.0) return kNaN;
    if (p == 0.0) return INFINITY;
    if (q == INFINITY) return -INFINITY;
    double B = ketrin_special::beta(p, q);
    if (B >= DBL_MIN && B < INFINITY) return std::log(B);
    long double lp = p, lq = q;
    return (double)(std::lgamma(lp) + std::lgamma(lq) - std::lgamma(lp + lq));
}

bool outside_lbeta_domain(double a, double b) { return a < 0.0 || b < 0.0; }

// ∂/∂a = ψ(a) - ψ(a + b), ∂/∂b = ψ(b) - ψ(a + b); NaN where the value is.
void lbeta_first(double a, double b, double* da, double* db) {
    if (outside_lbeta_domain(a, b)) {
        *da = *db = kNaN;
        return;
    }
    double s = ketrin_special::digamma(a + b);
    *da = ketrin_special::digamma(a) - s;
    *db = ketrin_special::digamma(b) - s;
}

// ∂²/∂a² = ψ'(a) - ψ'(a + b), ∂²/∂a∂b = -ψ'(a + b), ∂²/∂b² = ψ'(b) - ψ'(a + b).
double lbeta_second(int group, double a, double b) {
    if (outside_lbeta_domain(a, b)) return kNaN;
    double s = ketrin_special::polygamma(1, a + b);
    if (group == 1) return -s;
    return ketrin_special::polygamma(1, group == 0 ? a : b) - s;
}

}  // namespace

extern "C" {

expr* new_atan2(expr* y, expr* x) {
    return new_pair_atom<atan2_f, atan2_first, atan2_second>("new_atan2", y, x);
}

expr* new_lbeta(expr* a, expr* b) {
    return new_pair_atom<lbeta_f, lbeta_first, lbeta_second>("new_lbeta", a, b);
}

}  // extern "C"
