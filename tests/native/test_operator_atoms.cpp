// Products of expressions, linear maps with constant and parameter factors,
// quadratic forms, products of entries, quad_over_lin, relative entropy,
// Kronecker products and convolution: every atom inside problems whose
// derivatives are checked against finite differences (gradient, Jacobian,
// Lagrangian Hessian), with operands that share nodes and overlap in their
// variables, before and after parameter updates; closed forms where the
// finite differences cannot see the point (zeros of a product, x = 0).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "deriv_check.h"
#include "engine/atoms/elementwise.h"
#include "engine/atoms/local.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "standalone_host.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

// Every variable in every case lives in a vector of 8 entries, so var offsets plus sizes must stay
// within 8; var(4, 1, 2), for example, covers x2..x5.
constexpr int kN = 8;  // variables of every case

expr* var(int d1, int d2, int at) { return new_variable(d1, d2, at, kN); }
// id defaults to 0; the kron case uses id 4 and the convolution value test uses −1.
expr* param(int d1, int d2, std::vector<double> v, int id = 0) { return new_parameter(d1, d2, id, kN, v.data()); }
expr* total(expr* e) { return new_sum(e, -1); }

// A CSR matrix over vectors that outlive it in the test.
struct Csr {
    // These vectors back the view, so the Csr must outlive every atom built from its view.
    std::vector<int> p, i;
    std::vector<double> x;
    int m, n;
    // nnz is taken from x.size(), so p, i and x must describe the same number of entries.
    CSR_Matrix view() { return CSR_Matrix{p.data(), i.data(), x.data(), m, n, (int)x.size()}; }
};

struct Case {
    // Shown in SCOPED_TRACE so that a failing check names its case.
    std::string name;
    // objective, constraints; parameters to update (values of every
    // registered parameter, concatenated, for the second round)
    std::function<void(expr*& obj, std::vector<expr*>& cons, std::vector<expr*>& params,
                       std::vector<double>& update)>
        build;
    // The box is strictly positive, which the relative-entropy and quad_over_lin cases need for
    // their log and denominator arguments.
    double lo = 0.3, hi = 1.4;  // sampling box of every variable
};

std::vector<Case> cases() {
    std::vector<Case> c;
    // a covers x0..x3 and b covers x2..x5. p appears in both the objective and a constraint, so
    // one node is shared between the two.
    c.push_back({"elementwise_mult of two overlapping slices", [](auto& obj, auto& cons, auto&, auto&) {
                     expr* a = var(4, 1, 0);
                     expr* b = var(4, 1, 2);  // shares x2, x3 with a
                     expr* p = new_elementwise_mult(a, b);
                     obj = total(new_exp(p));
                     cons = {p, new_elementwise_mult(new_sin(a), a)};
                 }});
    c.push_back({"s * exp(s) and x * x", [](auto& obj, auto& cons, auto&, auto&) {
                     expr* x = var(3, 1, 1);
                     // s feeds both factors of the product, so the product's Hessian sees the same
                     // child twice.
                     expr* s = new_sin(x);
                     obj = total(new_elementwise_mult(s, new_exp(s)));
                     cons = {new_elementwise_mult(x, x)};
                 }});
    // E is 2 × 2 on x0..x3. X (x0..x5) and Y (x2..x7) overlap, and the last constraint multiplies
    // a 1 × 2 parameter by exp of x6, x7.
    c.push_back({"matmul(E, E), matmul(E, t(E)) and of two variables", [](auto& obj, auto& cons, auto&, auto&) {
                     expr* E = new_sin(var(2, 2, 0));
                     obj = total(new_matmul(E, E));
                     expr* X = var(2, 3, 0);
                     expr* Y = var(3, 2, 2);  // overlaps X
                     cons = {new_matmul(E, new_transpose(E)), new_matmul(X, Y),
                             new_matmul(param(1, 2, {0.5, -2.0}), new_exp(var(2, 1, 6)))};
                 }});
    c.push_back({"left and right matmul: sparse, dense, parameter", [](auto& obj, auto& cons, auto& params,
                                                                       auto& update) {
                     // The sparse 2 × 3 A has 1.5 and −2 in row 0 (columns 0 and 2) and 0.5 in row
                     // 1 (column 1).
                     Csr A{{0, 2, 3}, {0, 2, 1}, {1.5, -2.0, 0.5}, 2, 3};
                     CSR_Matrix Av = A.view();
                     expr* X = var(3, 2, 1);
                     // Column-major, {1, 4, 2, 5, 3, 6} is [[1, 2, 3], [4, 5, 6]], the same matrix
                     // as dense below, which is read row by row.
                     expr* P = param(2, 3, {1, 4, 2, 5, 3, 6});
                     params = {P};
                     // Six new values for P, in the same column-major order, used in the second
                     // round.
                     update = {0.5, -1, 2, 0.25, 1, 3};
                     std::vector<double> dense = {1, 2, 3, 4, 5, 6};  // 2 x 3 row by row
                     expr* left_sparse = new_left_matmul(nullptr, new_exp(X), &Av);
                     expr* left_dense = new_left_matmul_dense(nullptr, new_sin(X), 2, 3, dense.data());
                     // A parameter factor is passed with nullptr data; the layout test below
                     // checks that this gives the same product as dense data.
                     expr* left_param = new_left_matmul_dense(P, new_cos(X), 2, 3, nullptr);
                     obj = total(new_power(new_add(new_add(left_sparse, left_dense), left_param), 2));
                     // In B, row 0 holds 2 in column 1, row 1 holds −1 and 0.5, and row 2 has no
                     // entries.
                     Csr B{{0, 1, 3, 3}, {1, 0, 1}, {2.0, -1.0, 0.5}, 3, 2};  // 3 x 2, an empty row
                     CSR_Matrix Bv = B.view();
                     expr* row = var(2, 3, 0);
                     expr* col = var(3, 1, 4);
                     cons = {new_right_matmul(nullptr, new_exp(row), &Bv),
                             new_right_matmul(nullptr, new_sin(col), &Bv),
                             new_right_matmul_dense(nullptr, new_exp(row), 3, 2, dense.data()),
                             new_right_matmul_dense(P, new_sin(new_transpose(X)), 3, 2, nullptr),
                             new_left_matmul(nullptr, new_exp(var(1, 3, 5)), &Av)};
                 }});
    c.push_back({"quadratic forms: sparse, dense, parameter (not symmetric)", [](auto& obj, auto& cons,
                                                                                  auto& params, auto& update) {
                     // a non-symmetric sparse Q: the form only sees Q + Qᵀ
                     Csr Q{{0, 2, 3, 4}, {0, 2, 1, 0}, {2.0, 1.0, 3.0, -0.5}, 3, 3};
                     // Q has Q02 = 1 but Q20 = −0.5, so the sparse form is tested against an
                     // asymmetric factor.
                     CSR_Matrix Qv = Q.view();
                     expr* x = var(3, 1, 0);
                     expr* P = param(3, 3, {2, 1, 0, 1, 3, -1, 0, -1, 4});
                     params = {P};
                     // The update keeps P asymmetric as well, for the second round.
                     update = {1, 2, 0.5, -1, 2, 0, 3, 1, 5};  // not symmetric
                     // The dense factor, by contrast, is symmetric.
                     std::vector<double> dense = {4, 1, 0, 1, 2, 1, 0, 1, 3};
                     obj = new_add(new_quad_form_sparse(new_sin(x), &Qv),
                                   new_quad_form_dense(new_exp(var(3, 1, 2)), 3, dense.data(), nullptr));
                     cons = {new_quad_form_dense(new_sin(var(3, 1, 4)), 3, nullptr, P),
                             new_quad_form_sparse(x, &Qv)};
                 }});
    c.push_back({"one affine node under exp and under a quadratic form", [](auto& obj, auto& cons, auto&, auto&) {
                     // exp(neg(v)) beside quad_form(neg(v), Q): the Hessian must see e^{-v}
                     Csr Q{{0, 1, 2}, {0, 1}, {2.0, 3.0}, 2, 2};
                     CSR_Matrix Qv = Q.view();
                     // nv is one node shared by exp and by the quadratic form, so both Hessian
                     // contributions flow into the same variables x0, x1.
                     expr* nv = new_neg(var(2, 1, 0));
                     obj = new_add(total(new_exp(nv)), new_quad_form_sparse(nv, &Qv));
                     // x = A·v with an anti-diagonal Q
                     Csr A{{0, 2, 3}, {0, 1, 1}, {1.0, 2.0, -1.0}, 2, 2};
                     CSR_Matrix Av = A.view();
                     // anti has only the off-diagonal entries, both 1.5, so the Hessian has no
                     // diagonal part from this form.
                     Csr anti{{0, 1, 2}, {1, 0}, {1.5, 1.5}, 2, 2};
                     CSR_Matrix antiv = anti.view();
                     cons = {new_quad_form_sparse(new_left_matmul(nullptr, var(2, 1, 2), &Av), &antiv)};
                 }});
    c.push_back({"products of entries", [](auto& obj, auto& cons, auto&, auto&) {
                     // X is 2 × 3 on x0..x5. The whole product, the per-axis products and a
                     // separate product of x4..x6 overlap in their variables.
                     expr* X = var(2, 3, 0);
                     obj = new_prod(new_sin(X));
                     cons = {new_prod_axis_zero(X), new_prod_axis_one(new_exp(X)), new_prod(var(3, 1, 4))};
                 }});
    c.push_back({"quad_over_lin and relative entropy", [](auto& obj, auto& cons, auto&, auto&) {
                     expr* x = var(3, 1, 0);
                     // y is x3, which is also shared with the second quad_over_lin's x (x3, x4).
                     expr* y = var(1, 1, 3);
                     obj = new_add(new_quad_over_lin(new_exp(x), y), new_quad_over_lin(var(2, 1, 3), var(1, 1, 4)));
                     // The three relative-entropy variants overlap on x0..x7.
                     cons = {new_rel_entr_vector_args(x, var(3, 1, 4)),
                             new_rel_entr_first_arg_scalar(y, var(3, 1, 5)),
                             new_rel_entr_second_arg_scalar(var(3, 1, 0), var(1, 1, 7))};
                 }});
    c.push_back({"kron with active blocks and convolution", [](auto& obj, auto& cons, auto& params, auto& update) {
                     expr* A = param(2, 2, {1.5, 0.0, -2.0, 0.5});
                     // Only A is registered, so the four update values replace A while K keeps its
                     // values.
                     params = {A};
                     update = {0.25, 3.0, 1.0, -1.0};
                     int active[] = {0, 2, 3};
                     expr* X = new_exp(var(2, 3, 1));
                     expr* K = param(3, 1, {1.0, -0.5, 2.0}, 4);
                     obj = total(new_power(new_left_kron(A, X, 2, 2, 2, 3, active, 3), 2));
                     cons = {new_right_kron(A, new_sin(var(3, 1, 2)), 3, 1, 2, 2, active, 3),
                             new_convolve(K, new_exp(var(4, 1, 3))), new_convolve(K, new_sin(var(1, 2, 0)))};
                 }});
    return c;
}

using OperatorAtoms = EngineTest;

TEST_F(OperatorAtoms, DerivativesMatchFiniteDifferencesBeforeAndAfterUpdates) {
    // A fixed seed makes the sampled points the same on every run.
    std::mt19937 rng(2024);
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.name);
        expr* obj = nullptr;
        std::vector<expr*> cons, params;
        std::vector<double> update;
        k.build(obj, cons, params, update);
        // The test holds its own reference to each parameter and releases it after the problem is
        // destroyed.
        for (expr* p : params) expr_retain(p);
        ProblemPtr prob(new_problem(obj, cons.data(), (int)cons.size(), false));
        // Registration is skipped for cases without parameters.
        if (!params.empty()) problem_register_params(prob.get(), params.data(), (int)params.size());
        problem_init_derivatives(prob.get());
        problem_init_jacobian_coo(prob.get());
        problem_init_hessian_coo_lower_triangular(prob.get());
        // Every case is expected to get a plan; the message is printed when one is missing.
        EXPECT_NE(prob->plan, nullptr) << "evaluated in reverse mode";
        std::uniform_real_distribution<double> u(k.lo, k.hi);
        // Round 0 is checked at a random point. Round 1 is checked at a new random point, after
        // any parameter update.
        for (int round = 0; round < 2; ++round) {
            std::vector<double> x(kN);
            for (double& e : x) e = u(rng);
            check_problem_derivatives(prob.get(), x, rng);
            // value phases at another point allocate nothing
            for (double& e : x) e += 0.01;
            // Every constraint entry gets the weight 0.5.
            std::vector<double> w(prob->total_constraint_size, 0.5);
            EXPECT_NO_ALLOC(problem_objective_forward(prob.get(), x.data()));
            EXPECT_NO_ALLOC(problem_constraint_forward(prob.get(), x.data()));
            EXPECT_NO_ALLOC(problem_gradient(prob.get()));
            EXPECT_NO_ALLOC(problem_jacobian(prob.get()));
            EXPECT_NO_ALLOC(problem_hessian(prob.get(), 1.0, w.data()));
            // the second round at a new point, after a parameter update when there is one
            if (!update.empty()) problem_update_params(prob.get(), update.data());
        }
        for (expr* p : params) free_expr(p);
    }
}

// Values against closed forms: the right matmul and the quadratic form read
// their factors as documented (row by row data, column-major parameters).
TEST_F(OperatorAtoms, ValuesFollowTheDocumentedLayouts) {
    // Only x0..x2 are nonzero, so each product below reads the vector (1, 2, 3).
    std::vector<double> x = {1, 2, 3, 0, 0, 0, 0, 0};
    std::vector<double> rows = {1, 2, 3, 4, 5, 6};  // A = [[1, 2, 3], [4, 5, 6]]
    // Row by row, A·x = (1 + 4 + 9, 4 + 10 + 18) = (14, 32).
    NodeRef a(new_left_matmul_dense(nullptr, var(3, 1, 0), 2, 3, rows.data()));
    expr_forward(a.node, x.data());
    EXPECT_EQ(a.node->value[0], 14);
    EXPECT_EQ(a.node->value[1], 32);
    // In column-major order this parameter is the same A, so its second entry must also be 32.
    NodeRef P(param(2, 3, {1, 4, 2, 5, 3, 6}));
    NodeRef b(new_left_matmul_dense(P.node, var(3, 1, 0), 2, 3, nullptr));
    expr_forward(b.node, x.data());
    EXPECT_EQ(b.node->value[1], 32);
    // a column child times B (3 x 2): Bᵀ·x
    NodeRef c(new_right_matmul_dense(nullptr, var(3, 1, 0), 3, 2, rows.data()));
    EXPECT_EQ(c.node->d1, 2);
    expr_forward(c.node, x.data());
    // Read row by row, B = [[1, 2], [3, 4], [5, 6]], so the first entry is 1 + 6 + 15 = 22 and the
    // second is 2 + 8 + 18 = 28.
    EXPECT_EQ(c.node->value[0], 1 * 1 + 2 * 3 + 3 * 5);
    EXPECT_EQ(c.node->value[1], 1 * 2 + 2 * 4 + 3 * 6);
    // a 3 x 1 child times a 1 x 4 B: the outer product
    std::vector<double> b14 = {1, 2, 3, 4};
    NodeRef d(new_right_matmul_dense(nullptr, var(3, 1, 0), 1, 4, b14.data()));
    EXPECT_EQ(d.node->d1, 3);
    EXPECT_EQ(d.node->d2, 4);
    expr_forward(d.node, x.data());
    // Column-major, entry (2, 3) sits at index 2 + 3·3 = 11 and equals x2·b3 = 3·4 = 12.
    EXPECT_EQ(d.node->value[2 + 3 * 3], 12);
    // diag(2, 1, 1) gives 2·1² + 2² + 3² = 15.
    NodeRef q(new_quad_form_dense(var(3, 1, 0), 3, std::vector<double>{2, 0, 0, 0, 1, 0, 0, 0, 1}.data(), nullptr));
    expr_forward(q.node, x.data());
    EXPECT_EQ(q.node->value[0], 2 + 4 + 9);
    // A full convolution of (1, 2, 3) with (1, −1) has 3 + 2 − 1 = 4 entries: 1, 2 − 1, 3 − 2 and
    // −3.
    NodeRef conv(new_convolve(param(2, 1, {1, -1}, -1), var(3, 1, 0)));
    expr_forward(conv.node, x.data());
    EXPECT_EQ(conv.node->d1, 4);
    EXPECT_EQ(conv.node->value[0], 1);
    EXPECT_EQ(conv.node->value[1], 1);
    EXPECT_EQ(conv.node->value[3], -3);
}

// Products with zero entries: derivatives from the other entries, exact.
TEST_F(OperatorAtoms, ProductWithZeroEntries) {
    struct Row {
        std::vector<double> x;
        std::vector<double> grad;
        std::vector<double> hess;  // 3 x 3, dense
    };
    // f = x0·x1·x2
    std::vector<Row> table = {
        {{2, 3, 4}, {12, 8, 6}, {0, 4, 3, 4, 0, 2, 3, 2, 0}},
        {{0, 3, 4}, {12, 0, 0}, {0, 4, 3, 4, 0, 0, 3, 0, 0}},
        {{0, 0, 4}, {0, 0, 0}, {0, 4, 0, 4, 0, 0, 0, 0, 0}},
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.x[0] + 10 * r.x[1]);
        // Each row gets its own three-variable problem, so rows do not share nodes.
        expr* x = new_variable(3, 1, 0, 3);
        ProblemPtr prob(new_problem(new_prod(x), nullptr, 0, false));
        problem_init_derivatives(prob.get());
        problem_objective_forward(prob.get(), r.x.data());
        problem_gradient(prob.get());
        // Objective weight 1 and no constraints, so the Lagrangian Hessian is the Hessian of f.
        problem_hessian(prob.get(), 1.0, nullptr);
        Dense H = dense_of(prob->lagrangian_hessian);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(prob->gradient[i], r.grad[i]) << i;
            for (int j = 0; j < 3; ++j) EXPECT_EQ(H(i, j), r.hess[i * 3 + j]) << i << "," << j;
        }
    }
}

// prod and prod_axis_zero of a variable keep each group's whole block in the
// Lagrangian's Hessian, diagonal included as structural zeros: (m·n)² and
// m²·n entries; prod_axis_one only the other entries of each row,
// m·n·(n − 1). As the objective and as a constraint weighed per group, the
// values are the products of the group's other entries.
TEST_F(OperatorAtoms, ProductHessianPatternsKeepTheirDiagonals) {
    // X starts at offset v = 1, so entry e of X is x[1 + e].
    const int m = 3, n = 2, v = 1;  // X is 3 x 2 on x1..x6
    const std::vector<double> x = {0.3, 1.5, -2.0, 0.5, 3.0, 1.25, -0.75, 0.9};
    struct Row {
        const char* name;
        expr* (*make)(expr*);
        // Entries are column-major. axis_zero groups by column (e / m), so e = 4 is column 1;
        // axis_one groups by row (e % m), so e = 4 is row 1.
        std::function<int(int)> group;  // of entry e = i + j·m
        bool diagonal;
        // The expected counts are 36 for prod, 18 for prod_axis_zero and 3·2·1 = 6 for
        // prod_axis_one.
        int nnz;
    };
    const std::vector<Row> table = {
        {"prod", new_prod, [](int) { return 0; }, true, (m * n) * (m * n)},
        {"prod_axis_zero", new_prod_axis_zero, [=](int e) { return e / m; }, true, m * m * n},
        {"prod_axis_one", new_prod_axis_one, [=](int e) { return e % m; }, false, m * n * (n - 1)},
    };
    for (const Row& r : table) {
        for (bool as_constraint : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (as_constraint ? " as a constraint" : " in the objective"));
            expr* X = var(m, n, v);
            expr* atom = r.make(X);
            int groups = atom->size;
            std::vector<double> w(groups);
            // Each group gets a distinct weight (0.5, 1.5, …), so a mix-up between groups changes
            // the values.
            for (int g = 0; g < groups; ++g) w[g] = 0.5 + g;
            double obj_w = 0.7;
            // As a constraint the objective is total(X), which is linear, so the Hessian comes
            // only from the atom and its weights.
            ProblemPtr prob(as_constraint ? new_problem(total(X), &atom, 1, false)
                                          : new_problem(total(atom), nullptr, 0, false));
            problem_init_derivatives(prob.get());
            problem_init_hessian_coo_lower_triangular(prob.get());
            problem_objective_forward(prob.get(), x.data());
            problem_constraint_forward(prob.get(), x.data());
            problem_hessian(prob.get(), obj_w, as_constraint ? w.data() : nullptr);
            Dense pattern(kN, kN), want(kN, kN);
            for (int e = 0; e < m * n; ++e)
                for (int f = 0; f < m * n; ++f) {
                    int g = r.group(e);
                    // Pairs from different groups are skipped, and so is the diagonal for an atom
                    // that does not keep it.
                    if (r.group(f) != g || (e == f && !r.diagonal)) continue;
                    pattern(v + e, v + f) = 1;
                    // Kept diagonal entries are in the pattern but stay at value 0.
                    if (e == f) continue;
                    double others = as_constraint ? w[g] : obj_w;
                    // For prod_axis_zero as a constraint, column 0 holds x1..x3 = 1.5, −2, 0.5, so
                    // H(x1, x2) = w[0]·x3 = 0.5·0.5 = 0.25.
                    for (int k = 0; k < m * n; ++k)
                        if (k != e && k != f && r.group(k) == g) others *= x[v + k];
                    want(v + e, v + f) = others;
                }
            EXPECT_EQ(prob->lagrangian_hessian->nnz, r.nnz);
            // The lower triangle keeps one of each off-diagonal pair plus the diagonal; for prod
            // that is (36 + 6) / 2 = 21.
            EXPECT_EQ(prob->hessian_coo->nnz, (r.nnz + (r.diagonal ? m * n : 0)) / 2);
            expect_csr_equals(prob->lagrangian_hessian, pattern, want, 1e-14);
        }
    }
}

// The matrix products and the dense quadratic form refuse what they cannot
// build with their own line on the error console, then the engine failure.
// A left product checks its shape before its factor, a right product (a left
// product of Bᵀ and the transposed child) its factor first.
TEST_F(OperatorAtoms, ProductConstructorsFailWithTheirMessages) {
    NodeRef v23(var(2, 3, 0)), v31(var(3, 1, 0)), P(param(2, 3, {1, 4, 2, 5, 3, 6}));
    NodeRef Q(param(3, 3, {2, 1, 0, 1, 3, 1, 0, 1, 4}));
    Csr A{{0, 2, 4}, {0, 2, 0, 1}, {1, -2, 0.5, 3}, 2, 3};  // 2 x 3
    Csr B{{0, 1, 2, 3}, {0, 1, 0}, {1, 2, 3}, 3, 2};        // 3 x 2
    // A is 2 × 3 (a child needs 3 rows) and B is 3 × 2.
    CSR_Matrix Av = A.view(), Bv = B.view();
    std::vector<double> a23 = {1, 2, 3, 4, 5, 6}, q = {2, 1, 0, 1, 3, 1, 0, 1, 4};
    const std::string mismatch = "Error in new_left_matmul: dimension mismatch\n";
    const std::string left_ptr = "Error in new_left_matmul_dense with ptr convention \n";
    const std::string right_ptr = "Error in new_right_matmul_dense with ptr convention \n";
    struct Row {
        std::function<expr*()> make;
        std::string message;
    };
    // Each row builds one atom that must throw EngineExit and print exactly that message. For
    // example, the 2 × 3 A cannot multiply the 2 × 3 child, whose 2 rows do not match A's 3
    // columns, and passing both P and data, or neither, breaks the pointer convention.
    const std::vector<Row> rows = {
        {[&] { return new_left_matmul(nullptr, v23.node, &Av); }, mismatch},
        {[&] { return new_left_matmul_dense(nullptr, v23.node, 2, 3, a23.data()); }, mismatch},
        {[&] { return new_right_matmul(nullptr, v23.node, &Av); }, mismatch},
        {[&] { return new_right_matmul_dense(nullptr, v23.node, 2, 3, a23.data()); }, mismatch},
        {[&] { return new_right_matmul_dense(nullptr, v31.node, 2, 3, a23.data()); }, mismatch},
        {[&] { return new_left_matmul_dense(P.node, v31.node, 2, 3, a23.data()); }, left_ptr},
        {[&] { return new_left_matmul_dense(nullptr, v31.node, 2, 3, nullptr); }, left_ptr},
        {[&] { return new_left_matmul_dense(P.node, v23.node, 2, 3, a23.data()); }, mismatch},
        {[&] { return new_right_matmul_dense(P.node, v31.node, 3, 2, a23.data()); }, right_ptr},
        {[&] { return new_right_matmul_dense(nullptr, v31.node, 3, 2, nullptr); }, right_ptr},
        {[&] { return new_right_matmul_dense(nullptr, v23.node, 2, 3, nullptr); }, right_ptr},
        {[&] { return new_left_matmul(P.node, v31.node, &Av); },
         "Error in new_left_matmul: parameter for a sparse matrix not supported \n"},
        {[&] { return new_left_matmul(P.node, v23.node, &Av); }, mismatch},
        {[&] { return new_right_matmul(P.node, v31.node, &Bv); },
         "Error in new_right_matmul: parameter for a sparse matrix not supported \n"},
        {[&] { return new_quad_form_dense(v31.node, 3, q.data(), Q.node); },
         "Error in new_quad_form_dense: param and data both set\n"},
        {[&] { return new_quad_form_dense(v31.node, 3, nullptr, nullptr); },
         "Error in new_quad_form_dense: need P data\n"},
    };
    // While capture is on, each error line is held so that standalone_take_error can return it and
    // compare it exactly.
    standalone_capture(true);
    for (size_t k = 0; k < rows.size(); ++k) {
        EXPECT_THROW(rows[k].make(), EngineExit) << "row " << k;
        EXPECT_EQ(standalone_take_error(), rows[k].message) << "row " << k;
    }
    standalone_capture(false);
    // the shapes that fit are built
    NodeRef fits(new_right_matmul_dense(nullptr, v31.node, 3, 2, a23.data()));
    EXPECT_EQ(fits->d1, 2);
    EXPECT_EQ(fits->d2, 1);
}

// Relative entropy and entr are 0 at x = 0 (their limit), not NaN.
TEST_F(OperatorAtoms, EntropiesVanishAtZero) {
    // x0 = 0 is the first argument of rel_entr (with x1 = 2) and the argument of entr.
    std::vector<double> x = {0, 2, 0.5};
    NodeRef re(new_rel_entr_vector_args(new_variable(1, 1, 0, 3), new_variable(1, 1, 1, 3)));
    expr_forward(re.node, x.data());
    EXPECT_EQ(re.node->value[0], 0.0);
    NodeRef en(new_entr(new_variable(1, 1, 0, 3)));
    expr_forward(en.node, x.data());
    EXPECT_EQ(en.node->value[0], 0.0);
}

// quad_over_lin at the documented point: x = (1, 2), y = 5.
TEST_F(OperatorAtoms, QuadOverLinClosedForm) {
    expr* x = new_variable(2, 1, 0, 3);
    expr* y = new_variable(1, 1, 2, 3);
    ProblemPtr prob(new_problem(new_quad_over_lin(x, y), nullptr, 0, false));
    problem_init_derivatives(prob.get());
    std::vector<double> pt = {1, 2, 5};
    // f = |x|²/y = (1 + 4)/5 = 1.
    EXPECT_DOUBLE_EQ(problem_objective_forward(prob.get(), pt.data()), 1.0);
    problem_gradient(prob.get());
    // df/dx = 2x/y gives 0.4 and 0.8, and df/dy = −|x|²/y² = −5/25 gives −0.2.
    EXPECT_DOUBLE_EQ(prob->gradient[0], 0.4);
    EXPECT_DOUBLE_EQ(prob->gradient[1], 0.8);
    EXPECT_DOUBLE_EQ(prob->gradient[2], -0.2);
    problem_hessian(prob.get(), 1.0, nullptr);
    Dense H = dense_of(prob->lagrangian_hessian);
    // The xx block is 2/y = 0.4 on the diagonal, the xy entries are −2x/y² = −0.08 and −0.16, and
    // yy = 2|x|²/y³ = 10/125 = 0.08.
    std::vector<double> want = {0.4, 0, -0.08, 0, 0.4, -0.16, -0.08, -0.16, 0.08};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(H(i, j), want[i * 3 + j], 1e-15);
}

TEST_F(OperatorAtoms, ShapeFailures) {
    expr* a = new_variable(2, 3, 0, kN);
    expr* b = new_variable(2, 3, 0, kN);
    expr* c = new_variable(3, 2, 0, kN);
    expr* d = new_variable(2, 1, 0, kN);
    // The NodeRefs hold a reference to each operand, and their destructors free those references
    // at the end of the test.
    NodeRef ra(a), rb(b), rc(c), rd(d);
    // Each constructor gets operands whose shapes do not fit: inner dimensions 3 and 2, 2 × 3
    // against 3 × 2, a 2 × 1 denominator, and a 2 × 3 kernel.
    EXPECT_THROW(new_matmul(a, b), std::exception);
    EXPECT_THROW(new_elementwise_mult(a, c), std::exception);
    EXPECT_THROW(new_quad_over_lin(a, d), std::exception);
    EXPECT_THROW(new_convolve(a, a), std::exception);
}

}  // namespace
