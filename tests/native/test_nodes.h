// Small nodes built on the node protocol for the engine tests: they let the
// problem driver and the derivative checker run on graphs with non-trivial
// Hessians and on atoms that keep children or parameter-derived data of
// their own, before the library's own atoms exist.
#pragma once

#include <memory>
#include <random>
#include <vector>

#include "engine/expr/expr.h"
#include "engine/problem/problem.h"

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

// Owning handle of a problem for a test's scope.
struct ProblemFree {
    void operator()(problem* p) const { free_problem(p); }
};
using ProblemPtr = std::unique_ptr<problem, ProblemFree>;

// Holds one reference to a node for the length of a scope.
struct NodeRef {
    expr* node;
    explicit NodeRef(expr* n) : node(n) { expr_retain(n); }
    ~NodeRef() { free_expr(node); }
    NodeRef(const NodeRef&) = delete;
    NodeRef& operator=(const NodeRef&) = delete;
    expr* operator->() const { return node; }
    expr* get() const { return node; }
};

// Runs the sparsity phases of a root once, then forward, Jacobian and
// Hessian values at x with Hessian weights w.
void evaluate_root(expr* root, const std::vector<double>& x, const std::vector<double>& w);

// A*v + b with `rows` rows over the variable v; A random with the given
// density, written against the global variable numbering; b random.
expr* random_linear(std::mt19937& rng, expr* v, int rows, double density);
