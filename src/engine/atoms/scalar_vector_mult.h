// Multipliers by constant data: a·child for a 1 x 1 factor (scalar_mult) and
// coef ∘ child entrywise for a factor of the child's size (vector_mult). The
// factor is usually a parameter or an expression of parameters; forward
// passes compute it before the multiplier (it is reported by
// visit_children), and the atom stays linear in the child.
#pragma once

#include "engine/expr/expr.h"

extern "C" {

typedef struct scalar_mult_expr {
    expr base;
    expr* coef;  // 1 x 1 factor, retained; not in left/right
} scalar_mult_expr;

typedef struct vector_mult_expr {
    expr base;
    expr* coef;  // factor of the child's size, retained; not in left/right
} vector_mult_expr;

expr* new_scalar_mult(expr* coef, expr* child);
expr* new_vector_mult(expr* coef, expr* child);

}  // extern "C"
