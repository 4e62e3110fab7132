// The point of the evaluation record, kept where the graph reads it: the
// variable nodes of the problem's graph that cover disjoint runs of x hold
// those entries of the last forward's x in their own value arrays, and the
// problem's `point` array only the entries no variable node holds. A forward
// then copies x once (into the nodes the passes read), or not at all when x
// did not change, instead of once into the record and again into every
// variable node.
//
// The record is what the nodes hold: another problem or a standalone
// evaluation writing a shared variable node moves the record with it, which
// the next forward sees as a new point (and sharing problems see anyway as a
// change of owner). Nothing is aliased, so releasing a problem leaves every
// variable node with its own array and the last values written into it.
#include <algorithm>
#include <cstring>

#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"

namespace ketrin_problem {

namespace {

struct var_list {
    expr** nodes;
    int count;
};

void count_variable(expr* node, void* ctx) {
    if (node->var_id != -1) ++*static_cast<int*>(ctx);
}

void list_variable(expr* node, void* ctx) {
    var_list* l = static_cast<var_list*>(ctx);
    if (node->var_id != -1) l->nodes[l->count++] = node;
}

}  // namespace

// Segments in increasing order of x: a variable node whose run starts past
// what the earlier ones hold (the largest first among those starting at one
// place) holds its run; the gaps between them are runs of `point`. The other
// variable nodes overlap a holder and are copied at every forward.
void plan_point_record(problem* prob) {
    expr* const* roots = prob->roots;
    const int n_roots = prob->n_constraints + 1;
    int n_var_nodes = 0;
    expr_walk_in(roots, n_roots, count_variable, &n_var_nodes, prob->walk_buffer, (size_t)prob->n_nodes);
    var_list vars{nullptr, 0};
    auto release = ketrin_on_failure([&] { ketrin_free(vars.nodes); });
    vars.nodes = ketrin_must(ketrin_alloc_array<expr*>((size_t)std::max(n_var_nodes, 1)));
    expr_walk_in(roots, n_roots, list_variable, &vars, prob->walk_buffer, (size_t)prob->n_nodes);
    std::sort(vars.nodes, vars.nodes + vars.count, [](const expr* a, const expr* b) {
        return a->var_id != b->var_id ? a->var_id < b->var_id : a->size > b->size;
    });
    // At most one gap before each holder and one at the end.
    prob->point_segments = ketrin_must(ketrin_alloc_array<point_segment>((size_t)2 * vars.count + 1));
    prob->copied_vars = ketrin_must(ketrin_alloc_array<expr*>((size_t)std::max(vars.count, 1)));
    bool gaps = false;
    int covered = 0, n_segments = 0, n_copied = 0;
    auto gap_to = [&](int end) {
        if (end > covered) {
            prob->point_segments[n_segments++] = point_segment{covered, end - covered, nullptr};
            gaps = true;
        }
    };
    for (int k = 0; k < vars.count; ++k) {
        expr* v = vars.nodes[k];
        if (v->size == 0) continue;
        if (v->var_id < covered) {
            prob->copied_vars[n_copied++] = v;
            continue;
        }
        gap_to(v->var_id);
        prob->point_segments[n_segments++] = point_segment{v->var_id, v->size, v->value};
        covered = v->var_id + v->size;
    }
    gap_to(prob->n_vars);
    if (gaps) {
        prob->point = ketrin_must(ketrin_zero_array<double>((size_t)prob->n_vars));
        for (int s = 0; s < n_segments; ++s)
            if (!prob->point_segments[s].store)
                prob->point_segments[s].store = prob->point + prob->point_segments[s].start;
    }
    prob->n_point_segments = n_segments;
    prob->n_copied_vars = n_copied;
    release.dismiss();
    ketrin_free(vars.nodes);
}

// Brings the record and every variable node of the graph to x; true when x
// differs from the recorded point (or there was none).
bool record_point(problem* prob, const double* x) {
    bool moved = !prob->has_point;
    for (int s = 0; s < prob->n_point_segments; ++s) {
        const point_segment& seg = prob->point_segments[s];
        size_t bytes = (size_t)seg.count * sizeof(double);
        if (moved || std::memcmp(seg.store, x + seg.start, bytes) != 0) {
            std::memcpy(seg.store, x + seg.start, bytes);
            moved = true;
        }
    }
    for (int k = 0; k < prob->n_copied_vars; ++k) {
        expr* v = prob->copied_vars[k];
        std::memcpy(v->value, x + v->var_id, (size_t)v->size * sizeof(double));
    }
    prob->has_point = true;
    return moved;
}

}  // namespace ketrin_problem

extern "C" {

bool problem_at_point(const problem* prob, const double* x) {
    if (!prob->has_point) return false;
    for (int s = 0; s < prob->n_point_segments; ++s) {
        const point_segment& seg = prob->point_segments[s];
        if (std::memcmp(seg.store, x + seg.start, (size_t)seg.count * sizeof(double)) != 0) return false;
    }
    return true;
}

}  // extern "C"
