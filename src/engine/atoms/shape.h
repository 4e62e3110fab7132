// Shape and reduction atoms: add, neg, reshape, promote, broadcast, sum,
// trace, transpose and diag_vec. Each is a linear map of its children, so its
// Jacobian is one row operation of the children's blocks and its Hessian is
// the child's Hessian for transformed weights (add sums its two children's).
#pragma once

#include "engine/expr/expr.h"

extern "C" {

typedef struct broadcast_expr {
    expr base;
    int mode;  // 0: a row repeated down, 1: a column repeated across, 2: a scalar
} broadcast_expr;

typedef struct sum_expr {
    expr base;
    int axis;      // -1: all entries, 0: each column, 1: each row
    int* idx_map;  // per child Jacobian value: the position it adds into
    double lanes[4];  // the total's running sums between strips (axis -1)
} sum_expr;

typedef struct trace_expr {
    expr base;
    int* idx_map;  // per child Jacobian value on a diagonal row: its position
} trace_expr;

expr* new_add(expr* a, expr* b);
expr* new_neg(expr* g);
expr* new_reshape(expr* g, int d1, int d2);
expr* new_promote(expr* g, int d1, int d2);
expr* new_broadcast(expr* g, int d1, int d2);
expr* new_sum(expr* g, int axis);
expr* new_trace(expr* g);
expr* new_transpose(expr* g);
expr* new_diag_vec(expr* g);

// Operands of an add whose positions in the sum's pattern run at a constant
// step (kept as first position and step, no list), for the tests that must
// reach them; identical patterns are not counted.
extern uint64_t ketrin_add_strided_maps;

}  // extern "C"
