// Atoms that are fixed linear maps of their children (shape, reduction,
// selection, stacking and constant multipliers): one table run over small
// shapes and three kinds of child (a variable, a squared variable, a squared
// mix of several variables) inside small problems, values against dense
// references written here with index arithmetic, derivatives against finite
// differences, later evaluations free of allocation; then a table of the
// weights each atom passes down to its child, and the shape rules that
// random cases do not reach.
#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "deriv_check.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/blocks/permuted_dense.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "standalone_host.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

// A d1 x d2 value, column-major like the engine's.
struct Mat {
    // Shape and entries; v holds d1 * d2 values column-major and is all zeros after construction,
    // and the default Mat is 0 x 0 with no entries.
    int d1 = 0, d2 = 0;
    std::vector<double> v;
    Mat() = default;
    Mat(int rows, int cols) : d1(rows), d2(cols), v((size_t)rows * cols, 0.0) {}
    // Entry (r, c) sits at r + c * d1; in a 2 x 3 Mat, (1, 2) is v[5]. The size_t cast keeps the
    // product out of int arithmetic.
    double& operator()(int r, int c) { return v[r + (size_t)c * d1]; }
    double operator()(int r, int c) const { return v[r + (size_t)c * d1]; }
};

// Copies node->size entries of the node's value into a Mat of the node's shape, so it relies on
// size being d1 * d2.
Mat value_of(const expr* node) {
    Mat m(node->d1, node->d2);
    m.v.assign(node->value, node->value + node->size);
    return m;
}

// Passes -1 where the update tests pass a position in the parameter update vector.
expr* parameter(int d1, int d2, int n_vars, std::vector<double> values) {
    return new_parameter(d1, d2, -1, n_vars, values.data());
}

// value = (A·v)² entrywise for a dense A (the node's size x v's size, row by
// row) over the variable v, with Permuted_Dense derivative blocks on v's
// columns: a child whose blocks are not Sparse_Matrix. Its Hessian entries
// are summed in the same order on both sides of the diagonal, so they are
// exactly symmetric.
struct dense_square_node {
    // Must stay the first member: as_dense casts an expr* straight to the record, and init_expr
    // works on it.
    expr base;
    double* A;
    // Filled by dense_square_forward and read by dense_square_eval_jacobian, so the Jacobian is
    // only right after a forward at the same point.
    double* Av;  // A·v at the last forward
};

dense_square_node* as_dense(expr* node) { return reinterpret_cast<dense_square_node*>(node); }

// A is row-major, node->size rows by v->size columns. Each entry is the square of one row of A
// times v: with a row [1, 2, 0] and v = [3, 1, 5], Av_r = 5 and value_r = 25. The child is not
// forwarded here; v->value is read as the caller left it.
void dense_square_forward(expr* node, const double*) {
    expr* v = node->left;
    const double* A = as_dense(node)->A;
    for (int r = 0; r < node->size; ++r) {
        double s = 0.0;
        for (int c = 0; c < v->size; ++c) s += A[(size_t)r * v->size + c] * v->value[c];
        as_dense(node)->Av[r] = s;
        node->value[r] = s * s;
    }
}

// A block dense on v's columns and on all its rows (the Jacobian) or on v's
// rows (the Hessian).
Matrix* dense_block(expr* node, bool hessian) {
    // Rows are all of the node's entries; columns are v's contiguous variable ids. For v at var_id
    // 1 with size 3, cols are 1, 2, 3.
    expr* v = node->left;
    std::vector<int> rows(node->size), cols(v->size);
    for (int r = 0; r < node->size; ++r) rows[r] = r;
    for (int c = 0; c < v->size; ++c) cols[c] = v->var_id + c;
    // The Hessian is n_vars x n_vars with one v->size square block on v's columns on both sides.
    if (hessian)
        return new_permuted_dense(node->n_vars, node->n_vars, v->size, v->size, cols.data(),
                                  cols.data(), nullptr);
    // The Jacobian is node->size x n_vars and is dense on v's columns.
    return new_permuted_dense(node->size, node->n_vars, node->size, v->size, rows.data(),
                              cols.data(), nullptr);
}

// The child's Jacobian is initialised before this node's own block is made.
void dense_square_jacobian_init(expr* node) {
    jacobian_init(node->left);
    node->jacobian = dense_block(node, false);
}

// Row r: 2·(A·v)_r·A_r.
void dense_square_eval_jacobian(expr* node) {
    // Jacobian values are stored row-major, at r * n + c, the same layout as A. The entry is the
    // derivative of (Av_r)² by v_c: with Av_r = 5 and A_rc = 2 it is 20.
    int n = node->left->size;
    const double* A = as_dense(node)->A;
    for (int r = 0; r < node->size; ++r)
        for (int c = 0; c < n; ++c)
            node->jacobian->x[(size_t)r * n + c] = 2 * as_dense(node)->Av[r] * A[(size_t)r * n + c];
}

// Reports non-affine in every case, since the value squares its linear part.
bool dense_square_affine(expr*) { return false; }

// Only builds this node's block; no Hessian of the child is set up here.
void dense_square_hessian_init(expr* node) {
    node->wsum_hess = dense_block(node, true);
}

// H = Σ_r 2·w_r·A_rᵀ·A_r
void dense_square_eval_hessian(expr* node, const double* w) {
    // For entry (i, j) and its mirror (j, i), the rows are summed in the same order and each
    // product is the same pair of factors, so both get bit-identical values. With one row A = [1,
    // 2] and w = 3, H = 6 · [1 2; 2 4].
    int n = node->left->size;
    const double* A = as_dense(node)->A;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int r = 0; r < node->size; ++r)
                s += 2 * w[r] * (A[(size_t)r * n + i] * A[(size_t)r * n + j]);
            node->wsum_hess->x[(size_t)i * n + j] = s;
        }
}

// Frees the two arrays that new_dense_square allocates.
void dense_square_free(expr* node) {
    ketrin_free(as_dense(node)->A);
    ketrin_free(as_dense(node)->Av);
}

expr* new_dense_square(std::mt19937& rng, expr* v, int d1, int d2) {
    // The node has d1 * d2 entries; A draws d1 * d2 * v->size random coefficients from the shared
    // rng, so the order of calls fixes which values each case gets.
    dense_square_node* node = new_node_record<dense_square_node>();
    init_expr(&node->base, d1, d2, v->n_vars, dense_square_forward, dense_square_jacobian_init,
              dense_square_eval_jacobian, dense_square_affine, dense_square_hessian_init,
              dense_square_eval_hessian, dense_square_free);
    node->base.left = v;
    // Keeps a reference to v, because the node stores v as its left child.
    expr_retain(v);
    std::vector<double> A = random_vector(rng, d1 * d2 * v->size);
    node->A = ketrin_alloc_array<double>(A.size());
    std::copy(A.begin(), A.end(), node->A);
    // Av has one slot per node entry, matching what the forward pass writes.
    node->Av = ketrin_alloc_array<double>((size_t)d1 * d2);
    return &node->base;
}

// ---- the table ---------------------------------------------------------------

// build(g, h) makes the atom over g (and h, a variable of g's shape, where it
// takes two operands); reference(g, h) computes its value from theirs.
struct AtomCase {
    // Label used in SCOPED_TRACE.
    std::string name;
    // Every (d1, d2) here is one child shape that run_case tries.
    std::vector<std::pair<int, int>> shapes;  // child shapes
    std::function<expr*(expr* g, expr* h)> build;
    // Gets the engine's evaluated child value and the second variable's value and returns the
    // expected atom value with its shape.
    std::function<Mat(const Mat& g, const Mat& h)> reference;
};

// Covers a scalar, a row, a column and both orientations of a non-square matrix.
const std::vector<std::pair<int, int>> kAnyShape = {{1, 1}, {1, 4}, {3, 1}, {2, 3}, {3, 2}};
// Used by atoms that need a square child.
const std::vector<std::pair<int, int>> kSquare = {{1, 1}, {2, 2}, {3, 3}};

// Copies g with its shape, then applies f to each entry.
Mat map_entries(const Mat& g, const std::function<double(double)>& f) {
    Mat out = g;
    for (double& e : out.v) e = f(e);
    return out;
}

// Positions with repeats, read as a 2 x 2 selection.
std::vector<int> repeated_positions(int size) { return {size - 1, 0, size - 1, size / 2}; }

// Joins the parts side by side; it takes the row count from the first part, so all parts must
// share d1. Two 2 x 1 parts and one 2 x 2 part give a 2 x 4.
Mat stack_columns(const std::vector<const Mat*>& parts) {
    int cols = 0;
    for (const Mat* p : parts) cols += p->d2;
    Mat out(parts[0]->d1, cols);
    int c0 = 0;
    for (const Mat* p : parts) {
        for (int c = 0; c < p->d2; ++c)
            for (int r = 0; r < p->d1; ++r) out(r, c0 + c) = (*p)(r, c);
        c0 += p->d2;
    }
    return out;
}

// Joins the parts top to bottom at row offset r0; all parts must share d2.
Mat stack_rows(const std::vector<const Mat*>& parts) {
    int rows = 0;
    for (const Mat* p : parts) rows += p->d1;
    Mat out(rows, parts[0]->d2);
    int r0 = 0;
    for (const Mat* p : parts) {
        for (int c = 0; c < p->d2; ++c)
            for (int r = 0; r < p->d1; ++r) out(r0 + r, c) = (*p)(r, c);
        r0 += p->d1;
    }
    return out;
}

// Signs alternate and no value is zero: k = 0, 1, 2, 3 give 1.25, -0.25, 1.75, 0.25.
std::vector<double> coef_values(int size) {
    std::vector<double> c(size);
    for (int k = 0; k < size; ++k) c[k] = (k % 2 ? -0.5 : 1.25) + 0.25 * k;
    return c;
}

const std::vector<AtomCase>& atom_cases() {
    // Built once on first call and shared by every test run.
    static const std::vector<AtomCase> table = {
        {"add", kAnyShape, [](expr* g, expr* h) { return new_add(g, h); },
         [](const Mat& g, const Mat& h) {
             // Adds the two values entry by entry; the shapes are equal, because h is made in g's
             // shape.
             Mat out = g;
             for (size_t k = 0; k < out.v.size(); ++k) out.v[k] += h.v[k];
             return out;
         }},
        {"add_shared_child", kAnyShape, [](expr* g, expr*) { return new_add(g, g); },
         [](const Mat& g, const Mat&) { return map_entries(g, [](double e) { return 2 * e; }); }},
        {"neg", kAnyShape, [](expr* g, expr*) { return new_neg(g); },
         [](const Mat& g, const Mat&) { return map_entries(g, [](double e) { return -e; }); }},
        {"reshape_swapped", kAnyShape, [](expr* g, expr*) { return new_reshape(g, g->d2, g->d1); },
         [](const Mat& g, const Mat&) {
             // Column-major data is unchanged; only the two dimensions swap.
             Mat out(g.d2, g.d1);
             out.v = g.v;
             return out;
         }},
        {"promote", {{1, 1}}, [](expr* g, expr*) { return new_promote(g, 2, 3); },
         [](const Mat& g, const Mat&) {
             // A 1 x 1 child fills all six entries of a 2 x 3.
             Mat out(2, 3);
             for (double& e : out.v) e = g(0, 0);
             return out;
         }},
        {"broadcast_row", {{1, 1}, {1, 3}, {1, 4}},
         [](expr* g, expr*) { return new_broadcast(g, 3, g->d2); },
         [](const Mat& g, const Mat&) {
             // A 1 x d2 row is repeated down 3 rows.
             Mat out(3, g.d2);
             for (int c = 0; c < g.d2; ++c)
                 for (int r = 0; r < 3; ++r) out(r, c) = g(0, c);
             return out;
         }},
        {"broadcast_column", {{2, 1}, {3, 1}},
         [](expr* g, expr*) { return new_broadcast(g, g->d1, 4); },
         [](const Mat& g, const Mat&) {
             // A d1 x 1 column is repeated across 4 columns.
             Mat out(g.d1, 4);
             for (int c = 0; c < 4; ++c)
                 for (int r = 0; r < g.d1; ++r) out(r, c) = g(r, 0);
             return out;
         }},
        {"broadcast_scalar", {{1, 1}}, [](expr* g, expr*) { return new_broadcast(g, 2, 3); },
         [](const Mat& g, const Mat&) {
             Mat out(2, 3);
             for (double& e : out.v) e = g(0, 0);
             return out;
         }},
        {"sum_all", kAnyShape, [](expr* g, expr*) { return new_sum(g, -1); },
         [](const Mat& g, const Mat&) {
             // Axis -1 sums every entry into a 1 x 1.
             Mat out(1, 1);
             for (int c = 0; c < g.d2; ++c)
                 for (int r = 0; r < g.d1; ++r) out(0, 0) += g(r, c);
             return out;
         }},
        {"sum_columns", kAnyShape, [](expr* g, expr*) { return new_sum(g, 0); },
         [](const Mat& g, const Mat&) {
             // Axis 0 sums each column into one entry of a 1 x d2 row.
             Mat out(1, g.d2);
             for (int c = 0; c < g.d2; ++c)
                 for (int r = 0; r < g.d1; ++r) out(0, c) += g(r, c);
             return out;
         }},
        {"sum_rows", kAnyShape, [](expr* g, expr*) { return new_sum(g, 1); },
         [](const Mat& g, const Mat&) {
             // Axis 1 sums each row, and the result is a 1 x d1 row, not a column.
             Mat out(1, g.d1);
             for (int c = 0; c < g.d2; ++c)
                 for (int r = 0; r < g.d1; ++r) out(0, r) += g(r, c);
             return out;
         }},
        {"trace", kSquare, [](expr* g, expr*) { return new_trace(g); },
         [](const Mat& g, const Mat&) {
             // Sums the diagonal of a square child.
             Mat out(1, 1);
             for (int i = 0; i < g.d1; ++i) out(0, 0) += g(i, i);
             return out;
         }},
        {"transpose", kAnyShape, [](expr* g, expr*) { return new_transpose(g); },
         [](const Mat& g, const Mat&) {
             Mat out(g.d2, g.d1);
             for (int c = 0; c < g.d2; ++c)
                 for (int r = 0; r < g.d1; ++r) out(c, r) = g(r, c);
             return out;
         }},
        {"diag_vec", {{1, 1}, {3, 1}, {1, 3}, {2, 2}}, [](expr* g, expr*) { return new_diag_vec(g); },
         [](const Mat& g, const Mat&) {
             // Puts all entries of any shape, in column-major order, on the diagonal; a 2 x 2
             // child gives a 4 x 4.
             int s = (int)g.v.size();
             Mat out(s, s);
             for (int i = 0; i < s; ++i) out(i, i) = g.v[i];
             return out;
         }},
        {"index_repeated", kAnyShape,
         [](expr* g, expr*) {
             // Reads four positions, some repeated, as a 2 x 2 result.
             std::vector<int> pos = repeated_positions(g->size);
             return new_index(g, 2, 2, pos.data(), 4);
         },
         [](const Mat& g, const Mat&) {
             Mat out(2, 2);
             std::vector<int> pos = repeated_positions((int)g.v.size());
             for (int k = 0; k < 4; ++k) out.v[k] = g.v[pos[k]];
             return out;
         }},
        {"index_reversed", kAnyShape,
         [](expr* g, expr*) {
             // Reverses all positions into a 1 x size row.
             std::vector<int> pos(g->size);
             for (int k = 0; k < g->size; ++k) pos[k] = g->size - 1 - k;
             return new_index(g, 1, g->size, pos.data(), g->size);
         },
         [](const Mat& g, const Mat&) {
             int s = (int)g.v.size();
             Mat out(1, s);
             for (int k = 0; k < s; ++k) out.v[k] = g.v[s - 1 - k];
             return out;
         }},
        {"diag_mat", kSquare, [](expr* g, expr*) { return new_diag_mat(g); },
         [](const Mat& g, const Mat&) {
             // Takes the diagonal of a square child as a d1 x 1 column.
             Mat out(g.d1, 1);
             for (int i = 0; i < g.d1; ++i) out(i, 0) = g(i, i);
             return out;
         }},
        {"upper_tri", kSquare, [](expr* g, expr*) { return new_upper_tri(g); },
         [](const Mat& g, const Mat&) {
             // Strict upper triangle, row by row: for n = 3, (0,1), (0,2), (1,2). For n = 1 the
             // result is 0 x 1.
             int n = g.d1;
             Mat out(n * (n - 1) / 2, 1);
             int k = 0;
             for (int r = 0; r < n; ++r)
                 for (int c = r + 1; c < n; ++c) out.v[k++] = g(r, c);
             return out;
         }},
        {"hstack", kAnyShape,
         [](expr* g, expr* h) {
             // g appears twice, so the stack has one child in two operand slots.
             expr* args[] = {g, h, g};
             return new_hstack(args, 3, g->n_vars);
         },
         [](const Mat& g, const Mat& h) { return stack_columns({&g, &h, &g}); }},
        {"vstack", kAnyShape,
         [](expr* g, expr* h) {
             expr* args[] = {g, h, g};
             return new_vstack(args, 3, g->n_vars);
         },
         [](const Mat& g, const Mat& h) { return stack_rows({&g, &h, &g}); }},
        {"scalar_mult", kAnyShape,
         [](expr* g, expr*) { return new_scalar_mult(parameter(1, 1, g->n_vars, {-1.5}), g); },
         [](const Mat& g, const Mat&) { return map_entries(g, [](double e) { return -1.5 * e; }); }},
        {"scalar_mult_derived_coef", kAnyShape,
         [](expr* g, expr*) {
             // The coefficient is itself an expression over a parameter, −0.75 after negation.
             return new_scalar_mult(new_neg(parameter(1, 1, g->n_vars, {0.75})), g);
         },
         [](const Mat& g, const Mat&) { return map_entries(g, [](double e) { return -0.75 * e; }); }},
        {"vector_mult", kAnyShape,
         [](expr* g, expr*) {
             // The coefficient has the child's shape, one factor per entry from coef_values.
             return new_vector_mult(parameter(g->d1, g->d2, g->n_vars, coef_values(g->size)), g);
         },
         [](const Mat& g, const Mat&) {
             Mat out = g;
             std::vector<double> c = coef_values((int)g.v.size());
             for (size_t k = 0; k < out.v.size(); ++k) out.v[k] *= c[k];
             return out;
         }},
        {"sum_of_transposed_broadcast", {{1, 3}},
         [](expr* g, expr*) { return new_sum(new_transpose(new_broadcast(g, 2, 3)), 1); },
         [](const Mat& g, const Mat&) {
             // Broadcasting 1 x 3 to 2 x 3, transposing to 3 x 2 and summing each row gives 2 ·
             // g(0, c) per column c.
             Mat out(1, 3);
             for (int c = 0; c < 3; ++c) out.v[c] = 2 * g(0, c);
             return out;
         }},
    };
    // Returns a reference to the static table.
    return table;
}

// The child: a variable, its square, the square of a sparse mix of three
// variables, or the square of a dense mix (Permuted_Dense blocks).
enum class ChildKind { Variable, Square, SquaredMix, SquaredDenseMix };

const char* kind_name(ChildKind k) {
    // The default branch names SquaredDenseMix.
    switch (k) {
        case ChildKind::Variable: return "variable";
        case ChildKind::Square: return "square";
        case ChildKind::SquaredMix: return "mix";
        default: return "dense mix";
    }
}

// Builds the case's atom over a child of the given kind and shape as the one
// constraint of a problem whose objective also reads it, then checks
// derivatives at one point and, after the structures exist, values at another.
void run_case(const AtomCase& c, int d1, int d2, ChildKind kind, std::mt19937& rng) {
    // Variable columns: 0 is unused, the child's variables take 1 to base, h takes the next n, and
    // the last is unused. A 2 x 3 square gives base 6, n_vars 14, h_id 7; a 2 x 3 mix gives base
    // 3, n_vars 11, h_id 4.
    int n = d1 * d2;
    // One unused variable on each side, so columns are offset and some stay empty.
    bool mixed = kind == ChildKind::SquaredMix || kind == ChildKind::SquaredDenseMix;
    int base = mixed ? 3 : n;
    int n_vars = 1 + base + n + 1;
    expr* g;
    if (mixed) {
        // Both mixes read one 3 x 1 variable at column 1.
        expr* v = new_variable(3, 1, 1, n_vars);
        g = kind == ChildKind::SquaredMix
                ? new_test_square(new_reshape(random_linear(rng, v, n, 0.8), d1, d2))
                : new_dense_square(rng, v, d1, d2);
    } else {
        // The child variable sits at column 1, so its Jacobian columns start one past the unused
        // column 0.
        g = new_variable(d1, d2, 1, n_vars);
        if (kind == ChildKind::Square) g = new_test_square(g);
    }
    int h_id = 1 + base;
    // h is made for every case, but only two-operand builds use it; the NodeRefs hold the
    // references for this scope.
    NodeRef g_ref(g), h_ref(new_variable(d1, d2, h_id, n_vars));
    expr* node = c.build(g, h_ref.node);
    NodeRef node_ref(node);
    // The objective adds Jᵀ·J of the node's Jacobian, except over dense blocks,
    // whose product kernel rounds the two triangles differently.
    expr* objective = kind == ChildKind::SquaredDenseMix ? new_sum(node, -1)
                                                         : new_sum(new_test_square(node), -1);
    // The node is the only constraint, so the constraint values are its value in order.
    ProblemPtr prob(new_problem(objective, &node, 1, false));

    std::vector<double> x0 = random_vector(rng, n_vars);
    // This first pass checks derivatives against finite differences and also creates all
    // structures, so the later block can be checked for allocation.
    check_problem_derivatives(prob.get(), x0, rng);

    // lambda has one weight per constraint entry.
    std::vector<double> x1 = random_vector(rng, n_vars), lambda = random_vector(rng, node->size);
    // All five evaluations at the second point must run without allocating.
    EXPECT_NO_ALLOC({
        problem_objective_forward(prob.get(), x1.data());
        problem_constraint_forward(prob.get(), x1.data());
        problem_gradient(prob.get());
        problem_jacobian(prob.get());
        problem_hessian(prob.get(), 0.5, lambda.data());
    });
    Mat h(d1, d2);
    // h is a plain variable, so its value is the slice of x1 at its columns.
    h.v.assign(x1.begin() + h_id, x1.begin() + h_id + n);
    // The reference reads the child value the engine computed, so it checks only the atom's own
    // map.
    Mat want = c.reference(value_of(g), h);
    ASSERT_EQ(node->d1, want.d1);
    ASSERT_EQ(node->d2, want.d2);
    ASSERT_EQ(prob->total_constraint_size, want.d1 * want.d2);
    // Tolerance is relative, 1e-12 · (1 + |want|).
    for (int k = 0; k < node->size; ++k)
        EXPECT_NEAR(prob->constraint_values[k], want.v[k], 1e-12 * (1 + std::fabs(want.v[k])))
            << "entry " << k;
}

}  // namespace

using LinearAtoms = EngineTest;

TEST_F(LinearAtoms, ValuesAndDerivativesOverTheTable) {
    std::mt19937 rng(601);
    // Runs each case for each of its shapes and all four child kinds; the one rng is drawn in loop
    // order, so reordering cases changes every later random value.
    for (const AtomCase& c : atom_cases())
        for (auto [d1, d2] : c.shapes)
            for (ChildKind kind : {ChildKind::Variable, ChildKind::Square, ChildKind::SquaredMix,
                                   ChildKind::SquaredDenseMix}) {
                SCOPED_TRACE(c.name + " of a " + std::to_string(d1) + "x" + std::to_string(d2) +
                             " " + kind_name(kind));
                run_case(c, d1, d2, kind, rng);
            }
}

namespace {

// ---- weights passed down -----------------------------------------------------

// An atom over a child: its value over the variable x = 1, 2, 3, ... and, over
// the square of that variable (whose Hessian for weights u is diag(2u)), half
// the diagonal of its own Hessian for the weights w = 1, 2, 4, 8, ...: the
// weights it passed down, times its own factor.
struct WeightCase {
    std::string name;
    // Shape of the child variable; x = 1, 2, 3, ... fills it column-major.
    int d1, d2;  // child shape
    std::function<expr*(expr*)> build;
    int want_d1, want_d2;
    // Exact atom value over the variable.
    std::vector<double> want_value;
    // One entry per child entry: the weight that entry receives, times the atom's factor.
    std::vector<double> want_half_hess_diag;
};

const std::vector<WeightCase>& weight_cases() {
    // Weights are w = 1, 2, 4, ... over the output, column-major. For transpose of a 2 x 3 child,
    // child entry 1, (1,0), becomes output (0,1) at position 3, so it gets 8. For index {2, 2, 0},
    // child 2 gets 1 + 2, child 0 gets 4 and child 1 gets 0.
    static const std::vector<WeightCase> table = {
        {"broadcast row (mode 0)", 1, 3, [](expr* g) { return new_broadcast(g, 2, 3); }, 2, 3,
         {1, 1, 2, 2, 3, 3}, {1 + 2, 4 + 8, 16 + 32}},
        {"broadcast column (mode 1)", 2, 1, [](expr* g) { return new_broadcast(g, 2, 3); }, 2, 3,
         {1, 2, 1, 2, 1, 2}, {1 + 4 + 16, 2 + 8 + 32}},
        {"broadcast 1x1 to 1x1", 1, 1, [](expr* g) { return new_broadcast(g, 1, 1); }, 1, 1, {1},
         {1}},
        {"broadcast scalar (mode 2)", 1, 1, [](expr* g) { return new_broadcast(g, 2, 2); }, 2, 2,
         {1, 1, 1, 1}, {15}},
        {"promote", 1, 1, [](expr* g) { return new_promote(g, 2, 3); }, 2, 3, {1, 1, 1, 1, 1, 1},
         {63}},
        {"sum axis 0", 2, 3, [](expr* g) { return new_sum(g, 0); }, 1, 3, {3, 7, 11},
         {1, 1, 2, 2, 4, 4}},
        {"sum axis 1", 2, 3, [](expr* g) { return new_sum(g, 1); }, 1, 2, {9, 12},
         {1, 2, 1, 2, 1, 2}},
        {"sum axis -1", 2, 3, [](expr* g) { return new_sum(g, -1); }, 1, 1, {21},
         {1, 1, 1, 1, 1, 1}},
        {"trace", 3, 3, [](expr* g) { return new_trace(g); }, 1, 1, {15},
         {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"transpose", 2, 3, [](expr* g) { return new_transpose(g); }, 3, 2, {1, 3, 5, 2, 4, 6},
         {1, 8, 2, 16, 4, 32}},
        {"diag_vec", 3, 1, [](expr* g) { return new_diag_vec(g); }, 3, 3,
         {1, 0, 0, 0, 2, 0, 0, 0, 3}, {1, 16, 256}},
        {"neg", 2, 1, [](expr* g) { return new_neg(g); }, 2, 1, {-1, -2}, {-1, -2}},
        {"reshape", 2, 3, [](expr* g) { return new_reshape(g, 3, 2); }, 3, 2, {1, 2, 3, 4, 5, 6},
         {1, 2, 4, 8, 16, 32}},
        {"index with repeats", 3, 1,
         [](expr* g) {
             // Position 2 is read twice, so its two weights must be added.
             int pos[] = {2, 2, 0};
             return new_index(g, 3, 1, pos, 3);
         },
         3, 1, {3, 3, 1}, {4, 0, 1 + 2}},
        {"diag_mat", 3, 3, [](expr* g) { return new_diag_mat(g); }, 3, 1, {1, 5, 9},
         {1, 0, 0, 0, 2, 0, 0, 0, 4}},
        {"upper_tri", 3, 3, [](expr* g) { return new_upper_tri(g); }, 3, 1, {4, 7, 8},
         {0, 0, 0, 1, 0, 0, 2, 4, 0}},
        {"scalar_mult by 2.5", 2, 1,
         [](expr* g) { return new_scalar_mult(parameter(1, 1, g->n_vars, {2.5}), g); }, 2, 1,
         {2.5, 5}, {2.5, 5}},
        {"vector_mult", 2, 1,
         [](expr* g) { return new_vector_mult(parameter(2, 1, g->n_vars, {2, -3}), g); }, 2, 1,
         {2, -6}, {2, -6}},
    };
    // Returns a reference to the static table.
    return table;
}

// Geometric run: counting(4, 1, 2) is 1, 2, 4, 8 and counting(4, 3, -1) is 3, -3, 3, -3.
std::vector<double> counting(int n, double first, double factor) {
    std::vector<double> v(n);
    for (int k = 0; k < n; ++k) v[k] = k == 0 ? first : v[k - 1] * factor;
    return v;
}

}  // namespace

TEST_F(LinearAtoms, WeightsPassedDownAndExactValues) {
    for (const WeightCase& c : weight_cases()) {
        SCOPED_TRACE(c.name);
        int n = c.d1 * c.d2;
        // w has one weight per output entry, x one value per child entry.
        std::vector<double> x(n), w = counting(c.want_d1 * c.want_d2, 1, 2);
        for (int k = 0; k < n; ++k) x[k] = k + 1;
        {
            // This scope ends before the second build, so the node over the plain variable is
            // released first.
            NodeRef node(c.build(new_variable(c.d1, c.d2, 0, n)));
            evaluate_root(node.node, x, w);
            EXPECT_EQ(node.node->d1, c.want_d1);
            EXPECT_EQ(node.node->d2, c.want_d2);
            EXPECT_EQ(value_of(node.node).v, c.want_value);
            EXPECT_EQ(node.node->wsum_hess->nnz, 0);  // an affine child has no Hessian
        }
        // Over the square of the variable, the child's Hessian for weights u is diag(2u), so H(i,
        // i) / 2 recovers the weight child entry i received.
        NodeRef node(c.build(new_test_square(new_variable(c.d1, c.d2, 0, n))));
        evaluate_root(node.node, x, w);
        Dense H = dense_of(node.node->wsum_hess->to_csr(node.node->wsum_hess));
        for (int i = 0; i < n; ++i) {
            // Exact comparison holds: every weight and factor here is a small binary-exact number.
            EXPECT_EQ(H(i, i) / 2, c.want_half_hess_diag[i]) << "child entry " << i;
            for (int j = 0; j < n; ++j)
                if (j != i) {
                    EXPECT_EQ(H(i, j), 0.0);
                }
        }
        // A second evaluation with other weights only overwrites values.
        std::vector<double> w2 = counting(c.want_d1 * c.want_d2, 3, -1);
        // The alternating-sign weights are not checked by value; only the absence of allocation is
        // checked.
        EXPECT_NO_ALLOC(node.node->eval_wsum_hess(node.node, w2.data()));
    }
}

TEST_F(LinearAtoms, BroadcastPicksTheFirstMatchingMode) {
    struct Row {
        // Child shape, target shape and the mode the node must pick.
        int g1, g2, d1, d2, mode;
    };
    // The rows expect mode 0 whenever it fits, even for 1 x 1 to 1 x 1 or 4 x 1; mode 1 for 1 x 1
    // to 1 x 4, where mode 0 does not fit; and mode 2 only for 1 x 1 to 2 x 2.
    for (Row r : {Row{1, 3, 2, 3, 0}, Row{2, 1, 2, 3, 1}, Row{1, 1, 1, 1, 0}, Row{1, 1, 2, 2, 2},
                  Row{1, 1, 4, 1, 0}, Row{1, 1, 1, 4, 1}}) {
        NodeRef node(new_broadcast(new_variable(r.g1, r.g2, 0, r.g1 * r.g2), r.d1, r.d2));
        EXPECT_EQ(reinterpret_cast<broadcast_expr*>(node.node)->mode, r.mode)
            << r.g1 << "x" << r.g2 << " to " << r.d1 << "x" << r.d2;
    }
}

// A target without rows or columns has fewer entries than the child it
// repeats: the child still gets one (zero) weight per entry.
TEST_F(LinearAtoms, BroadcastToAnEmptyTarget) {
    std::mt19937 rng(602);
    // Each target has zero rows or zero columns, while the child keeps 3 or 1 entries.
    for (auto [g1, g2, d1, d2] : {std::array<int, 4>{1, 3, 0, 3}, std::array<int, 4>{3, 1, 3, 0},
                                  std::array<int, 4>{1, 1, 0, 2}}) {
        SCOPED_TRACE(std::to_string(g1) + "x" + std::to_string(g2) + " to " + std::to_string(d1) +
                     "x" + std::to_string(d2));
        expr* x = new_variable(g1, g2, 0, g1 * g2);
        expr* node = new_broadcast(new_test_square(x), d1, d2);
        // The constraint has no entries; the objective reads only x, so the derivative check
        // covers an empty constraint over a squared child.
        EXPECT_EQ(node->size, 0);
        expr* objective = new_sum(new_test_square(x), -1);
        ProblemPtr prob(new_problem(objective, &node, 1, false));
        check_problem_derivatives(prob.get(), random_vector(rng, g1 * g2), rng);
    }
}

// A child without rows: its columns sum to constant zeros.
TEST_F(LinearAtoms, SumOfColumnsOfARowlessChild) {
    std::mt19937 rng(603);
    expr* x = new_variable(2, 1, 0, 2);
    // A 0 x 3 variable at column 2 with n_vars 2 covers no columns at all.
    expr* none = new_variable(0, 3, 2, 2);
    expr* columns = new_sum(none, 0);
    // The upper triangle of a 1 x 1 is 0 x 1, and summing its columns gives a 1 x 1 zero.
    expr* of_empty_triangle = new_sum(new_upper_tri(new_test_square(new_variable(1, 1, 1, 2))), 0);
    EXPECT_EQ(columns->d1, 1);
    EXPECT_EQ(columns->d2, 3);
    EXPECT_EQ(of_empty_triangle->size, 1);
    expr* cons[] = {columns, of_empty_triangle};
    ProblemPtr prob(new_problem(new_sum(new_test_square(x), -1), cons, 2, false));
    std::vector<double> pt = {0.5, -1.5};
    check_problem_derivatives(prob.get(), pt, rng);
    // Three column sums plus one sum make 4 rows, none of which depends on a variable.
    EXPECT_EQ(prob->jacobian->m, 4);
    EXPECT_EQ(prob->jacobian->nnz, 0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(prob->constraint_values[k], 0.0);
}

TEST_F(LinearAtoms, JacobianPatterns) {
    // transpose of a 2 x 3 variable: row k is the child's row 0, 2, 4, 1, 3, 5.
    NodeRef t(new_transpose(new_variable(2, 3, 0, 6)));
    // Output k of the 3 x 2 result is (k mod 3, k / 3), which reads the child at (k / 3, k mod 3).
    // For k = 1 that is child (0,1), column 2.
    evaluate_root(t.node, std::vector<double>(6, 1.0), std::vector<double>(6, 1.0));
    const CSR_Matrix* J = t.node->jacobian->to_csr(t.node->jacobian);
    int want_cols[] = {0, 2, 4, 1, 3, 5};
    for (int k = 0; k < 6; ++k) {
        ASSERT_EQ(J->p[k + 1] - J->p[k], 1);
        EXPECT_EQ(J->i[J->p[k]], want_cols[k]);
    }

    // neg of a variable: -1 on its columns, the child's empty Hessian.
    NodeRef ng(new_neg(new_variable(3, 1, 2, 6)));
    evaluate_root(ng.node, std::vector<double>(6, 1.0), std::vector<double>(3, 1.0));
    Dense want(3, 6);
    for (int k = 0; k < 3; ++k) want(k, 2 + k) = -1;
    // The pattern marks each stored position with 1, built from the nonzeros of want.
    Dense pattern = want;
    for (double& e : pattern.a) e = e != 0;
    expect_csr_equals(ng.node->jacobian->to_csr(ng.node->jacobian), pattern, want);
    EXPECT_EQ(ng.node->wsum_hess->nnz, 0);

    // add of rows on overlapping columns: the union, shared entries summed.
    expr* x = new_variable(3, 1, 0, 3);
    Dense a(1, 3), b(1, 3);
    // Row A = [1 2 0] and row B = [0 10 20] overlap in column 1.
    a(0, 0) = 1, a(0, 1) = 2, b(0, 1) = 10, b(0, 2) = 20;
    CsrPtr A = csr_of(a), B = csr_of(b);
    NodeRef s(new_add(new_linear(x, A.get(), nullptr), new_linear(x, B.get(), nullptr)));
    evaluate_root(s.node, {1, 1, 1}, {1});
    Dense sum(1, 3), ones(1, 3);
    // The expected sum is [1 12 20]; its value at x = (1, 1, 1) is 33.
    sum(0, 0) = 1, sum(0, 1) = 12, sum(0, 2) = 20;
    // An all-ones pattern requires all three columns to be stored.
    ones.a.assign(3, 1.0);
    expect_csr_equals(s.node->jacobian->to_csr(s.node->jacobian), ones, sum);
    EXPECT_EQ(s.node->value[0], 33.0);
}

TEST_F(LinearAtoms, AffineOnlyWithAffineChildren) {
    NodeRef x(new_variable(2, 1, 0, 2));
    NodeRef sq(new_test_square(x.node));
    // Both operands are affine: neg of x and a double transpose of x.
    NodeRef affine(new_add(new_neg(x.node), new_transpose(new_transpose(x.node))));
    NodeRef mixed(new_add(x.node, sq.node));
    NodeRef mixed_other_order(new_add(sq.node, x.node));
    // A parameter factor does not make a squared child affine.
    NodeRef scaled(new_scalar_mult(parameter(1, 1, 2, {3}), sq.node));
    EXPECT_TRUE(affine.node->is_affine(affine.node));
    EXPECT_FALSE(mixed.node->is_affine(mixed.node));
    EXPECT_FALSE(mixed_other_order.node->is_affine(mixed_other_order.node));
    EXPECT_FALSE(scaled.node->is_affine(scaled.node));
}

// Shapes that would make an atom read or write outside its child's value are
// refused at construction, before anything is allocated.
TEST_F(LinearAtoms, InconsistentShapesAreRefused) {
    // other has n_vars 11 against 10 for the rest, so adding it to v23 is refused even though the
    // shapes match.
    NodeRef v23(new_variable(2, 3, 0, 10)), v32(new_variable(3, 2, 0, 10));
    NodeRef v22(new_variable(2, 2, 0, 10)), v11(new_variable(1, 1, 0, 10));
    NodeRef v12(new_variable(1, 2, 0, 10)), other(new_variable(2, 3, 0, 11));
    struct Row {
        std::function<expr*()> make;
        std::string message;
    };
    const std::vector<Row> rows = {
        {[&] { return new_broadcast(v22.node, 2, 3); },
         "ERROR: inconsistency of broadcasting between KetrinCore and Modelux. \n"},
        {[&] { return new_broadcast(v12.node, -1, 2); },
         "ERROR: inconsistency of broadcasting between KetrinCore and Modelux. \n"},
        {[&] { return new_add(v23.node, v32.node); }, "Error in new_add: dimension mismatch\n"},
        {[&] { return new_add(v23.node, other.node); }, "Error in new_add: dimension mismatch\n"},
        {[&] { return new_reshape(v23.node, 4, 2); }, "Error in new_reshape: dimension mismatch\n"},
        {[&] { return new_reshape(v23.node, -2, -3); },
         "Error in new_reshape: dimension mismatch\n"},
        {[&] { return new_promote(v12.node, 2, 2); }, "Error in new_promote: dimension mismatch\n"},
        {[&] { return new_promote(v11.node, -1, 2); },
         "Error in new_promote: dimension mismatch\n"},
        {[&] { return new_sum(v23.node, 2); }, "Error in new_sum: axis must be -1, 0 or 1\n"},
        {[&] { return new_sum(v23.node, -2); }, "Error in new_sum: axis must be -1, 0 or 1\n"},
        {[&] { return new_scalar_mult(v12.node, v23.node); },
         "Error in new_scalar_mult: coef must be 1 x 1\n"},
        {[&] { return new_vector_mult(v32.node, v22.node); },
         "Error in new_vector_mult: coef must have the size of the child\n"},
    };
    // Errors are captured from here until the final check, so each message can be compared after
    // its throw.
    standalone_capture(true);
    for (const Row& r : rows) {
        // The streamed message only labels a failure; the comparison is on the next line.
        EXPECT_THROW(r.make(), EngineExit) << r.message;
        EXPECT_EQ(standalone_take_error(), r.message);
    }
    // 46341² = 2,147,488,281 exceeds INT_MAX, 2,147,483,647, so the square diagonal matrix cannot
    // be sized in int.
    NodeRef long_vector(new_variable(46341, 1, 0, 46341));
    EXPECT_THROW(new_diag_vec(long_vector.node), EngineExit);
    EXPECT_EQ(standalone_take_error(), "Error in new_diag_vec: result exceeds INT_MAX entries\n");
    standalone_capture(false);
}
