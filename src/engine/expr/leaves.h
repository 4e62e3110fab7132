// The leaves of every graph: a block of the variable vector, a block of
// constants the host may change between solves, and A*v + b for a constant
// sparse A over a variable v. All three are affine.
#pragma once

#include "engine/expr/expr.h"

extern "C" {

typedef struct parameter_expr {
    expr base;
    int param_id;  // first position in the flat parameter vector; -1: never updated
} parameter_expr;

typedef struct linear_expr {
    expr base;
    double* b;  // size doubles, or null
} linear_expr;

expr* new_variable(int d1, int d2, int var_id, int n_vars);
expr* new_parameter(int d1, int d2, int param_id, int n_vars, const double* values);
expr* new_linear(expr* child, const CSR_Matrix* A, const double* b);

// Whether a node is a parameter made with param_id -1: its values are those
// it was made with for its whole life.
bool expr_is_fixed_parameter(const expr* node);

}  // extern "C"
