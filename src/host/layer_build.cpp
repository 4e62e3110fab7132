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
#include "engine/atoms/special_functions.h"
#include "engine/expr/leaves.h"
#include "host/engine_host.h"
#include "host/handles.h"
#include "host/layer_arena.h"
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
        put("atan", OP_UNARY, new_atan);
        put("asin", OP_UNARY, new_asin);
        put("acos", OP_UNARY, new_acos);
        put("acosh", OP_UNARY, new_acosh);
        put("log1p", OP_UNARY, new_log1p);
        put("expm1", OP_UNARY, new_expm1);
        put("plogis", OP_UNARY, new_plogis);
        put("qlogis", OP_UNARY, new_qlogis);
        put("pnorm", OP_UNARY, new_pnorm);
        put("log_pnorm", OP_UNARY, new_log_pnorm);
        put("dnorm", OP_UNARY, new_dnorm);
        put("lgamma", OP_UNARY, new_lgamma);
        put("gamma", OP_UNARY, new_gamma);
        put("digamma", OP_UNARY, new_digamma);
        put("trigamma", OP_UNARY, new_trigamma);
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
    // Sums of many terms of one structure (a loop's `s <- s + f(x[i], c_i)`)
    // are built as one vector expression: per chain root, its groups of
    // terms; the terms' own nodes are then never built (`skip`).
    struct Group {
        int sign;
        std::vector<int> members;  // term ids, the first is the representative
    };
    std::unordered_map<int, std::vector<Group>> groups;
    std::vector<char> skip;     // by arena id
    std::vector<int> pid_of;    // parameter position by arena id - 1 (-1: fixed)
    expr* whole_x = nullptr;    // all variables, for gathers (held in temps)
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

using Arena = ArenaCols;

Arena read_arena(SEXP m) {
    if (TYPEOF(m) != ENVSXP) cpp11::stop("ketrin: expected a model");
    Arena a;
    if (!a.read(m)) cpp11::stop("ketrin: the model's arena is damaged");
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
        RowArgs args = a_.args_of(id);
        if (!args.ok || args.n <= k) cpp11::stop("ketrin: the model's arena is damaged (arguments)");
        int c = args[k];
        if (c < 1 || c >= id || !b_.node[c]) cpp11::stop("ketrin: the model's arena is damaged (argument order)");
        return b_.node[c];
    }

    int d1(int id) const { return a_.d1_of(id); }
    int d2(int id) const { return a_.d2_of(id); }
    // a row's data that is one double (a constant's value, an exponent)
    double real_data(int id, const char* what) const {
        double v;
        if (!a_.data_real(id, v)) cpp11::stop("ketrin: the model's arena is damaged (%s)", what);
        return v;
    }

    expr* leaf(int id, Op op, int pid, SEXP pval) {
        int r = d1(id), c = d2(id);
        check_shape("kt_parameter", r, c);
        long long size = (long long)r * c;
        SEXP v = pval;
        double one;
        const double* values = nullptr;
        if (v == R_NilValue) {
            if (op != OP_CONST) cpp11::stop("ketrin: no value for parameter node %d", id);
            if (size == 1 && a_.data_real(id, one)) {
                values = &one;
            } else {
                v = a_.data_value(id);
            }
        }
        if (!values) {
            if (TYPEOF(v) != REALSXP || XLENGTH(v) != size)
                cpp11::stop("kt_parameter: `values` has length %d, expected %lld", (int)XLENGTH(v), size);
            values = REAL(v);
        }
        if (pid < -1 || (pid >= 0 && pid + size > INT_MAX)) cpp11::stop("kt_parameter: bad `param_id` %d", pid);
        if (size == 1 && pid == -1) {
            double x = values[0];
            unsigned long long bits;
            std::memcpy(&bits, &x, sizeof bits);
            auto found = b_.scalars.find(bits);
            if (found != b_.scalars.end()) return found->second;
            expr* e = new_parameter(1, 1, -1, b_.n_vars, &x);
            b_.scalars[bits] = e;  // held through node[id]
            return e;
        }
        return new_parameter(r, c, pid, b_.n_vars, values);
    }

    // The position in x of a variable row's first entry (block start plus
    // offset; not checked against n_vars).
    long long first_position(int id, SEXP var_base) const {
        RowInts dat = a_.data_ints(id);
        if (!dat.ok || dat.n != 2) cpp11::stop("ketrin: the model's arena is damaged (variable)");
        int block = dat[0];
        if (block < 1 || block > XLENGTH(var_base) || INTEGER(var_base)[block - 1] == NA_INTEGER)
            cpp11::stop("ketrin: variable block %d is not laid out", block);
        return (long long)INTEGER(var_base)[block - 1] + dat[1];
    }

    expr* variable(int id, SEXP var_base) {
        int r = d1(id), c = d2(id);
        check_shape("kt_variable", r, c);
        long long var_id = first_position(id, var_base);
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
                double p;
                if (!a_.data_real(id, p) || !std::isfinite(p)) cpp11::stop("kt_power: `p` must be a finite number");
                return new_power(child(id, 0), p);
            }
            case OP_UNARY:
                return info.make(child(id, 0));
            case OP_SUM: {
                SEXP axis = a_.data_value(id);
                int ax = (TYPEOF(axis) == INTSXP || TYPEOF(axis) == REALSXP) && XLENGTH(axis) == 1 ? Rf_asInteger(axis)
                                                                                                 : NA_INTEGER;
                if (ax == NA_INTEGER || ax < -1 || ax > 1) cpp11::stop("kt_sum: `axis` must be -1, 0 or 1");
                return new_sum(child(id, 0), ax);
            }
            case OP_INDEX: {
                expr* x = child(id, 0);
                int r = d1(id), c = d2(id);
                check_shape("kt_index", r, c);
                RowInts pos = a_.data_ints(id);
                if (!pos.ok || pos.n != (R_xlen_t)r * c)
                    cpp11::stop("kt_index: `indices` must hold %lld positions", (long long)r * c);
                const int* p = pos.p ? pos.p : pos.buf;
                for (R_xlen_t k = 0; k < pos.n; ++k)
                    if (p[k] == NA_INTEGER || p[k] < 0 || p[k] >= x->size)
                        cpp11::stop("kt_index: `indices` must lie in [0, %d)", x->size);
                return new_index(x, r, c, p, (int)pos.n);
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

    // Whether row id (an add or neg on the variables) roots a sum chain: one
    // of its arguments is an inner node.
    bool chain_root(int id, const int* inner, R_xlen_t n_inner) const {
        RowArgs args = a_.args_of(id);
        if (!args.ok) return false;
        for (R_xlen_t j = 0; j < args.n; ++j) {
            int c = args[j];
            if (c >= 1 && c <= n_inner && inner[c - 1] == TRUE) return true;
        }
        return false;
    }

    // The terms of the sum chain rooted at `root`, left to right, with their
    // signs: inner add and neg nodes are walked through, everything else is a
    // term.
    void chain_terms(int root, const int* inner, std::vector<int>& ids, std::vector<int>& signs,
                     bool built = true) {
        ids.clear();
        signs.clear();
        std::vector<std::pair<int, int>> stack{{root, 1}};
        while (!stack.empty()) {
            auto [id, sg] = stack.back();
            stack.pop_back();
            if (id == root || inner[id - 1]) {
                RowArgs c = a_.args_of(id);
                if (!c.ok || c.n < 1) cpp11::stop("ketrin: the model's arena is damaged (chain)");
                for (R_xlen_t k = 0; k < c.n; ++k)
                    if (c[k] < 1 || c[k] >= id) cpp11::stop("ketrin: the model's arena is damaged (chain)");
                if (c.n == 1) {
                    stack.push_back({c[0], -sg});
                } else {
                    stack.push_back({c[1], sg});
                    stack.push_back({c[0], sg});
                }
            } else {
                if (built && !b_.node[id] && !(id < (int)b_.skip.size() && b_.skip[id]))
                    cpp11::stop("ketrin: the model's arena is damaged (chain term)");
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

    expr* chain(int root, const int* inner, SEXP var_base, const int* pid_of) {
        std::vector<int> ids, signs;
        chain_terms(root, inner, ids, signs);
        std::vector<expr*> pos, neg;
        std::unordered_map<int, int> grouped;  // term id -> references grouped
        auto g = b_.groups.find(root);
        if (g != b_.groups.end()) {
            for (Build::Group& group : g->second) {
                expr* v = vectorised(group.members, var_base, pid_of, inner, 0);
                expr* total = keep(b_.temps, new_sum(v, -1));
                (group.sign > 0 ? pos : neg).push_back(total);
                for (int term : group.members) ++grouped[term];
            }
        }
        for (size_t k = 0; k < ids.size(); ++k) {
            auto it = grouped.find(ids[k]);
            if (it != grouped.end() && it->second > 0) {
                --it->second;
                continue;
            }
            if (!b_.node[ids[k]]) cpp11::stop("ketrin: the model's arena is damaged (chain term)");
            (signs[k] > 0 ? pos : neg).push_back(b_.node[ids[k]]);
        }
        int r = d1(root), c = d2(root);
        if (neg.empty()) return sum_of(pos, r, c);
        expr* nsum = keep(b_.temps, new_neg(sum_of(neg, r, c)));
        if (pos.empty()) return nsum;
        expr* psum = sum_of(pos, r, c);
        check_same_shape("kt_add", psum, nsum);
        return new_add(psum, nsum);
    }

    // ---- sums of terms of one structure ------------------------------------

    // The operator of row id, kind and shape.
    OpInfo info_of(int id) const {
        const auto& table = op_table();
        auto found = table.find(a_.op_of(id));
        return found == table.end() ? OpInfo{OP_OTHER, nullptr} : found->second;
    }
    int kind(int id) const { return a_.kind_of(id); }
    bool scalar(int id) const { return d1(id) == 1 && d2(id) == 1; }

    // What a node is in a term's structure.
    enum Role { ROLE_OPAQUE, ROLE_VARIABLE, ROLE_CONSTANT, ROLE_OPERATOR };

    Role role(int id, const int* pid_of, const int* inner) const {
        if (role_memo_.empty()) role_memo_.assign((size_t)a_.n + 1, -1);
        signed char& r = role_memo_[id];
        if (r < 0) r = (signed char)find_role(id, pid_of, inner);
        return (Role)r;
    }

    Role find_role(int id, const int* pid_of, const int* inner) const {
        if (!scalar(id)) return ROLE_OPAQUE;
        OpInfo info = info_of(id);
        if (kind(id) <= 1) {
            double v;
            bool fixed = info.op == OP_CONST && pid_of[id - 1] == -1 && a_.data_real(id, v);
            return fixed ? ROLE_CONSTANT : ROLE_OPAQUE;
        }
        if (info.op == OP_VAR) return ROLE_VARIABLE;
        switch (info.op) {
            case OP_ADD:
            case OP_NEG:
            case OP_SMUL:
            case OP_VMUL:
            case OP_EMUL:
            case OP_POW:
            case OP_UNARY:
                break;
            default:
                return ROLE_OPAQUE;
        }
        RowArgs args = a_.args_of(id);
        if (!args.ok) return ROLE_OPAQUE;
        for (R_xlen_t k = 0; k < args.n; ++k) {
            int c = args[k];
            if (c < 1 || c >= id || !scalar(c) || inner[c - 1] == TRUE) return ROLE_OPAQUE;
        }
        double p;
        if (info.op == OP_POW && !a_.data_real(id, p)) return ROLE_OPAQUE;
        return ROLE_OPERATOR;
    }

    static unsigned long long mix(unsigned long long h, unsigned long long v) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= h >> 31;
        return h * 0xbf58476d1ce4e5b9ULL;
    }

    // A hash of the structure below `id`: operators (with exponents and
    // functions), variables and constants as placeholders, anything else by
    // its id. Deep terms are opaque.
    unsigned long long signature(int id, const int* pid_of, const int* inner, int depth,
                                 std::vector<unsigned long long>& memo) {
        if (memo[id]) return memo[id];
        Role r = depth > 32 ? ROLE_OPAQUE : role(id, pid_of, inner);
        unsigned long long h;
        if (r == ROLE_VARIABLE) {
            h = 0x51ULL;
        } else if (r == ROLE_CONSTANT) {
            h = 0x52ULL;
        } else if (r == ROLE_OPAQUE) {
            h = mix(0x53ULL, (unsigned long long)id);
        } else {
            OpInfo info = info_of(id);
            h = mix(0x54ULL, (unsigned long long)info.op);
            if (info.op == OP_UNARY) h = mix(h, (unsigned long long)(uintptr_t)info.make);
            if (info.op == OP_POW) {
                double p = real_data(id, "exponent");
                unsigned long long bits;
                std::memcpy(&bits, &p, sizeof bits);
                h = mix(h, bits);
            }
            RowArgs args = a_.args_of(id);
            for (R_xlen_t k = 0; k < args.n; ++k) h = mix(h, signature(args[k], pid_of, inner, depth + 1, memo));
        }
        if (h == 0) h = 1;
        memo[id] = h;
        return h;
    }

    // Whether the term below `b` has the structure of the one below `a`.
    bool same_structure(int a, int b, const int* pid_of, const int* inner, int depth) const {
        Role ra = depth > 32 ? ROLE_OPAQUE : role(a, pid_of, inner);
        Role rb = depth > 32 ? ROLE_OPAQUE : role(b, pid_of, inner);
        if (ra != rb) return false;
        if (ra == ROLE_OPAQUE) return a == b;
        if (ra != ROLE_OPERATOR) return true;
        OpInfo ia = info_of(a), ib = info_of(b);
        if (ia.op != ib.op || ia.make != ib.make) return false;
        if (ia.op == OP_POW && real_data(a, "exponent") != real_data(b, "exponent")) return false;
        RowArgs xa = a_.args_of(a), xb = a_.args_of(b);
        if (xa.n != xb.n) return false;
        for (R_xlen_t k = 0; k < xa.n; ++k)
            if (!same_structure(xa[k], xb[k], pid_of, inner, depth + 1)) return false;
        return true;
    }

    // Marks the candidates below a grouped term: every node of its structure
    // but the opaque ones, which are built as they are.
    void mark_structure(int id, const int* pid_of, const int* inner, int depth, std::vector<char>& candidate) const {
        Role r = depth > 32 ? ROLE_OPAQUE : role(id, pid_of, inner);
        if (r == ROLE_OPAQUE) return;
        candidate[id] = 1;
        if (r != ROLE_OPERATOR) return;
        RowArgs args = a_.args_of(id);
        for (R_xlen_t k = 0; k < args.n; ++k) mark_structure(args[k], pid_of, inner, depth + 1, candidate);
    }

    // Finds, in every 1 x 1 sum chain, the groups of at least `min_group`
    // terms of one structure and sign, and the nodes no one needs once they
    // are built as vectors: those all of whose parents are such nodes or the
    // chain itself. `roots` are the ids the caller will fetch.
    void plan(const int* ids, R_xlen_t n, const int* pid, const int* inner, R_xlen_t n_inner, SEXP roots) {
        constexpr size_t min_group = 16;
        int top = 0;
        for (R_xlen_t k = 0; k < n; ++k) top = ids[k] > top ? ids[k] : top;
        std::vector<int>& pid_of = b_.pid_of;
        pid_of.assign((size_t)top + 1, -1);
        std::vector<char> marked((size_t)top + 1, 0);
        for (R_xlen_t k = 0; k < n; ++k) {
            if (ids[k] < 1 || ids[k] > a_.n || ids[k] > n_inner) cpp11::stop("kt_layer_plan: id %d is outside the arena", ids[k]);
            pid_of[ids[k] - 1] = pid[k];
            marked[ids[k]] = 1;
        }
        std::vector<unsigned long long> memo((size_t)top + 1, 0);
        std::vector<char> candidate((size_t)top + 1, 0);
        std::vector<int> chain_refs((size_t)top + 1, 0);  // references from chains to grouped terms
        std::vector<int> terms, signs;
        for (R_xlen_t k = 0; k < n; ++k) {
            int id = ids[k];
            if (kind(id) <= 1 || inner[id - 1] == TRUE || !scalar(id)) continue;
            OpInfo info = info_of(id);
            if (info.op != OP_ADD && info.op != OP_NEG) continue;
            if (!chain_root(id, inner, n_inner)) continue;
            chain_terms(id, inner, terms, signs, false);
            if (terms.size() < min_group) continue;
            std::unordered_map<unsigned long long, size_t> at;
            std::vector<Build::Group> found;
            for (size_t t = 0; t < terms.size(); ++t) {
                if (!marked[terms[t]] || !scalar(terms[t])) continue;
                unsigned long long key = mix(signature(terms[t], pid_of.data(), inner, 0, memo), (unsigned long long)(signs[t] + 2));
                auto it = at.find(key);
                if (it == at.end()) {
                    at[key] = found.size();
                    found.push_back(Build::Group{signs[t], {terms[t]}});
                } else {
                    Build::Group& g = found[it->second];
                    if (same_structure(g.members[0], terms[t], pid_of.data(), inner, 0)) g.members.push_back(terms[t]);
                }
            }
            std::vector<Build::Group> kept;
            for (Build::Group& g : found) {
                if (g.members.size() < min_group) continue;
                for (int term : g.members) {
                    mark_structure(term, pid_of.data(), inner, 0, candidate);
                    ++chain_refs[term];
                }
                kept.push_back(std::move(g));
            }
            if (!kept.empty()) b_.groups[id] = std::move(kept);
        }
        if (b_.groups.empty()) return;
        // parents of each node among the ids (chains' inner nodes excluded:
        // their references to grouped terms are counted as chain_refs)
        std::vector<int> parents((size_t)top + 1, 0), dropped((size_t)top + 1, 0);
        for (R_xlen_t k = 0; k < n; ++k) {
            int id = ids[k];
            if (kind(id) <= 1) continue;
            RowArgs args = a_.args_of(id);
            if (!args.ok) continue;
            for (R_xlen_t j = 0; j < args.n; ++j) {
                int c = args[j];
                if (c >= 1 && c <= top) ++parents[c];
            }
        }
        for (R_xlen_t k = 0; k < XLENGTH(roots); ++k) {
            int r = INTEGER(roots)[k];
            if (r >= 1 && r <= top) ++parents[r];
        }
        b_.skip.assign((size_t)top + 1, 0);
        // parents have larger ids than their children: one descending pass
        for (int id = top; id >= 1; --id) {
            if (!candidate[id]) continue;
            int from_chain = chain_refs[id];
            if (parents[id] == 0 || dropped[id] + from_chain < parents[id]) continue;
            b_.skip[id] = 1;
            if (role(id, pid_of.data(), inner) != ROLE_OPERATOR) continue;
            RowArgs args = a_.args_of(id);
            for (R_xlen_t j = 0; j < args.n; ++j) ++dropped[args[j]];
        }
    }

    // The 1 x 1 variable a row stands for (its position in x).
    int variable_position(int id, SEXP var_base) const {
        long long v = first_position(id, var_base);
        if (v < 0 || v >= b_.n_vars) cpp11::stop("kt_variable: position %lld is outside the %d variables", v, b_.n_vars);
        return (int)v;
    }

    // The k x 1 vector whose entry j is the node at this position of term j.
    expr* vectorised(const std::vector<int>& at, SEXP var_base, const int* pid_of, const int* inner, int depth) {
        int rep = at[0], k = (int)at.size();
        Role r = depth > 32 ? ROLE_OPAQUE : role(rep, pid_of, inner);
        if (r == ROLE_VARIABLE) {
            std::vector<int> pos(at.size());
            bool run = true;
            for (size_t j = 0; j < at.size(); ++j) {
                pos[j] = variable_position(at[j], var_base);
                if (j > 0 && pos[j] != pos[j - 1] + 1) run = false;
            }
            if (run) return keep(b_.temps, new_variable(k, 1, pos[0], b_.n_vars));
            if (!b_.whole_x) b_.whole_x = keep(b_.temps, new_variable(b_.n_vars, 1, 0, b_.n_vars));
            return keep(b_.temps, new_index(b_.whole_x, k, 1, pos.data(), k));
        }
        if (r == ROLE_CONSTANT) {
            std::vector<double> v(at.size());
            for (size_t j = 0; j < at.size(); ++j) v[j] = real_data(at[j], "constant");
            return keep(b_.temps, new_parameter(k, 1, -1, b_.n_vars, v.data()));
        }
        if (r == ROLE_OPAQUE) {
            expr* e = b_.node[rep];
            if (!e) cpp11::stop("ketrin: the model's arena is damaged (term operand)");
            return keep(b_.temps, new_promote(e, k, 1));
        }
        OpInfo info = info_of(rep);
        RowArgs args = a_.args_of(rep);
        std::vector<expr*> kids;
        std::vector<int> below(at.size());
        for (R_xlen_t c = 0; c < args.n; ++c) {
            for (size_t j = 0; j < at.size(); ++j) below[j] = a_.args_of(at[j])[c];
            kids.push_back(vectorised(below, var_base, pid_of, inner, depth + 1));
        }
        switch (info.op) {
            case OP_ADD:
                return keep(b_.temps, new_add(kids[0], kids[1]));
            case OP_NEG:
                return keep(b_.temps, new_neg(kids[0]));
            case OP_SMUL:
            case OP_VMUL:
                if (depends_on_variables(kids[0])) cpp11::stop("kt_vector_mult: `coef` must not depend on the variables");
                return keep(b_.temps, new_vector_mult(kids[0], kids[1]));
            case OP_EMUL:
                return keep(b_.temps, new_elementwise_mult(kids[0], kids[1]));
            case OP_POW: {
                double p = real_data(rep, "exponent");
                if (!std::isfinite(p)) cpp11::stop("kt_power: `p` must be a finite number");
                return keep(b_.temps, new_power(kids[0], p));
            }
            case OP_UNARY:
                return keep(b_.temps, info.make(kids[0]));
            default:
                cpp11::stop("ketrin: no vector rule for a term operator");
        }
    }

  private:
    Build& b_;
    const Arena& a_;
    mutable std::vector<signed char> role_memo_;  // by arena id, -1 unknown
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
        if (b->node[id] || (id < (int)b->skip.size() && b->skip[id])) continue;
        b->current = id;
        int kind = a.kind_of(id);
        auto found = table.find(a.op_of(id));
        OpInfo info = found == table.end() ? OpInfo{OP_OTHER, nullptr} : found->second;
        expr* e = nullptr;
        if (kind <= 1) {
            e = builder.leaf(id, info.op, INTEGER(pid)[k], VECTOR_ELT(pvals, k));
        } else if (info.op == OP_VAR) {
            e = builder.variable(id, var_base);
        } else if (inner_of[id - 1] == TRUE) {
            continue;
        } else if (info.op == OP_ADD || info.op == OP_NEG) {
            e = builder.chain_root(id, inner_of, n_inner) ? builder.chain(id, inner_of, var_base, b->pid_of.data())
                                                          : builder.node(id, info);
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

// Plans a build before its first kt_layer_build: finds the sums of many
// terms of one structure, to be built as vectors, and the nodes that then
// need no engine node of their own. `roots` are the ids kt_layer_get will be
// asked for; the other arguments are kt_layer_build's.
SEXP kt_layer_plan(SEXP session, SEXP m, SEXP ids, SEXP pid, SEXP inner, SEXP roots) {
    Build* b = unwrap_build(session);
    Arena a = read_arena(m);
    R_xlen_t n = XLENGTH(ids);
    if (TYPEOF(ids) != INTSXP || TYPEOF(pid) != INTSXP || XLENGTH(pid) != n || TYPEOF(inner) != LGLSXP ||
        TYPEOF(roots) != INTSXP)
        cpp11::stop("kt_layer_plan: bad arguments");
    Builder builder(*b, a);
    builder.plan(INTEGER(ids), n, INTEGER(pid), LOGICAL(inner), XLENGTH(inner), roots);
    return R_NilValue;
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
        // the session built these nodes: their memory is not garbage R
        // could free, so no collection for it
        out[k] = wrap_expr(e, kind, false);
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
        RowArgs args = a.args_of(id);
        if (!args.ok) cpp11::stop("ketrin: the model's arena is damaged (arguments)");
        for (R_xlen_t j = 0; j < args.n; ++j) {
            int c = args[j];
            if (c < 1 || c >= id) cpp11::stop("ketrin: the model's arena is damaged (argument order)");
            mark[c] = 1;
        }
    }
    SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
    R_xlen_t k = 0;
    std::vector<int> blocks;
    SEXP var = PROTECT(Rf_mkChar("var"));
    for (int id = 1; id <= top; ++id) {
        if (!mark[id]) continue;
        INTEGER(out)[k++] = id;
        if (a.op_of(id) != var) continue;
        RowInts dat = a.data_ints(id);
        if (!dat.ok || dat.n != 2) cpp11::stop("ketrin: the model's arena is damaged (variable)");
        int block = dat[0];
        if (block < 1) cpp11::stop("ketrin: the model's arena is damaged (variable)");
        if ((size_t)block > blocks.size()) blocks.resize(block, 0);
        blocks[block - 1] = 1;
    }
    // the variable blocks used, ascending
    R_xlen_t n_blocks = 0;
    for (int used : blocks) n_blocks += used;
    SEXP used_blocks = PROTECT(Rf_allocVector(INTSXP, n_blocks));
    R_xlen_t j = 0;
    for (size_t b = 0; b < blocks.size(); ++b)
        if (blocks[b]) INTEGER(used_blocks)[j++] = (int)b + 1;
    Rf_setAttrib(out, Rf_install("blocks"), used_blocks);
    UNPROTECT(3);
    return out;
}

// The inner nodes of sum chains among `ids` (a logical vector over arena ids
// 1..max(ids)): an add or neg node on the variables with exactly one parent,
// itself an add or neg node on the variables, and no root. Its chain's root
// sums all the chain's terms at once (an engine add keeps the Jacobian of
// every partial sum, so a chain of k terms would cost O(k^2) per iterate).
SEXP kt_layer_inner(SEXP m, SEXP ids, SEXP roots) {
    Arena a = read_arena(m);
    if (TYPEOF(ids) != INTSXP || TYPEOF(roots) != INTSXP) cpp11::stop("kt_layer_inner: bad arguments");
    int top = 0;
    for (R_xlen_t k = 0; k < XLENGTH(ids); ++k) {
        int id = INTEGER(ids)[k];
        if (id < 1 || id > a.n) cpp11::stop("kt_layer_inner: id %d is outside the arena", id);
        top = id > top ? id : top;
    }
    std::vector<int> parents((size_t)top + 1, 0), parent((size_t)top + 1, 0);
    std::vector<char> chain_op((size_t)top + 1, 0);
    SEXP add = PROTECT(Rf_mkChar("add")), neg = PROTECT(Rf_mkChar("neg"));
    const int* kind = INTEGER(a.kind);
    for (R_xlen_t k = 0; k < XLENGTH(ids); ++k) {
        int id = INTEGER(ids)[k];
        if (kind[id - 1] < 2) continue;
        SEXP op = STRING_ELT(a.op, id - 1);
        chain_op[id] = op == add || op == neg;
        RowArgs args = a.args_of(id);
        if (!args.ok) continue;
        for (R_xlen_t j = 0; j < args.n; ++j) {
            int c = args[j];
            if (c < 1 || c >= id) cpp11::stop("ketrin: the model's arena is damaged (argument order)");
            ++parents[c];
            parent[c] = id;
        }
    }
    for (R_xlen_t k = 0; k < XLENGTH(roots); ++k) {
        int r = INTEGER(roots)[k];
        if (r >= 1 && r <= top) ++parents[r];
    }
    SEXP out = PROTECT(Rf_allocVector(LGLSXP, top));
    int* inner = LOGICAL(out);
    for (int id = 1; id <= top; ++id)
        inner[id - 1] = chain_op[id] && parents[id] == 1 && parent[id] > 0 && chain_op[parent[id]];
    for (R_xlen_t k = 0; k < XLENGTH(roots); ++k) {
        int r = INTEGER(roots)[k];
        if (r >= 1 && r <= top) inner[r - 1] = FALSE;
    }
    UNPROTECT(3);
    return out;
}
