// The Hessian plan: the Lagrangian Hessian from one reverse sweep of weights
// in which each non-affine node adds its own second-order terms. The plan
// (terms, sweep order, the Jacobians the terms read) and the position of
// every product in the Lagrangian's values are fixed in the sparsity phase;
// the values are one sweep of scatter-adds through those positions.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/jacobian_steps.h"
#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/product_pattern.h"

using namespace ketrin_problem;

extern "C" {
uint64_t ketrin_hessian_assign_segments = 0;
uint64_t ketrin_hessian_csr_strided_terms = 0;
uint64_t ketrin_released_jacobians = 0;
}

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
    // The same products for the lower triangle in coordinate order (the
    // order Ipopt takes): positions in the coordinate values, one per product
    // of the lower triangle. A one-block-per-row term visits each unordered
    // pair of a row once (c·x_p·x_q is the same for both orders); a
    // symmetric term's product lands on its lower position, encoded -(k + 1)
    // on the diagonal, where u vᵀ + v uᵀ adds it twice; a block term keeps
    // one entry per block entry, -1 for the upper ones.
    int* lower;
    int lower_count;
    // A one-block-per-row term whose rows all have row_len entries and whose
    // k-th row lands at the first row's positions plus k·stride (a band, a
    // diagonal): `lower` keeps the first row's positions only.
    bool strided;
    int row_len;
    int stride;
    // Its products in the CSR (strided terms once the lower triangle is
    // made): product j of the first row at csr[j] and, off the diagonal, at
    // its mirror csr[lower_count + j] (the same position for a diagonal
    // product), row k's at those plus k·csr_stride. A term is strided only
    // when its CSR positions are too; the others keep `map`.
    int* csr;
    int csr_stride;
    // A strided term whose k-th row of J_a starts at entry first_entry +
    // k·row_len (the rows one after the other): its kernels compute where a
    // row starts instead of reading it. -1 otherwise.
    int first_entry;
    // In the lower triangle's sweep, a strided term's products that come
    // first at their position assign instead of adding: rows are cut into
    // segments with one bit per product of a row (the plan's segments
    // [first_segment, first_segment + n_segments)). No segments: every
    // product adds (its first positions are cleared before the sweep).
    int first_segment;
    int n_segments;
    // A square's own term (power 2: coefficient 2·weight): a strided term
    // reads the node's weights, scaled in its kernel, instead of the
    // coefficients second_order_values would write.
    bool square;
};

// Rows [begin, end) of a strided term whose products j with bit j of `assign`
// set assign.
struct assign_segment {
    int begin;
    int end;
    uint64_t assign;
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
    // The schedule of Jacobians computed by eval_jacobian, children first,
    // and the recipes of the term arguments written from the affine nodes
    // below them (hessian_arguments.cpp): together, the Jacobians the terms
    // read.
    expr** jacobian_order;
    int jacobian_count;
    argument_recipes* recipes;
    // The positions of every term's products in the Lagrangian's values,
    // term after term (each term's `map` is its slice).
    int* map;
    // The same for the lower triangle's coordinate values, made with the
    // coordinate form (each term's `lower` is its slice); null until then.
    // Once it is made, `map` keeps the slices of the terms that are not
    // strided only (null when every term is), and the strided terms' CSR
    // positions are `csr_map` (each term's `csr` is its slice): a CSR
    // request runs the same sweep as the lower triangle's, writing each
    // product at its CSR position and its mirror's.
    int* lower_map;
    int* csr_map;
    // How the lower triangle's sweep starts (fixed with the lower positions by
    // replaying the sweep's order of products): with `assigns`, only the
    // positions in `cleared` are zeroed, and the strided terms' segments say
    // which products assign; otherwise the values are zero-filled and every
    // product adds.
    bool assigns;
    assign_segment* segments;
    int n_segments;
    int* cleared;
    int n_cleared;
    // The CSR positions of the `cleared` entries and of their mirrors, zeroed
    // before a CSR request's sweep (with `assigns`).
    int* csr_cleared;
    int n_csr_cleared;
};

namespace ketrin_problem {

void free_hessian_plan(hessian_plan* plan) {
    if (!plan) return;
    for (int t = 0; t < plan->n_terms; ++t) free_matrix(plan->terms[t].block);
    ketrin_free(plan->map);
    ketrin_free(plan->lower_map);
    ketrin_free(plan->csr_map);
    ketrin_free(plan->segments);
    ketrin_free(plan->cleared);
    ketrin_free(plan->csr_cleared);
    ketrin_free(plan->terms);
    ketrin_free(plan->order);
    ketrin_free(plan->passes_on);
    ketrin_free(plan->jacobian_order);
    free_argument_recipes(plan->recipes);
    ketrin_free(plan);
}

}  // namespace ketrin_problem

namespace {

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

// Whether a one-block-per-row term's lower positions repeat its first row's
// at a constant step from row to row; if so, it keeps the first row's only
// (`lower_count` becomes the row's entries).
void find_stride(hessian_term& t) {
    t.strided = false;
    if (t.block || t.symmetric || t.g.n_pairs < 2) return;
    const CSR_Matrix* A = jacobian_view(t.g.a);
    int r0 = row_of(t.g.rows_a, 0);
    int len = A->p[r0 + 1] - A->p[r0];
    if (len < 1) return;
    for (int k = 1; k < t.g.n_pairs; ++k) {
        int r = row_of(t.g.rows_a, k);
        if (A->p[r + 1] - A->p[r] != len) return;
    }
    int64_t w = (int64_t)len * (len + 1) / 2;
    if (w * t.g.n_pairs != t.lower_count) return;
    int64_t step = (int64_t)t.lower[w] - t.lower[0];
    for (int k = 1; k < t.g.n_pairs; ++k)
        for (int64_t j = 0; j < w; ++j)
            if ((int64_t)t.lower[k * w + j] - t.lower[j] != step * k) return;
    if (step < INT_MIN || step > INT_MAX) return;
    // The CSR positions (both orders of every product) must repeat at a
    // constant step too: a CSR request writes them from the same kernels.
    const int* map = t.map;
    int64_t sq = (int64_t)len * len;
    int64_t csr_step = (int64_t)map[sq] - map[0];
    for (int k = 1; k < t.g.n_pairs; ++k)
        for (int64_t j = 0; j < sq; ++j)
            if ((int64_t)map[k * sq + j] - map[j] != csr_step * k) return;
    if (csr_step < INT_MIN || csr_step > INT_MAX) return;
    t.strided = true;
    t.row_len = len;
    t.stride = (int)step;
    t.csr_stride = (int)csr_step;
    t.lower_count = (int)w;
    t.first_entry = A->p[r0];
    for (int k = 1; k < t.g.n_pairs; ++k)
        if (A->p[row_of(t.g.rows_a, k)] != A->p[r0] + (int64_t)k * len) {
            t.first_entry = -1;
            break;
        }
}

// The lower triangle's product of a term at entry q of its positions: the
// position, or -1 (an upper block entry).
int lower_position(const hessian_term& t, int q) {
    int at = t.lower[q];
    return t.symmetric && at < 0 ? -at - 1 : at;
}

// Segments a strided term may cut its rows into; past this it adds only.
constexpr int kMaxAssignSegments = 16;

// Replays the lower triangle's sweep, term after term in the order the
// sweep adds them, and marks the first product at each position: a strided
// term's first products assign (its rows cut into segments of one pattern of
// assigning products), and the positions first reached by any other term are
// cleared before the sweep, their products adding. When more than half the
// positions would be cleared, the sweep zero-fills instead.
void plan_first_writes(hessian_plan* plan, int nnz) {
    unsigned char* seen = ketrin_must(ketrin_zero_array<unsigned char>((size_t)std::max(nnz, 1)));
    int* cleared = nullptr;
    assign_segment* segments = nullptr;
    auto release = ketrin_on_failure([&] {
        ketrin_free(seen);
        ketrin_free(cleared);
        ketrin_free(segments);
    });
    cleared = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(nnz, 1)));
    int n_cleared = 0;
    int n_strided = 0;
    for (int t = 0; t < plan->n_terms; ++t)
        if (plan->terms[t].strided && plan->terms[t].lower_count <= 64) ++n_strided;
    segments = ketrin_must(ketrin_alloc_array<assign_segment>((size_t)std::max(n_strided * kMaxAssignSegments, 1)));
    int n_segments = 0;
    auto first_touch = [&](int64_t pos) {
        if (seen[pos]) return false;
        seen[pos] = 1;
        return true;
    };
    for (int t = 0; t < plan->n_terms; ++t) {
        hessian_term& term = plan->terms[t];
        term.first_segment = n_segments;
        term.n_segments = 0;
        if (!(term.strided && term.lower_count <= 64)) {
            for (int q = 0; q < term.lower_count; ++q) {
                int pos = lower_position(term, q);
                if (pos >= 0 && first_touch(pos)) cleared[n_cleared++] = pos;
            }
            if (term.strided)  // more products per row than bits: later rows too
                for (int k = 1; k < term.g.n_pairs; ++k)
                    for (int q = 0; q < term.lower_count; ++q) {
                        int64_t pos = term.lower[q] + (int64_t)k * term.stride;
                        if (first_touch(pos)) cleared[n_cleared++] = (int)pos;
                    }
            continue;
        }
        int w = term.lower_count;
        bool adds_only = false;
        for (int k = 0; k < term.g.n_pairs; ++k) {
            uint64_t assign = 0;
            for (int j = 0; j < w; ++j) {
                int64_t pos = term.lower[j] + (int64_t)k * term.stride;
                if (!first_touch(pos)) continue;
                if (adds_only)
                    cleared[n_cleared++] = (int)pos;
                else
                    assign |= uint64_t(1) << j;
            }
            if (adds_only) continue;
            assign_segment* last = term.n_segments ? &segments[n_segments - 1] : nullptr;
            if (last && last->assign == assign) {
                last->end = k + 1;
            } else if (term.n_segments < kMaxAssignSegments) {
                segments[n_segments++] = assign_segment{k, k + 1, assign};
                ++term.n_segments;
            } else {
                // too many patterns: the term adds, its first positions are cleared
                for (int s = term.first_segment; s < n_segments; ++s)
                    for (int r = segments[s].begin; r < segments[s].end; ++r)
                        for (int j = 0; j < w; ++j)
                            if (segments[s].assign >> j & 1)
                                cleared[n_cleared++] = (int)(term.lower[j] + (int64_t)r * term.stride);
                for (int j = 0; j < w; ++j)
                    if (assign >> j & 1) cleared[n_cleared++] = (int)(term.lower[j] + (int64_t)k * term.stride);
                n_segments = term.first_segment;
                term.n_segments = 0;
                adds_only = true;
            }
        }
    }
    for (int pos = 0; pos < nnz; ++pos)
        if (!seen[pos]) cleared[n_cleared++] = pos;
    ketrin_free(seen);
    seen = nullptr;
    if (n_cleared > nnz / 2) {
        for (int t = 0; t < plan->n_terms; ++t) plan->terms[t].n_segments = 0;
        ketrin_free(cleared);
        ketrin_free(segments);
        release.dismiss();
        return;
    }
    int* kept = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(n_cleared, 1)));
    std::copy(cleared, cleared + n_cleared, kept);
    ketrin_free(cleared);
    cleared = kept;
    release.dismiss();
    plan->assigns = true;
    plan->cleared = cleared;
    plan->n_cleared = n_cleared;
    plan->segments = segments;
    plan->n_segments = n_segments;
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

}  // namespace

namespace ketrin_problem {

// The plan of a problem whose every non-affine node has a vector-Jacobian
// product, or null (the per-node Hessian blocks serve then).
namespace {

// Gives back the Jacobian blocks that jacobian_init built below the terms'
// arguments but that no pass of the problem reads: the nodes between a
// recipe's argument and its affine nodes (power(x[i]) and its neg inside
// x[i+1] - x[i]^2), whose values the recipe writes straight into the
// argument. Kept are the arguments (the terms read them), the Hessian's
// Jacobian schedule, the constraints' schedule, the whole objective when its
// gradient is computed forward, every node another problem holds (its passes
// may read it) and every block that owns its pattern (others may borrow it).
// A later structure phase that evaluates a released node builds it again
// (expr_restore_jacobians).
void release_unread_jacobians(problem* prob, const hessian_plan* plan) {
    if (!prob->reverse_gradient || plan->n_terms == 0) return;
    expr** args = ketrin_must(ketrin_alloc_array<expr*>((size_t)2 * plan->n_terms));
    auto release_args = ketrin_on_failure([&] { ketrin_free(args); });
    int n_args = 0;
    for (int t = 0; t < plan->n_terms; ++t) {
        args[n_args++] = plan->terms[t].g.a;
        args[n_args++] = plan->terms[t].g.b;
    }
    std::sort(args, args + n_args);
    // The walks stamp what the Hessian's Jacobian schedule and the
    // constraints' passes evaluate; the second's stamp is the larger.
    const size_t room = prob->walk_buffer ? (size_t)prob->n_nodes : 0;
    uint64_t stamp = expr_walk_in(plan->jacobian_order, plan->jacobian_count, nullptr, nullptr, prob->walk_buffer, room);
    if (prob->n_constraints > 0)
        expr_walk_in(prob->constraints, prob->n_constraints, nullptr, nullptr, prob->walk_buffer, room);
    release_args.dismiss();
    for (int k = 0; k < prob->objective_order_count; ++k) {
        expr* node = prob->objective_order[k];
        Matrix* J = node->jacobian;
        if (!J || J->is_pd || J->is_spd || node->walk_stamp >= stamp || node->n_problems != 1 || node->wsum_hess)
            continue;
        if (!reinterpret_cast<Sparse_Matrix*>(J)->csr->pattern_borrowed) continue;
        if (std::binary_search(args, args + n_args, node)) continue;
        expr_release_jacobian(node);
        // An elementwise node's f' buffer serves its eval_jacobian only
        // (the per-node Hessian blocks it also serves are absent): it goes
        // too, and jacobian_init makes it again.
        if (node->jacobian_init == jacobian_init_elementwise) {
            ketrin_free(node->work->dwork);
            node->work->dwork = nullptr;
        }
        ++ketrin_released_jacobians;
    }
    ketrin_free(args);
}

}  // namespace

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
            jacobian_step step{};
            t.square = power_jacobian_step(node, &step) && step.exponent == 2.0 &&
                       node->second_order_values == elementwise_second_order_values;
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
        plan->recipes = plan_argument_recipes(args, n_args, &plan->jacobian_order, &plan->jacobian_count);
        ketrin_free(args);
        release_args.dismiss();
    }
    expr_restore_jacobians(plan->jacobian_order, plan->jacobian_count);
    // Before build_reverse_hessian, which sets the problem's Hessian and must
    // be the last step that may fail.
    release_unread_jacobians(prob, plan);
    plan_adjoints(prob, plan->order, plan->count);
    build_reverse_hessian(prob, plan);
    release.dismiss();
    return plan;
}

// The positions of the lower triangle's products in the coordinate form C
// (whose value_map gives each entry's position in the Lagrangian's CSR).
void plan_lower_triangle(problem* prob, const COO_Matrix* C) {
    hessian_plan* plan = prob->plan;
    if (!plan || plan->lower_map) return;
    const CSR_Matrix* L = prob->lagrangian_hessian;
    int* at = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(L->nnz, 1)));
    auto release_at = ketrin_on_failure([&] { ketrin_free(at); });
    std::fill(at, at + L->nnz, -1);
    for (int k = 0; k < C->nnz; ++k) at[C->value_map[k]] = k;
    // entries per term, then the positions, term after term
    int64_t total = 0;
    for (int t = 0; t < plan->n_terms; ++t) {
        const hessian_term& term = plan->terms[t];
        int64_t count = term.map_count;
        if (!term.block && !term.symmetric) {
            const CSR_Matrix* A = jacobian_view(term.g.a);
            count = 0;
            for (int k = 0; k < term.g.n_pairs; ++k) {
                int r = row_of(term.g.rows_a, k);
                int64_t len = A->p[r + 1] - A->p[r];
                count += len * (len + 1) / 2;
            }
        } else if (term.symmetric) {
            count = term.map_count / 2;
        }
        total = ketrin_count_add(total, count);
    }
    int T = ketrin_int_count(total, "problem_init_hessian_coo_lower_triangular", "the lower triangle's products");
    int* lower = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(T, 1)));
    int* out = lower;
    for (int t = 0; t < plan->n_terms; ++t) {
        hessian_term& term = plan->terms[t];
        term.lower = out;
        const int* map = term.map;
        if (term.block) {
            for (int q = 0; q < term.map_count; ++q) *out++ = at[map[q]];
        } else if (term.symmetric) {
            for (int q = 0; q < term.map_count; q += 2) {
                int a = at[map[q]], b = at[map[q + 1]];
                *out++ = a >= 0 && b >= 0 ? -(a + 1) : (a >= 0 ? a : b);
            }
        } else {
            const CSR_Matrix* A = jacobian_view(term.g.a);
            for (int k = 0; k < term.g.n_pairs; ++k) {
                int r = row_of(term.g.rows_a, k);
                int len = A->p[r + 1] - A->p[r];
                for (int p = 0; p < len; ++p)
                    for (int q = 0; q <= p; ++q) {
                        int a = at[map[p * len + q]];
                        *out++ = a >= 0 ? a : at[map[q * len + p]];
                    }
                map += (int64_t)len * len;
            }
        }
        term.lower_count = (int)(out - term.lower);
        find_stride(term);
    }
    ketrin_free(at);
    release_at.dismiss();
    auto release_lower = ketrin_on_failure([&] { ketrin_free(lower); });
    // strided terms keep only their first row's positions
    int64_t kept = 0;
    for (int t = 0; t < plan->n_terms; ++t) kept += plan->terms[t].lower_count;
    {
        int* compact = ketrin_must(ketrin_alloc_array<int>((size_t)std::max<int64_t>(kept, 1)));
        int* to = compact;
        for (int t = 0; t < plan->n_terms; ++t) {
            hessian_term& term = plan->terms[t];
            std::copy(term.lower, term.lower + term.lower_count, to);
            term.lower = to;
            to += term.lower_count;
        }
        ketrin_free(lower);
        lower = compact;
    }
    // The CSR positions: a strided term keeps its first row's, each product
    // with its mirror; the other terms keep their slices of the map.
    int64_t strided_positions = 0, listed = 0;
    for (int t = 0; t < plan->n_terms; ++t) {
        const hessian_term& term = plan->terms[t];
        if (term.strided)
            strided_positions += 2 * (int64_t)term.lower_count;
        else
            listed += term.map_count;
    }
    int* csr = ketrin_must(ketrin_alloc_array<int>((size_t)std::max<int64_t>(strided_positions, 1)));
    auto release_csr = ketrin_on_failure([&] { ketrin_free(csr); });
    int* kept_map = listed > 0 ? ketrin_must(ketrin_alloc_array<int>((size_t)listed)) : nullptr;
    auto release_map = ketrin_on_failure([&] { ketrin_free(kept_map); });
    {
        int* to = csr;
        int* to_map = kept_map;
        for (int t = 0; t < plan->n_terms; ++t) {
            const hessian_term& term = plan->terms[t];
            if (!term.strided) {
                to_map = std::copy(term.map, term.map + term.map_count, to_map);
                continue;
            }
            int len = term.row_len, w = term.lower_count, j = 0;
            for (int p = 0; p < len; ++p)
                for (int q = 0; q <= p; ++q, ++j) {
                    to[j] = term.map[p * len + q];
                    to[w + j] = term.map[q * len + p];
                }
            to += 2 * w;
        }
    }
    plan_first_writes(plan, C->nnz);
    // What a CSR request's sweep zeroes: the cleared entries and their mirrors.
    int* csr_cleared = nullptr;
    int n_csr_cleared = 0;
    if (plan->assigns) {
        auto forget_first_writes = ketrin_on_failure([&] {
            ketrin_free(plan->cleared);
            ketrin_free(plan->segments);
            plan->cleared = nullptr;
            plan->segments = nullptr;
            plan->n_cleared = plan->n_segments = 0;
            plan->assigns = false;
        });
        csr_cleared = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(2 * (int64_t)plan->n_cleared, int64_t(1))));
        for (int k = 0; k < plan->n_cleared; ++k) {
            int e = plan->cleared[k];
            csr_cleared[n_csr_cleared++] = C->value_map[e];
            int r = C->cols[e], c = C->rows[e];
            if (r == c) continue;
            const int* first = L->i + L->p[r];
            const int* last = L->i + L->p[r + 1];
            const int* found = std::lower_bound(first, last, c);
            if (found != last && *found == c) csr_cleared[n_csr_cleared++] = (int)(found - L->i);
        }
        forget_first_writes.dismiss();
    }
    release_map.dismiss();
    release_csr.dismiss();
    release_lower.dismiss();
    plan->lower_map = lower;
    plan->csr_map = csr;
    plan->csr_cleared = csr_cleared;
    plan->n_csr_cleared = n_csr_cleared;
    // the CSR positions of the strided terms' products are not needed any more
    int* to_map = kept_map;
    for (int t = 0; t < plan->n_terms; ++t) {
        hessian_term& term = plan->terms[t];
        if (term.strided) {
            term.map = nullptr;
            term.csr = csr;
            csr += 2 * term.lower_count;
        } else {
            term.map = to_map;
            to_map += term.map_count;
        }
    }
    ketrin_free(plan->map);
    plan->map = kept_map;
}

}  // namespace ketrin_problem

namespace {

// A block term's J_aᵀ·diag(coef)·J_a, formed by the Jacobian's own kernel.
const CSR_Matrix* block_values(const hessian_term& t, const double* coef) {
    Matrix* J = t.g.a->jacobian;
    J->refresh_csc_values(J);
    J->ATDA_fill_values(J, coef, t.block);
    return t.block->to_csr(t.block);
}

// Adds a term's products, for the coefficients in `coef`, into L's values.
void add_term(const hessian_term& t, const double* coef, double* L) {
    const int* map = t.map;
    if (t.block) {
        const CSR_Matrix* V = block_values(t, coef);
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

// Where a strided term's products go: product j of row k at
// out[at[j] + k·stride] and, with `mirror` (the CSR), off the diagonal also at
// out[mirror[j] + k·stride]. The lower triangle's coordinate values take the
// term's `lower` positions; the CSR its `csr` positions and their mirrors.
struct strided_target {
    double* out;
    const int* at;
    const int* mirror;
    int64_t stride;
};

strided_target lower_target(const hessian_term& t, double* C) { return {C, t.lower, nullptr, t.stride}; }
strided_target csr_target(const hessian_term& t, double* L) {
    return {L, t.csr, t.csr + t.lower_count, t.csr_stride};
}

// Rows [k0, k1) of a strided term with two entries per row: its products
// (p, p), (q, p), (q, q), product j assigning where bit j of Assign is set;
// with Mirror, (q, p) is also written at (p, q).
template <unsigned Assign, bool Mirror, bool Uniform>
void strided_pairs(const hessian_term& t, const double* coef, double scale, const strided_target& to, int k0,
                   int k1) {
    const CSR_Matrix* A = jacobian_view(t.g.a);
    const int* Ap = A->p;
    const double* Ax = A->x;
    const int* rows = t.g.rows_a;
    int64_t o0 = to.at[0], o1 = to.at[1], o2 = to.at[2], m1 = Mirror ? to.mirror[1] : 0;
    double* out = to.out + (int64_t)k0 * to.stride;
    if (Uniform) Ax += t.first_entry;
    for (int k = k0; k < k1; ++k, out += to.stride) {
        int64_t lo = Uniform ? 2 * (int64_t)k : Ap[rows ? rows[k] : k];
        double a = Ax[lo], b = Ax[lo + 1], c = coef[k] * scale;
        double v0 = c * (a * a), v1 = c * (b * a), v2 = c * (b * b);
        if (Assign & 1) out[o0] = v0; else out[o0] += v0;
        if (Assign & 2) out[o1] = v1; else out[o1] += v1;
        if (Mirror) {
            if (Assign & 2) out[m1] = v1; else out[m1] += v1;
        }
        if (Assign & 4) out[o2] = v2; else out[o2] += v2;
    }
}

template <bool Mirror, bool Uniform>
void strided_pairs_by_pattern(const hessian_term& t, const double* coef, double scale, const strided_target& to,
                              int k0, int k1, uint64_t assign) {
    switch (assign & 7) {
        case 0: strided_pairs<0, Mirror, Uniform>(t, coef, scale, to, k0, k1); return;
        case 1: strided_pairs<1, Mirror, Uniform>(t, coef, scale, to, k0, k1); return;
        case 2: strided_pairs<2, Mirror, Uniform>(t, coef, scale, to, k0, k1); return;
        case 3: strided_pairs<3, Mirror, Uniform>(t, coef, scale, to, k0, k1); return;
        case 4: strided_pairs<4, Mirror, Uniform>(t, coef, scale, to, k0, k1); return;
        case 5: strided_pairs<5, Mirror, Uniform>(t, coef, scale, to, k0, k1); return;
        case 6: strided_pairs<6, Mirror, Uniform>(t, coef, scale, to, k0, k1); return;
        default: strided_pairs<7, Mirror, Uniform>(t, coef, scale, to, k0, k1); return;
    }
}

// Rows [k0, k1) of a strided term: product j of a row assigns where bit j
// of `assign` is set, else adds. Row k's positions are the first row's plus
// k·stride.
// The coefficients are coef[k]·scale (scale 1, or 2 for a square's weights).
void strided_rows(const hessian_term& t, const double* coef, double scale, const strided_target& to, int k0,
                  int k1, uint64_t assign) {
    const CSR_Matrix* A = jacobian_view(t.g.a);
    const int* Ap = A->p;
    const double* Ax = A->x;
    const int* at = to.at;
    const int* rows = t.g.rows_a;
    double* C = to.out;
    int64_t base = (int64_t)k0 * to.stride;
    if (t.row_len == 1) {  // the diagonal: no mirror
        double* out = C + at[0];
        if (t.first_entry >= 0) {
            const double* a = Ax + t.first_entry;
            if (assign)
                for (int k = k0; k < k1; ++k, base += to.stride) out[base] = coef[k] * scale * a[k] * a[k];
            else
                for (int k = k0; k < k1; ++k, base += to.stride) out[base] += coef[k] * scale * a[k] * a[k];
        } else if (assign) {
            for (int k = k0; k < k1; ++k, base += to.stride) {
                int lo = Ap[rows ? rows[k] : k];
                out[base] = coef[k] * scale * Ax[lo] * Ax[lo];
            }
        } else {
            for (int k = k0; k < k1; ++k, base += to.stride) {
                int lo = Ap[rows ? rows[k] : k];
                out[base] += coef[k] * scale * Ax[lo] * Ax[lo];
            }
        }
        return;
    }
    if (t.row_len == 2) {  // a band of width two (chained sums of pairs)
        bool uniform = t.first_entry >= 0;
        if (to.mirror && uniform)
            strided_pairs_by_pattern<true, true>(t, coef, scale, to, k0, k1, assign);
        else if (to.mirror)
            strided_pairs_by_pattern<true, false>(t, coef, scale, to, k0, k1, assign);
        else if (uniform)
            strided_pairs_by_pattern<false, true>(t, coef, scale, to, k0, k1, assign);
        else
            strided_pairs_by_pattern<false, false>(t, coef, scale, to, k0, k1, assign);
        return;
    }
    if (to.mirror) {
        for (int k = k0; k < k1; ++k, base += to.stride) {
            int r = rows ? rows[k] : k;
            int lo = Ap[r], hi = Ap[r + 1];
            double c = coef[k] * scale;
            int j = 0;
            for (int p = lo; p < hi; ++p)
                for (int q = lo; q <= p; ++q, ++j) {
                    double v = c * (Ax[p] * Ax[q]);
                    double* lower = C + base + at[j];
                    *lower = (assign >> j & 1) ? v : *lower + v;
                    if (q == p) continue;
                    double* upper = C + base + to.mirror[j];
                    *upper = (assign >> j & 1) ? v : *upper + v;
                }
        }
        return;
    }
    uint64_t all = t.lower_count >= 64 ? ~uint64_t(0) : (uint64_t(1) << t.lower_count) - 1;
    for (int k = k0; k < k1; ++k, base += to.stride) {
        int r = rows ? rows[k] : k;
        int lo = Ap[r], hi = Ap[r + 1];
        double c = coef[k] * scale;
        const int* o = at;
        if (assign == 0) {
            for (int p = lo; p < hi; ++p)
                for (int q = lo; q <= p; ++q) C[base + *o++] += c * (Ax[p] * Ax[q]);
        } else if (assign == all) {
            for (int p = lo; p < hi; ++p)
                for (int q = lo; q <= p; ++q) C[base + *o++] = c * (Ax[p] * Ax[q]);
        } else {
            int j = 0;
            for (int p = lo; p < hi; ++p)
                for (int q = lo; q <= p; ++q, ++j) {
                    double v = c * (Ax[p] * Ax[q]);
                    double* to_pos = C + base + *o++;
                    *to_pos = (assign >> j & 1) ? v : *to_pos + v;
                }
        }
    }
}

// Zeros at the positions where a strided term's products assign (and their
// mirrors in the CSR): the sweep gave its node no weight, and the products
// after it at those positions add.
void clear_assigned(const hessian_term& t, const assign_segment* segments, const strided_target& to) {
    for (int s = 0; s < t.n_segments; ++s) {
        const assign_segment& seg = segments[t.first_segment + s];
        if (!seg.assign) continue;
        for (int k = seg.begin; k < seg.end; ++k)
            for (int j = 0; j < t.lower_count; ++j) {
                if (!(seg.assign >> j & 1)) continue;
                to.out[to.at[j] + (int64_t)k * to.stride] = 0.0;
                if (to.mirror) to.out[to.mirror[j] + (int64_t)k * to.stride] = 0.0;
            }
    }
}

// A strided term's products into its target, the assigning ones by
// `segments` when the sweep assigns.
void add_strided_term(const hessian_term& t, const double* coef, double scale, const strided_target& to,
                      const assign_segment* segments) {
    if (!segments || t.n_segments == 0) {
        strided_rows(t, coef, scale, to, 0, t.g.n_pairs, uint64_t(0));
        return;
    }
    for (int k = 0; k < t.n_segments; ++k) {
        const assign_segment& seg = segments[t.first_segment + k];
        if (seg.assign) ++ketrin_hessian_assign_segments;
        strided_rows(t, coef, scale, to, seg.begin, seg.end, seg.assign);
    }
}

// Adds a term's products of the lower triangle into the coordinate values C
// (the strided ones by `segments`, when the sweep assigns).
void add_term_lower(const hessian_term& t, const double* coef, double scale, double* C,
                    const assign_segment* segments) {
    const int* at = t.lower;
    if (t.block) {
        const CSR_Matrix* V = block_values(t, coef);
        for (int q = 0; q < V->nnz; ++q)
            if (at[q] >= 0) C[at[q]] += V->x[q];
        return;
    }
    const CSR_Matrix* A = jacobian_view(t.g.a);
    const CSR_Matrix* B = t.g.b == t.g.a ? A : jacobian_view(t.g.b);
    const int *Ap = A->p, *Bp = B->p;
    const double *Ax = A->x, *Bx = B->x;
    if (t.strided) {
        add_strided_term(t, coef, scale, lower_target(t, C), segments);
        return;
    }
    if (!t.symmetric) {
        for (int k = 0; k < t.g.n_pairs; ++k) {
            int r = row_of(t.g.rows_a, k);
            int lo = Ap[r], hi = Ap[r + 1];
            if (hi - lo == 1) {
                C[*at++] += coef[k] * Ax[lo] * Ax[lo];
                continue;
            }
            double c = coef[k];
            for (int p = lo; p < hi; ++p)
                for (int q = lo; q <= p; ++q) C[*at++] += c * (Ax[p] * Ax[q]);
        }
        return;
    }
    for (int k = 0; k < t.g.n_pairs; ++k) {
        int ra = row_of(t.g.rows_a, k), rb = row_of(t.g.rows_b, k);
        for (int p = Ap[ra]; p < Ap[ra + 1]; ++p) {
            double cp = coef[k] * Ax[p];
            for (int q = Bp[rb]; q < Bp[rb + 1]; ++q) {
                double v = cp * Bx[q];
                int pos = *at++;
                if (pos >= 0) {
                    C[pos] += v;
                } else {  // the diagonal: u vᵀ and v uᵀ both land here
                    C[-pos - 1] += v;
                    C[-pos - 1] += v;
                }
            }
        }
    }
}

}  // namespace

namespace ketrin_problem {

// The Lagrangian's values: the Jacobians the terms read, then one reverse
// sweep from the roots' weights; each node adds its own term for the weight
// its parents gave it, then passes its weight on to its children. With
// `lower` (the plan has its lower triangle), only the lower triangle's
// products are made, straight into the coordinate values `lower`. Without,
// the CSR: once the lower triangle is planned, by the same sweep (its first
// products assign), the strided terms writing each product at its CSR
// position and its mirror's, the others through their maps.
void reverse_hessian_values(problem* prob, double obj_w, const double* w, double* lower) {
    hessian_plan* plan = prob->plan;
    bool jacobians_current = problem_steps_done(prob, PROBLEM_STEP_OBJECTIVE_JACOBIANS) &&
                             (prob->n_constraints == 0 || problem_steps_done(prob, PROBLEM_STEP_JACOBIAN));
    if (!jacobians_current) {
        expr_run_eval_jacobian(plan->jacobian_order, plan->jacobian_count);
        run_argument_recipes(prob, plan->recipes);
    }
    CSR_Matrix* L = prob->lagrangian_hessian;
    // A CSR request after the lower triangle is planned: strided terms by
    // their CSR positions, first products assigning.
    const bool csr_direct = !lower && plan->lower_map;
    const assign_segment* segments = (lower || csr_direct) && plan->assigns ? plan->segments : nullptr;
    if (segments && lower) {
        for (int k = 0; k < plan->n_cleared; ++k) lower[plan->cleared[k]] = 0.0;
    } else if (segments) {
        for (int k = 0; k < plan->n_csr_cleared; ++k) L->x[plan->csr_cleared[k]] = 0.0;
    } else if (lower) {
        std::fill(lower, lower + prob->hessian_coo->nnz, 0.0);
    } else {
        std::fill(L->x, L->x + L->nnz, 0.0);
    }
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
            const bool by_csr_stride = csr_direct && term.strided;
            if (live && term.strided && term.square && (lower || by_csr_stride)) {
                if (lower) {
                    add_term_lower(term, node->adjoint, 2.0, lower, segments);
                } else {
                    add_strided_term(term, node->adjoint, 2.0, csr_target(term, L->x), segments);
                    ++ketrin_hessian_csr_strided_terms;
                }
            } else if (live) {
                node->second_order_values(node, term.group, prob->scratch);
                if (lower) {
                    add_term_lower(term, prob->scratch, 1.0, lower, segments);
                } else if (by_csr_stride) {
                    add_strided_term(term, prob->scratch, 1.0, csr_target(term, L->x), segments);
                    ++ketrin_hessian_csr_strided_terms;
                } else {
                    add_term(term, prob->scratch, L->x);
                }
            } else if (segments && term.strided) {
                clear_assigned(term, segments, lower ? lower_target(term, lower) : csr_target(term, L->x));
            }
            ++next;
        }
        if (live && plan->passes_on[k]) node->vjp(node, prob->scratch);
        adjoint_release(node);
    }
    ketrin_sweep_pool = nullptr;
}

}  // namespace ketrin_problem
