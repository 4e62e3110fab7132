#include "engine/expr/expr.h"

#include <algorithm>

#include "engine/runtime/memory.h"

namespace {

// Number of the last walk; a node whose walk_stamp equals it was reached by it.
uint64_t last_walk = 0;

// The nodes a walk has reached but not yet visited, in tracked memory so that
// the depth of a graph costs no C stack.
// It starts in a buffer of the caller's and moves to the heap only when that
// is full, so that walks made in value phases need not allocate.
struct walk_stack {
    expr** items;
    size_t count;
    size_t capacity;
    uint64_t stamp;
    bool on_heap;
};

// Pushes a node the walk has not reached yet.
void push_unreached(expr* node, void* ctx) {
    walk_stack* s = static_cast<walk_stack*>(ctx);
    if (!node || node->walk_stamp == s->stamp) return;
    node->walk_stamp = s->stamp;
    if (s->count == s->capacity) {
        size_t grown = 2 * s->capacity + 64;
        expr** items = ketrin_must(ketrin_alloc_array<expr*>(grown));
        std::copy(s->items, s->items + s->count, items);
        if (s->on_heap) ketrin_free(s->items);
        s->items = items;
        s->capacity = grown;
        s->on_heap = true;
    }
    s->items[s->count++] = node;
}

// Nodes whose last reference is gone and whose release is pending; linked
// through release_next so that releasing needs neither memory nor C stack.
expr* pending_release = nullptr;
bool releasing = false;

// Releases everything one node owns; its children are only given back their
// reference (they join the pending list when it was their last).
void destroy(expr* node) {
    if (node->value_borrowed && node->left) --node->left->value_borrowers;
    free_expr(node->left);
    free_expr(node->right);
    node->left = nullptr;
    node->right = nullptr;
    if (node->free_type_data) node->free_type_data(node);
    if (!node->value_borrowed) ketrin_free(node->value);
    free_matrix(node->jacobian);
    free_matrix(node->wsum_hess);
    expr_work* w = node->work;
    if (w) {
        ketrin_free(w->dwork);
        ketrin_free(w->iwork);
        free_CSC_matrix(w->jacobian_csc);
        ketrin_free(w->jacobian_csc_work);
        ketrin_free(w->local_jacobian_values);
        free_matrix(w->hess_term1);
        free_matrix(w->hess_term2);
        ketrin_free(w);
    }
    ketrin_free(node);
}

// A growable array of nodes that starts in a buffer of the caller's.
struct node_buffer {
    expr** items;
    size_t count;
    size_t capacity;
    bool on_heap;
};

void buffer_push(node_buffer& b, expr* node) {
    if (b.count == b.capacity) {
        size_t grown = 2 * b.capacity + 64;
        expr** items = ketrin_must(ketrin_alloc_array<expr*>(grown));
        std::copy(b.items, b.items + b.count, items);
        if (b.on_heap) ketrin_free(b.items);
        b.items = items;
        b.capacity = grown;
        b.on_heap = true;
    }
    b.items[b.count++] = node;
}

// Stamps of a post-order walk: `open` once a node's children are pushed,
// `done` once it is placed.
struct postorder_walk {
    node_buffer* stack;
    uint64_t open;
    uint64_t done;
};

void push_unplaced(expr* node, void* ctx) {
    postorder_walk* w = static_cast<postorder_walk*>(ctx);
    if (node && node->walk_stamp != w->done) buffer_push(*w->stack, node);
}

// Appends to `order` the nodes below the roots, each once, children first.
void postorder(expr* const* roots, int n_roots, node_buffer& order, node_buffer& stack) {
    last_walk += 2;
    postorder_walk w = {&stack, last_walk - 1, last_walk};
    for (int r = n_roots - 1; r >= 0; --r) push_unplaced(roots[r], &w);
    while (stack.count > 0) {
        expr* node = stack.items[stack.count - 1];
        if (node->walk_stamp == w.done) {
            --stack.count;
        } else if (node->walk_stamp == w.open) {
            // every child pushed after it has been placed
            --stack.count;
            node->walk_stamp = w.done;
            buffer_push(order, node);
        } else {
            node->walk_stamp = w.open;
            if (node->visit_children) node->visit_children(node, push_unplaced, &w);
            push_unplaced(node->right, &w);
            push_unplaced(node->left, &w);
        }
    }
}

}  // namespace

extern "C" {

void init_expr(expr* node, int d1, int d2, int n_vars, forward_fn forward,
               jacobian_init_fn jacobian_init, eval_jacobian_fn eval_jacobian,
               is_affine_fn is_affine, wsum_hess_init_fn wsum_hess_init,
               eval_wsum_hess_fn eval_wsum_hess, free_type_data_fn free_type_data) {
    node->d1 = d1;
    node->d2 = d2;
    node->size = ketrin_int_count(ketrin_count_mul(d1, d2), "init_expr", "the value");
    node->n_vars = n_vars;
    node->refcount = 0;
    node->var_id = -1;
    node->forward = forward;
    node->jacobian_init = jacobian_init;
    node->eval_jacobian = eval_jacobian;
    node->is_affine = is_affine;
    node->wsum_hess_init = wsum_hess_init;
    node->eval_wsum_hess = eval_wsum_hess;
    node->free_type_data = free_type_data;
    node->reads_own_value = true;
    node->reads_children_values = true;
    node->value = ketrin_must(ketrin_zero_array<double>((size_t)node->size));
    node->work = ketrin_must(ketrin_zero_array<expr_work>(1));
}

void expr_retain(expr* node) {
    if (node) ++node->refcount;
}

// Gives back one reference; the last one releases the node and then, the same
// way, each child whose last reference it held. Releases started while one is
// running join its list, so a chain of any length is released by one loop.
void free_expr(expr* node) {
    if (!node) return;
    if (--node->refcount > 0) return;
    node->release_next = pending_release;
    pending_release = node;
    if (releasing) return;
    releasing = true;
    while (pending_release) {
        expr* next = pending_release;
        pending_release = next->release_next;
        destroy(next);
    }
    releasing = false;
}

bool expr_is_affine(expr* node) {
    if (node->affine_memo == 0) node->affine_memo = node->is_affine(node) ? 2 : 1;
    return node->affine_memo == 2;
}

// Sparsity phase of the Jacobian, run once however many parents reach it.
// A node is a safe point to stop at on a user interrupt: it has not started
// building, and the nodes built so far keep their blocks for the next try.
void jacobian_init(expr* node) {
    if (!node || node->jacobian) return;
    ketrin_poll_interrupt();
    node->jacobian_init(node);
    node->jacobian_released = false;
}

void wsum_hess_init(expr* node) {
    if (!node || node->wsum_hess) return;
    ketrin_poll_interrupt();
    node->wsum_hess_init(node);
}

// Pattern of a CSC copy of the node's Jacobian; the parent fills its values.
// Both fields are set once both exist, so a failed call can be made again.
void jacobian_csc_init(expr* node) {
    expr_work* w = node->work;
    if (w->jacobian_csc) return;
    int* work = ketrin_must(ketrin_alloc_array<int>((size_t)node->n_vars));
    auto release = ketrin_on_failure([&] { ketrin_free(work); });
    CSC_Matrix* csc = csr_to_csc_alloc(node->jacobian->to_csr(node->jacobian), work);
    release.dismiss();
    ketrin_free(w->jacobian_csc_work);
    w->jacobian_csc_work = work;
    w->jacobian_csc = csc;
}

adjoint_pool* ketrin_sweep_pool = nullptr;

void free_adjoint_pool(adjoint_pool* pool) {
    if (!pool) return;
    if (pool->block)
        for (int c = 0; c < pool->n_classes; ++c) ketrin_free(pool->block[c]);
    ketrin_free(pool->block);
    ketrin_free(pool->free);
    ketrin_free(pool->size);
    ketrin_free(pool->capacity);
    ketrin_free(pool->first);
    ketrin_free(pool->n_free);
    ketrin_free(pool);
}

void adjoint_pool_reset(adjoint_pool* pool) {
    for (int c = 0; c < pool->n_classes; ++c) {
        double** slot = pool->free + pool->first[c];
        double* array = pool->block[c];
        for (int j = 0; j < pool->capacity[c]; ++j) slot[j] = array + (size_t)j * pool->size[c];
        pool->n_free[c] = pool->capacity[c];
    }
}

int adjoint_pool_class(const adjoint_pool* pool, int size) {
    int lo = 0, hi = pool->n_classes;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (pool->size[mid] < size) lo = mid + 1;
        else hi = mid;
    }
    return lo < pool->n_classes && pool->size[lo] == size ? lo : -1;
}

double* adjoint_pool_take(int size) {
    adjoint_pool* pool = ketrin_sweep_pool;
    int c = pool ? adjoint_pool_class(pool, size) : -1;
    if (c < 0 || pool->n_free[c] == 0)
        ketrin_fail("Error in a reverse sweep: no adjoint array of size %d is free (internal fault)\n", size);
    return pool->free[pool->first[c] + --pool->n_free[c]];
}

void adjoint_release(expr* node) {
    if (!node->adjoint || !adjoint_live(node)) return;
    adjoint_pool* pool = ketrin_sweep_pool;
    int c = adjoint_pool_class(pool, node->size);
    pool->free[pool->first[c] + pool->n_free[c]++] = node->adjoint;
    node->adjoint = nullptr;
}

void expr_vjp_none(expr*, double*) {}

uint64_t ketrin_sweep_stamp = 0;
bool ketrin_sweep_skips_affine = false;

uint64_t expr_begin_sweep(bool affine_unneeded) {
    ketrin_sweep_skips_affine = affine_unneeded;
    return ++ketrin_sweep_stamp;
}

namespace {
void note_child_vars(expr* child, void* ctx) {
    if (child && child->depends_on_vars == 2) *static_cast<bool*>(ctx) = true;
}
}  // namespace

// From the children's answers, which must be known (schedules run children first).
void expr_fill_depends_on_vars(expr* node) {
    if (node->depends_on_vars != 0) return;
    bool on_vars = node->var_id != -1;
    note_child_vars(node->left, &on_vars);
    note_child_vars(node->right, &on_vars);
    if (node->visit_children) node->visit_children(node, note_child_vars, &on_vars);
    node->depends_on_vars = on_vars ? 2 : 1;
}

void expr_mark_for_refresh(expr* node, void*) {
    node->needs_refresh = true;
    node->work->jacobian_csc_valid = false;
    node->jacobian_constant_ready = false;
}

// After a parameter update: marks the node and everything below it, the
// children an atom keeps in its own data included, so that every node that
// derives data from a parameter rebuilds it at its next forward.
void expr_set_needs_refresh(expr* node) {
    if (!node) return;
    expr_walk(&node, 1, expr_mark_for_refresh, nullptr);
}

int expr_schedule(expr* const* roots, int n_roots, expr*** order) {
    node_buffer out = {nullptr, 0, 0, false}, stack = {nullptr, 0, 0, false};
    auto release = ketrin_on_failure([&] { ketrin_free(out.items); });
    {
        auto release_stack = ketrin_on_failure([&] { ketrin_free(stack.items); });
        postorder(roots, n_roots, out, stack);
        ketrin_free(stack.items);
        release_stack.dismiss();
    }
    release.dismiss();
    *order = out.items;
    return ketrin_int_count((int64_t)out.count, "expr_schedule", "the schedule", "nodes");
}

void expr_run_forward(expr* const* order, int count, const double* x) {
    for (int k = 0; k < count; ++k) order[k]->forward(order[k], x);
}

int ketrin_forward_strip = 256;
uint64_t ketrin_variable_writes = 0;

void expr_forward_rows_nothing(expr*, int, int) {}

namespace {

// Whether a node can join the stretch that began at `begin` and whose
// computing nodes have `size` entries (0: none yet).
struct stretch_test {
    const expr* node;
    int rows;  // entries of the node's children it reads row by row
    int begin;
    bool fits;
};

void test_child(expr* child, void* ctx) {
    stretch_test* t = static_cast<stretch_test*>(ctx);
    if (!child || !t->fits) return;
    // Complete before the stretch starts, or needing no work (a node of that
    // kind joined only with complete children).
    if (child->plan_position < t->begin || child->forward_rows == expr_forward_rows_nothing) return;
    // Computed in the stretch: readable strip by strip only entry for entry,
    // and a total only once the stretch is over.
    t->fits = computes_rows(t->node) && computes_rows(child) && !child->forward_rows_reduces &&
              child->size == t->rows;
}

// The entries a node's strips run over: its own, or its child's for a total.
int strip_rows(const expr* node) { return node->forward_rows_reduces ? node->left->size : node->size; }

bool fits_stretch(expr* node, int begin, int size) {
    if (computes_rows(node) && size != 0 && strip_rows(node) != size) return false;
    stretch_test t{node, strip_rows(node), begin, true};
    test_child(node->left, &t);
    test_child(node->right, &t);
    if (node->visit_children) node->visit_children(node, test_child, &t);
    return t.fits;
}

}  // namespace

int expr_plan_forward_runs(expr* const* order, int count, forward_run** runs) {
    forward_run* out = ketrin_must(ketrin_alloc_array<forward_run>((size_t)std::max(count, 1)));
    for (int k = 0; k < count; ++k) order[k]->plan_position = k;
    int n_runs = 0, begin = 0, size = 0, computing = 0;
    // Ends the current stretch before `end`: strip by strip when that pays,
    // else whole (joined to a whole stretch just before it).
    auto close = [&](int end) {
        if (end > begin) {
            bool strips = size > 0 && computing >= 2 && size >= 2LL * ketrin_forward_strip;
            if (!strips && n_runs > 0 && out[n_runs - 1].size == 0 && out[n_runs - 1].end == begin)
                out[n_runs - 1].end = end;
            else
                out[n_runs++] = forward_run{begin, end, strips ? size : 0, ketrin_forward_strip};
        }
        begin = end;
        size = 0;
        computing = 0;
    };
    for (int k = 0; k < count; ++k) {
        expr* node = order[k];
        if (!node->forward_rows) {  // evaluated whole, on its own
            close(k);
            close(k + 1);
            continue;
        }
        if (!fits_stretch(node, begin, size)) close(k);
        if (computes_rows(node)) {
            size = strip_rows(node);
            ++computing;
        }
    }
    close(count);
    *runs = out;
    return n_runs;
}

void expr_run_forward_runs(expr* const* order, const forward_run* runs, int n_runs, const double* x) {
    for (int r = 0; r < n_runs; ++r) {
        const forward_run& run = runs[r];
        const int strip = run.strip;
        if (run.size == 0) {
            for (int k = run.begin; k < run.end; ++k) order[k]->forward(order[k], x);
            continue;
        }
        for (int lo = 0; lo < run.size; lo += strip) {
            int hi = run.size - lo > strip ? lo + strip : run.size;
            for (int k = run.begin; k < run.end; ++k) order[k]->forward_rows(order[k], lo, hi);
        }
    }
}

// Nodes without a Jacobian block are constant data read for their values
// only (a multiplier's factor): they have no Jacobian values to compute. An
// affine node (as far as its memo says) computes them once, until the next
// refresh walk.
void expr_restore_jacobians(expr* const* order, int count) {
    for (int k = 0; k < count; ++k)
        if (order[k]->jacobian_released) jacobian_init(order[k]);
}

void expr_release_jacobian(expr* node) {
    if (!node->jacobian) return;
    free_matrix(node->jacobian);
    node->jacobian = nullptr;
    node->jacobian_constant_ready = false;
    node->jacobian_released = true;
}

uint64_t ketrin_released_values = 0;

void expr_release_value(expr* node) {
    if (node->value_borrowed || node->value_borrowers > 0 || !node->value) return;
    ketrin_free(node->value);
    node->value = nullptr;
    node->value_released = true;
    ++ketrin_released_values;
}

void expr_restore_value(expr* node) {
    if (!node->value_released) return;
    node->value = ketrin_must(ketrin_zero_array<double>((size_t)node->size));
    node->value_released = false;
}

void expr_restore_values(expr* const* order, int count) {
    for (int k = 0; k < count; ++k) expr_restore_value(order[k]);
}

void expr_run_eval_jacobian(expr* const* order, int count) {
    for (int k = 0; k < count; ++k) {
        expr* node = order[k];
        if (!node->jacobian || node->jacobian_constant_ready) continue;
        node->eval_jacobian(node);
        if (node->affine_memo == 2) node->jacobian_constant_ready = true;
    }
}

}  // extern "C"

namespace {

// Runs `pass` on the schedule of the graph below `node`, made in buffers on
// the C stack while it fits.
template <typename Pass>
void on_schedule_of(expr* node, Pass pass) {
    if (!node) return;
    expr* order_space[128];
    expr* stack_space[128];
    node_buffer order = {order_space, 0, 128, false}, stack = {stack_space, 0, 128, false};
    auto release = ketrin_on_failure([&] {
        if (order.on_heap) ketrin_free(order.items);
        if (stack.on_heap) ketrin_free(stack.items);
    });
    postorder(&node, 1, order, stack);
    pass(order.items, (int)order.count);
    release.dismiss();
    if (order.on_heap) ketrin_free(order.items);
    if (stack.on_heap) ketrin_free(stack.items);
}

}  // namespace

extern "C" {

void expr_forward(expr* node, const double* x) {
    on_schedule_of(node, [x](expr** order, int count) {
        expr_restore_values(order, count);
        expr_run_forward(order, count, x);
    });
}

void expr_eval_jacobian(expr* node) {
    on_schedule_of(node, [](expr** order, int count) {
        expr_restore_values(order, count);
        expr_restore_jacobians(order, count);
        expr_run_eval_jacobian(order, count);
    });
}

uint64_t expr_walk(expr* const* roots, int n_roots, void (*visit)(expr* node, void* ctx), void* ctx) {
    expr* local[64];
    return expr_walk_in(roots, n_roots, visit, ctx, local, 64);
}

uint64_t expr_walk_in(expr* const* roots, int n_roots, void (*visit)(expr* node, void* ctx),
                      void* ctx, expr** buffer, size_t capacity) {
    walk_stack s = {buffer, 0, capacity, ++last_walk, false};
    auto release = ketrin_on_failure([&] {
        if (s.on_heap) ketrin_free(s.items);
    });
    for (int r = 0; r < n_roots; ++r) push_unreached(roots[r], &s);
    while (s.count > 0) {
        expr* node = s.items[--s.count];
        if (visit) visit(node, ctx);
        push_unreached(node->left, &s);
        push_unreached(node->right, &s);
        if (node->visit_children) node->visit_children(node, push_unreached, &s);
    }
    release.dismiss();
    if (s.on_heap) ketrin_free(s.items);
    return s.stamp;
}

}  // extern "C"
