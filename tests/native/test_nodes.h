// Small nodes built on the node protocol for the engine tests: they let the
// problem driver and the derivative checker run on graphs with non-trivial
// Hessians and on atoms that keep children or parameter-derived data of
// their own, before the library's own atoms exist.
#pragma once

#include "engine/expr/expr.h"

// value = child^2 entrywise (any child): Jacobian diag(2g) J, Hessian
// J^T diag(2w) J + H_child(2 w g).
expr* new_test_square(expr* child);
// value = the children's values one after another (column vectors); the
// children are kept in the node's own array, not in left/right.
expr* new_test_stack(expr** children, int count);
// value = c * child where c is read from param at forward time and kept until
// the next refresh: a node with parameter-derived data of its own.
expr* new_test_param_scale(expr* param, expr* child);
// Number of visit_children calls made on test_stack nodes since the start.
extern long test_stack_visits;
