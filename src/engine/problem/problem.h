// A problem: one scalar objective and an ordered list of constraints over the
// same n_vars variables, and the quantities a nonlinear-programming solver
// asks for at each iterate, in patterns fixed once.
#pragma once

#include <cstdint>

#include "engine/expr/expr.h"

extern "C" {

// How the Lagrangian Hessian's values are made in reverse mode (hessian_plan.cpp).
typedef struct hessian_plan hessian_plan;
// How the reverse gradient sweeps the objective's stretches strip by strip
// (gradient_strips.cpp).
typedef struct gradient_strip_plan gradient_strip_plan;

// The compiled forward pass of one schedule (forward_program.cpp).
typedef struct forward_program forward_program;

// A run of x in the evaluation record: x[start, start + count) is kept at
// `store` (a variable node's value array, or a run of problem.point).
typedef struct point_segment {
    int start;
    int count;
    double* store;
} point_segment;

typedef struct problem {
    expr* objective;
    expr** constraints;
    int n_constraints;
    int n_vars;
    int total_constraint_size;
    expr** params;
    int n_params;
    double* constraint_values;
    double* gradient;
    CSR_Matrix* jacobian;
    CSR_Matrix* lagrangian_hessian;
    int* hessian_value_map;
    COO_Matrix* jacobian_coo;
    COO_Matrix* hessian_coo;
    bool jacobian_values_ready;
    double time_sparsity;
    double time_jacobian;
    double time_gradient;
    double time_hessian;
    double time_objective;
    double time_constraints;
    int nnz_affine;
    int nnz_nonlinear;
    int nnz_hessian;
    int stat_n_vars;
    int stat_n_constraints;
    uint64_t peak_bytes;
    bool verbose;
    // Evaluation record. The x of the last forward (meaningful once
    // has_point is set) is kept by runs, `point_segments` in increasing order
    // of x: the variable nodes of the graph that cover disjoint runs hold
    // theirs in their own value arrays, and `point` (n_vars doubles, null when
    // the variable nodes cover all of x) the rest; compare with
    // problem_at_point. `steps` the evaluation steps that ran at that point
    // (PROBLEM_STEP_*); `param_epoch` the parameter epoch those values were
    // computed with. A forward at another point, or a parameter update
    // anywhere, starts the record afresh.
    double* point;
    bool has_point;
    unsigned steps;
    uint64_t param_epoch;
    // Problems may share nodes: a forward of another problem overwrites the
    // shared nodes' values. `id` names the problem; `shares_nodes` says
    // whether a node of its graph also belongs to another live problem, as of
    // `sharing_epoch` (problems created or released since make it unknown).
    uint64_t id;
    bool shares_nodes;
    uint64_t sharing_epoch;
    bool nodes_counted;
    // The objective followed by the constraints, and a stack as large as the
    // graph for walks over it: walks in value phases allocate nothing.
    expr** roots;
    expr** walk_buffer;
    int n_nodes;
    // The schedules of the objective's and of the constraints' graphs:
    // every node once, children first. A forward pass runs one of them.
    expr** objective_order;
    int objective_order_count;
    expr** constraint_order;
    int constraint_order_count;
    // The forward passes' stretches of those schedules (strips of entries
    // where a stretch of nodes computes entry by entry).
    forward_run* objective_runs;
    int objective_run_count;
    forward_run* constraint_runs;
    int constraint_run_count;
    // Nodes whose values nothing reads after a forward pass, kept strip by
    // strip (the objective's first, objective_strip_nodes of them), each in
    // the buffer of strip_length doubles numbered by its slot.
    expr** strip_nodes;
    int* strip_slots;
    int n_strip_nodes;
    int objective_strip_nodes;
    double* strip_buffers;
    int strip_length;
    // The schedule of the non-affine constraints' graphs, for the Jacobian
    // values once the affine ones are known.
    expr** nonlinear_order;
    int nonlinear_order_count;
    // Reverse mode: every node of the objective's graph has a vector-Jacobian
    // product, so the gradient is one reverse sweep of adjoints; `scratch`
    // (scratch_size doubles: the largest node, or more when a Hessian term
    // has more pairs) serves the vector-Jacobian products and the Hessian
    // terms' coefficients.
    bool reverse_gradient;
    double* scratch;
    int scratch_size;
    // The objective's variable nodes cover disjoint runs of x: the reverse
    // gradient copies their adjoints instead of clearing and adding.
    bool gradient_by_copy;
    // The Lagrangian Hessian from one adjoint sweep and the nodes' own
    // second-order terms (null: the per-node Hessian blocks are used).
    hessian_plan* plan;
    // The adjoint arrays the reverse sweeps lend their nodes.
    adjoint_pool* adjoints;
    // The stretches of the objective the reverse gradient sweeps strip by
    // strip (null: none, or not planned yet).
    gradient_strip_plan* gradient_strips;
    // The runs of the record (see `point`), and the variable nodes that
    // overlap a variable node holding a run: x is copied into them at every
    // forward.
    point_segment* point_segments;
    int n_point_segments;
    expr** copied_vars;
    int n_copied_vars;
    // The forward passes compiled from the stretches (null: the per-node
    // path, expr_run_forward_runs).
    forward_program* objective_program;
    forward_program* constraint_program;
    // ketrin_variable_writes after this problem's last forward pass: when it
    // moved since, a variable node may hold another x than the record says,
    // and no step counts as done until the next forward.
    uint64_t variable_writes;
    // One non-affine constraint whose Jacobian only this problem reads: the
    // constraint's node and the chain below it whose values it only copies
    // (an add of a block without entries), whose blocks the Jacobian pass
    // lends prob->jacobian's values so they are written in place (see
    // problem_jacobian); none when n_jacobian_in_place is 0.
    expr* jacobian_in_place[4];
    int n_jacobian_in_place;
} problem;

// Evaluation steps recorded in problem.steps.
enum {
    PROBLEM_STEP_OBJECTIVE = 1,    // objective forward
    PROBLEM_STEP_CONSTRAINTS = 2,  // constraint forward
    PROBLEM_STEP_GRADIENT = 4,     // objective Jacobian values
    PROBLEM_STEP_JACOBIAN = 8,     // constraint Jacobian values
    PROBLEM_STEP_OBJECTIVE_JACOBIANS = 16  // Jacobian values of every node of the objective
};

problem* new_problem(expr* objective, expr** constraints, int n_constraints, bool verbose);
void free_problem(problem* prob);
void problem_register_params(problem* prob, expr** params, int count);
void problem_update_params(problem* prob, const double* values);
void problem_init_jacobian(problem* prob);
void problem_init_hessian(problem* prob);
void problem_init_derivatives(problem* prob);
void problem_init_jacobian_coo(problem* prob);
void problem_init_hessian_coo_lower_triangular(problem* prob);
double problem_objective_forward(problem* prob, const double* x);
void problem_constraint_forward(problem* prob, const double* x);
void problem_gradient(problem* prob);
void problem_jacobian(problem* prob);
// The full Lagrangian Hessian's values into lagrangian_hessian->x (the CSR
// only: refresh_lower_triangular_coo or problem_hessian_lower fill the
// coordinate form's values).
void problem_hessian(problem* prob, double obj_w, const double* w);
// The lower triangle's values in the coordinate form's order (what Ipopt
// asks for), into out[0 .. hessian_coo->nnz): the coordinate form is made
// first when missing. Values equal problem_hessian's up to rounding.
void problem_hessian_lower(problem* prob, double obj_w, const double* w, double* out);

// Whether the record's point is x, bytewise (false before the first forward).
bool problem_at_point(const problem* prob, const double* x);

// Whether every step in `steps` (PROBLEM_STEP_* bits) ran at the point of the
// last forward with the parameter values in force now, and no problem sharing
// nodes with this one has run a forward since.
bool problem_steps_done(problem* prob, unsigned steps);

// Pieces of the Hessian's argument recipes run so far (hessian_arguments.cpp)
// and row segments of the lower triangle's sweep whose products assigned
// (hessian_plan.cpp), counted for the native tests that must reach them.
extern uint64_t ketrin_hessian_recipe_pieces;
extern uint64_t ketrin_hessian_assign_segments;
// Strided terms a CSR request wrote at their CSR positions and mirrors
// (hessian_plan.cpp), counted for the native tests.
extern uint64_t ketrin_hessian_csr_strided_terms;
// Jacobian blocks given back by Hessian plans because no pass of their
// problem reads them (hessian_plan.cpp), counted for the native tests.
extern uint64_t ketrin_released_jacobians;
// Constraint Jacobian passes that wrote the values in place (tests), and the
// switch tests turn off to compare with the copy.
extern uint64_t ketrin_jacobians_in_place;
extern bool ketrin_jacobian_in_place;

// Entries per strip of a reverse gradient sweep by strips (at most the
// forward stretch's strip), read when the plan is made; 0 sweeps every node
// whole (the reference the tests compare with).
extern int ketrin_gradient_strip;
// Stretches swept strip by strip by reverse gradients so far (tests count it).
extern uint64_t ketrin_gradient_strip_sweeps;
// Whether new problems compile the strips' reverse sweep into instructions
// (gradient_program.cpp; tests turn it off to compare with vjp_rows), the
// stretches a compiled sweep ran, and the nodes folded into their parent's
// instruction when compiled.
extern bool ketrin_gradient_programs;
extern uint64_t ketrin_gradient_program_sweeps;
extern uint64_t ketrin_gradient_program_folds;

// Prints the statistics report of the problem on the host's standard console.
void print_problem_statistics(const problem* prob);

}  // extern "C"
