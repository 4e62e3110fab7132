// The constraint Jacobian: its pattern (the constraints' patterns stacked),
// its values from a forward pass of the Jacobians, and its COO copy.
#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/atoms/jacobian_steps.h"
#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/csc.h"

using namespace ketrin_problem;

extern "C" {
uint64_t ketrin_jacobians_in_place = 0;
bool ketrin_jacobian_in_place = true;
}

namespace {

// Whether a node's block keeps its values in its CSR's own array (a
// Sparse_Matrix): lending it another array then redirects every write.
bool values_in_csr(Matrix* J) {
    return J && !J->is_pd && !J->is_spd && J->to_csr(J)->x == J->x;
}

void count_parent(expr* child, void* counts) {
    if (child && child->plan_position >= 0) ++static_cast<int*>(counts)[child->plan_position];
}

// The nodes whose Jacobian values a problem with one non-affine constraint
// may write straight into its own array (problem.jacobian_in_place): the
// constraint, then while the node is an add whose other operand has no
// Jacobian entries (its values are a copy of the one operand's), that
// operand. Each must be read by nothing else: no parent but the node above
// it in the constraint's graph (the constraint none), outside the
// objective's graph, non-affine (an affine block's values are kept across
// passes), its block's values in its CSR's own array. Whether another
// problem holds the nodes is asked at every pass.
void plan_jacobian_in_place(problem* prob) {
    prob->n_jacobian_in_place = 0;
    if (!ketrin_jacobian_in_place || prob->n_constraints != 1) return;
    expr* con = prob->constraints[0];
    if (affine(con) || !values_in_csr(con->jacobian)) return;
    const int count = prob->constraint_order_count;
    int* parents = ketrin_must(ketrin_zero_array<int>((size_t)(count > 0 ? count : 1)));
    auto release = ketrin_on_failure([&] { ketrin_free(parents); });
    for (int k = 0; k < count; ++k) prob->constraint_order[k]->plan_position = k;
    // A node of the objective's graph keeps position -1: it is never taken.
    for (int k = 0; k < prob->objective_order_count; ++k) prob->objective_order[k]->plan_position = -1;
    for (int k = 0; k < count; ++k) {
        expr* node = prob->constraint_order[k];
        count_parent(node->left, parents);
        count_parent(node->right, parents);
        if (node->visit_children) node->visit_children(node, count_parent, parents);
    }
    auto unread = [&](expr* node, int n_parents) {
        return node->plan_position >= 0 && parents[node->plan_position] == n_parents && !affine(node) &&
               values_in_csr(node->jacobian);
    };
    if (unread(con, 0)) {
        expr* node = con;
        prob->jacobian_in_place[prob->n_jacobian_in_place++] = node;
        jacobian_step step;
        while (prob->n_jacobian_in_place < 4 && shape_jacobian_step(node, &step) &&
               step.kind == JACOBIAN_STEP_ADD) {
            expr* a = node->left;
            expr* b = node->right;
            expr* kept = view(a->jacobian)->nnz == 0 ? b : view(b->jacobian)->nnz == 0 ? a : nullptr;
            if (!kept || kept == node || !unread(kept, 1)) break;
            prob->jacobian_in_place[prob->n_jacobian_in_place++] = kept;
            node = kept;
        }
    }
    release.dismiss();
    ketrin_free(parents);
}

// Lends the problem's Jacobian values to the blocks of jacobian_in_place for
// one pass (their own arrays come back at its end, or at a failure), when
// no other problem holds those nodes.
struct in_place_lease {
    problem* prob;
    double* own[4];
    int n = 0;
    explicit in_place_lease(problem* p) : prob(p) {
        for (int k = 0; k < prob->n_jacobian_in_place; ++k)
            if (prob->jacobian_in_place[k]->n_problems != 1) return;
        for (; n < prob->n_jacobian_in_place; ++n) {
            Sparse_Matrix* S = reinterpret_cast<Sparse_Matrix*>(prob->jacobian_in_place[n]->jacobian);
            own[n] = S->base.x;
            S->base.x = S->csr->x = prob->jacobian->x;
        }
        if (n > 0) ++ketrin_jacobians_in_place;
    }
    ~in_place_lease() {
        for (int k = 0; k < n; ++k) {
            Sparse_Matrix* S = reinterpret_cast<Sparse_Matrix*>(prob->jacobian_in_place[k]->jacobian);
            S->base.x = S->csr->x = own[k];
        }
    }
    bool active() const { return n > 0; }
};

void build_jacobian(problem* prob) {
    ScopedTimer timer(prob->time_sparsity);
    // A reverse gradient reads no Jacobian of the objective's nodes: only the
    // Hessian's terms build those of their arguments.
    if (prob->reverse_gradient) {
        plan_adjoints(prob, nullptr, 0);
    } else {
        expr_restore_jacobians(prob->objective_order, prob->objective_order_count);
        jacobian_init(prob->objective);
        view(prob->objective->jacobian);  // a dense block builds its CSR view here, not at the gradient
    }
    expr_restore_jacobians(prob->constraint_order, prob->constraint_order_count);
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
    plan_jacobian_in_place(prob);
    prob->nnz_affine = (int)nnz_affine;
    prob->nnz_nonlinear = (int)nnz_nonlinear;
}

}  // namespace

extern "C" {

void problem_init_jacobian(problem* prob) {
    if (!prob->jacobian) build_jacobian(prob);
}

void problem_init_jacobian_coo(problem* prob) {
    problem_init_jacobian(prob);
    if (prob->jacobian_coo) return;
    ScopedTimer timer(prob->time_sparsity);
    prob->jacobian_coo = new_COO_matrix(prob->jacobian);
    std::fill(prob->jacobian_coo->x, prob->jacobian_coo->x + prob->jacobian_coo->nnz, 0.0);
}

// Affine constraints are evaluated once, until the next parameter update;
// they count as evaluated only when their values came from a forward at the
// current parameter values.
void problem_jacobian(problem* prob) {
    ScopedTimer timer(prob->time_jacobian);
    auto forget = forget_on_failure(prob, kDerivativeSteps);
    bool ready = prob->jacobian_values_ready;
    in_place_lease lease(prob);
    if (ready)
        expr_run_eval_jacobian(prob->nonlinear_order, prob->nonlinear_order_count);
    else
        expr_run_eval_jacobian(prob->constraint_order, prob->constraint_order_count);
    int K = 0;
    for (int c = 0; c < prob->n_constraints; ++c) {
        expr* con = prob->constraints[c];
        if ((!ready || !affine(con)) && !lease.active()) {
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

}  // extern "C"
