// Reverse mode's set-up: whether a schedule can be swept, and the adjoint
// pool, sized by running the sweeps' claims and releases without values.
#include <algorithm>
#include <climits>

#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"

namespace ketrin_problem {

// Whether every node of a schedule has a vector-Jacobian product.
bool all_have_vjp(expr* const* order, int count) {
    for (int k = 0; k < count; ++k)
        if (!order[k]->vjp) return false;
    return true;
}

// The largest node of a schedule, in doubles.
int largest_node(expr* const* order, int count) {
    int most = 0;
    for (int k = 0; k < count; ++k) most = std::max(most, order[k]->size);
    return most;
}

}  // namespace ketrin_problem

namespace {

using ketrin_problem::gradient_stretch;
using ketrin_problem::strip_target;

// How many adjoints of each size a sweep holds at once, found by running the
// sweep's claims and releases without values: a node claims an array at its
// first push (here: when a live parent has its turn, as if every parent
// pushed into every child that needs it) and gives it back at the end of its
// own turn, unless it handed it over to a child (as its vector-Jacobian
// product does, under the same conditions as adjoint_hand_over).
struct adjoint_count {
    const adjoint_pool* classes;
    int* live;
    int* peak;
};

void count_claim(expr* child, void* ctx) {
    if (!child || adjoint_unneeded(child) || adjoint_live(child)) return;
    child->adjoint_stamp = ketrin_sweep_stamp;
    adjoint_count* count = static_cast<adjoint_count*>(ctx);
    int c = adjoint_pool_class(count->classes, child->size);
    count->peak[c] = std::max(count->peak[c], ++count->live[c]);
}

void count_release(expr* node, adjoint_count& counter) {
    --counter.live[adjoint_pool_class(counter.classes, node->size)];
}

// The claims of a stretch swept by strips (sweep_stretch_by_strips): the
// whole sweeps before the strips, its targets at its start (a variable given
// its run of the gradient takes no array: `direct`), the whole sweeps after
// the strips, then the releases of its nodes that hold arrays.
void count_stretch(const problem* prob, const gradient_stretch& s, bool* direct,
                   adjoint_count& counter) {
    const gradient_strip_plan* plan = prob->gradient_strips;
    auto sweep_whole = [&](expr* node) {
        if (!adjoint_live(node)) return;
        count_claim(node->left, &counter);
        count_claim(node->right, &counter);
        if (node->visit_children) node->visit_children(node, count_claim, &counter);
    };
    for (int i = 0; i < s.n_pre; ++i) sweep_whole(plan->post[s.pre + i]);
    for (int t = 0; t < s.n_targets; ++t) {
        const strip_target& target = plan->targets[s.targets + t];
        expr* node = target.node;
        if (adjoint_live(node)) continue;
        if (node->var_id != -1) {
            node->adjoint_stamp = ketrin_sweep_stamp;
            direct[target.pos] = true;
        } else {
            count_claim(node, &counter);
        }
    }
    for (int i = 0; i < s.n_post; ++i) sweep_whole(plan->post[s.post + i]);
    for (int k = s.end - 1; k >= s.begin; --k) {
        expr* node = prob->objective_order[k];
        if (adjoint_live(node) && !direct[k]) count_release(node, counter);
    }
}

// `strips`: the gradient sweep of a problem with stretches swept by strips.
void count_sweep(expr* const* roots, int n_roots, expr* const* order, int count, bool skips_affine,
                 adjoint_count& counter, const problem* strips = nullptr) {
    expr_begin_sweep(skips_affine);
    std::fill(counter.live, counter.live + counter.classes->n_classes, 0);
    for (int r = 0; r < n_roots; ++r) count_claim(roots[r], &counter);
    const gradient_strip_plan* plan = strips ? strips->gradient_strips : nullptr;
    int next = plan ? plan->n_stretches - 1 : -1;
    bool* direct = nullptr;
    if (plan) direct = ketrin_must(ketrin_zero_array<bool>((size_t)std::max(count, 1)));
    auto release_direct = ketrin_on_failure([&] { ketrin_free(direct); });
    for (int k = count - 1; k >= 0; --k) {
        if (next >= 0 && k == plan->stretches[next].end - 1) {
            count_stretch(strips, plan->stretches[next], direct, counter);
            k = plan->stretches[next--].begin;
            continue;
        }
        expr* node = order[k];
        if (!adjoint_live(node)) continue;
        bool handed = false;
        if (node->hands_over) {
            for (expr* child : {node->left, node->right}) {
                if (!child || child == node || child->size != node->size || adjoint_unneeded(child) ||
                    adjoint_live(child))
                    continue;
                child->adjoint_stamp = ketrin_sweep_stamp;  // takes the node's array
                handed = true;
                break;
            }
        }
        count_claim(node->left, &counter);
        count_claim(node->right, &counter);
        if (node->visit_children) node->visit_children(node, count_claim, &counter);
        if (!handed && !(direct && direct[k])) count_release(node, counter);
    }
    ketrin_free(direct);
    release_direct.dismiss();
}

// Whether the variable nodes of a schedule cover disjoint runs of x: the
// gradient is then a copy of their adjoints (entries no variable covers stay
// at the zero they were made with).
bool variables_disjoint(expr* const* order, int count) {
    int n_vars = 0;
    for (int k = 0; k < count; ++k) n_vars += order[k]->var_id != -1;
    if (n_vars <= 1) return true;
    expr** vars = ketrin_must(ketrin_alloc_array<expr*>((size_t)n_vars));
    int v = 0;
    for (int k = 0; k < count; ++k)
        if (order[k]->var_id != -1) vars[v++] = order[k];
    std::sort(vars, vars + n_vars, [](const expr* a, const expr* b) { return a->var_id < b->var_id; });
    bool disjoint = true;
    for (int k = 1; k < n_vars && disjoint; ++k)
        disjoint = (int64_t)vars[k - 1]->var_id + vars[k - 1]->size <= vars[k]->var_id;
    ketrin_free(vars);
    return disjoint;
}

}  // namespace

namespace ketrin_problem {

// The problem's adjoint pool, sized for its reverse gradient (when it has
// one) and for the Hessian sweep over `hessian_order` (when not null). The
// old pool is replaced only once the new one is complete.
void plan_adjoints(problem* prob, expr* const* hessian_order, int hessian_count) {
    const int n_gradient = prob->reverse_gradient ? prob->objective_order_count : 0;
    const int n_hessian = hessian_order ? hessian_count : 0;
    // The stretches the gradient sweeps by strips, planned once.
    if (prob->reverse_gradient && !prob->gradient_strips) prob->gradient_strips = make_gradient_strip_plan(prob);
    const bool by_copy = prob->reverse_gradient && variables_disjoint(prob->objective_order, n_gradient);
    adjoint_pool* pool = ketrin_must(ketrin_zero_array<adjoint_pool>(1));
    auto release = ketrin_on_failure([&] { free_adjoint_pool(pool); });
    // The classes: every size a swept node has.
    int* sizes = ketrin_must(ketrin_alloc_array<int>((size_t)n_gradient + n_hessian + 1));
    pool->size = sizes;
    int n = 0;
    for (int k = 0; k < n_gradient; ++k) sizes[n++] = prob->objective_order[k]->size;
    for (int k = 0; k < n_hessian; ++k) sizes[n++] = hessian_order[k]->size;
    std::sort(sizes, sizes + n);
    pool->n_classes = (int)(std::unique(sizes, sizes + n) - sizes);
    const size_t classes = (size_t)std::max(pool->n_classes, 1);
    pool->capacity = ketrin_must(ketrin_zero_array<int>(classes));
    pool->first = ketrin_must(ketrin_zero_array<int>(classes));
    pool->n_free = ketrin_must(ketrin_zero_array<int>(classes));
    pool->block = ketrin_must(ketrin_zero_array<double*>(classes));
    {
        int* live = ketrin_must(ketrin_zero_array<int>(classes));
        auto release_live = ketrin_on_failure([&] { ketrin_free(live); });
        adjoint_count counter{pool, live, pool->capacity};
        if (n_gradient > 0)
            count_sweep(prob->roots, 1, prob->objective_order, n_gradient, false, counter, prob);
        if (n_hessian > 0) {
            // The Hessian sweep starts from every non-affine root.
            expr** roots = ketrin_must(ketrin_alloc_array<expr*>((size_t)prob->n_constraints + 1));
            int n_roots = 0;
            for (int r = 0; r <= prob->n_constraints; ++r)
                if (!expr_is_affine(prob->roots[r])) roots[n_roots++] = prob->roots[r];
            count_sweep(roots, n_roots, hessian_order, n_hessian, true, counter);
            ketrin_free(roots);
        }
        ketrin_free(live);
        release_live.dismiss();
    }
    long long arrays = 0;
    for (int c = 0; c < pool->n_classes; ++c) {
        pool->first[c] = (int)arrays;
        arrays += pool->capacity[c];
        long long doubles = (long long)pool->capacity[c] * pool->size[c];
        if (doubles > INT_MAX)
            ketrin_fail("Error in the reverse sweep set-up: %lld adjoint entries of size %d exceed 2147483647\n",
                        doubles, pool->size[c]);
        if (doubles > 0) pool->block[c] = ketrin_must(ketrin_zero_array<double>((size_t)doubles));
    }
    pool->free = ketrin_must(ketrin_zero_array<double*>((size_t)std::max(arrays, 1LL)));
    adjoint_pool_reset(pool);
    release.dismiss();
    free_adjoint_pool(prob->adjoints);
    prob->adjoints = pool;
    if (by_copy && !prob->gradient_by_copy) std::fill(prob->gradient, prob->gradient + prob->n_vars, 0.0);
    prob->gradient_by_copy = by_copy;
}

}  // namespace ketrin_problem
