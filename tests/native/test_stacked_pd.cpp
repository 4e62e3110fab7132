// Stacks of dense blocks: coalescing (groups, their order, source maps, the
// overwriting and accumulating gathers), the value buffer, the CSR view with
// the index-map reordering, and a problem whose Jacobian and Hessians are
// stacks with interleaved rows.
#include <cmath>
#include <vector>

#include "deriv_check.h"
#include "engine/blocks/stacked_pd.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "test_util.h"

namespace {

struct MatrixFree {
    void operator()(Matrix* A) const { free_matrix(A); }
};
using MatrixPtr = std::unique_ptr<Matrix, MatrixFree>;

using Ints = std::vector<int>;

Matrix* pd_on(int m, int n, const Ints& rows, const Ints& cols, std::vector<double> values = {}) {
    if (values.empty()) {
        for (size_t k = 0; k < rows.size() * cols.size(); ++k) values.push_back(1.0 + k);
    }
    return new_permuted_dense(m, n, (int)rows.size(), (int)cols.size(), rows.data(), cols.data(),
                              values.data());
}

MatrixPtr stack_of(int m, int n, std::vector<Matrix*> blocks) {
    return MatrixPtr(new_stacked_pd(m, n, (int)blocks.size(), blocks.data(), nullptr, nullptr));
}

Ints ints(const int* a, int len) { return Ints(a, a + len); }

Ints block_rows(Stacked_PD* S, int b) {
    return ints(spd_block(S, b)->rows, spd_block(S, b)->n_rows);
}
Ints block_cols(Stacked_PD* S, int b) {
    return ints(spd_block(S, b)->cols, spd_block(S, b)->n_cols);
}
Ints sources(Stacked_PD* S, int b) {
    return Ints(S->src_idx + S->src_ptr[b], S->src_idx + S->src_ptr[b + 1]);
}

using StackedPd = EngineTest;

TEST_F(StackedPd, CoalescingOverlappingBlocks) {
    // rows {0, 1} x cols {0, 1} and rows {1, 2} x cols {1, 3}
    MatrixPtr S = stack_of(
        3, 4,
        {pd_on(3, 4, {0, 1}, {0, 1}, {1, 2, 3, 4}), pd_on(3, 4, {1, 2}, {1, 3}, {10, 20, 30, 40})});
    MatrixPtr C(coalesce_spd_alloc(as_spd(S.get())));
    Stacked_PD* c = as_spd(C.get());
    ASSERT_EQ(c->n_blocks, 3);
    EXPECT_EQ(block_rows(c, 0), Ints({0}));
    EXPECT_EQ(block_cols(c, 0), Ints({0, 1}));
    EXPECT_EQ(sources(c, 0), Ints({0}));
    EXPECT_EQ(block_rows(c, 1), Ints({1}));
    EXPECT_EQ(block_cols(c, 1), Ints({0, 1, 3}));
    EXPECT_EQ(sources(c, 1), Ints({0, 1}));
    EXPECT_EQ(block_rows(c, 2), Ints({2}));
    EXPECT_EQ(block_cols(c, 2), Ints({1, 3}));
    EXPECT_EQ(sources(c, 2), Ints({1}));
    EXPECT_EQ(C->nnz, 2 + 3 + 2);

    // Overwriting gather: the later source wins at row 1, column 1.
    EXPECT_NO_ALLOC(coalesce_spd_fill_values(as_spd(S.get()), c));
    EXPECT_EQ(std::vector<double>(C->x, C->x + C->nnz),
              std::vector<double>({1, 2, 3, 10, 20, 30, 40}));
    // Accumulating gather: both sources add at row 1, column 1.
    std::fill(C->x, C->x + C->nnz, 0.0);
    EXPECT_NO_ALLOC(coalesce_spd_fill_values_accumulate(as_spd(S.get()), c));
    EXPECT_EQ(std::vector<double>(C->x, C->x + C->nnz),
              std::vector<double>({1, 2, 3, 14, 20, 30, 40}));
}

TEST_F(StackedPd, GroupsFollowTheirFirstRowAndListSourcesAscending) {
    // Row 0: block 1; row 1: blocks 0 and 1; row 2: block 1; row 3: block 0.
    MatrixPtr S = stack_of(5, 3, {pd_on(5, 3, {1, 3}, {2}), pd_on(5, 3, {0, 1, 2}, {0})});
    MatrixPtr C(coalesce_spd_alloc_unchecked(as_spd(S.get())));
    Stacked_PD* c = as_spd(C.get());
    ASSERT_EQ(c->n_blocks, 3);
    EXPECT_EQ(block_rows(c, 0), Ints({0, 2}));
    EXPECT_EQ(sources(c, 0), Ints({1}));
    EXPECT_EQ(block_rows(c, 1), Ints({1}));
    EXPECT_EQ(block_cols(c, 1), Ints({0, 2}));
    EXPECT_EQ(sources(c, 1), Ints({0, 1}));
    EXPECT_EQ(block_rows(c, 2), Ints({3}));
    EXPECT_EQ(sources(c, 2), Ints({0}));  // row 4 is in no block
}

TEST_F(StackedPd, DisjointAndEmptyStacksCoalesceToTheirBlocks) {
    MatrixPtr S = stack_of(
        6, 4, {pd_on(6, 4, {4, 5}, {1}), pd_on(6, 4, {}, {0, 2}), pd_on(6, 4, {0, 2}, {0, 3})});
    MatrixPtr C(coalesce_spd_alloc(as_spd(S.get())));
    Stacked_PD* c = as_spd(C.get());
    ASSERT_EQ(c->n_blocks, 2);  // one per block with a row, by first row
    EXPECT_EQ(block_rows(c, 0), Ints({0, 2}));
    EXPECT_EQ(block_cols(c, 0), Ints({0, 3}));
    EXPECT_EQ(sources(c, 0), Ints({2}));
    EXPECT_EQ(block_rows(c, 1), Ints({4, 5}));
    EXPECT_EQ(sources(c, 1), Ints({0}));

    MatrixPtr none = stack_of(3, 3, {});
    MatrixPtr coalesced(coalesce_spd_alloc(as_spd(none.get())));
    EXPECT_EQ(as_spd(coalesced.get())->n_blocks, 0);
    EXPECT_EQ(coalesced->nnz, 0);
}

TEST_F(StackedPd, FilteringDropsBlocksWithoutEntries) {
    MatrixPtr S = stack_of(4, 3, {pd_on(4, 3, {0}, {1}), pd_on(4, 3, {2, 3}, {0, 2})});
    int idx[] = {1, 1};  // rows kept by no block
    MatrixPtr G(S->index_alloc(S.get(), idx, 2));
    EXPECT_EQ(as_spd(G.get())->n_blocks, 0);
    EXPECT_EQ(G->nnz, 0);
    int idx2[] = {3, 1, 0};
    MatrixPtr H(S->index_alloc(S.get(), idx2, 3));
    ASSERT_EQ(as_spd(H.get())->n_blocks, 2);
    EXPECT_EQ(sources(as_spd(H.get()), 0), Ints({0}));  // block 0 of the gather: source 0, row 2
    EXPECT_EQ(block_rows(as_spd(H.get()), 0), Ints({2}));
    EXPECT_EQ(sources(as_spd(H.get()), 1), Ints({1}));
    EXPECT_EQ(block_rows(as_spd(H.get()), 1), Ints({0}));
}

TEST_F(StackedPd, ValuesLiveInOneBufferBlockAfterBlock) {
    Matrix* empty = pd_on(4, 4, {1}, {});
    Matrix* full = pd_on(4, 4, {0, 2}, {0, 1, 3}, {1, 2, 3, 4, 5, 6});
    MatrixPtr S = stack_of(4, 4, {empty, full});
    EXPECT_EQ(S->nnz, 6);
    EXPECT_EQ(as_pd(full)->values, S->x);
    EXPECT_EQ(full->x, S->x);
    EXPECT_FALSE(as_pd(full)->owns_values);
    EXPECT_TRUE(as_pd(empty)->owns_values);
    EXPECT_EQ(std::vector<double>(S->x, S->x + 6), std::vector<double>({1, 2, 3, 4, 5, 6}));
}

TEST_F(StackedPd, CsrViewFollowsRowsAndMapsComposeBackToBlockOrder) {
    // Blocks on interleaved rows: {0, 2} x {0, 1} and {1, 3} x {2}.
    MatrixPtr S = stack_of(
        4, 3, {pd_on(4, 3, {0, 2}, {0, 1}, {1, 2, 3, 4}), pd_on(4, 3, {1, 3}, {2}, {5, 6})});
    CSR_Matrix* V = S->to_csr(S.get());
    EXPECT_EQ(ints(V->p, 5), Ints({0, 2, 3, 5, 6}));
    EXPECT_EQ(ints(V->i, 6), Ints({0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(std::vector<double>(V->x, V->x + 6), std::vector<double>({1, 2, 5, 3, 4, 6}));
    // Later calls refresh the values without allocating.
    S->x[4] = 50;
    EXPECT_NO_ALLOC(V = S->to_csr(S.get()));
    EXPECT_EQ(V->x[2], 50);
    // A map in view order (here the view positions themselves) comes back in
    // the stack's value order.
    Ints map = {0, 1, 2, 3, 4, 5};
    compose_csr_idx_map_for_spd(as_spd(S.get()), V, map.data());
    EXPECT_EQ(map, Ints({0, 1, 3, 4, 2, 5}));
    for (int k = 0; k < 6; ++k) EXPECT_EQ(V->x[map[k]], S->x[k]);
}

// ---- a problem over stacks with interleaved rows --------------------------

// Over a variable z of 4 entries: f0 = z0 z2, f1 = z1 z3^2, f2 = sin z0 + z2^2,
// f3 = z1^2 z3. Rows {0, 2} depend on {z0, z2} and rows {1, 3} on {z1, z3},
// so the Jacobian and the weighted Hessian are stacks of two dense blocks on
// interleaved rows. The summed form is the scalar f0 + f1 + f2 + f3, whose
// Hessian is the same stack.
struct interleaved_node {
    expr base;
    bool summed;
};

bool summed(expr* node) { return reinterpret_cast<interleaved_node*>(node)->summed; }

void il_values(const double* z, double* f) {
    f[0] = z[0] * z[2];
    f[1] = z[1] * z[3] * z[3];
    f[2] = std::sin(z[0]) + z[2] * z[2];
    f[3] = z[1] * z[1] * z[3];
}

void il_forward(expr* node, const double*) {
    expr* v = node->left;
    double f[4];
    il_values(v->value, f);
    if (summed(node))
        node->value[0] = f[0] + f[1] + f[2] + f[3];
    else
        std::copy(f, f + 4, node->value);
}

MatrixPtr two_block_stack(int m, int n, const Ints& rows0, const Ints& rows1, int v) {
    return stack_of(m, n, {pd_on(m, n, rows0, {v, v + 2}), pd_on(m, n, rows1, {v + 1, v + 3})});
}

void il_jacobian_init(expr* node) {
    int v = node->left->var_id;
    node->jacobian = summed(node) ? pd_on(1, node->n_vars, {0}, {v, v + 1, v + 2, v + 3})
                                  : two_block_stack(4, node->n_vars, {0, 2}, {1, 3}, v).release();
}

void il_eval_jacobian(expr* node) {
    const double* z = node->left->value;
    // rows 0, 2 by columns z0, z2, then rows 1, 3 by columns z1, z3
    double a[4] = {z[2], z[0], std::cos(z[0]), 2 * z[2]};
    double b[4] = {z[3] * z[3], 2 * z[1] * z[3], 2 * z[1] * z[3], z[1] * z[1]};
    if (summed(node)) {
        double* g = as_pd(node->jacobian)->values;
        g[0] = a[0] + a[2], g[1] = b[0] + b[2], g[2] = a[1] + a[3], g[3] = b[1] + b[3];
        return;
    }
    Stacked_PD* J = as_spd(node->jacobian);
    std::copy(a, a + 4, spd_block(J, 0)->values);
    std::copy(b, b + 4, spd_block(J, 1)->values);
}

bool il_is_affine(expr*) { return false; }

void il_wsum_hess_init(expr* node) {
    int v = node->left->var_id;
    node->wsum_hess =
        two_block_stack(node->n_vars, node->n_vars, {v, v + 2}, {v + 1, v + 3}, v).release();
}

void il_eval_wsum_hess(expr* node, const double* weights) {
    const double* z = node->left->value;
    double w[4];
    for (int r = 0; r < 4; ++r) w[r] = summed(node) ? weights[0] : weights[r];
    Stacked_PD* H = as_spd(node->wsum_hess);
    double* a = spd_block(H, 0)->values;  // {z0, z2} x {z0, z2}
    a[0] = -w[2] * std::sin(z[0]), a[1] = w[0], a[2] = w[0], a[3] = 2 * w[2];
    double* b = spd_block(H, 1)->values;  // {z1, z3} x {z1, z3}
    b[0] = 2 * w[3] * z[3];
    b[1] = b[2] = 2 * w[1] * z[3] + 2 * w[3] * z[1];
    b[3] = 2 * w[1] * z[1];
}

expr* new_interleaved(expr* var, bool sum) {
    interleaved_node* node = new_node_record<interleaved_node>();
    init_expr(&node->base, sum ? 1 : 4, 1, var->n_vars, il_forward, il_jacobian_init,
              il_eval_jacobian, il_is_affine, il_wsum_hess_init, il_eval_wsum_hess, nullptr);
    node->summed = sum;
    node->base.left = var;
    expr_retain(var);
    return &node->base;
}

// Objective and constraints whose Hessians are stacks on interleaved rows
// (so their value order differs from their CSR views' order) and that share
// Hessian entries; the Jacobian rows of the stacked constraints must land in
// row order under their own columns.
TEST_F(StackedPd, ProblemWithInterleavedStackJacobianAndHessian) {
    const int n = 10;
    expr* x = new_variable(4, 1, 1, n);
    expr* y = new_variable(4, 1, 5, n);
    expr_retain(x);
    expr_retain(y);
    expr* cons[] = {new_interleaved(x, false), new_interleaved(y, false)};
    problem* prob = new_problem(new_interleaved(y, true), cons, 2, false);
    free_expr(x);
    free_expr(y);
    std::mt19937 rng(5);
    for (int trial = 0; trial < 3; ++trial) {
        std::vector<double> point = random_vector(rng, n);
        check_problem_derivatives(prob, point, rng);
    }
    free_problem(prob);
}

}  // namespace
