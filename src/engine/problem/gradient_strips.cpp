// The reverse gradient by strips: the objective's forward stretches (runs of
// entrywise nodes of one size) swept backwards strip by strip, every node of
// a stretch on one strip before the next, so that the adjoints of a strip
// stay in cache from the node that writes them to the node that reads them.
//
// Within a stretch a node's adjoint lives in one of three places:
// - kept strip by strip: a node all of whose parents are computing nodes of
//   the stretch (and no root) has its adjoint in a buffer of one strip, which
//   the first push of each strip assigns; it never has an adjoint array;
// - a target: any other node the stretch pushes into (a child before the
//   stretch, a slice's child, a node of the stretch that parents after the
//   stretch also write) has its adjoint array, claimed at the stretch's start
//   unless a later parent already wrote it, and then cleared strip by strip
//   just ahead of the pushes (no clearing pass of its own). A variable whose
//   array is claimed there is given its run of the gradient as its array
//   (cleared ahead as above when the variables cover disjoint runs of x, else
//   cleared whole when the sweep began, other variables adding into it): no
//   copy at its turn;
// - nodes of the stretch without rows (a slice of another size than the
//   stretch's) are targets too and run their whole vjp before the strips
//   when no parent lies in the stretch, else after them (then none of their
//   children may be a node with rows of the stretch).
// Pushes into a node happen in the same order as in the whole sweep (the
// parents after the stretch first, then the stretch's in reverse schedule
// order), so the sums are the same.
#include <algorithm>
#include <climits>

#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"

int ketrin_gradient_strip = 64;
uint64_t ketrin_gradient_strip_sweeps = 0;

namespace {

using ketrin_problem::gradient_stretch;
using ketrin_problem::strip_target;

enum role : unsigned char {
    ROLE_NONE = 0,  // no adjoint needed, or outside the stretch
    ROLE_ROWS,      // runs vjp_rows on each strip
    ROLE_POST,      // swept whole after the strips (a slice of another size)
    ROLE_PRE,       // swept whole before them (its parents are all after the stretch)
    ROLE_LEAF       // nothing to push (a variable)
};

bool needs_adjoint(const expr* node) { return node->depends_on_vars == 2; }

// The roles of the nodes of a forward stretch, or false when it cannot be
// swept by strips (a computing node without vjp_rows).
bool assign_roles(expr* const* order, const forward_run& run, unsigned char* roles) {
    for (int k = run.begin; k < run.end; ++k) {
        expr* node = order[k];
        roles[k] = ROLE_NONE;
        if (!needs_adjoint(node)) continue;
        if (computes_rows(node)) {
            int rows = node->forward_rows_reduces ? node->left->size : node->size;
            if (!node->vjp_rows || rows != run.size) return false;
            roles[k] = ROLE_ROWS;
        } else if (node->vjp_rows && node->size == run.size) {
            roles[k] = ROLE_ROWS;
        } else if (node->vjp == expr_vjp_none) {
            roles[k] = ROLE_LEAF;
        } else if (!node->hands_over) {
            roles[k] = ROLE_POST;
        } else {
            return false;
        }
    }
    return true;
}

struct plan_counts {
    int stretches = 0, targets = 0, rows = 0, kept = 0, post = 0;
};

}  // namespace

namespace ketrin_problem {

void free_gradient_strip_plan(gradient_strip_plan* plan) {
    if (!plan) return;
    ketrin_free(plan->stretches);
    ketrin_free(plan->targets);
    ketrin_free(plan->cleared);
    ketrin_free(plan->rows);
    ketrin_free(plan->kept);
    ketrin_free(plan->slots);
    ketrin_free(plan->post);
    ketrin_free(plan->buffers);
    ketrin_free(plan->code);
    ketrin_free(plan->program_buffers);
    ketrin_free(plan);
}

// O(nodes): roles per stretch, then each node's parents (to find the nodes
// kept strip by strip), then the lists, in one pass per stretch.
gradient_strip_plan* make_gradient_strip_plan(problem* prob) {
    expr* const* order = prob->objective_order;
    const int count = prob->objective_order_count;
    const size_t N = (size_t)std::max(count, 1);
    gradient_strip_plan* plan = nullptr;
    unsigned char* roles = nullptr;
    int* stretch_of = nullptr;
    int* parents = nullptr;
    int* from_rows = nullptr;
    int* inside = nullptr;
    int* target_of = nullptr;
    int* slot_of = nullptr;
    int* free_slots = nullptr;
    unsigned char* kept_flags = nullptr;
    auto free_temporaries = [&] {
        ketrin_free(kept_flags);
        ketrin_free(roles);
        ketrin_free(stretch_of);
        ketrin_free(parents);
        ketrin_free(from_rows);
        ketrin_free(inside);
        ketrin_free(target_of);
        ketrin_free(slot_of);
        ketrin_free(free_slots);
    };
    auto release = ketrin_on_failure([&] {
        free_temporaries();
        free_gradient_strip_plan(plan);
    });
    if (ketrin_gradient_strip <= 0) {
        release.dismiss();
        return nullptr;
    }
    roles = ketrin_must(ketrin_zero_array<unsigned char>(N));
    stretch_of = ketrin_must(ketrin_alloc_array<int>(N));
    std::fill(stretch_of, stretch_of + N, -1);
    for (int k = 0; k < count; ++k) order[k]->plan_position = k;
    // The stretches that can be swept by strips.
    int n_stretches = 0;
    for (int r = 0; r < prob->objective_run_count; ++r) {
        const forward_run& run = prob->objective_runs[r];
        if (run.size == 0) continue;
        if (!assign_roles(order, run, roles)) {
            std::fill(roles + run.begin, roles + run.end, (unsigned char)ROLE_NONE);
            continue;
        }
        std::fill(stretch_of + run.begin, stretch_of + run.end, r);
        ++n_stretches;
    }
    if (n_stretches == 0) {
        release.dismiss();
        free_temporaries();
        return nullptr;
    }
    // Parent edges: all of them, and those from nodes with rows of the same
    // stretch that compute (a slice's child is never kept strip by strip).
    parents = ketrin_must(ketrin_zero_array<int>(N));
    from_rows = ketrin_must(ketrin_zero_array<int>(N));
    inside = ketrin_must(ketrin_zero_array<int>(N));
    struct same_stretch {
        int* inside;
        const int* stretch_of;
        int s;
    };
    for (int k = 0; k < count; ++k) {
        expr* p = order[k];
        bool rows = roles[k] == ROLE_ROWS && computes_rows(p);
        for (expr* child : {p->left, p->right}) {
            if (!child) continue;
            int c = child->plan_position;
            ++parents[c];
            if (stretch_of[k] >= 0 && stretch_of[c] == stretch_of[k]) ++inside[c];
            if (rows && stretch_of[c] == stretch_of[k]) ++from_rows[c];
        }
        if (p->visit_children) {
            auto other = [](expr* child, void* ctx) {
                if (child) ++static_cast<int*>(ctx)[child->plan_position];
            };
            p->visit_children(p, other, parents);
            if (stretch_of[k] >= 0) {
                same_stretch ctx{inside, stretch_of, stretch_of[k]};
                auto in_stretch = [](expr* child, void* c) {
                    same_stretch* at = static_cast<same_stretch*>(c);
                    if (child && at->stretch_of[child->plan_position] == at->s) ++at->inside[child->plan_position];
                };
                p->visit_children(p, in_stretch, &ctx);
            }
        }
    }
    // Nodes without rows and no parent in the stretch run before the strips;
    // the others after them, when no child of theirs has rows in the stretch
    // (a push into it would arrive after its rows were swept: the stretch is
    // swept whole instead).
    for (int r = 0; r < prob->objective_run_count; ++r) {
        const forward_run& run = prob->objective_runs[r];
        if (run.size == 0 || stretch_of[run.begin] != r) continue;
        bool fits = true;
        for (int k = run.begin; k < run.end && fits; ++k) {
            if (roles[k] != ROLE_POST) continue;
            if (inside[k] == 0) {
                roles[k] = ROLE_PRE;
                continue;
            }
            for (expr* child : {order[k]->left, order[k]->right})
                if (child && stretch_of[child->plan_position] == r && roles[child->plan_position] == ROLE_ROWS)
                    fits = false;
        }
        if (!fits) {
            std::fill(roles + run.begin, roles + run.end, (unsigned char)ROLE_NONE);
            std::fill(stretch_of + run.begin, stretch_of + run.end, -1);
            --n_stretches;
        }
    }
    if (n_stretches == 0) {
        release.dismiss();
        free_temporaries();
        return nullptr;
    }
    auto kept = [&](int c) {
        expr* node = order[c];
        return roles[c] == ROLE_ROWS && node != prob->objective && !node->forward_rows_reduces &&
               parents[c] > 0 && parents[c] == from_rows[c];
    };
    // Sizes of the lists.
    plan_counts total;
    for (int k = 0; k < count; ++k) {
        if (stretch_of[k] < 0) continue;
        if (roles[k] == ROLE_ROWS) {
            ++total.rows;
            total.targets += 2;  // at most left and right
        }
        if (roles[k] == ROLE_POST || roles[k] == ROLE_PRE) ++total.post;
        if (kept(k)) ++total.kept;
    }
    plan = ketrin_must(ketrin_zero_array<gradient_strip_plan>(1));
    plan->stretches = ketrin_must(ketrin_alloc_array<gradient_stretch>((size_t)n_stretches));
    plan->targets = ketrin_must(ketrin_alloc_array<strip_target>((size_t)std::max(total.targets, 1)));
    plan->cleared = ketrin_must(ketrin_zero_array<int>((size_t)std::max(total.targets, 1)));
    plan->rows = ketrin_must(ketrin_alloc_array<expr*>((size_t)std::max(total.rows, 1)));
    plan->kept = ketrin_must(ketrin_alloc_array<expr*>((size_t)std::max(total.kept, 1)));
    plan->slots = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(total.kept, 1)));
    plan->post = ketrin_must(ketrin_alloc_array<expr*>((size_t)std::max(total.post, 1)));
    target_of = ketrin_must(ketrin_alloc_array<int>(N));
    std::fill(target_of, target_of + N, -1);
    slot_of = ketrin_must(ketrin_alloc_array<int>(N));
    std::fill(slot_of, slot_of + N, -1);
    free_slots = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(total.kept, 1)));
    plan_counts at;
    int strip = ketrin_gradient_strip;
    for (int r = 0; r < prob->objective_run_count; ++r) {
        const forward_run& run = prob->objective_runs[r];
        if (run.size == 0 || stretch_of[run.begin] != r) continue;
        gradient_stretch& s = plan->stretches[at.stretches++];
        s.begin = run.begin;
        s.end = run.end;
        s.size = run.size;
        s.strip = std::max(1, std::min(run.strip, strip));
        s.targets = at.targets;
        s.rows = at.rows;
        s.kept = at.kept;
        s.pre = at.post;
        for (int k = run.end - 1; k >= run.begin; --k)
            if (roles[k] == ROLE_PRE) plan->post[at.post++] = order[k];
        s.n_pre = at.post - s.pre;
        s.post = at.post;
        s.code = 0;
        s.n_code = -1;
        // Slots of one stretch: a kept node takes one when its first parent
        // (in reverse order) runs, before that parent's own slot is freed.
        int n_free = 0, n_slots = 0;
        for (int k = run.end - 1; k >= run.begin; --k) {
            expr* node = order[k];
            if (roles[k] == ROLE_POST) plan->post[at.post++] = node;
            if (roles[k] != ROLE_ROWS) continue;
            plan->rows[at.rows++] = node;
            const bool slice = !computes_rows(node);
            // A node passing its adjoint on unchanged shares its buffer with
            // one kept child whose only parent it is (the buffer is the
            // child's from then on).
            bool shared = false;
            for (expr* child : {node->left, node->right}) {
                if (!child || !needs_adjoint(child)) continue;
                int c = child->plan_position;
                if (kept(c)) {
                    if (slot_of[c] < 0 && node->vjp_rows_passes && !shared && slot_of[k] >= 0 &&
                        parents[c] == 1) {
                        slot_of[c] = slot_of[k];
                        shared = true;
                        plan->kept[at.kept] = child;
                        plan->slots[at.kept++] = slot_of[c];
                    }
                    if (slot_of[c] < 0) {
                        slot_of[c] = n_free > 0 ? free_slots[--n_free] : n_slots++;
                        plan->kept[at.kept] = child;
                        plan->slots[at.kept++] = slot_of[c];
                    }
                    continue;
                }
                // Rows k of a computing node push into entry k of a child of
                // the stretch's size; a slice's rows go up to its child's
                // size past the strip; any other push is over the whole child.
                int reach = slice ? child->size - run.size : child->size == run.size ? 0 : -1;
                if (target_of[c] < s.targets) {
                    target_of[c] = at.targets;
                    plan->targets[at.targets++] = strip_target{child, c, reach};
                } else {
                    strip_target& t = plan->targets[target_of[c]];
                    t.reach = (t.reach < 0 || reach < 0) ? -1 : std::max(t.reach, reach);
                }
            }
            if (slot_of[k] >= 0 && !shared) free_slots[n_free++] = slot_of[k];
        }
        plan->n_slots = std::max(plan->n_slots, n_slots);
        s.n_targets = at.targets - s.targets;
        s.n_rows = at.rows - s.rows;
        s.n_kept = at.kept - s.kept;
        s.n_post = at.post - s.post;
        // target_of entries of this stretch stay >= s.targets; the next
        // stretch's start is larger, so they read as unset there.
    }
    plan->n_stretches = at.stretches;
    if (plan->n_slots > 0) {
        int doubles = ketrin_int_count(ketrin_count_mul(plan->n_slots, strip), "the reverse sweep set-up",
                                       "the strip buffers");
        plan->buffers = ketrin_must(ketrin_zero_array<double>((size_t)doubles));
    }
    kept_flags = ketrin_must(ketrin_zero_array<unsigned char>(N));
    for (int k = 0; k < count; ++k) kept_flags[k] = stretch_of[k] >= 0 && kept(k);
    compile_gradient_stretches(prob, plan, kept_flags, parents, 2 * total.rows);
    release.dismiss();
    free_temporaries();
    return plan;
}

void sweep_stretch_by_strips(problem* prob, const gradient_stretch& s) {
    gradient_strip_plan* plan = prob->gradient_strips;
    const strip_target* targets = plan->targets + s.targets;
    int* cleared = plan->cleared + s.targets;
    expr* const* rows = plan->rows + s.rows;
    expr* const* kept = plan->kept + s.kept;
    // The nodes without rows whose adjoints are complete already.
    for (int i = 0; i < s.n_pre; ++i) {
        expr* node = plan->post[s.pre + i];
        if (adjoint_live(node)) node->vjp(node, prob->scratch);
    }
    // The targets: claimed (a variable's run of the gradient, when variables
    // cover disjoint runs) unless a parent after the stretch (or a node swept
    // before the strips) wrote them.
    for (int t = 0; t < s.n_targets; ++t) {
        expr* node = targets[t].node;
        if (adjoint_live(node)) {
            cleared[t] = node->size;
            continue;
        }
        cleared[t] = 0;
        if (node->var_id != -1) {
            // Its run of the gradient, which the sweep cleared at its start
            // unless the variables cover disjoint runs (each run then has
            // one variable, whose first pushes clear it).
            node->adjoint = prob->gradient + node->var_id;
            node->adjoint_stamp = ketrin_sweep_stamp;
            if (!prob->gradient_by_copy) cleared[t] = node->size;
        } else {
            adjoint_claim(node);
        }
        if (cleared[t] < node->size && targets[t].reach < 0) {
            std::fill(node->adjoint, node->adjoint + node->size, 0.0);
            cleared[t] = node->size;
        }
    }
    // The strip buffers, lent for the stretch (taken back on a failure too).
    // (The compiled sweep keeps them in its own buffers.)
    const bool compiled = s.n_code >= 0;
    if (compiled) prepare_gradient_program(plan, s);
    struct lease {
        expr* const* nodes;
        int count;
        ~lease() {
            for (int i = 0; i < count; ++i) nodes[i]->adjoint_strip = nullptr;
        }
    } lent{kept, compiled ? 0 : s.n_kept};
    for (int i = 0; i < lent.count; ++i)
        kept[i]->adjoint_strip = plan->buffers + (size_t)plan->slots[s.kept + i] * s.strip;
    for (int lo = 0; lo < s.size; lo += s.strip) {
        const int hi = s.size - lo > s.strip ? lo + s.strip : s.size;
        for (int t = 0; t < s.n_targets; ++t) {
            expr* node = targets[t].node;
            if (cleared[t] >= node->size) continue;
            int upto = (int)std::min<long long>(node->size, (long long)hi + targets[t].reach);
            if (upto > cleared[t]) {
                std::fill(node->adjoint + cleared[t], node->adjoint + upto, 0.0);
                cleared[t] = upto;
            }
        }
        if (compiled) {
            run_gradient_program(plan, s, lo, hi);
            continue;
        }
        for (int i = 0; i < s.n_kept; ++i) kept[i]->adjoint_strip_written = false;
        for (int i = 0; i < s.n_rows; ++i) {
            expr* node = rows[i];
            if (node->adjoint_strip ? !node->adjoint_strip_written : !adjoint_live(node)) continue;
            node->vjp_rows(node, lo, hi);
        }
    }
    for (int t = 0; t < s.n_targets; ++t) {
        expr* node = targets[t].node;
        if (cleared[t] < node->size) std::fill(node->adjoint + cleared[t], node->adjoint + node->size, 0.0);
    }
    for (int i = 0; i < s.n_post; ++i) {
        expr* node = plan->post[s.post + i];
        if (adjoint_live(node)) node->vjp(node, prob->scratch);
    }
    expr* const* order = prob->objective_order;
    for (int k = s.end - 1; k >= s.begin; --k)
        if (adjoint_live(order[k])) finish_node(prob, order[k]);
    ++ketrin_gradient_strip_sweeps;
}

}  // namespace ketrin_problem
