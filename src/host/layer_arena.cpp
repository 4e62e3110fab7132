// The modelling layer's hot path in C: appending a row to a model's arena and
// the expression object that names it, for the operations a scalar loop
// repeats (`s + (x[i] - c)^2 * exp(x[i])`): arithmetic of two operands of one
// shape, one entry of an expression, and the elementwise functions.
//
// Each function either builds exactly the rows and the object the R layer
// would build (R/expr.R: .binop, .index, .un) or returns NULL, and the layer
// then takes its R path, which handles every other case (recycling,
// constants folded, errors with their messages). The arena is the model's
// environment: columns op, args, data, d1, d2, vec, kind and the count n.
// Rows are only ever appended, so writing a row in place changes nothing any
// R value can see; a column that R shares is copied first all the same.
//
// Nothing here allocates C++ objects: an R error (out of memory) may unwind
// through these frames.
#include <cmath>
#include <cstring>

#include "cpp11.hpp"
#include "host/layer_arena.h"
#include "routines.h"

using ketrin::chunked_row;
using ketrin::chunked_rows;

namespace {

constexpr int KIND_CONST = 0;
constexpr int KIND_PARAM = 1;
constexpr int KIND_AFFINE = 2;
constexpr int KIND_NONLINEAR = 3;

SEXP proto_expr = R_NilValue;      // methods::new("ktExpr")
SEXP proto_variable = R_NilValue;  // methods::new("ktVariable")

struct Symbols {
    SEXP id, model, op, args, data, d1, d2, vec, kind, n, cap, grow;
};

const Symbols& syms() {
    static const Symbols s = {Rf_install("id"),   Rf_install("model"), Rf_install("op"),
                              Rf_install("args"), Rf_install("data"),  Rf_install("d1"),
                              Rf_install("d2"),   Rf_install("vec"),   Rf_install("kind"),
                              Rf_install("n"),    Rf_install("cap"),   Rf_install(".grow")};
    return s;
}

// A column of the arena, of type `type` and at least `need` long, or NULL.
SEXP column(SEXP m, SEXP sym, SEXPTYPE type, R_xlen_t need) {
    SEXP v = Rf_findVarInFrame3(m, sym, TRUE);
    if (TYPEOF(v) != type || ALTREP(v) || XLENGTH(v) < need) return R_NilValue;
    return v;
}

// The same column, safe to write in place.
SEXP writable_column(SEXP m, SEXP sym, SEXPTYPE type, R_xlen_t need) {
    SEXP v = column(m, sym, type, need);
    if (v == R_NilValue) Rf_error("ketrin: the model's arena is damaged (column '%s')", CHAR(PRINTNAME(sym)));
    if (MAYBE_SHARED(v)) {
        v = PROTECT(Rf_shallow_duplicate(v));
        Rf_defineVar(sym, v, m);
        UNPROTECT(1);
    }
    return v;
}

// Stores `value` as row `id` of the chunked column `sym`, copying first the
// list or the chunk that R shares.
void set_chunked(SEXP m, SEXP sym, R_xlen_t id, SEXP value) {
    SEXP list = Rf_findVarInFrame3(m, sym, TRUE);
    if (chunked_rows(list) < id) Rf_error("ketrin: the model's arena is damaged (column '%s')", CHAR(PRINTNAME(sym)));
    if (MAYBE_SHARED(list)) {
        list = PROTECT(Rf_shallow_duplicate(list));
        Rf_defineVar(sym, list, m);
        UNPROTECT(1);
    }
    R_xlen_t size = XLENGTH(VECTOR_ELT(list, 0)), k = id - 1, c = k / size;
    SEXP chunk = VECTOR_ELT(list, c);
    if (TYPEOF(chunk) != VECSXP || XLENGTH(chunk) != size)
        Rf_error("ketrin: the model's arena is damaged (column '%s')", CHAR(PRINTNAME(sym)));
    if (MAYBE_SHARED(chunk)) {
        chunk = PROTECT(Rf_shallow_duplicate(chunk));
        SET_VECTOR_ELT(list, c, chunk);
        UNPROTECT(1);
    }
    SET_VECTOR_ELT(chunk, k % size, value);
}

// Row `id` of the chunked column `sym`, or R_NilValue with false.
bool arena_row(SEXP m, SEXP sym, int id, SEXP& out) {
    return chunked_row(Rf_findVarInFrame3(m, sym, TRUE), id, out);
}

int scalar_int(SEXP m, SEXP sym) {
    SEXP v = Rf_findVarInFrame3(m, sym, TRUE);
    if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER)
        Rf_error("ketrin: the model's arena is damaged ('%s')", CHAR(PRINTNAME(sym)));
    return INTEGER(v)[0];
}

// One arena row as the layer reads it.
struct Row {
    int id;
    int d1, d2;
    bool vec;
    int kind;
    SEXP op;  // CHARSXP
};

bool read_row(SEXP m, int id, Row& r) {
    const Symbols& s = syms();
    int n = scalar_int(m, s.n);
    if (id < 1 || id > n) return false;
    SEXP d1 = column(m, s.d1, INTSXP, n), d2 = column(m, s.d2, INTSXP, n);
    SEXP vec = column(m, s.vec, LGLSXP, n), kind = column(m, s.kind, INTSXP, n);
    SEXP op = column(m, s.op, STRSXP, n);
    if (d1 == R_NilValue || d2 == R_NilValue || vec == R_NilValue || kind == R_NilValue || op == R_NilValue)
        return false;
    r.id = id;
    r.d1 = INTEGER(d1)[id - 1];
    r.d2 = INTEGER(d2)[id - 1];
    r.vec = LOGICAL(vec)[id - 1] == TRUE;
    r.kind = INTEGER(kind)[id - 1];
    r.op = STRING_ELT(op, id - 1);
    return r.d1 >= 1 && r.d2 >= 1 && r.kind >= KIND_CONST && r.kind <= KIND_NONLINEAR;
}

// Appends a row and returns its id. `args` and `data` are stored as given.
int append(SEXP m, SEXP op, SEXP args, SEXP data, int d1, int d2, bool vec, int kind) {
    const Symbols& s = syms();
    PROTECT(op);
    PROTECT(args);
    PROTECT(data);
    int id = scalar_int(m, s.n) + 1;
    if (id > scalar_int(m, s.cap)) {
        SEXP call = PROTECT(Rf_lang2(s.grow, m));
        SEXP ns = PROTECT(R_FindNamespace(Rf_mkString("ketrin")));
        Rf_eval(call, ns);
        UNPROTECT(2);
        if (id > scalar_int(m, s.cap)) Rf_error("ketrin: the model's arena did not grow");
    }
    R_xlen_t k = id - 1;
    SET_STRING_ELT(writable_column(m, s.op, STRSXP, id), k, op);
    set_chunked(m, s.args, id, args);
    set_chunked(m, s.data, id, data);
    INTEGER(writable_column(m, s.d1, INTSXP, id))[k] = d1;
    INTEGER(writable_column(m, s.d2, INTSXP, id))[k] = d2;
    LOGICAL(writable_column(m, s.vec, LGLSXP, id))[k] = vec ? TRUE : FALSE;
    INTEGER(writable_column(m, s.kind, INTSXP, id))[k] = kind;
    SEXP nv = Rf_findVarInFrame3(m, s.n, TRUE);
    if (MAYBE_SHARED(nv)) {
        Rf_defineVar(s.n, Rf_ScalarInteger(id), m);
    } else {
        INTEGER(nv)[0] = id;
    }
    UNPROTECT(3);
    return id;
}

// The expression object of row `id`: a copy of the class prototype with the
// id and the model as attributes, as the layer's .wrap makes it.
SEXP wrap(SEXP m, int id, bool variable = false) {
    SEXP proto = variable ? proto_variable : proto_expr;
    SEXP o = PROTECT(Rf_shallow_duplicate(proto));
    Rf_setAttrib(o, syms().id, Rf_ScalarInteger(id));
    Rf_setAttrib(o, syms().model, m);
    UNPROTECT(1);
    return o;
}

SEXP int_pair(int a, int b) {
    SEXP v = Rf_allocVector(INTSXP, 2);
    INTEGER(v)[0] = a;
    INTEGER(v)[1] = b;
    return v;
}

// An operand of an arithmetic operator: an expression of the model, or a
// plain number (a length-one double, integer or logical without attributes,
// not NA), which the layer would turn into a 1 x 1 constant.
struct Operand {
    bool is_number;
    double number;
    SEXP object;  // the expression object, or the number
    Row row;      // for an expression
};

bool read_operand(SEXP v, SEXP& model, Operand& o) {
    o.object = v;
    if (IS_S4_OBJECT(v)) {
        SEXP m = Rf_getAttrib(v, syms().model), id = Rf_getAttrib(v, syms().id);
        if (TYPEOF(m) != ENVSXP || TYPEOF(id) != INTSXP || XLENGTH(id) != 1) return false;
        if (model != R_NilValue && model != m) return false;
        model = m;
        o.is_number = false;
        return read_row(m, INTEGER(id)[0], o.row);
    }
    if (ATTRIB(v) != R_NilValue || XLENGTH(v) != 1) return false;
    switch (TYPEOF(v)) {
        case REALSXP:
            o.number = REAL(v)[0];
            if (ISNAN(o.number)) return false;
            break;
        case INTSXP:
        case LGLSXP:
            if (INTEGER(v)[0] == NA_INTEGER) return false;
            o.number = INTEGER(v)[0];
            break;
        default:
            return false;
    }
    o.is_number = true;
    o.row = Row{0, 1, 1, true, KIND_CONST, R_NilValue};
    return true;
}

// Operator names as CHARSXPs kept alive for the session (a fresh mkChar could
// be collected before it is stored).
SEXP op_name(const char* name) {
    static SEXP cache[16];
    static const char* names[16];
    static int used = 0;
    for (int k = 0; k < used; ++k)
        if (std::strcmp(names[k], name) == 0) return cache[k];
    SEXP c = Rf_mkChar(name);
    R_PreserveObject(c);
    if (used < 16) {
        names[used] = name;
        cache[used++] = c;
    }
    return c;
}

// Appends a row whose arguments are `args` (a fresh integer vector, protected
// here) and whose data is `data` (protected here too).
int append_fresh(SEXP m, const char* op, SEXP args, SEXP data, int d1, int d2, bool vec, int kind) {
    PROTECT(args);
    PROTECT(data);
    int id = append(m, op_name(op), args, data, d1, d2, vec, kind);
    UNPROTECT(2);
    return id;
}

// The id of an operand's row, appending the 1 x 1 constant of a number.
int operand_id(SEXP m, Operand& o) {
    if (!o.is_number) return o.row.id;
    if (o.row.id == 0) {
        SEXP none = PROTECT(Rf_allocVector(INTSXP, 0));
        o.row.id = append_fresh(m, "const", none, Rf_ScalarReal(o.number), 1, 1, true, KIND_CONST);
        UNPROTECT(1);
    }
    return o.row.id;
}

// The value of a 1 x 1 constant operand.
bool constant_scalar(SEXP m, const Operand& o, double& value) {
    if (o.is_number) {
        value = o.number;
        return true;
    }
    if (o.row.kind != KIND_CONST || o.row.d1 * (long long)o.row.d2 != 1) return false;
    SEXP v;
    if (!arena_row(m, syms().data, o.row.id, v)) return false;
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1) return false;
    value = REAL(v)[0];
    return true;
}

SEXP binary_node(SEXP m, const char* op, int a, int b, SEXP data, const Row& shape, bool vec, int kind) {
    int id = append_fresh(m, op, int_pair(a, b), data, shape.d1, shape.d2, vec, kind);
    return wrap(m, id);
}

// -x as the layer's .neg builds it: the child of a negation, or a neg node.
bool negate(SEXP m, Operand& x) {
    if (x.row.kind == KIND_CONST) return false;
    if (std::strcmp(CHAR(x.row.op), "neg") == 0) {
        SEXP child;
        if (!arena_row(m, syms().args, x.row.id, child)) return false;
        if (TYPEOF(child) != INTSXP || XLENGTH(child) != 1) return false;
        Row r;
        if (!read_row(m, INTEGER(child)[0], r)) return false;
        x.object = PROTECT(wrap(m, r.id));
        x.row = r;
        UNPROTECT(1);
        return true;
    }
    int id = append_fresh(m, "neg", Rf_ScalarInteger(x.row.id), R_NilValue, x.row.d1, x.row.d2, x.row.vec,
                          x.row.kind);
    x.row.id = id;
    x.row.op = op_name("neg");
    x.object = wrap(m, id);
    return true;
}

// a + b (.add): b a constant 0 leaves a as it is.
SEXP add(SEXP m, Operand& a, Operand& b) {
    double v;
    if (a.row.kind > KIND_CONST && constant_scalar(m, b, v) && v == 0) return a.object;
    int ia = operand_id(m, a), ib = operand_id(m, b);
    return binary_node(m, "add", ia, ib, R_NilValue, a.row, a.row.vec && b.row.vec,
                       a.row.kind > b.row.kind ? a.row.kind : b.row.kind);
}

// c * x (.scale), c constant or parameter-only, x on the variables.
SEXP scale(SEXP m, Operand& c, Operand& x) {
    double v;
    if (c.row.kind == KIND_CONST && constant_scalar(m, c, v)) {
        if (v == 1) return x.object;
        if (v == -1) return negate(m, x) ? x.object : R_NilValue;
    }
    int ic = operand_id(m, c);
    bool scalar = c.row.d1 == 1 && c.row.d2 == 1;
    return binary_node(m, scalar ? "smul" : "vmul", ic, x.row.id, R_NilValue, x.row, c.row.vec && x.row.vec,
                       x.row.kind);
}

// a * b (.mul).
SEXP multiply(SEXP m, Operand& a, Operand& b) {
    int ka = a.row.kind, kb = b.row.kind;
    if (ka >= KIND_AFFINE && kb <= KIND_PARAM) return scale(m, b, a);
    if (kb >= KIND_AFFINE && ka <= KIND_PARAM) return scale(m, a, b);
    int kind = ka <= KIND_PARAM ? (ka > kb ? ka : kb) : KIND_NONLINEAR;
    int ia = operand_id(m, a), ib = operand_id(m, b);
    return binary_node(m, "emul", ia, ib, R_NilValue, a.row, a.row.vec && b.row.vec, kind);
}

// b^-1 as R's arithmetic computes it (R_pow): 1/0 is +Inf for either zero.
double reciprocal(double b) {
    if (b == 1) return 1;
    if (b == 0) return R_PosInf;
    if (!std::isfinite(b)) return 0;
    return std::pow(b, -1.0);
}

// x^p as a pow node (.un("pow", x, p)); x is not a constant.
SEXP power_node(SEXP m, Operand& x, double p) {
    int kind = x.row.kind >= KIND_AFFINE ? KIND_NONLINEAR : x.row.kind;
    SEXP data = PROTECT(Rf_ScalarReal(p));
    int id = append_fresh(m, "pow", Rf_ScalarInteger(x.row.id), data, x.row.d1, x.row.d2, x.row.vec, kind);
    UNPROTECT(1);
    return wrap(m, id);
}

}  // namespace

// Registers the class prototypes the objects are copied from.
SEXP kt_layer_protos(SEXP expr_proto, SEXP variable_proto) {
    if (!IS_S4_OBJECT(expr_proto) || !IS_S4_OBJECT(variable_proto))
        cpp11::stop("kt_layer_protos: expected two S4 prototypes");
    if (proto_expr != R_NilValue) R_ReleaseObject(proto_expr);
    if (proto_variable != R_NilValue) R_ReleaseObject(proto_variable);
    R_PreserveObject(expr_proto);
    R_PreserveObject(variable_proto);
    proto_expr = expr_proto;
    proto_variable = variable_proto;
    return R_NilValue;
}

// Appends one arena row. Returns its id (`cls` 0) or its expression object
// (1: class ktExpr, 2: ktVariable).
SEXP kt_layer_node(SEXP m, SEXP op, SEXP args, SEXP data, SEXP d1, SEXP d2, SEXP vec, SEXP kind, SEXP cls) {
    if (TYPEOF(m) != ENVSXP || TYPEOF(op) != STRSXP || XLENGTH(op) != 1)
        cpp11::stop("kt_layer_node: `m` must be a model and `op` a string");
    int r1 = Rf_asInteger(d1), r2 = Rf_asInteger(d2), k = Rf_asInteger(kind), c = Rf_asInteger(cls);
    int v = Rf_asLogical(vec);
    if (r1 == NA_INTEGER || r2 == NA_INTEGER || r1 < 0 || r2 < 0 || v == NA_LOGICAL || k < KIND_CONST ||
        k > KIND_NONLINEAR || c < 0 || c > 2)
        cpp11::stop("kt_layer_node: bad shape, kind or class");
    if (c > 0 && proto_expr == R_NilValue) cpp11::stop("kt_layer_node: the class prototypes are not registered");
    int id = append(m, STRING_ELT(op, 0), args, data, r1, r2, v == TRUE, k);
    return c == 0 ? Rf_ScalarInteger(id) : wrap(m, id, c == 2);
}

// e1 <op> e2 for op in + - * / ^ when both operands have one shape (or one
// entry each) and at least one is not a constant; NULL otherwise.
SEXP kt_layer_arith(SEXP op, SEXP e1, SEXP e2) {
    if (proto_expr == R_NilValue || TYPEOF(op) != STRSXP || XLENGTH(op) != 1) return R_NilValue;
    SEXP m = R_NilValue;
    Operand a, b;
    if (!read_operand(e1, m, a) || !read_operand(e2, m, b) || m == R_NilValue) return R_NilValue;
    if (a.row.kind == KIND_CONST && b.row.kind == KIND_CONST) return R_NilValue;
    const char* o = CHAR(STRING_ELT(op, 0));
    if (o[0] == 0 || o[1] != 0) return R_NilValue;
    if (o[0] == '^') {
        // a constant exponent needs no common shape
        double p;
        if (a.is_number || a.row.kind == KIND_CONST || !constant_scalar(m, b, p)) return R_NilValue;
        if (p == 1) return a.object;
        if (p == 0) return R_NilValue;
        return power_node(m, a, p);
    }
    if (a.row.d1 != b.row.d1 || a.row.d2 != b.row.d2) return R_NilValue;
    switch (o[0]) {
        case '+':
            return add(m, a, b);
        case '-':
            if (b.is_number) {
                b.number = -b.number;
                return add(m, a, b);
            }
            if (!negate(m, b)) return R_NilValue;
            PROTECT(b.object);
            {
                SEXP r = add(m, a, b);
                UNPROTECT(1);
                return r;
            }
        case '*':
            return multiply(m, a, b);
        case '/': {
            Operand r;
            if (b.is_number) {
                r.is_number = true;
                r.number = reciprocal(b.number);
                r.object = R_NilValue;
                r.row = Row{0, 1, 1, true, KIND_CONST, R_NilValue};
            } else {
                if (b.row.kind == KIND_CONST) return R_NilValue;
                r.is_number = false;
                r.object = PROTECT(power_node(m, b, -1.0));
                if (!read_row(m, INTEGER(Rf_getAttrib(r.object, syms().id))[0], r.row)) {
                    UNPROTECT(1);
                    return R_NilValue;
                }
                SEXP out = multiply(m, a, r);
                UNPROTECT(1);
                return out;
            }
            // a constant reciprocal: the layer appends it as a constant row
            operand_id(m, r);
            r.is_number = false;
            return multiply(m, a, r);
        }
        default:
            return R_NilValue;
    }
}

// x[i] for one number i within 1..length(x); NULL otherwise.
SEXP kt_layer_index1(SEXP x, SEXP i) {
    if (proto_expr == R_NilValue) return R_NilValue;
    SEXP m = R_NilValue;
    Operand e;
    if (!IS_S4_OBJECT(x) || !read_operand(x, m, e) || e.row.kind == KIND_CONST) return R_NilValue;
    if (XLENGTH(i) != 1 || ATTRIB(i) != R_NilValue) return R_NilValue;
    double pos;
    if (TYPEOF(i) == REALSXP) {
        pos = REAL(i)[0];
        if (ISNAN(pos)) return R_NilValue;
    } else if (TYPEOF(i) == INTSXP) {
        if (INTEGER(i)[0] == NA_INTEGER) return R_NilValue;
        pos = INTEGER(i)[0];
    } else {
        return R_NilValue;
    }
    long long size = (long long)e.row.d1 * e.row.d2;
    if (!(pos >= 1) || pos > (double)size) return R_NilValue;
    int k = (int)pos;  // R truncates a fractional subscript
    if (size == 1) return e.row.vec ? x : R_NilValue;
    const char* op = CHAR(e.row.op);
    SEXP dat;
    if (!arena_row(m, syms().data, e.row.id, dat)) return R_NilValue;
    if (std::strcmp(op, "var") == 0) {
        if (TYPEOF(dat) != INTSXP || XLENGTH(dat) != 2) return R_NilValue;
        SEXP none = PROTECT(Rf_allocVector(INTSXP, 0));
        int id = append_fresh(m, "var", none, int_pair(INTEGER(dat)[0], INTEGER(dat)[1] + k - 1), 1, 1, true,
                              e.row.kind);
        UNPROTECT(1);
        return wrap(m, id, true);
    }
    if (std::strcmp(op, "index") == 0) {
        SEXP inner;
        if (!arena_row(m, syms().args, e.row.id, inner) || TYPEOF(dat) != INTSXP || XLENGTH(dat) != size)
            return R_NilValue;
        int id = append_fresh(m, "index", inner, Rf_ScalarInteger(INTEGER(dat)[k - 1]), 1, 1, true, e.row.kind);
        return wrap(m, id);
    }
    SEXP at = PROTECT(Rf_ScalarInteger(k - 1));
    int id = append_fresh(m, "index", Rf_ScalarInteger(e.row.id), at, 1, 1, true, e.row.kind);
    UNPROTECT(1);
    return wrap(m, id);
}

// f(x) for an elementwise function node of the engine (exp, log, sin, ...),
// x not a constant; NULL otherwise.
SEXP kt_layer_unary(SEXP f, SEXP x) {
    if (proto_expr == R_NilValue || TYPEOF(f) != STRSXP || XLENGTH(f) != 1) return R_NilValue;
    SEXP m = R_NilValue;
    Operand e;
    if (!IS_S4_OBJECT(x) || !read_operand(x, m, e) || e.row.kind == KIND_CONST) return R_NilValue;
    int kind = e.row.kind >= KIND_AFFINE ? KIND_NONLINEAR : e.row.kind;
    SEXP arg = PROTECT(Rf_ScalarInteger(e.row.id));
    int id = append(m, STRING_ELT(f, 0), arg, R_NilValue, e.row.d1, e.row.d2, e.row.vec, kind);
    UNPROTECT(1);
    return wrap(m, id);
}
