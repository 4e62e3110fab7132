// The reverse sweep of a stretch compiled into instructions. Where every node
// of a stretch swept by strips (gradient_strips.cpp) has a reverse opcode
// (add, neg, the multiples, elementwise products, power, the total `sum`, a
// contiguous slice), its vjp_rows calls become a list of instructions over
// pointers fixed when the problem is made. An instruction takes one adjoint
// (a node's rows, or a total's one entry spread over every row), multiplies
// it by at most two local factors by row (2·x for a square, a vector,
// p·x^(p-1), a scalar; a negation only flips the sign, scalars before any
// factor by row scale a total's entry once) and assigns, adds or subtracts
// the result into one child's adjoint rows (a strip buffer, or an adjoint
// array at the slice's offset: a variable's is its run of the gradient).
//
// A node whose adjoint is kept strip by strip and that has one parent only
// is folded into that parent's instruction: its adjoint is the parent's
// product, never stored, and its own factor continues the product towards its
// children (an add hands it to both: one instruction per child). So the
// total of c·(a - b²)² + (1 - b)² runs as four loops per strip instead of one
// vjp_rows call per node. Each factor multiplies the product as the atom's
// vjp_rows does (factor · adjoint, the factor formed alike), so a node's
// pushes are the same numbers; only pushes into a node with several parents
// may be added in another order (the folded ones arrive with the instruction
// of the parent they were folded into).
//
// Which instructions run and whether they assign is decided once per sweep
// (prepare_gradient_program): an instruction runs when its source was
// written, and the first push into a strip buffer assigns.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/problem/problem_internal.h"
#include "engine/runtime/memory.h"

bool ketrin_gradient_programs = true;
uint64_t ketrin_gradient_program_sweeps = 0;
uint64_t ketrin_gradient_program_folds = 0;

namespace {

// The local factor a step multiplies the product by, on row k.
enum factor_kind : int {
    F_NONE,    // 1 (no step)
    F_SCALE,   // *p (a scalar multiple, -1 for neg, 0 for power 0)
    F_SQUARE,  // x[k]·2 (power 2)
    F_VEC,     // c[k] (a vector multiple, the other factor of a product)
    F_POW,     // pow(x[k], e - 1)·e
    N_FACTORS
};

struct step {
    int kind;
    const double* p;
    double e;
};

const double minus_one = -1.0;
const double zero = 0.0;
const double one = 1.0;

// What an instruction makes of its source before pushing: a sign (a
// negation is exact, so -(f·v) is f·(-v) to the bit), scalars applied to a
// total's one entry before any factor by row (`pre`, once per strip), and up
// to two factors by row.
struct chain {
    bool negate;
    int n_pre, length;
    const double* pre[2];
    step steps[2];

    // Whether appending the factor still fits (see append).
    bool fits(const step& f, bool scalar) const {
        if (f.kind == F_NONE || (f.kind == F_SCALE && f.p == &minus_one)) return true;
        if (f.kind == F_SCALE && scalar && length == 0 && n_pre < 2) return true;
        return length < 2;
    }
    void append(const step& f, bool scalar) {
        if (f.kind == F_NONE) return;
        if (f.kind == F_SCALE && f.p == &minus_one)
            negate = !negate;
        else if (f.kind == F_SCALE && scalar && length == 0 && n_pre < 2)
            pre[n_pre++] = f.p;
        else
            steps[length++] = f;
    }
};

}  // namespace

namespace ketrin_problem {

struct reverse_instruction;
typedef void (*reverse_kernel)(const reverse_instruction& in, int lo, int hi);

struct reverse_instruction {
    expr* src;     // whose adjoint is read
    bool scalar;   // src is a total: its one adjoint entry on every row
    int src_slot;  // its strip buffer, -1 for its adjoint array
    expr* dst;     // whose adjoint rows are pushed into
    int dst_slot;  // its strip buffer, -1 for its adjoint array
    int offset;    // row k goes to entry offset + k of dst's array
    step steps[2];
    const double* pre[2];  // a total's entry is *pre[1]·(*pre[0]·entry)
    bool negate;           // pushes minus the product
    reverse_kernel assign, add;  // the kernels, by the first push or a later one
    // Set for each sweep (prepare_gradient_program).
    reverse_kernel run;  // null: skipped
    const double* src_base;
    ptrdiff_t src_mask;
    double* dst_base;
    ptrdiff_t dst_mask;
};

}  // namespace ketrin_problem

using ketrin_problem::gradient_stretch;
using ketrin_problem::reverse_instruction;
using ketrin_problem::reverse_kernel;

namespace {

template <int K>
struct factor {
    const double* p;
    double s, e;
    factor(const step& st, int lo) {
        p = K == F_VEC || K == F_SQUARE || K == F_POW ? st.p + lo : st.p;
        s = K == F_SCALE ? *st.p : 0.0;
        e = st.e;
    }
    double times(int k, double v) const {
        if constexpr (K == F_NONE) return v;
        if constexpr (K == F_SCALE) return s * v;
        if constexpr (K == F_SQUARE) return p[k] * 2.0 * v;
        if constexpr (K == F_VEC) return p[k] * v;
        if constexpr (K == F_POW) return std::pow(p[k], e - 1.0) * e * v;
        return v;
    }
};

enum push_mode : int { ASSIGN, ASSIGN_NEG, ADD, SUB };

template <bool SCALAR, int K1, int K2, int MODE>
void kernel(const reverse_instruction& in, int lo, int hi) {
    const int n = hi - lo;
    const double* w = in.src_base + ((ptrdiff_t)lo & in.src_mask);
    double* __restrict out = in.dst_base + ((ptrdiff_t)lo & in.dst_mask);
    const factor<K1> f1(in.steps[0], lo);
    const factor<K2> f2(in.steps[1], lo);
    const double w0 = SCALAR ? *in.pre[1] * (*in.pre[0] * w[0]) : 0.0;
    for (int k = 0; k < n; ++k) {
        double v = f2.times(k, f1.times(k, SCALAR ? w0 : w[k]));
        if constexpr (MODE == ASSIGN)
            out[k] = v;
        else if constexpr (MODE == ASSIGN_NEG)
            out[k] = -v;
        else if constexpr (MODE == ADD)
            out[k] += v;
        else
            out[k] -= v;
    }
}

template <bool SCALAR, int K1, int MODE>
reverse_kernel pick2(int k2) {
    switch (k2) {
        case F_SCALE: return &kernel<SCALAR, K1, F_SCALE, MODE>;
        case F_SQUARE: return &kernel<SCALAR, K1, F_SQUARE, MODE>;
        case F_VEC: return &kernel<SCALAR, K1, F_VEC, MODE>;
        case F_POW: return &kernel<SCALAR, K1, F_POW, MODE>;
        default: return &kernel<SCALAR, K1, F_NONE, MODE>;
    }
}

template <bool SCALAR, int MODE>
reverse_kernel pick1(int k1, int k2) {
    switch (k1) {
        case F_SCALE: return pick2<SCALAR, F_SCALE, MODE>(k2);
        case F_SQUARE: return pick2<SCALAR, F_SQUARE, MODE>(k2);
        case F_VEC: return pick2<SCALAR, F_VEC, MODE>(k2);
        case F_POW: return pick2<SCALAR, F_POW, MODE>(k2);
        default: return pick2<SCALAR, F_NONE, MODE>(k2);
    }
}

template <int MODE>
reverse_kernel pick_source(const reverse_instruction& in) {
    int k1 = in.steps[0].kind, k2 = in.steps[1].kind;
    return in.scalar ? pick1<true, MODE>(k1, k2) : pick1<false, MODE>(k1, k2);
}

reverse_kernel kernel_of(const reverse_instruction& in, bool assign) {
    if (assign) return in.negate ? pick_source<ASSIGN_NEG>(in) : pick_source<ASSIGN>(in);
    return in.negate ? pick_source<SUB>(in) : pick_source<ADD>(in);
}

bool needs_adjoint(const expr* node) { return node->depends_on_vars == 2; }

// One push of a node's vector-Jacobian product on rows: into `child`, its
// adjoint times a step's factor, at `offset`.
struct edge {
    expr* child;
    step factor;
    int offset;
};

// The pushes of a node as its vjp_rows makes them, or -1 when its atom has
// no opcode.
int edges_of(expr* node, edge* out) {
    expr* left = node->left;
    if (!computes_rows(node)) {
        // A node with rows that computes nothing is a contiguous slice.
        if (!left || node->vjp == expr_vjp_none) return -1;
        index_expr* ix = reinterpret_cast<index_expr*>(node);
        if (!ix->contiguous || ix->n_indices != node->size) return -1;
        out[0] = edge{left, step{F_NONE, nullptr, 0.0}, ix->first};
        return 1;
    }
    switch (node->row_op) {
        case EXPR_ROW_ADD:
            out[0] = edge{left, step{F_NONE, nullptr, 0.0}, 0};
            out[1] = edge{node->right, step{F_NONE, nullptr, 0.0}, 0};
            return 2;
        case EXPR_ROW_NEG:
            out[0] = edge{left, step{F_SCALE, &minus_one, 0.0}, 0};
            return 1;
        case EXPR_ROW_SCALAR_MULT: {
            expr* coef = reinterpret_cast<scalar_mult_expr*>(node)->coef;
            if (needs_adjoint(coef)) return -1;
            out[0] = edge{left, step{F_SCALE, coef->value, 0.0}, 0};
            return 1;
        }
        case EXPR_ROW_VECTOR_MULT: {
            expr* coef = reinterpret_cast<vector_mult_expr*>(node)->coef;
            if (needs_adjoint(coef)) return -1;
            out[0] = edge{left, step{F_VEC, coef->value, 0.0}, 0};
            return 1;
        }
        case EXPR_ROW_EMULT:
            out[0] = edge{left, step{F_VEC, node->right->value, 0.0}, 0};
            out[1] = edge{node->right, step{F_VEC, left->value, 0.0}, 0};
            return 2;
        case EXPR_ROW_POWER: {
            double p = reinterpret_cast<power_expr*>(node)->exponent;
            if (p == 2.0)
                out[0] = edge{left, step{F_SQUARE, left->value, 0.0}, 0};
            else if (p == 0.0)
                out[0] = edge{left, step{F_SCALE, &zero, 0.0}, 0};
            else
                out[0] = edge{left, step{F_POW, left->value, p}, 0};
            return 1;
        }
        case EXPR_ROW_SUM:
            if (!node->forward_rows_reduces) return -1;
            out[0] = edge{left, step{F_NONE, nullptr, 0.0}, 0};
            return 1;
        default:
            return -1;
    }
}

struct compiler {
    gradient_strip_plan* plan;
    const unsigned char* kept;
    const int* parents;
    bool* folded;  // by schedule position
    int n_code;

    // Whether the child of a node can be folded into the instruction that
    // carries `length` steps to it: its adjoint is that push only, and its
    // own pushes fit in the instruction's two steps.
    bool foldable(expr* child, const chain& ch, bool scalar, int offset) const {
        int c = child->plan_position;
        if (offset != 0 || !kept[c] || parents[c] != 1) return false;
        edge e[2];
        int n = edges_of(child, e);
        if (n < 0) return false;
        for (int i = 0; i < n; ++i)
            if (needs_adjoint(e[i].child) && !ch.fits(e[i].factor, scalar)) return false;
        return true;
    }

    // The instructions carrying node's adjoint (the source's times `steps`)
    // to its children, through the children folded into them.
    void emit(expr* source, expr* node, const chain& from, int depth) {
        const bool scalar = source->forward_rows_reduces;
        edge e[2];
        int n = edges_of(node, e);
        for (int i = 0; i < n; ++i) {
            expr* child = e[i].child;
            if (!needs_adjoint(child)) continue;
            chain ch = from;
            ch.append(e[i].factor, scalar);
            if (depth < 64 && foldable(child, ch, scalar, e[i].offset)) {
                folded[child->plan_position] = true;
                ++ketrin_gradient_program_folds;
                emit(source, child, ch, depth + 1);
                continue;
            }
            reverse_instruction& in = plan->code[n_code++];
            in = reverse_instruction{};
            in.src = source;
            in.scalar = scalar;
            in.src_slot = -1;
            in.dst = child;
            in.dst_slot = -1;
            in.offset = e[i].offset;
            in.steps[0] = ch.steps[0];
            in.steps[1] = ch.steps[1];
            in.pre[0] = ch.n_pre > 0 ? ch.pre[0] : &one;
            in.pre[1] = ch.n_pre > 1 ? ch.pre[1] : &one;
            in.negate = ch.negate;
            in.assign = kernel_of(in, true);
            in.add = kernel_of(in, false);
        }
    }
};

}  // namespace

namespace ketrin_problem {

void compile_gradient_stretches(problem* prob, gradient_strip_plan* plan, const unsigned char* kept,
                                const int* parents, int max_code) {
    if (!ketrin_gradient_programs) return;
    const int count = prob->objective_order_count;
    const size_t N = (size_t)std::max(count, 1);
    bool* folded = nullptr;
    int* slot_of = nullptr;
    int* last_read = nullptr;
    int* free_slots = nullptr;
    auto free_temporaries = [&] {
        ketrin_free(folded);
        ketrin_free(slot_of);
        ketrin_free(last_read);
        ketrin_free(free_slots);
    };
    auto release = ketrin_on_failure(free_temporaries);
    plan->code = ketrin_must(ketrin_alloc_array<reverse_instruction>((size_t)std::max(max_code, 1)));
    folded = ketrin_must(ketrin_zero_array<bool>(N));
    slot_of = ketrin_must(ketrin_alloc_array<int>(N));
    last_read = ketrin_must(ketrin_alloc_array<int>(N));
    free_slots = ketrin_must(ketrin_alloc_array<int>(N));
    std::fill(slot_of, slot_of + N, -1);
    compiler c{plan, kept, parents, folded, 0};
    int strip = 1;
    for (int s = 0; s < plan->n_stretches; ++s) {
        gradient_stretch& st = plan->stretches[s];
        st.code = c.n_code;
        st.n_code = -1;
        bool all = true;
        for (int i = 0; i < st.n_rows && all; ++i) {
            edge e[2];
            all = edges_of(plan->rows[st.rows + i], e) >= 0;
        }
        if (!all) continue;
        for (int i = 0; i < st.n_rows; ++i) {
            expr* node = plan->rows[st.rows + i];
            if (folded[node->plan_position]) continue;
            chain none{};
            none.steps[0] = none.steps[1] = step{F_NONE, nullptr, 0.0};
            c.emit(node, node, none, 0);
        }
        st.n_code = c.n_code - st.code;
        // Strip buffers of the adjoints kept and stored: taken at the first
        // push, given back after the last instruction reading it.
        reverse_instruction* code = plan->code + st.code;
        for (int i = 0; i < st.n_code; ++i) last_read[code[i].src->plan_position] = i;
        int n_free = 0, n_slots = 0;
        for (int i = 0; i < st.n_code; ++i) {
            reverse_instruction& in = code[i];
            int d = in.dst->plan_position, r = in.src->plan_position;
            if (kept[d]) {
                if (slot_of[d] < 0) slot_of[d] = n_free > 0 ? free_slots[--n_free] : n_slots++;
                in.dst_slot = slot_of[d];
            }
            if (kept[r]) {
                in.src_slot = slot_of[r];
                if (last_read[r] == i && slot_of[r] >= 0) free_slots[n_free++] = slot_of[r];
            }
        }
        for (int i = 0; i < st.n_code; ++i) {
            slot_of[code[i].dst->plan_position] = -1;
            slot_of[code[i].src->plan_position] = -1;
        }
        plan->program_slots = std::max(plan->program_slots, n_slots);
        strip = std::max(strip, st.strip);
    }
    plan->n_code = c.n_code;
    if (plan->program_slots > 0) {
        int doubles = ketrin_int_count(ketrin_count_mul(plan->program_slots, strip), "the reverse sweep set-up",
                                       "the strip buffers");
        plan->program_buffers = ketrin_must(ketrin_zero_array<double>((size_t)doubles));
    }
    release.dismiss();
    free_temporaries();
}

void prepare_gradient_program(gradient_strip_plan* plan, const gradient_stretch& s) {
    reverse_instruction* code = plan->code + s.code;
    for (int i = 0; i < s.n_kept; ++i) plan->kept[s.kept + i]->adjoint_strip_written = false;
    for (int i = 0; i < s.n_code; ++i) {
        reverse_instruction& in = code[i];
        in.run = nullptr;
        expr* src = in.src;
        bool live = in.src_slot >= 0 ? src->adjoint_strip_written : adjoint_live(src);
        if (!live || adjoint_unneeded(in.dst)) continue;
        if (in.src_slot >= 0) {
            in.src_base = plan->program_buffers + (size_t)in.src_slot * s.strip;
            in.src_mask = 0;
        } else {
            in.src_base = src->adjoint;
            in.src_mask = in.scalar ? 0 : ~(ptrdiff_t)0;
        }
        expr* dst = in.dst;
        if (in.dst_slot >= 0) {
            in.dst_base = plan->program_buffers + (size_t)in.dst_slot * s.strip;
            in.dst_mask = 0;
            in.run = dst->adjoint_strip_written ? in.add : in.assign;
            dst->adjoint_strip_written = true;
        } else {
            in.dst_base = dst->adjoint + in.offset;
            in.dst_mask = ~(ptrdiff_t)0;
            in.run = in.add;
        }
    }
    ++ketrin_gradient_program_sweeps;
}

void run_gradient_program(const gradient_strip_plan* plan, const gradient_stretch& s, int lo, int hi) {
    const reverse_instruction* code = plan->code + s.code;
    for (int i = 0; i < s.n_code; ++i)
        if (code[i].run) code[i].run(code[i], lo, hi);
}

}  // namespace ketrin_problem
