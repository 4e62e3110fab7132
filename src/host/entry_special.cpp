// Entry points of the special-function atoms: the elementwise ones take any
// expression; atan2 and lbeta take two expressions of one shape built over
// the same variables.
#include "engine/atoms/special_functions.h"
#include "host/checks.h"
#include "host/handles.h"
#include "routines.h"

using namespace ketrin;

namespace {

// Both operands are unwrapped and checked before the engine constructor runs: they must share
// their variables and match exactly in rows and columns, so a 2 x 3 and a 3 x 2 operand are
// refused even though each has six entries.
template <expr* (*make)(expr*, expr*)>
SEXP same_shape_pair(const char* fn, SEXP x, SEXP y) {
    expr* a = unwrap_expr(x);
    expr* b = unwrap_expr(y);
    check_same_n_vars(fn, a, b);
    if (a->d1 != b->d1 || a->d2 != b->d2)
        cpp11::stop("%s: operands must have the same shape (%d x %d and %d x %d)", fn, a->d1, a->d2, b->d1,
                    b->d2);
    // wrap_expr frees the new node itself if the node nests deeper than max_depth or its handle
    // cannot be made.
    return wrap_expr(make(a, b));
}

}  // namespace

SEXP kt_atan(SEXP x) { return wrap_unary<new_atan>(x); }
SEXP kt_asin(SEXP x) { return wrap_unary<new_asin>(x); }
SEXP kt_acos(SEXP x) { return wrap_unary<new_acos>(x); }
SEXP kt_acosh(SEXP x) { return wrap_unary<new_acosh>(x); }
SEXP kt_log1p(SEXP x) { return wrap_unary<new_log1p>(x); }
SEXP kt_expm1(SEXP x) { return wrap_unary<new_expm1>(x); }
SEXP kt_plogis(SEXP x) { return wrap_unary<new_plogis>(x); }
SEXP kt_qlogis(SEXP x) { return wrap_unary<new_qlogis>(x); }
SEXP kt_pnorm(SEXP x) { return wrap_unary<new_pnorm>(x); }
SEXP kt_log_pnorm(SEXP x) { return wrap_unary<new_log_pnorm>(x); }
SEXP kt_dnorm(SEXP x) { return wrap_unary<new_dnorm>(x); }
SEXP kt_lgamma(SEXP x) { return wrap_unary<new_lgamma>(x); }
SEXP kt_gamma(SEXP x) { return wrap_unary<new_gamma>(x); }
SEXP kt_digamma(SEXP x) { return wrap_unary<new_digamma>(x); }
SEXP kt_trigamma(SEXP x) { return wrap_unary<new_trigamma>(x); }

// Arguments keep R's atan2(y, x) order: y is the first operand, so a shape error lists y's
// dimensions first.
SEXP kt_atan2(SEXP y, SEXP x) { return same_shape_pair<new_atan2>("kt_atan2", y, x); }
SEXP kt_lbeta(SEXP x, SEXP y) { return same_shape_pair<new_lbeta>("kt_lbeta", x, y); }
