/*
 * Each check returns quietly or stops with an R error through cpp11::stop, its message led by the
 * entry point's name fn; none keeps state. check_dims tests NA before the minimum, so NA_INTEGER
 * is reported by name instead of as a dimension below the minimum.
 */
#include "host/checks.h"

#include <climits>

namespace ketrin {

void check_not_na(const char* fn, const char* arg, int value) {
    if (value == NA_INTEGER) cpp11::stop("%s: `%s` must not be NA", fn, arg);
}

void check_length(const char* fn, const char* arg, R_xlen_t len, R_xlen_t expected) {
    if (len != expected)
        cpp11::stop("%s: `%s` has length %.0f, expected %.0f", fn, arg, (double)len,
                    (double)expected);
}

void check_dims(const char* fn, int d1, int d2, int minimum) {
    check_not_na(fn, "d1", d1);
    check_not_na(fn, "d2", d2);
    if (d1 < minimum || d2 < minimum)
        cpp11::stop("%s: dimensions must be at least %d, got %d x %d", fn, minimum, d1, d2);
    // Widened to long long first: 50000 x 50000 would overflow int before the comparison.
    if ((long long)d1 * d2 > INT_MAX)
        cpp11::stop("%s: %d x %d has more entries than an int can index", fn, d1, d2);
}

void check_same_n_vars(const char* fn, const expr* a, const expr* b) {
    if (a->n_vars != b->n_vars)
        cpp11::stop("%s: operands are built over different numbers of variables (%d and %d)", fn,
                    a->n_vars, b->n_vars);
}

void check_square(const char* fn, const expr* x) {
    if (x->d1 != x->d2) cpp11::stop("%s: `x` must be square, got %d x %d", fn, x->d1, x->d2);
}

}  // namespace ketrin
