// A forward pass compiled once per schedule: its stretches (see
// expr_plan_forward_runs) as a list of instructions over pointers fixed when
// the problem is made. Within a stretch run strip by strip, an instruction
// reads its operands where they are (a variable's, a parameter's or a
// slice's values in place, a node kept strip by strip in its strip buffer,
// any other node in its value array) and the common atoms are opcodes of one
// loop each, with the node kinds that chain into one another combined into
// one instruction (a + (-b), a·b² scaled, the total of a sum). Other atoms
// keep their own forward_rows; nodes run whole keep their forward.
#pragma once

#include <cstdint>

#include "engine/problem/problem.h"

extern "C" {

// Whether new problems compile their forward passes (tests turn it off to
// compare with the per-node path, expr_run_forward_runs).
extern bool ketrin_forward_programs;
// Counters for tests: stretches run strip by strip by a program, and
// instructions that a program combined from two nodes' operations.
extern uint64_t ketrin_forward_program_stretches;
extern uint64_t ketrin_forward_program_combined;
// Operands read as one number (fixed parameters whose entries are all one),
// counted when programs are made.
extern uint64_t ketrin_forward_program_uniform;
// Elementwise functions folded into their reader's instruction, and those
// of them whose value the reader also stores.
extern uint64_t ketrin_forward_program_functions_folded;
extern uint64_t ketrin_forward_program_functions_stored;

void free_forward_program(forward_program* program);

}  // extern "C"

namespace ketrin_problem {

// Compiles the forward pass of a schedule by its stretches; the problem's
// nodes kept strip by strip (strip_nodes[first, first + count)) are planned.
forward_program* make_forward_program(problem* prob, expr* const* order, int count, const forward_run* runs,
                                      int n_runs, int first_strip_node, int n_strip_nodes);

// Runs it at x (the record has brought the variable nodes to x).
void run_forward_program(const forward_program* program, const double* x);

}  // namespace ketrin_problem
