/*
 * Implements three test nodes through init_expr: an entrywise square, a vertical stack of any
 * number of children, and a copy of a child scaled by a cached parameter value. It also provides a
 * helper that builds a random affine node and one that runs every derivative phase on a root. Each
 * node follows the same call order. jacobian_init and wsum_hess_init fix sparsity patterns and
 * scratch buffers once, and the forward, eval_jacobian and eval_wsum_hess phases then only write
 * values into those structures. The constructors retain the children they keep, and each
 * stack_visit call adds one to test_stack_visits.
 */
#include "test_nodes.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/memory.h"
#include "engine/expr/leaves.h"
#include "engine/sparse/row_sums.h"
#include "test_util.h"

// Only stack_visit increments this counter and nothing here resets it, so a test compares its
// value before and after the walk it measures.
long test_stack_visits = 0;

namespace {

// ---- square ----------------------------------------------------------------

void square_forward(expr* node, const double*) {
    // Reads the child's values, so the child's forward pass must already have run at the same
    // point.
    expr* g = node->left;
    for (int k = 0; k < node->size; ++k) node->value[k] = g->value[k] * g->value[k];
}

void square_jacobian_init(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    // The Jacobian diag(2g)·J scales whole rows of J, so its pattern is the child's pattern
    // unchanged.
    node->jacobian = g->jacobian->copy_sparsity(g->jacobian);
    // The buffer holds two halves. The first holds the row scales (2g, or 2w in the Hessian phase)
    // and the second holds the weights passed down to the child, so it needs 2·size doubles.
    node->work->dwork = ketrin_alloc_array<double>(2 * (size_t)node->size);
}

void square_eval_jacobian(expr* node) {
    expr* g = node->left;
    double* d = node->work->dwork;
    // Each d[k] is the derivative of g², and DA_fill_values scales row k of the child Jacobian by
    // d[k]; a child value of 3 gives a row scaled by 6.
    for (int k = 0; k < node->size; ++k) d[k] = 2 * g->value[k];
    g->jacobian->DA_fill_values(d, g->jacobian, node->jacobian);
}

bool square_is_affine(expr*) { return false; }

void square_wsum_hess_init(expr* node) {
    expr* g = node->left;
    wsum_hess_init(g);
    // Allocates the pattern of the Jᵀ·diag·J term. The combined Hessian is allocated with the sum
    // of both nnz as an upper bound, and sum_matrices_alloc fills in the union of the two
    // patterns.
    Matrix* term = g->jacobian->ATA_alloc(g->jacobian);
    node->work->hess_term1 = term;
    node->wsum_hess = new_sparse_matrix_alloc(node->n_vars, node->n_vars,
                                              term->nnz + g->wsum_hess->nnz);
    sum_matrices_alloc(term, g->wsum_hess, node->wsum_hess);
}

void square_eval_wsum_hess(expr* node, const double* w) {
    expr* g = node->left;
    double* d = node->work->dwork;
    double* child_w = d + node->size;
    // With w = 0.5 and g = 3, d = 1 for the Jᵀ·diag(2w)·J term and the child gets weight 3, the
    // chain-rule factor 2·w·g.
    for (int k = 0; k < node->size; ++k) {
        d[k] = 2 * w[k];
        child_w[k] = 2 * w[k] * g->value[k];
    }
    // Must precede ATDA_fill_values, which computes Jᵀ·diag(d)·J from the child Jacobian into
    // hess_term1.
    g->jacobian->refresh_csc_values(g->jacobian);
    g->jacobian->ATDA_fill_values(g->jacobian, d, node->work->hess_term1);
    // The child's weighted Hessian has to be filled before it is added into the sum on the next
    // line.
    g->eval_wsum_hess(g, child_w);
    sum_matrices_fill_values(node->work->hess_term1, g->wsum_hess, node->wsum_hess);
}

// ---- stack -----------------------------------------------------------------

struct stack_node {
    // base must remain the first member, because as_stack reinterprets an expr* as the whole
    // record.
    expr base;
    // The node owns this array and holds one reference per child, which stack_free releases.
    expr** children;
    int count;
};

stack_node* as_stack(expr* node) { return reinterpret_cast<stack_node*>(node); }

void stack_forward(expr* node, const double*) {
    stack_node* s = as_stack(node);
    int offset = 0;
    // Children are laid out in order; with sizes 2 and 3, the second child starts at offset 2 and
    // offset ends at node->size.
    for (int c = 0; c < s->count; ++c) {
        expr* g = s->children[c];
        std::memcpy(node->value + offset, g->value, (size_t)g->size * sizeof(double));
        offset += g->size;
    }
}

// Rows of the children's Jacobians one block after another.
void stack_jacobian_init(expr* node) {
    stack_node* s = as_stack(node);
    int nnz = 0;
    for (int c = 0; c < s->count; ++c) {
        jacobian_init(s->children[c]);
        nnz += s->children[c]->jacobian->nnz;
    }
    // nnz is the exact total, since the blocks do not overlap.
    CSR_Matrix* J = new_CSR_matrix(node->size, node->n_vars, nnz);
    int row = 0, pos = 0;
    for (int c = 0; c < s->count; ++c) {
        CSR_Matrix* V = s->children[c]->jacobian->to_csr(s->children[c]->jacobian);
        // Row pointers of child c are shifted by the entries already placed. If the first child
        // has 2 rows and 3 entries, every pointer of the next child's block gets +3.
        for (int r = 0; r < V->m; ++r) J->p[row + r + 1] = pos + V->p[r + 1];
        // Column indices are copied unchanged because every child uses the same global variable
        // numbering.
        std::memcpy(J->i + pos, V->i, (size_t)V->nnz * sizeof(int));
        row += V->m;
        pos += V->nnz;
    }
    node->jacobian = new_sparse_matrix(J);
}

// Copies values in the same child order as jacobian_init. The blocks line up only while each
// child's pattern is still the one counted at init.
void stack_eval_jacobian(expr* node) {
    stack_node* s = as_stack(node);
    int pos = 0;
    for (int c = 0; c < s->count; ++c) {
        expr* g = s->children[c];
        CSR_Matrix* V = g->jacobian->to_csr(g->jacobian);
        std::memcpy(node->jacobian->x + pos, V->x, (size_t)V->nnz * sizeof(double));
        pos += V->nnz;
    }
}

// Affine only when every child is; a stack with no children reports true.
bool stack_is_affine(expr* node) {
    stack_node* s = as_stack(node);
    for (int c = 0; c < s->count; ++c)
        if (!s->children[c]->is_affine(s->children[c])) return false;
    return true;
}

// Hessian of a single child passed through (the tests stack one nonlinear
// child at most next to affine ones); kept simple on purpose.
void stack_wsum_hess_init(expr* node) {
    stack_node* s = as_stack(node);
    int nnz = 0;
    // Each child's Hessian pattern must exist before its nnz is added to the bound.
    for (int c = 0; c < s->count; ++c) {
        wsum_hess_init(s->children[c]);
        nnz += s->children[c]->wsum_hess->nnz;
    }
    node->wsum_hess = new_sparse_matrix_alloc(node->n_vars, node->n_vars, nnz);
    CSR_Matrix* H = node->wsum_hess->to_csr(node->wsum_hess);
    // Builds the union pattern by summing the children's patterns pairwise into a growing matrix.
    // Each step starts from an empty accumulator and frees the previous one.
    CSR_Matrix* acc = new_CSR_matrix(node->n_vars, node->n_vars, 0);
    for (int c = 0; c < s->count; ++c) {
        CSR_Matrix* V = s->children[c]->wsum_hess->to_csr(s->children[c]->wsum_hess);
        CSR_Matrix* next = new_CSR_matrix(node->n_vars, node->n_vars, acc->nnz + V->nnz);
        sum_csr_alloc(acc, V, next);
        free_CSR_matrix(acc);
        acc = next;
    }
    // The union has at most the summed nnz allocated above, so the copies fit into H.
    std::memcpy(H->p, acc->p, ((size_t)node->n_vars + 1) * sizeof(int));
    std::memcpy(H->i, acc->i, (size_t)acc->nnz * sizeof(int));
    H->nnz = acc->nnz;
    node->wsum_hess->nnz = acc->nnz;
    free_CSR_matrix(acc);
}

void stack_eval_wsum_hess(expr* node, const double* w) {
    stack_node* s = as_stack(node);
    CSR_Matrix* H = node->wsum_hess->to_csr(node->wsum_hess);
    // Values are accumulated with +=, so they are cleared first on every call.
    std::fill(H->x, H->x + H->nnz, 0.0);
    int offset = 0;
    for (int c = 0; c < s->count; ++c) {
        expr* g = s->children[c];
        // Each child receives its own slice of the weights, shifted by the sizes of the children
        // before it.
        g->eval_wsum_hess(g, w + offset);
        offset += g->size;
        CSR_Matrix* V = g->wsum_hess->to_csr(g->wsum_hess);
        for (int r = 0; r < V->m; ++r)
            for (int k = V->p[r]; k < V->p[r + 1]; ++k) {
                // Finds the child's column inside row r of H. This needs sorted column indices in
                // every row of H, and every child entry must already be in H's union pattern,
                // which init guarantees.
                int* at = std::lower_bound(H->i + H->p[r], H->i + H->p[r + 1], V->i[k]);
                H->x[at - H->i] += V->x[k];
            }
    }
}

void stack_visit(expr* node, void (*visit)(expr*, void*), void* ctx) {
    ++test_stack_visits;
    stack_node* s = as_stack(node);
    // Visits the children in array order; the callback receives the same ctx for each child.
    for (int c = 0; c < s->count; ++c) visit(s->children[c], ctx);
}

void stack_free(expr* node) {
    stack_node* s = as_stack(node);
    // Releases the one reference per child that new_test_stack took, then the array itself.
    for (int c = 0; c < s->count; ++c) free_expr(s->children[c]);
    ketrin_free(s->children);
}

// ---- param_scale -----------------------------------------------------------

struct param_scale_node {
    expr base;
    // param is read only in forward, and only when a refresh is pending; coef caches its first
    // entry until the next refresh.
    expr* param;
    double coef;
};

param_scale_node* as_ps(expr* node) { return reinterpret_cast<param_scale_node*>(node); }

void ps_forward(expr* node, const double*) {
    param_scale_node* s = as_ps(node);
    // The constructor sets needs_refresh, so the first forward loads coef. A param value of 2.5
    // and a child value of 4 give 10.
    if (node->needs_refresh) {
        s->coef = s->param->value[0];
        node->needs_refresh = false;
    }
    expr* g = node->left;
    for (int k = 0; k < node->size; ++k) node->value[k] = s->coef * g->value[k];
}

void ps_jacobian_init(expr* node) {
    expr* g = node->left;
    jacobian_init(g);
    // Scaling by a constant keeps the child's Jacobian pattern; dwork holds one copy of coef per
    // row.
    node->jacobian = g->jacobian->copy_sparsity(g->jacobian);
    node->work->dwork = ketrin_alloc_array<double>((size_t)node->size);
}

void ps_eval_jacobian(expr* node) {
    expr* g = node->left;
    // Uses the coef cached by the last forward rather than rereading param.
    std::fill(node->work->dwork, node->work->dwork + node->size, as_ps(node)->coef);
    g->jacobian->DA_fill_values(node->work->dwork, g->jacobian, node->jacobian);
}

// A constant factor does not change affinity, so only the child decides.
bool ps_is_affine(expr* node) { return node->left->is_affine(node->left); }

void ps_wsum_hess_init(expr* node) {
    node->wsum_hess = new_sparse_matrix_alloc(node->n_vars, node->n_vars, 0);
}

void ps_eval_wsum_hess(expr*, const double*) {}

// Drops the reference to param taken in new_test_param_scale.
void ps_free(expr* node) { free_expr(as_ps(node)->param); }

}  // namespace

expr* new_test_square(expr* child) {
    expr* node = new_node_record<expr>();
    // The node has the child's shape and no free hook; its one child is kept in left with a
    // reference added.
    init_expr(node, child->d1, child->d2, child->n_vars, square_forward, square_jacobian_init,
              square_eval_jacobian, square_is_affine, square_wsum_hess_init,
              square_eval_wsum_hess, nullptr);
    node->left = child;
    expr_retain(child);
    return node;
}

expr* new_test_stack(expr** children, int count) {
    stack_node* s = new_node_record<stack_node>();
    int size = 0;
    for (int c = 0; c < count; ++c) size += children[c]->size;
    // The node is size × 1, and n_vars comes from the first child, so count must be at least 1.
    init_expr(&s->base, size, 1, children[0]->n_vars, stack_forward, stack_jacobian_init,
              stack_eval_jacobian, stack_is_affine, stack_wsum_hess_init, stack_eval_wsum_hess,
              stack_free);
    // visit_children is set after init_expr, which takes no visitor argument.
    s->base.visit_children = stack_visit;
    s->children = ketrin_alloc_array<expr*>((size_t)count);
    s->count = count;
    for (int c = 0; c < count; ++c) {
        s->children[c] = children[c];
        expr_retain(children[c]);
    }
    return &s->base;
}

expr* new_test_param_scale(expr* param, expr* child) {
    param_scale_node* s = new_node_record<param_scale_node>();
    init_expr(&s->base, child->d1, child->d2, child->n_vars, ps_forward, ps_jacobian_init,
              ps_eval_jacobian, ps_is_affine, ps_wsum_hess_init, ps_eval_wsum_hess, ps_free);
    s->base.left = child;
    expr_retain(child);
    s->param = param;
    expr_retain(param);
    // Forces the first forward to read coef from param.
    s->base.needs_refresh = true;
    return &s->base;
}

expr* random_linear(std::mt19937& rng, expr* v, int rows, double density) {
    // Column j of the local matrix refers to entry j of v, so its width is v->size.
    CsrPtr local = random_csr(rng, rows, v->size, density);
    CsrPtr A(new_CSR_matrix(rows, v->n_vars, local->nnz));
    copy_CSR_matrix(local.get(), A.get());
    // Widens the copy to the global width n_vars after it is copied.
    A->n = v->n_vars;
    // Shifts each column to the global numbering; with var_id 2, local column 1 becomes column 3.
    for (int k = 0; k < A->nnz; ++k) A->i[k] += v->var_id;
    std::vector<double> b = random_vector(rng, rows);
    return new_linear(v, A.get(), b.data());
}

void evaluate_root(expr* root, const std::vector<double>& x, const std::vector<double>& w) {
    // The sparsity phases run before any value phase. x must hold n_vars entries and w one weight
    // per entry of root.
    jacobian_init(root);
    wsum_hess_init(root);
    expr_forward(root, x.data());
    expr_eval_jacobian(root);
    root->eval_wsum_hess(root, w.data());
}
