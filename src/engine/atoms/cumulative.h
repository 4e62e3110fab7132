// Cumulative sums and products of a child's entries, taken in column-major
// order into a column of as many entries (as R's cumsum and cumprod do):
//   cumsum   y_k = Σ_{i≤k} g_i
//   cumprod  y_k = Π_{i≤k} g_i
// Values and vector-Jacobian products cost O(n) for n entries. The Jacobian
// (made only when a constraint or a Hessian term asks for it) has the
// cumulative union of the child's Jacobian rows as its pattern: n(n+1)/2
// entries over a variable child. The cumulative product's own second-order
// term pairs every two entries: its Hessian is dense.
#pragma once

#include "engine/expr/expr.h"

extern "C" {

typedef struct cumulative_expr {
    expr base;
    bool product;
    // The Jacobian's values are swept row by row through an accumulator over
    // the columns of the last row (the union of all): slot = column - lo when
    // that span is small, else the slot of every entry of the node's and of
    // the child's Jacobian is kept (entry_slot, child_slot).
    double* accumulator;
    int n_slots;
    int lo;
    int* entry_slot;
    int* child_slot;
    // The cumulative product's pairs (j, l), j < l, of its second-order term
    // and the suffix sums S_l its coefficients read (n doubles); made with
    // the first Hessian plan.
    int n_pairs;
    int* rows_a;
    int* rows_b;
    double* suffix;
} cumulative_expr;

// A column of child->size entries; null when the record cannot be allocated.
expr* new_cumsum(expr* child);
expr* new_cumprod(expr* child);

}  // extern "C"
