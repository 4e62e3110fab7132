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
#include <climits>
#include <cmath>
#include <cstring>

#include "cpp11.hpp"
#include "host/layer_arena.h"
#include "routines.h"

using namespace ketrin;

namespace {

constexpr int KIND_CONST = 0;
constexpr int KIND_PARAM = 1;
constexpr int KIND_AFFINE = 2;
constexpr int KIND_NONLINEAR = 3;

SEXP proto_expr = R_NilValue;      // methods::new("ktExpr")
SEXP proto_variable = R_NilValue;  // methods::new("ktVariable")

struct Symbols {
    SEXP id, model, n, cap;
};

const Symbols& syms() {
    static const Symbols s = {Rf_install("id"), Rf_install("model"), Rf_install("n"), Rf_install("cap")};
    return s;
}

// The arena's columns for one call, safe to write in place: a column that R
// shares is copied first (and the copy bound in the model).
void make_writable(ArenaCols& c, SEXP& col, const char* name) {
    if (!MAYBE_SHARED(col)) return;
    SEXP v = PROTECT(Rf_shallow_duplicate(col));
    Rf_defineVar(Rf_install(name), v, c.env);
    UNPROTECT(1);
    col = v;
}

void read_cols(SEXP m, ArenaCols& c) {
    if (!c.read(m)) Rf_error("ketrin: the model's arena is damaged");
}

// Stores `value` as row `id` of the chunked list column `name`, copying
// first the list or the chunk that R shares.
void set_chunked(ArenaCols& c, SEXP& list, const char* name, R_xlen_t id, SEXP value) {
    make_writable(c, list, name);
    R_xlen_t k = id - 1, at = k / ARENA_CHUNK;
    SEXP chunk = VECTOR_ELT(list, at);
    if (chunk == R_NilValue) {
        chunk = PROTECT(Rf_allocVector(VECSXP, ARENA_CHUNK));
        SET_VECTOR_ELT(list, at, chunk);
        UNPROTECT(1);
    } else if (TYPEOF(chunk) != VECSXP || XLENGTH(chunk) != ARENA_CHUNK) {
        Rf_error("ketrin: the model's arena is damaged (column '%s')", name);
    } else if (MAYBE_SHARED(chunk)) {
        chunk = PROTECT(Rf_shallow_duplicate(chunk));
        SET_VECTOR_ELT(list, at, chunk);
        UNPROTECT(1);
    }
    SET_VECTOR_ELT(chunk, k % ARENA_CHUNK, value);
}

// Whether every column has row id.
bool room(const ArenaCols& c, R_xlen_t id) {
    for (SEXP col : {c.op, c.d1, c.d2, c.vec, c.kind, c.ak, c.a1, c.a2, c.dk, c.di, c.dj, c.dn})
        if (XLENGTH(col) < id) return false;
    return chunked_rows(c.args) >= id && chunked_rows(c.data) >= id;
}

// Makes room for row c.n + 1: every column grows by half (the list columns
// by NULL chunks), so that appending n rows copies O(n) entries.
void grow(ArenaCols& c) {
    SEXP capv = ArenaCols::find(c.env, syms().cap);
    if (TYPEOF(capv) != INTSXP || XLENGTH(capv) != 1 || INTEGER(capv)[0] < c.n)
        Rf_error("ketrin: the model's arena is damaged ('cap')");
    long long cap = INTEGER(capv)[0];
    if (c.n < cap) return;
    if (cap >= INT_MAX) Rf_error("ketrin: a model holds at most %d nodes", INT_MAX);
    long long grown = cap + cap / 2 + 64;
    if (grown > INT_MAX) grown = INT_MAX;
    struct {
        SEXP* col;
        const char* name;
        R_xlen_t size;
    } cols[] = {{&c.op, "op", grown},   {&c.d1, "d1", grown}, {&c.d2, "d2", grown}, {&c.vec, "vec", grown},
                {&c.kind, "kind", grown}, {&c.ak, "ak", grown}, {&c.a1, "a1", grown}, {&c.a2, "a2", grown},
                {&c.dk, "dk", grown}, {&c.di, "di", grown}, {&c.dj, "dj", grown}, {&c.dn, "dn", grown},
                {&c.args, "args", (grown + ARENA_CHUNK - 1) / ARENA_CHUNK},
                {&c.data, "data", (grown + ARENA_CHUNK - 1) / ARENA_CHUNK}};
    for (auto& col : cols) {
        if (XLENGTH(*col.col) >= col.size) continue;
        SEXP v = PROTECT(Rf_xlengthgets(*col.col, col.size));
        Rf_defineVar(Rf_install(col.name), v, c.env);
        UNPROTECT(1);
        *col.col = v;
    }
    Rf_defineVar(syms().cap, Rf_ScalarInteger((int)grown), c.env);
}

// One arena row as the layer reads it.
struct Row {
    int id;
    int d1, d2;
    bool vec;
    int kind;
    SEXP op;  // CHARSXP
};

bool read_row(const ArenaCols& c, int id, Row& r) {
    if (id < 1 || id > c.n) return false;
    r.id = id;
    r.d1 = c.d1_of(id);
    r.d2 = c.d2_of(id);
    r.vec = LOGICAL(c.vec)[id - 1] == TRUE;
    r.kind = c.kind_of(id);
    r.op = c.op_of(id);
    return r.d1 >= 1 && r.d2 >= 1 && r.kind >= KIND_CONST && r.kind <= KIND_NONLINEAR;
}

// A row to append: its arguments and data either in the plain columns or,
// for anything else, as R values for the list columns.
struct NewRow {
    SEXP op;  // CHARSXP
    int d1, d2;
    bool vec;
    int kind;
    int ak = 0, a1 = 0, a2 = 0;
    SEXP args = R_NilValue;  // ak == ARGS_LIST
    int dk = DATA_NULL, di = 0, dj = 0;
    double dn = 0;
    SEXP data = R_NilValue;  // dk == DATA_LIST
};

bool plain(SEXP v) { return ATTRIB(v) == R_NilValue && !ALTREP(v); }

void classify_args(SEXP args, NewRow& r) {
    if (TYPEOF(args) == INTSXP && plain(args) && XLENGTH(args) <= 2) {
        r.ak = (int)XLENGTH(args);
        if (r.ak > 0) r.a1 = INTEGER(args)[0];
        if (r.ak > 1) r.a2 = INTEGER(args)[1];
        return;
    }
    r.ak = ARGS_LIST;
    r.args = args;
}

void classify_data(SEXP data, NewRow& r) {
    if (data == R_NilValue) {
        r.dk = DATA_NULL;
    } else if (TYPEOF(data) == REALSXP && plain(data) && XLENGTH(data) == 1) {
        r.dk = DATA_REAL;
        r.dn = REAL(data)[0];
    } else if (TYPEOF(data) == INTSXP && plain(data) && (XLENGTH(data) == 1 || XLENGTH(data) == 2)) {
        r.dk = XLENGTH(data) == 1 ? DATA_INT : DATA_INT_PAIR;
        r.di = INTEGER(data)[0];
        if (r.dk == DATA_INT_PAIR) r.dj = INTEGER(data)[1];
    } else {
        r.dk = DATA_LIST;
        r.data = data;
    }
}

// Appends a row and returns its id; `c` follows the columns (growth and
// copies replace them).
int append(ArenaCols& c, const NewRow& r) {
    if (c.n >= INT_MAX) Rf_error("ketrin: a model holds at most %d nodes", INT_MAX);
    int id = c.n + 1;
    if (!room(c, id)) grow(c);
    if (!room(c, id)) Rf_error("ketrin: the model's arena is damaged (its columns differ in length)");
    R_xlen_t k = id - 1;
    if (r.ak == ARGS_LIST) set_chunked(c, c.args, "args", id, r.args);
    if (r.dk == DATA_LIST) set_chunked(c, c.data, "data", id, r.data);
    make_writable(c, c.op, "op");
    SET_STRING_ELT(c.op, k, r.op);
    make_writable(c, c.d1, "d1");
    make_writable(c, c.d2, "d2");
    make_writable(c, c.vec, "vec");
    make_writable(c, c.kind, "kind");
    make_writable(c, c.ak, "ak");
    make_writable(c, c.a1, "a1");
    make_writable(c, c.a2, "a2");
    make_writable(c, c.dk, "dk");
    make_writable(c, c.di, "di");
    make_writable(c, c.dj, "dj");
    make_writable(c, c.dn, "dn");
    INTEGER(c.d1)[k] = r.d1;
    INTEGER(c.d2)[k] = r.d2;
    LOGICAL(c.vec)[k] = r.vec ? TRUE : FALSE;
    INTEGER(c.kind)[k] = r.kind;
    INTEGER(c.ak)[k] = r.ak;
    INTEGER(c.a1)[k] = r.a1;
    INTEGER(c.a2)[k] = r.a2;
    INTEGER(c.dk)[k] = r.dk;
    INTEGER(c.di)[k] = r.di;
    INTEGER(c.dj)[k] = r.dj;
    REAL(c.dn)[k] = r.dn;
    SEXP nv = ArenaCols::find(c.env, syms().n);
    if (MAYBE_SHARED(nv)) {
        Rf_defineVar(syms().n, Rf_ScalarInteger(id), c.env);
    } else {
        INTEGER(nv)[0] = id;
    }
    c.n = id;
    return id;
}

// The expression object of row `id`: a copy of the class prototype with the
// id and the model as attributes, as the layer's .wrap makes it.
SEXP wrap(SEXP m, int id, bool variable = false) {
    SEXP proto = variable ? proto_variable : proto_expr;
    SEXP o = PROTECT(Rf_shallow_duplicate(proto));
    SEXP idv = PROTECT(Rf_ScalarInteger(id));
    Rf_setAttrib(o, syms().id, idv);
    Rf_setAttrib(o, syms().model, m);
    UNPROTECT(2);
    return o;
}

// An operand of an arithmetic operator: an expression of the model, or a
// plain number (a length-one double, integer or logical without attributes,
// not NA), which the layer would turn into a 1 x 1 constant.
struct Operand {
    bool is_number;
    double number;
    SEXP object;  // the expression object, or the number
    int id;       // an expression's row (before read_row)
    Row row;      // for an expression
};

// Identifies an operand; its row is read once the arena's columns are.
bool identify(SEXP v, SEXP& model, Operand& o) {
    o.object = v;
    if (IS_S4_OBJECT(v)) {
        SEXP m = Rf_getAttrib(v, syms().model), id = Rf_getAttrib(v, syms().id);
        if (TYPEOF(m) != ENVSXP || TYPEOF(id) != INTSXP || XLENGTH(id) != 1) return false;
        if (model != R_NilValue && model != m) return false;
        model = m;
        o.is_number = false;
        o.id = INTEGER(id)[0];
        return true;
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
    o.id = 0;
    o.row = Row{0, 1, 1, true, KIND_CONST, R_NilValue};
    return true;
}

bool read_operand_row(const ArenaCols& c, Operand& o) { return o.is_number || read_row(c, o.id, o.row); }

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

NewRow row_like(const char* op, const Row& shape, bool vec, int kind) {
    NewRow r;
    r.op = op_name(op);
    r.d1 = shape.d1;
    r.d2 = shape.d2;
    r.vec = vec;
    r.kind = kind;
    return r;
}

// The id of an operand's row, appending the 1 x 1 constant of a number.
int operand_id(ArenaCols& c, Operand& o) {
    if (!o.is_number) return o.row.id;
    if (o.row.id == 0) {
        NewRow r = row_like("const", o.row, true, KIND_CONST);
        r.dk = DATA_REAL;
        r.dn = o.number;
        o.row.id = append(c, r);
    }
    return o.row.id;
}

// The value of a 1 x 1 constant operand.
bool constant_scalar(const ArenaCols& c, const Operand& o, double& value) {
    if (o.is_number) {
        value = o.number;
        return true;
    }
    if (o.row.kind != KIND_CONST || o.row.d1 * (long long)o.row.d2 != 1) return false;
    return c.data_real(o.row.id, value);
}

SEXP binary_node(ArenaCols& c, const char* op, int a, int b, const Row& shape, bool vec, int kind) {
    NewRow r = row_like(op, shape, vec, kind);
    r.ak = 2;
    r.a1 = a;
    r.a2 = b;
    return wrap(c.env, append(c, r));
}

// -x as the layer's .neg builds it: the child of a negation, or a neg node.
bool negate(ArenaCols& c, Operand& x) {
    if (x.row.kind == KIND_CONST) return false;
    if (x.row.op == op_name("neg")) {
        RowArgs child = c.args_of(x.row.id);
        if (!child.ok || child.n != 1) return false;
        Row r;
        if (!read_row(c, child[0], r)) return false;
        x.object = wrap(c.env, r.id);
        x.row = r;
        return true;
    }
    NewRow r = row_like("neg", x.row, x.row.vec, x.row.kind);
    r.ak = 1;
    r.a1 = x.row.id;
    int id = append(c, r);
    x.row.id = id;
    x.row.op = op_name("neg");
    x.object = wrap(c.env, id);
    return true;
}

// a + b (.add): b a constant 0 leaves a as it is.
SEXP add(ArenaCols& c, Operand& a, Operand& b) {
    double v;
    if (a.row.kind > KIND_CONST && constant_scalar(c, b, v) && v == 0) return a.object;
    int ia = operand_id(c, a), ib = operand_id(c, b);
    return binary_node(c, "add", ia, ib, a.row, a.row.vec && b.row.vec,
                       a.row.kind > b.row.kind ? a.row.kind : b.row.kind);
}

// c * x (.scale), c constant or parameter-only, x on the variables.
SEXP scale(ArenaCols& c, Operand& k, Operand& x) {
    double v;
    if (k.row.kind == KIND_CONST && constant_scalar(c, k, v)) {
        if (v == 1) return x.object;
        if (v == -1) return negate(c, x) ? x.object : R_NilValue;
    }
    int ik = operand_id(c, k);
    bool scalar = k.row.d1 == 1 && k.row.d2 == 1;
    return binary_node(c, scalar ? "smul" : "vmul", ik, x.row.id, x.row, k.row.vec && x.row.vec, x.row.kind);
}

// a * b (.mul).
SEXP multiply(ArenaCols& c, Operand& a, Operand& b) {
    int ka = a.row.kind, kb = b.row.kind;
    if (ka >= KIND_AFFINE && kb <= KIND_PARAM) return scale(c, b, a);
    if (kb >= KIND_AFFINE && ka <= KIND_PARAM) return scale(c, a, b);
    int kind = ka <= KIND_PARAM ? (ka > kb ? ka : kb) : KIND_NONLINEAR;
    int ia = operand_id(c, a), ib = operand_id(c, b);
    return binary_node(c, "emul", ia, ib, a.row, a.row.vec && b.row.vec, kind);
}

// b^-1 as R's arithmetic computes it (R_pow): 1/0 is +Inf for either zero.
double reciprocal(double b) {
    if (b == 1) return 1;
    if (b == 0) return R_PosInf;
    if (!std::isfinite(b)) return 0;
    return std::pow(b, -1.0);
}

// x^p as a pow node (.un("pow", x, p)); x is not a constant. Returns its id.
int power_node(ArenaCols& c, const Operand& x, double p) {
    NewRow r = row_like("pow", x.row, x.row.vec, x.row.kind >= KIND_AFFINE ? KIND_NONLINEAR : x.row.kind);
    r.ak = 1;
    r.a1 = x.row.id;
    r.dk = DATA_REAL;
    r.dn = p;
    return append(c, r);
}

// Reads the arena of `m` (an R error when it is damaged).
ArenaCols arena_of(SEXP m) {
    ArenaCols c;
    read_cols(m, c);
    return c;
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
    int r1 = Rf_asInteger(d1), r2 = Rf_asInteger(d2), k = Rf_asInteger(kind), cl = Rf_asInteger(cls);
    int v = Rf_asLogical(vec);
    if (r1 == NA_INTEGER || r2 == NA_INTEGER || r1 < 0 || r2 < 0 || v == NA_LOGICAL || k < KIND_CONST ||
        k > KIND_NONLINEAR || cl < 0 || cl > 2)
        cpp11::stop("kt_layer_node: bad shape, kind or class");
    if (cl > 0 && proto_expr == R_NilValue) cpp11::stop("kt_layer_node: the class prototypes are not registered");
    ArenaCols c = arena_of(m);
    NewRow r;
    r.op = STRING_ELT(op, 0);
    r.d1 = r1;
    r.d2 = r2;
    r.vec = v == TRUE;
    r.kind = k;
    classify_args(args, r);
    classify_data(data, r);
    int id = append(c, r);
    return cl == 0 ? Rf_ScalarInteger(id) : wrap(m, id, cl == 2);
}

// Argument ids (`what` 0) or data (1) of arena rows `ids`: one row's value,
// or a list of them (`as_list`), as they were given when the rows were made.
SEXP kt_layer_row(SEXP m, SEXP ids, int what, bool as_list) {
    ArenaCols c = arena_of(m);
    if (TYPEOF(ids) != INTSXP && TYPEOF(ids) != REALSXP) cpp11::stop("kt_layer_row: `ids` must be numbers");
    R_xlen_t n = XLENGTH(ids);
    if (!as_list && n != 1) cpp11::stop("kt_layer_row: expected one id");
    auto id_at = [&](R_xlen_t k) -> int {
        double v = TYPEOF(ids) == INTSXP ? (INTEGER(ids)[k] == NA_INTEGER ? -1.0 : INTEGER(ids)[k]) : REAL(ids)[k];
        if (!(v >= 1) || v > c.n) cpp11::stop("kt_layer_row: row %g is outside the arena", v);
        return (int)v;
    };
    if (!as_list) {
        int id = id_at(0);
        return what == 0 ? c.args_value(id) : c.data_value(id);
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) {
        int id = id_at(k);
        SET_VECTOR_ELT(out, k, what == 0 ? c.args_value(id) : c.data_value(id));
    }
    UNPROTECT(1);
    return out;
}

// e1 <op> e2 for op in + - * / ^ when both operands have one shape (or one
// entry each) and at least one is not a constant; NULL otherwise.
SEXP kt_layer_arith(SEXP op, SEXP e1, SEXP e2) {
    if (proto_expr == R_NilValue || TYPEOF(op) != STRSXP || XLENGTH(op) != 1) return R_NilValue;
    SEXP m = R_NilValue;
    Operand a, b;
    if (!identify(e1, m, a) || !identify(e2, m, b) || m == R_NilValue) return R_NilValue;
    ArenaCols c;
    if (!c.read(m) || !read_operand_row(c, a) || !read_operand_row(c, b)) return R_NilValue;
    if (a.row.kind == KIND_CONST && b.row.kind == KIND_CONST) return R_NilValue;
    const char* o = CHAR(STRING_ELT(op, 0));
    if (o[0] == 0 || o[1] != 0) return R_NilValue;
    if (o[0] == '^') {
        // a constant exponent needs no common shape
        double p;
        if (a.is_number || a.row.kind == KIND_CONST || !constant_scalar(c, b, p)) return R_NilValue;
        if (p == 1) return a.object;
        if (p == 0) return R_NilValue;
        return wrap(m, power_node(c, a, p));
    }
    if (a.row.d1 != b.row.d1 || a.row.d2 != b.row.d2) return R_NilValue;
    switch (o[0]) {
        case '+':
            return add(c, a, b);
        case '-':
            if (b.is_number) {
                b.number = -b.number;
                return add(c, a, b);
            }
            if (!negate(c, b)) return R_NilValue;
            PROTECT(b.object);
            {
                SEXP r = add(c, a, b);
                UNPROTECT(1);
                return r;
            }
        case '*':
            return multiply(c, a, b);
        case '/': {
            Operand r;
            if (b.is_number) {
                r.is_number = true;
                r.number = reciprocal(b.number);
                r.object = R_NilValue;
                r.id = 0;
                r.row = Row{0, 1, 1, true, KIND_CONST, R_NilValue};
                // a constant reciprocal: the layer appends it as a constant row
                operand_id(c, r);
                r.is_number = false;
                return multiply(c, a, r);
            }
            if (b.row.kind == KIND_CONST) return R_NilValue;
            r.is_number = false;
            int id = power_node(c, b, -1.0);
            r.object = PROTECT(wrap(m, id));
            r.id = id;
            read_row(c, id, r.row);
            SEXP out = multiply(c, a, r);
            UNPROTECT(1);
            return out;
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
    if (!IS_S4_OBJECT(x) || !identify(x, m, e)) return R_NilValue;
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
    ArenaCols c;
    if (!c.read(m) || !read_operand_row(c, e) || e.row.kind == KIND_CONST) return R_NilValue;
    long long size = (long long)e.row.d1 * e.row.d2;
    if (!(pos >= 1) || pos > (double)size) return R_NilValue;
    int k = (int)pos;  // R truncates a fractional subscript
    if (size == 1) return e.row.vec ? x : R_NilValue;
    Row one{0, 1, 1, true, e.row.kind, R_NilValue};
    if (e.row.op == op_name("var")) {
        RowInts dat = c.data_ints(e.row.id);
        if (!dat.ok || dat.n != 2) return R_NilValue;
        NewRow r = row_like("var", one, true, e.row.kind);
        r.dk = DATA_INT_PAIR;
        r.di = dat[0];
        r.dj = dat[1] + k - 1;
        return wrap(m, append(c, r), true);
    }
    if (e.row.op == op_name("index")) {
        RowArgs inner = c.args_of(e.row.id);
        RowInts dat = c.data_ints(e.row.id);
        if (!inner.ok || inner.n != 1 || !dat.ok || dat.n != size) return R_NilValue;
        NewRow r = row_like("index", one, true, e.row.kind);
        r.ak = 1;
        r.a1 = inner[0];
        r.dk = DATA_INT;
        r.di = dat[k - 1];
        return wrap(m, append(c, r));
    }
    NewRow r = row_like("index", one, true, e.row.kind);
    r.ak = 1;
    r.a1 = e.row.id;
    r.dk = DATA_INT;
    r.di = k - 1;
    return wrap(m, append(c, r));
}

// f(x) for an elementwise function node of the engine (exp, log, sin, ...),
// x not a constant; NULL otherwise.
SEXP kt_layer_unary(SEXP f, SEXP x) {
    if (proto_expr == R_NilValue || TYPEOF(f) != STRSXP || XLENGTH(f) != 1) return R_NilValue;
    SEXP m = R_NilValue;
    Operand e;
    if (!IS_S4_OBJECT(x) || !identify(x, m, e)) return R_NilValue;
    ArenaCols c;
    if (!c.read(m) || !read_operand_row(c, e) || e.row.kind == KIND_CONST) return R_NilValue;
    NewRow r;
    r.op = STRING_ELT(f, 0);
    r.d1 = e.row.d1;
    r.d2 = e.row.d2;
    r.vec = e.row.vec;
    r.kind = e.row.kind >= KIND_AFFINE ? KIND_NONLINEAR : e.row.kind;
    r.ak = 1;
    r.a1 = e.row.id;
    return wrap(m, append(c, r));
}
