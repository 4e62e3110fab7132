// What the files of the problem driver share, inside src/engine/problem/
// only: the timer of the report, the record's step bookkeeping, the strip
// lease of a forward pass, the lending of the adjoint pool, and the plans
// each file makes for the others. Not part of the engine's interface
// (problem.h is); C++ linkage, in one namespace.
#pragma once

#include <algorithm>
#include <chrono>

#include "engine/problem/problem.h"
#include "engine/runtime/memory.h"

struct argument_recipes;

namespace ketrin_problem {

// Adds the wall time of its scope, in seconds, to an accumulator.
class ScopedTimer {
  public:
    explicit ScopedTimer(double& total) : total_(total), start_(Clock::now()) {}
    ~ScopedTimer() { total_ += std::chrono::duration<double>(Clock::now() - start_).count(); }

  private:
    using Clock = std::chrono::steady_clock;
    double& total_;
    Clock::time_point start_;
};

inline CSR_Matrix* view(Matrix* M) { return M->to_csr(M); }

inline bool affine(expr* node) { return expr_is_affine(node); }

// Records a step whose inputs were current: derivative values computed from
// forward values of another point (or of no point) are never recorded as done.
inline void record_step(problem* prob, unsigned step, unsigned needs) {
    if (problem_steps_done(prob, needs)) prob->steps |= step;
}

// A pass left by a failure (a host callback's error, an interrupt) may have
// overwritten part of what the record says is current: node values in a
// forward, the Jacobian values of nodes shared by the objective and the
// constraints in a derivative pass. It forgets those steps, so that nothing
// is later read from a partial pass, and ends the sweep it may have begun.
constexpr unsigned kAllSteps = ~0u;
constexpr unsigned kDerivativeSteps =
    PROBLEM_STEP_GRADIENT | PROBLEM_STEP_JACOBIAN | PROBLEM_STEP_OBJECTIVE_JACOBIANS;

inline auto forget_on_failure(problem* prob, unsigned steps) {
    return ketrin_on_failure([prob, steps] {
        prob->steps &= ~steps;
        ketrin_sweep_pool = nullptr;
    });
}

// The Jacobian values of every node of the objective, at the point of the
// last forward (the per-node Hessian blocks read them).
inline void objective_jacobians(problem* prob) {
    expr_run_eval_jacobian(prob->objective_order, prob->objective_order_count);
    record_step(prob, PROBLEM_STEP_OBJECTIVE_JACOBIANS, PROBLEM_STEP_OBJECTIVE);
}

// ---- the point of the record (point_record.cpp) --------------------------------

// Chooses which variable nodes hold runs of the recorded x (new_problem).
void plan_point_record(problem* prob);

// Brings the record and every variable node of the graph to x; true when x
// differs from the recorded point (or there was none).
bool record_point(problem* prob, const double* x);

// ---- values kept strip by strip (strip_values.cpp) ------------------------------

// Chooses the nodes kept strip by strip and their buffers (new_problem).
void plan_strip_values(problem* prob);

// Gives back the value arrays of the nodes kept strip by strip that this
// problem alone holds (the end of new_problem: nothing fails after it).
void release_strip_values(problem* prob);

// Lends the strip buffers to the nodes kept strip by strip in one forward
// pass (nodes [first, first + count) of the list), and takes them back when
// the pass ends, even by a failure: outside the pass every node's rows are
// its value array.
struct strip_lease {
    expr* const* nodes;
    int count;
    strip_lease(problem* prob, int first, int count_) : nodes(prob->strip_nodes + first), count(count_) {
        for (int i = 0; i < count; ++i)
            nodes[i]->strip_value = prob->strip_buffers + (size_t)prob->strip_slots[first + i] * prob->strip_length;
    }
    ~strip_lease() {
        for (int i = 0; i < count; ++i) nodes[i]->strip_value = nullptr;
    }
};

// ---- reverse mode (adjoints.cpp) ------------------------------------------------

// Whether every node of a schedule has a vector-Jacobian product.
bool all_have_vjp(expr* const* order, int count);

// The largest node of a schedule, in doubles.
int largest_node(expr* const* order, int count);

// Sizes the problem's adjoint pool for its reverse sweeps.
void plan_adjoints(problem* prob, expr* const* hessian_order, int hessian_count);

// Lends the problem's adjoint arrays to the sweep about to start.
inline void begin_pooled_sweep(problem* prob, bool affine_unneeded) {
    ketrin_sweep_pool = prob->adjoints;
    adjoint_pool_reset(prob->adjoints);
    expr_begin_sweep(affine_unneeded);
}

// ---- the Jacobians the Hessian's terms read (hessian_arguments.cpp) -------------

void free_argument_recipes(argument_recipes* recipes);

// The recipes of the term arguments args[0 .. n_args) that get one (null when
// none does), and in *order the schedule whose Jacobian pass, followed by
// run_argument_recipes, gives every argument's Jacobian values.
argument_recipes* plan_argument_recipes(expr* const* args, int n_args, expr*** order, int* order_count);

// The recipes' values (after the schedule's Jacobian pass).
void run_argument_recipes(problem* prob, argument_recipes* recipes);

// ---- the gradient's stretches by strips (gradient_strips.cpp) -------------------

// A node whose adjoint a stretch swept by strips writes without owning it:
// claimed (when no parent after the stretch wrote it) at the stretch's start
// and cleared ahead of each strip up to `reach` entries past the strip's end
// (-1: cleared whole when claimed). `pos`: its place in the objective's schedule.
struct strip_target {
    expr* node;
    int pos;
    int reach;
};

// A stretch of the objective's schedule [begin, end) swept backwards strip by
// strip over `size` rows, `strip` at a time. Ranges of the plan's lists:
// targets; `rows`, the nodes running vjp_rows, in reverse schedule order;
// `kept`, the nodes whose adjoints live in strip buffers (slots); nodes
// without rows (slices of another size than the stretch's), swept whole in
// reverse schedule order: `pre` before the strips (no parent in the stretch:
// their adjoints are complete when it starts), `post` after them.
struct gradient_stretch {
    int begin, end, size, strip;
    int targets, n_targets;
    int rows, n_rows;
    int kept, n_kept;
    int pre, n_pre;
    int post, n_post;
    // Its compiled instructions (gradient_program.cpp): code[code, code +
    // n_code) of the plan, n_code -1 when the stretch runs vjp_rows instead.
    int code, n_code;
};

struct reverse_instruction;

}  // namespace ketrin_problem

struct gradient_strip_plan {
    ketrin_problem::gradient_stretch* stretches;  // by begin, ascending
    int n_stretches;
    ketrin_problem::strip_target* targets;
    int* cleared;  // per target, entries cleared so far in the current sweep
    expr** rows;
    expr** kept;
    int* slots;
    expr** post;  // the pre and post lists
    double* buffers;  // n_slots buffers of `strip` doubles
    int n_slots;
    // The compiled sweep: instructions of the stretches compiled, and the
    // strip buffers of the adjoints they keep (program_slots of `strip`).
    ketrin_problem::reverse_instruction* code;
    int n_code;
    double* program_buffers;
    int program_slots;
};

namespace ketrin_problem {

// Plans the objective's stretches swept by strips (once; null when none).
gradient_strip_plan* make_gradient_strip_plan(problem* prob);
void free_gradient_strip_plan(gradient_strip_plan* plan);

// Sweeps stretch s backwards strip by strip, then the nodes swept whole
// after it, and ends the turns of its nodes (finish_node).
void sweep_stretch_by_strips(problem* prob, const gradient_stretch& s);

// Compiles the plan's stretches whose atoms all have reverse opcodes
// (gradient_program.cpp). `kept`: by schedule position, whether the node's
// adjoint is kept strip by strip; `parents`: its number of parent edges.
void compile_gradient_stretches(problem* prob, gradient_strip_plan* plan, const unsigned char* kept,
                                const int* parents, int max_code);

// Gets a compiled stretch's instructions ready for this sweep (the stretch's
// targets claimed): which run, which assign.
void prepare_gradient_program(gradient_strip_plan* plan, const gradient_stretch& s);

// Runs a compiled stretch's instructions on rows [lo, hi).
void run_gradient_program(const gradient_strip_plan* plan, const gradient_stretch& s, int lo, int hi);

// The end of a node's turn in the reverse gradient: a variable's adjoint is
// final, its part of the gradient (already in place when the adjoint array
// is the gradient itself); the adjoint array goes back to the pool.
inline void finish_node(problem* prob, expr* node) {
    if (node->var_id != -1 && node->adjoint) {
        double* to = prob->gradient + node->var_id;
        if (node->adjoint == to) {  // written straight into the gradient (gradient_strips.cpp)
            node->adjoint = nullptr;
            return;
        }
        if (prob->gradient_by_copy) std::copy(node->adjoint, node->adjoint + node->size, to);
        else
            for (int i = 0; i < node->size; ++i) to[i] += node->adjoint[i];
    }
    adjoint_release(node);
}

// ---- the Hessian plan (hessian_plan.cpp) ----------------------------------------

void free_hessian_plan(hessian_plan* plan);

// The plan, or null when a non-affine node has no vector-Jacobian product.
hessian_plan* make_hessian_plan(problem* prob);

// The positions of the lower triangle's products in the coordinate form C
// (made with it, once).
void plan_lower_triangle(problem* prob, const COO_Matrix* C);

// The Lagrangian's values by the plan's sweep: into its CSR values, or only
// the lower triangle's, into the coordinate values `lower` (the plan's lower
// triangle made).
void reverse_hessian_values(problem* prob, double obj_w, const double* w, double* lower = nullptr);

}  // namespace ketrin_problem
