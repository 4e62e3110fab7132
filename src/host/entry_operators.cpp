// Operator entry points: products of expressions, linear maps with constant
// or parameter factors, quadratic forms, products of entries, quad_over_lin,
// relative entropy, Kronecker products and convolution. Everything an atom
// would read from R's vectors is checked here first, so that no R input is
// read past its end or builds an inconsistent node. What the engine's
// constructors refuse themselves before reading anything (the shapes of the
// matrix products, which of a dense factor's parameter and data is given) is
// left to them: they print their reason and fail.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "engine/atoms/local.h"
#include "host/checks.h"
#include "host/handles.h"
#include "routines.h"

using namespace ketrin;

namespace {

// No coercion is made: a double vector of whole numbers is refused as well.
const int* integer_data(const char* fn, const char* arg, SEXP v) {
    if (TYPEOF(v) != INTSXP) cpp11::stop("%s: `%s` must be an integer vector", fn, arg);
    return INTEGER(v);
}

const double* double_data(const char* fn, const char* arg, SEXP v) {
    if (TYPEOF(v) != REALSXP) cpp11::stop("%s: `%s` must be a double vector", fn, arg);
    return REAL(v);
}

// A CSR matrix over R's vectors, every invariant the kernels rely on checked:
// row pointers from 0, non-decreasing, ending at the number of values;
// column indices in [0, n_cols), ascending within each row; no NA.
CSR_Matrix csr_from_r(const char* fn, SEXP p, SEXP i, SEXP x, int n_cols) {
    const int* rp = integer_data(fn, "p", p);
    const int* ci = integer_data(fn, "i", i);
    const double* vals = double_data(fn, "x", x);
    check_not_na(fn, "n_cols", n_cols);
    if (n_cols < 1) cpp11::stop("%s: `n_cols` must be at least 1, got %d", fn, n_cols);
    // Lengths stay R_xlen_t until the INT_MAX test below allows them to be narrowed to int.
    R_xlen_t np = Rf_xlength(p), nnz = Rf_xlength(x);
    if (np < 2) cpp11::stop("%s: `p` must hold at least two row pointers", fn);
    if (np - 1 > INT_MAX || nnz > INT_MAX) cpp11::stop("%s: the matrix is too large", fn);
    check_length(fn, "i", Rf_xlength(i), nnz);
    // With p[0] = 0, non-decreasing pointers and the last one equal to nnz, every k in [p[r],
    // p[r+1]) indexes inside i and x.
    if (rp[0] != 0) cpp11::stop("%s: `p` must start at 0", fn);
    for (R_xlen_t r = 0; r + 1 < np; ++r) {
        // The position reported, r + 2, is the 1-based R index of the pointer p[r + 1] being
        // tested.
        if (rp[r + 1] == NA_INTEGER || rp[r + 1] < rp[r])
            cpp11::stop("%s: `p` must be non-decreasing without NA (at position %d)", fn, (int)r + 2);
    }
    // Compared only after the loop, once the pointers are known to be ordered and free of NA.
    if (rp[np - 1] != nnz)
        cpp11::stop("%s: `p` ends at %d but there are %d values", fn, rp[np - 1], (int)nnz);
    for (R_xlen_t r = 0; r + 1 < np; ++r)
        for (int k = rp[r]; k < rp[r + 1]; ++k) {
            // Column indices are 0-based; k + 1 in the message is the R position in `i`.
            if (ci[k] == NA_INTEGER || ci[k] < 0 || ci[k] >= n_cols)
                cpp11::stop("%s: column index i[%d] = %d is outside [0, %d)", fn, k + 1, ci[k], n_cols);
            // Strictly ascending, so a column repeated within a row, such as i = c(2, 2), is
            // refused; the binary search in kt_quad_form depends on this order.
            if (k > rp[r] && ci[k] <= ci[k - 1])
                cpp11::stop("%s: column indices must ascend within a row (row %d)", fn, (int)r + 1);
        }
    // No values are copied here: the matrix points into R's vectors and is valid only while they
    // are; const_cast matches the non-const fields of CSR_Matrix.
    return CSR_Matrix{const_cast<int*>(rp), const_cast<int*>(ci), const_cast<double*>(vals),
                      (int)(np - 1), n_cols, (int)nnz};
}

// Dense data of an m x n factor (empty: none), the factor's dimensions checked.
const double* dense_data(const char* fn, SEXP data, int m, int n) {
    // m and n are checked even without data, since they also size a parameter factor.
    check_not_na(fn, "m", m);
    check_not_na(fn, "n", n);
    if (m < 1 || n < 1) cpp11::stop("%s: `m` and `n` must be positive, got %d and %d", fn, m, n);
    // NULL and a zero-length vector both mean no data.
    if (Rf_isNull(data) || Rf_xlength(data) == 0) return nullptr;
    const double* d = double_data(fn, "data", data);
    // m * n is widened before the comparison: m = n = 50000 gives 2.5e9 without overflow.
    check_length(fn, "data", Rf_xlength(data), (R_xlen_t)m * n);
    return d;
}

// The parameter handle of a dense factor (R's NULL: none). Its entry count is
// checked when it is the factor the atom reads (no data beside it); both or
// neither of it and data, the engine refuses with its own message.
expr* factor_parameter(const char* fn, SEXP a, const double* data, int m, int n) {
    if (Rf_isNull(a)) return nullptr;
    expr* param = unwrap_parameter(a);
    // Compared in long long, so a product of m and n beyond int range still fails with this
    // message.
    if (!data && (long long)param->size != (long long)m * n)
        cpp11::stop("%s: parameter has %d entries, expected m*n = %.0f", fn, param->size, (double)m * n);
    return param;
}

// Nodes an atom reads for their values only must not depend on the variables.
expr* constant_operand(const char* fn, const char* arg, SEXP handle) {
    expr* node = unwrap_expr(handle);
    if (depends_on_variables(node))
        cpp11::stop("%s: `%s` must not depend on the variables (use a parameter)", fn, arg);
    return node;
}

// A var_id of -1 marks a node that is not a leaf variable; kt_variable never produces one, since
// it refuses negative var_id.
void check_variable_pair(const char* fn, const expr* x, const expr* y) {
    if (x->var_id == -1 || y->var_id == -1)
        cpp11::stop("%s: both arguments must be variables (kt_variable)", fn);
    // Two handles to one variable share a var_id and are refused here.
    if (x->var_id == y->var_id) cpp11::stop("%s: the two arguments must be different variables", fn);
    check_same_n_vars(fn, x, y);
}

// |a - b| within (max(|a|, |b|) + 1)·1e-8, the symmetry tolerance.
bool nearly_equal(double a, double b) {
    // Mixed tolerance: 1e6 against 1e6 + 0.005 passes with a bound near 0.01, while 0 against 2e-8
    // fails with a bound near 1e-8.
    return std::fabs(a - b) <= (std::max(std::fabs(a), std::fabs(b)) + 1.0) * 1e-8;
}

// Shared by both Kronecker products. With left the parameter is p x q and the child r x s,
// otherwise the roles swap: p = 2, q = 3, r = 4, s = 5 needs a 6-entry parameter and a 20-entry
// child on the left, and the reverse on the right.
SEXP kron(const char* fn, bool left, SEXP param_handle, SEXP x_handle, int p, int q, int r, int s,
          SEXP active) {
    for (int v : {p, q, r, s})
        if (v == NA_INTEGER || v < 1) cpp11::stop("%s: p, q, r, s must be positive", fn);
    expr* A = unwrap_parameter(param_handle);
    expr* X = unwrap_expr(x_handle);
    // Expected sizes are formed in long long so that large factors cannot overflow int before the
    // comparison.
    long long pa = left ? (long long)p * q : (long long)r * s;
    long long px = left ? (long long)r * s : (long long)p * q;
    if (A->size != pa)
        cpp11::stop("%s: `param` has %d entries, expected %d x %d", fn, A->size, left ? p : r, left ? q : s);
    if (X->size != px)
        cpp11::stop("%s: `child` has %d entries, expected %d x %d", fn, X->size, left ? r : p, left ? s : q);
    if (TYPEOF(active) != INTSXP) cpp11::stop("%s: `active_blocks` must be an integer vector", fn);
    const int* blocks = INTEGER(active);
    R_xlen_t count = Rf_xlength(active);
    // Each active block is a position among the parameter's entries, so it must lie in [0,
    // A->size).
    for (R_xlen_t k = 0; k < count; ++k)
        if (blocks[k] == NA_INTEGER || blocks[k] < 0 || blocks[k] >= A->size)
            cpp11::stop("%s: active_blocks[%d] = %d is outside [0, %d)", fn, (int)k + 1, blocks[k], A->size);
    // Tested after the loop, before count is narrowed to int for the engine.
    if (count > INT_MAX) cpp11::stop("%s: too many active blocks", fn);
    check_same_n_vars(fn, A, X);
    return wrap_expr(left ? new_left_kron(A, X, p, q, r, s, blocks, (int)count)
                          : new_right_kron(A, X, p, q, r, s, blocks, (int)count));
}

}  // namespace

SEXP kt_prod(SEXP x) { return wrap_unary<new_prod>(x); }
SEXP kt_prod_axis_zero(SEXP x) { return wrap_unary<new_prod_axis_zero>(x); }
SEXP kt_prod_axis_one(SEXP x) { return wrap_unary<new_prod_axis_one>(x); }

// Entrywise product: the shapes must match exactly, with no broadcasting.
SEXP kt_elementwise_mult(SEXP x, SEXP y) {
    expr* a = unwrap_expr(x);
    expr* b = unwrap_expr(y);
    check_same_n_vars("kt_elementwise_mult", a, b);
    if (a->d1 != b->d1 || a->d2 != b->d2)
        cpp11::stop("kt_elementwise_mult: operands must have the same shape (%d x %d and %d x %d)", a->d1,
                    a->d2, b->d1, b->d2);
    return wrap_expr(new_elementwise_mult(a, b));
}

SEXP kt_matmul(SEXP x, SEXP y) {
    expr* a = unwrap_expr(x);
    expr* b = unwrap_expr(y);
    check_same_n_vars("kt_matmul", a, b);
    return wrap_expr(new_matmul(a, b));
}

SEXP kt_quad_over_lin(SEXP x, SEXP y) {
    expr* a = unwrap_expr(x);
    expr* b = unwrap_expr(y);
    check_same_n_vars("kt_quad_over_lin", a, b);
    return wrap_expr(new_quad_over_lin(a, b));
}

// The kernel is read for its values only, so one that depends on the variables is refused.
SEXP kt_convolve(SEXP kernel, SEXP x) {
    expr* k = constant_operand("kt_convolve", "kernel", kernel);
    expr* g = unwrap_expr(x);
    check_same_n_vars("kt_convolve", k, g);
    return wrap_expr(new_convolve(k, g));
}

SEXP kt_rel_entr(SEXP x, SEXP y) {
    const char* fn = "kt_rel_entr";
    expr* a = unwrap_expr(x);
    expr* b = unwrap_expr(y);
    check_variable_pair(fn, a, b);
    // Dispatch by size: sizes 1 and 5 take the first-argument-scalar node, 5 and 1 the second, 5
    // and 5 (or 1 and 1) the vector node, and 3 and 5 are refused.
    if (a->size == 1 && b->size > 1) return wrap_expr(new_rel_entr_first_arg_scalar(a, b));
    if (a->size > 1 && b->size == 1) return wrap_expr(new_rel_entr_second_arg_scalar(a, b));
    if (a->size != b->size)
        cpp11::stop("%s: the arguments must have the same size, or one of them size 1 (%d and %d)", fn,
                    a->size, b->size);
    return wrap_expr(new_rel_entr_vector_args(a, b));
}

SEXP kt_rel_entr_first_scalar(SEXP x, SEXP y) {
    const char* fn = "kt_rel_entr_first_scalar";
    expr* a = unwrap_expr(x);
    expr* b = unwrap_expr(y);
    check_variable_pair(fn, a, b);
    // Only x's size is checked here, so sizes 1 and 1 also take this node.
    if (a->size != 1) cpp11::stop("%s: `x` must have size 1, got %d", fn, a->size);
    return wrap_expr(new_rel_entr_first_arg_scalar(a, b));
}

SEXP kt_rel_entr_second_scalar(SEXP x, SEXP y) {
    const char* fn = "kt_rel_entr_second_scalar";
    expr* a = unwrap_expr(x);
    expr* b = unwrap_expr(y);
    check_variable_pair(fn, a, b);
    if (b->size != 1) cpp11::stop("%s: `y` must have size 1, got %d", fn, b->size);
    return wrap_expr(new_rel_entr_second_arg_scalar(a, b));
}

// n_cols sets the sparse factor's column count; its row count comes from length(p) - 1.
SEXP kt_left_matmul(SEXP x, SEXP p, SEXP i, SEXP values, int n_cols) {
    const char* fn = "kt_left_matmul";
    expr* g = unwrap_expr(x);
    CSR_Matrix A = csr_from_r(fn, p, i, values, n_cols);
    return wrap_expr(new_left_matmul(nullptr, g, &A));
}

SEXP kt_right_matmul(SEXP x, SEXP p, SEXP i, SEXP values, int n_cols) {
    const char* fn = "kt_right_matmul";
    expr* g = unwrap_expr(x);
    CSR_Matrix B = csr_from_r(fn, p, i, values, n_cols);
    return wrap_expr(new_right_matmul(nullptr, g, &B));
}

SEXP kt_left_matmul_dense(SEXP a, SEXP x, int m, int n, SEXP data) {
    const char* fn = "kt_left_matmul_dense";
    expr* g = unwrap_expr(x);
    const double* d = dense_data(fn, data, m, n);
    expr* param = factor_parameter(fn, a, d, m, n);
    // The variable count is compared only when the parameter is the factor read, that is, when no
    // data is given beside it.
    if (param && !d) check_same_n_vars(fn, param, g);
    return wrap_expr(new_left_matmul_dense(param, g, m, n, d));
}

SEXP kt_right_matmul_dense(SEXP a, SEXP x, int m, int n, SEXP data) {
    const char* fn = "kt_right_matmul_dense";
    expr* g = unwrap_expr(x);
    const double* d = dense_data(fn, data, m, n);
    expr* param = factor_parameter(fn, a, d, m, n);
    if (param && !d) check_same_n_vars(fn, param, g);
    return wrap_expr(new_right_matmul_dense(param, g, m, n, d));
}

SEXP kt_quad_form(SEXP x, SEXP p, SEXP i, SEXP values) {
    const char* fn = "kt_quad_form";
    expr* g = unwrap_expr(x);
    // An n x n matrix needs n + 1 pointers, so the column count is taken from p and Q is square by
    // construction; the min with INT_MAX only keeps the cast in range, and csr_from_r refuses
    // anything that large.
    if (Rf_xlength(p) < 2) cpp11::stop("%s: `p` must hold at least two row pointers", fn);
    int n = (int)std::min<R_xlen_t>(Rf_xlength(p) - 1, INT_MAX);
    CSR_Matrix Q = csr_from_r(fn, p, i, values, n);
    // Q's order must equal the expression's entry count: a 3-entry expression needs p of length 4.
    if (Q.m != g->size)
        cpp11::stop("%s: Q is %d x %d but the expression has %d entries", fn, Q.m, Q.n, g->size);
    // symmetric within the tolerance: each entry against its mirror (0 when absent)
    // rows ascend (checked above): a binary search finds an entry
    auto entry = [&](int r, int c) {
        const int* lo = Q.i + Q.p[r];
        const int* hi = Q.i + Q.p[r + 1];
        const int* at = std::lower_bound(lo, hi, c);
        // at - Q.i turns the found pointer back into a position in Q.x.
        return at != hi && *at == c ? Q.x[at - Q.i] : 0.0;
    };
    for (int r = 0; r < Q.m; ++r)
        for (int k = Q.p[r]; k < Q.p[r + 1]; ++k) {
            int c = Q.i[k];
            // Each entry above the diagonal is compared with its mirror (0 when that is absent),
            // so each upper pair is tested once.
            if (c > r && !nearly_equal(Q.x[k], entry(c, r)))
                cpp11::stop("%s: Q is not symmetric (entries [%d,%d] and [%d,%d] differ)", fn, r + 1, c + 1,
                            c + 1, r + 1);
            // A lower entry is checked only when its mirror reads 0: a stored mirror is an upper
            // entry already compared. With only [2,1] = 5 stored this fails, with [2,1] = 1e-9 it
            // passes.
            if (c < r && entry(c, r) == 0.0 && !nearly_equal(Q.x[k], 0.0))
                cpp11::stop("%s: Q is not symmetric (entries [%d,%d] and [%d,%d] differ)", fn, c + 1, r + 1,
                            r + 1, c + 1);
        }
    return wrap_expr(new_quad_form_sparse(g, &Q));
}

SEXP kt_quad_form_dense(SEXP param, SEXP x, SEXP data) {
    const char* fn = "kt_quad_form_dense";
    expr* g = unwrap_expr(x);
    // The child must be a row or column vector; its entry count n sets Q's order.
    if (g->d1 != 1 && g->d2 != 1) cpp11::stop("%s: child must be a vector, not %d x %d", fn, g->d1, g->d2);
    int n = g->size;
    bool has_param = !Rf_isNull(param);
    bool has_data = !Rf_isNull(data) && Rf_xlength(data) > 0;
    // An empty data vector counts as none, so param together with numeric(0) is accepted as a
    // parameter alone.
    if (has_param == has_data) cpp11::stop("%s: supply exactly one of `param` and non-empty `data`", fn);
    // n*n in long long: a vector of 50000 entries gives 2.5e9 without overflow.
    long long nn = (long long)n * n;
    if (has_param) {
        expr* P = unwrap_parameter(param);
        if (P->size != nn) cpp11::stop("%s: parameter has %d entries, expected n*n = %.0f", fn, P->size, (double)nn);
        check_same_n_vars(fn, P, g);
        return wrap_expr(new_quad_form_dense(g, n, nullptr, P));
    }
    // The type of data matters only in this branch, so it is checked after the parameter case has
    // returned.
    if (TYPEOF(data) != REALSXP) cpp11::stop("%s: `data` must be a double vector", fn);
    if (Rf_xlength(data) != nn)
        cpp11::stop("%s: `data` has length %.0f, expected n*n = %.0f", fn, (double)Rf_xlength(data), (double)nn);
    const double* Q = REAL(data);
    // Q must be symmetric, so row- and column-major storage give the same test; r * n + c is
    // formed in size_t, and each pair above the diagonal is compared once.
    for (int r = 0; r < n; ++r)
        for (int c = r + 1; c < n; ++c)
            if (!nearly_equal(Q[(size_t)r * n + c], Q[(size_t)c * n + r]))
                cpp11::stop("%s: Q is not symmetric (entries [%d,%d] and [%d,%d] differ)", fn, r + 1, c + 1,
                            c + 1, r + 1);
    return wrap_expr(new_quad_form_dense(g, n, Q, nullptr));
}

SEXP kt_left_kron(SEXP param, SEXP x, int p, int q, int r, int s, SEXP active_blocks) {
    return kron("kt_left_kron", true, param, x, p, q, r, s, active_blocks);
}

// The same checks as the left product with the shapes swapped: the parameter is r x s and the
// child p x q.
SEXP kt_right_kron(SEXP param, SEXP x, int p, int q, int r, int s, SEXP active_blocks) {
    return kron("kt_right_kron", false, param, x, p, q, r, s, active_blocks);
}
