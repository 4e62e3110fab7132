#include "engine/problem/problem.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "engine/blocks/stacked_pd.h"
#include "engine/expr/leaves.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/csr_union.h"
#include "engine/sparse/product_pattern.h"
#include "engine/sparse/row_sums.h"

namespace {

// Adds the wall time of its scope, in seconds, to an accumulator.
class ScopedTimer {
  public:
    explicit ScopedTimer(double& total) : total_(total), start_(Clock::now()) {}
    ~ScopedTimer() { total_ += std::chrono::duration<double>(Clock::now() - start_).count(); }

  private:
    using Clock = std::chrono::steady_clock;
    double& total_;
    Clock::time_point start_;
};

CSR_Matrix* view(Matrix* M) { return M->to_csr(M); }

bool affine(expr* node) { return expr_is_affine(node); }

int param_id_of(expr* node) { return reinterpret_cast<parameter_expr*>(node)->param_id; }

[[noreturn]] void fail_param_id() {
    ketrin_fail("can this ever happen? please report to developers if this happens \n");
}

// Counts parameter updates made by any problem: a parameter node may be
// shared by several problems, and each compares this with the epoch its
// values were computed with.
uint64_t param_epoch = 0;

// Problems are numbered from 1; the last one to run a forward owns the values
// of the nodes it shares with others. Creating or releasing a problem
// changes which nodes are shared.
uint64_t last_problem_id = 0;
uint64_t forward_owner = 0;
uint64_t problem_set_epoch = 0;

// A walk over the whole graph, in the problem's own stack once it has one.
uint64_t walk_roots(const problem* prob, void (*visit)(expr*, void*), void* ctx = nullptr) {
    return expr_walk_in(prob->roots, prob->n_constraints + 1, visit, ctx, prob->walk_buffer,
                        prob->walk_buffer ? (size_t)prob->n_nodes : 0);
}

// After a parameter update: every node deriving data from a parameter
// rebuilds it at its next forward, and affine Jacobians are read again.
void refresh_after_update(problem* prob) {
    walk_roots(prob, expr_mark_for_refresh);
    prob->jacobian_values_ready = false;
    prob->steps = 0;
    prob->param_epoch = param_epoch;
}

// Counts a new problem's membership in each of its nodes, and the nodes.
void count_in(expr* node, void* nodes) {
    ++node->n_problems;
    ++*static_cast<int*>(nodes);
}
void count_out(expr* node, void*) { --node->n_problems; }

void find_shared(expr* node, void* found) {
    if (node->n_problems > 1) *static_cast<bool*>(found) = true;
}

// Brings shares_nodes up to date after problems were created or released.
void update_sharing(problem* prob) {
    if (prob->sharing_epoch == problem_set_epoch) return;
    bool found = false;
    walk_roots(prob, find_shared, &found);
    prob->shares_nodes = found;
    prob->sharing_epoch = problem_set_epoch;
}

// A forward at x: catch up with parameter updates made through other
// problems, forget what was evaluated when another problem sharing nodes ran
// a forward since, and start a new evaluation record when x is a new point.
void begin_forward(problem* prob, const double* x) {
    if (prob->param_epoch != param_epoch) refresh_after_update(prob);
    update_sharing(prob);
    if (forward_owner != prob->id && prob->shares_nodes) prob->steps = 0;
    forward_owner = prob->id;
    size_t bytes = (size_t)prob->n_vars * sizeof(double);
    if (!prob->has_point || (bytes > 0 && std::memcmp(prob->point, x, bytes) != 0)) {
        if (bytes > 0) std::memcpy(prob->point, x, bytes);
        prob->has_point = true;
        prob->steps = 0;
    }
}

// Records a step whose inputs were current: derivative values computed from
// forward values of another point (or of no point) are never recorded as done.
void record_step(problem* prob, unsigned step, unsigned needs) {
    if (problem_steps_done(prob, needs)) prob->steps |= step;
}

// A pass left by a failure (a host callback's error, an interrupt) may have
// overwritten part of what the record says is current: node values in a
// forward, the Jacobian values of nodes shared by the objective and the
// constraints in a derivative pass. It forgets those steps, so that nothing
// is later read from a partial pass, and ends the sweep it may have begun.
constexpr unsigned kAllSteps = ~0u;
constexpr unsigned kDerivativeSteps =
    PROBLEM_STEP_GRADIENT | PROBLEM_STEP_JACOBIAN | PROBLEM_STEP_OBJECTIVE_JACOBIANS;

auto forget_on_failure(problem* prob, unsigned steps) {
    return ketrin_on_failure([prob, steps] {
        prob->steps &= ~steps;
        ketrin_sweep_pool = nullptr;
    });
}

void free_hessian_plan(hessian_plan* plan);

// Releases what a problem holds, without the report.
void release_problem(problem* prob) {
    if (prob->nodes_counted) {
        walk_roots(prob, count_out);
        ++problem_set_epoch;
    }
    ketrin_free(prob->params);
    ketrin_free(prob->constraint_values);
    ketrin_free(prob->gradient);
    ketrin_free(prob->point);
    ketrin_free(prob->walk_buffer);
    ketrin_free(prob->objective_order);
    ketrin_free(prob->constraint_order);
    ketrin_free(prob->nonlinear_order);
    ketrin_free(prob->objective_runs);
    ketrin_free(prob->constraint_runs);
    ketrin_free(prob->strip_nodes);
    ketrin_free(prob->strip_slots);
    ketrin_free(prob->strip_buffers);
    ketrin_free(prob->scratch);
    free_hessian_plan(prob->plan);
    free_adjoint_pool(prob->adjoints);
    free_CSR_matrix(prob->jacobian);
    free_CSR_matrix(prob->lagrangian_hessian);
    free_COO_matrix(prob->jacobian_coo);
    free_COO_matrix(prob->hessian_coo);
    ketrin_free(prob->hessian_value_map);
    free_expr(prob->objective);
    for (int c = 0; c < prob->n_constraints; ++c) free_expr(prob->constraints[c]);
    ketrin_free(prob->constraints);
    ketrin_free(prob->roots);
    ketrin_free(prob);
}

// The Hessian blocks in accumulation order: the objective's, then each
// constraint's.
template <typename F>
void for_each_hessian_source(problem* prob, F f) {
    f(prob->objective);
    for (int c = 0; c < prob->n_constraints; ++c) f(prob->constraints[c]);
}

void plan_adjoints(problem* prob, expr* const* hessian_order, int hessian_count);

// ---- values kept strip by strip -------------------------------------------------

// A node of a stretch run strip by strip whose value nothing reads after the
// forward pass is kept only strip by strip, in a buffer of one strip: its
// atom reads neither its own value outside forward (reads_own_value) and it
// is no root, it lies in one schedule only, and every parent is a computing
// node of the same stretch that reads its children's values only in forward,
// through `left` or `right`. Its value array then keeps whatever it held.
// A buffer serves a node from its computation to its last reader in the
// schedule, then the next node kept strip by strip (the objective's and the
// constraints' passes use the same buffers, one pass at a time).
void plan_strip_values(problem* prob) {
    struct index_ctx {
        expr** nodes;
        int count;
    } ctx{nullptr, 0};
    int* stretch = nullptr;
    int* parents = nullptr;
    int* ok = nullptr;
    int* last_read = nullptr;
    unsigned char* schedules = nullptr;
    auto free_temporaries = [&] {
        ketrin_free(ctx.nodes);
        ketrin_free(stretch);
        ketrin_free(parents);
        ketrin_free(ok);
        ketrin_free(last_read);
        ketrin_free(schedules);
    };
    auto release = ketrin_on_failure(free_temporaries);
    const size_t N = (size_t)std::max(prob->n_nodes, 1);
    ctx.nodes = ketrin_must(ketrin_alloc_array<expr*>(N));
    expr_walk(prob->roots, prob->n_constraints + 1,
              [](expr* node, void* c) {
                  index_ctx* at = static_cast<index_ctx*>(c);
                  node->plan_position = at->count;
                  at->nodes[at->count++] = node;
              },
              &ctx);
    stretch = ketrin_must(ketrin_alloc_array<int>(N));
    std::fill(stretch, stretch + N, -1);
    parents = ketrin_must(ketrin_zero_array<int>(N));
    ok = ketrin_must(ketrin_zero_array<int>(N));
    last_read = ketrin_must(ketrin_zero_array<int>(N));
    schedules = ketrin_must(ketrin_zero_array<unsigned char>(N));
    struct schedule_view {
        expr* const* order;
        int count;
        const forward_run* runs;
        int n_runs;
    } views[2] = {{prob->objective_order, prob->objective_order_count, prob->objective_runs,
                   prob->objective_run_count},
                  {prob->constraint_order, prob->constraint_order_count, prob->constraint_runs,
                   prob->constraint_run_count}};
    int next_stretch = 0;
    for (const schedule_view& v : views) {
        for (int k = 0; k < v.count; ++k) ++schedules[v.order[k]->plan_position];
        for (int r = 0; r < v.n_runs; ++r, ++next_stretch)
            if (v.runs[r].size > 0)
                for (int k = v.runs[r].begin; k < v.runs[r].end; ++k)
                    if (computes_rows(v.order[k])) stretch[v.order[k]->plan_position] = next_stretch;
    }
    for (int i = 0; i < ctx.count; ++i) {
        expr* p = ctx.nodes[i];
        bool reads_in_forward_only = computes_rows(p) && !p->reads_children_values && stretch[i] >= 0;
        auto edge = [&](expr* child, bool direct) {
            if (!child) return;
            int c = child->plan_position;
            ++parents[c];
            if (direct && reads_in_forward_only && stretch[c] == stretch[i]) ++ok[c];
        };
        edge(p->left, true);
        edge(p->right, true);
        if (p->visit_children) {
            auto other = [](expr* child, void* c) {
                if (child) ++static_cast<int*>(c)[child->plan_position];
            };
            p->visit_children(p, other, parents);
        }
    }
    for (int r = 0; r <= prob->n_constraints; ++r) parents[prob->roots[r]->plan_position] = -1;
    auto kept = [&](int i) {
        const expr* node = ctx.nodes[i];
        return stretch[i] >= 0 && schedules[i] == 1 && !node->reads_own_value && parents[i] > 0 &&
               parents[i] == ok[i];
    };
    int count = 0;
    for (int i = 0; i < ctx.count; ++i) count += kept(i);
    if (count > 0) {
        // Each kept node's last reader: its latest parent in the schedule (all
        // its parents are in its stretch, reading through left or right).
        for (const schedule_view& v : views)
            for (int k = 0; k < v.count; ++k) {
                expr* p = v.order[k];
                for (expr* child : {p->left, p->right})
                    if (child && kept(child->plan_position)) last_read[child->plan_position] = k;
            }
        prob->strip_nodes = ketrin_must(ketrin_alloc_array<expr*>((size_t)count));
        prob->strip_slots = ketrin_must(ketrin_alloc_array<int>((size_t)count));
        int* slot_free_after = ketrin_must(ketrin_alloc_array<int>((size_t)count));
        auto release_slots = ketrin_on_failure([&] { ketrin_free(slot_free_after); });
        int slots = 0;
        // The objective's nodes first, then the constraints'.
        for (const schedule_view& v : views) {
            int before = prob->n_strip_nodes;
            for (int s = 0; s < slots; ++s) slot_free_after[s] = -1;
            for (int k = 0; k < v.count; ++k) {
                int i = v.order[k]->plan_position;
                if (!kept(i)) continue;
                int s = 0;
                while (s < slots && slot_free_after[s] >= k) ++s;
                if (s == slots) ++slots;
                slot_free_after[s] = last_read[i];
                prob->strip_nodes[prob->n_strip_nodes] = v.order[k];
                prob->strip_slots[prob->n_strip_nodes++] = s;
            }
            if (v.order == prob->objective_order) prob->objective_strip_nodes = prob->n_strip_nodes - before;
        }
        ketrin_free(slot_free_after);
        release_slots.dismiss();
        const int strip = ketrin_forward_strip;
        long long doubles = (long long)slots * strip;
        if (doubles > INT_MAX)
            ketrin_fail("Error in new_problem: %lld strip entries exceed 2147483647\n", doubles);
        prob->strip_buffers = ketrin_must(ketrin_zero_array<double>((size_t)doubles));
        prob->strip_length = strip;
    }
    release.dismiss();
    free_temporaries();
}

// Lends the strip buffers to the nodes kept strip by strip in one forward
// pass (nodes [first, first + count) of the list), and takes them back when
// the pass ends, even by a failure: outside the pass every node's rows are
// its value array.
struct strip_lease {
    expr* const* nodes;
    int count;
    strip_lease(problem* prob, int first, int count_) : nodes(prob->strip_nodes + first), count(count_) {
        for (int i = 0; i < count; ++i)
            nodes[i]->strip_value = prob->strip_buffers + (size_t)prob->strip_slots[first + i] * prob->strip_length;
    }
    ~strip_lease() {
        for (int i = 0; i < count; ++i) nodes[i]->strip_value = nullptr;
    }
};

void build_jacobian(problem* prob) {
    ScopedTimer timer(prob->time_sparsity);
    // A reverse gradient reads no Jacobian of the objective's nodes: only the
    // Hessian's terms build those of their arguments.
    if (prob->reverse_gradient) {
        plan_adjoints(prob, nullptr, 0);
    } else {
        jacobian_init(prob->objective);
        view(prob->objective->jacobian);  // a dense block builds its CSR view here, not at the gradient
    }
    long long total = 0, nnz_affine = 0, nnz_nonlinear = 0;
    for (int c = 0; c < prob->n_constraints; ++c) {
        expr* con = prob->constraints[c];
        jacobian_init(con);
        int nnz = view(con->jacobian)->nnz;
        total += nnz;
        (affine(con) ? nnz_affine : nnz_nonlinear) += nnz;
    }
    if (total > INT_MAX)
        ketrin_fail("Error in problem_init_jacobian: the constraint Jacobian would have more than "
                    "2147483647 entries\n");
    CSR_Matrix* J = nullptr;
    if (prob->n_constraints == 1) {
        // One constraint: its Jacobian's pattern is the problem's (a node's
        // pattern is fixed once made, and the problem holds the node).
        J = new_csr_sharing_pattern(view(prob->constraints[0]->jacobian));
    } else {
        J = ketrin_must(new_CSR_matrix(prob->total_constraint_size, prob->n_vars, (int)total));
        J->p[0] = 0;
        int R = 0, K = 0;
        for (int c = 0; c < prob->n_constraints; ++c) {
            const CSR_Matrix* V = view(prob->constraints[c]->jacobian);
            for (int r = 1; r <= V->m; ++r) J->p[R + r] = V->p[r] + K;
            if (V->nnz > 0) std::memcpy(J->i + K, V->i, (size_t)V->nnz * sizeof(int));
            R += V->m;
            K += V->nnz;
        }
    }
    std::fill(J->x, J->x + total, 0.0);  // R may read the values before any evaluation
    prob->jacobian = J;
    prob->nnz_affine = (int)nnz_affine;
    prob->nnz_nonlinear = (int)nnz_nonlinear;
}

// The Lagrangian Hessian's pattern is the row-wise union of every source's
// pattern (rows sorted, no repeats); the value map sends each stored value of
// each source, in the source's own order, to its position in that pattern.
void build_hessian(problem* prob) {
    ScopedTimer timer(prob->time_sparsity);
    // The blocks read their children's Jacobian patterns, which a reverse
    // gradient did not need.
    jacobian_init(prob->objective);
    long long total = 0;
    for_each_hessian_source(prob, [&](expr* node) {
        wsum_hess_init(node);
        total += node->wsum_hess->nnz;
    });
    if (total > INT_MAX)
        ketrin_fail("Error in problem_init_hessian: the Hessian blocks hold more than 2147483647 "
                    "entries\n");
    int T = (int)total;
    int n = prob->n_vars;
    int sources = prob->n_constraints + 1;
    int* map = nullptr;
    const CSR_Matrix** parts = nullptr;
    int* offsets = nullptr;
    CSR_Matrix* L = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(map);
        ketrin_free(parts);
        ketrin_free(offsets);
        free_CSR_matrix(L);
    });
    map = ketrin_must(ketrin_zero_array<int>((size_t)T));
    parts = ketrin_must(ketrin_alloc_array<const CSR_Matrix*>((size_t)sources));
    offsets = ketrin_must(ketrin_alloc_array<int>((size_t)sources));
    int q = 0, P = 0;
    for_each_hessian_source(prob, [&](expr* node) {
        parts[q] = view(node->wsum_hess);
        // The map is laid out by the blocks' value counts; a view with another
        // count would scatter outside it.
        if (parts[q]->p[parts[q]->m] != node->wsum_hess->nnz)
            ketrin_fail("Error in problem_init_hessian: a Hessian block and its CSR view disagree.\n");
        offsets[q++] = P;
        P += node->wsum_hess->nnz;
    });
    L = ketrin_must(csr_union_alloc(parts, sources, n, n, offsets, map));
    ketrin_free(offsets);
    offsets = nullptr;
    ketrin_free(parts);
    parts = nullptr;

    // A stack stores its values block by block, not in its CSR view's row
    // order: put its part of the map into the order of its own values.
    int start = 0;
    for_each_hessian_source(prob, [&](expr* node) {
        Matrix* H = node->wsum_hess;
        if (!H->is_pd && H->is_spd) compose_csr_idx_map_for_spd(as_spd(H), view(H), map + start);
        start += H->nnz;
    });
    release.dismiss();
    prob->lagrangian_hessian = L;
    prob->hessian_value_map = map;
    prob->nnz_hessian = L->nnz;
}


// ---- reverse mode ---------------------------------------------------------------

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

void count_sweep(expr* const* roots, int n_roots, expr* const* order, int count, bool skips_affine,
                 adjoint_count& counter) {
    expr_begin_sweep(skips_affine);
    std::fill(counter.live, counter.live + counter.classes->n_classes, 0);
    for (int r = 0; r < n_roots; ++r) count_claim(roots[r], &counter);
    for (int k = count - 1; k >= 0; --k) {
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
        if (!handed) --counter.live[adjoint_pool_class(counter.classes, node->size)];
    }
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

// The problem's adjoint pool, sized for its reverse gradient (when it has
// one) and for the Hessian sweep over `hessian_order` (when not null). The
// old pool is replaced only once the new one is complete.
void plan_adjoints(problem* prob, expr* const* hessian_order, int hessian_count) {
    const int n_gradient = prob->reverse_gradient ? prob->objective_order_count : 0;
    const int n_hessian = hessian_order ? hessian_count : 0;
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
        if (n_gradient > 0) count_sweep(prob->roots, 1, prob->objective_order, n_gradient, false, counter);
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
    bool by_copy = prob->reverse_gradient && variables_disjoint(prob->objective_order, n_gradient);
    release.dismiss();
    free_adjoint_pool(prob->adjoints);
    prob->adjoints = pool;
    if (by_copy && !prob->gradient_by_copy) std::fill(prob->gradient, prob->gradient + prob->n_vars, 0.0);
    prob->gradient_by_copy = by_copy;
}

// Lends the problem's adjoint arrays to the sweep about to start.
void begin_pooled_sweep(problem* prob, bool affine_unneeded) {
    ketrin_sweep_pool = prob->adjoints;
    adjoint_pool_reset(prob->adjoints);
    expr_begin_sweep(affine_unneeded);
}

// Gradient = the adjoints of the variables after one reverse sweep of the
// objective's schedule from adjoint 1 at the root. An adjoint no parent wrote
// in this sweep is zero: its node is skipped.
void reverse_gradient(problem* prob) {
    expr* const* order = prob->objective_order;
    int count = prob->objective_order_count;
    double* g = prob->gradient;
    const bool by_copy = prob->gradient_by_copy;
    if (!by_copy) std::fill(g, g + prob->n_vars, 0.0);
    begin_pooled_sweep(prob, false);
    if (double* a = adjoint_accumulator(prob->objective)) a[0] = 1.0;
    for (int k = count - 1; k >= 0; --k) {
        expr* node = order[k];
        if (!adjoint_live(node)) continue;
        node->vjp(node, prob->scratch);
        // A variable's adjoint is final at its turn: its part of the gradient.
        if (node->var_id != -1 && node->adjoint) {
            double* to = g + node->var_id;
            if (by_copy) std::copy(node->adjoint, node->adjoint + node->size, to);
            else
                for (int i = 0; i < node->size; ++i) to[i] += node->adjoint[i];
        }
        adjoint_release(node);
    }
    if (by_copy)  // variables no adjoint reached have a zero gradient
        for (int k = 0; k < count; ++k) {
            expr* node = order[k];
            if (node->var_id != -1 && !adjoint_live(node))
                std::fill(g + node->var_id, g + node->var_id + node->size, 0.0);
        }
    ketrin_sweep_pool = nullptr;
}

}  // namespace

// One second-order group of one node, with the positions in the Lagrangian's
// values that each of its products lands on, fixed in the sparsity phase.
struct hessian_term {
    expr* node;
    int group;
    second_order_group g;
    // Pairs of distinct rows add u vᵀ and v uᵀ: two positions per product.
    bool symmetric;
    // Rows with many entries (dense Jacobians): J_aᵀ·diag(coef)·J_a is formed
    // as a block by the Jacobian's own kernel, then added through `map`.
    Matrix* block;
    int* map;
    int map_count;
};

struct hessian_plan {
    hessian_term* terms;
    int n_terms;
    // The non-affine nodes of the objective and the non-affine constraints,
    // children first: the reverse sweep gives each its weight.
    expr** order;
    int count;
    // Whether order[k] has a non-affine child to pass its weight on to.
    bool* passes_on;
    // The Jacobians the terms read, children first.
    expr** jacobian_order;
    int jacobian_count;
    // The positions of every term's products in the Lagrangian's values,
    // term after term (each term's `map` is its slice).
    int* map;
};

namespace {

void free_hessian_plan(hessian_plan* plan) {
    if (!plan) return;
    for (int t = 0; t < plan->n_terms; ++t) free_matrix(plan->terms[t].block);
    ketrin_free(plan->map);
    ketrin_free(plan->terms);
    ketrin_free(plan->order);
    ketrin_free(plan->passes_on);
    ketrin_free(plan->jacobian_order);
    ketrin_free(plan);
}

const CSR_Matrix* jacobian_view(expr* node) { return node->jacobian->to_csr(node->jacobian); }

int row_of(const int* rows, int k) { return rows ? rows[k] : k; }

// Calls put(row, column) for every product of a term, in the order its values
// are added at each evaluation.
template <typename Put>
void for_each_product(const hessian_term& t, Put put) {
    if (t.block) {
        const CSR_Matrix* V = t.block->to_csr(t.block);
        for (int r = 0; r < V->m; ++r)
            for (int q = V->p[r]; q < V->p[r + 1]; ++q) put(r, V->i[q]);
        return;
    }
    const CSR_Matrix* A = jacobian_view(t.g.a);
    const CSR_Matrix* B = jacobian_view(t.g.b);
    for (int k = 0; k < t.g.n_pairs; ++k) {
        int ra = row_of(t.g.rows_a, k), rb = row_of(t.g.rows_b, k);
        for (int p = A->p[ra]; p < A->p[ra + 1]; ++p)
            for (int q = B->p[rb]; q < B->p[rb + 1]; ++q) {
                put(A->i[p], B->i[q]);
                if (t.symmetric) put(B->i[q], A->i[p]);
            }
    }
}

// Products of a term, counted in 64 bits.
int64_t count_products(const hessian_term& t) {
    if (t.block) return t.block->to_csr(t.block)->nnz;
    const CSR_Matrix* A = jacobian_view(t.g.a);
    const CSR_Matrix* B = jacobian_view(t.g.b);
    int64_t total = 0;
    for (int k = 0; k < t.g.n_pairs; ++k) {
        int ra = row_of(t.g.rows_a, k), rb = row_of(t.g.rows_b, k);
        int64_t la = A->p[ra + 1] - A->p[ra], lb = B->p[rb + 1] - B->p[rb];
        total = ketrin_count_add(total, ketrin_count_mul(la * lb, t.symmetric ? 2 : 1));
    }
    return total;
}

// Each row of a node's own J_aᵀ·diag·J_a term gives len² products; when the
// rows are long (dense Jacobians) the products far outnumber the block's
// entries and the block is formed by the Jacobian's own kernel instead.
bool wants_block(const hessian_term& t) {
    if (t.symmetric || t.g.a != t.g.b || t.g.rows_a || t.g.rows_b || t.g.n_pairs != t.g.a->size)
        return false;
    const CSR_Matrix* A = jacobian_view(t.g.a);
    int64_t products = 0;
    for (int r = 0; r < A->m; ++r) {
        int64_t len = A->p[r + 1] - A->p[r];
        products += len * len;
    }
    return products > 8 * (int64_t)A->nnz + 4096;
}

// The Lagrangian's pattern is the union of every term's products; each
// product's position in it is found once, here.
void build_reverse_hessian(problem* prob, hessian_plan* plan) {
    int n = prob->n_vars;
    int64_t total = 0;
    for (int t = 0; t < plan->n_terms; ++t) total = ketrin_count_add(total, count_products(plan->terms[t]));
    int T = ketrin_int_count(total, "problem_init_hessian", "the Hessian's products");
    int* map = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(T, 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(map); });
    CSR_Matrix* L = pattern_of_products(
        n, n, T,
        [&](auto put) {
            for (int t = 0; t < plan->n_terms; ++t) for_each_product(plan->terms[t], put);
        },
        map);
    auto release_L = ketrin_on_failure([&] { free_CSR_matrix(L); });
    // Each term reads its slice of the plan's map.
    int offset = 0;
    for (int t = 0; t < plan->n_terms; ++t) {
        hessian_term& term = plan->terms[t];
        term.map_count = (int)count_products(term);
        term.map = map + offset;
        offset += term.map_count;
    }
    release_L.dismiss();
    release.dismiss();
    plan->map = map;
    prob->lagrangian_hessian = L;
    prob->nnz_hessian = L->nnz;
}

// The plan of a problem whose every non-affine node has a vector-Jacobian
// product, or null (the per-node Hessian blocks serve then).
hessian_plan* make_hessian_plan(problem* prob) {
    hessian_plan* plan = ketrin_must(ketrin_zero_array<hessian_plan>(1));
    auto release = ketrin_on_failure([&] { free_hessian_plan(plan); });
    {
        expr** roots = ketrin_must(ketrin_alloc_array<expr*>((size_t)prob->n_constraints + 1));
        auto release_roots = ketrin_on_failure([&] { ketrin_free(roots); });
        int n_roots = 0;
        if (!affine(prob->objective)) roots[n_roots++] = prob->objective;
        for (int c = 0; c < prob->n_constraints; ++c)
            if (!affine(prob->constraints[c])) roots[n_roots++] = prob->constraints[c];
        expr** all = nullptr;
        int count = expr_schedule(roots, n_roots, &all);
        ketrin_free(roots);
        release_roots.dismiss();
        int kept = 0;
        for (int k = 0; k < count; ++k)
            if (!affine(all[k])) all[kept++] = all[k];
        plan->order = all;
        plan->count = kept;
    }
    if (!all_have_vjp(plan->order, plan->count)) {
        release.dismiss();
        free_hessian_plan(plan);
        return nullptr;
    }
    plan->passes_on = ketrin_must(ketrin_zero_array<bool>((size_t)std::max(plan->count, 1)));
    for (int k = 0; k < plan->count; ++k) {
        expr* node = plan->order[k];
        bool any = false;
        auto note = [](expr* child, void* ctx) {
            if (child && !expr_is_affine(child)) *static_cast<bool*>(ctx) = true;
        };
        note(node->left, &any);
        note(node->right, &any);
        if (node->visit_children) node->visit_children(node, note, &any);
        plan->passes_on[k] = any;
    }
    // Terms in the order of the reverse sweep.
    int n_terms = 0;
    second_order_group groups[KETRIN_MAX_SECOND_ORDER_GROUPS];
    for (int k = 0; k < plan->count; ++k)
        if (plan->order[k]->second_order_groups)
            n_terms += plan->order[k]->second_order_groups(plan->order[k], groups);
    plan->terms = ketrin_must(ketrin_zero_array<hessian_term>((size_t)std::max(n_terms, 1)));
    int most_pairs = 0;
    for (int k = plan->count - 1; k >= 0; --k) {
        expr* node = plan->order[k];
        if (!node->second_order_groups) continue;
        int made = node->second_order_groups(node, groups);
        for (int g = 0; g < made; ++g) {
            hessian_term& t = plan->terms[plan->n_terms];
            t.node = node;
            t.group = g;
            t.g = groups[g];
            t.symmetric = !(t.g.a == t.g.b && t.g.rows_a == t.g.rows_b);
            jacobian_init(t.g.a);
            jacobian_init(t.g.b);
            ++plan->n_terms;
            if (wants_block(t)) t.block = t.g.a->jacobian->ATA_alloc(t.g.a->jacobian);
            most_pairs = std::max(most_pairs, t.g.n_pairs);
        }
    }
    // A node's coefficients are dead once its terms are added, before its
    // vector-Jacobian product uses the scratch array: they share it.
    if (most_pairs > prob->scratch_size) {
        double* larger = ketrin_must(ketrin_zero_array<double>((size_t)most_pairs));
        ketrin_free(prob->scratch);
        prob->scratch = larger;
        prob->scratch_size = most_pairs;
    }
    {
        expr** args = ketrin_must(ketrin_alloc_array<expr*>((size_t)2 * plan->n_terms + 1));
        auto release_args = ketrin_on_failure([&] { ketrin_free(args); });
        int n_args = 0;
        for (int t = 0; t < plan->n_terms; ++t) {
            args[n_args++] = plan->terms[t].g.a;
            if (plan->terms[t].g.b != plan->terms[t].g.a) args[n_args++] = plan->terms[t].g.b;
        }
        plan->jacobian_count = expr_schedule(args, n_args, &plan->jacobian_order);
        ketrin_free(args);
        release_args.dismiss();
    }
    plan_adjoints(prob, plan->order, plan->count);
    build_reverse_hessian(prob, plan);
    release.dismiss();
    return plan;
}

// Adds a term's products, for the coefficients in `coef`, into L's values.
void add_term(const hessian_term& t, const double* coef, double* L) {
    const int* map = t.map;
    if (t.block) {
        Matrix* J = t.g.a->jacobian;
        J->refresh_csc_values(J);
        J->ATDA_fill_values(J, coef, t.block);
        const CSR_Matrix* V = t.block->to_csr(t.block);
        for (int q = 0; q < V->nnz; ++q) L[map[q]] += V->x[q];
        return;
    }
    const CSR_Matrix* A = jacobian_view(t.g.a);
    const CSR_Matrix* B = t.g.b == t.g.a ? A : jacobian_view(t.g.b);
    const int *Ap = A->p, *Bp = B->p;
    const double *Ax = A->x, *Bx = B->x;
    if (!t.symmetric) {
        for (int k = 0; k < t.g.n_pairs; ++k) {
            int r = row_of(t.g.rows_a, k);
            int lo = Ap[r], hi = Ap[r + 1];
            if (hi - lo == 1) {  // one entry: a diagonal product
                L[*map++] += coef[k] * Ax[lo] * Ax[lo];
                continue;
            }
            // c·(x_p·x_q): the same rounding for (p, q) and (q, p), so the
            // values stay exactly symmetric.
            double c = coef[k];
            for (int p = lo; p < hi; ++p)
                for (int q = lo; q < hi; ++q) L[*map++] += c * (Ax[p] * Ax[q]);
        }
        return;
    }
    for (int k = 0; k < t.g.n_pairs; ++k) {
        int ra = row_of(t.g.rows_a, k), rb = row_of(t.g.rows_b, k);
        for (int p = Ap[ra]; p < Ap[ra + 1]; ++p) {
            double cp = coef[k] * Ax[p];
            for (int q = Bp[rb]; q < Bp[rb + 1]; ++q) {
                double v = cp * Bx[q];
                L[map[0]] += v;
                L[map[1]] += v;
                map += 2;
            }
        }
    }
}

// The Lagrangian's values: the Jacobians the terms read, then one reverse
// sweep from the roots' weights; each node adds its own term for the weight
// its parents gave it, then passes its weight on to its children.
void reverse_hessian_values(problem* prob, double obj_w, const double* w) {
    hessian_plan* plan = prob->plan;
    bool jacobians_current = problem_steps_done(prob, PROBLEM_STEP_OBJECTIVE_JACOBIANS) &&
                             (prob->n_constraints == 0 || problem_steps_done(prob, PROBLEM_STEP_JACOBIAN));
    if (!jacobians_current) expr_run_eval_jacobian(plan->jacobian_order, plan->jacobian_count);
    CSR_Matrix* L = prob->lagrangian_hessian;
    std::fill(L->x, L->x + L->nnz, 0.0);
    begin_pooled_sweep(prob, true);
    auto weigh_root = [](expr* root, const double* weights) {
        double* a = adjoint_accumulator(root);
        if (a)
            for (int k = 0; k < root->size; ++k) a[k] += weights[k];
    };
    if (!affine(prob->objective)) weigh_root(prob->objective, &obj_w);
    int S = 0;
    for (int c = 0; c < prob->n_constraints; ++c) {
        expr* con = prob->constraints[c];
        if (!affine(con)) weigh_root(con, w + S);
        S += con->size;
    }
    // Terms were made walking the order backwards: the next one belongs to
    // the node being swept, if any does. A node no parent weighed is skipped.
    int next = 0;
    for (int k = plan->count - 1; k >= 0; --k) {
        expr* node = plan->order[k];
        bool live = adjoint_live(node);
        while (next < plan->n_terms && plan->terms[next].node == node) {
            const hessian_term& term = plan->terms[next];
            if (live) {
                node->second_order_values(node, term.group, prob->scratch);
                add_term(term, prob->scratch, L->x);
            }
            ++next;
        }
        if (live && plan->passes_on[k]) node->vjp(node, prob->scratch);
        adjoint_release(node);
    }
    ketrin_sweep_pool = nullptr;
}

}  // namespace

extern "C" {

problem* new_problem(expr* objective, expr** constraints, int n_constraints, bool verbose) {
    g_peak_bytes = g_allocated_bytes;
    long long total = 0;
    for (int c = 0; c < n_constraints; ++c) total += constraints[c]->size;
    if (total > INT_MAX)
        ketrin_fail("Error in new_problem: more than 2147483647 scalar constraints\n");
    problem* prob = ketrin_zero_array<problem>(1);
    if (!prob) return nullptr;
    // Until the problem is complete, a failure gives back every reference and
    // array taken so far (release_problem reads only what is set).
    auto release = ketrin_on_failure([&] { release_problem(prob); });
    prob->objective = objective;
    expr_retain(objective);
    prob->n_vars = objective->n_vars;
    if (n_constraints > 0) {
        prob->constraints = ketrin_must(ketrin_alloc_array<expr*>((size_t)n_constraints));
        for (int c = 0; c < n_constraints; ++c) {
            prob->constraints[c] = constraints[c];
            expr_retain(constraints[c]);
            prob->n_constraints = c + 1;
        }
    }
    prob->total_constraint_size = (int)total;
    prob->constraint_values =
        ketrin_must(ketrin_zero_array<double>((size_t)prob->total_constraint_size));
    prob->gradient = ketrin_must(ketrin_zero_array<double>((size_t)prob->n_vars));
    prob->point = ketrin_must(ketrin_zero_array<double>((size_t)prob->n_vars));
    prob->param_epoch = param_epoch;
    prob->id = ++last_problem_id;
    prob->roots = ketrin_must(ketrin_alloc_array<expr*>((size_t)n_constraints + 1));
    prob->roots[0] = objective;
    std::copy(constraints, constraints + n_constraints, prob->roots + 1);
    int nodes = 0;
    walk_roots(prob, count_in, &nodes);
    prob->nodes_counted = true;
    prob->n_nodes = nodes;
    prob->walk_buffer = ketrin_must(ketrin_alloc_array<expr*>((size_t)nodes));
    prob->objective_order_count = expr_schedule(prob->roots, 1, &prob->objective_order);
    prob->constraint_order_count =
        expr_schedule(prob->roots + 1, n_constraints, &prob->constraint_order);
    prob->objective_run_count =
        expr_plan_forward_runs(prob->objective_order, prob->objective_order_count, &prob->objective_runs);
    prob->constraint_run_count =
        expr_plan_forward_runs(prob->constraint_order, prob->constraint_order_count, &prob->constraint_runs);
    plan_strip_values(prob);
    for (int k = 0; k < prob->objective_order_count; ++k)
        expr_fill_depends_on_vars(prob->objective_order[k]);
    for (int k = 0; k < prob->constraint_order_count; ++k)
        expr_fill_depends_on_vars(prob->constraint_order[k]);
    // Affinity asked children first: each answer is one step, with no recursion.
    for (int k = 0; k < prob->objective_order_count; ++k) expr_is_affine(prob->objective_order[k]);
    for (int k = 0; k < prob->constraint_order_count; ++k)
        expr_is_affine(prob->constraint_order[k]);
    {
        expr** nonlinear = ketrin_must(ketrin_alloc_array<expr*>((size_t)n_constraints + 1));
        auto release_list = ketrin_on_failure([&] { ketrin_free(nonlinear); });
        int count = 0;
        for (int c = 0; c < n_constraints; ++c)
            if (!affine(constraints[c])) nonlinear[count++] = constraints[c];
        prob->nonlinear_order_count = expr_schedule(nonlinear, count, &prob->nonlinear_order);
        ketrin_free(nonlinear);
        release_list.dismiss();
    }
    prob->reverse_gradient = all_have_vjp(prob->objective_order, prob->objective_order_count);
    prob->scratch_size = std::max({largest_node(prob->objective_order, prob->objective_order_count),
                                   largest_node(prob->constraint_order, prob->constraint_order_count), 1});
    prob->scratch = ketrin_must(ketrin_zero_array<double>((size_t)prob->scratch_size));
    ++problem_set_epoch;
    prob->stat_n_vars = prob->n_vars;
    prob->stat_n_constraints = prob->total_constraint_size;
    prob->verbose = verbose;
    release.dismiss();
    return prob;
}

void free_problem(problem* prob) {
    if (!prob) return;
    prob->peak_bytes = g_peak_bytes;
    if (prob->verbose) print_problem_statistics(prob);
    release_problem(prob);
}

bool problem_steps_done(problem* prob, unsigned steps) {
    if (!prob->has_point || prob->param_epoch != param_epoch || (prob->steps & steps) != steps)
        return false;
    if (forward_owner == prob->id) return true;
    update_sharing(prob);
    return !prob->shares_nodes;
}

// Replaces the list of parameters that problem_update_params writes. Every
// parameter is checked before anything is stored, so a refused list leaves
// the problem as it was.
void problem_register_params(problem* prob, expr** params, int count) {
    for (int k = 0; k < count; ++k)
        if (param_id_of(params[k]) == -1) fail_param_id();
    expr** copy = nullptr;
    if (count > 0) {
        copy = ketrin_must(ketrin_alloc_array<expr*>((size_t)count));
        std::copy(params, params + count, copy);
    }
    ketrin_free(prob->params);
    prob->params = copy;
    prob->n_params = count;
}

// Copies each registered parameter's values from values[param_id ...], then
// marks every graph so derived data is rebuilt and affine Jacobians re-read.
// Other problems that share a parameter notice the new epoch at their next
// forward.
void problem_update_params(problem* prob, const double* values) {
    if (prob->n_params == 0)
        ketrin_fail("Error: No parameters registered. This is a bug and should be reported.\n");
    for (int k = 0; k < prob->n_params; ++k)
        if (param_id_of(prob->params[k]) == -1) fail_param_id();
    for (int k = 0; k < prob->n_params; ++k) {
        expr* param = prob->params[k];
        std::memcpy(param->value, values + param_id_of(param), (size_t)param->size * sizeof(double));
    }
    ++param_epoch;
    refresh_after_update(prob);
}

void problem_init_jacobian(problem* prob) {
    if (!prob->jacobian) build_jacobian(prob);
}

// Builds the Jacobian structure first when it is missing: atoms read their
// children's Jacobian patterns, and the Hessian values need the gradient and
// the constraint Jacobian.
void problem_init_hessian(problem* prob) {
    problem_init_jacobian(prob);
    if (prob->lagrangian_hessian) return;
    {
        ScopedTimer timer(prob->time_sparsity);
        prob->plan = make_hessian_plan(prob);
    }
    if (!prob->plan) build_hessian(prob);
}

void problem_init_derivatives(problem* prob) {
    problem_init_jacobian(prob);
    problem_init_hessian(prob);
}

void problem_init_jacobian_coo(problem* prob) {
    problem_init_jacobian(prob);
    if (prob->jacobian_coo) return;
    ScopedTimer timer(prob->time_sparsity);
    prob->jacobian_coo = new_COO_matrix(prob->jacobian);
    std::fill(prob->jacobian_coo->x, prob->jacobian_coo->x + prob->jacobian_coo->nnz, 0.0);
}

void problem_init_hessian_coo_lower_triangular(problem* prob) {
    problem_init_hessian(prob);
    if (prob->hessian_coo) return;
    ScopedTimer timer(prob->time_sparsity);
    prob->hessian_coo = new_COO_matrix_lower_triangular(prob->lagrangian_hessian);
    std::fill(prob->hessian_coo->x, prob->hessian_coo->x + prob->hessian_coo->nnz, 0.0);
}

}  // extern "C"

namespace {

// The Jacobian values of every node of the objective, at the point of the
// last forward (the per-node Hessian blocks read them).
void objective_jacobians(problem* prob) {
    expr_run_eval_jacobian(prob->objective_order, prob->objective_order_count);
    record_step(prob, PROBLEM_STEP_OBJECTIVE_JACOBIANS, PROBLEM_STEP_OBJECTIVE);
}

}  // namespace

extern "C" {

double problem_objective_forward(problem* prob, const double* x) {
    ScopedTimer timer(prob->time_objective);
    begin_forward(prob, x);
    auto forget = forget_on_failure(prob, kAllSteps);
    {
        strip_lease lease(prob, 0, prob->objective_strip_nodes);
        expr_run_forward_runs(prob->objective_order, prob->objective_runs, prob->objective_run_count, x);
    }
    forget.dismiss();
    prob->steps |= PROBLEM_STEP_OBJECTIVE;
    return prob->objective->value[0];
}

void problem_constraint_forward(problem* prob, const double* x) {
    ScopedTimer timer(prob->time_constraints);
    begin_forward(prob, x);
    auto forget = forget_on_failure(prob, kAllSteps);
    {
        strip_lease lease(prob, prob->objective_strip_nodes, prob->n_strip_nodes - prob->objective_strip_nodes);
        expr_run_forward_runs(prob->constraint_order, prob->constraint_runs, prob->constraint_run_count, x);
    }
    forget.dismiss();
    int offset = 0;
    for (int c = 0; c < prob->n_constraints; ++c) {
        expr* con = prob->constraints[c];
        std::memcpy(prob->constraint_values + offset, con->value, (size_t)con->size * sizeof(double));
        offset += con->size;
    }
    prob->steps |= PROBLEM_STEP_CONSTRAINTS;
}

// One reverse sweep when every node of the objective has a vector-Jacobian
// product; otherwise the Jacobian values of every node, forward.
void problem_gradient(problem* prob) {
    ScopedTimer timer(prob->time_gradient);
    auto forget = forget_on_failure(prob, kDerivativeSteps);
    if (prob->reverse_gradient) {
        reverse_gradient(prob);
    } else {
        objective_jacobians(prob);
        std::fill(prob->gradient, prob->gradient + prob->n_vars, 0.0);
        const CSR_Matrix* V = view(prob->objective->jacobian);
        for (int k = V->p[0]; k < V->p[1]; ++k) prob->gradient[V->i[k]] = V->x[k];
    }
    forget.dismiss();
    record_step(prob, PROBLEM_STEP_GRADIENT, PROBLEM_STEP_OBJECTIVE);
}

// Affine constraints are evaluated once, until the next parameter update;
// they count as evaluated only when their values came from a forward at the
// current parameter values.
void problem_jacobian(problem* prob) {
    ScopedTimer timer(prob->time_jacobian);
    auto forget = forget_on_failure(prob, kDerivativeSteps);
    bool ready = prob->jacobian_values_ready;
    if (ready)
        expr_run_eval_jacobian(prob->nonlinear_order, prob->nonlinear_order_count);
    else
        expr_run_eval_jacobian(prob->constraint_order, prob->constraint_order_count);
    int K = 0;
    for (int c = 0; c < prob->n_constraints; ++c) {
        expr* con = prob->constraints[c];
        if (!ready || !affine(con)) {
            const CSR_Matrix* V = view(con->jacobian);
            if (V->nnz > 0)
                std::memcpy(prob->jacobian->x + K, V->x, (size_t)V->nnz * sizeof(double));
        }
        K += con->jacobian->nnz;
    }
    prob->jacobian->nnz = K;
    forget.dismiss();
    if (problem_steps_done(prob, PROBLEM_STEP_CONSTRAINTS)) prob->jacobian_values_ready = true;
    record_step(prob, PROBLEM_STEP_JACOBIAN, PROBLEM_STEP_CONSTRAINTS);
}

// Lagrangian Hessian values: obj_w times the objective's Hessian plus the
// multiplier-weighted Hessians of the non-affine constraints, scattered
// through the value map. The atoms' Hessians read the Jacobian values of
// their children at the current point: the gradient and the constraint
// Jacobian are evaluated first when they have not been at this point.
// Each source is accumulated right after it is evaluated: a node can be a
// root and also lie below a later root (a constraint e next to sin(e)), and
// the later evaluation overwrites the shared node's Hessian values with that
// parent's weights. Affine constraints contribute nothing; their Hessian
// values are never computed.
void problem_hessian(problem* prob, double obj_w, const double* w) {
    auto forget = forget_on_failure(prob, kDerivativeSteps);
    if (prob->plan) {
        ScopedTimer timer(prob->time_hessian);
        reverse_hessian_values(prob, obj_w, w);
        forget.dismiss();
        return;
    }
    if (!problem_steps_done(prob, PROBLEM_STEP_OBJECTIVE_JACOBIANS)) objective_jacobians(prob);
    if (prob->n_constraints > 0 && !problem_steps_done(prob, PROBLEM_STEP_JACOBIAN))
        problem_jacobian(prob);
    ScopedTimer timer(prob->time_hessian);
    CSR_Matrix* L = prob->lagrangian_hessian;
    std::fill(L->x, L->x + L->nnz, 0.0);
    expr* obj = prob->objective;
    obj->eval_wsum_hess(obj, &obj_w);
    accumulator(obj->wsum_hess->x, obj->wsum_hess->nnz, prob->hessian_value_map, L->x);
    int S = 0, P = obj->wsum_hess->nnz;
    for (int c = 0; c < prob->n_constraints; ++c) {
        expr* con = prob->constraints[c];
        Matrix* H = con->wsum_hess;
        if (!affine(con)) {
            con->eval_wsum_hess(con, w + S);
            accumulator(H->x, H->nnz, prob->hessian_value_map + P, L->x);
        }
        S += con->size;
        P += H->nnz;
    }
    forget.dismiss();
}

}  // extern "C"
