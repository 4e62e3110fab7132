// Selection and stacking atoms: the exact positions of diag_mat and
// upper_tri, repeated positions in index, the row blocks and weight slices of
// hstack and the value order of vstack, refused shapes; and parameter updates
// that must reach multipliers below a stack, checked on values against the
// expected scaled values and on derivatives against finite differences.
#include <functional>
#include <string>

#include "deriv_check.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "standalone_host.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

std::vector<int> indices_of(expr* node) {
    index_expr* ix = reinterpret_cast<index_expr*>(node);
    if (!ix->indices) {  // a slice: first, first + 1, ...
        std::vector<int> run(ix->n_indices);
        for (int k = 0; k < ix->n_indices; ++k) run[k] = ix->first + k;
        return run;
    }
    return std::vector<int>(ix->indices, ix->indices + ix->n_indices);
}

// Column of the one entry of each Jacobian row (-1 for an empty row).
std::vector<int> row_columns(expr* node) {
    const CSR_Matrix* J = node->jacobian->to_csr(node->jacobian);
    std::vector<int> cols;
    for (int r = 0; r < J->m; ++r) {
        EXPECT_LE(J->p[r + 1] - J->p[r], 1) << "row " << r;
        cols.push_back(J->p[r + 1] > J->p[r] ? J->i[J->p[r]] : -1);
    }
    return cols;
}

}  // namespace

using SelectionAtoms = EngineTest;

TEST_F(SelectionAtoms, DiagonalAndUpperTrianglePositions) {
    NodeRef d3(new_diag_mat(new_variable(3, 3, 0, 9)));
    EXPECT_EQ(indices_of(d3.node), (std::vector<int>{0, 4, 8}));
    EXPECT_EQ(d3.node->d1, 3);
    EXPECT_EQ(d3.node->d2, 1);

    NodeRef u3(new_upper_tri(new_variable(3, 3, 0, 9)));
    EXPECT_EQ(indices_of(u3.node), (std::vector<int>{3, 6, 7}));  // (0,1) (0,2) (1,2)
    NodeRef u4(new_upper_tri(new_variable(4, 4, 0, 16)));
    EXPECT_EQ(indices_of(u4.node), (std::vector<int>{4, 8, 12, 9, 13, 14}));
    EXPECT_EQ(u4.node->d1, 6);

    NodeRef u1(new_upper_tri(new_variable(1, 1, 0, 1)));
    EXPECT_EQ(u1.node->d1, 0);
    EXPECT_EQ(u1.node->d2, 1);
    evaluate_root(u1.node, {2.0}, {});
    EXPECT_EQ(u1.node->jacobian->m, 0);
    EXPECT_EQ(u1.node->jacobian->nnz, 0);
}

TEST_F(SelectionAtoms, RepeatedPositionsRepeatRows) {
    expr* x = new_variable(3, 1, 1, 4);
    int repeated[] = {2, 2, 0}, distinct[] = {2, 0, 1};
    NodeRef dup(new_index(x, 3, 1, repeated, 3));
    NodeRef perm(new_index(x, 1, 3, distinct, 3));
    EXPECT_TRUE(reinterpret_cast<index_expr*>(dup.node)->has_duplicates);
    EXPECT_FALSE(reinterpret_cast<index_expr*>(perm.node)->has_duplicates);
    std::vector<double> pt = {9, 10, 20, 30};
    evaluate_root(dup.node, pt, {1, 1, 1});
    EXPECT_EQ(row_columns(dup.node), (std::vector<int>{3, 3, 1}));
    EXPECT_EQ(std::vector<double>(dup.node->value, dup.node->value + 3),
              (std::vector<double>{30, 30, 10}));
    evaluate_root(perm.node, pt, {1, 1, 1});
    EXPECT_EQ(row_columns(perm.node), (std::vector<int>{3, 1, 2}));
}

// hstack of a 2 x 1 and a 2 x 2 operand over separate variables: Jacobian rows
// 0-1 from the first, 2-5 from the second; each gets its slice of weights.
TEST_F(SelectionAtoms, HstackRowBlocksAndWeightSlices) {
    expr* x = new_variable(2, 1, 0, 6);
    expr* y = new_variable(2, 2, 2, 6);
    expr* args[] = {new_test_square(x), new_test_square(y)};
    NodeRef h(new_hstack(args, 2, 6));
    EXPECT_EQ(h.node->d1, 2);
    EXPECT_EQ(h.node->d2, 3);
    std::vector<double> pt = {1, 2, 3, 4, 5, 6}, w = {1, 2, 4, 8, 16, 32};
    evaluate_root(h.node, pt, w);
    EXPECT_EQ(row_columns(h.node), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    Dense J = dense_of(h.node->jacobian->to_csr(h.node->jacobian));
    Dense H = dense_of(h.node->wsum_hess->to_csr(h.node->wsum_hess));
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(h.node->value[k], pt[k] * pt[k]);
        EXPECT_EQ(J(k, k), 2 * pt[k]);
        EXPECT_EQ(H(k, k), 2 * w[k]);  // the square of entry k weighted by w[k]
    }
    EXPECT_EQ(h.node->wsum_hess->nnz, 6);

    // The same operand twice: one pattern, both slices added up.
    expr* sq = new_test_square(x);
    expr* twice[] = {sq, sq};
    NodeRef h2(new_hstack(twice, 2, 6));
    evaluate_root(h2.node, pt, {1, 2, 4, 8});
    Dense H2 = dense_of(h2.node->wsum_hess->to_csr(h2.node->wsum_hess));
    EXPECT_EQ(h2.node->wsum_hess->nnz, 2);
    EXPECT_EQ(H2(0, 0), 2 * (1 + 4));
    EXPECT_EQ(H2(1, 1), 2 * (2 + 8));
    std::vector<double> w2 = {0, 1, 0, 1};
    EXPECT_NO_ALLOC(h2.node->eval_wsum_hess(h2.node, w2.data()));
    H2 = dense_of(h2.node->wsum_hess->to_csr(h2.node->wsum_hess));
    EXPECT_EQ(H2(0, 0), 0.0);
    EXPECT_EQ(H2(1, 1), 4.0);

    EXPECT_FALSE(h.node->is_affine(h.node));
    expr* affine_args[] = {x, new_neg(y)};
    NodeRef affine(new_hstack(affine_args, 2, 6));
    EXPECT_TRUE(affine.node->is_affine(affine.node));
}

TEST_F(SelectionAtoms, VstackValueOrder) {
    expr* a = new_variable(1, 2, 0, 6);
    expr* b = new_variable(2, 2, 2, 6);
    expr* args[] = {a, b};
    NodeRef v(new_vstack(args, 2, 6));
    EXPECT_EQ(v.node->d1, 3);
    EXPECT_EQ(v.node->d2, 2);
    // a = [a0 a1], b = [b0 b2; b1 b3]: the stack, column-major, is a0 b0 b1 a1 b2 b3.
    std::vector<double> pt = {10, 11, 20, 21, 22, 23};
    evaluate_root(v.node, pt, std::vector<double>(6, 1.0));
    EXPECT_EQ(std::vector<double>(v.node->value, v.node->value + 6),
              (std::vector<double>{10, 20, 21, 11, 22, 23}));
    EXPECT_EQ(row_columns(v.node), (std::vector<int>{0, 2, 3, 1, 4, 5}));
}

// Shapes and positions that would make a node read or write outside a value
// are refused before anything is allocated.
TEST_F(SelectionAtoms, InconsistentOperandsAreRefused) {
    NodeRef v21(new_variable(2, 1, 0, 8)), v31(new_variable(3, 1, 0, 8));
    NodeRef v12(new_variable(1, 2, 0, 8)), v32(new_variable(3, 2, 0, 8));
    NodeRef foreign(new_variable(2, 1, 0, 9));
    int out_of_range[] = {0, 3}, negative[] = {-1};
    struct Row {
        std::function<expr*()> make;
        std::string message;
    };
    const std::vector<Row> rows = {
        {[&] { return new_index(v31.node, 1, 2, out_of_range, 2); },
         "Error in new_index: index 3 out of range\n"},
        {[&] { return new_index(v31.node, 1, 1, negative, 1); },
         "Error in new_index: index -1 out of range\n"},
        {[&] { return new_index(v31.node, 2, 2, out_of_range, 2); },
         "Error in new_index: dimension mismatch\n"},
        {[&] { return new_diag_mat(v32.node); }, "Error in new_diag_mat: dimension mismatch\n"},
        {[&] { return new_upper_tri(v32.node); }, "Error in new_upper_tri: dimension mismatch\n"},
        {[&] { return new_hstack(nullptr, 0, 8); }, "Error in new_hstack: no operands\n"},
        {[&] {
             expr* args[] = {v21.node, v31.node};
             return new_hstack(args, 2, 8);
         },
         "Error in new_hstack: dimension mismatch\n"},
        {[&] {
             expr* args[] = {v21.node, foreign.node};
             return new_hstack(args, 2, 8);
         },
         "Error in new_hstack: dimension mismatch\n"},
        {[&] { return new_vstack(nullptr, 0, 8); }, "Error in new_vstack: no operands\n"},
        {[&] {
             expr* args[] = {v21.node, v12.node};
             return new_vstack(args, 2, 8);
         },
         "Error in new_vstack: dimension mismatch\n"},
    };
    standalone_capture(true);
    for (const Row& r : rows) {
        EXPECT_THROW(r.make(), EngineExit) << r.message;
        EXPECT_EQ(standalone_take_error(), r.message);
    }
    standalone_capture(false);
}

namespace {

// ---- parameter updates ---------------------------------------------------------

// Parameters: p (1 x 1, position 0 of the update vector) and q (2 x 1,
// positions 1-2). Variables: x (2 x 1) at 0 and y (2 x 1) at 2.
struct ParamCase {
    std::string name;
    std::function<expr*(expr* p, expr* q, expr* x, expr* y)> build;
    // Expected constraint values for parameter values pv = {p, q0, q1} at pt.
    std::function<std::vector<double>(const std::vector<double>& pv, const std::vector<double>& pt)>
        reference;
};

double sq(double v) { return v * v; }

const std::vector<ParamCase>& param_cases() {
    static const std::vector<ParamCase> table = {
        {"scalar_mult alone",
         [](expr* p, expr*, expr* x, expr*) { return new_scalar_mult(p, new_test_square(x)); },
         [](const std::vector<double>& pv, const std::vector<double>& pt) {
             return std::vector<double>{pv[0] * sq(pt[0]), pv[0] * sq(pt[1])};
         }},
        {"scalar_mult under hstack",
         [](expr* p, expr*, expr* x, expr* y) {
             expr* args[] = {new_scalar_mult(p, x), y};
             return new_hstack(args, 2, 4);
         },
         [](const std::vector<double>& pv, const std::vector<double>& pt) {
             return std::vector<double>{pv[0] * pt[0], pv[0] * pt[1], pt[2], pt[3]};
         }},
        {"derived coefficient under hstack",
         [](expr* p, expr*, expr* x, expr* y) {
             expr* args[] = {new_scalar_mult(new_neg(p), new_test_square(x)), y};
             return new_hstack(args, 2, 4);
         },
         [](const std::vector<double>& pv, const std::vector<double>& pt) {
             return std::vector<double>{-pv[0] * sq(pt[0]), -pv[0] * sq(pt[1]), pt[2], pt[3]};
         }},
        {"derived coefficient under vstack",
         [](expr* p, expr*, expr* x, expr* y) {
             expr* args[] = {y, new_scalar_mult(new_neg(p), x)};
             return new_vstack(args, 2, 4);
         },
         [](const std::vector<double>& pv, const std::vector<double>& pt) {
             return std::vector<double>{pt[2], pt[3], -pv[0] * pt[0], -pv[0] * pt[1]};
         }},
        {"vector_mult under vstack",
         [](expr*, expr* q, expr* x, expr* y) {
             expr* args[] = {new_vector_mult(q, new_test_square(x)), y};
             return new_vstack(args, 2, 4);
         },
         [](const std::vector<double>& pv, const std::vector<double>& pt) {
             return std::vector<double>{pv[1] * sq(pt[0]), pv[2] * sq(pt[1]), pt[2], pt[3]};
         }},
        {"derived vector coefficient under hstack",
         [](expr*, expr* q, expr* x, expr* y) {
             expr* args[] = {x, new_vector_mult(new_neg(q), y)};
             return new_hstack(args, 2, 4);
         },
         [](const std::vector<double>& pv, const std::vector<double>& pt) {
             return std::vector<double>{pt[0], pt[1], -pv[1] * pt[2], -pv[2] * pt[3]};
         }},
    };
    return table;
}

// Values and derivatives at one point for the current parameter values.
void expect_solved(problem* prob, const ParamCase& c, const std::vector<double>& pv,
                   const std::vector<double>& pt, std::mt19937& rng) {
    check_problem_derivatives(prob, pt, rng);
    std::vector<double> lambda = random_vector(rng, prob->total_constraint_size);
    EXPECT_NO_ALLOC({
        problem_objective_forward(prob, pt.data());
        problem_constraint_forward(prob, pt.data());
        problem_gradient(prob);
        problem_jacobian(prob);
        problem_hessian(prob, 1.0, lambda.data());
    });
    std::vector<double> want = c.reference(pv, pt);
    ASSERT_EQ(prob->total_constraint_size, (int)want.size());
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_DOUBLE_EQ(prob->constraint_values[k], want[k]) << "entry " << k;
}

}  // namespace

// A solve, a parameter update, a second solve: every value and derivative of
// the second reflects the new parameters, also where the multiplier sits
// below a stack that keeps its operands in its own array.
TEST_F(SelectionAtoms, ParameterUpdatesReachBelowStacks) {
    std::mt19937 rng(611);
    const std::vector<double> first = {1.5, 0.5, -2.0}, second = {-0.75, 3.0, 1.25};
    for (const ParamCase& c : param_cases()) {
        SCOPED_TRACE(c.name);
        NodeRef p(new_parameter(1, 1, 0, 4, &first[0]));
        NodeRef q(new_parameter(2, 1, 1, 4, &first[1]));
        NodeRef x(new_variable(2, 1, 0, 4)), y(new_variable(2, 1, 2, 4));
        expr* con = c.build(p.node, q.node, x.node, y.node);
        expr* objective = new_sum(new_test_square(con), -1);
        ProblemPtr prob(new_problem(objective, &con, 1, false));
        expr* params[] = {p.node, q.node};
        problem_register_params(prob.get(), params, 2);

        expect_solved(prob.get(), c, first, random_vector(rng, 4), rng);
        problem_update_params(prob.get(), second.data());
        expect_solved(prob.get(), c, second, random_vector(rng, 4), rng);
        problem_update_params(prob.get(), first.data());
        expect_solved(prob.get(), c, first, random_vector(rng, 4), rng);
    }
}

// The multipliers expose their factor to the refresh walk.
TEST_F(SelectionAtoms, RefreshWalkVisitsStackOperandsAndFactors) {
    double v = 2.0;
    expr* p = new_parameter(1, 1, 0, 2, &v);
    expr* derived = new_neg(p);
    expr* x = new_variable(1, 1, 0, 2);
    expr* scaled = new_scalar_mult(derived, x);
    expr* args[] = {scaled, new_variable(1, 1, 1, 2)};
    NodeRef h(new_hstack(args, 2, 2));
    evaluate_root(h.node, {1.0, 1.0}, {1.0, 1.0});
    scaled->needs_refresh = derived->needs_refresh = p->needs_refresh = false;
    expr_set_needs_refresh(h.node);
    EXPECT_TRUE(scaled->needs_refresh);
    EXPECT_TRUE(derived->needs_refresh);
    EXPECT_TRUE(p->needs_refresh);
}
