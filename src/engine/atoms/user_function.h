// Elementwise functions whose values and derivatives a host computes:
// value[k] = f(g_k), with f, f' and f'' evaluated by a callback over the whole
// array of the child's values, once per pass (never entry by entry). The
// engine knows nothing of what the callback runs (an R function, say): it
// holds the callback's context for as long as the node lives and gives it
// back through the release hook when the node is freed.
#pragma once

#include "engine/expr/expr.h"

extern "C" {

// Writes f (order 0), f' (order 1) or f'' (order 2) at each of the n entries
// of x into out. Returns null on success, else a message saying what failed
// (kept by the context until its next call); the engine then fails with it.
typedef const char* (*user_function_eval)(void* context, int order, const double* x, int n, double* out);
// Releases the context; called once, when the node is freed.
typedef void (*user_function_release)(void* context);

typedef struct user_function_expr {
    expr base;
    user_function_eval eval;
    void* context;
    user_function_release release;
} user_function_expr;

// A node of the child's shape. The node owns the context from this call on:
// release(context) runs when the node is freed, and also here when the node
// cannot be made (then null is returned, or the engine fails).
expr* new_user_function(expr* child, user_function_eval eval, void* context, user_function_release release);

}  // extern "C"
