// C stack used per level of nesting by each recursive pass (sparsity phases,
// forward, Jacobian and Hessian values) on long chains of one atom kind. The
// R host refuses to start a pass whose depth times the largest figure here
// would not fit in the C stack left.
//
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKETRIN_TESTS=OFF
//   cmake --build build --target bench_stack && build/bench_stack

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"

namespace {

// The deepest (lowest) frame address reached by the bottom node's operations.
uintptr_t deepest = UINTPTR_MAX;

void note_frame() {
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here < deepest) deepest = here;
}

// The bottom node's own operations, wrapped to record the frame they run in.
forward_fn base_forward;
jacobian_init_fn base_jacobian_init;
wsum_hess_init_fn base_wsum_hess_init;
eval_jacobian_fn base_eval_jacobian;
eval_wsum_hess_fn base_eval_wsum_hess;

void hook_forward(expr* n, const double* x) { note_frame(); base_forward(n, x); }
void hook_jacobian_init(expr* n) { note_frame(); base_jacobian_init(n); }
void hook_wsum_hess_init(expr* n) { note_frame(); base_wsum_hess_init(n); }
void hook_eval_jacobian(expr* n) { note_frame(); base_eval_jacobian(n); }
void hook_eval_wsum_hess(expr* n, const double* w) { note_frame(); base_eval_wsum_hess(n, w); }

// neg(x) whose operations record their frame.
expr* hooked_bottom(expr* x) {
    expr* b = new_neg(x);
    base_forward = b->forward;
    base_jacobian_init = b->jacobian_init;
    base_wsum_hess_init = b->wsum_hess_init;
    base_eval_jacobian = b->eval_jacobian;
    base_eval_wsum_hess = b->eval_wsum_hess;
    b->forward = hook_forward;
    b->jacobian_init = hook_jacobian_init;
    b->wsum_hess_init = hook_wsum_hess_init;
    b->eval_jacobian = hook_eval_jacobian;
    b->eval_wsum_hess = hook_eval_wsum_hess;
    return b;
}

// Bytes of C stack between this frame and the deepest frame `pass` reaches.
__attribute__((noinline)) double stack_of(const std::function<void()>& pass) {
    deepest = UINTPTR_MAX;
    uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    pass();
    return deepest == UINTPTR_MAX ? 0.0 : double(top - deepest);
}

struct Kind {
    const char* name;
    int nodes_per_level;
    std::function<expr*(expr* e, expr* x, expr* a)> level;
};

}  // namespace

int main() {
    const int levels = 2000;
    double one = 1.5;
    std::vector<Kind> kinds = {
        {"exp", 1, [](expr* e, expr*, expr*) { return new_exp(e); }},
        {"power", 1, [](expr* e, expr*, expr*) { return new_power(e, 2.0); }},
        {"add", 1, [](expr* e, expr* x, expr*) { return new_add(e, x); }},
        {"add (left operand)", 1, [](expr* e, expr* x, expr*) { return new_add(x, e); }},
        {"neg", 1, [](expr* e, expr*, expr*) { return new_neg(e); }},
        {"sum", 1, [](expr* e, expr*, expr*) { return new_sum(e, -1); }},
        {"promote", 2, [](expr* e, expr*, expr*) { return new_promote(new_sum(e, -1), 2, 1); }},
        {"transpose", 1, [](expr* e, expr*, expr*) { return new_transpose(e); }},
        {"index", 1,
         [](expr* e, expr*, expr*) {
             int idx[2] = {1, 0};
             return new_index(e, 2, 1, idx, 2);
         }},
        {"hstack", 1, [](expr* e, expr*, expr*) { return new_hstack(&e, 1, 2); }},
        {"vstack", 3, [](expr* e, expr*, expr*) { return new_vstack(&e, 1, 2); }},
        {"scalar_mult", 1, [](expr* e, expr*, expr* a) { return new_scalar_mult(a, e); }},
        {"vector_mult", 1, [](expr* e, expr*, expr* a) { return new_vector_mult(new_promote(a, 2, 1), e); }},
    };
    std::printf("| atom | nodes/level | jacobian_init | wsum_hess_init | forward | eval_jacobian | "
                "eval_wsum_hess | bytes per node, max |\n|---|---|---|---|---|---|---|---|\n");
    double worst = 0;
    for (const Kind& kind : kinds) {
        expr* x = new_variable(2, 1, 0, 2);
        expr* a = new_parameter(1, 1, 0, 2, &one);
        expr_retain(x);
        expr_retain(a);
        expr* e = hooked_bottom(x);
        for (int l = 0; l < levels; ++l) e = kind.level(e, x, a);
        expr_retain(e);
        std::vector<double> xv = {0.3, 0.7}, w(e->size, 1.0);
        double used[5] = {
            stack_of([&] { jacobian_init(e); }), stack_of([&] { wsum_hess_init(e); }),
            stack_of([&] { expr_forward(e, xv.data()); }), stack_of([&] { expr_eval_jacobian(e); }),
            stack_of([&] { e->eval_wsum_hess(e, w.data()); })};
        double nodes = double(levels) * kind.nodes_per_level, per_node = 0;
        std::printf("| %s | %d ", kind.name, kind.nodes_per_level);
        for (double u : used) {
            std::printf("| %.0f ", u / nodes);
            if (u / nodes > per_node) per_node = u / nodes;
        }
        std::printf("| %.0f |\n", per_node);
        if (per_node > worst) worst = per_node;
        free_expr(e);
        free_expr(a);
        free_expr(x);
    }
    std::printf("\nlargest: %.0f bytes of C stack per node of depth\n", worst);
    return 0;
}
