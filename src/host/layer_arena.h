// The model arena as the layer's C code reads it.
//
// A model (an R environment) keeps one row per node in columns: op (a
// string), d1, d2, vec, kind, and each row's arguments (ids of earlier rows)
// and data (what the operator needs besides its arguments). Almost every row
// has at most two arguments and a data of one number, or two integers (a
// variable's block and offset), or none; those are stored in plain columns
// so that a row costs no R object of its own:
//   ak  0, 1, 2: that many arguments, in a1 and a2; 3: in the list `args`
//   dk  0: no data (NULL); 1: one double, in dn; 2: one integer, in di;
//       3: two integers, in di and dj; 4: in the list `data`
// Anything else (a matrix factor, many positions, a named list) is kept as
// given in the list columns, which are lists of chunks of ARENA_CHUNK rows:
// R's collector rescans at every minor collection each old list a new object
// was stored into, and a single list of a million rows made models written
// as scalar loops quadratic. The columns hold `cap` rows, n of them used;
// the layer's C code grows them (layer_arena.cpp).
#pragma once

#include <climits>

#include "cpp11.hpp"

namespace ketrin {

enum ArgsKind { ARGS_LIST = 3 };
enum DataKind { DATA_NULL = 0, DATA_REAL = 1, DATA_INT = 2, DATA_INT_PAIR = 3, DATA_LIST = 4 };

// Rows per chunk of the list columns. A chunk is NULL until a row of it is
// kept in the list.
constexpr R_xlen_t ARENA_CHUNK = 4096;

// Row `id` (1-based) of a chunked column (NULL for a row of a NULL chunk);
// false when the column does not have that row.
inline bool chunked_row(SEXP column, R_xlen_t id, SEXP& out) {
    if (TYPEOF(column) != VECSXP || id < 1) return false;
    R_xlen_t k = id - 1, c = k / ARENA_CHUNK;
    if (c >= XLENGTH(column)) return false;
    SEXP chunk = VECTOR_ELT(column, c);
    if (chunk == R_NilValue) {
        out = R_NilValue;
        return true;
    }
    if (TYPEOF(chunk) != VECSXP || XLENGTH(chunk) != ARENA_CHUNK) return false;
    out = VECTOR_ELT(chunk, k % ARENA_CHUNK);
    return true;
}

// Rows a chunked column holds (0 when it is not one).
inline R_xlen_t chunked_rows(SEXP column) {
    return TYPEOF(column) == VECSXP ? XLENGTH(column) * ARENA_CHUNK : 0;
}

// A row's argument ids, wherever they are kept. `ok` is false when the
// arguments kept in the list are not an integer vector (or not there).
struct RowArgs {
    const int* p = nullptr;  // the list's vector, or null: then buf
    int buf[2] = {0, 0};
    R_xlen_t n = 0;
    bool ok = true;
    int operator[](R_xlen_t k) const { return p ? p[k] : buf[k]; }
};

// A row's integer data (a variable's block and offset, an index's
// positions), wherever it is kept; `ok` is false for any other data.
struct RowInts {
    const int* p = nullptr;
    int buf[2] = {0, 0};
    R_xlen_t n = 0;
    bool ok = false;
    int operator[](R_xlen_t k) const { return p ? p[k] : buf[k]; }
};

// The columns of one arena, looked up once per call. `read` checks the
// types and that every column covers the arena's n rows.
struct ArenaCols {
    SEXP env = R_NilValue;
    int n = 0;
    SEXP op, d1, d2, vec, kind, ak, a1, a2, dk, di, dj, dn, args, data;

    static SEXP find(SEXP m, SEXP sym) { return Rf_findVarInFrame3(m, sym, TRUE); }

    // false when m is not an arena or a column is damaged
    bool read(SEXP m) {
        if (TYPEOF(m) != ENVSXP) return false;
        // the columns' symbols, installed once (R never frees a symbol)
        static const SEXP s_n = Rf_install("n"), s_args = Rf_install("args"), s_data = Rf_install("data");
        static const struct {
            SEXP ArenaCols::*at;
            SEXP sym;
            SEXPTYPE type;
        } cols[] = {{&ArenaCols::op, Rf_install("op"), STRSXP},     {&ArenaCols::d1, Rf_install("d1"), INTSXP},
                    {&ArenaCols::d2, Rf_install("d2"), INTSXP},     {&ArenaCols::vec, Rf_install("vec"), LGLSXP},
                    {&ArenaCols::kind, Rf_install("kind"), INTSXP}, {&ArenaCols::ak, Rf_install("ak"), INTSXP},
                    {&ArenaCols::a1, Rf_install("a1"), INTSXP},     {&ArenaCols::a2, Rf_install("a2"), INTSXP},
                    {&ArenaCols::dk, Rf_install("dk"), INTSXP},     {&ArenaCols::di, Rf_install("di"), INTSXP},
                    {&ArenaCols::dj, Rf_install("dj"), INTSXP},     {&ArenaCols::dn, Rf_install("dn"), REALSXP}};
        env = m;
        SEXP nv = find(m, s_n);
        if (TYPEOF(nv) != INTSXP || XLENGTH(nv) != 1 || INTEGER(nv)[0] < 0 || INTEGER(nv)[0] == NA_INTEGER)
            return false;
        n = INTEGER(nv)[0];
        for (const auto& c : cols) {
            SEXP v = find(m, c.sym);
            if (TYPEOF(v) != c.type || ALTREP(v) || XLENGTH(v) < n) return false;
            this->*c.at = v;
        }
        args = find(m, s_args);
        data = find(m, s_data);
        return chunked_rows(args) >= n && chunked_rows(data) >= n;
    }

    // Row id's fields (1 <= id <= n, not checked).
    int d1_of(int id) const { return INTEGER(d1)[id - 1]; }
    int d2_of(int id) const { return INTEGER(d2)[id - 1]; }
    int kind_of(int id) const { return INTEGER(kind)[id - 1]; }
    SEXP op_of(int id) const { return STRING_ELT(op, id - 1); }
    int data_kind(int id) const { return INTEGER(dk)[id - 1]; }

    RowArgs args_of(int id) const {
        RowArgs r;
        int k = INTEGER(ak)[id - 1];
        if (k >= 0 && k <= 2) {
            r.n = k;
            r.buf[0] = INTEGER(a1)[id - 1];
            r.buf[1] = INTEGER(a2)[id - 1];
            return r;
        }
        SEXP v = R_NilValue;
        if (k != ARGS_LIST || !chunked_row(args, id, v) || TYPEOF(v) != INTSXP) {
            r.ok = false;
            return r;
        }
        r.p = INTEGER(v);
        r.n = XLENGTH(v);
        return r;
    }

    // The row's data as one double (kept as a double of length one).
    bool data_real(int id, double& out) const {
        int k = data_kind(id);
        if (k == DATA_REAL) {
            out = REAL(dn)[id - 1];
            return true;
        }
        SEXP v = R_NilValue;
        if (k != DATA_LIST || !chunked_row(data, id, v) || TYPEOF(v) != REALSXP || XLENGTH(v) != 1) return false;
        out = REAL(v)[0];
        return true;
    }

    RowInts data_ints(int id) const {
        RowInts r;
        int k = data_kind(id);
        if (k == DATA_INT || k == DATA_INT_PAIR) {
            r.n = k == DATA_INT ? 1 : 2;
            r.buf[0] = INTEGER(di)[id - 1];
            r.buf[1] = INTEGER(dj)[id - 1];
            r.ok = true;
            return r;
        }
        SEXP v = R_NilValue;
        if (k != DATA_LIST || !chunked_row(data, id, v) || TYPEOF(v) != INTSXP) return r;
        r.p = INTEGER(v);
        r.n = XLENGTH(v);
        r.ok = true;
        return r;
    }

    // The row's data as the R value it was given as (allocates for the
    // rows kept in columns).
    SEXP data_value(int id) const {
        switch (data_kind(id)) {
            case DATA_NULL:
                return R_NilValue;
            case DATA_REAL:
                return Rf_ScalarReal(REAL(dn)[id - 1]);
            case DATA_INT:
                return Rf_ScalarInteger(INTEGER(di)[id - 1]);
            case DATA_INT_PAIR: {
                SEXP v = Rf_allocVector(INTSXP, 2);
                INTEGER(v)[0] = INTEGER(di)[id - 1];
                INTEGER(v)[1] = INTEGER(dj)[id - 1];
                return v;
            }
            default: {
                SEXP v = R_NilValue;
                chunked_row(data, id, v);
                return v;
            }
        }
    }

    // The row's arguments as an integer vector (allocates).
    SEXP args_value(int id) const {
        int k = INTEGER(ak)[id - 1];
        if (k >= 0 && k <= 2) {
            SEXP v = Rf_allocVector(INTSXP, k);
            if (k > 0) INTEGER(v)[0] = INTEGER(a1)[id - 1];
            if (k > 1) INTEGER(v)[1] = INTEGER(a2)[id - 1];
            return v;
        }
        SEXP v = R_NilValue;
        chunked_row(args, id, v);
        return v;
    }
};

}  // namespace ketrin
