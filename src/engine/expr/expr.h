// The expression node: every variable, parameter, linear map and atom begins
// with this record. A node holds its value (d1 x d2, column-major), its
// Jacobian with respect to all n_vars variables and the weighted sum of the
// Hessians of its entries, and the operations through which parents and the
// problem evaluate it.
#pragma once

#include <cstdint>

#include "engine/blocks/matrix.h"
#include "engine/runtime/memory.h"

extern "C" {

typedef struct expr expr;

// Per-node scratch; every field is optional and made by the atom that uses it.
typedef struct expr_work {
    double* dwork;
    int* iwork;
    CSC_Matrix* jacobian_csc;
    int* jacobian_csc_work;
    bool jacobian_csc_valid;
    double* local_jacobian_values;
    Matrix* hess_term1;
    Matrix* hess_term2;
} expr_work;

typedef void (*forward_fn)(expr* node, const double* x);
typedef void (*jacobian_init_fn)(expr* node);
typedef void (*wsum_hess_init_fn)(expr* node);
typedef void (*eval_jacobian_fn)(expr* node);
typedef void (*eval_wsum_hess_fn)(expr* node, const double* w);
typedef bool (*is_affine_fn)(expr* node);
typedef void (*local_jacobian_fn)(expr* node, double* out);
typedef void (*local_wsum_hess_fn)(expr* node, double* out, const double* w);
typedef void (*free_type_data_fn)(expr* node);
// Calls visit(child, ctx) for every child the node keeps outside left/right.
typedef void (*visit_children_fn)(expr* node, void (*visit)(expr* child, void* ctx), void* ctx);
// Reverse mode: adds the node's adjoint, through its local Jacobian (the
// derivative of its value with respect to its children's values), into the
// adjoints of its children. `scratch` holds at least size doubles.
typedef void (*vjp_fn)(expr* node, double* scratch);
// Forward on the entries [lo, hi) only, for atoms whose entry k depends on
// entry k of each child of the node's size and on whole values of its other
// children: a forward pass can then run a stretch of such nodes strip by
// strip, each strip's values still in cache when the next node reads them.
// `expr_forward_rows_nothing` marks a node whose value needs no work once its
// children are complete (a parameter, a contiguous slice).
typedef void (*forward_rows_fn)(expr* node, int lo, int hi);
// Reverse mode on the entries [lo, hi) only, for atoms with forward_rows: adds
// the node's adjoint rows [lo, hi) (adjoint_rows), through its local
// Jacobian, into its children's adjoints (adjoint_rows_push for a child of the
// node's size, entry k into entry k; into the whole adjoint of any other
// child). A gradient sweep then runs a stretch of such nodes backwards strip
// by strip (see ARCHITECTURE.md). Reads the same values as the atom's vjp.
typedef void (*vjp_rows_fn)(expr* node, int lo, int hi);

// A node's own second-order term, the part of its weighted Hessian that its
// children's Hessians do not give: a sum over pairs k of
//   coef[k] · (u_k v_kᵀ + v_k u_kᵀ),   u_k = row rows_a[k] of J_a, v_k = row rows_b[k] of J_b,
// where J_a, J_b are the Jacobians of children a and b and a null row list
// means row k. When a == b and the row lists are the same (elementwise
// atoms: J_aᵀ·diag(coef)·J_a), a pair counts once: coef[k] · u_k u_kᵀ.
typedef struct second_order_group {
    expr* a;
    expr* b;
    int n_pairs;
    const int* rows_a;
    const int* rows_b;
} second_order_group;
enum { KETRIN_MAX_SECOND_ORDER_GROUPS = 4 };
// Describes the node's groups (at most KETRIN_MAX_SECOND_ORDER_GROUPS) and
// returns their count; called in sparsity phases.
typedef int (*second_order_groups_fn)(expr* node, second_order_group* out);
// The coefficients of group g for the weights in the node's adjoint, one per
// pair (values of the last forward).
typedef void (*second_order_values_fn)(expr* node, int group, double* coef);

// What a node's forward_rows computes, for forward passes compiled into
// programs of row operations (src/engine/problem/forward_program.cpp):
// EXPR_ROW_OTHER when only the atom's own forward_rows knows.
enum {
    EXPR_ROW_OTHER = 0,
    EXPR_ROW_ADD,          // left + right
    EXPR_ROW_NEG,          // -left
    EXPR_ROW_SCALAR_MULT,  // left · a, a the 1 x 1 factor (scalar_mult_expr)
    EXPR_ROW_VECTOR_MULT,  // coef ∘ left (vector_mult_expr)
    EXPR_ROW_EMULT,        // left ∘ right
    EXPR_ROW_POWER,        // left^p (power_expr; p = 2: left · left)
    EXPR_ROW_SUM,          // the total of left's entries (sum_expr's lanes)
    EXPR_ROW_FUNC          // row_fn(left) entry by entry (elementwise atoms)
};

struct expr {
    int d1;
    int d2;
    int size;
    int n_vars;
    int refcount;
    int var_id;
    expr* left;
    expr* right;
    double* value;
    Matrix* jacobian;
    Matrix* wsum_hess;
    forward_fn forward;
    jacobian_init_fn jacobian_init;
    wsum_hess_init_fn wsum_hess_init;
    eval_jacobian_fn eval_jacobian;
    eval_wsum_hess_fn eval_wsum_hess;
    is_affine_fn is_affine;
    local_jacobian_fn local_jacobian;
    local_wsum_hess_fn local_wsum_hess;
    free_type_data_fn free_type_data;
    expr_work* work;
    bool needs_refresh;
    // Beyond the shared layout above: atoms that keep children in their own
    // data (a child array, say) set this so parameter updates reach them.
    visit_children_fn visit_children;
    // Number of the last graph walk that reached this node (see expr_walk).
    uint64_t walk_stamp;
    // Longest chain of nodes from here to a leaf, 0 until a host computes it.
    int depth;
    // Whether a variable lies below the node: 0 not yet known, 1 no, 2 yes;
    // memoised by the host when it wraps the node.
    signed char depends_on_vars;
    // Link of the list of nodes whose release is pending (see free_expr).
    expr* release_next;
    // Number of live problems whose graph holds the node.
    int n_problems;
    // The answer of is_affine, which cannot change once the node is built:
    // 0 not yet asked, 1 no, 2 yes (see expr_is_affine).
    signed char affine_memo;
    // An affine node's Jacobian values are current: they depend on parameters
    // only, so Jacobian passes skip the node until a refresh walk clears this.
    bool jacobian_constant_ready;
    // Reverse mode (see ARCHITECTURE.md): the adjoint of the node's entries,
    // size doubles lent by the sweeping problem's adjoint pool from the
    // node's first push of a sweep to the end of its own turn; the node's
    // vector-Jacobian product (null: the atom has none, and a problem over it
    // takes the forward path); its own second-order term (null: it has none,
    // the node is linear in its children).
    double* adjoint;
    // The reverse sweep that last wrote the adjoint: in any other sweep the
    // adjoint counts as zero, so sweeps need not clear them first.
    uint64_t adjoint_stamp;
    vjp_fn vjp;
    // The value is a run of a child's value (a slice), not the node's own
    // array: the child, which the node holds, outlives it.
    bool value_borrowed;
    second_order_groups_fn second_order_groups;
    second_order_values_fn second_order_values;
    // Null: the node is evaluated whole.
    forward_rows_fn forward_rows;
    // forward_rows adds entries [lo, hi) of the child into a total instead
    // (the strip starting at 0 starts it): the value is complete only after
    // the last strip, so no node reading it runs in the same stretch.
    bool forward_rows_reduces;
    // While a problem's forward pass runs the node's stretch strip by strip
    // and nothing reads the node's value afterwards, the node's entries of
    // the current strip (its own value array is then not written); null
    // otherwise. Row kernels reach entries through rows_of.
    double* strip_value;
    // What the atom's operations other than forward read: the node's own
    // value, and the values of `left` and `right`. False only where the atom
    // is known to read none of them (a node may then be kept strip by strip).
    bool reads_own_value;
    bool reads_children_values;
    // The vector-Jacobian product hands the node's adjoint array over
    // (adjoint_hand_over, adjoint_push_scaled) to the first of left, right
    // that can take it; the adjoint pool is sized knowing this.
    bool hands_over;
    // Position in the schedule being planned; meaningful only inside the
    // sparsity-phase planner that set it.
    int plan_position;
    // The node's Jacobian block was given back by the one problem holding the
    // node, none of whose passes reads it (expr_release_jacobian): a
    // structure phase that evaluates the node builds it again first
    // (expr_restore_jacobians).
    bool jacobian_released;
    // Reverse mode by strips: the node's vector-Jacobian product on rows
    // (null: the atom has none, a stretch holding the node is swept whole).
    vjp_rows_fn vjp_rows;
    // While a gradient sweep runs the node's stretch strip by strip and every
    // parent of the node lies in that stretch, the node's adjoint of the
    // current strip (no adjoint array then); null otherwise. `written`: a
    // parent wrote it in the current strip (the first push assigns).
    double* adjoint_strip;
    bool adjoint_strip_written;
    // vjp_rows gives left and right the node's adjoint rows unchanged, through
    // adjoint_rows_pass: a child kept strip by strip whose only parent is the
    // node may then share the node's strip buffer (no copy).
    bool vjp_rows_passes;
    // What forward_rows computes (EXPR_ROW_*).
    unsigned char row_op;
    // The value array was given back by the one problem holding the node,
    // which keeps the node strip by strip and never writes it
    // (expr_release_value): value is null until expr_restore_value makes it
    // again, before anything else evaluates the node or reads its value.
    bool value_released;
    // Nodes that read this node's value array in place (contiguous slices,
    // value_borrowed): while there are any, the array is never given back.
    int value_borrowers;
    // EXPR_ROW_FUNC: the function an elementwise atom applies to each entry
    // of left (the same call its forward_rows makes).
    double (*row_fn)(double);
};

void init_expr(expr* node, int d1, int d2, int n_vars, forward_fn forward,
               jacobian_init_fn jacobian_init, eval_jacobian_fn eval_jacobian,
               is_affine_fn is_affine, wsum_hess_init_fn wsum_hess_init,
               eval_wsum_hess_fn eval_wsum_hess, free_type_data_fn free_type_data);
void expr_retain(expr* node);
void free_expr(expr* node);
void jacobian_init(expr* node);
void wsum_hess_init(expr* node);
void jacobian_csc_init(expr* node);
void expr_set_needs_refresh(expr* node);
// The adjoint arrays of a problem's reverse sweeps. A sweep lends a node an
// array of its size at the node's first push and takes it back at the end of
// the node's turn, so it needs only as many arrays as adjoints are live at
// once (counted, per size, in the sparsity phase: `adjoint_pool_plan`).
typedef struct adjoint_pool {
    int n_classes;
    int* size;        // array sizes, ascending
    int* capacity;    // arrays of each size
    int* first;       // class c's arrays are free[first[c] .. first[c] + n_free[c])
    int* n_free;
    double** free;
    double** block;   // class c's arrays, one block each (capacity * size doubles)
} adjoint_pool;
// The pool of the sweep in progress.
extern adjoint_pool* ketrin_sweep_pool;
void free_adjoint_pool(adjoint_pool* pool);
// The class of arrays of `size` doubles, or -1.
int adjoint_pool_class(const adjoint_pool* pool, int size);
// Makes every array of the pool free again (at the start of a sweep).
void adjoint_pool_reset(adjoint_pool* pool);
// An array of `size` doubles from the current sweep's pool. The pool is sized
// for the most adjoints a sweep can hold at once: running dry is an internal
// fault, reported as such.
double* adjoint_pool_take(int size);
// Gives the node's array back at the end of its turn in the sweep (nothing
// when the sweep did not write the node or the node handed its array on).
void adjoint_release(expr* node);
// The current reverse sweep (see adjoint_stamp) and the start of a new one.
// A sweep for second-order weights passes nothing to affine nodes (their own
// terms are zero): it starts with affine_unneeded set.
extern uint64_t ketrin_sweep_stamp;
extern bool ketrin_sweep_skips_affine;
uint64_t expr_begin_sweep(bool affine_unneeded);
// Whether the variables the node depends on are known to be none (then no
// adjoint needs to reach it); filled by the host or by a new problem.
void expr_fill_depends_on_vars(expr* node);

// The vector-Jacobian product of a node with nothing to push to: the leaves
// (a variable's adjoint is read by the problem, a parameter's is not needed).
void expr_vjp_none(expr* node, double* scratch);
// What the refresh walk does to each node it reaches (a visit for expr_walk):
// derived data, column caches and constant Jacobian values are made stale.
void expr_mark_for_refresh(expr* node, void* ctx);
// The node's is_affine, asked once: atoms ask their children through this, so
// a graph with shared nodes is asked once per node, not once per path.
bool expr_is_affine(expr* node);
// Visits every node reachable from the roots exactly once (following left,
// right and visit_children), with an explicit stack instead of recursion.
// Returns the walk's stamp: afterwards a node was reached iff its walk_stamp
// equals it. `visit` (may be null) must not start another walk.
uint64_t expr_walk(expr* const* roots, int n_roots, void (*visit)(expr* node, void* ctx), void* ctx);
// The schedule of the graph below the roots: every node once, children
// (left, right and visit_children) before their parents. Returns the count
// and a new tracked array in *order, owned by the caller.
int expr_schedule(expr* const* roots, int n_roots, expr*** order);
// Runs `forward` of each scheduled node in order: every value is computed
// once, after those it reads.
void expr_run_forward(expr* const* order, int count, const double* x);
void expr_forward_rows_nothing(expr* node, int lo, int hi);
// A stretch order[begin, end) of a schedule: with `size` 0 its nodes run
// whole, one after the other; otherwise strip by strip over [0, size), every
// node of the stretch on one strip before the next strip (each node either
// has forward_rows for entries of that size or needs no work).
typedef struct forward_run {
    int begin;
    int end;
    int size;
    int strip;
} forward_run;
// Counts the copies of x into variable nodes made by their `forward` (a
// standalone evaluation, or the per-node path): a problem's record holds x in
// its variable nodes, and such a copy may move it without the problem knowing.
extern uint64_t ketrin_variable_writes;
// Entries per strip when a schedule is planned (tests lower it to reach the
// strip path on small graphs). Stretches of fewer than two strips, or with
// fewer than two nodes that compute, run whole.
extern int ketrin_forward_strip;
// Splits a schedule into stretches; returns their count and a new tracked
// array in *runs, owned by the caller.
int expr_plan_forward_runs(expr* const* order, int count, forward_run** runs);
// The forward pass of a schedule by its stretches: the same values as
// expr_run_forward, entry by entry.
void expr_run_forward_runs(expr* const* order, const forward_run* runs, int n_runs, const double* x);
// The value of a node and of everything below it at x, each node once.
void expr_forward(expr* node, const double* x);
// Runs `eval_jacobian` of each scheduled node that has a Jacobian block, in
// order: every Jacobian's values once, after its children's.
void expr_run_eval_jacobian(expr* const* order, int count);
// Builds again, children first, the Jacobian blocks of the scheduled nodes
// that expr_release_jacobian gave back: every structure phase whose
// schedule is evaluated by expr_run_eval_jacobian calls it first.
void expr_restore_jacobians(expr* const* order, int count);
// Gives back the node's Jacobian block, whose pattern is borrowed (nothing
// else points into what is freed), and marks it for expr_restore_jacobians.
void expr_release_jacobian(expr* node);
// Gives back the node's value array (not a borrowed one) and marks it for
// expr_restore_value; counted in ketrin_released_values for the tests.
void expr_release_value(expr* node);
// Makes again, zero-filled, the value array of a node whose array was given
// back: before a forward that is not the releasing problem's, a new problem
// over the node, or a slice that reads the node's array in place.
void expr_restore_value(expr* node);
void expr_restore_values(expr* const* order, int count);
extern uint64_t ketrin_released_values;
// The Jacobian values of a node and of everything below it, each node once
// (relies on the values of the last forward).
void expr_eval_jacobian(expr* node);
// The same walk with its stack in `buffer` (capacity entries) as long as it
// fits: with a buffer as large as the graph's node count it allocates nothing.
uint64_t expr_walk_in(expr* const* roots, int n_roots, void (*visit)(expr* node, void* ctx),
                      void* ctx, expr** buffer, size_t capacity);

}  // extern "C"

// Allocates a node record of type T zero-filled (T begins with expr).
template <typename T>
inline T* new_node_record() {
    return ketrin_must(ketrin_zero_array<T>(1));
}

// Entries lo.. of a node's value as a row kernel reads or writes them: the
// strip buffer of a node kept strip by strip, else its value array.
inline double* rows_of(expr* node, int lo) { return node->strip_value ? node->strip_value : node->value + lo; }

// Whether the node computes its entries strip by strip (not whole, and not a
// node that needs no work).
inline bool computes_rows(const expr* node) {
    return node->forward_rows && node->forward_rows != expr_forward_rows_nothing;
}

// ---- adjoint pushes ----------------------------------------------------------

// Whether the node's adjoint was written in the current sweep.
inline bool adjoint_live(const expr* node) { return node->adjoint_stamp == ketrin_sweep_stamp; }

// Whether a push into the child can be skipped: nothing below it is a
// variable, or the sweep only weighs non-affine nodes and it is affine.
inline bool adjoint_unneeded(const expr* child) {
    return child->depends_on_vars == 1 || (ketrin_sweep_skips_affine && child->affine_memo == 2);
}

// Adds value(k) into the child's adjoint for every k < child->size; the first
// push of a sweep assigns instead.
// Gives a child that the sweep has not written yet its array.
inline double* adjoint_claim(expr* child) {
    child->adjoint_stamp = ketrin_sweep_stamp;
    child->adjoint = adjoint_pool_take(child->size);
    return child->adjoint;
}

template <typename F>
inline void adjoint_push_all(expr* child, F value) {
    if (adjoint_unneeded(child)) return;
    int n = child->size;
    if (!adjoint_live(child)) {
        double* w = adjoint_claim(child);
        for (int k = 0; k < n; ++k) w[k] = value(k);
    } else {
        double* w = child->adjoint;
        for (int k = 0; k < n; ++k) w[k] += value(k);
    }
}

// Hands the node's adjoint array over to a child of the same size that the
// sweep has not written yet, in place of a copy: the node's weight is complete
// once its own vector-Jacobian product runs and is read no more (the node
// keeps no array then). False when the child needs a push instead.
inline bool adjoint_hand_over(expr* node, expr* child) {
    if (child == node || child->size != node->size || adjoint_unneeded(child) || adjoint_live(child))
        return false;
    child->adjoint = node->adjoint;
    node->adjoint = nullptr;
    child->adjoint_stamp = ketrin_sweep_stamp;
    return true;
}

// child adjoint += factor(k)·adjoint(k) for a node with one child pushed to.
// When the child can take the node's array (see adjoint_hand_over), the array
// is scaled in place and handed over: the product is formed where the
// adjoint already is, with no second array to write.
template <typename F>
inline void adjoint_push_scaled(expr* node, expr* child, F factor) {
    if (adjoint_unneeded(child)) return;
    double* w = node->adjoint;
    if (child != node && child->size == node->size && !adjoint_live(child)) {
        for (int k = 0; k < node->size; ++k) w[k] = factor(k) * w[k];
        adjoint_hand_over(node, child);
        return;
    }
    adjoint_push_all(child, [w, &factor](int k) { return factor(k) * w[k]; });
}

// ---- adjoint pushes by rows (vjp_rows) ---------------------------------------------

// The node's adjoint entries lo.. in a sweep by strips: its strip buffer, or
// its adjoint array.
inline const double* adjoint_rows(const expr* node, int lo) {
    return node->adjoint_strip ? node->adjoint_strip : node->adjoint + lo;
}

// Adds value(k) into the child's adjoint entry offset + lo + k for every
// k < hi - lo. A child kept strip by strip (offset 0) takes the first push of
// a strip as is; any other child's adjoint was made ready by the sweep (live,
// cleared ahead of the strip where this stretch writes it first).
template <typename F>
inline void adjoint_rows_push(expr* child, int lo, int hi, int offset, F value) {
    if (adjoint_unneeded(child)) return;
    const int n = hi - lo;
    if (double* w = child->adjoint_strip) {
        if (!child->adjoint_strip_written) {
            child->adjoint_strip_written = true;
            for (int k = 0; k < n; ++k) w[k] = value(k);
        } else {
            for (int k = 0; k < n; ++k) w[k] += value(k);
        }
        return;
    }
    double* w = child->adjoint + offset + lo;
    for (int k = 0; k < n; ++k) w[k] += value(k);
}

// Gives the child the node's adjoint rows w unchanged: nothing to copy when
// the child shares the node's strip buffer (see vjp_rows_passes).
inline void adjoint_rows_pass(expr* child, int lo, int hi, const double* w) {
    if (child->adjoint_strip == w) {
        child->adjoint_strip_written = true;
        return;
    }
    adjoint_rows_push(child, lo, hi, 0, [w](int k) { return w[k]; });
}

// The child's adjoint to add into, cleared first when the sweep has not yet
// written it; null when the push can be skipped.
inline double* adjoint_accumulator(expr* child) {
    if (adjoint_unneeded(child)) return nullptr;
    if (!adjoint_live(child)) {
        double* w = adjoint_claim(child);
        for (int k = 0; k < child->size; ++k) w[k] = 0.0;
    }
    return child->adjoint;
}
