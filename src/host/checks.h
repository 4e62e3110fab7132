// Argument checks made before the engine is called: everything whose
// violation would make the engine read or write out of bounds, or build an
// inconsistent object, is refused with an R error naming the entry point.
#pragma once

#include "cpp11.hpp"
#include "engine/expr/expr.h"

namespace ketrin {

// An NA integer reaches C as INT_MIN: refused by name before it is read as a
// size, a position or a count.
void check_not_na(const char* fn, const char* arg, int value);
// "<fn>: `<arg>` has length <len>, expected <expected>"
void check_length(const char* fn, const char* arg, R_xlen_t len, R_xlen_t expected);
// Dimensions `d1` and `d2` of a new node: not NA, both at least `minimum`,
// product within int range.
void check_dims(const char* fn, int d1, int d2, int minimum = 1);
// Operands of one node must be built over the same variable vector.
void check_same_n_vars(const char* fn, const expr* a, const expr* b);
void check_square(const char* fn, const expr* x);

}  // namespace ketrin
