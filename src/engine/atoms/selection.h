// Selection and stacking atoms: index picks entries of one child (diag_mat
// and upper_tri are index nodes with computed positions); hstack concatenates
// several children column-wise (vstack is hstack between transposes).
#pragma once

#include "engine/expr/expr.h"

extern "C" {

typedef struct index_expr {
    expr base;
    // Entry k of the node is entry indices[k] of the child (column-major).
    // A slice (contiguous) keeps no array: its entry k is entry first + k;
    // it gets one at jacobian_init only over a dense block, whose row gather
    // reads it at every pass.
    int* indices;
    int n_indices;
    int first;  // indices[0], kept for a slice without the array
    bool has_duplicates;
    // The positions are first, first + 1, ... (a slice): copies instead of gathers.
    bool contiguous;
} index_expr;

typedef struct hstack_expr {
    expr base;
    expr** args;  // the operands in order, each retained; not in left/right
    int n_args;
    CSR_Matrix* hess_scratch;  // unused: the Hessian is accumulated through hess_map
    int* hess_map;  // per operand Hessian entry (operands in order): its position in the Hessian
} hstack_expr;

expr* new_index(expr* child, int d1, int d2, const int* indices, int n_indices);
expr* new_diag_mat(expr* child);
expr* new_upper_tri(expr* child);
expr* new_hstack(expr** args, int n_args, int n_vars);
expr* new_vstack(expr** args, int n_args, int n_vars);

}  // extern "C"
