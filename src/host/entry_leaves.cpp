// Leaf entry points: variables and parameters.
#include <climits>

#include "engine/expr/leaves.h"
#include "host/checks.h"
#include "host/engine_host.h"
#include "host/handles.h"
#include "routines.h"

using namespace ketrin;

SEXP kt_variable(int d1, int d2, int var_id, int n_vars) {
    engine_call_begins();
    check_dims("kt_variable", d1, d2);
    check_not_na("kt_variable", "var_id", var_id);
    check_not_na("kt_variable", "n_vars", n_vars);
    if (n_vars < 0) cpp11::stop("kt_variable: `n_vars` must be non-negative, got %d", n_vars);
    // Last position the variable takes in x, kept in long long: var_id 3 with a 2 x 2 variable
    // gives 3 + 4 - 1 = 6, which needs n_vars of at least 7.
    long long last = (long long)var_id + (long long)d1 * d2 - 1;
    if (var_id < 0 || last >= n_vars)
        cpp11::stop("kt_variable: the variable would occupy entries %d..%.0f of x, outside the %d variables",
                    var_id, (double)last, n_vars);
    return wrap_expr(new_variable(d1, d2, var_id, n_vars));
}

SEXP kt_parameter(int d1, int d2, int param_id, int n_vars, cpp11::doubles values) {
    engine_call_begins();
    check_dims("kt_parameter", d1, d2);
    check_not_na("kt_parameter", "param_id", param_id);
    check_not_na("kt_parameter", "n_vars", n_vars);
    if (n_vars < 0) cpp11::stop("kt_parameter: `n_vars` must be non-negative, got %d", n_vars);
    // -1 is the only negative value allowed; the offset bound below applies to positions alone.
    if (param_id < -1) cpp11::stop("kt_parameter: `param_id` must be -1 or a position, got %d", param_id);
    if (param_id >= 0 && (long long)param_id + (long long)d1 * d2 > INT_MAX)
        cpp11::stop("kt_parameter: `param_id` + size exceeds the largest index");
    // values must hold exactly d1*d2 doubles; check_dims has already kept that product within
    // INT_MAX.
    check_length("kt_parameter", "values", values.size(), (R_xlen_t)d1 * d2);
    return wrap_expr(new_parameter(d1, d2, param_id, n_vars, REAL(values)), HandleKind::parameter);
}
