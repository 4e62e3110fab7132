// Atom entry points: elementwise functions, shape, reduction, selection and
// stacking atoms, scalar and entrywise multipliers.
#include <climits>
#include <cmath>
#include <vector>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "host/checks.h"
#include "host/handles.h"
#include "routines.h"

using namespace ketrin;

namespace {

// The operands of a stack, unwrapped in list order, all over n_vars
// variables and sharing the dimension they are not stacked along. Operands
// of no entries (an empty index) still add their stacked dimension, so that
// total is checked as well as the total number of entries.
std::vector<expr*> stack_operands(const char* fn, const cpp11::list& args, int n_vars,
                                  bool rows_shared) {
    check_not_na(fn, "n_vars", n_vars);
    if (args.size() == 0) cpp11::stop("%s: `args` must hold at least one expression", fn);
    std::vector<expr*> nodes(args.size());
    for (R_xlen_t k = 0; k < args.size(); ++k) nodes[k] = unwrap_expr(args[k]);
    long long total = 0, stacked = 0;
    for (expr* node : nodes) {
        if (node->n_vars != n_vars)
            cpp11::stop("%s: an operand is built over %d variables, expected %d", fn, node->n_vars,
                        n_vars);
        int shared = rows_shared ? node->d1 : node->d2, first = rows_shared ? nodes[0]->d1 : nodes[0]->d2;
        if (shared != first)
            cpp11::stop("%s: operands must have the same number of %s (%d and %d)", fn,
                        rows_shared ? "rows" : "columns", first, shared);
        total += node->size;
        stacked += rows_shared ? node->d2 : node->d1;
    }
    if (total > INT_MAX || stacked > INT_MAX)
        cpp11::stop("%s: the stacked expression has too many entries", fn);
    return nodes;
}

// A multiplier is treated as constant data: one that depends on the
// variables would silently drop its own derivative.
expr* constant_coef(const char* fn, SEXP coef) {
    expr* a = unwrap_expr(coef);
    if (depends_on_variables(a))
        cpp11::stop("%s: `coef` must not depend on the variables (use a parameter)", fn);
    return a;
}

}  // namespace

SEXP kt_exp(SEXP x) { return wrap_unary<new_exp>(x); }
SEXP kt_sin(SEXP x) { return wrap_unary<new_sin>(x); }
SEXP kt_cos(SEXP x) { return wrap_unary<new_cos>(x); }
SEXP kt_sinh(SEXP x) { return wrap_unary<new_sinh>(x); }
SEXP kt_tanh(SEXP x) { return wrap_unary<new_tanh>(x); }
SEXP kt_asinh(SEXP x) { return wrap_unary<new_asinh>(x); }
SEXP kt_logistic(SEXP x) { return wrap_unary<new_logistic>(x); }
SEXP kt_xexp(SEXP x) { return wrap_unary<new_xexp>(x); }
SEXP kt_normal_cdf(SEXP x) { return wrap_unary<new_normal_cdf>(x); }
SEXP kt_log(SEXP x) { return wrap_unary<new_log>(x); }
SEXP kt_entr(SEXP x) { return wrap_unary<new_entr>(x); }
SEXP kt_tan(SEXP x) { return wrap_unary<new_tan>(x); }
SEXP kt_atanh(SEXP x) { return wrap_unary<new_atanh>(x); }
SEXP kt_power(SEXP x, double p) {
    expr* node = unwrap_expr(x);
    if (!std::isfinite(p))
        cpp11::stop("kt_power: `p` must be a finite number, got %s",
                    ISNA(p) ? "NA" : std::isnan(p) ? "NaN" : p > 0 ? "Inf" : "-Inf");
    return wrap_expr(new_power(node, p));
}

SEXP kt_neg(SEXP x) { return wrap_unary<new_neg>(x); }
SEXP kt_transpose(SEXP x) { return wrap_unary<new_transpose>(x); }
SEXP kt_diag_vec(SEXP x) {
    expr* node = unwrap_expr(x);
    if ((long long)node->size * node->size > INT_MAX)
        cpp11::stop("kt_diag_vec: the %d x %d result has more entries than an int can index",
                    node->size, node->size);
    return wrap_expr(new_diag_vec(node));
}

// trace, diag_mat and upper_tri walk the diagonal of an n x n child with the
// step n + 1; on a non-square child that walk leaves the diagonal (or the
// value).
SEXP kt_trace(SEXP x) {
    expr* node = unwrap_expr(x);
    check_square("kt_trace", node);
    return wrap_expr(new_trace(node));
}

SEXP kt_diag_mat(SEXP x) {
    expr* node = unwrap_expr(x);
    check_square("kt_diag_mat", node);
    return wrap_expr(new_diag_mat(node));
}

SEXP kt_upper_tri(SEXP x) {
    expr* node = unwrap_expr(x);
    check_square("kt_upper_tri", node);
    return wrap_expr(new_upper_tri(node));
}

SEXP kt_sum(SEXP x, int axis) {
    expr* node = unwrap_expr(x);
    check_not_na("kt_sum", "axis", axis);
    if (axis < -1 || axis > 1) cpp11::stop("kt_sum: `axis` must be -1, 0 or 1, got %d", axis);
    return wrap_expr(new_sum(node, axis));
}

SEXP kt_promote(SEXP x, int d1, int d2) {
    expr* node = unwrap_expr(x);
    check_dims("kt_promote", d1, d2);
    if (node->size != 1)
        cpp11::stop("kt_promote: `x` must be 1 x 1, got %d x %d", node->d1, node->d2);
    return wrap_expr(new_promote(node, d1, d2));
}

SEXP kt_reshape(SEXP x, int d1, int d2) {
    expr* node = unwrap_expr(x);
    check_dims("kt_reshape", d1, d2);
    if ((long long)d1 * d2 != node->size)
        cpp11::stop("kt_reshape: cannot reshape %d x %d (%d entries) to %d x %d", node->d1, node->d2,
                    node->size, d1, d2);
    return wrap_expr(new_reshape(node, d1, d2));
}

// The engine repeats a 1 x d2 row down, a d1 x 1 column across, or a 1 x 1
// scalar everywhere; any other shape has no broadcast to d1 x d2.
SEXP kt_broadcast(SEXP x, int d1, int d2) {
    expr* node = unwrap_expr(x);
    check_dims("kt_broadcast", d1, d2);
    bool row = node->d1 == 1 && node->d2 == d2, column = node->d1 == d1 && node->d2 == 1;
    if (!row && !column && !(node->d1 == 1 && node->d2 == 1))
        cpp11::stop("kt_broadcast: cannot broadcast %d x %d to %d x %d", node->d1, node->d2, d1, d2);
    return wrap_expr(new_broadcast(node, d1, d2));
}

SEXP kt_index(SEXP x, int d1, int d2, cpp11::integers indices) {
    check_dims("kt_index", d1, d2, 0);
    check_length("kt_index", "indices", indices.size(), (R_xlen_t)d1 * d2);
    std::vector<int> positions(indices.begin(), indices.end());
    expr* node = unwrap_expr(x);
    for (int k : positions)
        if (k == NA_INTEGER) cpp11::stop("kt_index: `indices` must not hold NA");
    for (int k : positions)
        if (k < 0 || k >= node->size)
            cpp11::stop("kt_index: `indices` must lie in [0, %d), found %d", node->size, k);
    return wrap_expr(new_index(node, d1, d2, positions.data(), (int)positions.size()));
}

SEXP kt_add(SEXP x, SEXP y) {
    expr* a = unwrap_expr(x);
    expr* b = unwrap_expr(y);
    check_same_n_vars("kt_add", a, b);
    if (a->d1 != b->d1 || a->d2 != b->d2)
        cpp11::stop("kt_add: operands have different shapes (%d x %d and %d x %d)", a->d1, a->d2,
                    b->d1, b->d2);
    return wrap_expr(new_add(a, b));
}

SEXP kt_hstack(cpp11::list args, int n_vars) {
    std::vector<expr*> nodes = stack_operands("kt_hstack", args, n_vars, true);
    return wrap_expr(new_hstack(nodes.data(), (int)nodes.size(), n_vars));
}

SEXP kt_vstack(cpp11::list args, int n_vars) {
    std::vector<expr*> nodes = stack_operands("kt_vstack", args, n_vars, false);
    return wrap_expr(new_vstack(nodes.data(), (int)nodes.size(), n_vars));
}

SEXP kt_scalar_mult(SEXP coef, SEXP x) {
    expr* a = constant_coef("kt_scalar_mult", coef);
    expr* g = unwrap_expr(x);
    if (a->size != 1) cpp11::stop("kt_scalar_mult: `coef` must be 1 x 1, got %d x %d", a->d1, a->d2);
    check_same_n_vars("kt_scalar_mult", a, g);
    return wrap_expr(new_scalar_mult(a, g));
}

SEXP kt_vector_mult(SEXP coef, SEXP x) {
    expr* a = constant_coef("kt_vector_mult", coef);
    expr* g = unwrap_expr(x);
    if (a->size != g->size)
        cpp11::stop("kt_vector_mult: `coef` has %d entries, expected the size of `x`, %d", a->size,
                    g->size);
    check_same_n_vars("kt_vector_mult", a, g);
    return wrap_expr(new_vector_mult(a, g));
}
