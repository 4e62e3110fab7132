// The forward pass of a schedule compiled into instructions (see
// forward_program.h). Every pointer an instruction reads or writes is fixed
// when the problem is made: value arrays and strip buffers never move, a
// slice's values are a run of its child's, a variable's are its own array
// (the record writes x there), a parameter update writes into the
// parameter's array. A run allocates nothing and its values are those of
// the per-node path (expr_run_forward_runs) bit for bit: the combined
// instructions round each step as the nodes they replace do
// (a + (-b) = a - b exactly; the square, its multiple and the totals keep
// their order of operations and the sum's four running sums).
#include "engine/problem/forward_program.h"

#include <cmath>
#include <cstring>
#include <cstddef>
#include <initializer_list>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"

extern "C" {

bool ketrin_forward_programs = true;
uint64_t ketrin_forward_program_stretches = 0;
uint64_t ketrin_forward_program_combined = 0;
uint64_t ketrin_forward_program_uniform = 0;
uint64_t ketrin_forward_program_functions_folded = 0;
uint64_t ketrin_forward_program_functions_stored = 0;

}  // extern "C"

namespace {

// What an instruction computes from its operands A and B (each an operand's
// entries through its modifier, see below).
enum op_code : int {
    OP_ROWS,     // node->forward_rows (an atom without an opcode)
    OP_COPY,     // out = A          (with a modifier: a square, a multiple)
    OP_NEG,      // out = -A
    OP_POW,      // out = pow(A, p)
    OP_ADD,      // out = A + B
    OP_SUB,      // out = A - B      (an add of a negation)
    OP_MUL,      // out = A · B
    OP_SUM,      // total += A
    OP_SUM_ADD,  // total += A + B   (the total of an add)
    OP_SUM_SUB,  // total += A - B
    OP_FUNC,     // out = f(A)       (an elementwise atom's row_fn)
    N_OPS
};

// An operand's entries as an instruction takes them: the entries themselves,
// or what the node it replaces made of them, rounded alike.
enum modifier : int {
    MOD_NONE,          // v
    MOD_SQUARE,        // v · v
    MOD_SCALE,         // v · s
    MOD_SCALE_SQUARE,  // (v · v) · s
    MOD_UNIFORM,       // s: a fixed parameter whose entries are all s
    MOD_FUNC,          // f(v), an elementwise atom folded into its reader
    MOD_FUNC_STORE,    // f(v), also stored as the folded atom's value
    N_MODS
};

struct instruction;
typedef void (*kernel_fn)(const instruction& in, int lo, int hi);

// The entries of a node from entry lo of a strip on: base + lo for values
// kept whole (mask all ones), base itself for a strip buffer (mask 0).
struct operand {
    double* base;
    ptrdiff_t mask;
    int mod;
    const double* scale;  // MOD_SCALE*: the 1 x 1 factor's value; MOD_UNIFORM: the entry
    double (*fn)(double);  // MOD_FUNC*, and OP_FUNC's function in `out`
    double* store;         // MOD_FUNC_STORE: where f(v) is kept, as `base`
    ptrdiff_t store_mask;
    expr* node;           // the node read (planning only)
    double* at(int lo) const { return base + ((ptrdiff_t)lo & mask); }
    double* store_at(int lo) const { return store + ((ptrdiff_t)lo & store_mask); }
};

struct instruction {
    kernel_fn run;
    int op;
    expr* node;
    operand out, a, b;
    double p;  // OP_POW
};

// Instructions code[first, first + count): size 0 runs their nodes' forward
// once each (nodes run whole), else strip by strip over [0, size).
struct block {
    int first;
    int count;
    int size;
    int strip;
};

}  // namespace

struct forward_program {
    instruction* code;
    int n_code;
    block* blocks;
    int n_blocks;
};

extern "C" {

void free_forward_program(forward_program* program) {
    if (!program) return;
    ketrin_free(program->code);
    ketrin_free(program->blocks);
    ketrin_free(program);
}

}  // extern "C"

namespace {

// ---- kernels ------------------------------------------------------------------

template <int M>
inline double entry(const double* v, int k, double s, double (*f)(double), double* w) {
    if constexpr (M == MOD_NONE) return v[k];
    if constexpr (M == MOD_SQUARE) return v[k] * v[k];
    if constexpr (M == MOD_SCALE) return v[k] * s;
    if constexpr (M == MOD_SCALE_SQUARE) return (v[k] * v[k]) * s;
    if constexpr (M == MOD_UNIFORM) return s;
    if constexpr (M == MOD_FUNC) return f(v[k]);
    if constexpr (M == MOD_FUNC_STORE) {
        const double y = f(v[k]);
        w[k] = y;
        return y;
    }
    return 0.0;
}

// Adds entry(k - lo) for k in [lo, hi) into the sum's four running sums as
// sum_total_rows does (entry k into sum k mod 4, (s0 + s1) + (s2 + s3) after
// the last one), so that the total is the same.
template <typename Entry>
inline void add_to_total(expr* sum, int lo, int hi, Entry e) {
    double* lane = reinterpret_cast<sum_expr*>(sum)->lanes;
    if (lo == 0) lane[0] = lane[1] = lane[2] = lane[3] = 0.0;
    int k = lo;
    for (; k < hi && (k & 3) != 0; ++k) lane[k & 3] += e(k - lo);
    double s0 = lane[0], s1 = lane[1], s2 = lane[2], s3 = lane[3];
    for (; k + 4 <= hi; k += 4) {
        int j = k - lo;
        s0 += e(j);
        s1 += e(j + 1);
        s2 += e(j + 2);
        s3 += e(j + 3);
    }
    lane[0] = s0;
    lane[1] = s1;
    lane[2] = s2;
    lane[3] = s3;
    for (; k < hi; ++k) lane[k & 3] += e(k - lo);
    if (hi == sum->left->size) sum->value[0] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

template <int OP, int MA, int MB>
void kernel(const instruction& in, int lo, int hi) {
    const int n = hi - lo;
    const double* a = in.a.at(lo);
    const double* b = in.b.at(lo);
    double* out = in.out.at(lo);
    const double sa = MA == MOD_SCALE || MA == MOD_SCALE_SQUARE || MA == MOD_UNIFORM ? *in.a.scale : 0.0;
    const double sb = MB == MOD_SCALE || MB == MOD_SCALE_SQUARE || MB == MOD_UNIFORM ? *in.b.scale : 0.0;
    double (*const fa)(double) = in.a.fn;
    double (*const fb)(double) = in.b.fn;
    double* const wa = MA == MOD_FUNC_STORE ? in.a.store_at(lo) : nullptr;
    double* const wb = MB == MOD_FUNC_STORE ? in.b.store_at(lo) : nullptr;
    if constexpr (OP == OP_COPY) {
        for (int k = 0; k < n; ++k) out[k] = entry<MA>(a, k, sa, fa, wa);
    } else if constexpr (OP == OP_FUNC) {
        double (*const f)(double) = in.out.fn;
        for (int k = 0; k < n; ++k) out[k] = f(entry<MA>(a, k, sa, fa, wa));
    } else if constexpr (OP == OP_NEG) {
        for (int k = 0; k < n; ++k) out[k] = -entry<MA>(a, k, sa, fa, wa);
    } else if constexpr (OP == OP_POW) {
        const double p = in.p;
        for (int k = 0; k < n; ++k) out[k] = std::pow(entry<MA>(a, k, sa, fa, wa), p);
    } else if constexpr (OP == OP_ADD) {
        for (int k = 0; k < n; ++k) out[k] = entry<MA>(a, k, sa, fa, wa) + entry<MB>(b, k, sb, fb, wb);
    } else if constexpr (OP == OP_SUB) {
        for (int k = 0; k < n; ++k) out[k] = entry<MA>(a, k, sa, fa, wa) - entry<MB>(b, k, sb, fb, wb);
    } else if constexpr (OP == OP_MUL) {
        for (int k = 0; k < n; ++k) out[k] = entry<MA>(a, k, sa, fa, wa) * entry<MB>(b, k, sb, fb, wb);
    } else if constexpr (OP == OP_SUM) {
        add_to_total(in.node, lo, hi, [=](int j) { return entry<MA>(a, j, sa, fa, wa); });
    } else if constexpr (OP == OP_SUM_ADD) {
        add_to_total(in.node, lo, hi, [=](int j) { return entry<MA>(a, j, sa, fa, wa) + entry<MB>(b, j, sb, fb, wb); });
    } else if constexpr (OP == OP_SUM_SUB) {
        add_to_total(in.node, lo, hi, [=](int j) { return entry<MA>(a, j, sa, fa, wa) - entry<MB>(b, j, sb, fb, wb); });
    }
}

void rows_kernel(const instruction& in, int lo, int hi) { in.node->forward_rows(in.node, lo, hi); }

constexpr bool is_unary(int op) {
    return op == OP_COPY || op == OP_NEG || op == OP_POW || op == OP_SUM || op == OP_FUNC;
}

template <int OP, int MA>
kernel_fn pick_b(int mb) {
    if constexpr (is_unary(OP)) {
        return &kernel<OP, MA, MOD_NONE>;
    } else {
        switch (mb) {
            case MOD_SQUARE: return &kernel<OP, MA, MOD_SQUARE>;
            case MOD_SCALE: return &kernel<OP, MA, MOD_SCALE>;
            case MOD_SCALE_SQUARE: return &kernel<OP, MA, MOD_SCALE_SQUARE>;
            case MOD_UNIFORM: return &kernel<OP, MA, MOD_UNIFORM>;
            case MOD_FUNC: return &kernel<OP, MA, MOD_FUNC>;
            case MOD_FUNC_STORE: return &kernel<OP, MA, MOD_FUNC_STORE>;
            default: return &kernel<OP, MA, MOD_NONE>;
        }
    }
}

template <int OP>
kernel_fn pick_a(int ma, int mb) {
    switch (ma) {
        case MOD_SQUARE: return pick_b<OP, MOD_SQUARE>(mb);
        case MOD_SCALE: return pick_b<OP, MOD_SCALE>(mb);
        case MOD_SCALE_SQUARE: return pick_b<OP, MOD_SCALE_SQUARE>(mb);
        case MOD_UNIFORM: return pick_b<OP, MOD_UNIFORM>(mb);
        case MOD_FUNC: return pick_b<OP, MOD_FUNC>(mb);
        case MOD_FUNC_STORE: return pick_b<OP, MOD_FUNC_STORE>(mb);
        default: return pick_b<OP, MOD_NONE>(mb);
    }
}

// The kernel of an instruction's opcode and modifiers.
kernel_fn kernel_of(const instruction& in) {
    int ma = in.a.mod, mb = in.b.mod;
    switch (in.op) {
        case OP_COPY: return pick_a<OP_COPY>(ma, mb);
        case OP_NEG: return pick_a<OP_NEG>(ma, mb);
        case OP_POW: return pick_a<OP_POW>(ma, mb);
        case OP_ADD: return pick_a<OP_ADD>(ma, mb);
        case OP_SUB: return pick_a<OP_SUB>(ma, mb);
        case OP_MUL: return pick_a<OP_MUL>(ma, mb);
        case OP_SUM: return pick_a<OP_SUM>(ma, mb);
        case OP_SUM_ADD: return pick_a<OP_SUM_ADD>(ma, mb);
        case OP_SUM_SUB: return pick_a<OP_SUM_SUB>(ma, mb);
        case OP_FUNC: return pick_a<OP_FUNC>(ma, mb);
        default: return rows_kernel;
    }
}

// ---- planning -----------------------------------------------------------------

// Whether every entry of a fixed parameter is its first, bytewise: the
// entries are then that one number for the parameter's whole life.
bool uniform_constant(const expr* node) {
    if (!expr_is_fixed_parameter(node) || node->size < 2) return false;
    const double* v = node->value;
    for (int k = 1; k < node->size; ++k)
        if (std::memcmp(v + k, v, sizeof(double)) != 0) return false;
    return true;
}

// A node's entries as the pass reads them: its strip buffer while it is kept
// strip by strip (the planner runs inside the pass's strip lease), one
// number for a fixed parameter whose entries are all that number (the pass
// reads no array: `1 - x` costs no stream of ones), else its value array in
// place.
// An operand whose modifier the instruction sets itself (a square, a
// multiple) reads the array.
operand operand_of(expr* node, bool as_number = true) {
    operand o{};
    o.node = node;
    if (as_number && uniform_constant(node)) {
        o.base = node->value;
        o.mask = 0;
        o.mod = MOD_UNIFORM;
        o.scale = node->value;
        ++ketrin_forward_program_uniform;
    } else if (node->strip_value) {
        o.base = node->strip_value;
        o.mask = 0;
    } else {
        o.base = node->value;
        o.mask = ~(ptrdiff_t)0;
    }
    return o;
}

// The instruction of a node that computes its rows in a stretch.
instruction instruction_of(expr* node) {
    instruction in{};
    in.node = node;
    in.op = OP_ROWS;
    in.out = operand_of(node);
    expr* left = node->left;
    switch (node->row_op) {
        case EXPR_ROW_ADD:
            in.op = OP_ADD;
            in.a = operand_of(left);
            in.b = operand_of(node->right);
            break;
        case EXPR_ROW_NEG:
            in.op = OP_NEG;
            in.a = operand_of(left);
            break;
        case EXPR_ROW_SCALAR_MULT:
            in.op = OP_COPY;
            in.a = operand_of(left, false);
            in.a.mod = MOD_SCALE;
            in.a.scale = reinterpret_cast<scalar_mult_expr*>(node)->coef->value;
            break;
        case EXPR_ROW_VECTOR_MULT:
            in.op = OP_MUL;
            in.a = operand_of(reinterpret_cast<vector_mult_expr*>(node)->coef);
            in.b = operand_of(left);
            break;
        case EXPR_ROW_EMULT:
            in.op = OP_MUL;
            in.a = operand_of(left);
            in.b = operand_of(node->right);
            break;
        case EXPR_ROW_POWER:
            in.p = reinterpret_cast<power_expr*>(node)->exponent;
            in.a = operand_of(left, in.p != 2.0);
            if (in.p == 2.0) {
                in.op = OP_COPY;
                in.a.mod = MOD_SQUARE;
            } else {
                in.op = OP_POW;
            }
            break;
        case EXPR_ROW_SUM:
            in.op = OP_SUM;
            in.a = operand_of(left);
            in.out = operand{node->value, 0, MOD_NONE, nullptr, nullptr, nullptr, 0, node};
            break;
        case EXPR_ROW_FUNC:
            in.op = OP_FUNC;
            in.a = operand_of(left);
            in.out.fn = node->row_fn;
            break;
        default:
            break;
    }
    return in;
}

void count_read(expr* child, void* reads) {
    if (child) ++static_cast<int*>(reads)[child->plan_position];
}

// The instructions of one stretch while they are combined: an instruction
// whose node is kept strip by strip and read by one instruction only is
// folded into its reader (the reader computes the entries in its place, with
// the same roundings) and dropped, so its rows are never stored.
struct stretch_plan {
    instruction* code;
    bool* live;
    int first, end;
    const int* reads;
    int* producer;  // by plan_position: the instruction computing the node

    // The live instruction of this stretch computing a node that only one
    // instruction reads and that nothing reads after the pass, or -1.
    int foldable(const operand& o, int reader) const {
        expr* m = o.node;
        if (!m || !m->strip_value || reads[m->plan_position] != 1) return -1;
        int p = producer[m->plan_position];
        return p >= first && p < reader && live[p] ? p : -1;
    }

    // Whether the entries `o` reads at instruction `from` are still there at
    // instruction `to`: values in place are written once, before their
    // readers; a strip buffer may be reused once its node's last reader ran.
    bool intact(const operand& o, int from, int to) const {
        if (o.mask != 0 || !o.base) return true;
        if (to - from > 256) return false;
        for (int j = from + 1; j < to; ++j)
            if (live[j] && code[j].out.mask == 0 && code[j].out.base == o.base) return false;
        return true;
    }

    void drop(int p) {
        live[p] = false;
        ++ketrin_forward_program_combined;
    }

    // Folds into `side` of instruction i the multiple or square its node is.
    bool fold_modifier(int i, operand& side) {
        int p = foldable(side, i);
        if (p < 0 || code[p].op != OP_COPY) return false;
        const operand& src = code[p].a;
        int mod;
        if (side.mod == MOD_NONE)
            mod = src.mod;
        else if (side.mod == MOD_SCALE && src.mod == MOD_SQUARE)
            mod = MOD_SCALE_SQUARE;  // (v·v)·s, as scaling the square rounds
        else
            return false;
        if (!intact(src, p, i)) return false;
        const double* scale = side.mod == MOD_SCALE ? side.scale : src.scale;
        side = src;
        side.mod = mod;
        side.scale = scale;
        drop(p);
        return true;
    }

    // An elementwise function of plain entries read by one instruction only:
    // the reader calls it on the entries itself (f(v) is the same call on
    // the same entry), one loop where there were two, and, when the
    // function's value is kept after the pass (its derivatives read it),
    // stores it on the way. exp(a) + sin(b) is then one loop, as a hand
    // loop would be: the two calls of an entry overlap.
    int function_source(const operand& o, int reader) const {
        expr* m = o.node;
        if (!m || reads[m->plan_position] != 1) return -1;
        int p = producer[m->plan_position];
        return p >= first && p < reader && live[p] ? p : -1;
    }

    bool fold_function(int i, operand& side) {
        if (side.mod != MOD_NONE) return false;
        int p = function_source(side, i);
        if (p < 0 || code[p].op != OP_FUNC || code[p].a.mod != MOD_NONE || !intact(code[p].a, p, i)) return false;
        const operand kept = code[p].out;
        side = code[p].a;
        side.fn = kept.fn;
        if (kept.mask == 0) {
            side.mod = MOD_FUNC;
        } else {
            side.mod = MOD_FUNC_STORE;
            side.store = kept.base;
            side.store_mask = kept.mask;
            ++ketrin_forward_program_functions_stored;
        }
        drop(p);
        ++ketrin_forward_program_functions_folded;
        return true;
    }

    // a + (-b) and (-b) + a: a - b, rounded the same.
    bool fold_negation(int i) {
        instruction& in = code[i];
        for (operand* side : {&in.b, &in.a}) {
            if (side->mod != MOD_NONE) continue;
            int p = foldable(*side, i);
            if (p < 0 || code[p].op != OP_NEG || !intact(code[p].a, p, i)) continue;
            operand other = side == &in.b ? in.a : in.b;
            in.a = other;
            in.b = code[p].a;
            in.op = OP_SUB;
            drop(p);
            return true;
        }
        return false;
    }

    // The total of an add or a difference adds each entry's sum or difference.
    bool fold_into_total(int i) {
        instruction& in = code[i];
        if (in.a.mod != MOD_NONE) return false;
        int p = foldable(in.a, i);
        if (p < 0 || (code[p].op != OP_ADD && code[p].op != OP_SUB)) return false;
        if (!intact(code[p].a, p, i) || !intact(code[p].b, p, i)) return false;
        in.op = code[p].op == OP_ADD ? OP_SUM_ADD : OP_SUM_SUB;
        in.a = code[p].a;
        in.b = code[p].b;
        drop(p);
        return true;
    }

    void combine() {
        for (int i = first; i < end; ++i) {
            instruction& in = code[i];
            if (in.op == OP_ROWS) continue;
            if (in.op == OP_ADD) fold_negation(i);
            if (in.op == OP_SUM) fold_into_total(i);
            while (fold_modifier(i, in.a)) {
            }
            if (!is_unary(in.op))
                while (fold_modifier(i, in.b)) {
                }
            fold_function(i, in.a);
            if (!is_unary(in.op)) fold_function(i, in.b);
        }
    }
};

}  // namespace

namespace ketrin_problem {

forward_program* make_forward_program(problem* prob, expr* const* order, int count, const forward_run* runs,
                                      int n_runs, int first_strip_node, int n_strip_nodes) {
    forward_program* program = ketrin_must(ketrin_zero_array<forward_program>(1));
    int* reads = nullptr;
    int* producer = nullptr;
    bool* live = nullptr;
    auto free_temporaries = [&] {
        ketrin_free(reads);
        ketrin_free(producer);
        ketrin_free(live);
    };
    auto release = ketrin_on_failure([&] {
        free_forward_program(program);
        free_temporaries();
    });
    const size_t slots = (size_t)(count > 0 ? count : 1);
    program->code = ketrin_must(ketrin_alloc_array<instruction>(slots));
    program->blocks = ketrin_must(ketrin_alloc_array<block>((size_t)(n_runs > 0 ? n_runs : 1)));
    reads = ketrin_must(ketrin_zero_array<int>(slots));
    producer = ketrin_must(ketrin_alloc_array<int>(slots));
    live = ketrin_must(ketrin_zero_array<bool>(slots));
    for (int k = 0; k < count; ++k) {
        order[k]->plan_position = k;
        producer[k] = -1;
    }
    for (int k = 0; k < count; ++k) {
        expr* node = order[k];
        count_read(node->left, reads);
        count_read(node->right, reads);
        if (node->visit_children) node->visit_children(node, count_read, reads);
    }
    strip_lease lease(prob, first_strip_node, n_strip_nodes);
    instruction* code = program->code;
    for (int r = 0; r < n_runs; ++r) {
        const forward_run& run = runs[r];
        block b{program->n_code, 0, run.size, run.strip};
        for (int k = run.begin; k < run.end; ++k) {
            expr* node = order[k];
            // Parameters, slices and variables need no work (the record
            // brings the variables to x before the pass).
            if (node->forward_rows == expr_forward_rows_nothing) continue;
            instruction in{};
            in.node = node;
            if (run.size > 0) in = instruction_of(node);
            producer[k] = program->n_code;
            live[program->n_code] = true;
            code[program->n_code++] = in;
        }
        if (run.size > 0) {
            stretch_plan plan{code, live, b.first, program->n_code, reads, producer};
            plan.combine();
            int kept = b.first;
            for (int i = b.first; i < program->n_code; ++i) {
                if (!live[i]) continue;
                code[kept] = code[i];
                code[kept].run = kernel_of(code[kept]);
                ++kept;
            }
            program->n_code = kept;
        }
        b.count = program->n_code - b.first;
        if (b.count > 0) program->blocks[program->n_blocks++] = b;
    }
    free_temporaries();
    reads = producer = nullptr;
    live = nullptr;
    release.dismiss();
    return program;
}

}  // namespace ketrin_problem

namespace ketrin_problem {

void run_forward_program(const forward_program* program, const double* x) {
    for (int r = 0; r < program->n_blocks; ++r) {
        const block& b = program->blocks[r];
        const instruction* code = program->code + b.first;
        if (b.size == 0) {
            for (int i = 0; i < b.count; ++i) code[i].node->forward(code[i].node, x);
            continue;
        }
        ++ketrin_forward_program_stretches;
        for (int lo = 0; lo < b.size; lo += b.strip) {
            int hi = b.size - lo > b.strip ? lo + b.strip : b.size;
            for (int i = 0; i < b.count; ++i) code[i].run(code[i], lo, hi);
        }
    }
}

}  // namespace ketrin_problem
