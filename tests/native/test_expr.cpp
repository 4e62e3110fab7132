// The node protocol (reference counts, release, once-only sparsity phases,
// parameter marking) and the leaves.
#include "engine/expr/leaves.h"
#include "standalone_host.h"
#include "test_nodes.h"
#include "test_util.h"

using ExprProtocol = EngineTest;

// The variable starts with no owner; the retain makes the handle one reference and each square
// adds one, giving three. Freeing a drops it to two and freeing the handle to one, so only b keeps
// it alive, and freeing b must release x as well.
TEST_F(ExprProtocol, SharedNodeLivesUntilItsLastOwner) {
    expr* x = new_variable(3, 1, 0, 3);
    expr_retain(x);  // the "handle"
    expr* a = new_test_square(x);
    expr* b = new_test_square(x);
    expr_retain(a);
    expr_retain(b);
    EXPECT_EQ(x->refcount, 3);
    free_expr(a);
    free_expr(x);
    EXPECT_EQ(x->refcount, 1);  // still alive through b
    EXPECT_EQ(x->size, 3);
    free_expr(b);  // releases x too; the fixture checks nothing is left
}

// A node nobody retained is destroyed by a single free_expr, and every protocol call here must
// accept null and do nothing.
TEST_F(ExprProtocol, NeverRetainedNodeIsDestroyedAtOnce) {
    free_expr(new_variable(2, 2, 0, 4));
    free_expr(nullptr);
    expr_retain(nullptr);
    jacobian_init(nullptr);
    wsum_hess_init(nullptr);
    expr_set_needs_refresh(nullptr);
}

// Repeated init calls on a node or its child must keep the matrices already built: the pointers
// stay the same, and the CSC copy holds exactly the Jacobian's entries.
TEST_F(ExprProtocol, SparsityPhasesRunOncePerNode) {
    NodeRef x(new_variable(2, 1, 1, 4));
    NodeRef s(new_test_square(x.get()));
    jacobian_init(s.get());
    Matrix* J = s->jacobian;
    Matrix* Jx = x->jacobian;
    jacobian_init(s.get());
    jacobian_init(x.get());
    EXPECT_EQ(s->jacobian, J);
    EXPECT_EQ(x->jacobian, Jx);
    wsum_hess_init(s.get());
    Matrix* H = s->wsum_hess;
    wsum_hess_init(s.get());
    EXPECT_EQ(s->wsum_hess, H);
    jacobian_csc_init(s.get());
    CSC_Matrix* csc = s->work->jacobian_csc;
    ASSERT_NE(csc, nullptr);
    jacobian_csc_init(s.get());
    EXPECT_EQ(s->work->jacobian_csc, csc);
    EXPECT_EQ(csc->nnz, J->nnz);
}

TEST_F(ExprProtocol, RefreshReachesEveryChildIncludingOwnArrays) {
    double one = 1.0;
    NodeRef x(new_variable(2, 1, 0, 2));
    NodeRef p(new_parameter(1, 1, 0, 2, &one));
    expr* scaled = new_test_param_scale(p.get(), x.get());
    expr* deep = new_test_square(new_test_square(scaled));
    expr* kids[] = {deep, x.get()};
    NodeRef top(new_test_stack(kids, 2));
    // Clear every flag, then mark from the top.
    for (expr* n : {top.get(), deep, deep->left, scaled, x.get()}) {
        n->needs_refresh = false;
        n->work->jacobian_csc_valid = true;
    }
    expr_set_needs_refresh(top.get());
    for (expr* n : {top.get(), deep, deep->left, scaled, x.get()}) {
        EXPECT_TRUE(n->needs_refresh);
        EXPECT_FALSE(n->work->jacobian_csc_valid);
    }
}

// Each level holds the one below twice, so an unmarked walk would pass 2^20 paths; a visit count
// equal to the depth shows each shared stack is handled once per walk.
TEST_F(ExprProtocol, RefreshMarksSharedNodesOncePerWalk) {
    // A ladder of stacks, each holding the level below twice: 2^20 paths.
    NodeRef x(new_variable(1, 1, 0, 1));
    expr* level = x.get();
    // The extra reference lets each loop step free the lower level once the stack above holds it,
    // so the top alone owns the ladder and freeing it releases everything.
    expr_retain(level);
    const int depth = 20;
    for (int d = 0; d < depth; ++d) {
        expr* kids[] = {level, level};
        expr* up = new_test_stack(kids, 2);
        expr_retain(up);
        free_expr(level);
        level = up;
    }
    long before = test_stack_visits;
    expr_set_needs_refresh(level);
    EXPECT_EQ(test_stack_visits - before, depth);
    EXPECT_TRUE(x->needs_refresh);
    free_expr(level);
}

// With var_id 4 of 10, the six entries read x[4..9], that is 6, 7.5, up to 13.5, and the Jacobian
// is the identity in columns 4 to 9; the Hessian is 10 x 10 with no entries.
TEST_F(ExprProtocol, VariableLeaf) {
    NodeRef v(new_variable(2, 3, 4, 10));
    EXPECT_EQ(v->size, 6);
    EXPECT_EQ(v->var_id, 4);
    std::vector<double> x(10);
    for (int k = 0; k < 10; ++k) x[k] = k * 1.5;
    v->forward(v.get(), x.data());
    for (int k = 0; k < 6; ++k) EXPECT_EQ(v->value[k], x[4 + k]);
    jacobian_init(v.get());
    CSR_Matrix* J = v->jacobian->to_csr(v->jacobian);
    Dense want(6, 10);
    for (int k = 0; k < 6; ++k) want(k, 4 + k) = 1.0;
    expect_csr_equals(J, want, want);
    wsum_hess_init(v.get());
    EXPECT_EQ(v->wsum_hess->m, 10);
    EXPECT_EQ(v->wsum_hess->nnz, 0);
    EXPECT_TRUE(v->is_affine(v.get()));

    NodeRef s(new_variable(1, 1, 0, 1));
    jacobian_init(s.get());
    EXPECT_EQ(s->jacobian->nnz, 1);
}

// Values are copied from the given array on forward; the parameter has param_id 7 but var_id -1,
// so its 6 x 5 Jacobian is empty. A null value array takes the host's exit path, caught here as an
// exception with its message.
TEST_F(ExprProtocol, ParameterLeaf) {
    double vals[] = {1, 2, 3, 4, 5, 6};
    NodeRef p(new_parameter(3, 2, 7, 5, vals));
    p->forward(p.get(), nullptr);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(p->value[k], vals[k]);
    EXPECT_EQ(reinterpret_cast<parameter_expr*>(p.get())->param_id, 7);
    EXPECT_EQ(p->var_id, -1);
    jacobian_init(p.get());
    EXPECT_EQ(p->jacobian->m, 6);
    EXPECT_EQ(p->jacobian->n, 5);
    EXPECT_EQ(p->jacobian->nnz, 0);

    standalone_capture(true);
    EXPECT_THROW(new_parameter(1, 1, 0, 1, nullptr), EngineExit);
    standalone_capture(false);
    EXPECT_EQ(standalone_take_error(),
              "Parameter values should always be set, this is a bug and should be reported\n");
}

TEST_F(ExprProtocol, LinearLeaf) {
    NodeRef v(new_variable(2, 1, 3, 6));
    CsrPtr A = csr_of_rows(6, {{3, 4}});
    A->x[0] = 1;
    A->x[1] = 2;
    double b[] = {0.5};
    std::vector<double> x = {0, 0, 0, 7, 11, 0};
    for (const double* offset : {(const double*)b, (const double*)nullptr}) {
        NodeRef L(new_linear(v.get(), A.get(), offset));
        expr_forward(L.get(), x.data());
        EXPECT_EQ(L->value[0], 7 + 2 * 11 + (offset ? 0.5 : 0.0));
        jacobian_init(L.get());
        expect_dense_near(dense_of(L->jacobian->to_csr(L->jacobian)), dense_of(A.get()), 0);
        EXPECT_NE(L->jacobian->to_csr(L->jacobian), A.get());  // its own copy
        EXPECT_TRUE(L->is_affine(L.get()));
    }
}
