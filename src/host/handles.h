// Expression and problem handles: R external pointers (tag and protected
// value NULL) with finalizers, also run at exit. Only handles made by this
// layer and still live are ever dereferenced: every wrapped handle is entered
// in a registry with its kind, and its finalizer removes it. A restored
// (saveRDS/readRDS) or finalized handle has a null address and is reported
// with the "NULL or finalized" message of its kind.
//
// Wrapping a node also records on it, and on every node below it that lacks
// them, its depth and whether it depends on the variables; and, when the
// engine's tracked memory has grown enough, lets R collect unreachable handles.
// Unwrapping starts an entry point's use of the engine (see engine_host.h).
#pragma once

#include "cpp11.hpp"
#include "engine/expr/expr.h"
#include "engine/problem/problem.h"

namespace ketrin {

enum class HandleKind { expression, parameter, problem };

// Wraps a node from an engine constructor (taking the handle's reference).
// When the engine has grown much since R last collected, R collects first,
// so that handles R no longer holds give their memory back; `collect` false
// skips that for handles of nodes that already exist (their memory is not
// new).
SEXP wrap_expr(expr* node, HandleKind kind = HandleKind::expression, bool collect = true);
SEXP wrap_problem(problem* prob);

// The node behind an expression handle (a parameter handle is one too).
expr* unwrap_expr(SEXP handle);
// The node behind a handle made by kt_parameter.
expr* unwrap_parameter(SEXP handle);
problem* unwrap_problem(SEXP handle);

// The entry point of a one-child atom: the child's node, the constructor,
// the new node's handle.
template <expr* (*make)(expr*)>
SEXP wrap_unary(SEXP x) {
    return wrap_expr(make(unwrap_expr(x)));
}

// Whether a variable lies below the node, following left, right and the
// children an atom keeps in its own data. Memoised on the nodes with their
// depth (see wrap_expr), so a graph with heavy sharing costs one visit per node.
bool depends_on_variables(expr* node);

}  // namespace ketrin
