// The Jacobians the Hessian's terms read. A term argument whose graph down to
// its affine nodes is made of add, neg, scalar and vector multiples by
// parameters and powers (atoms whose row k is a scaled sum of their
// children's rows k, jacobian_steps.h) gets a recipe: its Jacobian is the sum
// of pieces, one per path to an affine node L,
//   row k of J = scale · Π factors(k) · row k of J_L,
// where a factor is a multiple's value (its factor depends on parameters
// only) or a power's p·g_k^(p-1). The pieces write the argument's values
// straight from J_L (a variable's J_L is the identity and is not read), so
// the nodes in between are not evaluated; their Jacobians stay for the passes
// that read them (the constraint Jacobian, the objective's Jacobians).
//
// Where the pieces cover every position of the argument's Jacobian once,
// each writes its positions (no zero fill), and a piece without a power,
// whose values change only with parameters, is written once per parameter
// epoch. Otherwise (operands of an add that overlap) the values are cleared
// and every piece adds. A piece from an affine node with one entry per row
// landing at a constant step keeps no position list.
#include <algorithm>
#include <cmath>

#include "engine/atoms/jacobian_steps.h"
#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"

using namespace ketrin_problem;

extern "C" {
uint64_t ketrin_hessian_recipe_pieces = 0;
}

namespace {

constexpr int kMaxFactors = 4;
constexpr int kMaxPieces = 16;

enum factor_kind : unsigned char { FACTOR_SCALAR, FACTOR_VECTOR, FACTOR_POWER };

// SCALAR, VECTOR: the multiplier node, read at its value; POWER: the power's
// child, whose value g gives p·g^(p-1).
struct recipe_factor {
    expr* node;
    double exponent;
    factor_kind kind;
};

struct recipe_piece {
    expr* leaf;
    // the leaf is a variable: row k has one entry 1 in column var_id + k
    bool variable_leaf;
    // the leaf's values are all 1 in this parameter epoch (a selection of
    // variables, say): they are not read
    bool unit_leaf;
    double scale;
    int n_factors;
    recipe_factor factors[kMaxFactors];
    // its values change with the point (a power on the path)
    bool varies;
    // entry k of the leaf (one per row) lands at first + k·step
    bool strided;
    int first;
    int step;
    // otherwise: the position of each leaf entry in the argument's values
    int* positions;
};

struct argument_recipe {
    expr* node;
    int first_piece;
    int n_pieces;
    // the pieces cover every position once: they assign
    bool assign;
};

}  // namespace

struct argument_recipes {
    argument_recipe* args;
    int n_args;
    recipe_piece* pieces;
    int n_pieces;
    int* positions;
    // the pieces that do not vary were written at parameter epoch `epoch`
    bool constants_written;
    uint64_t epoch;
};

namespace {

bool no_vars_below(expr* node) {
    expr_fill_depends_on_vars(node);
    return node->depends_on_vars == 1;
}

// The pieces of `node`'s Jacobian for a path carrying `path`; false when some
// node on the way has no recipe or the limits are passed.
bool expand(expr* node, const recipe_piece& path, recipe_piece* out, int* n_out, int budget) {
    if (budget <= 0) return false;
    if (expr_is_affine(node)) {
        if (no_vars_below(node)) return true;  // no entries: nothing to add
        bool variable = node->var_id != -1;
        if (!variable && (!node->jacobian || node->jacobian->is_pd || node->jacobian->is_spd)) return false;
        if (*n_out == kMaxPieces) return false;
        recipe_piece piece = path;
        piece.leaf = node;
        piece.variable_leaf = variable;
        out[(*n_out)++] = piece;
        return true;
    }
    jacobian_step step{};
    if (!shape_jacobian_step(node, &step) && !mult_jacobian_step(node, &step) && !power_jacobian_step(node, &step))
        return false;
    expr* child = node->left;
    if (!child || child->size != node->size) return false;
    recipe_piece next = path;
    switch (step.kind) {
        case JACOBIAN_STEP_ADD:
            if (!node->right || node->right->size != node->size) return false;
            return expand(child, path, out, n_out, budget - 1) && expand(node->right, path, out, n_out, budget - 1);
        case JACOBIAN_STEP_NEG:
            next.scale = -next.scale;
            break;
        case JACOBIAN_STEP_SCALAR:
        case JACOBIAN_STEP_VECTOR:
            if (!step.factor || !no_vars_below(step.factor) || next.n_factors == kMaxFactors) return false;
            if (step.kind == JACOBIAN_STEP_VECTOR && step.factor->size != node->size) return false;
            next.factors[next.n_factors++] =
                recipe_factor{step.factor, 0.0, step.kind == JACOBIAN_STEP_SCALAR ? FACTOR_SCALAR : FACTOR_VECTOR};
            break;
        case JACOBIAN_STEP_POWER:
            if (next.n_factors == kMaxFactors) return false;
            next.factors[next.n_factors++] = recipe_factor{child, step.exponent, FACTOR_POWER};
            next.varies = true;
            break;
        default:
            return false;
    }
    return expand(child, next, out, n_out, budget - 1);
}

// The pieces of a term argument, or 0 when it gets no recipe.
int recipe_of(expr* node, recipe_piece* out) {
    if (expr_is_affine(node) || !node->jacobian || node->jacobian->is_pd || node->jacobian->is_spd) return 0;
    recipe_piece path{};
    path.scale = 1.0;
    int n = 0;
    if (!expand(node, path, out, &n, 64)) return 0;
    return n;
}

// Position of column c in row r of A, or -1.
int position_in(const CSR_Matrix* A, int r, int c) {
    const int* first = A->i + A->p[r];
    const int* last = A->i + A->p[r + 1];
    const int* hit = std::lower_bound(first, last, c);
    return hit != last && *hit == c ? (int)(hit - A->i) : -1;
}

// The leaf's entries: n_entries, and for each its row and column.
template <typename Visit>
void for_each_leaf_entry(const recipe_piece& piece, int rows, Visit visit) {
    if (piece.variable_leaf) {
        for (int k = 0; k < rows; ++k) visit(k, k, piece.leaf->var_id + k);
        return;
    }
    const CSR_Matrix* L = view(piece.leaf->jacobian);
    for (int r = 0; r < rows; ++r)
        for (int j = L->p[r]; j < L->p[r + 1]; ++j) visit(j, r, L->i[j]);
}

int leaf_entries(const recipe_piece& piece) {
    return piece.variable_leaf ? piece.leaf->size : view(piece.leaf->jacobian)->nnz;
}

// Whether every leaf entry of the pieces lands in the argument's pattern.
bool fits_pattern(expr* node, const recipe_piece* pieces, int count) {
    const CSR_Matrix* J = view(node->jacobian);
    if (J->m != node->size) return false;
    for (int p = 0; p < count; ++p) {
        if (!pieces[p].variable_leaf && view(pieces[p].leaf->jacobian)->m != node->size) return false;
        bool inside = true;
        for_each_leaf_entry(pieces[p], node->size, [&](int, int row, int col) {
            if (inside && position_in(J, row, col) < 0) inside = false;
        });
        if (!inside) return false;
    }
    return true;
}

double power_slope(double g, double p) {
    if (p == 0.0) return 0.0;
    if (p == 2.0) return g * 2.0;
    return std::pow(g, p - 1.0) * p;
}

// Writes (assign) or adds one piece's values into the argument's values.
void run_piece(const recipe_piece& piece, int rows, double* out, bool assign) {
    ++ketrin_hessian_recipe_pieces;
    double s = piece.scale;
    const double* vec[kMaxFactors];
    const double* pow_src[kMaxFactors];
    double pow_p[kMaxFactors];
    int n_vec = 0, n_pow = 0;
    for (int f = 0; f < piece.n_factors; ++f) {
        const recipe_factor& F = piece.factors[f];
        if (F.kind == FACTOR_SCALAR) {
            s *= F.node->value[0];
        } else if (F.kind == FACTOR_VECTOR) {
            vec[n_vec++] = F.node->value;
        } else {
            pow_src[n_pow] = F.node->value;
            pow_p[n_pow++] = F.exponent;
        }
    }
    const double* Lx = piece.variable_leaf || piece.unit_leaf ? nullptr : view(piece.leaf->jacobian)->x;
    auto put = [out, assign](int64_t at, double v) {
        if (assign)
            out[at] = v;
        else
            out[at] += v;
    };
    if (piece.strided && n_vec == 0 && n_pow == 1 && pow_p[0] == 2.0) {
        // the common square: J[first + step·k] = 2·s·g_k·L_k
        const double* g = pow_src[0];
        double c = s * 2.0;
        int64_t at = piece.first;
        if (!Lx) {
            for (int k = 0; k < rows; ++k, at += piece.step) put(at, c * g[k]);
        } else {
            for (int k = 0; k < rows; ++k, at += piece.step) put(at, c * g[k] * Lx[k]);
        }
        return;
    }
    auto row_factor = [&](int r) {
        double m = s;
        for (int f = 0; f < n_vec; ++f) m *= vec[f][r];
        for (int f = 0; f < n_pow; ++f) m *= power_slope(pow_src[f][r], pow_p[f]);
        return m;
    };
    if (piece.strided) {
        int64_t at = piece.first;
        for (int k = 0; k < rows; ++k, at += piece.step) put(at, Lx ? row_factor(k) * Lx[k] : row_factor(k));
        return;
    }
    const int* pos = piece.positions;
    if (piece.variable_leaf) {
        for (int k = 0; k < rows; ++k) put(pos[k], row_factor(k));
        return;
    }
    const CSR_Matrix* L = view(piece.leaf->jacobian);
    for (int r = 0; r < rows; ++r) {
        if (L->p[r] == L->p[r + 1]) continue;
        double m = row_factor(r);
        for (int j = L->p[r]; j < L->p[r + 1]; ++j) put(pos[j], Lx ? m * Lx[j] : m);
    }
}

}  // namespace

namespace ketrin_problem {

void free_argument_recipes(argument_recipes* r) {
    if (!r) return;
    ketrin_free(r->args);
    ketrin_free(r->pieces);
    ketrin_free(r->positions);
    ketrin_free(r);
}

argument_recipes* plan_argument_recipes(expr* const* args, int n_args, expr*** order, int* order_count) {
    // the distinct arguments
    expr** distinct = ketrin_must(ketrin_alloc_array<expr*>((size_t)std::max(n_args, 1)));
    auto release_distinct = ketrin_on_failure([&] { ketrin_free(distinct); });
    std::copy(args, args + n_args, distinct);
    std::sort(distinct, distinct + n_args);
    int n = (int)(std::unique(distinct, distinct + n_args) - distinct);
    // pieces per argument (0: evaluated by its own eval_jacobian)
    int* made = ketrin_must(ketrin_zero_array<int>((size_t)std::max(n, 1)));
    auto release_made = ketrin_on_failure([&] { ketrin_free(made); });
    recipe_piece scratch[kMaxPieces];
    int evaluated = 0;
    for (int k = 0; k < n; ++k) {
        made[k] = recipe_of(distinct[k], scratch);
        if (made[k] && !fits_pattern(distinct[k], scratch, made[k])) made[k] = 0;
        if (!made[k]) ++evaluated;
    }
    // An argument below one evaluated by eval_jacobian has its Jacobian
    // computed by that schedule anyway.
    expr** roots = ketrin_must(ketrin_alloc_array<expr*>((size_t)n * kMaxPieces + 1));
    auto release_roots = ketrin_on_failure([&] { ketrin_free(roots); });
    int n_roots = 0;
    for (int k = 0; k < n; ++k)
        if (!made[k]) roots[n_roots++] = distinct[k];
    if (n_roots > 0) {
        uint64_t stamp = expr_walk(roots, n_roots, nullptr, nullptr);
        for (int k = 0; k < n; ++k)
            if (made[k] && distinct[k]->walk_stamp == stamp) made[k] = 0;
    }
    int n_recipes = 0, n_pieces = 0;
    for (int k = 0; k < n; ++k)
        if (made[k]) {
            ++n_recipes;
            n_pieces += made[k];
        }
    argument_recipes* r = nullptr;
    auto release_r = ketrin_on_failure([&] { free_argument_recipes(r); });
    if (n_recipes > 0) {
        r = ketrin_must(ketrin_zero_array<argument_recipes>(1));
        r->args = ketrin_must(ketrin_zero_array<argument_recipe>((size_t)n_recipes));
        r->pieces = ketrin_must(ketrin_zero_array<recipe_piece>((size_t)n_pieces));
        // the pieces, and the positions they need
        int64_t listed = 0;
        // how often the pieces reach each position, one array for every argument
        int largest = 1;
        for (int k = 0; k < n; ++k)
            if (made[k]) largest = std::max(largest, view(distinct[k]->jacobian)->nnz);
        int* hits = ketrin_must(ketrin_alloc_array<int>((size_t)largest));
        auto release_hits = ketrin_on_failure([&] { ketrin_free(hits); });
        for (int k = 0; k < n; ++k) {
            if (!made[k]) continue;
            expr* node = distinct[k];
            int count = recipe_of(node, scratch);
            argument_recipe& a = r->args[r->n_args++];
            a.node = node;
            a.first_piece = r->n_pieces;
            a.n_pieces = count;
            const CSR_Matrix* J = view(node->jacobian);
            std::fill(hits, hits + J->nnz, 0);
            for (int p = 0; p < count; ++p) {
                recipe_piece& piece = r->pieces[r->n_pieces++];
                piece = scratch[p];
                int first = -1, second = -1;
                bool one_per_row = true;
                if (!piece.variable_leaf) {
                    const CSR_Matrix* L = view(piece.leaf->jacobian);
                    one_per_row = L->m == node->size && L->nnz == node->size;
                    for (int row = 0; one_per_row && row < L->m; ++row) one_per_row = L->p[row] == row;
                }
                bool strided = one_per_row;
                for_each_leaf_entry(piece, node->size, [&](int j, int row, int col) {
                    int at = position_in(J, row, col);
                    ++hits[at];
                    if (j == 0) first = at;
                    if (j == 1) second = at;
                    if (strided && j > 1 && (int64_t)at - first != (int64_t)j * ((int64_t)second - first))
                        strided = false;
                });
                piece.strided = strided;
                piece.first = first < 0 ? 0 : first;
                piece.step = second < 0 ? 0 : second - first;
                if (!strided) listed += leaf_entries(piece);
            }
            a.assign = true;
            for (int q = 0; q < J->nnz; ++q)
                if (hits[q] != 1) a.assign = false;
        }
        ketrin_free(hits);
        hits = nullptr;
        release_hits.dismiss();
        int total = ketrin_int_count(listed, "problem_init_hessian", "the argument recipes' positions");
        r->positions = ketrin_must(ketrin_alloc_array<int>((size_t)std::max(total, 1)));
        int* to = r->positions;
        for (int a = 0; a < r->n_args; ++a) {
            expr* node = r->args[a].node;
            const CSR_Matrix* J = view(node->jacobian);
            for (int p = 0; p < r->args[a].n_pieces; ++p) {
                recipe_piece& piece = r->pieces[r->args[a].first_piece + p];
                if (piece.strided) continue;
                piece.positions = to;
                for_each_leaf_entry(piece, node->size, [&](int j, int row, int col) { to[j] = position_in(J, row, col); });
                to += leaf_entries(piece);
            }
        }
        // the affine nodes the pieces read join the schedule
        for (int p = 0; p < r->n_pieces; ++p)
            if (!r->pieces[p].variable_leaf) roots[n_roots++] = r->pieces[p].leaf;
    }
    *order_count = expr_schedule(roots, n_roots, order);
    ketrin_free(roots);
    release_roots.dismiss();
    ketrin_free(made);
    release_made.dismiss();
    ketrin_free(distinct);
    release_distinct.dismiss();
    release_r.dismiss();
    return r;
}

void run_argument_recipes(problem* prob, argument_recipes* r) {
    if (!r) return;
    bool constants_current = r->constants_written && r->epoch == prob->param_epoch;
    if (!constants_current)  // the affine nodes' values changed, or are new
        for (int p = 0; p < r->n_pieces; ++p) {
            recipe_piece& piece = r->pieces[p];
            piece.unit_leaf = false;
            if (piece.variable_leaf) continue;
            const CSR_Matrix* L = view(piece.leaf->jacobian);
            piece.unit_leaf = std::all_of(L->x, L->x + L->nnz, [](double v) { return v == 1.0; });
        }
    for (int a = 0; a < r->n_args; ++a) {
        const argument_recipe& arg = r->args[a];
        expr* node = arg.node;
        double* out = view(node->jacobian)->x;
        if (!arg.assign) std::fill(out, out + node->jacobian->nnz, 0.0);
        for (int p = 0; p < arg.n_pieces; ++p) {
            const recipe_piece& piece = r->pieces[arg.first_piece + p];
            if (arg.assign && !piece.varies && constants_current) continue;
            run_piece(piece, node->size, out, arg.assign);
        }
    }
    r->constants_written = true;
    r->epoch = prob->param_epoch;
}

}  // namespace ketrin_problem
