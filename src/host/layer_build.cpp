// Compiling a model's arena into engine nodes in one pass of C++, for the
// operators a model is mostly made of (leaves, sums and sum chains, products
// by constants, entrywise products, powers, the elementwise functions,
// indexing, reshapes). Without it every node costs an R call, a handle and a
// registry entry: seconds for the hundreds of thousands of nodes a model
// written as a scalar loop has.
//
// A build session keeps one reference to the engine node of each arena id it
// has built. The layer walks the ids in increasing order (children first):
// `kt_layer_build` builds from a position until it reaches an id whose
// operator it does not know and returns that position; the layer builds that
// node through the entry points (R/compile.R: .emit_node) with the handles of
// its children (`kt_layer_get`), hands it back (`kt_layer_set`) and goes on.
// Every node is checked as the entry points check it, so a damaged arena
// gives an R error, never a bad node.
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/local.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"
#include "host/engine_host.h"
#include "host/handles.h"
#include "routines.h"

using namespace ketrin;

namespace {

enum Op {
    OP_OTHER = 0,
    OP_VAR,
    OP_CONST,
    OP_PARAM,
    OP_ADD,
    OP_NEG,
    OP_SMUL,
    OP_VMUL,
    OP_EMUL,
    OP_POW,
    OP_SUM,
    OP_INDEX,
    OP_RESHAPE,
    OP_PROMOTE,
    OP_BROADCAST,
    OP_TRANSPOSE,
    OP_UNARY,
};

using unary_fn = expr* (*)(expr*);

struct OpInfo {
    Op op;
    unary_fn make;
};

// Operator names of the arena (cached CHARSXPs are unique) to their rule.
const std::unordered_map<SEXP, OpInfo>& op_table() {
    static const std::unordered_map<SEXP, OpInfo> table = [] {
        std::unordered_map<SEXP, OpInfo> t;
        auto put = [&t](const char* name, Op op, unary_fn make = nullptr) {
            SEXP c = Rf_mkChar(name);
            R_PreserveObject(c);
            t[c] = OpInfo{op, make};
        };
        put("var", OP_VAR);
        put("const", OP_CONST);
        put("param", OP_PARAM);
        put("add", OP_ADD);
        put("neg", OP_NEG);
        put("smul", OP_SMUL);
        put("vmul", OP_VMUL);
        put("emul", OP_EMUL);
        put("pow", OP_POW);
        put("sum", OP_SUM);
        put("index", OP_INDEX);
        put("reshape", OP_RESHAPE);
        put("promote", OP_PROMOTE);
        put("broadcast", OP_BROADCAST);
        put("transpose", OP_TRANSPOSE);
        put("exp", OP_UNARY, new_exp);
        put("log", OP_UNARY, new_log);
        put("sin", OP_UNARY, new_sin);
        put("cos", OP_UNARY, new_cos);
        put("tan", OP_UNARY, new_tan);
        put("sinh", OP_UNARY, new_sinh);
        put("tanh", OP_UNARY, new_tanh);
        put("asinh", OP_UNARY, new_asinh);
        put("atanh", OP_UNARY, new_atanh);
        put("logistic", OP_UNARY, new_logistic);
        put("xexp", OP_UNARY, new_xexp);
        put("normal_cdf", OP_UNARY, new_normal_cdf);
        put("entr", OP_UNARY, new_entr);
        return t;
    }();
    return table;
}

struct Build {
    int n_vars = 0;
    int current = 0;               // the id being built, for error messages
    std::vector<expr*> node;       // by arena id, one reference each
    std::vector<expr*> temps;      // inner nodes of sum chains, one reference each
    std::unordered_map<unsigned long long, expr*> scalars;    // 1 x 1 constants by bits
    std::unordered_map<unsigned long long, expr*> variables;  // 1 x 1 variables by var_id
    ~Build() {
        for (expr* e : node)
            if (e) free_expr(e);
        for (expr* e : temps) free_expr(e);
    }
};

void release_build(SEXP handle) {
    Build* b = static_cast<Build*>(R_ExternalPtrAddr(handle));
    if (!b) return;
    R_ClearExternalPtr(handle);
    delete b;
}

SEXP build_tag() {
    static SEXP tag = Rf_install("ketrin_build");
    return tag;
}

Build* unwrap_build(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != build_tag())
        cpp11::stop("ketrin: expected a build session");
    Build* b = static_cast<Build*>(R_ExternalPtrAddr(handle));
    if (!b) cpp11::stop("ketrin: the build session was released");
    return b;
}

expr* keep(std::vector<expr*>& where, expr* e) {
    if (!e) cpp11::stop("ketrin: engine returned a NULL expression");
    expr_retain(e);
    where.push_back(e);
    return e;
}

// The inputs of one build, read once per call.
struct Arena {
    SEXP op, args, data, d1, d2, kind;
    R_xlen_t n;
};

SEXP arena_column(SEXP m, const char* name, SEXPTYPE type, R_xlen_t n) {
    SEXP v = Rf_findVarInFrame3(m, Rf_install(name), TRUE);
    if (TYPEOF(v) != type || XLENGTH(v) < n) cpp11::stop("ketrin: the model's arena is damaged (column '%s')", name);
    return v;
}

Arena read_arena(SEXP m) {
    if (TYPEOF(m) != ENVSXP) cpp11::stop("ketrin: expected a model");
    SEXP nv = Rf_findVarInFrame3(m, Rf_install("n"), TRUE);
    if (TYPEOF(nv) != INTSXP || XLENGTH(nv) != 1 || INTEGER(nv)[0] < 0)
        cpp11::stop("ketrin: the model's arena is damaged ('n')");
    Arena a;
    a.n = INTEGER(nv)[0];
    a.op = arena_column(m, "op", STRSXP, a.n);
    a.args = arena_column(m, "args", VECSXP, a.n);
    a.data = arena_column(m, "data", VECSXP, a.n);
    a.d1 = arena_column(m, "d1", INTSXP, a.n);
    a.d2 = arena_column(m, "d2", INTSXP, a.n);
    a.kind = arena_column(m, "kind", INTSXP, a.n);
    return a;
}

void check_shape(const char* fn, int d1, int d2) {
    if (d1 < 1 || d2 < 1 || (long long)d1 * d2 > INT_MAX)
        cpp11::stop("%s: bad dimensions %d x %d", fn, d1, d2);
}

void check_vars(const char* fn, const expr* a, const expr* b) {
    if (a->n_vars != b->n_vars)
        cpp11::stop("%s: operands are built over %d and %d variables", fn, a->n_vars, b->n_vars);
}

void check_same_shape(const char* fn, const expr* a, const expr* b) {
    check_vars(fn, a, b);
    if (a->d1 != b->d1 || a->d2 != b->d2)
        cpp11::stop("%s: operands have different shapes (%d x %d and %d x %d)", fn, a->d1, a->d2, b->d1, b->d2);
}

class Builder {
  public:
    Builder(Build& b, const Arena& a) : b_(b), a_(a) {}

    expr* child(int id, int k) {
        SEXP args = VECTOR_ELT(a_.args, id - 1);
        if (TYPEOF(args) != INTSXP || XLENGTH(args) <= k) cpp11::stop("ketrin: the model's arena is damaged (arguments)");
        int c = INTEGER(args)[k];
        if (c < 1 || c >= id || !b_.node[c]) cpp11::stop("ketrin: the model's arena is damaged (argument order)");
        return b_.node[c];
    }

    int d1(int id) const { return INTEGER(a_.d1)[id - 1]; }
    int d2(int id) const { return INTEGER(a_.d2)[id - 1]; }
    SEXP data(int id) const { return VECTOR_ELT(a_.data, id - 1); }

    expr* leaf(int id, Op op, int pid, SEXP pval) {
        int r = d1(id), c = d2(id);
        check_shape("kt_parameter", r, c);
        long long size = (long long)r * c;
        SEXP v = pval;
        if (v == R_NilValue) {
            if (op != OP_CONST) cpp11::stop("ketrin: no value for parameter node %d", id);
            v = data(id);
        }
        if (TYPEOF(v) != REALSXP || XLENGTH(v) != size)
            cpp11::stop("kt_parameter: `values` has length %d, expected %lld", (int)XLENGTH(v), size);
        if (pid < -1 || (pid >= 0 && pid + size > INT_MAX)) cpp11::stop("kt_parameter: bad `param_id` %d", pid);
        if (size == 1 && pid == -1) {
            double x = REAL(v)[0];
            unsigned long long bits;
            std::memcpy(&bits, &x, sizeof bits);
            auto found = b_.scalars.find(bits);
            if (found != b_.scalars.end()) return found->second;
            expr* e = new_parameter(1, 1, -1, b_.n_vars, &x);
            b_.scalars[bits] = e;  // held through node[id]
            return e;
        }
        return new_parameter(r, c, pid, b_.n_vars, REAL(v));
    }

    expr* variable(int id, SEXP var_base) {
        SEXP dat = data(id);
        if (TYPEOF(dat) != INTSXP || XLENGTH(dat) != 2) cpp11::stop("ketrin: the model's arena is damaged (variable)");
        int block = INTEGER(dat)[0], offset = INTEGER(dat)[1];
        if (block < 1 || block > XLENGTH(var_base) || INTEGER(var_base)[block - 1] == NA_INTEGER)
            cpp11::stop("ketrin: variable block %d is not laid out", block);
        int r = d1(id), c = d2(id);
        check_shape("kt_variable", r, c);
        long long var_id = (long long)INTEGER(var_base)[block - 1] + offset;
        long long last = var_id + (long long)r * c - 1;
        if (var_id < 0 || last >= b_.n_vars)
            cpp11::stop("kt_variable: the variable would occupy entries %lld..%lld of x, outside the %d variables",
                        var_id, last, b_.n_vars);
        if (r == 1 && c == 1) {
            auto found = b_.variables.find((unsigned long long)var_id);
            if (found != b_.variables.end()) return found->second;
            expr* e = new_variable(1, 1, (int)var_id, b_.n_vars);
            b_.variables[(unsigned long long)var_id] = e;
            return e;
        }
        return new_variable(r, c, (int)var_id, b_.n_vars);
    }

    expr* node(int id, const OpInfo& info) {
        switch (info.op) {
            case OP_ADD: {
                expr *x = child(id, 0), *y = child(id, 1);
                check_same_shape("kt_add", x, y);
                return new_add(x, y);
            }
            case OP_NEG:
                return new_neg(child(id, 0));
            case OP_SMUL:
            case OP_VMUL: {
                expr *coef = child(id, 0), *x = child(id, 1);
                const char* fn = info.op == OP_SMUL ? "kt_scalar_mult" : "kt_vector_mult";
                check_vars(fn, coef, x);
                if (depends_on_variables(coef)) cpp11::stop("%s: `coef` must not depend on the variables", fn);
                if (info.op == OP_SMUL) {
                    if (coef->size != 1) cpp11::stop("%s: `coef` must be 1 x 1", fn);
                    return new_scalar_mult(coef, x);
                }
                if (coef->size != x->size) cpp11::stop("%s: `coef` has %d entries, expected %d", fn, coef->size, x->size);
                return new_vector_mult(coef, x);
            }
            case OP_EMUL: {
                expr *x = child(id, 0), *y = child(id, 1);
                check_same_shape("kt_elementwise_mult", x, y);
                return new_elementwise_mult(x, y);
            }
            case OP_POW: {
                SEXP p = data(id);
                if (TYPEOF(p) != REALSXP || XLENGTH(p) != 1 || !std::isfinite(REAL(p)[0]))
                    cpp11::stop("kt_power: `p` must be a finite number");
                return new_power(child(id, 0), REAL(p)[0]);
            }
            case OP_UNARY:
                return info.make(child(id, 0));
            case OP_SUM: {
                SEXP axis = data(id);
                int ax = (TYPEOF(axis) == INTSXP || TYPEOF(axis) == REALSXP) && XLENGTH(axis) == 1 ? Rf_asInteger(axis)
                                                                                                 : NA_INTEGER;
                if (ax == NA_INTEGER || ax < -1 || ax > 1) cpp11::stop("kt_sum: `axis` must be -1, 0 or 1");
                return new_sum(child(id, 0), ax);
            }
            case OP_INDEX: {
                expr* x = child(id, 0);
                int r = d1(id), c = d2(id);
                check_shape("kt_index", r, c);
                SEXP pos = data(id);
                if (TYPEOF(pos) != INTSXP || XLENGTH(pos) != (R_xlen_t)r * c)
                    cpp11::stop("kt_index: `indices` must hold %lld positions", (long long)r * c);
                const int* p = INTEGER(pos);
                for (R_xlen_t k = 0; k < XLENGTH(pos); ++k)
                    if (p[k] == NA_INTEGER || p[k] < 0 || p[k] >= x->size)
                        cpp11::stop("kt_index: `indices` must lie in [0, %d)", x->size);
                return new_index(x, r, c, p, (int)XLENGTH(pos));
            }
            case OP_RESHAPE: {
                expr* x = child(id, 0);
                int r = d1(id), c = d2(id);
                check_shape("kt_reshape", r, c);
                if ((long long)r * c != x->size) cpp11::stop("kt_reshape: cannot reshape %d entries to %d x %d", x->size, r, c);
                return new_reshape(x, r, c);
            }
            case OP_PROMOTE: {
                expr* x = child(id, 0);
                int r = d1(id), c = d2(id);
                check_shape("kt_promote", r, c);
                if (x->size != 1) cpp11::stop("kt_promote: `x` must be 1 x 1");
                return new_promote(x, r, c);
            }
            case OP_BROADCAST: {
                expr* x = child(id, 0);
                int r = d1(id), c = d2(id);
                check_shape("kt_broadcast", r, c);
                bool row = x->d1 == 1 && x->d2 == c, column = x->d1 == r && x->d2 == 1;
                if (!row && !column && !(x->d1 == 1 && x->d2 == 1))
                    cpp11::stop("kt_broadcast: cannot broadcast %d x %d to %d x %d", x->d1, x->d2, r, c);
                return new_broadcast(x, r, c);
            }
            case OP_TRANSPOSE:
                return new_transpose(child(id, 0));
            default:
                return nullptr;
        }
    }

    // The terms of the sum chain rooted at `root`, left to right, with their
    // signs: inner add and neg nodes are walked through, everything else is a
    // term.
    void chain_terms(int root, const int* inner, std::vector<int>& ids, std::vector<int>& signs) {
        ids.clear();
        signs.clear();
        std::vector<std::pair<int, int>> stack{{root, 1}};
        while (!stack.empty()) {
            auto [id, sg] = stack.back();
            stack.pop_back();
            if (id == root || inner[id - 1]) {
                SEXP args = VECTOR_ELT(a_.args, id - 1);
                if (TYPEOF(args) != INTSXP || XLENGTH(args) < 1) cpp11::stop("ketrin: the model's arena is damaged (chain)");
                const int* c = INTEGER(args);
                for (R_xlen_t k = 0; k < XLENGTH(args); ++k)
                    if (c[k] < 1 || c[k] >= id) cpp11::stop("ketrin: the model's arena is damaged (chain)");
                if (XLENGTH(args) == 1) {
                    stack.push_back({c[0], -sg});
                } else {
                    stack.push_back({c[1], sg});
                    stack.push_back({c[0], sg});
                }
            } else {
                if (!b_.node[id]) cpp11::stop("ketrin: the model's arena is damaged (chain term)");
                ids.push_back(id);
                signs.push_back(sg);
            }
        }
    }

    // One n-ary sum of nodes of one shape d1 x d2 (as R/compile.R's .emit_sum).
    expr* sum_of(std::vector<expr*>& hs, int r, int c) {
        if (hs.size() == 1) return hs[0];
        for (expr* h : hs)
            if (h->d1 != r || h->d2 != c || h->n_vars != b_.n_vars) cpp11::stop("kt_add: chain terms differ in shape");
        long long total = (long long)r * c * (long long)hs.size();
        if (total > INT_MAX) cpp11::stop("kt_sum: the sum has too many entries");
        int s = r * c;
        if (s == 1) {
            expr* v = keep(b_.temps, new_vstack(hs.data(), (int)hs.size(), b_.n_vars));
            return keep(b_.temps, new_sum(v, -1));
        }
        std::vector<expr*> cols(hs);
        if (c != 1)
            for (expr*& h : cols) h = keep(b_.temps, new_reshape(h, s, 1));
        expr* st = keep(b_.temps, new_hstack(cols.data(), (int)cols.size(), b_.n_vars));
        expr* total_sum = keep(b_.temps, new_sum(st, 1));
        return keep(b_.temps, new_reshape(total_sum, r, c));
    }

    expr* chain(int root, const int* inner) {
        std::vector<int> ids, signs;
        chain_terms(root, inner, ids, signs);
        std::vector<expr*> pos, neg;
        for (size_t k = 0; k < ids.size(); ++k) (signs[k] > 0 ? pos : neg).push_back(b_.node[ids[k]]);
        int r = d1(root), c = d2(root);
        if (neg.empty()) return sum_of(pos, r, c);
        expr* nsum = keep(b_.temps, new_neg(sum_of(neg, r, c)));
        if (pos.empty()) return nsum;
        expr* psum = sum_of(pos, r, c);
        check_same_shape("kt_add", psum, nsum);
        return new_add(psum, nsum);
    }

  private:
    Build& b_;
    const Arena& a_;
};

}  // namespace

// A new build session over n_vars variables for arena ids up to max_id.
SEXP kt_layer_build_begin(int n_vars, int max_id) {
    if (n_vars == NA_INTEGER || n_vars < 0 || max_id == NA_INTEGER || max_id < 0)
        cpp11::stop("kt_layer_build_begin: bad arguments");
    Build* b = new Build();
    b->n_vars = n_vars;
    b->node.assign((size_t)max_id + 1, nullptr);
    SEXP handle = PROTECT(R_MakeExternalPtr(b, build_tag(), R_NilValue));
    R_RegisterCFinalizerEx(handle, release_build, TRUE);
    UNPROTECT(1);
    return handle;
}

// Builds ids[from], ids[from + 1], ... (1-based positions) and returns the
// position of the first id the session cannot build (its operator is not one
// of the table's), or length(ids) + 1 when all are built. Leaves (kind 0 or 1)
// are parameters: `pid` gives their parameter position (-1 for a fixed
// constant) and `pvals` their values (NULL: a constant's own). `inner` flags
// the inner nodes of sum chains (skipped; their root sums all terms), and
// `var_base` the first variable of each block (NA when not laid out).
SEXP kt_layer_build(SEXP session, SEXP m, SEXP ids, int from, SEXP pid, SEXP pvals, SEXP inner, SEXP var_base) {
    engine_call_begins();
    Build* b = unwrap_build(session);
    Arena a = read_arena(m);
    R_xlen_t n = XLENGTH(ids);
    if (TYPEOF(ids) != INTSXP || TYPEOF(pid) != INTSXP || XLENGTH(pid) != n || TYPEOF(pvals) != VECSXP ||
        XLENGTH(pvals) != n || TYPEOF(inner) != LGLSXP || TYPEOF(var_base) != INTSXP || from == NA_INTEGER ||
        from < 1)
        cpp11::stop("kt_layer_build: bad arguments");
    const int* id_of = INTEGER(ids);
    const int* inner_of = LOGICAL(inner);
    R_xlen_t n_inner = XLENGTH(inner);
    const auto& table = op_table();
    Builder builder(*b, a);
    for (R_xlen_t k = from - 1; k < n; ++k) {
        int id = id_of[k];
        if (id < 1 || id > a.n || (size_t)id >= b->node.size() || id > n_inner)
            cpp11::stop("kt_layer_build: id %d is outside the arena", id);
        if (b->node[id]) continue;
        b->current = id;
        int kind = INTEGER(a.kind)[id - 1];
        auto found = table.find(STRING_ELT(a.op, id - 1));
        OpInfo info = found == table.end() ? OpInfo{OP_OTHER, nullptr} : found->second;
        expr* e = nullptr;
        if (kind <= 1) {
            e = builder.leaf(id, info.op, INTEGER(pid)[k], VECTOR_ELT(pvals, k));
        } else if (info.op == OP_VAR) {
            e = builder.variable(id, var_base);
        } else if (inner_of[id - 1] == TRUE) {
            continue;
        } else if (info.op == OP_ADD || info.op == OP_NEG) {
            SEXP args = VECTOR_ELT(a.args, id - 1);
            bool chain = false;
            if (TYPEOF(args) == INTSXP)
                for (R_xlen_t j = 0; j < XLENGTH(args); ++j) {
                    int c = INTEGER(args)[j];
                    if (c >= 1 && c <= n_inner && inner_of[c - 1] == TRUE) chain = true;
                }
            e = chain ? builder.chain(id, inner_of) : builder.node(id, info);
        } else if (info.op != OP_OTHER) {
            e = builder.node(id, info);
        }
        if (!e) {
            if (info.op == OP_OTHER) return Rf_ScalarInteger((int)k + 1);
            cpp11::stop("ketrin: engine returned a NULL expression");
        }
        expr_retain(e);
        b->node[id] = e;
    }
    b->current = 0;
    return Rf_ScalarInteger((int)n + 1);
}

// Handles of the engine nodes of arena ids (a list).
SEXP kt_layer_get(SEXP session, SEXP ids) {
    Build* b = unwrap_build(session);
    if (TYPEOF(ids) != INTSXP) cpp11::stop("kt_layer_get: `ids` must be integers");
    R_xlen_t n = XLENGTH(ids);
    for (R_xlen_t k = 0; k < n; ++k) {
        int id = INTEGER(ids)[k];
        if (id < 1 || (size_t)id >= b->node.size() || !b->node[id])
            cpp11::stop("kt_layer_get: arena id %d has no engine node", id);
    }
    cpp11::writable::list out(n);
    for (R_xlen_t k = 0; k < n; ++k) {
        expr* e = b->node[INTEGER(ids)[k]];
        HandleKind kind = e->var_id == -1 && !depends_on_variables(e) && e->left == nullptr && e->right == nullptr
                              ? HandleKind::parameter
                              : HandleKind::expression;
        out[k] = wrap_expr(e, kind);
    }
    return out;
}

// Records the engine node of arena id `id`, built by the layer.
SEXP kt_layer_set(SEXP session, int id, SEXP handle) {
    Build* b = unwrap_build(session);
    if (id == NA_INTEGER || id < 1 || (size_t)id >= b->node.size()) cpp11::stop("kt_layer_set: bad id");
    expr* e = unwrap_expr(handle);
    if (e->n_vars != b->n_vars) cpp11::stop("kt_layer_set: the node is built over %d variables, expected %d",
                                            e->n_vars, b->n_vars);
    expr_retain(e);
    if (b->node[id]) free_expr(b->node[id]);
    b->node[id] = e;
    return R_NilValue;
}

// The arena id being built when the last build stopped on an error (0: none).
int kt_layer_current(SEXP session) { return unwrap_build(session)->current; }

// Releases the session's references now (the handles taken keep theirs).
SEXP kt_layer_build_end(SEXP session) {
    if (TYPEOF(session) == EXTPTRSXP && R_ExternalPtrTag(session) == build_tag()) release_build(session);
    return R_NilValue;
}

// The arena ids an NLP needs, ascending: the roots and, below every node that
// depends on the variables, its arguments. Nodes of constants and parameters
// only are leaves here (each becomes one engine parameter).
SEXP kt_layer_mark(SEXP m, SEXP roots) {
    Arena a = read_arena(m);
    if (TYPEOF(roots) != INTSXP) cpp11::stop("kt_layer_mark: `roots` must be integers");
    std::vector<char> mark((size_t)a.n + 1, 0);
    int top = 0;
    for (R_xlen_t k = 0; k < XLENGTH(roots); ++k) {
        int id = INTEGER(roots)[k];
        if (id < 1 || id > a.n) cpp11::stop("kt_layer_mark: root %d is outside the arena", id);
        mark[id] = 1;
        if (id > top) top = id;
    }
    const int* kind = INTEGER(a.kind);
    R_xlen_t count = 0;
    for (int id = top; id >= 1; --id) {
        if (!mark[id]) continue;
        ++count;
        if (kind[id - 1] < 2) continue;
        SEXP args = VECTOR_ELT(a.args, id - 1);
        if (TYPEOF(args) != INTSXP && args != R_NilValue) cpp11::stop("ketrin: the model's arena is damaged (arguments)");
        if (args == R_NilValue) continue;
        for (R_xlen_t j = 0; j < XLENGTH(args); ++j) {
            int c = INTEGER(args)[j];
            if (c < 1 || c >= id) cpp11::stop("ketrin: the model's arena is damaged (argument order)");
            mark[c] = 1;
        }
    }
    SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
    R_xlen_t k = 0;
    for (int id = 1; id <= top; ++id)
        if (mark[id]) INTEGER(out)[k++] = id;
    UNPROTECT(1);
    return out;
}
