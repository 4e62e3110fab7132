// The Lagrangian Hessian's entry points: its structure (the reverse plan of
// hessian_plan.cpp, or else the per-node Hessian blocks, whose pattern and
// value map are built here), its values, and its lower-triangle COO copy.
#include <algorithm>
#include <climits>

#include "engine/blocks/stacked_pd.h"
#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/csc.h"
#include "engine/sparse/csr_union.h"
#include "engine/sparse/row_sums.h"

using namespace ketrin_problem;

namespace {

// The Hessian blocks in accumulation order: the objective's, then each
// constraint's.
template <typename F>
void for_each_hessian_source(problem* prob, F f) {
    f(prob->objective);
    for (int c = 0; c < prob->n_constraints; ++c) f(prob->constraints[c]);
}

// The Lagrangian Hessian's pattern is the row-wise union of every source's
// pattern (rows sorted, no repeats); the value map sends each stored value of
// each source, in the source's own order, to its position in that pattern.
void build_hessian(problem* prob) {
    ScopedTimer timer(prob->time_sparsity);
    // The blocks read their children's Jacobian patterns, which a reverse
    // gradient did not need (or a Hessian plan of another problem gave back).
    expr_restore_jacobians(prob->objective_order, prob->objective_order_count);
    expr_restore_jacobians(prob->constraint_order, prob->constraint_order_count);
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

}  // namespace

extern "C" {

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

void problem_init_hessian_coo_lower_triangular(problem* prob) {
    problem_init_hessian(prob);
    if (prob->hessian_coo) return;
    ScopedTimer timer(prob->time_sparsity);
    COO_Matrix* C = new_COO_matrix_lower_triangular(prob->lagrangian_hessian);
    auto release = ketrin_on_failure([&] { free_COO_matrix(C); });
    std::fill(C->x, C->x + C->nnz, 0.0);
    // the plan's positions of the lower triangle come with the coordinate
    // form: the problem never holds one without the other
    plan_lower_triangle(prob, C);
    release.dismiss();
    prob->hessian_coo = C;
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

// The lower triangle's values in the order of the coordinate form, into
// `out` (hessian_coo->nnz doubles): with a Hessian plan, only the lower
// triangle's products are made, straight into `out`; otherwise the CSR values
// are made and gathered.
void problem_hessian_lower(problem* prob, double obj_w, const double* w, double* out) {
    if (!prob->hessian_coo) problem_init_hessian_coo_lower_triangular(prob);
    if (prob->plan) {
        auto forget = forget_on_failure(prob, kDerivativeSteps);
        ScopedTimer timer(prob->time_hessian);
        reverse_hessian_values(prob, obj_w, w, out);
        forget.dismiss();
        return;
    }
    problem_hessian(prob, obj_w, w);
    const COO_Matrix* C = prob->hessian_coo;
    const double* full = prob->lagrangian_hessian->x;
    for (int k = 0; k < C->nnz; ++k) out[k] = full[C->value_map[k]];
}

}  // extern "C"
