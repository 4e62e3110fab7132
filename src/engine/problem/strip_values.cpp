// Values kept strip by strip: which nodes of the forward passes need no value
// array, only a buffer of one strip, and which buffer each uses (the lease
// of a pass is in problem_internal.h).
#include <algorithm>
#include <climits>

#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"

namespace ketrin_problem {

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

// A node kept strip by strip is written in its strip buffer by this
// problem's forwards and read by none of its other passes, so its value array
// serves nobody while the problem holds it alone (n_problems: no other
// problem's passes write or read it) and no slice reads it in place
// (value_borrowers). The array is given back; a standalone evaluation, a new
// problem over the node or a new slice of it makes it again
// (expr_restore_value). Allocates nothing and cannot fail.
void release_strip_values(problem* prob) {
    for (int i = 0; i < prob->n_strip_nodes; ++i) {
        expr* node = prob->strip_nodes[i];
        if (node->n_problems == 1) expr_release_value(node);
    }
}

}  // namespace ketrin_problem
