// How the Jacobian of some atoms follows row by row from their children's:
// row k of the node is a scaled sum of row k of its children. The Hessian's
// plan reads this to write the Jacobians its terms read straight from the
// affine nodes below them (argument recipes), without the Jacobians of the
// nodes in between. Each atom file answers for its own atoms.
#pragma once

#include "engine/expr/expr.h"

extern "C" {

typedef enum jacobian_step_kind {
    JACOBIAN_STEP_NONE = 0,
    JACOBIAN_STEP_ADD,     // J = J_left + J_right (operands of the node's shape)
    JACOBIAN_STEP_NEG,     // J = -J_left
    JACOBIAN_STEP_SCALAR,  // J = factor[0]·J_left
    JACOBIAN_STEP_VECTOR,  // J = diag(factor)·J_left
    JACOBIAN_STEP_POWER    // J = diag(p·g^(p-1))·J_left, g the value of left
} jacobian_step_kind;

typedef struct jacobian_step {
    jacobian_step_kind kind;
    expr* factor;     // SCALAR, VECTOR: the multiplier node
    double exponent;  // POWER: p
} jacobian_step;

// Each fills *step and returns true when the node is one of its file's atoms
// with such a step (add and neg; the scalar and vector multiples; power).
bool shape_jacobian_step(expr* node, jacobian_step* step);
bool mult_jacobian_step(expr* node, jacobian_step* step);
bool power_jacobian_step(expr* node, jacobian_step* step);

}  // extern "C"
